#pragma once
// The threads of the server component: the base thread with an owner and an
// end callback, and the session thread of one connection, which owns the
// socket and the connection's SSH engine, pumps bytes between them and raises
// the component's events with itself as the sender.
//
// The session thread waits in the operating system (poll on the socket and one
// wake-up signal), never in sleep loops: an idle connection costs no processor
// time. It always keeps reading: what the socket cannot take at once waits in
// the session's output queue and goes out when the socket is writable.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "server/ConnectionBudget.h"
#include "server/ConnectionLimits.h"
#include "server/DescriptorBudget.h"
#include "server/SessionContext.h"
#include "server/SessionOutput.h"
#include "server/Socket.h"
#include "ssh/auth/SSHUserAuthService.h"

namespace pellbox {

class TSimpleSSHServer;
class TSSHServer;
class TSSHKey;
class TSSHServerTunnelConnection;
class TSSHSubsystemThread;
class ISSHHostKeyProvider;

// Method order in authentication failure messages (copied into each engine).
using TSSHServerAuthOrder = TSSHAuthOrder;

// A thread with an owner and an end callback. The thread runs InternalExecute and
// then, always, OnSessionTerminate with itself. It never joins or frees itself:
// whoever owns the object joins it (WaitFor) and frees it afterwards. No
// exception leaves the thread (that would end the process): one that escapes
// InternalExecute, out of memory included, goes to Failed.
class TCustomSessionThread {
public:
    TCustomSessionThread() = default;
    virtual ~TCustomSessionThread();
    TCustomSessionThread(const TCustomSessionThread&) = delete;
    TCustomSessionThread& operator=(const TCustomSessionThread&) = delete;

    TSimpleSSHServer* Owner() const { return FOwner; }
    void SetOwner(TSimpleSSHServer* owner) { FOwner = owner; }

    // Starts the thread (created suspended).
    void Start();
    // Sets the terminate flag and wakes the thread if it waits.
    void Terminate();
    bool Terminated() const { return FTerminated.load(); }
    // True once InternalExecute and the end callback have returned.
    bool Finished() const { return FFinished.load(); }
    // Joins the thread (never from the thread itself).
    void WaitFor();

    std::function<void(TCustomSessionThread& thread)> OnSessionTerminate;

protected:
    virtual void InternalExecute() = 0;
    // Called by Terminate after the flag is set, on the terminating thread.
    virtual void WakeUp() {}
    // An exception escaped InternalExecute (on the thread, before the end
    // callback); what it was. Must not throw.
    virtual void Failed(const std::string& /*reason*/) noexcept {}

    // True on the thread this object started (set by that thread itself before
    // it starts any other, so the threads it starts see it).
    bool OnOwnThread() const { return std::this_thread::get_id() == FOwnThreadId; }

    TSimpleSSHServer* FOwner = nullptr;

private:
    void Run();

    std::thread FThread;
    std::thread::id FOwnThreadId;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
};

// One connection: its socket, its SSH engine and the bridges between the
// engine's events and the component's.
class TSimpleSSHServerSessionThread : public TCustomSessionThread, public ISSHSessionContext {
public:
    TSimpleSSHServerSessionThread();
    ~TSimpleSSHServerSessionThread() override;

    TSocket* Socket() const { return FSocket.get(); }
    void SetSocket(std::unique_ptr<TSocket> socket);
    // Bytes waiting for the socket (the engine's packets it could not take yet).
    size_t PendingOutput() const { return FOutput.Pending(); }
    TSSHServer* SSHServer() const { return FSSHServer.get(); }

    // Wires the engine to the session and copies the component's settings into it.
    virtual void SetupSSHServer();

    // The connection's number, unique among the component's connections (set
    // before the thread starts, never changed afterwards).
    uint64_t ConnectionID() const { return FConnectionID; }
    void SetConnectionID(uint64_t id) { FConnectionID = id; }
    // The port of the client's end of the connection.
    int RemotePort() const;
    // Asks the session (from any thread, without waiting) to end the
    // connection: its own thread tells the client with a disconnect message
    // ("Disconnected by the server") and closes it.
    void RequestDisconnect();
    static constexpr const char* kDisconnectedText = "Disconnected by the server";

    // ISSHSessionContext
    std::string RemoteAddress() const override;
    std::string ClientSoftwareName() const override;
    bool ConnectionCounted() const override { return FConnectionCounted.load(); }
    void SetConnectionCounted(bool counted) override { FConnectionCounted = counted; }

    // True while the socket is open and no send or receive failed on it.
    bool SocketConnected() const;

    // The connection's place in the server's connection limits: set before the
    // thread starts, never changed afterwards.
    TConnectionTicket* LimitTicket() const { return FLimitTicket.get(); }
    void SetLimitTicket(std::shared_ptr<TConnectionTicket> ticket) { FLimitTicket = std::move(ticket); }
    // The descriptors of the connection's socket and wake-up signal, given
    // back when the session is freed.
    void HoldDescriptors(TDescriptorLease lease) { FDescriptorLease = std::move(lease); }
    // What this connection may hold across its SFTP channels: made on first
    // use (any thread) from the component's settings.
    TConnectionBudget& Budget();

    // Ends the session at once (any thread): the socket is closed without a
    // goodbye and without waiting for the peer, so a connection the limits
    // turned out leaves no thread behind waiting for it.
    void Drop() {
        AbortSocket();
        Terminate();
    }

    // What this session's engine is told beyond the properties it has itself: the
    // method mask and order of user authentication, closing after the last
    // channel, and the subsystems it may open. Filled by SetupSSHServer.
    struct TEngineSettings {
        TSSHServerAuthOrder AuthOrder = TSSHServerAuthOrder::aoDefault;
        int AuthenticationTypes = 30;
        bool CloseIfNoActiveTunnels = true;
        std::vector<std::string> AllowedSubsystems;
    };
    const TEngineSettings& EngineSettings() const { return FEngineSettings; }

    // ---- Bridges: engine event -> preset answer -> component event -------------
    // The engine's authentication and connection layers call these on the session
    // thread. Each presets its answer, raises the component's event (when
    // assigned) with this session as the sender, and leaves the answer there.
    void DoAuthAttempt(const std::string& username, int authType, bool& accept);
    void DoAuthFailed(int authType);
    void DoAuthBanner(const std::string& username, int authType, std::string& banner, std::string& languageTag);
    void DoAuthPassword(const std::string& username, const std::string& password, bool& accept,
                        bool& forceChangePassword);
    // A password for a user the attempt refused: the component's event spends
    // what a check costs, and the refusal counts and waits like a wrong password's.
    void DoAuthPasswordNotAllowed(const std::string& username, const std::string& password);
    void DoAuthPasswordChange(const std::string& username, const std::string& oldPassword,
                              const std::string& newPassword, bool& accept);
    void DoAuthPublicKey(const std::string& username, const TSSHKey& key, bool& accept);
    void DoAuthPublicKeyResult(const std::string& username, const std::string& algorithm, const TSSHKey* key,
                               TSSHPublicKeyResult result);
    void DoAuthHostbased(const std::string& username, const std::string& clientUsername,
                         const std::string& clientHostname, const TSSHKey& key, bool& accept);
    void DoAuthKeyboard(const std::string& username, const std::vector<std::string>& submethods, std::string& name,
                        std::string& instruction, std::vector<std::string>& requests, std::vector<bool>& echoes);
    void DoAuthKeyboardResponse(const std::vector<std::string>& requests, const std::vector<std::string>& responses,
                                std::string& name, std::string& instruction, std::vector<std::string>& newRequests,
                                std::vector<bool>& echoes, bool& accept);
    void DoFurtherAuthNeeded(const std::string& username, bool& needed);
    void DoBeforeOpenSession(bool& accept);
    void DoBeforeOpenShell(TSSHServerTunnelConnection* connection, bool& accept);
    void DoBeforeOpenCommand(TSSHServerTunnelConnection* connection, const std::string& command, bool& accept);
    void DoBeforeOpenSubsystem(const std::string& subsystem, TSSHServerTunnelConnection* connection, bool& accept);
    void DoBeforeOpenClientForwarding(const std::string& destHost, int destPort, const std::string& srcHost,
                                      int srcPort, bool& accept);
    void DoServerForwardingRequest(const std::string& address, int port, bool& accept, int& realPort);
    void DoOpenSession(TSSHServerTunnelConnection* connection);
    void DoOpenShell(TSSHServerTunnelConnection* connection);
    void DoOpenCommand(TSSHServerTunnelConnection* connection, const std::string& command);
    void DoOpenClientForwarding(TSSHServerTunnelConnection* connection, const std::string& destHost, int destPort,
                                const std::string& srcHost, int srcPort);
    void DoOpenServerForwarding(TSSHServerTunnelConnection* connection);
    void DoServerForwardingFailed(void* data);
    void DoServerForwardingCancel(const std::string& address, int port);
    // A subsystem channel was opened.
    void DoOpenSubsystem(TSSHServerTunnelConnection* connection, const std::string& subsystem);

    // The subsystem threads of this session. A thread is registered (and owned)
    // when its channel opens and started here; when its work ends it reports
    // itself and the session thread joins and frees it.
    void AddSubsystemThread(std::unique_ptr<TSSHSubsystemThread> thread);
    // Threads still running.
    size_t SubsystemThreadCount() const;

    // How long the end of a session waits for its subsystem threads before it
    // tells them to stop (and then waits for them: they use the connection).
    static constexpr int kSubsystemWaitMs = 2100;
    // How long a closing session waits for its last bytes to leave.
    static constexpr int kDrainBeforeCloseMs = 2000;
    // How often the path's round trip is asked of the system (it sets the pace
    // of channel data on short paths).
    static constexpr int kRoundTripRefreshMs = 1000;
    // A packet missing at most this much is acknowledged at once (a sender
    // holds back only a rest shorter than one segment).
    static constexpr size_t kQuickAckMissingBytes = 1460;
    // A refused password is answered no sooner than this after its check, and
    // nothing more of the connection is read or checked meanwhile.
    static constexpr int kRefusedPasswordDelayMs = 300;
    // A connection that has not logged in by then is closed (the component's
    // LoginTimeoutMs, by default).
    static constexpr int kLoginTimeoutMs = 120000;
    // After its last channel closed, a connection is left this long to
    // disconnect by itself (or open another channel) before it is closed.
    static constexpr int kLastChannelGraceMs = 2000;

protected:
    void InternalExecute() override;
    void WakeUp() override;
    void Failed(const std::string& reason) noexcept override;
    // The connection ends because one of its threads failed ("session" or the
    // subsystem's name): the component's OnSessionFailed, once per session.
    void ReportFailure(const std::string& thread, const std::string& reason) noexcept;

    // The engine reports an opened subsystem channel: when CreateSubsystemThread
    // yields a thread it is registered and started, otherwise OnOpenSubsystem
    // is raised.
    virtual void OpenSubsystem(TSSHServerTunnelConnection* connection, const std::string& subsystem);
    // A thread (created suspended, its handler bound to the channel) for the
    // named subsystem, or none. The base kind has none; the SFTP kind serves "sftp".
    virtual std::unique_ptr<TSSHSubsystemThread> CreateSubsystemThread(
        const std::string& subsystem, const std::shared_ptr<TSSHServerTunnelConnection>& connection);

    TEngineSettings FEngineSettings;
    // Copies FEngineSettings (final once SetupSSHServer of every kind ran) into the engine.
    void ApplyEngineSettings();
    // The engine queued a password check: runs it when the check gate gives
    // this session its turn. False while the turn has not come; the pump then
    // waits for the turn, the socket's hang-up and the deadlines, outside the
    // engine's lock and without reading.
    bool RunQueuedAuthCheck();

    // Engine callbacks.
    void EngineSend(std::span<const uint8_t> data);
    void EngineReceive(std::span<uint8_t> buffer, size_t& written);
    void EngineCloseConnection();

    // Asks the session thread to close the socket at once (any thread).
    void AbortSocket();
    // Asks the session thread to close the socket gracefully (any thread).
    void RequestGracefulClose();

    // Given back after the socket and the wake-up signal are closed.
    TDescriptorLease FDescriptorLease;
    // The engine's view of the host keys; declared before the engine, which uses it.
    std::unique_ptr<ISSHHostKeyProvider> FHostKeys;
    std::unique_ptr<TSocket> FSocket;
    std::unique_ptr<TSSHServer> FSSHServer;
    std::shared_ptr<TConnectionTicket> FLimitTicket;

    // Subsystem threads, running and ended (not yet joined); the lock is never
    // held while calling into a channel or joining.
    mutable std::shared_mutex FSubsystemThreadsAccess;
    std::condition_variable_any FSubsystemThreadsChanged;
    std::vector<std::unique_ptr<TSSHSubsystemThread>> FSubsystemThreads;
    std::vector<std::unique_ptr<TSSHSubsystemThread>> FEndedSubsystemThreads;
    // Server-forwarding listeners; this program never has any.
    mutable std::shared_mutex FServerForwardingsAccess;
    std::vector<TCustomSessionThread*> FServerForwardings;

private:
    // Flushes the output queue when the socket can take it, and closes the
    // socket when asked to.
    void FlushOutput();
    void CloseSocketIfRequested();
    // Gives queued output (a disconnect message, say) a short time to leave.
    void DrainOutputBeforeClose();
    // A subsystem thread's work ended (on that thread).
    void SubsystemThreadEnded(TSSHSubsystemThread& thread);
    // Joins and frees the subsystem threads that ended (session thread).
    void ReapSubsystemThreads();
    // The end of a session: waits at most kSubsystemWaitMs for the subsystem
    // threads, then tells the rest to stop, and joins and frees them all.
    void EndSubsystemThreads();
    // One wait of the pump: the socket, the wake-up signal, and the deadlines
    // of a held answer and of the login.
    void WaitAndPump();
    // Holds the engine's output (and stops reading) for that long.
    void HoldFor(int milliseconds);
    // A password (or other secret) was refused: counted against the address, held.
    void RefuseSecret();
    // Gives up the place in the check gate's queue (or the slot).
    void EndAuthTurn();

    // Wakes the session thread's wait (stop, output queued, close requested).
    TSocketWaker FWaker;
    // What the socket has not taken yet; its lock also serialises every use of
    // the socket for sending with the session thread's close of it.
    TSessionOutput FOutput;
    std::atomic<bool> FSocketBroken{false};
    std::atomic<bool> FGracefulCloseRequested{false};
    std::atomic<bool> FConnectionCounted{false};
    std::atomic<bool> FDisconnectRequested{false};
    uint64_t FConnectionID = 0;
    std::once_flag FBudgetOnce;
    std::shared_ptr<TConnectionBudget> FBudget;
    std::atomic<bool> FFailureReported{false};
    // Session thread only: the place of a queued password check in the gate's
    // queue (and the mark that the server works on the client's request).
    std::unique_ptr<TAuthCheckGate::TTurn> FAuthTurn;
    std::optional<TConnectionTicket::TBusy> FAuthBusy;
    // Session thread only: a held answer, and the login deadline.
    bool FHolding = false;
    std::chrono::steady_clock::time_point FHoldUntil;
    std::chrono::steady_clock::time_point FLoginDeadline;
    bool FClosingIdle = false;
    std::chrono::steady_clock::time_point FIdleCloseAt;
    // Session thread only: when the path's round trip is asked of the system next.
    std::chrono::steady_clock::time_point FRoundTripDue;
};

}  // namespace pellbox

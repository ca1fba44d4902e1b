#pragma once
// TSimpleSSHServer: the SSH server component. Activating it starts a listening
// thread; every accepted connection gets a session thread that owns the socket
// and one SSH engine (TSSHServer), pumps bytes between them and raises the
// component's events with itself as the sender.
//
// Threads wait in the operating system (poll with a wake-up signal), not in
// sleep loops: an idle server costs no processor time, and stopping wakes every
// waiting thread at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/SessionContext.h"
#include "server/Socket.h"

namespace pellbox {

class TSimpleSSHServer;
class TSimpleSSHServerSessionThread;
class TSSHServer;
class TSSHClass;
class TSSHCustomKeyStorage;
class TSSHMemoryKeyStorage;
class TSSHKey;
class TSSHServerTunnelConnection;
class TSSHSubsystemThread;
class ISSHHostKeyProvider;
class TCustomCryptoProviderManager;

// Method order in authentication failure messages (copied into each engine).
enum class TSSHServerAuthOrder : int { aoDefault = 0, aoKbdIntLast = 1, aoCustom = 2 };

// ---- Users --------------------------------------------------------------------

// The component's own user list: name, password and home folder per user. Names
// compare without regard to the case of ASCII letters. The program adds none, so
// the presets that consult it reject.
struct TSSHUser {
    std::string Name;
    std::string Password;
    std::string HomeDir;
};

class TSSHUsers {
public:
    void Add(const TSSHUser& user);
    void Clear();
    size_t Count() const;
    // Copy of the user with that name; false when there is none.
    bool Find(const std::string& name, TSSHUser& user) const;
    // True when a user with that name exists and has exactly that password
    // (compared in constant time).
    bool CheckPassword(const std::string& name, const std::string& password) const;
    // Users carry no keys, so no key is ever accepted for them.
    bool CheckPublicKey(const std::string& name, const TSSHKey& key) const;

private:
    mutable std::mutex FLock;
    std::vector<TSSHUser> FUsers;
};

// ---- Threads ------------------------------------------------------------------

// A thread with an owner and an end callback. The thread runs InternalExecute and
// then, always, OnSessionTerminate with itself. It never joins or frees itself:
// whoever owns the object joins it (WaitFor) and frees it afterwards.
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

    TSimpleSSHServer* FOwner = nullptr;

private:
    void Run();

    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
};

class TSimpleSSHServerListeningThread : public TCustomSessionThread {
protected:
    void InternalExecute() override;
    void WakeUp() override;
};

// One connection: its socket, its SSH engine and the bridges between the
// engine's events and the component's.
class TSimpleSSHServerSessionThread : public TCustomSessionThread, public ISSHSessionContext {
public:
    TSimpleSSHServerSessionThread();
    ~TSimpleSSHServerSessionThread() override;

    TSocket* Socket() const { return FSocket.get(); }
    void SetSocket(std::unique_ptr<TSocket> socket) { FSocket = std::move(socket); }
    TSSHServer* SSHServer() const { return FSSHServer.get(); }

    // Wires the engine to the session and copies the component's settings into it.
    virtual void SetupSSHServer();

    // ISSHSessionContext
    std::string RemoteAddress() const override;
    std::string ClientSoftwareName() const override;
    bool ConnectionCounted() const override { return FConnectionCounted.load(); }
    void SetConnectionCounted(bool counted) override { FConnectionCounted = counted; }

    // True while the socket is open and no send or receive failed on it.
    bool SocketConnected() const;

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
    void DoAuthPasswordChange(const std::string& username, const std::string& oldPassword,
                              const std::string& newPassword, bool& accept);
    void DoAuthPublicKey(const std::string& username, const TSSHKey& key, bool& accept);
    void DoAuthHostbased(const std::string& username, const std::string& clientUsername,
                         const std::string& clientHostname, const TSSHKey& key, bool& accept);
    void DoAuthKeyboard(const std::string& username, const std::string& submethods, std::string& name,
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
    void DoServerForwardingFailed(std::span<const uint8_t> data);
    void DoServerForwardingCancel(const std::string& address, int port);
    // A subsystem channel was opened.
    void DoOpenSubsystem(TSSHServerTunnelConnection* connection, const std::string& subsystem);

    // Running subsystem threads of this session (registered when a subsystem
    // channel opens, removed by the threads when their work ends).
    void AddSubsystemThread(TSSHSubsystemThread* thread);
    void RemoveSubsystemThread(TSSHSubsystemThread* thread);
    size_t SubsystemThreadCount() const;

    // How long the end of a session waits for its subsystem threads.
    static constexpr int kSubsystemWaitMs = 2100;

protected:
    void InternalExecute() override;
    void WakeUp() override;

    // The engine reports an opened subsystem channel. The base kind has no
    // subsystem threads and raises OnOpenSubsystem; the SFTP kind starts its
    // subsystem thread for "sftp".
    virtual void OpenSubsystem(TSSHServerTunnelConnection* connection, const std::string& subsystem);

    TEngineSettings FEngineSettings;

    // Engine callbacks.
    void EngineSend(std::span<const uint8_t> data);
    void EngineReceive(std::span<uint8_t> buffer, size_t& written);
    void EngineCloseConnection();

    // Asks the session thread to close the socket at once (any thread).
    void AbortSocket();
    // Asks the session thread to close the socket gracefully (any thread).
    void RequestGracefulClose();

    // The engine's view of the host keys; declared before the engine, which uses it.
    std::unique_ptr<ISSHHostKeyProvider> FHostKeys;
    std::unique_ptr<TSocket> FSocket;
    std::unique_ptr<TSSHServer> FSSHServer;

    // Subsystem threads; the lock is never held while calling into a channel.
    mutable std::shared_mutex FSubsystemThreadsAccess;
    std::condition_variable_any FSubsystemThreadsChanged;
    std::vector<TSSHSubsystemThread*> FSubsystemThreads;
    // Server-forwarding listeners; this program never has any.
    mutable std::shared_mutex FServerForwardingsAccess;
    std::vector<TCustomSessionThread*> FServerForwardings;

private:
    void CloseSocketIfRequested();
    // Waits until no subsystem thread is left, at most kSubsystemWaitMs.
    void WaitForSubsystemThreads();

    // Wakes the session thread's and the senders' waits.
    TSocketWaker FWaker;
    // Serialises sends (from any thread driving the engine) with the session
    // thread's close of the socket. Taken inside the engine's lock.
    std::mutex FSendLock;
    std::atomic<bool> FSocketBroken{false};
    std::atomic<bool> FGracefulCloseRequested{false};
    std::atomic<bool> FConnectionCounted{false};
};

// ---- The component --------------------------------------------------------------

class TSimpleSSHServer {
public:
    using TSession = TSimpleSSHServerSessionThread;

    TSimpleSSHServer();
    // Deactivates, then ends the sessions still running and waits for them.
    virtual ~TSimpleSSHServer();
    TSimpleSSHServer(const TSimpleSSHServer&) = delete;
    TSimpleSSHServer& operator=(const TSimpleSSHServer&) = delete;

    // ---- Properties ---------------------------------------------------------
    bool Active() const;
    void SetActive(bool value);

    bool AllowShell() const { return FAllowShell; }
    void SetAllowShell(bool v) { FAllowShell = v; }
    bool AllowCommand() const { return FAllowCommand; }
    void SetAllowCommand(bool v) { FAllowCommand = v; }
    bool AllowClientForwarding() const { return FAllowClientForwarding; }
    void SetAllowClientForwarding(bool v) { FAllowClientForwarding = v; }
    bool AllowServerForwarding() const { return FAllowServerForwarding; }
    void SetAllowServerForwarding(bool v) { FAllowServerForwarding = v; }
    bool ForceCompression() const { return FForceCompression; }
    void SetForceCompression(bool v) { FForceCompression = v; }
    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& v) { FHost = v; }
    int32_t Port() const { return FPort; }
    void SetPort(int32_t v) { FPort = v; }
    int32_t DataPortRangeFrom() const { return FDataPortRangeFrom; }
    void SetDataPortRangeFrom(int32_t v) { FDataPortRangeFrom = v; }
    int32_t DataPortRangeTo() const { return FDataPortRangeTo; }
    void SetDataPortRangeTo(int32_t v) { FDataPortRangeTo = v; }
    bool UseIPv6() const { return FUseIPv6; }
    void SetUseIPv6(bool v) { FUseIPv6 = v; }
    int32_t SessionTimeout() const { return FSessionTimeout; }
    void SetSessionTimeout(int32_t v) { FSessionTimeout = v; }
    TSSHCustomKeyStorage* KeyStorage() const { return FKeyStorage; }
    // Fails with "Can not change KeyStorage on active server" while active.
    void SetKeyStorage(TSSHCustomKeyStorage* storage);
    TSSHServerAuthOrder SSHAuthOrder() const { return FSSHAuthOrder; }
    void SetSSHAuthOrder(TSSHServerAuthOrder v) { FSSHAuthOrder = v; }
    const std::string& SoftwareName() const { return FSoftwareName; }
    void SetSoftwareName(const std::string& v) { FSoftwareName = v; }
    int32_t CompressionLevel() const { return FCompressionLevel; }
    void SetCompressionLevel(int32_t v) { FCompressionLevel = v; }
    int32_t AuthenticationTypes() const { return FAuthenticationTypes; }
    void SetAuthenticationTypes(int32_t v) { FAuthenticationTypes = v; }
    bool CloseIfNoActiveTunnels() const { return FCloseIfNoActiveTunnels; }
    void SetCloseIfNoActiveTunnels(bool v) { FCloseIfNoActiveTunnels = v; }
    bool UseUTF8() const { return FUseUTF8; }
    void SetUseUTF8(bool v) { FUseUTF8 = v; }
    const std::string& RemoteCharset() const { return FRemoteCharset; }
    void SetRemoteCharset(const std::string& v) { FRemoteCharset = v; }
    TCustomCryptoProviderManager* CryptoProviderManager() const { return FCryptoProviderManager; }
    void SetCryptoProviderManager(TCustomCryptoProviderManager* v) { FCryptoProviderManager = v; }
    bool ObfuscateHandshake() const { return FObfuscateHandshake; }
    void SetObfuscateHandshake(bool v) { FObfuscateHandshake = v; }
    const std::string& ObfuscationPassword() const { return FObfuscationPassword; }
    void SetObfuscationPassword(const std::string& v) { FObfuscationPassword = v; }
    TSSHUsers& Users() { return FUsers; }
    const TSSHUsers& Users() const { return FUsers; }
    TSocketSettings& SocketSettings() { return FSocketSettings; }

    // The address and port the listening socket is bound to (0 before it is).
    int32_t ListeningPort() const { return FListeningPort.load(); }

    // Creates the fallback host-key storage with a fresh DSA key when KeyStorage
    // is unset or empty and no fallback exists yet.
    void EnsureHostKey();
    // The storage a new connection uses: KeyStorage when it holds a key, else the fallback.
    TSSHCustomKeyStorage* SessionKeyStorage() const;
    // The host keys of SessionKeyStorage as a new connection's engine sees them.
    std::unique_ptr<ISSHHostKeyProvider> CreateHostKeyProvider() const;

    // Live sessions (for tests and status); finished ones are not counted.
    size_t ConnectionCount() const;

    // ---- Events (sender: the session thread of the connection) ----------------
    std::function<void(TSession& sender, const std::string& username, int authType, bool& accept)> OnAuthAttempt;
    std::function<void(TSession& sender, int authenticationType)> OnAuthFailed;
    std::function<void(TSession& sender, const std::string& username, int authType, std::string& banner,
                       std::string& languageTag)>
        OnAuthBanner;
    std::function<void(TSession& sender, const std::string& username, const std::string& password, bool& accept,
                       bool& forceChangePassword)>
        OnAuthPassword;
    std::function<void(TSession& sender, const std::string& username, const std::string& oldPassword,
                       const std::string& newPassword, bool& accept)>
        OnAuthPasswordChange;
    std::function<void(TSession& sender, const std::string& username, const TSSHKey& key, bool& accept)>
        OnAuthPublicKey;
    std::function<void(TSession& sender, const std::string& username, const std::string& clientUsername,
                       const std::string& clientHostname, const TSSHKey& key, bool& accept)>
        OnAuthHostbased;
    std::function<void(TSession& sender, const std::string& username, const std::string& submethods,
                       std::string& name, std::string& instruction, std::vector<std::string>& requests,
                       std::vector<bool>& echoes)>
        OnAuthKeyboard;
    std::function<void(TSession& sender, const std::vector<std::string>& requests,
                       const std::vector<std::string>& responses, std::string& name, std::string& instruction,
                       std::vector<std::string>& newRequests, std::vector<bool>& echoes, bool& accept)>
        OnAuthKeyboardResponse;
    std::function<void(TSession& sender, const std::string& username, bool& needed)> OnFurtherAuthNeeded;
    std::function<void(TSession& sender, bool& accept)> OnBeforeOpenSession;
    std::function<void(TSession& sender, TSSHServerTunnelConnection* connection, bool& accept)> OnBeforeOpenShell;
    std::function<void(TSession& sender, TSSHServerTunnelConnection* connection, const std::string& command,
                       bool& accept)>
        OnBeforeOpenCommand;
    std::function<void(TSession& sender, const std::string& subsystem, TSSHServerTunnelConnection* connection,
                       bool& accept)>
        OnBeforeOpenSubsystem;
    std::function<void(TSession& sender, const std::string& destHost, int destPort, const std::string& srcHost,
                       int srcPort, bool& accept)>
        OnBeforeOpenClientForwarding;
    std::function<void(TSession& sender, TSSHServerTunnelConnection* connection)> OnOpenSession;
    std::function<void(TSession& sender, TSSHServerTunnelConnection* connection)> OnOpenShell;
    std::function<void(TSession& sender, TSSHServerTunnelConnection* connection)> OnOpenServerForwarding;
    std::function<void(TSession& sender, TSSHServerTunnelConnection* connection, const std::string& command)>
        OnOpenCommand;
    std::function<void(TSession& sender, TSSHServerTunnelConnection* connection, const std::string& subsystem)>
        OnOpenSubsystem;
    std::function<void(TSession& sender, TSSHServerTunnelConnection* connection, const std::string& destHost,
                       int destPort, const std::string& srcHost, int srcPort)>
        OnOpenClientForwarding;
    std::function<void(TSession& sender, const std::string& address, int port, bool& accept, int& realPort)>
        OnServerForwardingRequest;
    std::function<void(TSession& sender, std::span<const uint8_t> data)> OnServerForwardingFailed;
    std::function<void(TSession& sender, const std::string& address, int port)> OnServerForwardingCancel;
    std::function<void(TSession& sender, int code, std::span<const uint8_t> buffer)> OnSpecialMessageReceived;
    std::function<void(TSession& sender, const std::vector<std::string>& kexLines)> OnKexInitReceived;
    std::function<void(TSession& sender)> OnOpenConnection;
    std::function<void(TSession& sender)> OnCloseConnection;
    std::function<void(TSession& sender, int errorCode)> OnError;
    // The listening socket could not be set up (or accepting failed for good):
    // the listen address, the port asked for, the error number and its text.
    // Raised on the listening thread, which then ends.
    std::function<void(TSimpleSSHServer& sender, const std::string& address, int port, int errorCode,
                       const std::string& reason)>
        OnListenFailed;

protected:
    // Stops listening, ends the running sessions and waits for them. Every
    // destructor of the component family calls it first, so no session ever
    // uses a component part that is already gone.
    void Shutdown();
    // Factory of session threads (the SFTP component makes its own kind).
    virtual std::unique_ptr<TSimpleSSHServerSessionThread> CreateSessionThread();

private:
    friend class TSimpleSSHServerListeningThread;
    friend class TSimpleSSHServerSessionThread;

    // Accept step, on the listening thread.
    void AcceptConnection(std::unique_ptr<TSocket> socket);
    // Session-end step, on the ending session thread.
    void SessionEnded(TCustomSessionThread& thread);
    // Joins and frees the sessions whose threads have ended.
    void ReapFinishedSessions();
    void StopListening();

    std::unique_ptr<TSimpleSSHServerListeningThread> FListeningThread;
    // Wakes the listening thread (stop, or a session to reap).
    TSocketWaker FListenerWake;
    std::atomic<int32_t> FListeningPort{0};

    // Live sessions; changed only under the write side. Lock order: before a
    // session's FSubsystemThreadsAccess, never while calling an event.
    mutable std::shared_mutex FConnectionsAccess;
    std::condition_variable_any FConnectionsChanged;
    std::vector<std::unique_ptr<TSimpleSSHServerSessionThread>> FConnections;
    std::vector<std::unique_ptr<TSimpleSSHServerSessionThread>> FFinishedSessions;

    // The fallback host-key storage (shared_ptr: created where the key types are known).
    std::shared_ptr<TSSHMemoryKeyStorage> FInternalKeyStorage;
    TSSHUsers FUsers;
    TSocketSettings FSocketSettings;

    bool FAllowShell = true;
    bool FAllowCommand = true;
    bool FAllowClientForwarding = false;
    bool FAllowServerForwarding = false;
    bool FForceCompression = false;
    std::string FHost = "0.0.0.0";
    int32_t FPort = 22;
    int32_t FDataPortRangeFrom = 0;
    int32_t FDataPortRangeTo = 0;
    bool FUseIPv6 = false;
    int32_t FSessionTimeout = 0;
    TSSHCustomKeyStorage* FKeyStorage = nullptr;
    TSSHServerAuthOrder FSSHAuthOrder = TSSHServerAuthOrder::aoDefault;
    std::string FSoftwareName;
    int32_t FCompressionLevel = 9;
    int32_t FAuthenticationTypes = 30;
    bool FCloseIfNoActiveTunnels = true;
    bool FUseUTF8 = false;
    std::string FRemoteCharset;
    TCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
    bool FObfuscateHandshake = false;
    std::string FObfuscationPassword;
};

}  // namespace pellbox

#pragma once
// TSimpleSSHServer: the SSH server component. Activating it starts a listening
// thread; every accepted connection gets a session thread (server/SessionThread.h)
// that owns the socket and one SSH engine (TSSHServer), pumps bytes between them
// and raises the component's events with itself as the sender.
//
// Threads wait in the operating system (poll with a wake-up signal), not in
// sleep loops: an idle server costs no processor time, and stopping wakes every
// waiting thread at once.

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
#include <vector>

#include "server/ConnectionBudget.h"
#include "server/ConnectionLimits.h"
#include "server/DescriptorBudget.h"
#include "server/SSHUsers.h"
#include "server/SessionThread.h"
#include "server/Socket.h"
#include "ssh/transport/SSHClass.h"

namespace pellbox {

class TSSHCustomKeyStorage;
class TSSHMemoryKeyStorage;
class TCustomCryptoProviderManager;

// ---- The listening thread ------------------------------------------------------


class TSimpleSSHServerListeningThread : public TCustomSessionThread {
protected:
    void InternalExecute() override;
    void WakeUp() override;
    // Reported as a listening failure (the server accepts nobody any more).
    void Failed(const std::string& reason) noexcept override;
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
    // Bytes a connection may leave unread before it is given up (the client
    // stopped reading while its requests kept producing answers).
    size_t OutputLimit() const { return FOutputLimit; }
    void SetOutputLimit(size_t bytes) { FOutputLimit = bytes; }
    // What strangers may hold (server/ConnectionLimits.h); may change while active.
    TConnectionLimitSettings ConnectionLimits() const { return FLimits.Settings(); }
    void SetConnectionLimits(const TConnectionLimitSettings& settings) { FLimits.SetSettings(settings); }
    // Password (and keyboard-interactive) checks that may run at once; the rest
    // wait, those from addresses with the fewest offences first.
    int MaxConcurrentAuthChecks() const { return FAuthGate.Slots(); }
    void SetMaxConcurrentAuthChecks(int n) { FAuthGate.SetSlots(n); }
    // How long a connection has to log in before it is closed.
    int LoginTimeoutMs() const { return FLoginTimeoutMs.load(); }
    void SetLoginTimeoutMs(int ms) { FLoginTimeoutMs = ms > 0 ? ms : TSession::kLoginTimeoutMs; }
    // When each engine starts a key re-exchange of its own: after this many
    // bytes in either direction or this many seconds since the last one (0:
    // never for that reason). Copied into the engines of new connections.
    uint64_t RekeyBytes() const { return FRekeyBytes; }
    void SetRekeyBytes(uint64_t bytes) { FRekeyBytes = bytes; }
    uint32_t RekeySeconds() const { return FRekeySeconds; }
    void SetRekeySeconds(uint32_t seconds) { FRekeySeconds = seconds; }
    // Whether memory freed by ended sessions is handed back to the system once
    // no session is left (and after every 64 ended sessions).
    bool TrimFreedMemory() const { return FTrimFreedMemory; }
    void SetTrimFreedMemory(bool v) { FTrimFreedMemory = v; }
    // What one connection may hold across its channels (server/ConnectionBudget.h);
    // a change applies to connections that arrive afterwards.
    TConnectionBudgetSettings ConnectionBudget() const;
    void SetConnectionBudget(const TConnectionBudgetSettings& settings);
    // The process's descriptors as the connections and their handles may use
    // them (server/DescriptorBudget.h); configured from the process's limit
    // and what is open when the server is activated.
    TDescriptorBudget& Descriptors() { return FDescriptors; }
    // The bookkeeping itself (for status and tests).
    TConnectionLimits& Limits() { return FLimits; }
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
    // Asks the live connection with this number (TSession::ConnectionID) to
    // end, from any thread and without waiting for it (its session thread says
    // goodbye to the client and closes it). False when no such connection runs.
    bool DisconnectConnection(uint64_t connectionID);

    // ---- Events (sender: the session thread of the connection) ----------------
    std::function<void(TSession& sender, const std::string& username, int authType, bool& accept)> OnAuthAttempt;
    std::function<void(TSession& sender, int authenticationType)> OnAuthFailed;
    std::function<void(TSession& sender, const std::string& username, int authType, std::string& banner,
                       std::string& languageTag)>
        OnAuthBanner;
    std::function<void(TSession& sender, const std::string& username, const std::string& password, bool& accept,
                       bool& forceChangePassword)>
        OnAuthPassword;
    // A password for a user name that OnAuthAttempt refused. The request is
    // refused like a wrong password (counted, held); the handler spends what a
    // password check costs, so that the refusal does not tell the name was wrong.
    std::function<void(TSession& sender, const std::string& username, const std::string& password)>
        OnAuthPasswordNotAllowed;
    std::function<void(TSession& sender, const std::string& username, const std::string& oldPassword,
                       const std::string& newPassword, bool& accept)>
        OnAuthPasswordChange;
    std::function<void(TSession& sender, const std::string& username, const TSSHKey& key, bool& accept)>
        OnAuthPublicKey;
    // The verdict on every "publickey" request (see TSSHServer::OnAuthPublicKeyResult);
    // a refused key or signature is then counted and held like a wrong password.
    std::function<void(TSession& sender, const std::string& username, const std::string& algorithm,
                       const TSSHKey* key, TSSHPublicKeyResult result)>
        OnAuthPublicKeyResult;
    std::function<void(TSession& sender, const std::string& username, const std::string& clientUsername,
                       const std::string& clientHostname, const TSSHKey& key, bool& accept)>
        OnAuthHostbased;
    std::function<void(TSession& sender, const std::string& username, const std::vector<std::string>& submethods,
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
    std::function<void(TSession& sender, void* data)> OnServerForwardingFailed;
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
    // Connections turned away by the connection limits, reported at most once
    // per address and report period (see TRefusalReport). Raised on the
    // listening thread.
    std::function<void(TSimpleSSHServer& sender, const TRefusalReport& report)> OnConnectionRefused;
    // Connections arrive that the server cannot take (no descriptor or no
    // thread left): they are closed at once. Reported at most once per
    // kNotServedReportSeconds with the reason and how many were closed since
    // the last report. Raised on the listening thread.
    std::function<void(TSimpleSSHServer& sender, const std::string& reason, int closed)> OnConnectionsNotServed;
    static constexpr int kNotServedReportSeconds = 10;
    // A subsystem channel was opened but the system gave no thread to serve
    // it; the channel is closed. Raised on the session's thread.
    std::function<void(TSession& sender, const std::string& subsystem, const std::string& reason)>
        OnSubsystemNotStarted;
    // A thread of the connection failed (out of memory, a program error): the
    // connection ends, the server goes on. thread: "session" or "subsystem";
    // reason: what failed. Raised on the failing thread, once per connection.
    std::function<void(TSession& sender, const std::string& thread, const std::string& reason)> OnSessionFailed;
    // The sender's address is refused from now on for `seconds` after
    // repeated offences; its connections that have not logged in are closed.
    std::function<void(TSession& sender, const std::string& address, int seconds)> OnSourcePenalized;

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

    // ---- Connection limits (called by the sessions on their own threads) --------
    // The session logged in.
    void SessionAuthenticated(TSimpleSSHServerSessionThread& session);
    // The engine reported an error; protocol errors make the end an offence.
    void SessionFailed(TSimpleSSHServerSessionThread& session, int errorCode);
    // A password (or other secret) was refused.
    void SessionLoginRefused(TSimpleSSHServerSessionThread& session);
    // Order of the session's place in the queue of password checks.
    int64_t AuthCheckPriority(const TSimpleSSHServerSessionThread& session);
    // A penalty began: the event, then the address's waiting connections close.
    void PenaltyBegan(TSimpleSSHServerSessionThread& session, int32_t seconds, const std::vector<uint64_t>& close);
    // Tells the sessions with these limit tickets to end.
    void CloseLimitedConnections(const std::vector<uint64_t>& ids);
    void RaiseRefusals(const std::vector<TRefusalReport>& reports);
    // Counts `closed` connections that could not be served and reports them
    // when a report is due (listening thread only).
    void NotServed(const std::string& reason, int closed);

    std::unique_ptr<TSimpleSSHServerListeningThread> FListeningThread;
    // Wakes the listening thread (stop, or a session to reap).
    TSocketWaker FListenerWake;
    std::atomic<int32_t> FListeningPort{0};

    // Live sessions; changed only under the write side. Lock order: after a
    // session's engine lock (an authentication handler may close other
    // sessions), before a session's FSubsystemThreadsAccess and the limits'
    // own lock, never while calling an event.
    mutable std::shared_mutex FConnectionsAccess;
    std::condition_variable_any FConnectionsChanged;
    std::vector<std::unique_ptr<TSimpleSSHServerSessionThread>> FConnections;
    std::vector<std::unique_ptr<TSimpleSSHServerSessionThread>> FFinishedSessions;
    // The number of the last accepted connection (listening thread only).
    uint64_t FLastConnectionID = 0;

    // Connections closed unserved since the last report, and when that was
    // (listening thread only).
    int FNotServedClosed = 0;
    std::optional<std::chrono::steady_clock::time_point> FNotServedReported;

    TConnectionLimits FLimits;
    TAuthCheckGate FAuthGate;
    TDescriptorBudget FDescriptors;
    mutable std::mutex FConnectionBudgetLock;  // a leaf
    TConnectionBudgetSettings FConnectionBudget;
    bool FTrimFreedMemory = true;
    // Sessions freed since the last trim (the listening thread's, or the
    // owner's once the listening thread is gone).
    size_t FReapedSinceTrim = 0;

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
    size_t FOutputLimit = TSessionOutput::kDefaultLimit;
    std::atomic<int> FLoginTimeoutMs{TSession::kLoginTimeoutMs};
    uint64_t FRekeyBytes = TSSHClass::kDefaultRekeyBytes;
    uint32_t FRekeySeconds = TSSHClass::kDefaultRekeySeconds;
};

}  // namespace pellbox

#include "server/SimpleSSHServer.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>

#include "ssh/transport/SSHAlgorithms.h"
#include "ssh/keys/SSHHostKeyProvider.h"
#include "ssh/SSHServer.h"

namespace pellbox {

namespace {

// The engine's software name when the component gives none.
constexpr const char* kBuiltInSoftwareName = "Pellbox_SSH-1.0";
// How long a sender waits for room in the socket before it looks again whether
// the session is ending.
constexpr int kSendWaitMs = 100;
// Back-off of the listener after an accept that failed (for example no file
// descriptors left), so that it neither spins nor gives up.
constexpr int kAcceptRetryMs = 100;

bool AsciiEqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

// Runs one step of a session's shutdown so that a failing step does not stop
// the ones after it; out-of-memory and program errors still propagate.
template <class TStep>
void RunStepKeepingFatalErrors(TStep&& step) {
    try {
        step();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::logic_error&) {
        throw;
    } catch (const std::exception&) {
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// TSSHUsers

void TSSHUsers::Add(const TSSHUser& user) {
    std::lock_guard lock(FLock);
    FUsers.push_back(user);
}

void TSSHUsers::Clear() {
    std::lock_guard lock(FLock);
    FUsers.clear();
}

size_t TSSHUsers::Count() const {
    std::lock_guard lock(FLock);
    return FUsers.size();
}

bool TSSHUsers::Find(const std::string& name, TSSHUser& user) const {
    std::lock_guard lock(FLock);
    for (const auto& u : FUsers)
        if (AsciiEqualNoCase(u.Name, name)) {
            user = u;
            return true;
        }
    return false;
}

bool TSSHUsers::CheckPassword(const std::string& name, const std::string& password) const {
    TSSHUser user;
    return Find(name, user) && ConstantTimeEqual(user.Password, password);
}

bool TSSHUsers::CheckPublicKey(const std::string&, const TSSHKey&) const { return false; }

// ---------------------------------------------------------------------------
// TCustomSessionThread

TCustomSessionThread::~TCustomSessionThread() {
    // The owner joins before freeing; a thread object is never freed by its own thread.
    if (FThread.joinable()) FThread.join();
}

void TCustomSessionThread::Start() { FThread = std::thread([this] { Run(); }); }

void TCustomSessionThread::Terminate() {
    FTerminated = true;
    WakeUp();
}

void TCustomSessionThread::WaitFor() {
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TCustomSessionThread::Run() {
    try {
        InternalExecute();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::logic_error&) {
        throw;
    } catch (const std::exception&) {
        // An error ends this thread's work quietly.
    }
    if (OnSessionTerminate) OnSessionTerminate(*this);
    FFinished = true;
}

// ---------------------------------------------------------------------------
// TSimpleSSHServerListeningThread

void TSimpleSSHServerListeningThread::WakeUp() {
    if (FOwner != nullptr) FOwner->FListenerWake.Signal();
}

void TSimpleSSHServerListeningThread::InternalExecute() {
    TSimpleSSHServer& server = *FOwner;
    const std::string host = server.FHost;
    const int port = server.FPort;
    auto failed = [&](int code, const std::string& reason) {
        if (server.OnListenFailed) server.OnListenFailed(server, host, port, code, reason);
    };

    TSocket socket;
    socket.SetListenAddress(host);
    socket.SetListenPort(port);
    socket.SetListenPortRangeFrom(server.FDataPortRangeFrom);
    socket.SetListenPortRangeTo(server.FDataPortRangeTo);
    socket.SetUseIPv6(false);

    try {
        int err = socket.Bind();
        if (err == 0) err = socket.Listen();
        if (err != 0) {
            failed(err, SocketErrorText(err));
            return;
        }
    } catch (const ESocketError& e) {
        failed(e.Code(), e.what());
        return;
    }
    server.FListeningPort = socket.BoundPort();

    while (!Terminated()) {
        std::unique_ptr<TSocket> accepted;
        int err = 0;
        try {
            err = socket.Accept(-1, accepted, &server.FListenerWake);
        } catch (const ESocketError& e) {
            failed(e.Code(), e.what());
            break;
        }
        if (accepted) {
            server.AcceptConnection(std::move(accepted));
        } else if (err != 0) {
            server.FListenerWake.Wait(kAcceptRetryMs);
        } else {
            // Woken: to stop, or because sessions ended and wait to be freed.
            server.FListenerWake.Reset();
        }
        server.ReapFinishedSessions();
    }
    socket.Close(true);
    server.FListeningPort = 0;
}

// ---------------------------------------------------------------------------
// TSimpleSSHServerSessionThread

TSimpleSSHServerSessionThread::TSimpleSSHServerSessionThread() : FSSHServer(std::make_unique<TSSHServer>()) {}

TSimpleSSHServerSessionThread::~TSimpleSSHServerSessionThread() {
    WaitFor();
    // The engine may still hold callbacks into this object; drop them first.
    if (FSSHServer) {
        FSSHServer->OnSend = nullptr;
        FSSHServer->OnReceive = nullptr;
        FSSHServer->OnCloseConnection = nullptr;
    }
}

void TSimpleSSHServerSessionThread::SetupSSHServer() {
    TSimpleSSHServer& server = *FOwner;
    TSSHServer& engine = *FSSHServer;

    engine.SetSoftwareName(kBuiltInSoftwareName);
    engine.OnSend = [this](TSSHClass&, std::span<const uint8_t> data) { EngineSend(data); };
    engine.OnReceive = [this](TSSHClass&, std::span<uint8_t> buffer, size_t& written) {
        EngineReceive(buffer, written);
    };
    engine.OnCloseConnection = [this](TSSHClass&) { EngineCloseConnection(); };
    engine.OnOpenConnection = [this](TSSHClass&) {
        if (FOwner->OnOpenConnection) FOwner->OnOpenConnection(*this);
    };
    engine.OnError = [this](TSSHClass&, int errorCode) {
        if (FOwner->OnError) FOwner->OnError(*this, errorCode);
        // After a bad identification line or an unsupported protocol version the
        // engine sends nothing more and would wait for the peer forever: end the
        // connection here, without a message, so such peers cannot pile up.
        if (errorCode == ssherr::INVALID_IDENTIFICATION || errorCode == ssherr::UNSUPPORTED_VERSION)
            RequestGracefulClose();
    };
    engine.OnSpecialMessageReceived = [this](TSSHClass&, int code, std::span<const uint8_t> payload) {
        if (FOwner->OnSpecialMessageReceived) FOwner->OnSpecialMessageReceived(*this, code, payload);
    };
    engine.OnKexInitReceived = [this](TSSHClass&, const std::vector<std::string>& kexLines) {
        if (FOwner->OnKexInitReceived) FOwner->OnKexInitReceived(*this, kexLines);
    };

    FHostKeys = server.CreateHostKeyProvider();
    engine.SetHostKeyProvider(FHostKeys.get());

    if (server.FForceCompression) {
        engine.SetCompressionAlgorithms(compNone, false);
        engine.SetCompressionAlgorithms(compZLib, true);
        engine.SetCompressionAlgorithms(compZLibOpenSSH, true);
    }

    FEngineSettings.AllowedSubsystems = {"publickey", "publickey@vandyke.com"};

    FEngineSettings.AuthOrder = server.FSSHAuthOrder;
    if (!server.FSoftwareName.empty()) engine.SetSoftwareName(server.FSoftwareName);
    engine.SetCompressionLevel(server.FCompressionLevel);
    FEngineSettings.AuthenticationTypes = server.FAuthenticationTypes;
    FEngineSettings.CloseIfNoActiveTunnels = server.FCloseIfNoActiveTunnels;
    engine.SetUseUTF8(server.FUseUTF8);
    engine.SetCryptoProviderManager(server.FCryptoProviderManager);
    engine.SetRemoteCharset(server.FRemoteCharset);
    engine.SetObfuscateHandshake(server.FObfuscateHandshake);
    engine.SetObfuscationPassword(server.FObfuscationPassword);
}

// ---- Bridges ------------------------------------------------------------------

void TSimpleSSHServerSessionThread::DoAuthAttempt(const std::string& username, int authType, bool& accept) {
    accept = true;
    if (FOwner->OnAuthAttempt) FOwner->OnAuthAttempt(*this, username, authType, accept);
}

void TSimpleSSHServerSessionThread::DoAuthFailed(int authType) {
    if (FOwner->OnAuthFailed) FOwner->OnAuthFailed(*this, authType);
}

void TSimpleSSHServerSessionThread::DoAuthBanner(const std::string& username, int authType, std::string& banner,
                                                 std::string& languageTag) {
    if (FOwner->OnAuthBanner) FOwner->OnAuthBanner(*this, username, authType, banner, languageTag);
}

void TSimpleSSHServerSessionThread::DoAuthPassword(const std::string& username, const std::string& password,
                                                   bool& accept, bool& forceChangePassword) {
    accept = FOwner->FUsers.CheckPassword(username, password);
    if (FOwner->OnAuthPassword) FOwner->OnAuthPassword(*this, username, password, accept, forceChangePassword);
}

void TSimpleSSHServerSessionThread::DoAuthPasswordChange(const std::string& username, const std::string& oldPassword,
                                                         const std::string& newPassword, bool& accept) {
    accept = false;
    if (FOwner->OnAuthPasswordChange) FOwner->OnAuthPasswordChange(*this, username, oldPassword, newPassword, accept);
}

void TSimpleSSHServerSessionThread::DoAuthPublicKey(const std::string& username, const TSSHKey& key, bool& accept) {
    accept = FOwner->FUsers.CheckPublicKey(username, key);
    if (FOwner->OnAuthPublicKey) FOwner->OnAuthPublicKey(*this, username, key, accept);
}

void TSimpleSSHServerSessionThread::DoAuthHostbased(const std::string& username, const std::string& clientUsername,
                                                    const std::string& clientHostname, const TSSHKey& key,
                                                    bool& accept) {
    accept = false;
    if (FOwner->OnAuthHostbased) FOwner->OnAuthHostbased(*this, username, clientUsername, clientHostname, key, accept);
}

void TSimpleSSHServerSessionThread::DoAuthKeyboard(const std::string& username, const std::string& submethods,
                                                   std::string& name, std::string& instruction,
                                                   std::vector<std::string>& requests, std::vector<bool>& echoes) {
    if (FOwner->OnAuthKeyboard) FOwner->OnAuthKeyboard(*this, username, submethods, name, instruction, requests, echoes);
}

void TSimpleSSHServerSessionThread::DoAuthKeyboardResponse(const std::vector<std::string>& requests,
                                                           const std::vector<std::string>& responses, std::string& name,
                                                           std::string& instruction,
                                                           std::vector<std::string>& newRequests,
                                                           std::vector<bool>& echoes, bool& accept) {
    accept = false;
    if (FOwner->OnAuthKeyboardResponse)
        FOwner->OnAuthKeyboardResponse(*this, requests, responses, name, instruction, newRequests, echoes, accept);
}

void TSimpleSSHServerSessionThread::DoFurtherAuthNeeded(const std::string& username, bool& needed) {
    if (FOwner->OnFurtherAuthNeeded) FOwner->OnFurtherAuthNeeded(*this, username, needed);
}

void TSimpleSSHServerSessionThread::DoBeforeOpenSession(bool& accept) {
    if (FOwner->OnBeforeOpenSession) FOwner->OnBeforeOpenSession(*this, accept);
}

void TSimpleSSHServerSessionThread::DoBeforeOpenShell(TSSHServerTunnelConnection* connection, bool& accept) {
    accept = FOwner->FAllowShell;
    if (FOwner->OnBeforeOpenShell) FOwner->OnBeforeOpenShell(*this, connection, accept);
}

void TSimpleSSHServerSessionThread::DoBeforeOpenCommand(TSSHServerTunnelConnection* connection,
                                                        const std::string& command, bool& accept) {
    accept = FOwner->FAllowCommand;
    if (FOwner->OnBeforeOpenCommand) FOwner->OnBeforeOpenCommand(*this, connection, command, accept);
}

void TSimpleSSHServerSessionThread::DoBeforeOpenSubsystem(const std::string& subsystem,
                                                          TSSHServerTunnelConnection* connection, bool& accept) {
    accept = true;
    if (FOwner->OnBeforeOpenSubsystem) FOwner->OnBeforeOpenSubsystem(*this, subsystem, connection, accept);
}

void TSimpleSSHServerSessionThread::DoBeforeOpenClientForwarding(const std::string& destHost, int destPort,
                                                                 const std::string& srcHost, int srcPort,
                                                                 bool& accept) {
    accept = FOwner->FAllowClientForwarding;
    if (FOwner->OnBeforeOpenClientForwarding)
        FOwner->OnBeforeOpenClientForwarding(*this, destHost, destPort, srcHost, srcPort, accept);
}

void TSimpleSSHServerSessionThread::DoServerForwardingRequest(const std::string& address, int port, bool& accept,
                                                              int& realPort) {
    accept = FOwner->FAllowServerForwarding;
    if (FOwner->OnServerForwardingRequest) FOwner->OnServerForwardingRequest(*this, address, port, accept, realPort);
}

void TSimpleSSHServerSessionThread::DoOpenSession(TSSHServerTunnelConnection* connection) {
    if (FOwner->OnOpenSession) FOwner->OnOpenSession(*this, connection);
}

void TSimpleSSHServerSessionThread::DoOpenShell(TSSHServerTunnelConnection* connection) {
    if (FOwner->OnOpenShell) FOwner->OnOpenShell(*this, connection);
}

void TSimpleSSHServerSessionThread::DoOpenCommand(TSSHServerTunnelConnection* connection, const std::string& command) {
    if (FOwner->OnOpenCommand) FOwner->OnOpenCommand(*this, connection, command);
}

void TSimpleSSHServerSessionThread::DoOpenClientForwarding(TSSHServerTunnelConnection* connection,
                                                           const std::string& destHost, int destPort,
                                                           const std::string& srcHost, int srcPort) {
    if (FOwner->OnOpenClientForwarding)
        FOwner->OnOpenClientForwarding(*this, connection, destHost, destPort, srcHost, srcPort);
}

void TSimpleSSHServerSessionThread::DoOpenServerForwarding(TSSHServerTunnelConnection* connection) {
    if (FOwner->OnOpenServerForwarding) FOwner->OnOpenServerForwarding(*this, connection);
}

void TSimpleSSHServerSessionThread::DoServerForwardingFailed(std::span<const uint8_t> data) {
    if (FOwner->OnServerForwardingFailed) FOwner->OnServerForwardingFailed(*this, data);
}

void TSimpleSSHServerSessionThread::DoServerForwardingCancel(const std::string& address, int port) {
    if (FOwner->OnServerForwardingCancel) FOwner->OnServerForwardingCancel(*this, address, port);
}

void TSimpleSSHServerSessionThread::DoOpenSubsystem(TSSHServerTunnelConnection* connection,
                                                    const std::string& subsystem) {
    OpenSubsystem(connection, subsystem);
}

void TSimpleSSHServerSessionThread::OpenSubsystem(TSSHServerTunnelConnection* connection,
                                                  const std::string& subsystem) {
    if (FOwner->OnOpenSubsystem) FOwner->OnOpenSubsystem(*this, connection, subsystem);
}

std::string TSimpleSSHServerSessionThread::RemoteAddress() const {
    return FSocket ? FSocket->RemoteAddress() : std::string();
}

std::string TSimpleSSHServerSessionThread::ClientSoftwareName() const {
    return FSSHServer ? FSSHServer->ClientSoftwareName() : std::string();
}

bool TSimpleSSHServerSessionThread::SocketConnected() const {
    return FSocket && FSocket->State() == TSocketState::issConnected && !FSocketBroken.load();
}

void TSimpleSSHServerSessionThread::AddSubsystemThread(TSSHSubsystemThread* thread) {
    {
        std::unique_lock lock(FSubsystemThreadsAccess);
        FSubsystemThreads.push_back(thread);
    }
    FSubsystemThreadsChanged.notify_all();
}

void TSimpleSSHServerSessionThread::RemoveSubsystemThread(TSSHSubsystemThread* thread) {
    // Notified under the lock: once the last thread is out, the session may end
    // and be freed at any moment, so nothing here may touch it after the unlock.
    std::unique_lock lock(FSubsystemThreadsAccess);
    std::erase(FSubsystemThreads, thread);
    FSubsystemThreadsChanged.notify_all();
}

size_t TSimpleSSHServerSessionThread::SubsystemThreadCount() const {
    std::shared_lock lock(FSubsystemThreadsAccess);
    return FSubsystemThreads.size();
}

void TSimpleSSHServerSessionThread::WaitForSubsystemThreads() {
    std::shared_lock lock(FSubsystemThreadsAccess);
    FSubsystemThreadsChanged.wait_for(lock, std::chrono::milliseconds(kSubsystemWaitMs),
                                      [this] { return FSubsystemThreads.empty(); });
}

void TSimpleSSHServerSessionThread::WakeUp() { FWaker.Signal(); }

void TSimpleSSHServerSessionThread::AbortSocket() {
    FSocketBroken = true;
    FWaker.Signal();
}

void TSimpleSSHServerSessionThread::RequestGracefulClose() {
    FGracefulCloseRequested = true;
    FWaker.Signal();
}

void TSimpleSSHServerSessionThread::CloseSocketIfRequested() {
    if (!FSocketBroken && !FGracefulCloseRequested) return;
    std::lock_guard lock(FSendLock);
    if (FSocket && FSocket->State() == TSocketState::issConnected) FSocket->Close(FSocketBroken.load());
}

void TSimpleSSHServerSessionThread::InternalExecute() {
    // 1-2: open the engine, then feed it whenever the socket has data. The wait
    // blocks in the system until data arrives or the session is told to stop.
    RunStepKeepingFatalErrors([this] {
        FSSHServer->Open();
        while (!Terminated() && SocketConnected() && !FGracefulCloseRequested) {
            if (FSocket->CanReceive(-1, &FWaker) && SocketConnected()) FSSHServer->DataAvailable();
            CloseSocketIfRequested();
        }
    });
    CloseSocketIfRequested();

    // 3: close the engine, silently when the peer is gone.
    RunStepKeepingFatalErrors([this] {
        const bool connected = SocketConnected();
        if (connected || FSSHServer->Active()) FSSHServer->Close(!connected);
    });
    CloseSocketIfRequested();

    // 4: close the socket gracefully.
    try {
        std::lock_guard lock(FSendLock);
        if (FSocket && FSocket->State() == TSocketState::issConnected) FSocket->Close(false);
    } catch (const ESocketError&) {
    }

    // 5: give running subsystem threads a little time to finish.
    WaitForSubsystemThreads();

    // 6: server forwardings (none in this program).
    {
        std::shared_lock lock(FServerForwardingsAccess);
        for (auto* t : FServerForwardings) t->Terminate();
    }
}

void TSimpleSSHServerSessionThread::EngineSend(std::span<const uint8_t> data) {
    std::lock_guard lock(FSendLock);
    size_t offset = 0;
    while (offset < data.size() && SocketConnected()) {
        if (FSocket->CanSend(kSendWaitMs)) {
            size_t sent = 0;
            const int err = FSocket->Send(data.subspan(offset), sent);
            if (err == sys::kErrWouldBlock) continue;
            if (err != 0) {
                AbortSocket();
                return;
            }
            offset += sent;
        } else if (Terminated()) {
            // The peer takes nothing and the session is ending: give up.
            AbortSocket();
            return;
        }
    }
}

void TSimpleSSHServerSessionThread::EngineReceive(std::span<uint8_t> buffer, size_t& written) {
    written = 0;
    if (!SocketConnected() || buffer.empty()) return;
    if (!FSocket->CanReceive(0)) return;
    size_t got = 0;
    const int err = FSocket->Receive(buffer, got);
    if (err == sys::kErrWouldBlock) return;
    if (err != 0 || got == 0) {
        AbortSocket();
        return;
    }
    written = got;
}

void TSimpleSSHServerSessionThread::EngineCloseConnection() {
    if (SocketConnected()) RequestGracefulClose();
    if (FOwner->OnCloseConnection) FOwner->OnCloseConnection(*this);
}

// ---------------------------------------------------------------------------
// TSimpleSSHServer

TSimpleSSHServer::TSimpleSSHServer() = default;

TSimpleSSHServer::~TSimpleSSHServer() { Shutdown(); }

void TSimpleSSHServer::Shutdown() {
    SetActive(false);
    {
        std::shared_lock lock(FConnectionsAccess);
        for (auto& session : FConnections) session->Terminate();
    }
    {
        std::unique_lock lock(FConnectionsAccess);
        FConnectionsChanged.wait(lock, [this] { return FConnections.empty(); });
    }
    ReapFinishedSessions();
}

bool TSimpleSSHServer::Active() const { return FListeningThread != nullptr; }

void TSimpleSSHServer::SetActive(bool value) {
    if (value == Active()) return;
    if (value) {
        EnsureHostKey();
        FListenerWake.Reset();
        auto thread = std::make_unique<TSimpleSSHServerListeningThread>();
        thread->SetOwner(this);
        thread->Start();
        FListeningThread = std::move(thread);
    } else {
        StopListening();
    }
}

void TSimpleSSHServer::StopListening() {
    if (!FListeningThread) return;
    FListeningThread->Terminate();
    FListeningThread->WaitFor();
    FListeningThread.reset();
    ReapFinishedSessions();
}

void TSimpleSSHServer::SetKeyStorage(TSSHCustomKeyStorage* storage) {
    if (Active()) throw EPellboxError(0, "Can not change KeyStorage on active server");
    FKeyStorage = storage;
}

size_t TSimpleSSHServer::ConnectionCount() const {
    std::shared_lock lock(FConnectionsAccess);
    return FConnections.size();
}

std::unique_ptr<TSimpleSSHServerSessionThread> TSimpleSSHServer::CreateSessionThread() {
    return std::make_unique<TSimpleSSHServerSessionThread>();
}

void TSimpleSSHServer::AcceptConnection(std::unique_ptr<TSocket> socket) {
    TSimpleSSHServerSessionThread* started = nullptr;
    try {
        socket->ApplySettings(FSocketSettings);
        auto session = CreateSessionThread();
        session->SetOwner(this);
        session->SetupSSHServer();
        session->SetSocket(std::move(socket));
        session->OnSessionTerminate = [this](TCustomSessionThread& thread) { SessionEnded(thread); };
        started = session.get();
        {
            std::unique_lock lock(FConnectionsAccess);
            FConnections.push_back(std::move(session));
        }
        started->Start();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::logic_error&) {
        throw;
    } catch (const std::exception&) {
        // No thread or no engine for this connection: drop it and keep listening.
        if (started != nullptr) {
            std::unique_ptr<TSimpleSSHServerSessionThread> dropped;
            {
                std::unique_lock lock(FConnectionsAccess);
                auto it = std::find_if(FConnections.begin(), FConnections.end(),
                                       [&](const auto& s) { return s.get() == started; });
                if (it != FConnections.end()) {
                    dropped = std::move(*it);
                    FConnections.erase(it);
                }
            }
            FConnectionsChanged.notify_all();
        }
    }
}

void TSimpleSSHServer::SessionEnded(TCustomSessionThread& thread) {
    {
        std::unique_lock lock(FConnectionsAccess);
        auto it = std::find_if(FConnections.begin(), FConnections.end(),
                               [&](const auto& s) { return s.get() == &thread; });
        if (it != FConnections.end()) {
            FFinishedSessions.push_back(std::move(*it));
            FConnections.erase(it);
        }
    }
    FConnectionsChanged.notify_all();
    FListenerWake.Signal();
}

void TSimpleSSHServer::ReapFinishedSessions() {
    std::vector<std::unique_ptr<TSimpleSSHServerSessionThread>> finished;
    {
        std::unique_lock lock(FConnectionsAccess);
        finished.swap(FFinishedSessions);
    }
    for (auto& session : finished) session->WaitFor();
}

}  // namespace pellbox

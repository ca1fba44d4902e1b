// The session thread's side of the engine's events: SetupSSHServer wires the
// engine to the session and copies the component's settings into it; each
// bridge presets the engine's answer, raises the component's event (when
// assigned) with the session as the sender, and leaves the answer there.

#include <chrono>
#include <string>
#include <vector>

#include "server/SimpleSSHServer.h"
#include "ssh/SSHServer.h"
#include "ssh/keys/SSHHostKeyProvider.h"
#include "ssh/transport/SSHAlgorithms.h"

namespace pellbox {

namespace {

// The engine's software name when the component gives none.
constexpr const char* kBuiltInSoftwareName = "Pellbox_SSH-1.0";

}  // namespace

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
        FOwner->SessionAuthenticated(*this);
        if (FOwner->OnOpenConnection) FOwner->OnOpenConnection(*this);
    };
    engine.OnError = [this](TSSHClass&, int errorCode) {
        FOwner->SessionFailed(*this, errorCode);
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
    engine.OnQueryPendingOutput = [this](TSSHClass&, size_t& bytes) { bytes = PendingOutput(); };
    // The engine's clock (for its re-exchange by time), the session's own.
    engine.OnQueryTime = [](TSSHClass&, int64_t& milliseconds) {
        milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    };
    // A channel that holds data back for its pace needs the pump to look at it
    // within its deadline; on the pump's own thread it does so anyway.
    engine.OnPacingHold = [this](TSSHServer&) {
        if (!OnOwnThread()) FWaker.Signal();
    };
    // Password checks wait for their turn in the pump, outside the engine's lock.
    engine.SetQueueAuthChecks(true);
    engine.OnNoActiveTunnels = [this](TSSHServer&) {
        FClosingIdle = true;
        FIdleCloseAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLastChannelGraceMs);
    };

    // User authentication.
    using TChannel = TSSHServerTunnelConnection;
    using S = TSSHServer;
    using Str = std::string;
    engine.OnAuthAttempt = [this](S&, const Str& user, int type, bool& accept) { DoAuthAttempt(user, type, accept); };
    engine.OnAuthFailed = [this](S&, int type) { DoAuthFailed(type); };
    engine.OnAuthBanner = [this](S&, const Str& user, int type, Str& banner, Str& language) {
        DoAuthBanner(user, type, banner, language);
    };
    engine.OnAuthPassword = [this](S&, const Str& user, const Str& password, bool& accept, bool& change) {
        DoAuthPassword(user, password, accept, change);
    };
    engine.OnAuthPasswordNotAllowed = [this](S&, const Str& user, const Str& password) {
        DoAuthPasswordNotAllowed(user, password);
    };
    engine.OnAuthPasswordChange = [this](S&, const Str& user, const Str& oldPassword, const Str& newPassword,
                                         bool& accept) { DoAuthPasswordChange(user, oldPassword, newPassword, accept); };
    engine.OnAuthPublicKey = [this](S&, const Str& user, const TSSHKey& key, bool& accept) {
        DoAuthPublicKey(user, key, accept);
    };
    engine.OnAuthPublicKeyResult = [this](S&, const Str& user, const Str& algorithm, const TSSHKey* key,
                                          TSSHPublicKeyResult result) {
        DoAuthPublicKeyResult(user, algorithm, key, result);
    };
    engine.OnAuthHostbased = [this](S&, const Str& user, const Str& clientUser, const Str& clientHost,
                                    const TSSHKey& key, bool& accept) {
        DoAuthHostbased(user, clientUser, clientHost, key, accept);
    };
    engine.OnAuthKeyboard = [this](S&, const Str& user, const std::vector<Str>& submethods, Str& name,
                                   Str& instruction, std::vector<Str>& requests, std::vector<bool>& echoes) {
        DoAuthKeyboard(user, submethods, name, instruction, requests, echoes);
    };
    engine.OnAuthKeyboardResponse = [this](S&, const std::vector<Str>& requests, const std::vector<Str>& responses,
                                           Str& name, Str& instruction, std::vector<Str>& newRequests,
                                           std::vector<bool>& echoes, bool& accept) {
        DoAuthKeyboardResponse(requests, responses, name, instruction, newRequests, echoes, accept);
    };
    engine.OnFurtherAuthNeeded = [this](S&, const Str& user, bool& needed) { DoFurtherAuthNeeded(user, needed); };

    // Channels.
    engine.OnBeforeOpenSession = [this](S&, bool& accept) { DoBeforeOpenSession(accept); };
    engine.OnOpenSession = [this](S&, TChannel* c) { DoOpenSession(c); };
    engine.OnBeforeOpenShell = [this](S&, TChannel* c, bool& accept) { DoBeforeOpenShell(c, accept); };
    engine.OnOpenShell = [this](S&, TChannel* c) { DoOpenShell(c); };
    engine.OnBeforeOpenCommand = [this](S&, TChannel* c, const Str& command, bool& accept) {
        DoBeforeOpenCommand(c, command, accept);
    };
    engine.OnOpenCommand = [this](S&, TChannel* c, const Str& command) { DoOpenCommand(c, command); };
    engine.OnBeforeOpenSubsystem = [this](S&, const Str& name, TChannel* c, bool& accept) {
        DoBeforeOpenSubsystem(name, c, accept);
    };
    engine.OnOpenSubsystem = [this](S&, TChannel* c, const Str& name) { DoOpenSubsystem(c, name); };
    engine.OnBeforeOpenClientForwarding = [this](S&, const Str& destHost, int destPort, const Str& srcHost,
                                                 int srcPort, bool& accept) {
        DoBeforeOpenClientForwarding(destHost, destPort, srcHost, srcPort, accept);
    };
    engine.OnOpenClientForwarding = [this](S&, TChannel* c, const Str& destHost, int destPort, const Str& srcHost,
                                           int srcPort) { DoOpenClientForwarding(c, destHost, destPort, srcHost, srcPort); };
    engine.OnServerForwardingRequest = [this](S&, const Str& address, int port, bool& accept, int& realPort) {
        DoServerForwardingRequest(address, port, accept, realPort);
    };
    engine.OnServerForwardingCancel = [this](S&, const Str& address, int port) { DoServerForwardingCancel(address, port); };
    engine.OnOpenServerForwarding = [this](S&, TChannel* c) { DoOpenServerForwarding(c); };
    engine.OnServerForwardingFailed = [this](S&, void* data) { DoServerForwardingFailed(data); };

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
    engine.SetRekeyBytes(server.FRekeyBytes);
    engine.SetRekeySeconds(server.FRekeySeconds);
    FOutput.SetLimit(server.FOutputLimit);
}

void TSimpleSSHServerSessionThread::ApplyEngineSettings() {
    TSSHServer& engine = *FSSHServer;
    engine.SetSSHAuthOrder(FEngineSettings.AuthOrder);
    engine.SetAuthenticationTypes(FEngineSettings.AuthenticationTypes);
    engine.SetCloseIfNoActiveTunnels(FEngineSettings.CloseIfNoActiveTunnels);
    engine.AllowedSubsystems() = FEngineSettings.AllowedSubsystems;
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

// Checks are slow on purpose: only a few run at once, those from addresses
// without offences first, so that guesses cannot crowd out a login. The pump
// holds the check gate's slot while the engine raises these (RunQueuedAuthCheck).
void TSimpleSSHServerSessionThread::DoAuthPassword(const std::string& username, const std::string& password,
                                                   bool& accept, bool& forceChangePassword) {
    accept = FOwner->FUsers.CheckPassword(username, password);
    if (FOwner->OnAuthPassword) FOwner->OnAuthPassword(*this, username, password, accept, forceChangePassword);
    if (!accept) RefuseSecret();
}

void TSimpleSSHServerSessionThread::DoAuthPasswordNotAllowed(const std::string& username, const std::string& password) {
    if (FOwner->OnAuthPasswordNotAllowed) FOwner->OnAuthPasswordNotAllowed(*this, username, password);
    RefuseSecret();
}

void TSimpleSSHServerSessionThread::RefuseSecret() {
    // Guessing is slowed down: the refusal counts against the address and
    // leaves no sooner than the delay, and nothing else of this connection is
    // read or checked meanwhile.
    FOwner->SessionLoginRefused(*this);
    HoldFor(kRefusedPasswordDelayMs);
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

// A signed request with a key that is not accepted, or a wrong signature, is a
// refused secret like a wrong password; a question without a signature is not.
void TSimpleSSHServerSessionThread::DoAuthPublicKeyResult(const std::string& username, const std::string& algorithm,
                                                          const TSSHKey* key, TSSHPublicKeyResult result) {
    if (FOwner->OnAuthPublicKeyResult) FOwner->OnAuthPublicKeyResult(*this, username, algorithm, key, result);
    if (result == TSSHPublicKeyResult::pkrKeyRefused || result == TSSHPublicKeyResult::pkrSignatureInvalid)
        RefuseSecret();
}

void TSimpleSSHServerSessionThread::DoAuthHostbased(const std::string& username, const std::string& clientUsername,
                                                    const std::string& clientHostname, const TSSHKey& key,
                                                    bool& accept) {
    accept = false;
    if (FOwner->OnAuthHostbased) FOwner->OnAuthHostbased(*this, username, clientUsername, clientHostname, key, accept);
}

void TSimpleSSHServerSessionThread::DoAuthKeyboard(const std::string& username,
                                                   const std::vector<std::string>& submethods,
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
    if (!FOwner->OnAuthKeyboardResponse) return;
    FOwner->OnAuthKeyboardResponse(*this, requests, responses, name, instruction, newRequests, echoes, accept);
    // A further round of prompts is no refusal yet.
    if (!accept && newRequests.empty()) FOwner->SessionLoginRefused(*this);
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

void TSimpleSSHServerSessionThread::DoServerForwardingFailed(void* data) {
    if (FOwner->OnServerForwardingFailed) FOwner->OnServerForwardingFailed(*this, data);
}

void TSimpleSSHServerSessionThread::DoServerForwardingCancel(const std::string& address, int port) {
    if (FOwner->OnServerForwardingCancel) FOwner->OnServerForwardingCancel(*this, address, port);
}

void TSimpleSSHServerSessionThread::DoOpenSubsystem(TSSHServerTunnelConnection* connection,
                                                    const std::string& subsystem) {
    OpenSubsystem(connection, subsystem);
}


std::string TSimpleSSHServerSessionThread::RemoteAddress() const {
    return FSocket ? FSocket->RemoteAddress() : std::string();
}

std::string TSimpleSSHServerSessionThread::ClientSoftwareName() const {
    return FSSHServer ? FSSHServer->ClientSoftwareName() : std::string();
}

}  // namespace pellbox

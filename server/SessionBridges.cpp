// The session thread's side of the engine's events: SetupSSHServer wires the
// engine to the session and copies the component's settings into it; each
// bridge presets the engine's answer, raises the component's event (when
// assigned) with the session as the sender, and leaves the answer there.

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

}  // namespace pellbox

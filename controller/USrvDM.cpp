#include "controller/USrvDM.h"

#include <algorithm>

#include "config/ConfObj.h"
#include "server/SimpleSFTPServerEx.h"
#include "ssh/keys/SSHKeyStorage.h"
#include "ssh/keys/SSHKeys.h"

namespace pellbox {

namespace {

constexpr int kHostKeyAlgorithmRSA = 0;
constexpr int kHostKeyBits = 3072;

}  // namespace

TConnectionLimitSettings ServerConnectionLimits(const TConnectionLimitsConf& stored) {
    TConnectionLimitSettings limits;
    limits.StartupsBegin = stored.StartupsBegin;
    limits.StartupsRate = stored.StartupsRate;
    limits.StartupsFull = stored.StartupsFull;
    limits.MaxConnections = stored.MaxConnections;
    limits.PenaltyThreshold = stored.PenaltyThreshold;
    limits.PenaltyWindowSeconds = stored.PenaltyWindowSeconds;
    limits.PenaltySeconds = stored.PenaltySeconds;
    // A longest penalty below the first one means no doubling.
    limits.PenaltyMaxSeconds = std::max(stored.PenaltyMaxSeconds, stored.PenaltySeconds);
    return limits;
}

TSrvDM::TSrvDM(TuSrvConf& settings, TConnCounter& counter, ILogView* view)
    : TSrvDMHandlers(settings, counter, view),
      FKeys(std::make_unique<TSSHMemoryKeyStorage>()),
      FSrv(std::make_unique<TSimpleSFTPServerEx>()) {
    ConfigureServer();
    LogLine("# Initializing...", clLogBlack);
    // A settings file that exists but cannot be read leaves the factory values
    // in use; the file is kept (no save replaces it) and the user is told why.
    if (FSettings.FileUnreadable())
        LogLine("# The settings could not be loaded: " + FSettings.LoadError() +
                    "; the factory settings are used and the file is kept as it is",
                clLogRefusal);
    BootstrapHostKey();
}

TSrvDM::~TSrvDM() {
    ReleaseLog();
    FSrv.reset();
    FKeys.reset();
}

void TSrvDM::ConfigureServer() {
    TSimpleSFTPServerEx& srv = *FSrv;
    srv.SetHost("0.0.0.0");
    srv.SetPort(22);
    srv.SetUseIPv6(false);
    srv.SetDataPortRangeFrom(0);
    srv.SetDataPortRangeTo(0);
    srv.SetSessionTimeout(0);
    srv.SetAllowShell(false);
    srv.SetAllowCommand(false);
    srv.SetAllowClientForwarding(false);
    srv.SetAllowServerForwarding(false);
    srv.SetForceCompression(false);
    srv.SetKeyStorage(FKeys.get());
    srv.SetSSHAuthOrder(TSSHServerAuthOrder::aoKbdIntLast);
    srv.SetSoftwareName("Quorvex_me_Pellbox-2.0");
    srv.SetAuthenticationTypes(30);
    srv.SetUseUTF8(true);
    srv.SetObfuscateHandshake(false);
    srv.SetAllowSftp(true);
    srv.SetReadOnly(false);
    srv.SetSFTPBaseDir(TuSrvConf::DefaultRoot());
    srv.SetVersions(SFTPVersionBit(3) | SFTPVersionBit(4) | SFTPVersionBit(5) | SFTPVersionBit(6));
    srv.SetDefaultOwnerUsername("user");
    srv.SetDefaultOwnerGroup("group");

    using TSession = TSimpleSSHServer::TSession;
    srv.OnAuthAttempt = [this](TSession& s, const std::string& user, int type, bool& accept) {
        AuthAttempt(s, user, type, accept);
    };
    srv.OnAuthFailed = [this](TSession& s, int type) { AuthFailed(s, type); };
    srv.OnAuthBanner = [this](TSession& s, const std::string& user, int type, std::string& banner,
                              std::string& language) { AuthBanner(s, user, type, banner, language); };
    srv.OnAuthPassword = [this](TSession& s, const std::string& user, const std::string& password, bool& accept,
                                bool& forceChange) { AuthPassword(s, user, password, accept, forceChange); };
    srv.OnAuthPasswordNotAllowed = [this](TSession& s, const std::string& user, const std::string& password) {
        AuthPasswordNotAllowed(s, user, password);
    };
    srv.OnBeforeOpenShell = [this](TSession& s, TSSHServerTunnelConnection* c, bool& accept) {
        BeforeOpenShell(s, c, accept);
    };
    srv.OnBeforeOpenCommand = [this](TSession& s, TSSHServerTunnelConnection* c, const std::string& command,
                                     bool& accept) { BeforeOpenCommand(s, c, command, accept); };
    srv.OnBeforeOpenSubsystem = [this](TSession& s, const std::string& subsystem, TSSHServerTunnelConnection* c,
                                       bool& accept) { BeforeOpenSubsystem(s, subsystem, c, accept); };
    srv.OnBeforeOpenClientForwarding = [this](TSession& s, const std::string& destHost, int destPort,
                                              const std::string& srcHost, int srcPort, bool& accept) {
        BeforeOpenClientForwarding(s, destHost, destPort, srcHost, srcPort, accept);
    };
    srv.OnServerForwardingRequest = [this](TSession& s, const std::string& address, int port, bool& accept,
                                           int& realPort) { ServerForwardingRequest(s, address, port, accept, realPort); };
    srv.OnOpenSession = [this](TSession& s, TSSHServerTunnelConnection* c) { OpenSession(s, c); };
    srv.OnKexInitReceived = [this](TSession& s, const std::vector<std::string>& lines) { KexInitReceived(s, lines); };
    srv.OnCloseConnection = [this](TSession& s) { CloseConnection(s); };
    srv.OnError = [this](TSession& s, int code) { SessionError(s, code); };
    // A port that cannot be listened on is reported, not passed over in silence.
    srv.OnListenFailed = [this](TSimpleSSHServer&, const std::string& address, int port, int,
                                const std::string& reason) {
        LogLine("# Failed to bind server socket " + address + ":" + std::to_string(port) + ": " + reason,
                clLogRefusal);
    };
    srv.OnConnectionRefused = [this](TSimpleSSHServer&, const TRefusalReport& report) { ConnectionRefused(report); };
    srv.OnSourcePenalized = [this](TSession& s, const std::string& address, int seconds) {
        SourcePenalized(s, address, seconds);
    };
    srv.OnConnectionsNotServed = [this](TSimpleSSHServer&, const std::string& reason, int closed) {
        ConnectionsNotServed(reason, closed);
    };
    srv.OnSubsystemNotStarted = [this](TSession& s, const std::string& subsystem, const std::string& reason) {
        SubsystemNotStarted(s, subsystem, reason);
    };
    srv.OnSessionFailed = [this](TSession& s, const std::string& thread, const std::string& reason) {
        SessionFailed(s, thread, reason);
    };
    FSftpHandlers.Attach(srv);
}

void TSrvDM::BootstrapHostKey() {
    const std::string stored = FSettings.ServerKey();
    if (stored.empty()) {
        LogLine("# No server key found, generating one...", clLogPurple);
        TSSHKey key;
        std::string text;
        int result = key.Generate(kHostKeyAlgorithmRSA, kHostKeyBits);
        if (result == 0) result = key.SavePrivateKeyText(text, "");
        if (result != 0) {
            LogLine("# The server key could not be generated (error " + std::to_string(result) + ")", clLogRefusal);
            return;
        }
        FSettings.SetServerKey(text);
        FKeys->Add(&key);
        SaveSettings();
        LogLine("# Key generated and saved: " + FKeys->Keys(0)->FingerprintSHA1String(), clLogBlack);
        return;
    }

    TSSHKey key;
    if (key.LoadPrivateKeyText(stored, "") == 0) FKeys->Add(&key);
    if (FKeys->Count() > 0)
        LogLine("# Using server key: " + FKeys->Keys(0)->FingerprintSHA1String(), clLogBlack);
    else
        LogLine("# The stored server key could not be loaded; a temporary key will be made at start",
                clLogRefusal);
}

void TSrvDM::StartServer() {
    FSrv->SetSFTPBaseDir(FSettings.Root());
    FSrv->SetPort(FSettings.Port());
    FSrv->SetConnectionLimits(ServerConnectionLimits(FSettings.ConnectionLimits()));
    FSrv->SetActive(true);
}

}  // namespace pellbox

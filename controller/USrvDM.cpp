#include "controller/USrvDM.h"

#include <algorithm>

#include "config/ConfObj.h"
#include "server/SimpleSFTPServerEx.h"
#include "ssh/SSHServer.h"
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
    FSessions.SetDisconnectAction([this](const TConnectionSnapshot& row) { return DisconnectConnection(row); });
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
    srv.OnAuthPublicKey = [this](TSession& s, const std::string& user, const TSSHKey& key, bool& accept) {
        AuthPublicKey(s, user, key, accept);
    };
    srv.OnAuthPublicKeyResult = [this](TSession& s, const std::string& user, const std::string& algorithm,
                                       const TSSHKey* key, TSSHPublicKeyResult result) {
        AuthPublicKeyResult(s, user, algorithm, key, result);
    };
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
    srv.OnKexInitReceived = [this](TSession& s, const std::vector<std::string>& lines) {
        KexInitReceived(s, lines);
        FSessions.ConnectionStarted(s.ConnectionID(), s.RemoteAddress(), s.RemotePort());
    };
    // A login leaves no line of its own here (the password handler logged it);
    // the sessions view learns the user.
    srv.OnOpenConnection = [this](TSession& s) {
        if (s.SSHServer() != nullptr) FSessions.LoggedIn(s.ConnectionID(), ClientLogText(s.SSHServer()->Username()));
    };
    srv.OnCloseConnection = [this](TSession& s) {
        CloseConnection(s);
        FSessions.ConnectionEnded(s.ConnectionID());
    };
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
        LogHostKey("# Key generated and saved: ");
        return;
    }

    TSSHKey key;
    if (key.LoadPrivateKeyText(stored, "") == 0) FKeys->Add(&key);
    if (FKeys->Count() > 0)
        LogHostKey("# Using server key: ");
    else
        LogLine("# The stored server key could not be loaded; a temporary key will be made at start",
                clLogRefusal);
}

void TSrvDM::LogHostKey(const std::string& sha1Prefix) {
    const THostKeyFingerprints fingerprints = HostKeyFingerprints();
    LogLine(sha1Prefix + fingerprints.SHA1, clLogBlack);
    // The line above gives the form this log always had, which no client shows.
    LogLine(FingerprintLine(fingerprints), clLogBlack);
}

THostKeyFingerprints TSrvDM::HostKeyFingerprints() const {
    THostKeyFingerprints fingerprints;
    const TSSHCustomKeyStorage* storage = FSrv->SessionKeyStorage();
    const TSSHKey* key = storage != nullptr && storage->Count() > 0 ? storage->Keys(0) : nullptr;
    if (key == nullptr) return fingerprints;
    fingerprints.SHA256 = key->FingerprintSHA256String();
    fingerprints.MD5 = "MD5:" + key->FingerprintMD5String();
    fingerprints.SHA1 = key->FingerprintSHA1String();
    return fingerprints;
}

std::string TSrvDM::FingerprintLine(const THostKeyFingerprints& fingerprints) {
    return "# Clients show the server key as " + fingerprints.SHA256 + " (older ones as " + fingerprints.MD5 + ")";
}

bool TSrvDM::DisconnectConnection(const TConnectionSnapshot& row) {
    // Logged first, so that the line comes before the connection's closing line.
    LogLine("# Disconnecting " + AddressAndPort(row.Address, row.Port) +
                (row.User.empty() ? std::string() : " (" + row.User + ")") + " as the server's user asked",
            clLogRefusal);
    return FSrv->DisconnectConnection(row.ID);
}

void TSrvDM::ApplySettings() {
    FSrv->SetSFTPBaseDir(FSettings.Root());
    FSrv->SetPort(FSettings.Port());
    FSrv->SetConnectionLimits(ServerConnectionLimits(FSettings.ConnectionLimits()));
    // With keys in the list clients are offered "publickey,password", else "password".
    FSrv->SetPublicKeyLogin(LoadAuthorizedKeys());
}

void TSrvDM::StartServer() {
    ApplySettings();
    FSrv->SetActive(true);
}

}  // namespace pellbox

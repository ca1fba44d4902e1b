#pragma once
// The server data module's log sink and its decisions: who may log in, which
// channels may open, and the log lines of every connection. TSrvDM (USrvDM.h)
// adds the host keys and the server component and wires the component's events
// to these handlers; kept apart so the policy can be exercised on its own.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/USrvDMLogView.h"
#include "server/ConnectionLimits.h"
#include "ssh/auth/SSHUserAuthService.h"

namespace pellbox {

class TuSrvConf;
class TConnCounter;
class ISSHSessionContext;
class TSSHServerTunnelConnection;
class TSSHKey;
class TAuthorizedKeys;

// Text the client or the file system chose (user names, commands, algorithm
// lists, file names) made safe for one log line: control characters become
// visible escapes, so no client can forge extra lines or send escape
// sequences to the operator's terminal.
std::string ClientLogText(const std::string& text);

class TSrvDMHandlers {
public:
    static constexpr const char* kBanner = "Quorvex.me Pellbox!";
    // Clients print the banner as it comes: it ends its line itself.
    static constexpr const char* kBannerLineEnd = "\r\n";

    // settings and counter outlive the module; view may be null (lines are dropped).
    TSrvDMHandlers(TuSrvConf& settings, TConnCounter& counter, ILogView* view);
    virtual ~TSrvDMHandlers();
    TSrvDMHandlers(const TSrvDMHandlers&) = delete;
    TSrvDMHandlers& operator=(const TSrvDMHandlers&) = delete;

    // The log sink: one whole line to the view under the sink lock. After
    // ReleaseLog every line is dropped.
    void LogLine(const std::string& line, uint32_t color);
    void ReleaseLog();

    // Saves the settings; a failure is reported with one refusal line.
    bool SaveSettings();

    // Name of an authentication-type bit (1 "Rhosts" ... 128 "PublicKey Agent").
    static std::string AuthTypeName(int authType);

    // Authentication.
    void AuthBanner(ISSHSessionContext& sender, const std::string& username, int authType,
                    std::string& banner, std::string& languageTag);
    void AuthAttempt(ISSHSessionContext& sender, const std::string& username, int authType, bool& accept);
    void AuthPassword(ISSHSessionContext& sender, const std::string& username, const std::string& password,
                      bool& accept, bool& forceChangePassword);
    void AuthFailed(ISSHSessionContext& sender, int authType);
    // A password for a user name that AuthAttempt refused: checked against a
    // dummy hash of the stored hash's cost, so that a wrong name is refused no
    // sooner and no cheaper than a wrong password. Writes no line (AuthAttempt
    // and AuthFailed did).
    void AuthPasswordNotAllowed(ISSHSessionContext& sender, const std::string& username,
                                const std::string& password);

    // Public keys. LoadAuthorizedKeys reads the settings' list of keys (a line
    // per key that cannot be used, and one with the count) and answers whether
    // any key may log in; the checks use the list it read last.
    bool LoadAuthorizedKeys();
    void AuthPublicKey(ISSHSessionContext& sender, const std::string& username, const TSSHKey& key, bool& accept);
    // The lines of a "publickey" request: the key's fingerprint and comment, and the verdict.
    void AuthPublicKeyResult(ISSHSessionContext& sender, const std::string& username, const std::string& algorithm,
                             const TSSHKey* key, TSSHPublicKeyResult result);

    // Channel policy.
    void BeforeOpenShell(ISSHSessionContext& sender, TSSHServerTunnelConnection* connection, bool& accept);
    void BeforeOpenCommand(ISSHSessionContext& sender, TSSHServerTunnelConnection* connection,
                           const std::string& command, bool& accept);
    void BeforeOpenSubsystem(ISSHSessionContext& sender, const std::string& subsystem,
                             TSSHServerTunnelConnection* connection, bool& accept);
    void BeforeOpenClientForwarding(ISSHSessionContext& sender, const std::string& destHost, int destPort,
                                    const std::string& srcHost, int srcPort, bool& accept);
    void ServerForwardingRequest(ISSHSessionContext& sender, const std::string& address, int port,
                                 bool& accept, int& realPort);

    // Connections.
    void KexInitReceived(ISSHSessionContext& sender, const std::vector<std::string>& kexLines);
    void OpenSession(ISSHSessionContext& sender, TSSHServerTunnelConnection* connection);
    void CloseConnection(ISSHSessionContext& sender);
    // Connections turned away by the connection limits: one line per report
    // (the server reports each address at most once per period).
    void ConnectionRefused(const TRefusalReport& report);
    // An address is refused for a while after repeated offences.
    void SourcePenalized(ISSHSessionContext& sender, const std::string& address, int seconds);
    void ConnectionsNotServed(const std::string& reason, int closed);
    void SubsystemNotStarted(ISSHSessionContext& sender, const std::string& subsystem, const std::string& reason);
    // A thread of the connection failed ("session" or "subsystem"): the connection ends.
    void SessionFailed(ISSHSessionContext& sender, const std::string& thread, const std::string& reason);
    // Connections the server ended by its own limits (too many refused logins,
    // no login in time, more data than the window allows) get one refusal
    // line; every other error stays silent.
    void SessionError(ISSHSessionContext& sender, int errorCode);

protected:
    TuSrvConf& FSettings;
    TConnCounter& FCounter;

private:
    std::shared_ptr<const TAuthorizedKeys> AuthorizedKeys() const;

    // Guards FAuthorizedKeys (a leaf: nothing is called while it is held).
    mutable std::mutex FKeysLock;
    std::shared_ptr<const TAuthorizedKeys> FAuthorizedKeys;
    // The sink lock: serialises lines; taken before the view's own lock. Never
    // held while the settings or the counter are asked.
    std::mutex FSinkLock;
    ILogView* FView;
};

}  // namespace pellbox

#include "controller/USrvDMHandlers.h"

#include "config/ConfObj.h"
#include "config/PasswordHash.h"
#include "controller/UConnectionCounter.h"
#include "server/SessionContext.h"
#include "server/SessionThread.h"
#include "server/SimpleSSHServer.h"
#include "ssh/SSHCommon.h"

namespace pellbox {

namespace {

bool IsBlank(const std::string& s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
    return true;
}

// "1 connection", "2 connections".
std::string Counted(int64_t n, const char* singular, const char* plural) {
    return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

std::string RefusalReason(const TRefusalReport& r) {
    switch (r.Reason) {
        case TConnectionRefusal::crPenalty:
            return r.PenaltyLeftSeconds > 0
                       ? "blocked after repeated failures (" + Counted(r.PenaltyLeftSeconds, "second", "seconds") +
                             " left)"
                       : std::string("blocked after repeated failures");
        case TConnectionRefusal::crStartups:
            return "too many connections waiting for their login";
        case TConnectionRefusal::crConnections:
            break;
    }
    return "connection limit reached";
}

std::string AsciiLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// Text the client chose (user names, commands, algorithm lists) goes into the log
// with its control characters made visible, so that a client can neither forge
// extra log lines nor send escape sequences to the operator's terminal.
std::string ClientLogText(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C1 controls arrive in UTF-8 as C2 80 .. C2 9F.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto d = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[d >> 4];
            out += hex[d & 15];
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}


TSrvDMHandlers::TSrvDMHandlers(TuSrvConf& settings, TConnCounter& counter, ILogView* view)
    : FSettings(settings), FCounter(counter), FView(view) {}

TSrvDMHandlers::~TSrvDMHandlers() { ReleaseLog(); }

void TSrvDMHandlers::LogLine(const std::string& line, uint32_t color) {
    std::lock_guard lock(FSinkLock);
    if (FView != nullptr) FView->RawLog(line, color);
}

void TSrvDMHandlers::ReleaseLog() {
    std::lock_guard lock(FSinkLock);
    FView = nullptr;
}

bool TSrvDMHandlers::SaveSettings() {
    if (FSettings.Save()) return true;
    const std::string reason = FSettings.LastSaveError();
    LogLine("# The settings could not be saved" + (reason.empty() ? std::string() : ": " + reason),
            clLogRefusal);
    return false;
}

std::string TSrvDMHandlers::AuthTypeName(int authType) {
    switch (authType) {
        case 1: return "Rhosts";
        case 2: return "PublicKey";
        case 4: return "Password";
        case 8: return "Hostbased";
        case 16: return "Keyboard-interactive";
        case 32: return "GSSAPI (MIC)";
        case 64: return "GSSAPI (KeyEx)";
        case 128: return "PublicKey Agent";
        default: return "unknown";
    }
}

void TSrvDMHandlers::AuthBanner(ISSHSessionContext&, const std::string&, int, std::string& banner,
                                std::string&) {
    LogLine("> Client/server mutual identification", clLogRequest);
    banner = std::string(kBanner) + kBannerLineEnd;
    LogLine("< Sending banner \"" + std::string(kBanner) + "\"", clLogSuccess);
}

void TSrvDMHandlers::AuthAttempt(ISSHSessionContext&, const std::string& username, int authType, bool& accept) {
    const std::string shown = ClientLogText(username);
    LogLine("> Authentication request: " + shown + " [" + AuthTypeName(authType) + "]", clLogRequest);
    const bool method = authType == 4 || (authType == 2 && AuthorizedKeys() != nullptr);
    accept = method && username == FSettings.Username();
    if (accept)
        LogLine("< " + shown + " can proceed and try to authenticate", clLogSuccess);
    else
        LogLine("< " + shown + " not allowed to authenticate", clLogRefusal);
}

void TSrvDMHandlers::AuthPassword(ISSHSessionContext&, const std::string& username, const std::string& password,
                                  bool& accept, bool&) {
    const std::string shown = ClientLogText(username);
    LogLine("> Password authentication for user: " + shown, clLogRequest);
    accept = username == FSettings.Username() && FSettings.CheckPassword(password);
    if (accept)
        LogLine("< " + shown + " has successfully logged in", clLogSuccess);
    else
        LogLine("< " + shown + " login rejected, wrong password", clLogRefusal);
}

void TSrvDMHandlers::AuthPasswordNotAllowed(ISSHSessionContext&, const std::string&, const std::string& password) {
    VerifyDummyPasswordHash(password, FSettings.PasswordHash());
}

void TSrvDMHandlers::AuthFailed(ISSHSessionContext&, int authType) {
    // With authorized keys, "publickey" is a method of this server like "password".
    if (authType == 4 || (authType == 2 && AuthorizedKeys() != nullptr))
        LogLine("# Authentication failed", clLogRefusal);
    else
        LogLine("# Authentication type not allowed [" + AuthTypeName(authType) + "]", clLogRefusal);
}

void TSrvDMHandlers::BeforeOpenShell(ISSHSessionContext&, TSSHServerTunnelConnection*, bool& accept) {
    LogLine("> Shell access requested", clLogRequest);
    accept = false;
    LogLine("< Quorvex.me Pellbox! does not support opening a shell", clLogRefusal);
}

void TSrvDMHandlers::BeforeOpenCommand(ISSHSessionContext&, TSSHServerTunnelConnection*,
                                       const std::string& command, bool& accept) {
    LogLine("> Command requested: " + ClientLogText(command), clLogRequest);
    accept = false;
    LogLine("< Quorvex.me Pellbox! does not support running commands", clLogRefusal);
}

void TSrvDMHandlers::BeforeOpenSubsystem(ISSHSessionContext&, const std::string& subsystem,
                                         TSSHServerTunnelConnection*, bool& accept) {
    LogLine("> Subsystem requested: " + ClientLogText(subsystem), clLogRequest);
    accept = AsciiLower(subsystem) == "sftp";
    if (accept)
        LogLine("< Client request to open SFTP will be granted", clLogSuccess);
    else
        LogLine("< Quorvex.me Pellbox! does not support the subsystem " + ClientLogText(subsystem),
                clLogRefusal);
}

void TSrvDMHandlers::BeforeOpenClientForwarding(ISSHSessionContext&, const std::string& destHost, int destPort,
                                                const std::string&, int, bool& accept) {
    LogLine("> Client forwarding requested: " + ClientLogText(destHost) + ":" + std::to_string(destPort),
            clLogRequest);
    accept = false;
    LogLine("< Quorvex.me Pellbox! does not support client forwarding", clLogRefusal);
}

void TSrvDMHandlers::ServerForwardingRequest(ISSHSessionContext&, const std::string& address, int port,
                                             bool& accept, int&) {
    LogLine("> Server forwarding requested: " + ClientLogText(address) + ":" + std::to_string(port),
            clLogRequest);
    accept = false;
    LogLine("< Quorvex.me Pellbox! does not support server forwarding", clLogRefusal);
}

void TSrvDMHandlers::KexInitReceived(ISSHSessionContext& sender, const std::vector<std::string>& kexLines) {
    const std::string address = sender.RemoteAddress();
    LogLine("# Incoming connection from: " + address, clLogBlack);
    if (!sender.ConnectionCounted()) {
        FCounter.IncConn(address);
        sender.SetConnectionCounted(true);
    }
    LogLine("# List of all active connections follows...", clLogBlack);
    std::vector<std::string> list;
    FCounter.GetList(list);
    for (const auto& line : list) LogLine(line, clLogBlack);
    LogLine("# Key exchange initiated:", clLogBlack);
    // A client decides how long its lists are: each is logged up to a length
    // that every real client stays well below, then cut with a marker.
    constexpr size_t kMaxLoggedList = 1024;
    for (const auto& line : kexLines) {
        if (IsBlank(line)) continue;
        if (line.size() <= kMaxLoggedList) {
            LogLine("# " + ClientLogText(line), clLogBlack);
        } else {
            LogLine("# " + ClientLogText(line.substr(0, kMaxLoggedList)) + " [... " +
                        std::to_string(line.size() - kMaxLoggedList) + " more bytes]",
                    clLogBlack);
        }
    }
}

void TSrvDMHandlers::OpenSession(ISSHSessionContext& sender, TSSHServerTunnelConnection*) {
    LogLine("# Client software declares to be: " + ClientLogText(sender.ClientSoftwareName()), clLogBlack);
}

void TSrvDMHandlers::SessionError(ISSHSessionContext& sender, int errorCode) {
    const std::string address = sender.RemoteAddress();
    switch (errorCode) {
        case ssherr::TOO_MANY_AUTH_FAILURES:
            LogLine("# Too many authentication failures from " + address + ", disconnecting", clLogRefusal);
            break;
        case ssherr::AUTHENTICATION_TIMEOUT: {
            int timeoutMs = TSimpleSSHServerSessionThread::kLoginTimeoutMs;
            if (const auto* session = dynamic_cast<const TSimpleSSHServerSessionThread*>(&sender);
                session != nullptr && session->Owner() != nullptr)
                timeoutMs = session->Owner()->LoginTimeoutMs();
            LogLine("# No login from " + address + " within " + std::to_string(timeoutMs / 1000) +
                        " seconds, disconnecting",
                    clLogRefusal);
            break;
        }
        case ssherr::CHANNEL_WINDOW_EXCEEDED:
            LogLine("# " + address + " sent more than its channel window allows, disconnecting", clLogRefusal);
            break;
        default:
            break;
    }
}

void TSrvDMHandlers::ConnectionRefused(const TRefusalReport& r) {
    std::string line;
    if (r.PeriodSeconds == 0) {
        // The first of a period, as it happens.
        line = r.Evicted > 0 ? "# Idle connection from " + r.Address + " closed to make room: it had not logged in"
                             : "# Connection from " + r.Address + " refused: " + RefusalReason(r);
    } else {
        const std::string from = r.Address.empty()
                                     ? " from " + Counted(r.Sources, "other address", "other addresses")
                                     : " from " + r.Address;
        const char* more = r.Address.empty() ? "" : "more ";
        const std::string period = " in the last " + Counted(r.PeriodSeconds, "second", "seconds");
        if (r.Count > 0) {
            line = "# " + std::to_string(r.Count) + " " + more + (r.Count == 1 ? "connection" : "connections") + from +
                   " refused" + period + ": " + RefusalReason(r);
            if (r.Evicted > 0)
                line += "; " + std::to_string(r.Evicted) + (r.Evicted == 1 ? " idle one" : " idle ones") +
                        " closed to make room";
        } else {
            line = "# " + std::to_string(r.Evicted) + " " + more +
                   (r.Evicted == 1 ? "idle connection" : "idle connections") + from + " closed to make room" + period;
        }
    }
    LogLine(line, clLogRefusal);
}

void TSrvDMHandlers::SourcePenalized(ISSHSessionContext&, const std::string& address, int seconds) {
    LogLine("# " + address + " blocked for " + Counted(seconds, "second", "seconds") + " after repeated failures",
            clLogRefusal);
}

void TSrvDMHandlers::ConnectionsNotServed(const std::string& reason, int closed) {
    LogLine("# Connections cannot be served: " + reason + " (" + Counted(closed, "connection", "connections") +
                " closed)",
            clLogRefusal);
}

void TSrvDMHandlers::SubsystemNotStarted(ISSHSessionContext& sender, const std::string& subsystem,
                                         const std::string& reason) {
    LogLine("# No thread for the subsystem " + ClientLogText(subsystem) + " of the connection from " +
                sender.RemoteAddress() + ": " + reason + "; its channel is closed",
            clLogRefusal);
}

void TSrvDMHandlers::SessionFailed(ISSHSessionContext& sender, const std::string& thread, const std::string& reason) {
    LogLine("# Connection from " + sender.RemoteAddress() + " ended: its " + thread + " thread failed (" + ClientLogText(reason) +
                "); the server goes on",
            clLogRefusal);
}

void TSrvDMHandlers::CloseConnection(ISSHSessionContext& sender) {
    const std::string address = sender.RemoteAddress();
    if (sender.ConnectionCounted()) {
        FCounter.DecConn(address);
        sender.SetConnectionCounted(false);
    }
    const int64_t total = FCounter.TotalConnCount();
    LogLine("# Connection from " + address + " closed [" + std::to_string(total) + " connections still active]",
            clLogBlack);
}

}  // namespace pellbox

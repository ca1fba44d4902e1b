#include <gtest/gtest.h>

#include "server/SimpleSFTPServerEx.h"
#include "ssh/keys/SSHKeys.h"
#include "ssh/SSHServer.h"

#include <map>

using namespace pellbox;

namespace {

// Components that hand out session threads without a connection.
class TestSSHServer : public TSimpleSSHServer {
public:
    using TSimpleSSHServer::CreateSessionThread;
};

class TestSFTPServer : public TSimpleSFTPServerEx {
public:
    using TSimpleSFTPServerEx::CreateSessionThread;
};

template <class Server>
std::unique_ptr<TSimpleSSHServerSessionThread> MakeSession(Server& server) {
    auto session = server.CreateSessionThread();
    session->SetOwner(&server);
    session->SetupSSHServer();
    return session;
}

}  // namespace

TEST(SessionBridges, PresetsWithoutHandlers) {
    struct Case {
        const char* name;
        bool shellAllowed;  // the component's AllowShell/AllowCommand
        std::function<bool(TSimpleSSHServerSessionThread&)> answer;
        bool expected;
    };
    auto sftp = std::make_unique<TestSFTPServer>();
    auto ssh = std::make_unique<TestSSHServer>();
    auto sftpSession = MakeSession(*sftp);
    auto sshSession = MakeSession(*ssh);
    TSSHKey key;
    const std::vector<std::pair<const char*, std::function<bool(TSimpleSSHServerSessionThread&)>>> calls = {
        {"attempt", [](auto& s) { bool a = false; s.DoAuthAttempt("u", 4, a); return a; }},
        {"password", [](auto& s) { bool a = true, f = false; s.DoAuthPassword("u", "pw", a, f); return a; }},
        {"password change", [](auto& s) { bool a = true; s.DoAuthPasswordChange("u", "a", "b", a); return a; }},
        {"public key", [&](auto& s) { bool a = true; s.DoAuthPublicKey("u", key, a); return a; }},
        {"host-based", [&](auto& s) { bool a = true; s.DoAuthHostbased("u", "cu", "ch", key, a); return a; }},
        {"keyboard response", [](auto& s) {
             bool a = true;
             std::string n, i;
             std::vector<std::string> r;
             std::vector<bool> e;
             s.DoAuthKeyboardResponse({}, {}, n, i, r, e, a);
             return a;
         }},
        {"shell", [](auto& s) { bool a = !s.Owner()->AllowShell(); s.DoBeforeOpenShell(nullptr, a); return a; }},
        {"command", [](auto& s) { bool a = !s.Owner()->AllowCommand(); s.DoBeforeOpenCommand(nullptr, "ls", a); return a; }},
        {"subsystem", [](auto& s) { bool a = false; s.DoBeforeOpenSubsystem("sftp", nullptr, a); return a; }},
        {"client forwarding", [](auto& s) { bool a = true; s.DoBeforeOpenClientForwarding("h", 1, "s", 2, a); return a; }},
        {"server forwarding", [](auto& s) {
             bool a = true;
             int real = 5;
             s.DoServerForwardingRequest("0.0.0.0", 80, a, real);
             return a && real == 5;
         }},
    };
    const std::map<std::string, std::pair<bool, bool>> expected = {
        // name: {SFTP component, plain SSH component}
        {"attempt", {true, true}},           {"password", {false, false}},
        {"password change", {false, false}}, {"public key", {false, false}},
        {"host-based", {false, false}},      {"keyboard response", {false, false}},
        {"shell", {false, true}},            {"command", {false, true}},
        {"subsystem", {true, true}},         {"client forwarding", {false, false}},
        {"server forwarding", {false, false}},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(call(*sftpSession), expected.at(name).first) << name << " (SFTP)";
        EXPECT_EQ(call(*sshSession), expected.at(name).second) << name << " (SSH)";
    }
}

TEST(SessionBridges, PasswordPresetConsultsTheUserList) {
    TestSFTPServer server;
    server.Users().Add({"Anna", "pw", "/srv/anna"});
    auto session = MakeSession(server);
    bool accept = false, force = false;
    session->DoAuthPassword("ANNA", "pw", accept, force);
    EXPECT_TRUE(accept);
    session->DoAuthPassword("anna", "wrong", accept, force);
    EXPECT_FALSE(accept);
}

TEST(SessionBridges, HandlersGetThePresetAndTheSessionAndDecide) {
    TestSFTPServer server;
    auto session = MakeSession(server);
    std::vector<std::string> seen;
    server.OnAuthAttempt = [&](TSimpleSSHServer::TSession& sender, const std::string& user, int type, bool& accept) {
        EXPECT_EQ(&sender, session.get());
        seen.push_back("attempt " + user + " " + std::to_string(type) + " preset " + std::to_string(accept));
        accept = false;
    };
    server.OnBeforeOpenShell = [&](TSimpleSSHServer::TSession& sender, TSSHServerTunnelConnection*, bool& accept) {
        EXPECT_EQ(&sender, session.get());
        seen.push_back("shell preset " + std::to_string(accept));
        accept = true;
    };
    server.OnAuthBanner = [&](TSimpleSSHServer::TSession&, const std::string&, int, std::string& banner,
                              std::string& language) {
        seen.push_back("banner preset '" + banner + "' '" + language + "'");
        banner = "Hello";
    };
    server.OnFurtherAuthNeeded = [&](TSimpleSSHServer::TSession&, const std::string& user, bool& needed) {
        seen.push_back("further " + user + " " + std::to_string(needed));
    };
    server.OnOpenSubsystem = [&](TSimpleSSHServer::TSession&, TSSHServerTunnelConnection*, const std::string& name) {
        seen.push_back("opened " + name);
    };
    server.OnServerForwardingCancel = [&](TSimpleSSHServer::TSession&, const std::string& address, int port) {
        seen.push_back("cancel " + address + ":" + std::to_string(port));
    };

    bool accept = true;
    session->DoAuthAttempt("u", 4, accept);
    EXPECT_FALSE(accept);
    accept = true;
    session->DoBeforeOpenShell(nullptr, accept);
    EXPECT_TRUE(accept);
    std::string banner, language = "en";
    session->DoAuthBanner("u", 4, banner, language);
    EXPECT_EQ(banner, "Hello");
    bool needed = true;
    session->DoFurtherAuthNeeded("u", needed);
    EXPECT_TRUE(needed);
    session->DoOpenSubsystem(nullptr, "publickey");
    session->DoServerForwardingCancel("0.0.0.0", 2222);
    // Unassigned events leave everything alone.
    bool sessionAccept = true;
    session->DoBeforeOpenSession(sessionAccept);
    EXPECT_TRUE(sessionAccept);
    session->DoAuthFailed(4);

    EXPECT_EQ(seen, (std::vector<std::string>{"attempt u 4 preset 1", "shell preset 0", "banner preset '' 'en'",
                                              "further u 1", "opened publickey", "cancel 0.0.0.0:2222"}));
}

TEST(SessionBridges, SftpSessionsNarrowTheEngineToPasswordAndSftp) {
    TestSFTPServer sftp;
    sftp.SetAuthenticationTypes(30);
    sftp.SetSSHAuthOrder(TSSHServerAuthOrder::aoKbdIntLast);
    sftp.SetCloseIfNoActiveTunnels(false);
    auto session = MakeSession(sftp);
    EXPECT_EQ(session->EngineSettings().AuthenticationTypes, 4);
    EXPECT_EQ(session->EngineSettings().AuthOrder, TSSHServerAuthOrder::aoKbdIntLast);
    EXPECT_FALSE(session->EngineSettings().CloseIfNoActiveTunnels);
    EXPECT_EQ(session->EngineSettings().AllowedSubsystems,
              (std::vector<std::string>{"publickey", "publickey@vandyke.com", "sftp"}));

    sftp.SetAllowSftp(false);
    auto noSftp = MakeSession(sftp);
    EXPECT_EQ(noSftp->EngineSettings().AllowedSubsystems,
              (std::vector<std::string>{"publickey", "publickey@vandyke.com"}));

    TestSSHServer ssh;
    ssh.SetAuthenticationTypes(30);
    auto plain = MakeSession(ssh);
    EXPECT_EQ(plain->EngineSettings().AuthenticationTypes, 30);
    EXPECT_EQ(plain->EngineSettings().AllowedSubsystems,
              (std::vector<std::string>{"publickey", "publickey@vandyke.com"}));
    EXPECT_EQ(dynamic_cast<TSimpleSFTPServerExSessionThread*>(session.get())->SFTPServer(), &sftp);
}

TEST(SessionSetup, EngineGetsTheComponentsSettings) {
    TestSFTPServer server;
    server.SetSoftwareName("Quorvex_me_Pellbox-2.0");
    server.SetCompressionLevel(3);
    server.SetUseUTF8(true);
    server.SetRemoteCharset("utf-8");
    server.SetForceCompression(true);
    auto session = MakeSession(server);
    const TSSHServer& engine = *session->SSHServer();
    EXPECT_EQ(engine.SoftwareName(), "Quorvex_me_Pellbox-2.0");
    EXPECT_EQ(engine.CompressionLevel(), 3);
    EXPECT_TRUE(engine.UseUTF8());
    EXPECT_EQ(engine.RemoteCharset(), "utf-8");
    EXPECT_FALSE(engine.ObfuscateHandshake());
    EXPECT_FALSE(engine.CompressionAlgorithms(compNone));
    EXPECT_TRUE(engine.CompressionAlgorithms(compZLib));
    EXPECT_TRUE(engine.CompressionAlgorithms(compZLibOpenSSH));

    TestSFTPServer plain;
    auto other = MakeSession(plain);
    EXPECT_EQ(other->SSHServer()->SoftwareName(), "Pellbox_SSH-1.0");  // built-in name
    EXPECT_TRUE(other->SSHServer()->CompressionAlgorithms(compNone));
}

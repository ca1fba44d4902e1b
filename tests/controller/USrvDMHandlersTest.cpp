#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/TempDir.h"
#include "config/ConfObj.h"
#include "controller/UConnectionCounter.h"
#include "controller/USrvDMHandlers.h"
#include "server/SessionContext.h"
#include "ssh/keys/SSHKeys.h"

using namespace pellbox;

namespace {

struct Line {
    std::string Text;
    uint32_t Color;
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l) { return os << "{\"" << l.Text << "\", " << l.Color << "}"; }

class RecordingView : public ILogView {
public:
    void RawLog(const std::string& line, uint32_t color) override {
        std::lock_guard lock(FLock);
        Lines.push_back({line, color});
    }
    std::vector<Line> Take() {
        std::lock_guard lock(FLock);
        return std::exchange(Lines, {});
    }
    std::vector<Line> Lines;

private:
    std::mutex FLock;
};

class FakeSession : public ISSHSessionContext {
public:
    explicit FakeSession(std::string address, std::string software = "OpenSSH_9.2p1 Debian-2")
        : FAddress(std::move(address)), FSoftware(std::move(software)) {}
    std::string RemoteAddress() const override { return FAddress; }
    std::string ClientSoftwareName() const override { return FSoftware; }
    bool ConnectionCounted() const override { return FCounted; }
    void SetConnectionCounted(bool counted) override { FCounted = counted; }

private:
    std::string FAddress, FSoftware;
    bool FCounted = false;
};

constexpr uint32_t kBlack = 0, kBlue = 10569485, kGreen = 3968568, kOrange = 3364863;

class SrvDMHandlers : public ::testing::Test {
protected:
    SrvDMHandlers() : Settings(Dir / "config.json"), Module(Settings, Counter, &View) {
        Settings.SetUsername("user");
    }
    test::TempDir Dir;
    TuSrvConf Settings;
    TConnCounter Counter;
    RecordingView View;
    TSrvDMHandlers Module;
    FakeSession Session{"10.0.0.5"};
};

const std::vector<std::string> kKexLines = {
    "curve25519-sha256,diffie-hellman-group14-sha1",
    "ssh-rsa,rsa-sha2-256",
    "aes128-ctr",
    "aes128-ctr",
    "hmac-sha1",
    "hmac-sha1",
    "none,zlib@openssh.com",
    "none,zlib@openssh.com",
    "",
    "   ",
};

}  // namespace

TEST(SrvDMColours, MatchTheirRedGreenBlueValues) {
    struct Case {
        uint32_t color;
        int r, g, b;
    } cases[] = {{clLogBlack, 0, 0, 0},
                 {clLogPurple, 128, 0, 128},
                 {clLogRequest, 13, 71, 161},
                 {clLogSuccess, 56, 142, 60},
                 {clLogRefusal, 255, 87, 51}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.color & 0xFF, uint32_t(c.r));
        EXPECT_EQ((c.color >> 8) & 0xFF, uint32_t(c.g));
        EXPECT_EQ((c.color >> 16) & 0xFF, uint32_t(c.b));
    }
}

TEST(SrvDMAuthTypeName, NamesEveryBitAndUnknownOtherwise) {
    const std::pair<int, const char*> cases[] = {
        {1, "Rhosts"},       {2, "PublicKey"},      {4, "Password"},       {8, "Hostbased"},
        {16, "Keyboard-interactive"}, {32, "GSSAPI (MIC)"}, {64, "GSSAPI (KeyEx)"}, {128, "PublicKey Agent"},
        {0, "unknown"},      {-1, "unknown"},       {3, "unknown"},        {256, "unknown"},
    };
    for (const auto& [type, name] : cases) EXPECT_EQ(TSrvDMHandlers::AuthTypeName(type), name) << type;
}

TEST_F(SrvDMHandlers, BannerIsSentAndLogged) {
    std::string banner, language = "en";
    Module.AuthBanner(Session, "user", 4, banner, language);
    EXPECT_EQ(banner, "Quorvex.me Pellbox!\r\n") << "clients print it as it is: it ends its own line";
    EXPECT_EQ(language, "en");
    EXPECT_EQ(View.Take(), (std::vector<Line>{{"> Client/server mutual identification", kBlue},
                                              {"< Sending banner \"Quorvex.me Pellbox!\"", kGreen}}));
}

TEST_F(SrvDMHandlers, AuthAttemptAcceptsOnlyPasswordForTheExactUser) {
    struct Case {
        const char* user;
        int type;
        bool accept;
        std::vector<Line> lines;
    } cases[] = {
        {"user", 4, true,
         {{"> Authentication request: user [Password]", kBlue}, {"< user can proceed and try to authenticate", kGreen}}},
        {"User", 4, false,
         {{"> Authentication request: User [Password]", kBlue}, {"< User not allowed to authenticate", kOrange}}},
        {"user", 2, false,
         {{"> Authentication request: user [PublicKey]", kBlue}, {"< user not allowed to authenticate", kOrange}}},
        {"user", -1, false,
         {{"> Authentication request: user [unknown]", kBlue}, {"< user not allowed to authenticate", kOrange}}},
        {"user ", 4, false,
         {{"> Authentication request: user  [Password]", kBlue}, {"< user  not allowed to authenticate", kOrange}}},
    };
    for (const auto& c : cases) {
        bool accept = !c.accept;
        Module.AuthAttempt(Session, c.user, c.type, accept);
        EXPECT_EQ(accept, c.accept) << c.user << " " << c.type;
        EXPECT_EQ(View.Take(), c.lines);
    }
}

TEST_F(SrvDMHandlers, PasswordNeedsTheUserAndTheMatchingPassword) {
    Settings.SetPassword("s3cret pass");
    struct Case {
        const char* user;
        const char* password;
        bool accept;
        const char* answer;
        uint32_t color;
    } cases[] = {
        {"user", "s3cret pass", true, "< user has successfully logged in", kGreen},
        {"user", "s3cret pas", false, "< user login rejected, wrong password", kOrange},
        {"USER", "s3cret pass", false, "< USER login rejected, wrong password", kOrange},
    };
    for (const auto& c : cases) {
        bool accept = !c.accept, force = false;
        Module.AuthPassword(Session, c.user, c.password, accept, force);
        EXPECT_EQ(accept, c.accept) << c.user << "/" << c.password;
        EXPECT_FALSE(force);
        const auto lines = View.Take();
        EXPECT_EQ(lines, (std::vector<Line>{{std::string("> Password authentication for user: ") + c.user, kBlue},
                                            {c.answer, c.color}}));
        for (const auto& l : lines) EXPECT_EQ(l.Text.find(c.password), std::string::npos) << "password logged";
    }
}

// A password for a name the attempt refused is checked against a dummy of the
// stored hash's cost: never accepted (not even the right password), never logged.
TEST_F(SrvDMHandlers, PasswordOfARefusedNameLeavesNoLine) {
    Settings.SetPassword("s3cret pass");
    for (const char* password : {"s3cret pass", "guess", ""}) {
        Module.AuthPasswordNotAllowed(Session, "bob", password);
        EXPECT_TRUE(View.Take().empty()) << password;
    }
}

TEST_F(SrvDMHandlers, AuthFailedNamesTheRefusedType) {
    Module.AuthFailed(Session, 4);
    Module.AuthFailed(Session, 2);
    Module.AuthFailed(Session, -1);
    EXPECT_EQ(View.Take(), (std::vector<Line>{{"# Authentication failed", kOrange},
                                              {"# Authentication type not allowed [PublicKey]", kOrange},
                                              {"# Authentication type not allowed [unknown]", kOrange}}));
}

TEST_F(SrvDMHandlers, ChannelPolicyGrantsOnlySftp) {
    bool accept = true;
    Module.BeforeOpenShell(Session, nullptr, accept);
    EXPECT_FALSE(accept);
    accept = true;
    Module.BeforeOpenCommand(Session, nullptr, "ls -la /", accept);
    EXPECT_FALSE(accept);
    accept = true;
    Module.BeforeOpenClientForwarding(Session, "intranet.example", 8080, "127.0.0.1", 50000, accept);
    EXPECT_FALSE(accept);
    accept = true;
    int realPort = 7;
    Module.ServerForwardingRequest(Session, "0.0.0.0", 2222, accept, realPort);
    EXPECT_FALSE(accept);
    EXPECT_EQ(realPort, 7);
    EXPECT_EQ(View.Take(), (std::vector<Line>{
                               {"> Shell access requested", kBlue},
                               {"< Quorvex.me Pellbox! does not support opening a shell", kOrange},
                               {"> Command requested: ls -la /", kBlue},
                               {"< Quorvex.me Pellbox! does not support running commands", kOrange},
                               {"> Client forwarding requested: intranet.example:8080", kBlue},
                               {"< Quorvex.me Pellbox! does not support client forwarding", kOrange},
                               {"> Server forwarding requested: 0.0.0.0:2222", kBlue},
                               {"< Quorvex.me Pellbox! does not support server forwarding", kOrange},
                           }));

    const std::pair<const char*, bool> subsystems[] = {
        {"sftp", true}, {"SFTP", true}, {"SfTp", true}, {"publickey", false}, {"sftp ", false}, {"", false}};
    for (const auto& [name, granted] : subsystems) {
        accept = !granted;
        Module.BeforeOpenSubsystem(Session, name, nullptr, accept);
        EXPECT_EQ(accept, granted) << name;
        const auto lines = View.Take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], (Line{std::string("> Subsystem requested: ") + name, kBlue}));
        if (granted) {
            EXPECT_EQ(lines[1], (Line{"< Client request to open SFTP will be granted", kGreen}));
        } else {
            EXPECT_EQ(lines[1].Color, kOrange);
            EXPECT_EQ(lines[1].Text.rfind("< ", 0), 0u);
        }
    }
}

TEST_F(SrvDMHandlers, KexInitCountsOncePerConnectionAndLogsTheLists) {
    Module.KexInitReceived(Session, kKexLines);
    const std::vector<Line> expected = {
        {"# Incoming connection from: 10.0.0.5", kBlack},
        {"# List of all active connections follows...", kBlack},
        {"  * 10.0.0.5        -> 1 active connection", kBlack},
        {"# Key exchange initiated:", kBlack},
        {"# curve25519-sha256,diffie-hellman-group14-sha1", kBlack},
        {"# ssh-rsa,rsa-sha2-256", kBlack},
        {"# aes128-ctr", kBlack},
        {"# aes128-ctr", kBlack},
        {"# hmac-sha1", kBlack},
        {"# hmac-sha1", kBlack},
        {"# none,zlib@openssh.com", kBlack},
        {"# none,zlib@openssh.com", kBlack},
    };
    EXPECT_EQ(View.Take(), expected);
    EXPECT_TRUE(Session.ConnectionCounted());

    // A re-exchange logs the block again but does not count again.
    Module.KexInitReceived(Session, kKexLines);
    EXPECT_EQ(View.Take(), expected);
    EXPECT_EQ(Counter.TotalConnCount(), 1);

    Module.CloseConnection(Session);
    EXPECT_EQ(View.Take(),
              (std::vector<Line>{{"# Connection from 10.0.0.5 closed [0 connections still active]", kBlack}}));
    EXPECT_EQ(Counter.TotalConnCount(), 0);
}

TEST_F(SrvDMHandlers, OverlongClientListsAreCutWithAMarker) {
    std::vector<std::string> lists = kKexLines;
    lists[2] = std::string(1024, 'c');
    lists[3] = std::string(5000, 'x');
    Module.KexInitReceived(Session, lists);
    const auto lines = View.Take();
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[6].Text, "# " + std::string(1024, 'c'));
    EXPECT_EQ(lines[7].Text, "# " + std::string(1024, 'x') + " [... 3976 more bytes]");
}

TEST_F(SrvDMHandlers, TwoClientsFromOneAddress) {
    FakeSession second{"10.0.0.5"};
    Module.KexInitReceived(Session, kKexLines);
    View.Take();
    Module.KexInitReceived(second, kKexLines);
    const auto lines = View.Take();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2].Text, "  * 10.0.0.5        -> 2 active connections");
    Module.CloseConnection(second);
    EXPECT_EQ(View.Take(),
              (std::vector<Line>{{"# Connection from 10.0.0.5 closed [1 connections still active]", kBlack}}));
}

TEST_F(SrvDMHandlers, UncountedConnectionIsNotUncounted) {
    // A client that left before its KEXINIT was never counted.
    FakeSession other{"10.0.0.5"};
    Module.KexInitReceived(other, kKexLines);
    View.Take();
    Module.CloseConnection(Session);
    EXPECT_EQ(View.Take(),
              (std::vector<Line>{{"# Connection from 10.0.0.5 closed [1 connections still active]", kBlack}}));
    EXPECT_EQ(Counter.ConnCount("10.0.0.5"), 1);
}

TEST_F(SrvDMHandlers, OpenSessionNamesTheClientSoftware) {
    Module.OpenSession(Session, nullptr);
    EXPECT_EQ(View.Take(),
              (std::vector<Line>{{"# Client software declares to be: OpenSSH_9.2p1 Debian-2", kBlack}}));
}

TEST_F(SrvDMHandlers, ClientTextCannotForgeLinesOrEscapeSequences) {
    bool accept = true;
    Module.AuthAttempt(Session, "evil\r\n# Server started\x1b[2J", 4, accept);
    EXPECT_FALSE(accept);
    const auto lines = View.Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Text, "> Authentication request: evil\\x0D\\x0A# Server started\\x1B[2J [Password]");
    Module.BeforeOpenCommand(Session, nullptr, "a\xc2\x9b" "b", accept);
    EXPECT_EQ(View.Take()[0].Text, "> Command requested: a\\u009Bb");
    // Ordinary non-ASCII text stays as it is.
    Module.BeforeOpenCommand(Session, nullptr, "Gr\xc3\xbc\xc3\x9f" "e", accept);
    EXPECT_EQ(View.Take()[0].Text, "> Command requested: Gr\xc3\xbc\xc3\x9f" "e");
}

TEST_F(SrvDMHandlers, ReleasedLogDropsLines) {
    Module.LogLine("# before", kBlack);
    Module.ReleaseLog();
    Module.LogLine("# after", kBlack);
    EXPECT_EQ(View.Take(), (std::vector<Line>{{"# before", kBlack}}));
}

TEST_F(SrvDMHandlers, LinesFromManyThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            FakeSession s("10.0.0." + std::to_string(t));
            for (int i = 0; i < 50; ++i) {
                Module.KexInitReceived(s, kKexLines);
                Module.CloseConnection(s);
            }
        });
    for (auto& t : threads) t.join();
    const auto lines = View.Take();
    size_t closes = 0;
    for (const auto& l : lines) {
        EXPECT_TRUE(l.Text.rfind("# ", 0) == 0 || l.Text.rfind("  * 10.0.0.", 0) == 0) << l.Text;
        if (l.Text.rfind("# Connection from ", 0) == 0) ++closes;
    }
    EXPECT_EQ(closes, 400u);
    EXPECT_EQ(Counter.TotalConnCount(), 0);
}

TEST_F(SrvDMHandlers, FailedSaveGivesOneRefusalLine) {
    Dir.Write("blocker", "a file where the settings folder would be");
    TuSrvConf unsaveable(Dir / "blocker" / "config.json");
    TSrvDMHandlers module(unsaveable, Counter, &View);
    EXPECT_FALSE(module.SaveSettings());
    const auto lines = View.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Color, kOrange);
    EXPECT_EQ(lines[0].Text.rfind("# The settings could not be saved", 0), 0u) << lines[0].Text;

    EXPECT_TRUE(Module.SaveSettings());
    EXPECT_TRUE(View.Take().empty());
}

TEST_F(SrvDMHandlers, RefusalsAndPenaltiesGiveOneOrangeLineEach) {
    using R = TConnectionRefusal;
    // Address, reason, refused, closed to make room, addresses, period, penalty left.
    struct Case {
        TRefusalReport report;
        const char* line;
    } cases[] = {
        {{"10.0.0.7", R::crPenalty, 1, 0, 1, 0, 25},
         "# Connection from 10.0.0.7 refused: blocked after repeated failures (25 seconds left)"},
        {{"10.0.0.7", R::crPenalty, 1, 0, 1, 0, 1},
         "# Connection from 10.0.0.7 refused: blocked after repeated failures (1 second left)"},
        {{"10.0.0.8", R::crStartups, 1, 0, 1, 0, 0},
         "# Connection from 10.0.0.8 refused: too many connections waiting for their login"},
        {{"10.0.0.9", R::crConnections, 1, 0, 1, 0, 0},
         "# Connection from 10.0.0.9 refused: connection limit reached"},
        {{"10.0.0.9", R::crConnections, 41, 0, 1, 60, 0},
         "# 41 more connections from 10.0.0.9 refused in the last 60 seconds: connection limit reached"},
        {{"10.0.0.7", R::crPenalty, 1, 0, 1, 60, 0},
         "# 1 more connection from 10.0.0.7 refused in the last 60 seconds: blocked after repeated failures"},
        {{"", R::crStartups, 300, 0, 12, 60, 0},
         "# 300 connections from 12 other addresses refused in the last 60 seconds: too many connections waiting "
         "for their login"},
        {{"10.0.0.5", R::crStartups, 0, 1, 1, 0, 0},
         "# Idle connection from 10.0.0.5 closed to make room: it had not logged in"},
        {{"10.0.0.5", R::crStartups, 0, 7, 1, 60, 0},
         "# 7 more idle connections from 10.0.0.5 closed to make room in the last 60 seconds"},
        {{"10.0.0.5", R::crConnections, 3, 1, 1, 60, 0},
         "# 3 more connections from 10.0.0.5 refused in the last 60 seconds: connection limit reached; 1 idle one "
         "closed to make room"},
        {{"", R::crStartups, 0, 1, 1, 60, 0},
         "# 1 idle connection from 1 other address closed to make room in the last 60 seconds"},
        {{"", R::crStartups, 2, 5, 3, 60, 0},
         "# 2 connections from 3 other addresses refused in the last 60 seconds: too many connections waiting for "
         "their login; 5 idle ones closed to make room"},
    };
    for (const Case& c : cases) {
        Module.ConnectionRefused(c.report);
        EXPECT_EQ(View.Take(), (std::vector<Line>{{c.line, kOrange}}));
    }
    Module.SourcePenalized(Session, "10.0.0.5", 30);
    EXPECT_EQ(View.Take(), (std::vector<Line>{{"# 10.0.0.5 blocked for 30 seconds after repeated failures", kOrange}}));
}

TEST_F(SrvDMHandlers, ConnectionsAndSubsystemsWithoutResourcesAreLoggedWithTheReason) {
    Module.ConnectionsNotServed("Too many open files", 3);
    Module.ConnectionsNotServed("no thread for the connection: Resource temporarily unavailable", 1);
    Module.SubsystemNotStarted(Session, "sftp", "Resource temporarily unavailable");
    EXPECT_EQ(View.Take(),
              (std::vector<Line>{
                  {"# Connections cannot be served: Too many open files (3 connections closed)", kOrange},
                  {"# Connections cannot be served: no thread for the connection: Resource temporarily unavailable "
                   "(1 connection closed)",
                   kOrange},
                  {"# No thread for the subsystem sftp of the connection from " + Session.RemoteAddress() +
                       ": Resource temporarily unavailable; its channel is closed",
                   kOrange},
              }));
}

TEST_F(SrvDMHandlers, AFailedThreadEndsItsConnectionWithALine) {
    Module.SessionFailed(Session, "session", "out of memory (std::bad_alloc)");
    Module.SessionFailed(Session, "subsystem", "vector::_M_range_check");
    EXPECT_EQ(View.Take(),
              (std::vector<Line>{
                  {"# Connection from " + Session.RemoteAddress() +
                       " ended: its session thread failed (out of memory (std::bad_alloc)); the server goes on",
                   kOrange},
                  {"# Connection from " + Session.RemoteAddress() +
                       " ended: its subsystem thread failed (vector::_M_range_check); the server goes on",
                   kOrange},
              }));
}

// ---- public keys ----------------------------------------------------------------------------

namespace {

// Made by ssh-keygen; the fingerprints are what ssh-keygen -lf prints.
const std::string kAnnaKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHvkWf6xllyD1K8hEWSeeBB4xLGGZxlV3R01UGBG0F5P";
const char kAnnaFingerprint[] = "SHA256:1qTbbyZHnGHEd5rAv8g4yto6YjasBZ4dlNLyXF2vKxA";
const std::string kOtherKey =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDF/epIe9GQZoR4aLM3sM0c7c5Bgh8b6tsWW477D1G2+fHR9TVzWFYcYQd6bR1JjlhlHCRQ5BjHj"
    "UEC6VvKTV+GSJFVYUvvUJ49ZwpS7cSLhGut4t0VeYWZZVmS1RzT22SKztdUPzfuHaP/kFfQhyWa52eete+4MhFxlj1MYhtRMw==";
const char kOtherFingerprint[] = "SHA256:2+DaxEcZxHoUs3y+Ch/8XSAq931t6UsF2OspOzUIm6o";

std::unique_ptr<TSSHKey> KeyOf(const std::string& line) {
    auto key = std::make_unique<TSSHKey>();
    EXPECT_EQ(key->LoadPublicKeyText(line), kSSHKeyOK);
    return key;
}

}  // namespace

TEST_F(SrvDMHandlers, AuthorizedKeysAreReadWithALinePerSkippedOne) {
    // No list: nothing is logged and no key is offered.
    EXPECT_FALSE(Module.LoadAuthorizedKeys());
    EXPECT_TRUE(View.Take().empty());

    Settings.SetAuthorizedKeys("# mine\n" + kAnnaKey + " anna@laptop\nno-pty " + kOtherKey + "\nssh-ed25519 AAAA\n");
    EXPECT_TRUE(Module.LoadAuthorizedKeys());
    EXPECT_EQ(View.Take(),
              (std::vector<Line>{
                  {"# Authorized keys, line 3: options before the key type (\"no-pty\") are not supported; remove "
                   "them to use this key; the line is skipped",
                   kOrange},
                  {"# Authorized keys, line 4: the key data is not a valid ssh-ed25519 key; the line is skipped",
                   kOrange},
                  {"# Public-key login: 1 authorized key for user", kBlack}}));

    // Only unusable lines: the password alone logs in, and the log says so.
    Settings.SetAuthorizedKeys("ssh-dss AAAA\n");
    EXPECT_FALSE(Module.LoadAuthorizedKeys());
    EXPECT_EQ(View.Take(),
              (std::vector<Line>{
                  {"# Authorized keys, line 1: the key type \"ssh-dss\" is not supported; the line is skipped", kOrange},
                  {"# Public-key login: no usable key in the list, so only the password logs in", kOrange}}));
}

// A key logs in only for the configured user and only when it is in the list;
// with keys, "publickey" is a method the user may try.
TEST_F(SrvDMHandlers, KeysAreAcceptedForTheUserOnlyWhenListed) {
    const auto annaKey = KeyOf(kAnnaKey), otherKey = KeyOf(kOtherKey);
    const TSSHKey &anna = *annaKey, &other = *otherKey;
    bool accept = true;
    Module.AuthPublicKey(Session, "user", anna, accept);
    EXPECT_FALSE(accept) << "no list loaded";
    Module.AuthAttempt(Session, "user", 2, accept);
    EXPECT_FALSE(accept) << "publickey is no method without keys";
    View.Take();

    Settings.SetAuthorizedKeys(kAnnaKey + " anna@laptop\n");
    ASSERT_TRUE(Module.LoadAuthorizedKeys());
    View.Take();
    const struct {
        const char* User;
        const TSSHKey* Key;
        bool Accepted;
    } rows[] = {{"user", &anna, true}, {"user", &other, false}, {"User", &anna, false}, {"bob", &anna, false}};
    for (const auto& row : rows) {
        accept = !row.Accepted;
        Module.AuthPublicKey(Session, row.User, *row.Key, accept);
        EXPECT_EQ(accept, row.Accepted) << row.User;
    }
    Module.AuthAttempt(Session, "user", 2, accept);
    EXPECT_TRUE(accept);
    Module.AuthAttempt(Session, "bob", 2, accept);
    EXPECT_FALSE(accept);
    Module.AuthFailed(Session, 2);
    EXPECT_EQ(View.Take().back(), (Line{"# Authentication failed", kOrange}));
    EXPECT_TRUE(View.Take().empty());
}

// Each verdict: the request line with the key's fingerprint (and the comment
// of the list), then the answer in the colours of the password lines.
TEST_F(SrvDMHandlers, PublicKeyLinesNameTheKeyAndTheVerdict) {
    Settings.SetAuthorizedKeys(kAnnaKey + " anna@laptop\n");
    ASSERT_TRUE(Module.LoadAuthorizedKeys());
    View.Take();
    const auto annaKey = KeyOf(kAnnaKey), otherKey = KeyOf(kOtherKey);
    const TSSHKey &anna = *annaKey, &other = *otherKey;
    const std::string annaText = std::string("public key ") + kAnnaFingerprint + " (anna@laptop)";
    const std::string otherText = std::string("public key ") + kOtherFingerprint;
    using R = TSSHPublicKeyResult;
    const struct {
        R Result;
        const TSSHKey* Key;
        std::vector<Line> Lines;
    } rows[] = {
        {R::pkrQueryAccepted, &anna,
         {{"> Public key query for user: user, " + annaText, kBlue},
          {"< user may use this key; its signature is asked for", kGreen}}},
        {R::pkrQueryRefused, &other,
         {{"> Public key query for user: user, " + otherText, kBlue}, {"< Not an authorized key for user", kOrange}}},
        {R::pkrSignatureValid, &anna,
         {{"> Public key authentication for user: user, " + annaText, kBlue},
          {"< user has successfully logged in", kGreen}}},
        {R::pkrKeyRefused, &other,
         {{"> Public key authentication for user: user, " + otherText, kBlue},
          {"< user login rejected, not an authorized key", kOrange}}},
        {R::pkrSignatureInvalid, &anna,
         {{"> Public key authentication for user: user, " + annaText, kBlue},
          {"< user login rejected, wrong signature", kOrange}}},
        {R::pkrQueryRefused, nullptr,
         {{"> Public key query for user: user, a key of the unsupported type ssh-dss", kBlue},
          {"< Not an authorized key for user", kOrange}}},
    };
    for (const auto& row : rows) {
        Module.AuthPublicKeyResult(Session, "user", row.Key ? row.Key->AlgorithmName() : "ssh-dss", row.Key,
                                   row.Result);
        EXPECT_EQ(View.Take(), row.Lines);
    }
    // Names and algorithm names from the client are made safe for one line.
    Module.AuthPublicKeyResult(Session, "u\nx", "a\x1b[31m", nullptr, R::pkrKeyRefused);
    EXPECT_EQ(View.Take(),
              (std::vector<Line>{{"> Public key authentication for user: u\\x0Ax, a key of the unsupported type a\\x1B[31m",
                                  kBlue},
                                 {"< u\\x0Ax login rejected, not an authorized key", kOrange}}));
}

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "common/TempDir.h"
#include "config/ConfObj.h"
#include "controller/UConnectionCounter.h"
#include "controller/USrvDM.h"
#include "server/SimpleSFTPServerEx.h"
#include "ssh/keys/SSHKeyStorage.h"
#include "ssh/keys/SSHKeys.h"

using namespace pellbox;

namespace {

class RecordingView : public ILogView {
public:
    void RawLog(const std::string& line, uint32_t color) override {
        std::lock_guard lock(FLock);
        Lines.emplace_back(line, color);
    }
    std::vector<std::pair<std::string, uint32_t>> Snapshot() {
        std::lock_guard lock(FLock);
        return Lines;
    }
    std::vector<std::pair<std::string, uint32_t>> Lines;

private:
    std::mutex FLock;
};

const std::regex kFingerprint("([0-9a-f]{2}:){19}[0-9a-f]{2}");

}  // namespace

TEST(SrvDM, FirstRunGeneratesStoresAndLaterRunsReuseTheKey) {
    test::TempDir dir;
    std::string fingerprint;
    {
        TuSrvConf settings(dir / "config.json");
        TConnCounter counter;
        RecordingView view;
        TSrvDM dm(settings, counter, &view);
        ASSERT_EQ(view.Lines.size(), 4u);
        EXPECT_EQ(view.Lines[0], (std::pair<std::string, uint32_t>{"# Initializing...", 0}));
        EXPECT_EQ(view.Lines[1], (std::pair<std::string, uint32_t>{"# No server key found, generating one...", 8388736}));
        const std::string prefix = "# Key generated and saved: ";
        ASSERT_EQ(view.Lines[2].first.rfind(prefix, 0), 0u);
        EXPECT_EQ(view.Lines[2].second, 0u);
        fingerprint = view.Lines[2].first.substr(prefix.size());
        EXPECT_EQ(fingerprint.size(), 59u);
        EXPECT_TRUE(std::regex_match(fingerprint, kFingerprint)) << fingerprint;

        ASSERT_EQ(dm.Keys().Count(), 1);
        // Then the forms clients show: SHA-256 (base64 without padding) and MD5.
        const TSSHKey& key = *dm.Keys().Keys(0);
        EXPECT_EQ(view.Lines[3], (std::pair<std::string, uint32_t>{
                                     "# Clients show the server key as " + key.FingerprintSHA256String() +
                                         " (older ones as MD5:" + key.FingerprintMD5String() + ")",
                                     0}));
        EXPECT_TRUE(std::regex_match(view.Lines[3].first,
                                     std::regex(R"(# Clients show the server key as SHA256:[A-Za-z0-9+/]{43} )"
                                                R"(\(older ones as MD5:([0-9a-f]{2}:){15}[0-9a-f]{2}\))")))
            << view.Lines[3].first;
        const THostKeyFingerprints shown = dm.HostKeyFingerprints();
        EXPECT_EQ(shown.SHA256, key.FingerprintSHA256String());
        EXPECT_EQ(shown.MD5, "MD5:" + key.FingerprintMD5String());
        EXPECT_EQ(shown.SHA1, fingerprint);
        EXPECT_EQ(dm.Keys().Keys(0)->Algorithm(), 0);
        EXPECT_EQ(dm.Keys().Keys(0)->Bits(), 3072);
        EXPECT_NE(settings.ServerKey().find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
        EXPECT_EQ(dm.Srv().KeyStorage(), &dm.Keys());
    }
    {
        TuSrvConf settings(dir / "config.json");
        EXPECT_FALSE(settings.ServerKey().empty()) << "the key was saved";
        TConnCounter counter;
        RecordingView view;
        TSrvDM dm(settings, counter, &view);
        ASSERT_EQ(view.Lines.size(), 3u);
        EXPECT_EQ(view.Lines[0].first, "# Initializing...");
        EXPECT_EQ(view.Lines[1], (std::pair<std::string, uint32_t>{"# Using server key: " + fingerprint, 0}));
        EXPECT_EQ(view.Lines[2].first, TSrvDM::FingerprintLine(dm.HostKeyFingerprints()));
    }
}

// A settings file that exists but cannot be read: the log says so at once, in
// orange, and the key's save that follows is refused with the reason, leaving
// the file as it is.
TEST(SrvDM, UnreadableSettingsFileIsLoggedAndKept) {
    test::TempDir dir;
    const auto file = dir / "config.json";
    std::filesystem::create_directories(file / "inside");
    TuSrvConf settings(file);
    TConnCounter counter;
    RecordingView view;
    TSrvDM dm(settings, counter, &view);
    ASSERT_GE(view.Lines.size(), 4u);
    EXPECT_EQ(view.Lines[0].first, "# Initializing...");
    EXPECT_EQ(view.Lines[1], (std::pair<std::string, uint32_t>{
                                 "# The settings could not be loaded: cannot read " + file.string() +
                                     ": it is a folder; the factory settings are used and the file is kept as it is",
                                 3364863}));
    EXPECT_EQ(view.Lines[2].first, "# No server key found, generating one...");
    EXPECT_EQ(view.Lines[3], (std::pair<std::string, uint32_t>{
                                 "# The settings could not be saved: the settings file could not be read at start, so "
                                 "it is kept as it is (cannot read " + file.string() + ": it is a folder)",
                                 3364863}));
    EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
}

TEST(SrvDM, DamagedKeyLeavesTheStorageEmptyAndTheTextAlone) {
    test::TempDir dir;
    TuSrvConf settings(dir / "config.json");
    const std::string damaged = "-----BEGIN RSA PRIVATE KEY-----\nnot a key\n-----END RSA PRIVATE KEY-----\n";
    settings.SetServerKey(damaged);
    TConnCounter counter;
    RecordingView view;
    TSrvDM dm(settings, counter, &view);
    EXPECT_EQ(dm.Keys().Count(), 0);
    EXPECT_EQ(settings.ServerKey(), damaged);
    ASSERT_EQ(view.Lines.size(), 2u);
    EXPECT_EQ(view.Lines[1].second, 3364863u);
    EXPECT_EQ(dm.HostKeyFingerprints().SHA256, "") << "no key to show yet";
}

TEST(SrvDM, ServerIsConfiguredAsThisProgramNeedsIt) {
    test::TempDir dir;
    TuSrvConf settings(dir / "config.json");
    TConnCounter counter;
    TSrvDM dm(settings, counter, nullptr);
    auto& srv = dm.Srv();
    EXPECT_FALSE(srv.Active());
    EXPECT_EQ(srv.Host(), "0.0.0.0");
    EXPECT_EQ(srv.Port(), 22);
    EXPECT_FALSE(srv.AllowShell());
    EXPECT_FALSE(srv.AllowCommand());
    EXPECT_FALSE(srv.AllowClientForwarding());
    EXPECT_FALSE(srv.AllowServerForwarding());
    EXPECT_EQ(srv.SSHAuthOrder(), TSSHServerAuthOrder::aoKbdIntLast);
    EXPECT_EQ(srv.SoftwareName(), "Quorvex_me_Pellbox-2.0");
    EXPECT_EQ(srv.AuthenticationTypes(), 30);
    EXPECT_TRUE(srv.UseUTF8());
    EXPECT_TRUE(srv.AllowSftp());
    EXPECT_FALSE(srv.ReadOnly());
    EXPECT_EQ(srv.Versions(), SFTPVersionBit(3) | SFTPVersionBit(4) | SFTPVersionBit(5) | SFTPVersionBit(6));
    EXPECT_TRUE(srv.OnAuthAttempt && srv.OnAuthFailed && srv.OnAuthBanner && srv.OnAuthPassword);
    EXPECT_TRUE(srv.OnBeforeOpenShell && srv.OnBeforeOpenCommand && srv.OnBeforeOpenSubsystem);
    EXPECT_TRUE(srv.OnBeforeOpenClientForwarding && srv.OnServerForwardingRequest && srv.OnOpenSession);
    EXPECT_TRUE(srv.OnKexInitReceived && srv.OnCloseConnection && srv.OnListenFailed);
    // OnError logs only the connections ended by the server's own limits.
    EXPECT_TRUE(srv.OnError);
    EXPECT_FALSE(srv.OnAuthKeyboard);
    // Keys are decided (and their requests logged) by the module, but offered
    // only while the settings list some (see StartOffersPublicKeysOnlyWithKeys).
    EXPECT_TRUE(srv.OnAuthPublicKey && srv.OnAuthPublicKeyResult);
    EXPECT_FALSE(srv.PublicKeyLogin());
    // A login tells the sessions view its user (and logs nothing more).
    EXPECT_TRUE(srv.OnOpenConnection);
}

TEST(SrvDM, StartListensOnTheSettingsPortAndReportsATakenOne) {
    test::TempDir dir;
    TuSrvConf settings(dir / "config.json");
    TConnCounter counter;
    RecordingView view;
    TSrvDM first(settings, counter, &view);
    first.Srv().SetHost("127.0.0.1");
    settings.SetPort(0);
    first.StartServer();
    for (int i = 0; i < 500 && first.Srv().ListeningPort() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int port = first.Srv().ListeningPort();
    ASSERT_GT(port, 0);

    RecordingView view2;
    TSrvDM second(settings, counter, &view2);
    second.Srv().SetHost("127.0.0.1");
    settings.SetPort(port);
    second.StartServer();
    EXPECT_EQ(second.Srv().SFTPBaseDir(), settings.Root());
    const std::string expected = "# Failed to bind server socket 127.0.0.1:" + std::to_string(port) + ": Address already in use";
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The view is written from the listening thread.
        for (const auto& [text, color] : view2.Snapshot())
            if (text == expected && color == 3364863u) seen = true;
    }
    EXPECT_TRUE(seen) << expected;
}

TEST(SrvDM, StartHandsTheStoredConnectionLimitsToTheServer) {
    // The stored defaults are the component's own.
    const TConnectionLimitSettings component;
    const TConnectionLimitSettings fromDefaults = ServerConnectionLimits(TConnectionLimitsConf{});
    EXPECT_EQ(fromDefaults.StartupsBegin, component.StartupsBegin);
    EXPECT_EQ(fromDefaults.StartupsRate, component.StartupsRate);
    EXPECT_EQ(fromDefaults.StartupsFull, component.StartupsFull);
    EXPECT_EQ(fromDefaults.MaxConnections, component.MaxConnections);
    EXPECT_EQ(fromDefaults.PenaltyThreshold, component.PenaltyThreshold);
    EXPECT_EQ(fromDefaults.PenaltyWindowSeconds, component.PenaltyWindowSeconds);
    EXPECT_EQ(fromDefaults.PenaltySeconds, component.PenaltySeconds);
    EXPECT_EQ(fromDefaults.PenaltyMaxSeconds, component.PenaltyMaxSeconds);

    test::TempDir dir;
    TuSrvConf settings(dir / "config.json");
    TConnectionLimitsConf stored;
    stored.StartupsBegin = 3;
    stored.StartupsRate = 50;
    stored.StartupsFull = 7;
    stored.MaxConnections = 9;
    stored.PenaltyThreshold = 4;
    stored.PenaltyWindowSeconds = 60;
    stored.PenaltySeconds = 90;
    stored.PenaltyMaxSeconds = 20;  // below the first: no doubling
    settings.SetConnectionLimits(stored);
    settings.SetPort(0);
    TConnCounter counter;
    TSrvDM dm(settings, counter, nullptr);
    dm.Srv().SetHost("127.0.0.1");
    dm.StartServer();
    const TConnectionLimitSettings got = dm.Srv().ConnectionLimits();
    EXPECT_EQ(got.StartupsBegin, 3);
    EXPECT_EQ(got.StartupsRate, 50);
    EXPECT_EQ(got.StartupsFull, 7);
    EXPECT_EQ(got.MaxConnections, 9);
    EXPECT_EQ(got.PenaltyThreshold, 4);
    EXPECT_EQ(got.PenaltyWindowSeconds, 60);
    EXPECT_EQ(got.PenaltySeconds, 90);
    EXPECT_EQ(got.PenaltyMaxSeconds, 90);
    EXPECT_TRUE(dm.Srv().OnConnectionRefused && dm.Srv().OnSourcePenalized && dm.Srv().OnConnectionsNotServed &&
                dm.Srv().OnSubsystemNotStarted && dm.Srv().OnSessionFailed);
}

// Start offers "publickey,password" while the settings list usable keys, and
// the password alone otherwise.
TEST(SrvDM, StartOffersPublicKeysOnlyWithKeys) {
    const struct {
        const char* Keys;
        bool Offered;
    } rows[] = {
        {"", false},
        {"ssh-dss AAAA\n", false},
        {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHvkWf6xllyD1K8hEWSeeBB4xLGGZxlV3R01UGBG0F5P anna\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Keys);
        test::TempDir dir;
        TuSrvConf settings(dir / "config.json");
        settings.SetAuthorizedKeys(row.Keys);
        settings.SetPort(0);
        TConnCounter counter;
        TSrvDM dm(settings, counter, nullptr);
        dm.Srv().SetHost("127.0.0.1");
        dm.StartServer();
        EXPECT_EQ(dm.Srv().PublicKeyLogin(), row.Offered);
    }
}

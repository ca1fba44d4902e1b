// The window's toolkit-free core, as both windows (Qt and Win32) use it: the
// Start sequence and its refusal, the restart notice, Close, the update
// notice and the slides, seen through a recording view.

#include <gtest/gtest.h>

#include <vector>

#include "app/MFormCore.h"
#include "common/TempDir.h"
#include "config/ConfObj.h"
#include "controller/USrvDMLogView.h"

using namespace pellbox;
using pellbox::test::TempDir;

namespace {

struct TRecordingView : IMFormView {
    TPanelValues Panel;
    std::vector<TStartState> States;
    std::vector<std::pair<std::string, uint32_t>> Lines;
    int Notices = 0, Slides = 0, Focus = 0, Messages = 0;
    bool Missing = false;
    std::string Update;

    TPanelValues TakePanel() override {
        TPanelValues taken = Panel;
        taken.Password = TSecretText(Panel.Password.View());
        Panel.Password.Clear();
        return taken;
    }
    void ShowStartState(TStartState state) override { States.push_back(state); }
    void ShowRestartNotice() override { ++Notices; }
    void ShowUpdateNotice(const std::string& text) override { Update = text; }
    void MarkPasswordMissing(bool missing) override { Missing = missing; }
    void FocusPassword() override { ++Focus; }
    void ProcessMessages() override { ++Messages; }
    void StartSliding() override { ++Slides; }
    void Log(const std::string& line, uint32_t color) override { Lines.emplace_back(line, color); }
};

struct TCountingServer : IServerControl {
    int Saves = 0, Starts = 0, Port = 0;
    void SaveSettings() override { ++Saves; }
    void StartServer() override { ++Starts; }
    int ListeningPort() const override { return Port; }
    TConnectInfo ConnectInfo(int port) const override { return TConnectInfo{port, {"192.0.2.7"}, "SHA256:x"}; }
};

struct TCoreRig {
    TempDir Dir;
    TuSrvConf Settings{Dir / "config.json"};
    TRecordingView View;
    TCountingServer Server;
    TMFormCore Core{Settings, View, "2.0.0.40"};
    TCoreRig() {
        Core.SetServer(&Server);
        View.Panel = Core.FirstShow();
        View.Panel.Username = "alice";
        View.Panel.PortText = "2222";
    }
};

}  // namespace

TEST(MFormCore, StartRefusesTheFactoryPasswordThenServesWithAnOwnOne) {
    TCoreRig rig;
    EXPECT_TRUE(rig.View.Panel.Password.Empty()) << "the factory password is never offered";
    rig.Core.Start();
    EXPECT_EQ(rig.Core.State(), TStartState::ssReady);
    EXPECT_EQ(rig.Server.Starts, 0);
    EXPECT_TRUE(rig.View.Missing);
    EXPECT_EQ(rig.View.Focus, 1);
    EXPECT_TRUE(rig.Core.Slides().SettingsOpen());
    ASSERT_EQ(rig.View.Lines.size(), 1u);
    EXPECT_EQ(rig.View.Lines[0], std::make_pair(std::string(kPasswordMustBeSetLine), uint32_t{clLogRefusal}));

    rig.View.Panel.Password = TSecretText("own secret");
    rig.Core.Start();
    EXPECT_EQ(rig.View.States, (std::vector{TStartState::ssStarting, TStartState::ssStarted}));
    EXPECT_EQ(rig.Server.Saves, 1);
    EXPECT_EQ(rig.Server.Starts, 1);
    EXPECT_EQ(rig.Settings.Username(), "alice");
    EXPECT_EQ(rig.Settings.Port(), 2222);
    EXPECT_TRUE(rig.Settings.CheckPassword("own secret"));
    EXPECT_EQ(rig.View.Lines.back().first, "# Server started, waiting for incoming connections...");
    EXPECT_EQ(rig.View.Messages, 2);
    rig.Core.Start();
    EXPECT_EQ(rig.Server.Starts, 1) << "started is final";
}

TEST(MFormCore, RestartNoticeOnceAndOnlyAfterStart) {
    TCoreRig rig;
    rig.Core.FieldChanged();
    EXPECT_EQ(rig.View.Notices, 0);
    rig.View.Panel.Password = TSecretText("own secret");
    rig.Core.Start();
    rig.Core.FieldChanged();
    rig.Core.FieldChanged();
    EXPECT_EQ(rig.View.Notices, 1);
    EXPECT_TRUE(rig.Core.Warned());
}

TEST(MFormCore, CloseCopiesThePanelAndSavesOnce) {
    TCoreRig rig;
    rig.View.Panel.PortText = "not a port";
    EXPECT_TRUE(rig.Core.Close());
    EXPECT_FALSE(rig.Core.Close());
    TuSrvConf reread(rig.Dir / "config.json");
    EXPECT_EQ(reread.Username(), "alice");
    EXPECT_EQ(reread.Port(), 22);
    rig.View.Panel.Password = TSecretText("own secret");
    rig.Core.Start();
    EXPECT_EQ(rig.Server.Starts, 0) << "nothing starts after Close";
}

TEST(MFormCore, UpdateNoticeDecision) {
    struct Case {
        std::optional<std::string> received;
        bool update;
    } cases[] = {{std::nullopt, false}, {"2.0.0", false}, {"0.0.0.0", false}, {"2.1.0", true}, {"1.9", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received.value_or("(none)"));
        TCoreRig rig;
        EXPECT_EQ(rig.Core.UpdateDone(c.received), c.update);
        EXPECT_EQ(rig.Core.UpdateAvail(), c.update);
        EXPECT_EQ(rig.Core.Slides().SettingsOpen(), c.update);
        EXPECT_EQ(rig.View.Update, c.update ? "2.0.0 -> " + *c.received : "");
        EXPECT_STREQ(rig.Core.VersionLink(), c.update ? "https://quorvex.me/pellbox/download/"
                                                       : "https://quorvex.me/pellbox/");
    }
}

TEST(MFormCore, SlidesMoveInStepsToTheirTargets) {
    TCoreRig rig;
    rig.Core.ToggleNav();
    rig.Core.ToggleSettings();
    std::vector<std::pair<int, int>> widths;
    while (rig.Core.SlideStep()) widths.emplace_back(rig.Core.Slides().NavWidth, rig.Core.Slides().SettingsWidth);
    widths.emplace_back(rig.Core.Slides().NavWidth, rig.Core.Slides().SettingsWidth);
    ASSERT_EQ(widths.size(), 10u);
    EXPECT_EQ(widths.front(), std::make_pair(75, 25));
    EXPECT_EQ(widths[5], std::make_pair(200, 150));
    EXPECT_EQ(widths.back(), std::make_pair(200, 250));
    EXPECT_TRUE(rig.Core.Slides().NavCaptions());
    rig.Core.ToggleSettings();
    EXPECT_TRUE(rig.Core.SlideStep());
    EXPECT_EQ(rig.Core.Slides().SettingsWidth, 225);
}

TEST(MFormCore, AboutShowsTheListeningPortOnceStarted) {
    TCoreRig rig;
    rig.Server.Port = 50022;
    EXPECT_EQ(rig.Core.ConnectInfo().Port, 22) << "the setting until started";
    rig.View.Panel.Password = TSecretText("own secret");
    rig.Core.Start();
    EXPECT_EQ(rig.Core.ConnectInfo().Port, 50022);
    EXPECT_EQ(rig.Core.ConnectInfo().Fingerprint, "SHA256:x");
}

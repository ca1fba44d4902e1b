// The Win32 window under wine: its layout and version, Start with the
// factory-password refusal, the coloured and bounded log pane, the sliding
// panel, the hold-to-show password button, the folder browser's start and
// choice, the update check over WinHTTP against a local server, and the
// placement in the registry.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "WinTestSupport.h"
// (after the Windows API, which WinTestSupport.h brings)
#include <commctrl.h>
#include <richedit.h>
#include "app/StartRules.h"
#include "app/UsefulFuncs.h"
#include "config/UserStore.h"
#include "controller/USrvDMLogView.h"

using namespace pellbox;
using namespace pellbox::wintest;
using win::TMFormWin;

namespace {

RECT ClientRect(HWND window) {
    RECT r;
    GetClientRect(window, &r);
    return r;
}

RECT RectIn(HWND control, HWND parent) {
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

std::vector<std::string> Lines(TMFormWin& form) {
    std::vector<std::string> lines;
    for (int i = 0; i < form.LogLineCount(); ++i) lines.push_back(form.LogLine(i));
    return lines;
}

int LinesWith(TMFormWin& form, const std::string& text) {
    int n = 0;
    for (const std::string& line : Lines(form)) n += line == text ? 1 : 0;
    return n;
}

}  // namespace

TEST(MFormWin, OpensWithTheLayoutCaptionsAndTheVersionResource) {
    ClearPlacement();
    TWinRig rig;
    TMFormWin& form = rig.Form();
    form.Show();
    ASSERT_TRUE(IsWindowVisible(form.Handle()));
    EXPECT_EQ(TextOf(form.Handle()), "Quorvex.me Pellbox!");
    const RECT client = ClientRect(form.Handle());
    EXPECT_EQ(client.right, TMFormWin::kClientWidth);
    EXPECT_EQ(client.bottom, TMFormWin::kClientHeight);
    // The navigation bar, compact, on the left; the log fills the rest; the panel is closed.
    const RECT nav = RectIn(form.Control(TMFormWin::idNav), form.Handle());
    EXPECT_EQ(nav.right - nav.left, TSlides::kNavCompact);
    EXPECT_EQ(nav.bottom - nav.top, TMFormWin::kClientHeight);
    const RECT log = RectIn(form.Control(TMFormWin::idLog), form.Handle());
    EXPECT_EQ(log.left, TSlides::kNavCompact);
    EXPECT_EQ(log.right, TMFormWin::kClientWidth);
    EXPECT_FALSE(IsWindowVisible(form.Control(TMFormWin::idPanel)));
    EXPECT_EQ(TextOf(form.Control(TMFormWin::idStart)), "Start");
    EXPECT_EQ(TextOf(form.Control(TMFormWin::idSettings)), "Settings");
    EXPECT_EQ(TextOf(form.Control(TMFormWin::idExit)), "Exit");
    // The panel's fields from the settings; the factory password is never shown.
    EXPECT_EQ(TextOf(form.Control(TMFormWin::idUser)), "user");
    EXPECT_EQ(TextOf(form.Control(TMFormWin::idPort)), "22");
    EXPECT_EQ(TextOf(form.Control(TMFormWin::idRoot)), rig.Settings().Root());
    EXPECT_EQ(TextOf(form.Control(TMFormWin::idPass)), "");
    // The version label: the first three numbers of this program's version resource.
    EXPECT_EQ(TextOf(form.Control(TMFormWin::idVersion)), ShortVersion(PELLBOX_TEST_FILE_VERSION));
    EXPECT_EQ(form.Core().FSVersion(), ShortVersion(PELLBOX_TEST_FILE_VERSION));
    // About: where clients connect, and the key they are shown.
    EXPECT_EQ(TextOf(form.Control(TMFormWin::idPortLabel)), "Port 22 at:");
    EXPECT_EQ(TextOf(form.Control(TMFormWin::idAddresses)), "192.0.2.7, 127.0.0.1");
    EXPECT_EQ(TextOf(form.Control(TMFormWin::idFingerprint)), "SHA256:9aO7O/bCl8NxecWcI6vrjJrDEdiH58bB954yOG1j3/M");
    // All of it in its two lines: a '/' early on is no place to break.
    EXPECT_LE(SendMessageW(form.Control(TMFormWin::idFingerprint), EM_GETLINECOUNT, 0, 0), 2);
}

TEST(MFormWin, StartSwitchIsRefusedWithTheFactoryPasswordThenStartServes) {
    auto options = TWinRig::Quiet();
    options.StartSwitch = true;
    TWinRig rig(options);
    TMFormWin& form = rig.Form();
    form.Show();
    // About 100 ms after the show the switch presses Start: refused, the panel
    // opens at the marked password field, one orange line.
    ASSERT_TRUE(PumpUntil([&] { return LinesWith(form, kPasswordMustBeSetLine) == 1; }));
    EXPECT_EQ(rig.Server().Starts, 0);
    EXPECT_EQ(form.Core().State(), TStartState::ssReady);
    EXPECT_TRUE(IsWindowEnabled(form.Control(TMFormWin::idStart)));
    ASSERT_TRUE(PumpUntil([&] { return form.Core().Slides().SettingsWidth == TSlides::kSettingsOpen; }));
    EXPECT_TRUE(IsWindowVisible(form.Control(TMFormWin::idPanel)));
    EXPECT_EQ(GetFocus(), form.Control(TMFormWin::idPass));
    const int refusal = form.LogLineCount() - 1;
    EXPECT_EQ(form.LogLine(refusal), kPasswordMustBeSetLine);
    EXPECT_EQ(form.LogLineColor(refusal), uint32_t{clLogRefusal});

    // A password of one's own, and a click of Start: it serves.
    SetWindowTextW(form.Control(TMFormWin::idPass), L"own secret");
    SendMessageW(form.Control(TMFormWin::idStart), BM_CLICK, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return LinesWith(form, "# Server started, waiting for incoming connections...") == 1; }));
    EXPECT_EQ(rig.Server().Starts, 1);
    EXPECT_EQ(rig.Server().Saves, 1);
    EXPECT_EQ(TextOf(form.Control(TMFormWin::idStart)), "Started");
    EXPECT_FALSE(IsWindowEnabled(form.Control(TMFormWin::idStart)));
    EXPECT_EQ(TextOf(form.Control(TMFormWin::idPass)), "") << "the password left its field";
    EXPECT_TRUE(rig.Settings().CheckPassword("own secret"));
    TuSrvConf saved(rig.Folder() / "config.json");
    EXPECT_TRUE(saved.CheckPassword("own secret"));
    // The port listened on replaces the setting in About.
    EXPECT_TRUE(PumpUntil([&] { return TextOf(form.Control(TMFormWin::idPortLabel)) == "Port 50022 at:"; }));

    // Changing a field now shows the restart notice.
    EXPECT_FALSE(IsWindowVisible(form.Control(TMFormWin::idWarn1)));
    SetWindowTextW(form.Control(TMFormWin::idUser), L"alice");
    EXPECT_TRUE(IsWindowVisible(form.Control(TMFormWin::idWarn1)));
    EXPECT_TRUE(IsWindowVisible(form.Control(TMFormWin::idWarn2)));
    const RECT about = RectIn(form.Control(TMFormWin::idGroupAbout), form.Control(TMFormWin::idContent));
    EXPECT_EQ(about.bottom - about.top, TMFormWin::kAboutWarnHeight);
}

TEST(MFormWin, LogShowsEveryColourAndItsLineRules) {
    TWinRig rig;
    TMFormWin& form = rig.Form();
    form.Show();
    const std::pair<const char*, uint32_t> lines[] = {
        {"# Initializing...", clLogBlack},
        {"# Generating host key", clLogPurple},
        {"> [1] OPEN /a.txt", clLogRequest},
        {"< [1] OPEN /a.txt: handle 1", clLogSuccess},
        {"< Password refused for \"user\"", clLogRefusal},
    };
    // From another thread, as the server's sessions log.
    std::thread writer([&] {
        for (const auto& [text, color] : lines) form.RawLog(text, color);
        form.RawLog("   \t ", clLogBlack);
        form.RawLog("  * indented, trailing blanks   ", clLogBlack);
    });
    writer.join();
    ASSERT_TRUE(PumpUntil([&] { return form.LogLineCount() == 6; }));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(lines[i].first);
        EXPECT_EQ(form.LogLine(i), lines[i].first);
        EXPECT_EQ(form.LogLineColor(i), lines[i].second);
    }
    EXPECT_EQ(form.LogLine(5), "  * indented, trailing blanks");
}

TEST(MFormWin, LogPaneKeepsTheLast100000Lines) {
    TWinRig rig;
    TMFormWin& form = rig.Form();
    form.Show();
    const int total = static_cast<int>(kLogPaneLines) + 7;
    for (int i = 0; i < total; ++i) form.RawLog("line " + std::to_string(i), i % 2 ? clLogRequest : clLogSuccess);
    ASSERT_TRUE(PumpUntil([&] { return form.LogLine(form.LogLineCount() - 1) == "line " + std::to_string(total - 1); },
                          120000));
    EXPECT_EQ(form.LogLineCount(), static_cast<int>(kLogPaneLines));
    EXPECT_EQ(form.LogLine(0), "line 7");
    EXPECT_EQ(form.LogLineColor(0), uint32_t{clLogRequest});
}

TEST(MFormWin, SettingsPanelSlidesOverTheLogAndTheBarPushesIt) {
    ClearPlacement();
    TWinRig rig;
    TMFormWin& form = rig.Form();
    form.Show();
    HWND panel = form.Control(TMFormWin::idPanel);
    SendMessageW(form.Control(TMFormWin::idSettings), BM_CLICK, 0, 0);
    // It moves in steps: part-way first, then all the way.
    ASSERT_TRUE(PumpUntil([&] {
        const int w = form.Core().Slides().SettingsWidth;
        return w > 0 && w < TSlides::kSettingsOpen;
    }));
    EXPECT_TRUE(IsWindowVisible(panel));
    ASSERT_TRUE(PumpUntil([&] { return form.Core().Slides().SettingsWidth == TSlides::kSettingsOpen; }));
    RECT r = RectIn(panel, form.Handle());
    EXPECT_EQ(r.left, TMFormWin::kClientWidth - TSlides::kSettingsOpen);
    EXPECT_EQ(r.right - r.left, TSlides::kSettingsOpen);
    // Over the log: the log keeps its width.
    EXPECT_EQ(RectIn(form.Control(TMFormWin::idLog), form.Handle()).right, TMFormWin::kClientWidth);

    // The navigation bar opens docked: the log moves aside.
    SendMessageW(GetDlgItem(form.Control(TMFormWin::idNav), TMFormWin::idNav), BM_CLICK, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return form.Core().Slides().NavWidth == TSlides::kNavOpen; }));
    EXPECT_EQ(RectIn(form.Control(TMFormWin::idLog), form.Handle()).left, TSlides::kNavOpen);

    SendMessageW(form.Control(TMFormWin::idSettings), BM_CLICK, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return form.Core().Slides().SettingsWidth == 0; }));
    EXPECT_FALSE(IsWindowVisible(panel)) << "a closed panel takes no input";
}

TEST(MFormWin, PasswordShowsWhileTheButtonIsHeld) {
    TWinRig rig;
    TMFormWin& form = rig.Form();
    form.Show();
    HWND pass = form.Control(TMFormWin::idPass), show = form.Control(TMFormWin::idShowPass);
    EXPECT_NE(SendMessageW(pass, EM_GETPASSWORDCHAR, 0, 0), 0);
    SendMessageW(show, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    EXPECT_EQ(SendMessageW(pass, EM_GETPASSWORDCHAR, 0, 0), 0);
    SendMessageW(show, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
    EXPECT_NE(SendMessageW(pass, EM_GETPASSWORDCHAR, 0, 0), 0);
}

TEST(MFormWin, FolderBrowserStartsAtTheRootAndTakesTheChoice) {
    TWinRig rig;
    TMFormWin& form = rig.Form();
    form.Show();
    std::vector<std::string> asked;
    std::string answer = "D:\\Shared files";
    form.OnBrowseFolder = [&](const std::string& start) {
        asked.push_back(start);
        return answer;
    };
    HWND browse = form.Control(TMFormWin::idBrowse);
    SendMessageW(browse, BM_CLICK, 0, 0);
    EXPECT_EQ(TextOf(form.Control(TMFormWin::idRoot)), "D:\\Shared files");
    // A root that is no folder here: the dialog starts where it likes; a
    // cancelled dialog changes nothing.
    answer.clear();
    SendMessageW(browse, BM_CLICK, 0, 0);
    EXPECT_EQ(TextOf(form.Control(TMFormWin::idRoot)), "D:\\Shared files");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], rig.Settings().Root());
    EXPECT_EQ(asked[1], "");
}

TEST(MFormWin, VersionLabelAndImagesOpenTheMakersPages) {
    TWinRig rig;
    TMFormWin& form = rig.Form();
    form.Show();
    std::vector<std::string> opened;
    form.OnOpenUrl = [&](const std::string& url) { opened.push_back(url); };
    SendMessageW(form.Control(TMFormWin::idContent), WM_COMMAND, MAKEWPARAM(TMFormWin::idVersion, STN_CLICKED),
                 reinterpret_cast<LPARAM>(form.Control(TMFormWin::idVersion)));
    for (int id = TMFormWin::idLink1; id <= TMFormWin::idLink4; ++id)
        SendMessageW(form.Control(id), BM_CLICK, 0, 0);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://quorvex.me/pellbox/", "https://quorvex.me/",
                                                "https://github.com/quorvex", "https://mastodon.social/@quorvex",
                                                "https://www.linkedin.com/company/quorvex"}));
}

TEST(MFormWin, UpdateCheckAsksTheVersionServerWithTheUserAgent) {
    const std::string own = ShortVersion(PELLBOX_TEST_FILE_VERSION);
    struct Case {
        bool listening;  // false: a port nobody listens on (taken and let go at once)
        int status;
        std::string body;
        bool update;
    } cases[] = {{true, 200, "9.9.9", true}, {true, 200, own, false}, {true, 404, "9.9.9", false}, {false, 0, "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        auto server = std::make_unique<TOneAnswerHttp>(c.status, c.body);
        const int port = server->Port();
        if (!c.listening) server.reset();
        auto options = TWinRig::Quiet();
        options.UpdateCheck = true;
        options.UpdateUrl = "http://127.0.0.1:" + std::to_string(port) + "/PellboxVer.txt";
        TWinRig rig(options);
        TMFormWin& form = rig.Form();
        bool done = false;
        form.OnUpdateCheckDone = [&] { done = true; };
        form.Show();
        ASSERT_TRUE(PumpUntil([&] { return done; }, 20000));
        if (server) {
            const std::string request = server->Request();
            EXPECT_EQ(request.rfind("GET /PellboxVer.txt HTTP/1.1\r\n", 0), 0u) << request;
            EXPECT_NE(request.find(std::string("\r\nUser-Agent: ") + kUpdateUserAgent + "\r\n"), std::string::npos)
                << request;
        }
        EXPECT_EQ(form.Core().UpdateAvail(), c.update);
        EXPECT_EQ(TextOf(form.Control(TMFormWin::idVersion)), c.update ? own + " -> " + c.body : own);
        EXPECT_EQ(form.Core().Slides().SettingsOpen(), c.update);
    }
}

TEST(MFormWin, SessionsPageShowsTheConnectionsInPlaceOfTheLog) {
    TWinRig rig;
    TMFormWin& form = rig.Form();
    form.Show();
    TSessionMonitor& monitor = rig.Server().Monitor;
    std::vector<uint64_t> disconnected;
    monitor.SetDisconnectAction([&](const TConnectionSnapshot& row) {
        disconnected.push_back(row.ID);
        return true;
    });
    SendMessageW(form.Control(TMFormWin::idSessions), BM_CLICK, 0, 0);
    EXPECT_TRUE(form.SessionsShown());
    EXPECT_TRUE(IsWindowVisible(form.SessionsPage().Handle()));
    EXPECT_FALSE(IsWindowVisible(form.Control(TMFormWin::idLog)));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(form.SessionsPage().Handle(), win::TSessionsPageWin::idEmpty)));

    // A connection from a server thread: the page learns of it by itself.
    std::thread([&] {
        monitor.ConnectionStarted(7, "192.0.2.7", 50312);
        monitor.LoggedIn(7, "anna");
        monitor.Activity(7)->AddUp(2048);
    }).join();
    HWND list = form.SessionsPage().List();
    auto cell = [&](int row, int column) {
        wchar_t text[256] = {};
        LVITEMW item{};
        item.iSubItem = column;
        item.pszText = text;
        item.cchTextMax = 256;
        SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
        return win::Utf8(text);
    };
    ASSERT_TRUE(PumpUntil([&] { return SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) == 1 && cell(0, 1) == "anna"; }));
    EXPECT_EQ(cell(0, TSessionsTable::colClient), "192.0.2.7:50312");
    EXPECT_EQ(cell(0, TSessionsTable::colUp), "2.00 KiB");
    EXPECT_TRUE(IsWindowVisible(list));

    // Disconnect ends the selected connection.
    LVITEMW state{};
    state.stateMask = state.state = LVIS_SELECTED;
    SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state));
    SendMessageW(GetDlgItem(form.SessionsPage().Handle(), win::TSessionsPageWin::idDisconnect), BM_CLICK, 0, 0);
    EXPECT_EQ(disconnected, std::vector<uint64_t>{7});
    monitor.ConnectionEnded(7);
    ASSERT_TRUE(PumpUntil([&] { return SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) == 0; }));

    SendMessageW(form.Control(TMFormWin::idSessions), BM_CLICK, 0, 0);
    EXPECT_FALSE(IsWindowVisible(form.SessionsPage().Handle()));
    EXPECT_TRUE(IsWindowVisible(form.Control(TMFormWin::idLog)));
}

TEST(MFormWin, CloseSavesThePanelAndThePlacementGoesToTheRegistry) {
    // From the first start's placement, whatever the windows before left.
    ClearPlacement();
    {
        TWinRig rig;
        TMFormWin& form = rig.Form();
        form.Show();
        SetWindowPos(form.Handle(), nullptr, 40, 50, 720, 500, SWP_NOZORDER);
        EXPECT_EQ(form.Core().Slides().NavWidth, TSlides::kNavCompact);
        SendMessageW(GetDlgItem(form.Control(TMFormWin::idNav), TMFormWin::idNav), BM_CLICK, 0, 0);
        ASSERT_TRUE(PumpUntil([&] { return form.Core().Slides().NavWidth == TSlides::kNavOpen; }));
        SetWindowTextW(form.Control(TMFormWin::idUser), L"alice");
        SetWindowTextW(form.Control(TMFormWin::idPort), L"2222");
        SetWindowTextW(form.Control(TMFormWin::idKeys), L"ssh-ed25519 AAAAC3Nz a@b\r\nssh-ed25519 AAAAC3Nz c@d");
        SendMessageW(form.Handle(), WM_CLOSE, 0, 0);
        EXPECT_FALSE(IsWindow(form.Handle()));
        TuSrvConf saved(rig.Folder() / "config.json");
        EXPECT_EQ(saved.Username(), "alice");
        EXPECT_EQ(saved.Port(), 2222);
        EXPECT_EQ(saved.AuthorizedKeys(), "ssh-ed25519 AAAAC3Nz a@b\nssh-ed25519 AAAAC3Nz c@d");
    }
    TUserValues stored;
    ASSERT_TRUE(ReadUserValues(TMFormWin::kPlacementGroup, stored));
    EXPECT_EQ(stored["Left"], 40);
    EXPECT_EQ(stored["Top"], 50);
    EXPECT_EQ(stored["Width"], 720);
    EXPECT_EQ(stored["Height"], 500);
    EXPECT_EQ(stored["NavOpen"], 1);
    EXPECT_EQ(stored["Maximized"], 0);
    // The next window opens there, with the bar open.
    TWinRig next;
    next.Form().Show();
    RECT frame;
    GetWindowRect(next.Form().Handle(), &frame);
    EXPECT_EQ(frame.left, 40);
    EXPECT_EQ(frame.top, 50);
    EXPECT_EQ(frame.right - frame.left, 720);
    EXPECT_EQ(next.Form().Core().Slides().NavWidth, TSlides::kNavOpen);
}

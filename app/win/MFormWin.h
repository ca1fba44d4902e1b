#pragma once
// TMFormWin: the program's window on Windows, in the Win32 API. The same
// layout and behaviour as the Qt window of Linux: the coloured log pane
// (bounded to kLogPaneLines) fills it; the navigation bar on the left holds
// "Pellbox!", Start, "Sessions" (a page of the connections in place of the
// log), "Settings" and "Exit"; the settings panel slides in from
// the right over the log with the root folder and its folder browser, the
// port, the login with the hold-to-show password button, and the About group
// (version, maker's links, port, addresses, host-key fingerprint, restart
// notice). What it does is decided by TMFormCore; this class draws it. RawLog
// may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/LogQueue.h"
#include "app/MFormCore.h"
#include "app/UsefulFuncs.h"
#include "app/win/SessionsPageWin.h"
#include "app/win/UpdateCheckWin.h"
#include "app/win/WinUi.h"
#include "controller/USrvDMLogView.h"

namespace pellbox {

class TuSrvConf;

namespace win {

struct TMFormWinOptions {
    // The program's file version (four numbers); empty: read the version resource.
    std::string FileVersion;
    bool StartSwitch = false;
    bool UpdateCheck = true;
    std::string UpdateUrl;
    int UpdateTimeoutMs = kUpdateTimeoutMs;
};

class TMFormWin : public ILogView, private IMFormView {
public:
    static constexpr int kClientWidth = 683, kClientHeight = 450;
    static constexpr int kMinWidth = 350, kMinHeight = 400;
    static constexpr int kAboutHeight = 260, kAboutWarnHeight = 300;
    static constexpr UINT kStartDelayMs = 100;
    // The group of the window placement in the per-user store.
    static constexpr const char* kPlacementGroup = "MForm";

    // Creates the window (not shown yet) and restores the stored placement.
    TMFormWin(TuSrvConf& settings, TMFormWinOptions options);
    ~TMFormWin() override;
    TMFormWin(const TMFormWin&) = delete;
    TMFormWin& operator=(const TMFormWin&) = delete;

    // The data module's control; null before it exists and once it is gone.
    void SetServer(IServerControl* server);
    // Shows the window; the first show fills the panel and arms the start timer.
    void Show(int showCommand = SW_SHOWNORMAL);

    void RawLog(const std::string& line, uint32_t color) override;
    void Start() { FCore.Start(); }
    // The Close steps, once: panel into the settings, save, release the log,
    // store the placement; then the window is destroyed.
    void CloseSteps();

    HWND Handle() const { return FWindow; }
    const TMFormCore& Core() const { return FCore; }
    TMFormCore& Core() { return FCore; }
    HWND Control(int id) const;
    // The log pane's lines and their colours (for the tests).
    int LogLineCount() const;
    std::string LogLine(int index) const;
    uint32_t LogLineColor(int index) const;

    // Opens a web address; by default with the shell ("open").
    std::function<void(const std::string& url)> OnOpenUrl;
    // Asks for a folder, starting at the given one (empty: the dialog's own
    // choice); by default the system's folder dialog. Empty when cancelled.
    std::function<std::string(const std::string& start)> OnBrowseFolder;
    // Runs after the update check's completion step.
    std::function<void()> OnUpdateCheckDone;

    // A message to a subclassed button (hover of the navigation buttons, the
    // hold of the show-password button).
    void ButtonMessage(HWND button, UINT message);

    // Control IDs.
    enum : int {
        idNav = 100, idStart, idSettings, idExit, idLog, idPanel, idScroll, idContent, idHeading,
        idRoot, idBrowse, idPort, idPortSpin, idUser, idPass, idShowPass, idVersion, idMaker,
        idLink1, idLink2, idLink3, idLink4, idPortLabel, idAddresses, idKeyLabel, idFingerprint,
        idWarn1, idWarn2, idGroupServer, idGroupLogin, idGroupAbout, idRootLabel, idPortCaption,
        idUserLabel, idPassLabel, idVersionLabel, idSessions, idKeysLabel, idKeys,
    };
    // The Sessions page (shown in place of the log).
    TSessionsPageWin& SessionsPage() { return *FSessions; }
    bool SessionsShown() const { return FSessionsShown; }
    void ToggleSessions();

private:
    static LRESULT CALLBACK FormProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK ChildProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleForm(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // Notifications of the panel's controls, wherever their parent is.
    bool HandleCommand(int id, int code);
    LRESULT HandleChildColor(HWND control, HDC dc);
    void DrawButton(const DRAWITEMSTRUCT& item);

    void CreateControls();
    void CreatePanelControls();
    HWND Make(const wchar_t* className, const wchar_t* text, DWORD style, int id, HWND parent, DWORD exStyle = 0);
    void LayoutBody();
    void LayoutPanel();
    void ScrollPanel(int position);
    void SlideStep();
    void FirstShow();
    void StartTimerFired();
    void UpdateConnectInfo();
    void FlushLog();
    void BrowseRoot();
    void OpenUrl(const std::string& url);
    void RestorePlacement();
    void SavePlacement();
    void SetPasswordShown(bool shown);

    // IMFormView.
    TPanelValues TakePanel() override;
    void ShowStartState(TStartState state) override;
    void ShowRestartNotice() override;
    void ShowUpdateNotice(const std::string& text) override;
    void MarkPasswordMissing(bool missing) override;
    void FocusPassword() override;
    void ProcessMessages() override;
    void StartSliding() override;
    void Log(const std::string& line, uint32_t color) override { RawLog(line, color); }

    TuSrvConf& FSettings;
    const TMFormWinOptions FOptions;
    TMFormCore FCore;
    TUpdateCheckWin FUpdate;

    HWND FWindow = nullptr;
    HWND FNav = nullptr, FLog = nullptr, FPanel = nullptr, FScroll = nullptr, FContent = nullptr;
    HFONT FUiFont = nullptr, FBoldFont = nullptr, FHeadingFont = nullptr, FNavFont = nullptr, FLogFont = nullptr,
          FSmallFont = nullptr;
    HBRUSH FNavBrush = nullptr, FPanelBrush = nullptr;
    HCURSOR FHand = nullptr;
    HMODULE FRichEdit = nullptr;

    bool FShown = false;
    bool FClosed = false;
    bool FPasswordMissing = false;
    bool FVersionRed = false;
    bool FWarnShown = false;
    bool FQuiet = false;     // the panel is being read: its change notifications are not the user's
    bool FMaximize = false;  // the stored placement was maximised
    int FScrollPos = 0;
    int FContentHeight = 0;
    int FListenChecks = 0;
    HWND FHot = nullptr;  // the navigation button under the mouse

    std::unique_ptr<TSessionsPageWin> FSessions;
    bool FSessionsShown = false;
    TLogQueue FLogQueue;
};

// Runs the thread's message loop until the window is gone (WM_QUIT), with the
// keyboard navigation of the panel's fields; answers the exit code.
int RunMessageLoop(TMFormWin& form);

}  // namespace win
}  // namespace pellbox

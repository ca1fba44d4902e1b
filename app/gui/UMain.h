#pragma once
// TMForm: the program's window. The activity log fills it; a navigation bar on
// the left holds "Pellbox!", Start, "Sessions" (a page of the connections in
// place of the log), "Settings" and "Exit"; a settings panel slides in from
// the right over the log with the root folder, the port, the login and an
// About group, which also shows where clients connect and the host key's
// fingerprint. It is the log view of the server data module: RawLog may be
// called from any thread.

#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/LogQueue.h"
#include "app/MFormCore.h"
#include "app/SrvDMControl.h"
#include "app/StartRules.h"
#include "app/UsefulFuncs.h"
#include "controller/USrvDMLogView.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace pellbox {

class TuSrvConf;
class TSrvDM;
class TUpdateCheck;
class TSessionsPage;

struct TMFormOptions {
    // The program's file version: four numbers, major.minor.release.build.
    std::string FileVersion = "0.0.0.0";
    // The start switch was given: Start is pressed when the start timer fires.
    bool StartSwitch = false;
    // The update check runs when the start timer fires (and the address is set).
    bool UpdateCheck = true;
    std::string UpdateUrl;
    int UpdateTimeoutMs = kUpdateTimeoutMs;
};

// The view of TMFormCore (app/MFormCore.h), which decides Start, the restart
// notice, Close, the update notice and the slides; this class draws them.
class TMForm : public QMainWindow, public ILogView, private IMFormView {
public:
    // Sizes of the layout, in pixels.
    static constexpr int kClientWidth = 683, kClientHeight = 450;
    static constexpr int kMinWidth = 350, kMinHeight = 400;
    static constexpr int kNavCompact = TSlides::kNavCompact, kNavOpen = TSlides::kNavOpen;
    static constexpr int kSettingsOpen = TSlides::kSettingsOpen;
    static constexpr int kSlideStep = TSlides::kSlideStep;
    // The About group: version, maker and links (140), the port, addresses and
    // host key clients see (kConnectInfoHeight), and the restart notice (40).
    static constexpr int kConnectInfoHeight = 120;
    static constexpr int kAboutHeight = 140 + kConnectInfoHeight, kAboutWarnHeight = kAboutHeight + 40;
    static constexpr int kStartDelayMs = 100;

    // Creation: builds the controls and the log lock and restores the stored
    // placement. settings outlives the window.
    TMForm(TuSrvConf& settings, TMFormOptions options, QWidget* parent = nullptr);
    ~TMForm() override;

    // The server data module, made after the window; Start activates its
    // server component. It must outlive the window's use of it (until Close).
    void SetDataModule(TSrvDM* dataModule);

    // Appends one line in its colour (24-bit, low byte red). Blank lines are
    // dropped and trailing white space cut. Callable from any thread: the line
    // is queued and shown by the window's thread; the caller never waits for it.
    void RawLog(const std::string& line, uint32_t color) override;
    // Shows the restart notice once the server was started.
    void ShouldWarn();
    // The Start sequence (the Start button, or the start switch). Refused while
    // the password would be the factory default: the settings panel opens, the
    // password field is marked and one line says that a password must be set;
    // the button stays ready for the next press.
    void Start();
    // The Close steps, once: the panel into the settings, save, release the log.
    // closeEvent runs them; the program runs them too when it ends otherwise.
    void CloseSteps();

    bool UpdateAvail() const { return FCore.UpdateAvail(); }
    const std::string& FSVersion() const { return FCore.FSVersion(); }
    bool Started() const { return FCore.Started(); }
    bool NavOpen() const { return FCore.Slides().NavOpen(); }
    int NavWidth() const { return FCore.Slides().NavWidth; }
    bool SettingsOpen() const { return FCore.Slides().SettingsOpen(); }
    int SettingsWidth() const { return FCore.Slides().SettingsWidth; }
    // The Sessions page is shown in place of the log.
    bool SessionsShown() const { return FSessionsShown; }
    void ToggleNav();
    void ToggleSettings();
    void OpenSettings();
    void ToggleSessions();
    // Fills the About group's port, addresses and host-key fingerprint afresh.
    void UpdateConnectInfo();

    // Opens a web address; by default in the desktop's web browser.
    std::function<void(const std::string& url)> OnOpenUrl;
    // Runs on the window's thread after the update check's completion step.
    std::function<void()> OnUpdateCheckDone;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* BuildNavBar(QWidget* parent);
    QWidget* BuildSettingsPanel(QWidget* parent);
    QGroupBox* BuildServerGroup();
    QGroupBox* BuildCredentialsGroup();
    QGroupBox* BuildAboutGroup();
    void BuildConnectInfo(QVBoxLayout* column);
    void LayoutBody();
    void SlideStep();
    void SetNavCaptions(bool shown);
    void SetCaption(QPushButton* button, const QString& caption);

    void FirstShow();
    void StartTimerFired();
    void StartUpdateCheck();
    void UpdateCheckDone(const std::optional<std::string>& version);

    // IMFormView: what the core asks of the window.
    TPanelValues TakePanel() override;
    void ShowStartState(TStartState state) override;
    void ShowRestartNotice() override;
    void ShowUpdateNotice(const std::string& text) override;
    void MarkPasswordMissing(bool missing) override;
    void FocusPassword() override;
    void ProcessMessages() override;
    void StartSliding() override;
    void Log(const std::string& line, uint32_t color) override { RawLog(line, color); }
    void BrowseRoot();
    void OpenUrl(const std::string& url);
    void FlushLog();
    void ScrollToNewestLine();
    void RestorePlacement();
    void SavePlacement();

    TuSrvConf& FSettings;
    const TMFormOptions FOptions;
    TSrvDM* FDataModule = nullptr;
    std::unique_ptr<TSrvDMControl> FControl;
    TMFormCore FCore;
    std::unique_ptr<TUpdateCheck> FUpdate;

    bool FShown = false;
    bool FClosed = false;
    bool FSessionsShown = false;

    QWidget* FBody = nullptr;
    QWidget* FNav = nullptr;
    QWidget* FSettingsPanel = nullptr;
    QPlainTextEdit* reRaw = nullptr;
    QPushButton* btnNav = nullptr;
    QPushButton* btnStart = nullptr;
    QPushButton* btnSessions = nullptr;
    TSessionsPage* FSessionsPage = nullptr;
    QPushButton* btnSettings = nullptr;
    QPushButton* btnExit = nullptr;
    QLineEdit* edRoot = nullptr;
    QToolButton* btnBrowse = nullptr;
    QSpinBox* edPort = nullptr;
    QLineEdit* edUser = nullptr;
    QLineEdit* edPass = nullptr;
    QToolButton* btnShowPass = nullptr;
    QPlainTextEdit* edKeys = nullptr;
    QGroupBox* gbAbout = nullptr;
    QLabel* lbVer = nullptr;
    QLabel* lbWarn1 = nullptr;
    QLabel* lbWarn2 = nullptr;
    QLabel* lbPort = nullptr;
    QPlainTextEdit* edAddresses = nullptr;
    QPlainTextEdit* edFingerprint = nullptr;
    QTimer* FStartTimer = nullptr;
    QTimer* FSlideTimer = nullptr;
    // After Start: asks for the port listened on until it is known (every
    // kStartDelayMs, at most kListenChecks times).
    QTimer* FListenTimer = nullptr;
    static constexpr int kListenChecks = 100;
    int FListenChecks = 0;

    // Lines from any thread to the pane; its lock is the window's log lock.
    TLogQueue FLog;
};

}  // namespace pellbox

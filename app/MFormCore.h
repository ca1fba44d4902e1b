#pragma once
// The main window's behaviour without a toolkit: the Start sequence with its
// refusal of the factory password, the restart notice, the Close steps, the
// update check's completion, and the sliding of the navigation bar and the
// settings panel. Each window (Qt on Linux, Win32 on Windows) is a view of it:
// it implements IMFormView to read and draw its controls, forwards its events
// here and draws what this core decides, so both windows behave alike.

#include <cstdint>
#include <optional>
#include <string>

#include "app/ConnectInfo.h"
#include "app/StartRules.h"

namespace pellbox {

class TuSrvConf;
class TSessionMonitor;

// The Start button's three states; started is final for the process.
enum class TStartState { ssReady, ssStarting, ssStarted };

// The caption the Start button shows in a state.
const char* StartCaption(TStartState state);

// What the window's core asks of the server data module.
class IServerControl {
public:
    virtual ~IServerControl() = default;
    // Saves the settings object (the result is not looked at).
    virtual void SaveSettings() = 0;
    // Gives the component the root folder and port and activates it.
    virtual void StartServer() = 0;
    // The port listened on, 0 while not (yet) listening.
    virtual int ListeningPort() const = 0;
    // The port, this machine's addresses and the host key's fingerprint.
    virtual TConnectInfo ConnectInfo(int port) const = 0;
    // Who is connected (the Sessions page); null when not known.
    virtual TSessionMonitor* Sessions() { return nullptr; }
};

// What the core asks of a window.
class IMFormView {
public:
    virtual ~IMFormView() = default;
    // The panel's values; the password leaves its field (the field is emptied).
    virtual TPanelValues TakePanel() = 0;
    virtual void ShowStartState(TStartState state) = 0;
    // The two red lines and the taller About group.
    virtual void ShowRestartNotice() = 0;
    // The version label shows text in red (an update was announced).
    virtual void ShowUpdateNotice(const std::string& text) = 0;
    // The password field is marked as missing (or no longer).
    virtual void MarkPasswordMissing(bool missing) = 0;
    virtual void FocusPassword() = 0;
    // Lets the window repaint (Start's steps 5 and 9).
    virtual void ProcessMessages() = 0;
    // The slide targets changed: the view starts its slide timer, which calls
    // TMFormCore::SlideStep until it answers false.
    virtual void StartSliding() = 0;
    // Appends a line to the log pane.
    virtual void Log(const std::string& line, uint32_t color) = 0;
};

// The widths of the navigation bar and of the settings panel, and where they
// slide to, in steps of kSlideStep pixels.
struct TSlides {
    static constexpr int kNavCompact = 50, kNavOpen = 200;
    static constexpr int kSettingsOpen = 250;
    static constexpr int kSlideStep = 25;

    int NavWidth = kNavCompact, NavTarget = kNavCompact;
    int SettingsWidth = 0, SettingsTarget = 0;

    bool NavOpen() const { return NavTarget == kNavOpen; }
    bool SettingsOpen() const { return SettingsTarget == kSettingsOpen; }
    bool Moving() const { return NavWidth != NavTarget || SettingsWidth != SettingsTarget; }
    // The bar shows its captions once it is fully open.
    bool NavCaptions() const { return NavOpen() && NavWidth == kNavOpen; }
    // One step toward the targets; false once there.
    bool Step();
};

class TMFormCore {
public:
    // settings outlives the core; fileVersion: four numbers (see ShortVersion).
    TMFormCore(TuSrvConf& settings, IMFormView& view, const std::string& fileVersion);

    // The data module; null until it exists and after it is gone.
    void SetServer(IServerControl* server) { FServer = server; }
    IServerControl* Server() const { return FServer; }

    // Window shown the first time: UpdateAvail is cleared. The panel's values
    // to fill the controls with (the password as PasswordForPanel gives it).
    TPanelValues FirstShow();

    // The Start sequence (button or start switch); does nothing unless ready.
    void Start();
    // One of the four setting fields changed: the restart notice once started.
    void FieldChanged();
    // The Close steps, once: the panel into the settings, save. False when
    // they ran before.
    bool Close();
    // The update check's completion (on the window's thread): the newest version,
    // or nothing. True when it announced an update (the view then shows it).
    bool UpdateDone(const std::optional<std::string>& version);

    void ToggleNav();
    void ToggleSettings();
    void OpenSettings();
    // One slide step; false once both have arrived.
    bool SlideStep() { return FSlides.Step(); }
    const TSlides& Slides() const { return FSlides; }
    // Restores the navigation bar's stored state (no slide).
    void SetNavOpen(bool open);

    // The port clients connect to: the one listened on once known, else the setting.
    int ShownPort() const;
    // What the About group shows; empty fields without a data module.
    TConnectInfo ConnectInfo() const;

    TStartState State() const { return FState; }
    bool Started() const { return FState == TStartState::ssStarted; }
    bool Closed() const { return FClosed; }
    bool UpdateAvail() const { return FUpdateAvail; }
    bool Warned() const { return FWarned; }
    // The program's own version, three numbers.
    const std::string& FSVersion() const { return FVersion; }
    // The maker's page the version label opens.
    const char* VersionLink() const;

private:
    void SetState(TStartState state);

    TuSrvConf& FSettings;
    IMFormView& FView;
    IServerControl* FServer = nullptr;
    const std::string FVersion;
    TStartState FState = TStartState::ssReady;
    bool FUpdateAvail = false;
    bool FWarned = false;
    bool FClosed = false;
    TSlides FSlides;
};

}  // namespace pellbox

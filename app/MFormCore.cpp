#include "app/MFormCore.h"

#include <algorithm>

#include "app/MakerLinks.h"
#include "app/UsefulFuncs.h"
#include "config/ConfObj.h"
#include "controller/USrvDMLogView.h"

namespace pellbox {

const char* StartCaption(TStartState state) {
    switch (state) {
        case TStartState::ssStarting: return "Starting...";
        case TStartState::ssStarted: return "Started";
        case TStartState::ssReady: break;
    }
    return "Start";
}

bool TSlides::Step() {
    auto toward = [](int& value, int target) {
        if (value < target) value = std::min(target, value + kSlideStep);
        if (value > target) value = std::max(target, value - kSlideStep);
    };
    toward(NavWidth, NavTarget);
    toward(SettingsWidth, SettingsTarget);
    return Moving();
}

TMFormCore::TMFormCore(TuSrvConf& settings, IMFormView& view, const std::string& fileVersion)
    : FSettings(settings), FView(view), FVersion(ShortVersion(fileVersion)) {}

TPanelValues TMFormCore::FirstShow() {
    FUpdateAvail = false;
    TPanelValues panel;
    panel.Username = FSettings.Username();
    panel.Password = PasswordForPanel(FSettings);
    panel.PortText = std::to_string(FSettings.Port());
    panel.Root = FSettings.Root();
    panel.AuthorizedKeys = FSettings.AuthorizedKeys();
    return panel;
}

void TMFormCore::SetState(TStartState state) {
    FState = state;
    FView.ShowStartState(state);
}

void TMFormCore::Start() {
    if (FState != TStartState::ssReady || FClosed) return;
    TPanelValues panel = FView.TakePanel();
    if (CheckStart(FSettings, panel.Password.View()) != TStartCheck::scReady) {
        // Never with the factory password: the panel opens at the marked field.
        OpenSettings();
        FView.MarkPasswordMissing(true);
        FView.FocusPassword();
        FView.Log(kPasswordMustBeSetLine, clLogRefusal);
        return;
    }
    SetState(TStartState::ssStarting);
    CopyPanelIntoSettings(FSettings, panel);
    if (FServer != nullptr)
        FServer->SaveSettings();
    else
        FSettings.Save();
    FView.ProcessMessages();
    // A stop request may have closed the window meanwhile: then nothing starts.
    if (FClosed) return;
    if (FServer != nullptr) FServer->StartServer();
    SetState(TStartState::ssStarted);
    FView.Log("# Server started, waiting for incoming connections...", clLogBlack);
    FView.ProcessMessages();
}

void TMFormCore::FieldChanged() {
    if (!Started() || FWarned) return;
    FWarned = true;
    FView.ShowRestartNotice();
}

bool TMFormCore::Close() {
    if (FClosed) return false;
    FClosed = true;
    TPanelValues panel = FView.TakePanel();
    CopyPanelIntoSettings(FSettings, panel);
    FSettings.Save();
    return true;
}

bool TMFormCore::UpdateDone(const std::optional<std::string>& version) {
    if (FClosed || !version || !IsUpdate(*version, FVersion)) return false;
    FUpdateAvail = true;
    FView.ShowUpdateNotice(FVersion + " -> " + *version);
    OpenSettings();
    return true;
}

const char* TMFormCore::VersionLink() const { return FUpdateAvail ? maker::kDownloadPage : maker::kProductPage; }

void TMFormCore::ToggleNav() {
    FSlides.NavTarget = FSlides.NavOpen() ? TSlides::kNavCompact : TSlides::kNavOpen;
    FView.StartSliding();
}

void TMFormCore::ToggleSettings() {
    FSlides.SettingsTarget = FSlides.SettingsOpen() ? 0 : TSlides::kSettingsOpen;
    FView.StartSliding();
}

void TMFormCore::OpenSettings() {
    FSlides.SettingsTarget = TSlides::kSettingsOpen;
    FView.StartSliding();
}

void TMFormCore::SetNavOpen(bool open) {
    FSlides.NavTarget = FSlides.NavWidth = open ? TSlides::kNavOpen : TSlides::kNavCompact;
}

int TMFormCore::ShownPort() const {
    if (Started() && FServer != nullptr && FServer->ListeningPort() > 0) return FServer->ListeningPort();
    return FSettings.Port();
}

TConnectInfo TMFormCore::ConnectInfo() const {
    if (FServer == nullptr) return TConnectInfo{};
    return FServer->ConnectInfo(ShownPort());
}

}  // namespace pellbox

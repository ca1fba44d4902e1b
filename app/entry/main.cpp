// Entry of the pellbox program. Without --console it opens the window (when a
// display is there); in the console it runs the process start-up (settings,
// connection counter, the terminal as log pane, server data module), the Start
// sequence, waits for a stop request (Ctrl+C, SIGTERM, the console closing)
// and shuts down in order.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
// (after the standard headers, which define __GLIBC__ where it applies)
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/ConsoleLogView.h"
#include "app/ProgramOptions.h"
#include "app/ConsolePassword.h"
#include "app/ConsoleSys.h"
#include "app/UsefulFuncs.h"
#include "config/AppPaths.h"
#include "config/ConfObj.h"
#include "controller/UConnectionCounter.h"
#include "controller/USrvDM.h"
#include "server/SimpleSFTPServerEx.h"
#if PELLBOX_HAS_WINDOW
#include "app/gui/WindowMain.h"
#endif

#ifndef PELLBOX_VERSION
#define PELLBOX_VERSION "0.0.0.0"
#endif
#ifndef PELLBOX_UPDATE_URL
#define PELLBOX_UPDATE_URL ""
#endif
#ifndef PELLBOX_DEFAULT_PASSWORD
#error "PELLBOX_DEFAULT_PASSWORD must be set by the build"
#endif

using namespace pellbox;

namespace {

int UsageError(const std::string& message) {
    std::fprintf(stderr, "pellbox: %s\nTry 'pellbox --help'.\n", message.c_str());
    return 2;
}

// Exit status of a console server whose port could not be listened on.
constexpr int kListenFailedStatus = 1;
// How long the console waits for the listening socket before it reports the
// server started anyway (a listen that fails ends the program instead).
constexpr int kListenWaitMs = 10000;
// Exit status of a start refused because the password is the factory default.
constexpr int kRefusedStatus = 2;

// Decides whether the window opens; says in one line why not when it cannot.
bool WindowWanted(const TProgramOptions& options) {
    if (options.Console) return false;
#if PELLBOX_HAS_WINDOW
    if (DisplayAvailable([](const char* name) { return static_cast<const char*>(std::getenv(name)); }))
        return true;
    std::fputs("pellbox: no display found (DISPLAY and WAYLAND_DISPLAY are unset); running in the console as with "
               "--console\n",
               stderr);
#else
    std::fputs("pellbox: this build has no window; running in the console as with --console\n", stderr);
#endif
    return false;
}

// While the console's password is the factory default, anyone who knows the
// default could log in: ask for a new one on a terminal, refuse otherwise.
// False when the start is refused (the message is written).
bool EnsureOwnPassword(const TuSrvConf& settings, std::optional<std::string>& password) {
    const bool isDefault = password ? *password == PELLBOX_DEFAULT_PASSWORD
                                    : settings.CheckPassword(PELLBOX_DEFAULT_PASSWORD);
    if (!isDefault) return true;
    if (!console::StdinIsTerminal()) {
        std::fputs("pellbox: the login password is still the factory default; set one with --password-prompt or "
                   "PELLBOX_PASSWORD to start the server\n",
                   stderr);
        return false;
    }
    std::fputs("pellbox: the login password is still the factory default; choose a new one.\n", stderr);
    std::string chosen, error;
    if (!ReadNewPassword(chosen, error)) {
        std::fprintf(stderr, "pellbox: password not set (%s); the server was not started\n", error.c_str());
        return false;
    }
    if (chosen == PELLBOX_DEFAULT_PASSWORD) {
        std::fputs("pellbox: the new password must differ from the factory default; the server was not started\n",
                   stderr);
        return false;
    }
    password = std::move(chosen);
    return true;
}

// The settings panel of the console: what the command line asked for.
struct TPanel {
    std::optional<std::string> User;
    std::optional<std::string> Password;
    std::optional<int> Port;
    std::optional<std::string> Root;

    void CopyInto(TuSrvConf& settings) const {
        if (User) settings.SetUsername(*User);
        if (Password) settings.SetPassword(*Password);
        if (Port) settings.SetPort(*Port);
        if (Root) settings.SetRoot(*Root);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Every connection is a thread; glibc would give the threads up to eight
    // allocator arenas per processor, each keeping its own freed memory after
    // a burst of connections. Two arenas serve the sessions just as well and
    // let the server return that memory (it trims once its sessions are gone).
    //
    // Blocks of 256 KiB and more (the queues of a fast transfer grow to
    // several MiB) are mapped on their own and go back to the system when
    // freed. Left to itself, glibc raises that threshold after the first such
    // block is freed, up to 32 MiB, and from then on keeps every queue's
    // memory in the arenas, where trimming cannot reach most of it.
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, 2);
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    // Stop requests are held from the start and taken by the main thread once
    // the server runs, so a stop request during start-up still ends in an
    // orderly shutdown.
    console::Prepare();

    TProgramOptions options;
    std::string error;
    if (!ParseProgramOptions(console::Arguments(argc, argv), options, error))
        return UsageError(error);
    if (options.Help) {
        std::fputs(ProgramHelpText().c_str(), stdout);
        return 0;
    }
    if (options.Version) {
        std::printf("pellbox %s\n", PELLBOX_VERSION);
        return 0;
    }
    [[maybe_unused]] const bool window = WindowWanted(options);
#if PELLBOX_HAS_WINDOW
    // The window has no read-only control: the switch belongs to the console.
    if (window && options.ReadOnly) return UsageError("--read-only works with --console only");
#endif

    TPanel panel;
    panel.User = options.User;
    panel.Port = options.Port;
    if (options.Root) {
        std::error_code ec;
        const auto root = std::filesystem::absolute(PathFromUtf8(*options.Root), ec);
        if (ec || !std::filesystem::is_directory(root, ec))
            return UsageError("the root folder '" + *options.Root + "' does not exist or is not a folder");
        panel.Root = PathToUtf8(root.lexically_normal());
    }
    std::optional<std::string> fromEnvironment = console::Environment("PELLBOX_PASSWORD");
    if (fromEnvironment && options.PasswordPrompt)
        return UsageError("give the password either through PELLBOX_PASSWORD or --password-prompt, not both");
    if (fromEnvironment) {
        if (fromEnvironment->empty()) return UsageError("PELLBOX_PASSWORD is set but empty");
        panel.Password = std::move(fromEnvironment);
        console::RemoveEnvironment("PELLBOX_PASSWORD");
    } else if (options.PasswordPrompt) {
        std::string password;
        if (!ReadNewPassword(password, error)) return UsageError("password not set: " + error);
        panel.Password = std::move(password);
    }

    // Process start-up: the settings object first.
    TuSrvConf settings;

#if PELLBOX_HAS_WINDOW
    if (window) {
        // The window shows the values given in its panel; Start and Close save them.
        panel.CopyInto(settings);
        TConnCounter counter;
        TWindowRun run;
        run.Settings = &settings;
        run.Counter = &counter;
        run.FileVersion = PELLBOX_VERSION;
        run.StartSwitch = options.StartSwitch;
        run.UpdateCheck = !options.NoUpdateCheck;
        const char* updateUrl = std::getenv("PELLBOX_UPDATE_URL");
        run.UpdateUrl = updateUrl != nullptr ? updateUrl : PELLBOX_UPDATE_URL;
        return RunWindow(argc, argv, run);
    }
#endif

    if (!EnsureOwnPassword(settings, panel.Password)) return kRefusedStatus;
    TConnCounter counter;
    TConsoleLogView view(stdout, console::StdoutShowsColours());
    auto dataModule = std::make_unique<TSrvDM>(settings, counter, &view);

    // A port that cannot be listened on ends the console program once its log
    // line is out: a server that accepts nobody is of no use here.
    static std::atomic<bool> listenFailed{false};
    auto logListenFailure = dataModule->Srv().OnListenFailed;
    dataModule->Srv().OnListenFailed = [logListenFailure](TSimpleSSHServer& sender, const std::string& address,
                                                          int port, int code, const std::string& reason) {
        if (logListenFailure) logListenFailure(sender, address, port, code, reason);
        listenFailed = true;
        console::RequestStop();
    };

    // Start.
    panel.CopyInto(settings);
    dataModule->SaveSettings();
    if (options.ReadOnly) dataModule->Srv().SetReadOnly(true);
    dataModule->StartServer();
    // The port is taken on the listening thread: the line that invites clients
    // waits until it is, so that nobody who reads it is turned away.
    for (int waited = 0; waited < kListenWaitMs && !listenFailed && dataModule->Srv().ListeningPort() == 0;
         waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!listenFailed) view.RawLog("# Server started, waiting for incoming connections...", clLogBlack);

    console::WaitForStopRequest();

    // Close: save, release the log, then the data module (which stops listening
    // and ends the sessions).
    dataModule->SaveSettings();
    view.Release();
    dataModule.reset();
    return listenFailed ? kListenFailedStatus : 0;
}

// Entry of the pellbox program. Without --console it opens the window (when a
// display is there); in the console it runs the process start-up (settings,
// connection counter, the terminal as log pane, server data module), the Start
// sequence, waits for a stop request (Ctrl+C, SIGTERM, the console closing)
// and shuts down in order.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

#include "app/ConnectInfo.h"
#include "app/ConsoleLogView.h"
#include "app/ProgramOptions.h"
#include "app/ConsolePassword.h"
#include "app/ConsoleSys.h"
#include "app/StartRules.h"
#include "app/UsefulFuncs.h"
#include "config/AppPaths.h"
#include "config/ConfObj.h"
#include "controller/UConnectionCounter.h"
#include "controller/USrvDM.h"
#include "crypto/CryptoCommon.h"
#include "server/SimpleSFTPServerEx.h"
#include "server/SocketSys.h"
#if PELLBOX_HAS_WINDOW
#include "app/WindowMain.h"
#endif

#ifndef PELLBOX_VERSION
#define PELLBOX_VERSION "0.0.0.0"
#endif
#ifndef PELLBOX_UPDATE_URL
#define PELLBOX_UPDATE_URL ""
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
    if (WindowCanOpen()) return true;
    std::fputs("pellbox: no display found (DISPLAY and WAYLAND_DISPLAY are unset); running in the console as with "
               "--console\n",
               stderr);
#else
    std::fputs("pellbox: this build has no window; running in the console as with --console\n", stderr);
#endif
    return false;
}

// While the console's password is the factory default, anyone who knows the
// default could log in: ask for a new one on a terminal, refuse otherwise (the
// window refuses its Start by the same rule). A settings file that could not
// be read leaves the factory password in place; that is said first.
// False when the start is refused (the message is written).
bool EnsureOwnPassword(const TuSrvConf& settings, TSecretText& password) {
    if (CheckStart(settings, password.View()) == TStartCheck::scReady) return true;
    if (settings.FileUnreadable())
        std::fprintf(stderr, "pellbox: the settings could not be loaded (%s); the file is kept as it is\n",
                     settings.LoadError().c_str());
    if (!console::StdinIsTerminal()) {
        std::fputs("pellbox: the login password is still the factory default; set one with --password-prompt or "
                   "PELLBOX_PASSWORD to start the server\n",
                   stderr);
        return false;
    }
    std::fputs("pellbox: the login password is still the factory default; choose a new one.\n", stderr);
    TSecretText chosen;
    std::string error;
    if (!ReadNewPassword(chosen, error)) {
        std::fprintf(stderr, "pellbox: password not set (%s); the server was not started\n", error.c_str());
        return false;
    }
    if (TuSrvConf::IsFactoryPassword(chosen.View())) {
        std::fputs("pellbox: the new password must differ from the factory default; the server was not started\n",
                   stderr);
        return false;
    }
    password = std::move(chosen);
    return true;
}

// The settings panel of the console: what the command line asked for.
// The password is wiped once it is stored.
struct TPanel {
    std::optional<std::string> User;
    TSecretText Password;  // empty: the stored one stays
    std::optional<int> Port;
    std::optional<std::string> Root;
    std::optional<std::string> AuthorizedKeys;

    void CopyInto(TuSrvConf& settings) {
        if (User) settings.SetUsername(*User);
        SetNewPassword(settings, Password);
        if (Port) settings.SetPort(*Port);
        if (Root) settings.SetRoot(*Root);
        if (AuthorizedKeys) settings.SetAuthorizedKeys(*AuthorizedKeys);
    }
};

// The text of the --authorized-keys file; false with the reason in error.
bool ReadAuthorizedKeysFile(const std::string& name, std::string& text, std::string& error) {
    constexpr std::uintmax_t kMaxSize = 1024 * 1024;
    const std::filesystem::path file = PathFromUtf8(name);
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec && size > kMaxSize) {
        error = "the authorized keys file '" + name + "' is larger than 1 MiB";
        return false;
    }
    std::string reason;
    switch (ReadWholeFile(file, text, &reason)) {
        case TFileRead::frRead: return true;
        case TFileRead::frMissing: reason = "it does not exist"; break;
        case TFileRead::frFailed: break;
    }
    error = "cannot read the authorized keys file '" + name + "': " + reason;
    return false;
}

// Takes the password from the environment variable and removes it there: the
// value is wiped in place first, which also clears it from the process's
// environment as the system shows it (/proc/<pid>/environ).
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
    // Every connection, open file and open listing takes a descriptor; a soft
    // limit of 1024 (a common default) would let a few clients take them all.
    // The server keeps its own budget of them (server/DescriptorBudget.h)
    // within the hard limit, so the soft one goes up to it, for the console
    // and the window alike.
    sys::RaiseDescriptorLimit();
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
    if (options.AuthorizedKeysFile) {
        std::string text;
        if (!ReadAuthorizedKeysFile(*options.AuthorizedKeysFile, text, error)) return UsageError(error);
        panel.AuthorizedKeys = std::move(text);
    }
    TSecretText fromEnvironment;
    const bool inEnvironment = console::TakeEnvironmentSecret("PELLBOX_PASSWORD", fromEnvironment);
    if (inEnvironment && options.PasswordPrompt)
        return UsageError("give the password either through PELLBOX_PASSWORD or --password-prompt, not both");
    if (inEnvironment) {
        if (fromEnvironment.Empty()) return UsageError("PELLBOX_PASSWORD is set but empty");
        panel.Password = std::move(fromEnvironment);
    } else if (options.PasswordPrompt) {
        if (!ReadNewPassword(panel.Password, error)) return UsageError("password not set: " + error);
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
    if (!listenFailed) {
        view.RawLog("# Server started, waiting for incoming connections...", clLogBlack);
        // Where clients connect and the host key they will be shown.
        const int port = dataModule->Srv().ListeningPort() > 0 ? dataModule->Srv().ListeningPort() : settings.Port();
        for (const std::string& line : ConnectInfoLines(CurrentConnectInfo(*dataModule, port)))
            view.RawLog(line, clLogBlack);
    }

    console::WaitForStopRequest();

    // Close: save, release the log, then the data module (which stops listening
    // and ends the sessions).
    dataModule->SaveSettings();
    view.Release();
    dataModule.reset();
    return listenFailed ? kListenFailedStatus : 0;
}

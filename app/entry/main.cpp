// Entry of the pellbox program. In the console it runs the process start-up
// (settings, connection counter, the terminal as log pane, server data module),
// the Start sequence, waits for SIGINT or SIGTERM and shuts down in order.

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ConsoleLogView.h"
#include "app/ConsoleOptions.h"
#include "app/ConsolePassword.h"
#include "config/ConfObj.h"
#include "controller/UConnectionCounter.h"
#include "controller/USrvDM.h"

#ifndef PELLBOX_VERSION
#define PELLBOX_VERSION "0.0.0"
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
    // Signals: SIGINT and SIGTERM are blocked from the start, in every thread, and
    // taken by the main thread with sigwait once the server runs, so a stop
    // request during start-up still ends in an orderly shutdown. A closed output
    // pipe is not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    TConsoleOptions options;
    std::string error;
    if (!ParseConsoleOptions(std::vector<std::string>(argv + 1, argv + argc), options, error))
        return UsageError(error);
    if (options.Help) {
        std::fputs(ConsoleHelpText().c_str(), stdout);
        return 0;
    }
    if (options.Version) {
        std::printf("pellbox %s\n", PELLBOX_VERSION);
        return 0;
    }
    if (!options.Console) return UsageError("this build has no window; run it with --console");

    TPanel panel;
    panel.User = options.User;
    panel.Port = options.Port;
    if (options.Root) {
        std::error_code ec;
        const auto root = std::filesystem::absolute(*options.Root, ec);
        if (ec || !std::filesystem::is_directory(root, ec))
            return UsageError("the root folder '" + *options.Root + "' does not exist or is not a folder");
        panel.Root = root.lexically_normal().string();
    }
    const char* fromEnvironment = std::getenv("PELLBOX_PASSWORD");
    if (fromEnvironment != nullptr && options.PasswordPrompt)
        return UsageError("give the password either through PELLBOX_PASSWORD or --password-prompt, not both");
    if (fromEnvironment != nullptr) {
        if (*fromEnvironment == '\0') return UsageError("PELLBOX_PASSWORD is set but empty");
        panel.Password = std::string(fromEnvironment);
        ::unsetenv("PELLBOX_PASSWORD");
    } else if (options.PasswordPrompt) {
        std::string password;
        if (!ReadNewPassword(password, error)) return UsageError("password not set: " + error);
        panel.Password = std::move(password);
    }

    // Process start-up, in the order of the window program.
    TuSrvConf settings;
    // Every installation starts with the same password: say so where the person
    // running the server sees it, without touching the log.
    if (!panel.Password && settings.CheckPassword(PELLBOX_DEFAULT_PASSWORD))
        std::fputs(
            "pellbox: warning: the login password is still the factory default; set one with "
            "--password-prompt or PELLBOX_PASSWORD\n",
            stderr);
    TConnCounter counter;
    TConsoleLogView view(stdout, ::isatty(STDOUT_FILENO) != 0);
    auto dataModule = std::make_unique<TSrvDM>(settings, counter, &view);

    // Start.
    panel.CopyInto(settings);
    dataModule->SaveSettings();
    dataModule->StartServer();
    view.RawLog("# Server started, waiting for incoming connections...", clLogBlack);

    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }

    // Close: save, release the log, then the data module (which stops listening
    // and ends the sessions).
    dataModule->SaveSettings();
    view.Release();
    dataModule.reset();
    return 0;
}

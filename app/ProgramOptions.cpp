#include "app/ConsoleOptions.h"

#include <charconv>

namespace pellbox {

namespace {

bool IsStartSwitch(const std::string& arg) {
    if (arg.size() != 6 || (arg[0] != '-' && arg[0] != '/')) return false;
    static const char word[] = "start";
    for (size_t i = 0; i < 5; ++i) {
        char c = arg[i + 1];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

}  // namespace

bool ParseConsoleOptions(const std::vector<std::string>& args, TConsoleOptions& options, std::string& error) {
    options = TConsoleOptions{};
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inlineValue;
        if (arg.rfind("--", 0) == 0) {
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        auto value = [&](std::string& out) {
            if (inlineValue) {
                out = *inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) {
                error = "option " + arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        auto noValue = [&] {
            if (inlineValue) error = "option " + arg + " takes no value";
            return !inlineValue;
        };

        if (arg == "--console") {
            if (!noValue()) return false;
            options.Console = true;
        } else if (arg == "--help" || arg == "-h") {
            if (!noValue()) return false;
            options.Help = true;
        } else if (arg == "--version") {
            if (!noValue()) return false;
            options.Version = true;
        } else if (arg == "--password-prompt") {
            if (!noValue()) return false;
            options.PasswordPrompt = true;
        } else if (arg == "--password") {
            error = "a password is never taken from the command line; use --password-prompt or PELLBOX_PASSWORD";
            return false;
        } else if (arg == "--root") {
            std::string v;
            if (!value(v)) return false;
            if (v.empty()) {
                error = "the root folder must not be empty";
                return false;
            }
            options.Root = v;
        } else if (arg == "--user") {
            std::string v;
            if (!value(v)) return false;
            if (v.empty()) {
                error = "the user name must not be empty";
                return false;
            }
            options.User = v;
        } else if (arg == "--port") {
            std::string v;
            if (!value(v)) return false;
            int port = 0;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
            if (ec != std::errc() || end != v.data() + v.size() || port < 1 || port > 65535) {
                error = "the port must be a number from 1 to 65535, not '" + v + "'";
                return false;
            }
            options.Port = port;
        } else if (IsStartSwitch(arg)) {
            options.StartSwitch = true;
        } else {
            error = "unknown option '" + args[i] + "'";
            return false;
        }
    }
    return true;
}

std::string ConsoleHelpText() {
    return R"(Usage: pellbox --console [options]

Pellbox! serves one folder over SFTP to one user. In the console it starts the
server at once and shows the activity log in the terminal; Ctrl+C (SIGINT) or
SIGTERM stops it, saving the settings first.

Options:
  --console            run in the terminal (required: this build has no window)
  --root DIR           folder that clients see as "/" (must exist)
  --port N             TCP port to listen on, 1 to 65535
  --user NAME          the one user name that may log in (case-sensitive)
  --password-prompt    set a new password: asked twice with echo off when stdin
                       is a terminal, otherwise read as one line from stdin
  -start, /start       accepted for compatibility; the console always starts
  --version            print the version and exit
  -h, --help           print this help and exit

The values given replace the stored settings and are saved, as pressing Start
in the settings panel would. Options not given keep the stored values.

Password: a password is never taken from the command line. To set one, either
use --password-prompt, or put it in the environment variable PELLBOX_PASSWORD
(it is removed from the environment right after it is read). Giving both is an
error. Without either, the stored password stays unchanged. Only a salted hash
of the password is stored. While the password is still the factory default,
every start prints a warning on stderr: set one before clients can reach it.

Settings: config.json in $XDG_CONFIG_HOME/Quorvex.me/Pellbox/ (default
~/.config/Quorvex.me/Pellbox/), with the user name, the password hash, the
port, the root folder and the server's host key (made on the first run).

Exit status: 0 after a normal stop, 2 for a usage error.
)";
}

}  // namespace pellbox

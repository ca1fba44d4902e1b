#include "app/ProgramOptions.h"

#include <charconv>

#include "app/UsefulFuncs.h"

namespace pellbox {

bool ParseProgramOptions(const std::vector<std::string>& args, TProgramOptions& options, std::string& error) {
    options = TProgramOptions{};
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
        auto nonEmptyValue = [&](std::optional<std::string>& out, const char* what) {
            std::string v;
            if (!value(v)) return false;
            if (v.empty()) {
                error = std::string(what) + " must not be empty";
                return false;
            }
            out = std::move(v);
            return true;
        };
        auto noValue = [&] {
            if (inlineValue) error = "option " + arg + " takes no value";
            return !inlineValue;
        };

        if (arg == "--console") {
            if (!noValue()) return false;
            options.Console = true;
        } else if (arg == "--no-update-check") {
            if (!noValue()) return false;
            options.NoUpdateCheck = true;
        } else if (arg == "--help" || arg == "-h") {
            if (!noValue()) return false;
            options.Help = true;
        } else if (arg == "--version") {
            if (!noValue()) return false;
            options.Version = true;
        } else if (arg == "--read-only") {
            if (!noValue()) return false;
            options.ReadOnly = true;
        } else if (arg == "--password-prompt") {
            if (!noValue()) return false;
            options.PasswordPrompt = true;
        } else if (arg == "--password") {
            error = "a password is never taken from the command line; use --password-prompt or PELLBOX_PASSWORD";
            return false;
        } else if (arg == "--root") {
            if (!nonEmptyValue(options.Root, "the root folder")) return false;
        } else if (arg == "--user") {
            if (!nonEmptyValue(options.User, "the user name")) return false;
        } else if (arg == "--authorized-keys") {
            if (!nonEmptyValue(options.AuthorizedKeysFile, "the authorized keys file")) return false;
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

std::string ProgramHelpText() {
    return R"(Usage: pellbox [options]
       pellbox --console [options]

Pellbox! serves one folder over SFTP to one user.

Without --console it opens its window: the activity log, a navigation bar with
Start and Exit, and a settings panel with the root folder, the port, the user
name and the password. Start saves the panel and starts the server; closing
the window saves the panel and stops it. On a machine without a display
(neither DISPLAY nor WAYLAND_DISPLAY set) it says so in one line on stderr and
runs as with --console.

With --console it starts the server at once and shows the activity log in the
terminal; Ctrl+C (SIGINT) or SIGTERM stops it, saving the settings first.

Options:
  --console            run in the terminal instead of the window
  --root DIR           folder that clients see as "/" (must exist)
  --port N             TCP port to listen on, 1 to 65535
  --user NAME          the one user name that may log in (case-sensitive)
  --authorized-keys FILE
                       public keys that may log in as the user besides the
                       password: OpenSSH authorized_keys lines (ssh-ed25519,
                       ecdsa-sha2-nistp256/384/521, ssh-rsa; no options),
                       read at start and stored in the settings; an empty
                       file removes the stored keys
  --read-only          (console) clients may list and download but not upload,
                       delete, rename or make folders; for this run only, not
                       stored in the settings
  --password-prompt    set a new password: asked twice with echo off when stdin
                       is a terminal, otherwise read as one line from stdin
  -start, /start       the window presses Start by itself shortly after it
                       opens (any case); the console always starts
  --no-update-check    the window does not ask the maker's version server for
                       a newer version
  --version            print the version and exit
  -h, --help           print this help and exit

The values given replace the stored settings, as typing them into the settings
panel would: the console saves them at start, the window shows them in its
panel. Options not given keep the stored values.

Password: a password is never taken from the command line. To set one, either
use --password-prompt, or put it in the environment variable PELLBOX_PASSWORD
(it is wiped and removed from the environment right after it is read). Giving
both is an error. Without either, the stored password stays unchanged. Only a
salted hash of the password is stored. The server never runs with the
factory default password: while it is still the password, the console asks
for a new one when stdin is a terminal and refuses to start otherwise; the
window's Start (and -start) opens the settings panel and waits for one.

Update check: shortly after the window opens it fetches the newest version
number from the maker's version server; the environment variable
PELLBOX_UPDATE_URL replaces the address built in.

Settings: config.json in $XDG_CONFIG_HOME/Quorvex.me/Pellbox/ (default
~/.config/Quorvex.me/Pellbox/), with the user name, the password hash, the
port, the root folder, the authorized public keys and the server's host key (made on the first run). The
window's position and size are kept in Quorvex.me/Pellbox.conf there too.

Exit status: 0 after a normal stop, 1 when the console server cannot listen on
its port, 2 for a usage error or a refused start.
)";
}

}  // namespace pellbox

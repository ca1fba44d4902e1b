#pragma once
// Command line of the pellbox program.

#include <optional>
#include <string>
#include <vector>

namespace pellbox {

struct TProgramOptions {
    bool Console = false;         // --console: run in the terminal instead of the window
    bool NoUpdateCheck = false;   // --no-update-check: the window asks for no newer version
    bool Help = false;            // --help / -h
    bool Version = false;         // --version
    bool PasswordPrompt = false;  // --password-prompt: read a new password
    bool ReadOnly = false;        // --read-only: clients may list and download only (console; not stored)
    bool StartSwitch = false;     // -start or /start, any case: the window presses Start by itself
                                  // (the console always starts)
    std::optional<std::string> Root;
    std::optional<std::string> User;
    std::optional<int> Port;
    // --authorized-keys FILE: the public keys that may log in (OpenSSH
    // authorized_keys lines), read at start and stored in the settings.
    std::optional<std::string> AuthorizedKeysFile;
};

// Parses the arguments after the program name. False with a message in error for
// unknown options, missing values and invalid ones (a port outside 1..65535, an
// empty user name or root folder). "--name=value" and "--name value" both work.
bool ParseProgramOptions(const std::vector<std::string>& args, TProgramOptions& options, std::string& error);

// The --help text.
std::string ProgramHelpText();

}  // namespace pellbox

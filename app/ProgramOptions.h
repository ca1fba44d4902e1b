#pragma once
// Command line of the pellbox program.

#include <optional>
#include <string>
#include <vector>

namespace pellbox {

struct TConsoleOptions {
    bool Console = false;         // --console: run in the terminal
    bool Help = false;            // --help / -h
    bool Version = false;         // --version
    bool PasswordPrompt = false;  // --password-prompt: read a new password
    bool StartSwitch = false;     // -start / /start (the window's start switch; the console always starts)
    std::optional<std::string> Root;
    std::optional<std::string> User;
    std::optional<int> Port;
};

// Parses the arguments after the program name. False with a message in error for
// unknown options, missing values and invalid ones (a port outside 1..65535, an
// empty user name or root folder). "--name=value" and "--name value" both work.
bool ParseConsoleOptions(const std::vector<std::string>& args, TConsoleOptions& options, std::string& error);

// The --help text.
std::string ConsoleHelpText();

}  // namespace pellbox

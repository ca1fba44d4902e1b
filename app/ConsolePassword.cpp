#include "app/ConsolePassword.h"

#include <cstdio>

#include "app/ConsoleSys.h"

namespace pellbox {

bool ReadNewPassword(std::string& password, std::string& error) {
    password.clear();
    const bool terminal = console::StdinIsTerminal();
    console::TConsolePrompt prompt(terminal);
    if (!terminal) {
        if (!prompt.ReadLine(password)) {
            error = prompt.Interrupted() ? "interrupted" : "no password line on standard input";
            return false;
        }
    } else {
        std::string again;
        std::fputs("New password: ", stderr);
        std::fflush(stderr);
        const bool first = prompt.ReadLine(password);
        bool second = false;
        if (first) {
            std::fputs("Repeat the password: ", stderr);
            std::fflush(stderr);
            second = prompt.ReadLine(again);
        }
        if (!first || !second) {
            error = prompt.Interrupted() ? "interrupted" : "no password entered";
            password.clear();
            return false;
        }
        if (password != again) {
            error = "the two passwords differ";
            password.clear();
            return false;
        }
    }
    if (password.empty()) {
        error = "the password must not be empty";
        return false;
    }
    return true;
}

}  // namespace pellbox

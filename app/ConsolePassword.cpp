#include "app/ConsolePassword.h"

#include <cstdio>

#include "app/ConsoleSys.h"

namespace pellbox {

bool ReadNewPassword(TSecretText& password, std::string& error) {
    password.Clear();
    const bool terminal = console::StdinIsTerminal();
    console::TConsolePrompt prompt(terminal);
    if (!terminal) {
        if (!prompt.ReadLine(password)) {
            error = prompt.Interrupted() ? "interrupted" : "no password line on standard input";
            return false;
        }
    } else {
        TSecretText again;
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
            password.Clear();
            return false;
        }
        if (!password.Equals(again.View())) {
            error = "the two passwords differ";
            password.Clear();
            return false;
        }
    }
    if (password.Empty()) {
        error = "the password must not be empty";
        return false;
    }
    return true;
}

}  // namespace pellbox

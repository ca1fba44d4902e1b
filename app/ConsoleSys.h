#pragma once
// The console program's platform layer: the terminal, the environment, the
// command line and the requests to stop. ConsoleSysPosix.cpp (signals,
// termios) and ConsoleSysWin.cpp (console modes, SetConsoleCtrlHandler) are
// the two sides; the build compiles the one of its platform.

#include <memory>
#include <string>
#include <vector>

#include "config/SecretText.h"

namespace pellbox::console {

// Called first thing in main, before any other thread starts. From then on
// the requests to stop (Ctrl+C; SIGTERM on POSIX; closing the console window,
// logging off and shutting down on Windows) are held for WaitForStopRequest
// (or end a running TConsolePrompt) instead of ending the process, and a closed
// output pipe is not a reason to die. Windows: the console reads and writes UTF-8.
void Prepare();

// The program's arguments after its name, as UTF-8.
std::vector<std::string> Arguments(int argc, char** argv);

// Takes a secret out of the environment: true when the variable is set (value
// then holds it as UTF-8, perhaps empty). The variable is removed from the
// process's environment (and so from its children's), and the process's own
// copy of its text is wiped where the system lets that be done.
bool TakeEnvironmentSecret(const char* name, TSecretText& value);

// Whether standard input is a terminal (a console on Windows).
bool StdinIsTerminal();
// Whether standard output is a terminal that shows the 24-bit colour escapes
// (on Windows a console, whose escape processing this switches on).
bool StdoutShowsColours();

// Waits until a stop request arrives (at once when one arrived already).
void WaitForStopRequest();
// Makes a stop request from inside the program (any thread).
void RequestStop();

// Reading lines from standard input while a stop request may interrupt. With
// `hidden` and a terminal on stdin, typed characters are not shown while the
// prompt exists (the line break still is). One prompt at a time, on the main
// thread.
class TConsolePrompt {
public:
    explicit TConsolePrompt(bool hidden);
    ~TConsolePrompt();
    TConsolePrompt(const TConsolePrompt&) = delete;
    TConsolePrompt& operator=(const TConsolePrompt&) = delete;

    // One line without its line break (CR LF or LF). False (line empty) on end
    // of input, a read error, a line over 4096 bytes or a stop request. What was
    // read leaves no copy behind but the answer.
    bool ReadLine(TSecretText& line);
    // Whether a stop request ended a read.
    bool Interrupted() const;

    struct TState;

private:
    std::unique_ptr<TState> FState;
};

}  // namespace pellbox::console

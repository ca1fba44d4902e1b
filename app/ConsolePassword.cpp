#include "app/ConsolePassword.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "crypto/CryptoCommon.h"

namespace pellbox {

namespace {

volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void OnPromptSignal(int) { gInterrupted = 1; }

// The longest line a prompt takes.
constexpr size_t kMaxLine = 4096;

// Reads up to a line break. False on end of input, a read error, a signal or a
// line longer than kMaxLine. The line's buffer is reserved once, so it never
// moves and leaves no copy behind.
bool ReadLine(int fd, TSecretText& line) {
    line.Clear();
    line.Reserve(kMaxLine + 1);
    char c = 0;
    bool complete = false;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR && !gInterrupted) continue;
        if (n <= 0 || gInterrupted) break;
        if (c == '\n') {
            complete = true;
            break;
        }
        line.Append(c);
        if (line.Size() > kMaxLine) break;
    }
    SecureZero(&c, sizeof c);
    if (!complete) {
        line.Clear();
        return false;
    }
    if (!line.Empty() && line.View().back() == '\r') line.Assign(line.View().substr(0, line.Size() - 1));
    return true;
}

// Switches terminal echo off and back on, also when the read is interrupted.
class TEchoOff {
public:
    explicit TEchoOff(int fd) : FFd(fd) {
        if (::tcgetattr(fd, &FSaved) == 0) {
            termios quiet = FSaved;
            quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
            quiet.c_lflag |= ECHONL;
            FActive = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~TEchoOff() {
        if (FActive) ::tcsetattr(FFd, TCSAFLUSH, &FSaved);
    }
    TEchoOff(const TEchoOff&) = delete;
    TEchoOff& operator=(const TEchoOff&) = delete;

private:
    int FFd;
    termios FSaved{};
    bool FActive = false;
};

// SIGINT and SIGTERM end the prompt instead of the process, so echo comes back.
// They are let through only while the prompt runs (the program keeps them blocked
// otherwise and takes them with sigwait).
class TPromptSignals {
public:
    TPromptSignals() {
        gInterrupted = 0;
        struct sigaction sa {};
        sa.sa_handler = OnPromptSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the read returns EINTR
        ::sigaction(SIGINT, &sa, &FOldInt);
        ::sigaction(SIGTERM, &sa, &FOldTerm);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        ::pthread_sigmask(SIG_UNBLOCK, &stop, &FOldMask);
    }
    ~TPromptSignals() {
        ::pthread_sigmask(SIG_SETMASK, &FOldMask, nullptr);
        ::sigaction(SIGINT, &FOldInt, nullptr);
        ::sigaction(SIGTERM, &FOldTerm, nullptr);
    }
    TPromptSignals(const TPromptSignals&) = delete;
    TPromptSignals& operator=(const TPromptSignals&) = delete;

private:
    struct sigaction FOldInt {};
    struct sigaction FOldTerm {};
    sigset_t FOldMask{};
};

}  // namespace

bool ReadNewPassword(TSecretText& password, std::string& error) {
    password.Clear();
    TPromptSignals signals;
    if (!::isatty(STDIN_FILENO)) {
        if (!ReadLine(STDIN_FILENO, password)) {
            error = gInterrupted ? "interrupted" : "no password line on standard input";
            return false;
        }
    } else {
        TSecretText again;
        {
            TEchoOff quiet(STDIN_FILENO);
            std::fputs("New password: ", stderr);
            std::fflush(stderr);
            const bool first = ReadLine(STDIN_FILENO, password);
            bool second = false;
            if (first) {
                std::fputs("Repeat the password: ", stderr);
                std::fflush(stderr);
                second = ReadLine(STDIN_FILENO, again);
            }
            if (!first || !second) {
                error = gInterrupted ? "interrupted" : "no password entered";
                password.Clear();
                return false;
            }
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

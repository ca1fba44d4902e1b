// POSIX side of the console layer (see ConsoleSys.h): SIGINT and SIGTERM are
// blocked in every thread and taken by the main thread with sigwait, or let
// through to end a prompt; the terminal's echo is switched off with termios.

#include "app/ConsoleSys.h"
#include "crypto/CryptoCommon.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace pellbox::console {

namespace {

pthread_t gMainThread;

// The longest line a prompt takes.
constexpr size_t kMaxLine = 4096;

sigset_t StopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    return stop;
}

volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void OnPromptSignal(int) { gInterrupted = 1; }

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
        const sigset_t stop = StopSignals();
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

void Prepare() {
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    gMainThread = pthread_self();
}

std::vector<std::string> Arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

bool TakeEnvironmentSecret(const char* name, TSecretText& value) {
    value.Clear();
    char* text = std::getenv(name);
    if (text == nullptr) return false;
    const size_t length = std::strlen(text);
    value.Assign(std::string_view(text, length));
    SecureZero(text, length);
    ::unsetenv(name);
    return true;
}

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

bool StdoutShowsColours() { return ::isatty(STDOUT_FILENO) != 0; }

void WaitForStopRequest() {
    const sigset_t stop = StopSignals();
    int received = 0;
    while (sigwait(&stop, &received) != 0) {
    }
}

void RequestStop() { pthread_kill(gMainThread, SIGTERM); }

// Signals first, so that echo is back before they are blocked again.
struct TConsolePrompt::TState {
    TPromptSignals Signals;
    std::unique_ptr<TEchoOff> Echo;
};

TConsolePrompt::TConsolePrompt(bool hidden) : FState(std::make_unique<TState>()) {
    if (hidden && StdinIsTerminal()) FState->Echo = std::make_unique<TEchoOff>(STDIN_FILENO);
}

TConsolePrompt::~TConsolePrompt() = default;

bool TConsolePrompt::ReadLine(TSecretText& line) {
    // The line's buffer is reserved once, so it never moves and leaves no copy behind.
    line.Clear();
    line.Reserve(kMaxLine + 1);
    char c = 0;
    bool complete = false;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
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

bool TConsolePrompt::Interrupted() const { return gInterrupted != 0; }

}  // namespace pellbox::console

// Windows side of the console layer (see ConsoleSys.h). Ctrl+C, Ctrl+Break,
// closing the console window, logging off and shutting down reach a console
// control handler, which only sets the stop event; the main thread takes it.
// A prompt reads a console with ReadConsoleW (echo switched off through the
// console mode) and anything else (a pipe, a file) on a reader thread, so
// that a stop request can end it either way.

#include "wire/WindowsApi.h"
#include <shellapi.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/ConsoleSys.h"
#include "crypto/CryptoCommon.h"
#include "wire/TextUTF16.h"

namespace pellbox::console {

namespace {

constexpr size_t kMaxLine = 4096;
// How long the system lets a handler of the close, log-off and shutdown
// events hold the process before it ends it (5 s); the handler waits a little
// less for the orderly shutdown.
constexpr DWORD kCloseGraceMs = 4500;
// How long a cancelled read of standard input may take to end.
constexpr DWORD kCancelGraceMs = 1000;

// Manual-reset, set by the first stop request and left set.
HANDLE StopEvent() {
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

// Set when the program ends (a control handler may be waiting for it).
HANDLE DoneEvent() {
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

std::atomic<bool> gStopRequested{false};

void MarkStopRequested() {
    gStopRequested = true;
    ::SetEvent(StopEvent());
}

BOOL WINAPI OnConsoleControl(DWORD type) {
    MarkStopRequested();
    // For these the process ends when the handler returns: give the main
    // thread the time to save the settings and close the log first.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        ::WaitForSingleObject(DoneEvent(), kCloseGraceMs);
    return TRUE;
}

// The console's output code page before Prepare; the console is shared with
// the shell that started the program and gets it back at the end.
UINT gSavedOutputCodePage = 0;

// At the end of the program: gives the console its code page back and tells a
// waiting control handler that the program has finished.
struct TDoneAtExit {
    ~TDoneAtExit() {
        if (gSavedOutputCodePage != 0) ::SetConsoleOutputCP(gSavedOutputCodePage);
        ::SetEvent(DoneEvent());
    }
} gDoneAtExit;

bool IsConsole(HANDLE h, DWORD& mode) { return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode); }

HANDLE StdIn() { return ::GetStdHandle(STD_INPUT_HANDLE); }

}  // namespace

void Prepare() {
    StopEvent();
    DoneEvent();
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    // What the program writes is UTF-8.
    gSavedOutputCodePage = ::GetConsoleOutputCP();
    ::SetConsoleOutputCP(CP_UTF8);
}

std::vector<std::string> Arguments(int argc, char** argv) {
    std::vector<std::string> out;
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : out;
    for (int i = 1; i < count; ++i) {
        std::string arg;
        // An argument that is not valid UTF-16 keeps what converted, and
        // fails where it is used as a name.
        WideToUtf8(wide[i], arg);
        out.push_back(std::move(arg));
    }
    ::LocalFree(wide);
    return out;
}

bool TakeEnvironmentSecret(const char* name, TSecretText& value) {
    value.Clear();
    std::wstring wideName;
    if (!Utf8ToWide(name, wideName)) return false;
    const DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    std::vector<wchar_t> wide(size + 1, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wideName.c_str(), wide.data(), static_cast<DWORD>(wide.size()));
    std::string utf8;
    utf8.reserve(size_t(got) * 3 + 1);
    if (got < wide.size() && WideToUtf8(std::wstring_view(wide.data(), got), utf8)) value.Assign(utf8);
    SecureZero(utf8.data(), utf8.size());
    SecureZero(wide.data(), wide.size() * sizeof(wchar_t));
    ::SetEnvironmentVariableW(wideName.c_str(), nullptr);
    // The C run time keeps a copy of its own.
    ::_wputenv_s(wideName.c_str(), L"");
    return true;
}

bool StdinIsTerminal() {
    DWORD mode = 0;
    return IsConsole(StdIn(), mode);
}

bool StdoutShowsColours() {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!IsConsole(out, mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void WaitForStopRequest() { ::WaitForSingleObject(StopEvent(), INFINITE); }

void RequestStop() { MarkStopRequested(); }

// ---------------------------------------------------------------------------
// TConsolePrompt

struct TConsolePrompt::TState {
    bool Console = false;
    DWORD SavedMode = 0;
    bool ModeChanged = false;
    bool Interrupted = false;
};

TConsolePrompt::TConsolePrompt(bool hidden) : FState(std::make_unique<TState>()) {
    DWORD mode = 0;
    FState->Console = IsConsole(StdIn(), mode);
    if (FState->Console && hidden) {
        FState->SavedMode = mode;
        FState->ModeChanged = ::SetConsoleMode(StdIn(), (mode & ~ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT |
                                                            ENABLE_PROCESSED_INPUT) != 0;
    }
}

TConsolePrompt::~TConsolePrompt() {
    if (FState->ModeChanged) ::SetConsoleMode(StdIn(), FState->SavedMode);
}

namespace {

// Reads a console line as UTF-16; false on end of input, an error, a line
// over kMaxLine or Ctrl+C (which ends the read with nothing). The buffers are
// fixed in size and wiped, so no copy of the line stays behind.
bool ReadConsoleLine(TSecretText& line, bool echoOff) {
    std::vector<wchar_t> wide(kMaxLine + 2);
    size_t used = 0;
    bool complete = false;
    while (used < wide.size()) {
        DWORD got = 0;
        if (!::ReadConsoleW(StdIn(), wide.data() + used, static_cast<DWORD>(wide.size() - used), &got, nullptr) ||
            got == 0)
            break;
        const size_t before = used;
        used += got;
        const auto end = std::find(wide.begin() + std::ptrdiff_t(before), wide.begin() + std::ptrdiff_t(used), L'\n');
        if (end != wide.begin() + std::ptrdiff_t(used)) {
            used = size_t(end - wide.begin());
            complete = true;
            break;
        }
    }
    if (complete && used > 0 && wide[used - 1] == L'\r') --used;
    std::string utf8;
    utf8.reserve(used * 3 + 1);
    const bool ok = complete && WideToUtf8(std::wstring_view(wide.data(), used), utf8) && utf8.size() <= kMaxLine;
    if (ok) line.Assign(utf8);
    SecureZero(utf8.data(), utf8.size());
    SecureZero(wide.data(), wide.size() * sizeof(wchar_t));
    // The line break typed while echo was off has not been shown.
    if (complete && echoOff) std::fputs("\n", stderr);
    return ok;
}

// What the reader thread of ReadStreamLine shares with its caller; it outlives
// the caller when the read cannot be cancelled.
struct TStreamLine {
    TSecretText Collected;
    bool Complete = false;
    HANDLE Done = nullptr;
    ~TStreamLine() {
        if (Done != nullptr) ::CloseHandle(Done);
    }
};

// Reads one line from a pipe or file on its own thread, so that the calling
// thread can wait for the line and for a stop request at once. A stop request
// cancels the thread's read; where the system cannot cancel a read of a pipe
// (wine), the thread is left to end with the process, which the stop request
// is about to end anyway.
bool ReadStreamLine(TSecretText& line, bool& interrupted) {
    auto shared = std::make_shared<TStreamLine>();
    shared->Collected.Reserve(kMaxLine + 1);
    shared->Done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (shared->Done == nullptr) return false;
    std::thread reader([shared] {
        for (;;) {
            char c = 0;
            DWORD got = 0;
            if (!::ReadFile(StdIn(), &c, 1, &got, nullptr) || got == 0) break;
            if (c == '\n') {
                shared->Complete = true;
                break;
            }
            shared->Collected.Append(c);
            SecureZero(&c, sizeof c);
            if (shared->Collected.Size() > kMaxLine) break;
        }
        ::SetEvent(shared->Done);
    });
    const HANDLE waitFor[2] = {shared->Done, StopEvent()};
    if (::WaitForMultipleObjects(2, waitFor, FALSE, INFINITE) != WAIT_OBJECT_0) {
        interrupted = true;
        ::CancelSynchronousIo(static_cast<HANDLE>(pthread_gethandle(reader.native_handle())));
        if (::WaitForSingleObject(shared->Done, kCancelGraceMs) != WAIT_OBJECT_0) {
            reader.detach();
            return false;
        }
    }
    reader.join();
    if (interrupted || !shared->Complete) return false;
    const std::string_view collected = shared->Collected.View();
    line.Assign(collected.ends_with('\r') ? collected.substr(0, collected.size() - 1) : collected);
    shared->Collected.Clear();
    return true;
}

}  // namespace

bool TConsolePrompt::ReadLine(TSecretText& line) {
    line.Clear();
    if (gStopRequested) {
        FState->Interrupted = true;
        return false;
    }
    bool ok;
    if (FState->Console) {
        ok = ReadConsoleLine(line, FState->ModeChanged);
        // The control handler runs on a thread of its own: Ctrl+C ended the
        // read, its request may still be on the way.
        if (!ok && ::GetLastError() == ERROR_OPERATION_ABORTED) ::WaitForSingleObject(StopEvent(), 100);
        FState->Interrupted = gStopRequested;
    } else {
        ok = ReadStreamLine(line, FState->Interrupted);
    }
    if (!ok || FState->Interrupted) line.Clear();
    return ok && !FState->Interrupted;
}

bool TConsolePrompt::Interrupted() const { return FState->Interrupted; }

}  // namespace pellbox::console

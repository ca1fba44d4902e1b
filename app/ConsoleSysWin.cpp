// Windows side of the console layer (see ConsoleSys.h). Ctrl+C, Ctrl+Break,
// closing the console window, logging off and shutting down reach a console
// control handler, which only sets the stop event; the main thread takes it.
// A prompt reads a console with ReadConsoleW (echo switched off through the
// console mode) and anything else (a pipe, a file) on a reader thread, so
// that a stop request can end it either way.

#include "wire/WindowsApi.h"
#include <shellapi.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <thread>

#include "app/ConsoleSys.h"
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

std::optional<std::string> Environment(const char* name) {
    std::wstring wideName;
    if (!Utf8ToWide(name, wideName)) return std::nullopt;
    const DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    if (got >= size) return std::nullopt;
    value.resize(got);
    std::string text;
    WideToUtf8(value, text);
    return text;
}

void RemoveEnvironment(const char* name) {
    std::wstring wideName;
    if (!Utf8ToWide(name, wideName)) return;
    ::SetEnvironmentVariableW(wideName.c_str(), nullptr);
    // The C run time keeps a copy of its own.
    ::_wputenv_s(wideName.c_str(), L"");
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

// Reads a console line by line as UTF-16; false on end of input, an error or
// Ctrl+C (which ends the read with nothing).
bool ReadConsoleLine(std::string& line, bool echoOff) {
    std::wstring wide;
    for (;;) {
        wchar_t chunk[256];
        DWORD got = 0;
        if (!::ReadConsoleW(StdIn(), chunk, 256, &got, nullptr) || got == 0) return false;
        wide.append(chunk, got);
        if (const size_t end = wide.find(L'\n'); end != std::wstring::npos) {
            wide.resize(end);
            break;
        }
        if (wide.size() > kMaxLine) return false;
    }
    // The line break typed while echo was off has not been shown.
    if (echoOff) std::fputs("\n", stderr);
    if (!wide.empty() && wide.back() == L'\r') wide.pop_back();
    return WideToUtf8(wide, line) && line.size() <= kMaxLine;
}

// What the reader thread of ReadStreamLine shares with its caller; it outlives
// the caller when the read cannot be cancelled.
struct TStreamLine {
    std::string Collected;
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
bool ReadStreamLine(std::string& line, bool& interrupted) {
    auto shared = std::make_shared<TStreamLine>();
    shared->Done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (shared->Done == nullptr) return false;
    std::thread reader([shared] {
        for (;;) {
            char c;
            DWORD got = 0;
            if (!::ReadFile(StdIn(), &c, 1, &got, nullptr) || got == 0) break;
            if (c == '\n') {
                shared->Complete = true;
                break;
            }
            shared->Collected += c;
            if (shared->Collected.size() > kMaxLine) break;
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
    std::string& collected = shared->Collected;
    if (!collected.empty() && collected.back() == '\r') collected.pop_back();
    line = std::move(collected);
    return true;
}

}  // namespace

bool TConsolePrompt::ReadLine(std::string& line) {
    line.clear();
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
    if (!ok) line.clear();
    return ok && !FState->Interrupted;
}

bool TConsolePrompt::Interrupted() const { return FState->Interrupted; }

}  // namespace pellbox::console

#pragma once
// The update check's request on Windows: one HTTP GET of the version file
// through WinHTTP on a worker thread, with the fixed user agent, no redirects
// followed and an overall limit of the given time. The answer goes through
// VersionFromAnswer; the completion is posted to a window as a message and
// never after Cancel.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/win/WinUi.h"

namespace pellbox::win {

class TUpdateCheckWin {
public:
    // The message posted to the window when the check ends; its LPARAM is a
    // std::optional<std::string>* that the window takes over (TakeResult).
    static constexpr UINT kDoneMessage = WM_APP + 2;

    TUpdateCheckWin() = default;
    ~TUpdateCheckWin() { Cancel(); }
    TUpdateCheckWin(const TUpdateCheckWin&) = delete;
    TUpdateCheckWin& operator=(const TUpdateCheckWin&) = delete;

    // Starts the request; false (and no message) when the address is not an
    // http or https address or a check ran already.
    bool Start(const std::string& url, int timeoutMs, HWND window);
    // Stops a running check and waits for its thread; no message comes after.
    void Cancel();

    // The result carried by a kDoneMessage (frees it).
    static std::optional<std::string> TakeResult(LPARAM lParam);

    // What the worker thread and Cancel share.
    struct TShared {
        std::mutex Lock;
        void* Session = nullptr;  // the WinHTTP session; Cancel closes it to end a waiting request
        HWND Window = nullptr;    // where the completion goes
        bool Cancelled = false;
    };
    // The request step on its own (the worker thread runs it): the newest
    // version, or nothing.
    static std::optional<std::string> Fetch(const std::wstring& url, int timeoutMs, TShared& shared);

private:
    std::thread FThread;
    TShared FShared;
};

}  // namespace pellbox::win

#include "app/win/UpdateCheckWin.h"

#include <winhttp.h>

#include <vector>

#include "app/UsefulFuncs.h"

namespace pellbox::win {

namespace {

// A WinHTTP handle, closed with the object (unless taken by Cancel before).
struct THttpHandle {
    HINTERNET Handle = nullptr;
    ~THttpHandle() {
        if (Handle != nullptr) WinHttpCloseHandle(Handle);
    }
};

}  // namespace

std::optional<std::string> TUpdateCheckWin::Fetch(const std::wstring& url, int timeoutMs, TShared& shared) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    wchar_t host[256] = {}, path[2048] = {};
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 2048;
    parts.dwSchemeLength = 1;
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || parts.dwHostNameLength == 0) return std::nullopt;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;

    const std::wstring agent = [] {
        std::wstring wide;
        for (const char* c = kUpdateUserAgent; *c != '\0'; ++c) wide.push_back(static_cast<wchar_t>(*c));
        return wide;
    }();
    THttpHandle session;
    session.Handle = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
    if (session.Handle == nullptr) return std::nullopt;
    {
        std::lock_guard lock(shared.Lock);
        if (shared.Cancelled) return std::nullopt;
        shared.Session = session.Handle;
    }
    // Runs before the session closes, whatever happens below: the session is
    // taken back, unless Cancel closed it already.
    struct TForget {
        TShared& Shared;
        THttpHandle& Session;
        ~TForget() {
            std::lock_guard lock(Shared.Lock);
            if (Shared.Session == nullptr) Session.Handle = nullptr;
            Shared.Session = nullptr;
        }
    } forget{shared, session};
    WinHttpSetTimeouts(session.Handle, timeoutMs, timeoutMs, timeoutMs, timeoutMs);

    THttpHandle connection;
    connection.Handle = WinHttpConnect(session.Handle, host, parts.nPort, 0);
    if (connection.Handle == nullptr) return std::nullopt;
    THttpHandle request;
    request.Handle = WinHttpOpenRequest(connection.Handle, L"GET", path, nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (request.Handle == nullptr) return std::nullopt;
    // The answer of the address asked counts, not one it sends us on to.
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request.Handle, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
    if (!WinHttpSendRequest(request.Handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.Handle, nullptr))
        return std::nullopt;
    DWORD status = 0, statusSize = sizeof status;
    if (!WinHttpQueryHeaders(request.Handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    // A version text is short: a longer answer is not read further.
    std::string body;
    char buffer[64];
    while (body.size() <= kUpdateBodyLimit) {
        DWORD got = 0;
        if (!WinHttpReadData(request.Handle, buffer, sizeof buffer, &got)) return std::nullopt;
        if (got == 0) break;
        body.append(buffer, got);
    }
    return VersionFromAnswer(static_cast<int>(status), body);
}

bool TUpdateCheckWin::Start(const std::string& url, int timeoutMs, HWND window) {
    if (FThread.joinable()) return false;
    const std::wstring wideUrl = Wide(url);
    if (wideUrl.rfind(L"http://", 0) != 0 && wideUrl.rfind(L"https://", 0) != 0) return false;
    {
        std::lock_guard lock(FShared.Lock);
        FShared.Window = window;
    }
    FThread = std::thread([this, wideUrl, timeoutMs] {
        auto result = std::make_unique<std::optional<std::string>>(Fetch(wideUrl, timeoutMs, FShared));
        std::lock_guard lock(FShared.Lock);
        if (!FShared.Cancelled &&
            PostMessageW(FShared.Window, kDoneMessage, 0, reinterpret_cast<LPARAM>(result.get())))
            result.release();
    });
    return true;
}

void TUpdateCheckWin::Cancel() {
    {
        std::lock_guard lock(FShared.Lock);
        FShared.Cancelled = true;
        // Closing the session ends a request that waits for the network.
        if (FShared.Session != nullptr) WinHttpCloseHandle(static_cast<HINTERNET>(FShared.Session));
        FShared.Session = nullptr;
    }
    if (FThread.joinable()) FThread.join();
}

std::optional<std::string> TUpdateCheckWin::TakeResult(LPARAM lParam) {
    std::unique_ptr<std::optional<std::string>> result(reinterpret_cast<std::optional<std::string>*>(lParam));
    return result ? *result : std::nullopt;
}

}  // namespace pellbox::win

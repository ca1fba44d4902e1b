#include "WinTestSupport.h"

#include <zlib.h>

#include <cstdio>
#include <vector>

#include "app/win/WinUi.h"
#include "config/AppPaths.h"
#include "config/UserStore.h"

namespace pellbox::wintest {

win::TMFormWinOptions TWinRig::Quiet() {
    win::TMFormWinOptions options;
    options.UpdateCheck = false;
    return options;
}

TWinRig::TWinRig(win::TMFormWinOptions options, bool ownPassword) {
    FSettings = std::make_unique<TuSrvConf>(FDir / "config.json");
    if (ownPassword) FSettings->SetPassword("stored secret");
    FSettings->SetRoot(PathToUtf8(FDir.Path()));
    FServer.Settings = FSettings.get();
    FForm = std::make_unique<win::TMFormWin>(*FSettings, std::move(options));
    FForm->SetServer(&FServer);
    // Web addresses and the folder dialog stay inside the test.
    FForm->OnOpenUrl = [](const std::string&) {};
    FForm->OnBrowseFolder = [](const std::string&) { return std::string(); };
}

TWinRig::~TWinRig() {
    if (FForm) {
        FForm->CloseSteps();
        FForm->SetServer(nullptr);
        FForm.reset();
    }
    Pump(10);
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    // One message at a time: a state that lasts one step (a slide under way)
    // is seen too.
    while (!done()) {
        if (GetTickCount64() > end) return false;
        MSG message;
        if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        } else {
            Sleep(2);
        }
    }
    return true;
}

void Pump(int ms) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms);
    PumpUntil([&] { return GetTickCount64() >= end; }, ms + 1000);
}

void ClearPlacement() {
    const std::wstring key = std::wstring(kUserStoreKey) + L"\\" + win::Wide(win::TMFormWin::kPlacementGroup);
    RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

std::string TextOf(HWND control) { return win::WindowTextUtf8(control); }

TOneAnswerHttp::TOneAnswerHttp(int status, std::string body) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    int length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    FListen = static_cast<intptr_t>(listener);
    FThread = std::thread([this, listener, status, body] {
        SOCKET peer = accept(listener, nullptr, nullptr);
        if (peer == INVALID_SOCKET) return;
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int got = recv(peer, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            head.append(buffer, static_cast<size_t>(got));
        }
        {
            std::lock_guard lock(FLock);
            FRequest = head;
        }
        const std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        send(peer, answer.data(), static_cast<int>(answer.size()), 0);
        shutdown(peer, SD_SEND);
        Sleep(100);
        closesocket(peer);
    });
}

TOneAnswerHttp::~TOneAnswerHttp() {
    closesocket(static_cast<SOCKET>(FListen));
    if (FThread.joinable()) FThread.join();
    WSACleanup();
}

std::string TOneAnswerHttp::Request() {
    std::lock_guard lock(FLock);
    return FRequest;
}

namespace {

void Chunk(std::string& out, const char* kind, const std::string& data) {
    auto be32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
    };
    be32(static_cast<uint32_t>(data.size()));
    const std::string body = std::string(kind, 4) + data;
    out += body;
    be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

bool SaveWindowPicture(HWND window, const std::string& file) {
    RECT client;
    GetClientRect(window, &client);
    const int w = client.right, h = client.bottom;
    if (w <= 0 || h <= 0) return false;
    HDC source = GetDC(window);
    HDC memory = CreateCompatibleDC(source);
    BITMAPINFO info{};
    info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, source, 0, 0, SRCCOPY);
    SelectObject(memory, old);
    std::string raw;
    raw.reserve(static_cast<size_t>(h) * (static_cast<size_t>(w) * 3 + 1));
    const auto* pixels = static_cast<const unsigned char*>(bits);
    for (int y = 0; y < h; ++y) {
        raw.push_back('\0');
        for (int x = 0; x < w; ++x) {
            const unsigned char* p = pixels + (static_cast<size_t>(y) * w + x) * 4;
            raw.push_back(static_cast<char>(p[2]));
            raw.push_back(static_cast<char>(p[1]));
            raw.push_back(static_cast<char>(p[0]));
        }
    }
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(window, source);
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 9) != Z_OK)
        return false;
    packed.resize(packedSize);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    for (uint32_t v : {static_cast<uint32_t>(w), static_cast<uint32_t>(h)})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((v >> shift) & 0xFF));
    header += std::string("\x08\x02\x00\x00\x00", 5);
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", packed);
    Chunk(png, "IEND", "");
    FILE* out = _wfopen(win::Wide(file).c_str(), L"wb");
    if (out == nullptr) return false;
    const bool ok = fwrite(png.data(), 1, png.size(), out) == png.size();
    return fclose(out) == 0 && ok;
}

}  // namespace pellbox::wintest

#pragma once
// Helpers of the Win32 window's tests: a settings object in a folder of its
// own, a stand-in for the server data module, a message pump that waits for
// a condition, a one-answer HTTP server on the loopback address, and the
// window's picture as a PNG file.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/MFormCore.h"
#include "app/win/MFormWin.h"
#include "common/TempDir.h"
#include "config/ConfObj.h"
#include "controller/USessionMonitor.h"

namespace pellbox::wintest {

// The server data module as far as the window sees it: counts saves and
// starts, and "listens" on the port it is given once started.
struct TFakeServer : IServerControl {
    TuSrvConf* Settings = nullptr;
    std::atomic<int> Saves{0}, Starts{0};
    int PortWhenStarted = 50022;
    void SaveSettings() override {
        ++Saves;
        if (Settings) Settings->Save();
    }
    void StartServer() override { ++Starts; }
    int ListeningPort() const override { return Starts > 0 ? PortWhenStarted : 0; }
    TConnectInfo ConnectInfo(int port) const override {
        return TConnectInfo{port, {"192.0.2.7", "127.0.0.1"}, "SHA256:9aO7O/bCl8NxecWcI6vrjJrDEdiH58bB954yOG1j3/M"};
    }
    TSessionMonitor Monitor;
    TSessionMonitor* Sessions() override { return &Monitor; }
};

// A window over fresh settings (in a temporary folder) and a fake server.
class TWinRig {
public:
    explicit TWinRig(win::TMFormWinOptions options = Quiet(), bool ownPassword = false);
    ~TWinRig();
    static win::TMFormWinOptions Quiet();

    win::TMFormWin& Form() { return *FForm; }
    TuSrvConf& Settings() { return *FSettings; }
    TFakeServer& Server() { return FServer; }
    const std::filesystem::path& Folder() const { return FDir.Path(); }

private:
    test::TempDir FDir;
    std::unique_ptr<TuSrvConf> FSettings;
    TFakeServer FServer;
    std::unique_ptr<win::TMFormWin> FForm;
};

// Dispatches the thread's messages until `done` answers true or the time is up.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000);
// Dispatches for a while.
void Pump(int ms);

// Forgets the stored window placement (as on a first start).
void ClearPlacement();

// A control's text.
std::string TextOf(HWND control);

// Serves one HTTP request on 127.0.0.1 (a free port) with the given status
// and body, and keeps the request's head.
class TOneAnswerHttp {
public:
    TOneAnswerHttp(int status, std::string body);
    ~TOneAnswerHttp();
    int Port() const { return FPort; }
    // The request's head once it arrived (empty before).
    std::string Request();

private:
    intptr_t FListen = -1;
    int FPort = 0;
    std::thread FThread;
    std::mutex FLock;
    std::string FRequest;
};

// Writes the window's client area as a PNG; false on failure.
bool SaveWindowPicture(HWND window, const std::string& file);

}  // namespace pellbox::wintest

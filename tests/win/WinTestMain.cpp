// The Win32 window's test program. With --screenshot <file.png> it draws the
// window as a user sees it after a few connections (panel and bar open) and
// keeps the picture instead of running the tests.

#include <gtest/gtest.h>

#include <objbase.h>

#include <cstring>

#include "WinTestSupport.h"
#include "controller/USrvDMLogView.h"

using namespace pellbox;
using namespace pellbox::wintest;

namespace {

int Screenshot(const char* file) {
    ClearPlacement();
    TWinRig rig(TWinRig::Quiet(), true);
    win::TMFormWin& form = rig.Form();
    form.Show();
    const std::pair<const char*, uint32_t> lines[] = {
        {"# Initializing...", clLogBlack},
        {"# Using server key: 3b:7d:91:0e:c4:52:18:aa:6f:e2:09:5b:d7:31:84:c0:11:2e:7a:f6", clLogBlack},
        {"# Server started, waiting for incoming connections...", clLogBlack},
        {"# Connection from 192.0.2.7, active connections: 192.0.2.7", clLogBlack},
        {"  * kex: curve25519-sha256,diffie-hellman-group-exchange-sha256", clLogBlack},
        {"> Login attempt: user \"user\", method password", clLogRequest},
        {"< Login accepted: user \"user\"", clLogSuccess},
        {"> Subsystem request: sftp", clLogRequest},
        {"< Subsystem granted: sftp", clLogSuccess},
        {"> [1] OPENDIR /", clLogRequest},
        {"< [1] OPENDIR /: ok", clLogSuccess},
        {"> [1] OPEN /report 2024.pdf (read)", clLogRequest},
        {"< [1] OPEN /report 2024.pdf: ok", clLogSuccess},
        {"> [1] REMOVE /locked.txt", clLogRequest},
        {"< [1] REMOVE /locked.txt: permission denied", clLogRefusal},
        {"# Generating a new host key...", clLogPurple},
        {"# [1] SFTP session closed: 1.2 MiB down, 0 B up", clLogBlack},
    };
    for (const auto& [text, color] : lines) form.RawLog(text, color);
    form.Start();
    SendMessageW(form.Control(win::TMFormWin::idSettings), BM_CLICK, 0, 0);
    SendMessageW(GetDlgItem(form.Control(win::TMFormWin::idNav), win::TMFormWin::idNav), BM_CLICK, 0, 0);
    PumpUntil([&] { return !form.Core().Slides().Moving() && form.LogLineCount() >= 18; });
    Pump(500);
    const bool ok = SaveWindowPicture(form.Handle(), file);
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", file);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (argc == 3 && std::strcmp(argv[1], "--screenshot") == 0) return Screenshot(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The window program on Windows: COM for the folder dialog, the Win32 window,
// the server data module, the message loop, the console's stop requests and
// the shutdown order.

#include "app/win/WinUi.h"
#include <objbase.h>

#include <atomic>
#include <memory>
#include <thread>

#include "app/ConsoleSys.h"
#include "app/SrvDMControl.h"
#include "app/WindowMain.h"
#include "app/win/MFormWin.h"
#include "controller/USrvDM.h"

namespace pellbox {

bool WindowCanOpen() { return true; }

int RunWindow(int, char**, const TWindowRun& run) {
    // Started from Explorer or the Start menu, the console program gets a
    // console of its own: the window needs none, so it goes. A console shared
    // with a shell (started from cmd.exe) stays that shell's.
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    int status = 0;
    {
        win::TMFormWinOptions options;  // the version comes from the version resource
        options.StartSwitch = run.StartSwitch;
        options.UpdateCheck = run.UpdateCheck;
        options.UpdateUrl = run.UpdateUrl;
        win::TMFormWin form(*run.Settings, options);
        // The data module's creation already writes its first lines into the window.
        auto dataModule = std::make_unique<TSrvDM>(*run.Settings, *run.Counter, &form);
        TSrvDMControl control(*dataModule);
        form.SetServer(&control);
        form.Show();
        // Ctrl+C or Ctrl+Break in the console it was started from, logging off
        // and shutting down (held since the program started) close the window
        // like its close box.
        std::atomic<bool> looping{true};
        std::thread stopWatch([&] {
            console::WaitForStopRequest();
            if (looping) PostMessageW(form.Handle(), WM_CLOSE, 0, 0);
        });
        status = win::RunMessageLoop(form);
        looping = false;
        console::RequestStop();
        stopWatch.join();
        // The Close steps ran when the window closed; this covers an end of the
        // loop without a close. Then the data module (the server stops
        // listening and its sessions end), then the window.
        form.CloseSteps();
        form.SetServer(nullptr);
        dataModule.reset();
    }
    if (SUCCEEDED(com)) CoUninitialize();
    return status;
}

}  // namespace pellbox

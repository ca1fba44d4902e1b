#pragma once
// The window program's part of the process: the application object, the main
// window, the server data module, the message loop and the shutdown order.
// Free of toolkit types, so the entry calls it without the toolkit's headers:
// app/gui/WindowMain.cpp runs the Qt window, app/win/WindowMainWin.cpp the
// Win32 one.

#include <string>

namespace pellbox {

class TuSrvConf;
class TConnCounter;

struct TWindowRun {
    TuSrvConf* Settings = nullptr;     // created and loaded before the window
    TConnCounter* Counter = nullptr;   // created after the settings, before the window
    std::string FileVersion;           // four numbers (Windows reads its version resource instead)
    bool StartSwitch = false;
    bool UpdateCheck = true;
    std::string UpdateUrl;
};

// Whether a window can be opened here: on Windows always; with Qt when a
// display is named in the environment (see DisplayAvailable).
bool WindowCanOpen();

// Runs the window until it is closed (or, on POSIX, SIGINT/SIGTERM closes it,
// which the caller blocks in every thread beforehand). Answers the exit status.
int RunWindow(int argc, char** argv, const TWindowRun& run);

}  // namespace pellbox

#pragma once
// The window program's part of the process: the application object, the main
// window, the server data module, the message loop and the shutdown order.
// Free of Qt types, so the entry can call it without the toolkit's headers.

#include <string>

namespace pellbox {

class TuSrvConf;
class TConnCounter;

struct TWindowRun {
    TuSrvConf* Settings = nullptr;     // created and loaded before the window
    TConnCounter* Counter = nullptr;   // created after the settings, before the window
    std::string FileVersion;           // four numbers
    bool StartSwitch = false;
    bool UpdateCheck = true;
    std::string UpdateUrl;
};

// Runs the window until it is closed (or SIGINT/SIGTERM closes it, which the
// caller blocks in every thread beforehand). Answers the exit status.
int RunWindow(int argc, char** argv, const TWindowRun& run);

}  // namespace pellbox

#include "app/WindowMain.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <cstdlib>
#include <memory>

#include "app/UsefulFuncs.h"
#include "app/gui/UMain.h"
#include "controller/USrvDM.h"

namespace pellbox {

namespace {

// SIGINT and SIGTERM, blocked in every thread, arrive as a readable descriptor
// on the window's thread and close the window like its close box.
class TStopSignals {
public:
    TStopSignals() {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        FFd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~TStopSignals() {
        FNotifier.reset();
        if (FFd >= 0) ::close(FFd);
    }
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    void OnSignal(QWidget* window) {
        if (FFd < 0) return;
        FNotifier = std::make_unique<QSocketNotifier>(FFd, QSocketNotifier::Read);
        QObject::connect(FNotifier.get(), &QSocketNotifier::activated, window, [this, window] {
            signalfd_siginfo info;
            while (::read(FFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            window->close();
        });
    }

private:
    int FFd = -1;
    std::unique_ptr<QSocketNotifier> FNotifier;
};

}  // namespace

bool WindowCanOpen() {
    return DisplayAvailable([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

int RunWindow(int argc, char** argv, const TWindowRun& run) {
    QApplication application(argc, argv);
    QApplication::setOrganizationName("Quorvex.me");
    QApplication::setApplicationName("Pellbox");

    TMFormOptions options;
    options.FileVersion = run.FileVersion;
    options.StartSwitch = run.StartSwitch;
    options.UpdateCheck = run.UpdateCheck;
    options.UpdateUrl = run.UpdateUrl;
    TMForm form(*run.Settings, options);
    // The data module's creation already writes its first lines into the window.
    auto dataModule = std::make_unique<TSrvDM>(*run.Settings, *run.Counter, &form);
    form.SetDataModule(dataModule.get());

    TStopSignals signals;
    signals.OnSignal(&form);

    form.show();
    const int status = QApplication::exec();

    // The Close steps already ran when the window was closed; this covers an end
    // of the loop without a close. Then the data module (the server stops
    // listening and its sessions end), then the window.
    form.CloseSteps();
    form.SetDataModule(nullptr);
    dataModule.reset();
    return status;
}

}  // namespace pellbox

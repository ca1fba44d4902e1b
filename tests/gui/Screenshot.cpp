// The screenshots kept with the build: the window with the navigation bar and
// the settings panel open, the server started, the restart notice and an update
// notice showing, and a few log lines in each colour; and the Sessions page
// with two paramiko clients, one of them uploading.

#include <QGuiApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QTcpServer>
#include <QTest>

#include <cstdio>

#include "GuiTestSupport.h"
#include "server/SimpleSFTPServerEx.h"

namespace pellbox::test {

namespace {

// Saves the window as it is on the screen (the X server's picture; the
// widget's own drawing elsewhere).
int SaveWindow(TMForm& form, const std::string& file) {
    QPixmap shot;
    if (QScreen* screen = form.screen(); screen != nullptr && QGuiApplication::platformName() == "xcb")
        shot = screen->grabWindow(form.winId());
    if (shot.isNull()) shot = form.grab();
    if (shot.isNull() || !shot.save(QString::fromStdString(file), "PNG")) {
        std::fprintf(stderr, "screenshot: could not write %s\n", file.c_str());
        return 1;
    }
    std::printf("screenshot: %s (%d x %d, platform %s)\n", file.c_str(), shot.width(), shot.height(),
                qPrintable(QGuiApplication::platformName()));
    return 0;
}

// Shows the window at the screenshots' place and size, the navigation bar open.
bool ShowForScreenshot(TMForm& form) {
    form.resize(880, 660);
    form.move(0, 0);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) {
        std::fprintf(stderr, "screenshot: the window was never shown\n");
        return false;
    }
    form.ToggleNav();
    return true;
}

}  // namespace

int TakeScreenshot(const std::string& file) {
    TVersionServer server;
    server.Answer(200, "0.2.0");
    TMFormOptions options;
    options.FileVersion = "0.1.0.0";
    options.UpdateUrl = server.Url();
    options.StartSwitch = true;
    TFormRig rig(options);
    TMForm& form = rig.Form();
    bool checked = false;
    form.OnUpdateCheckDone = [&checked] { checked = true; };
    // A port the server can take, shown in the panel as a person would pick one.
    {
        QTcpServer probe;
        probe.listen(QHostAddress::Any, 0);
        rig.Settings().SetPort(probe.serverPort());
    }
    if (!ShowForScreenshot(form)) return 1;
    if (!WaitUntil([&] { return checked && form.Started() && form.NavWidth() == 200 && form.SettingsWidth() == 250; })) {
        std::fprintf(stderr, "screenshot: the window did not reach its state\n");
        return 1;
    }
    // A change after Start shows the restart notice.
    form.findChild<QLineEdit*>("edUser")->setText("anna.smith");

    const uint32_t colors[] = {clLogBlack, clLogRequest, clLogSuccess, clLogRefusal};
    const char* session[] = {
        "# Incoming connection from: 127.0.0.1",
        "> Authentication attempt: anna (Password)",
        "< Login accepted: anna",
        "> Shell requested",
        "< Shell refused",
        "> [1] Directory listing: /",
        "< [1] Directory listing: / (12 entries)",
        "# Connection from 127.0.0.1 closed [0 connections still active]",
    };
    const uint32_t sessionColors[] = {colors[0], colors[1], colors[2], colors[1], colors[3], colors[1], colors[2], colors[0]};
    for (size_t i = 0; i < std::size(session); ++i) form.RawLog(session[i], sessionColors[i]);
    if (!WaitUntil([&] { return LastPaneLine(form) == session[std::size(session) - 1]; })) return 1;
    Spin(300);
    return SaveWindow(form, file);
}

int TakeSessionsScreenshot(const std::string& file) {
    TMFormOptions options;
    options.FileVersion = "0.1.0.0";
    options.UpdateCheck = false;
    options.StartSwitch = true;
    TFormRig rig(options);
    TMForm& form = rig.Form();
    if (!ShowForScreenshot(form)) return 1;
    if (!WaitUntil([&] { return form.Started() && rig.DataModule()->Srv().ListeningPort() > 0 && form.NavWidth() == 200; })) {
        std::fprintf(stderr, "screenshot: the server did not start\n");
        return 1;
    }
    form.ToggleSessions();
    const int port = rig.DataModule()->Srv().ListeningPort();

    // One client that only looked around, one that uploads a file piece by piece.
    TSftpClientProcess idle(port, "anna", "rig password");
    TSftpClientProcess uploader(port, "anna", "rig password");
    const int idlePort = idle.Login();
    const int uploaderPort = uploader.Login();
    if (idlePort == 0 || uploaderPort == 0 || uploader.Ask("open holiday-photos.tar") != "opened") {
        std::fprintf(stderr, "screenshot: the clients did not log in: %s %s\n", idle.Output().c_str(),
                     uploader.Output().c_str());
        return 1;
    }
    // A few seconds of upload, so that the rate has been measured.
    for (int piece = 0; piece < 12; ++piece) {
        if (uploader.Ask("write 262144").rfind("wrote ", 0) != 0) {
            std::fprintf(stderr, "screenshot: the upload failed: %s\n", uploader.Output().c_str());
            return 1;
        }
        Spin(250);
    }
    const std::string row = "127.0.0.1:" + std::to_string(uploaderPort);
    if (SessionCell(form, row, TSessionsTable::colRate).rfind("up ", 0) != 0) {
        std::fprintf(stderr, "screenshot: the page shows no upload rate\n");
        return 1;
    }
    return SaveWindow(form, file);
}

}  // namespace pellbox::test

// The screenshot kept with the build: the window with the navigation bar and
// the settings panel open, the server started, the restart notice and an update
// notice showing, and a few log lines in each colour.

#include <QGuiApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QTcpServer>
#include <QTest>

#include <cstdio>

#include "GuiTestSupport.h"

namespace pellbox::test {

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
    form.resize(880, 660);
    form.move(0, 0);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) {
        std::fprintf(stderr, "screenshot: the window was never shown\n");
        return 1;
    }
    form.ToggleNav();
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

}  // namespace pellbox::test

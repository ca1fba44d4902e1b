// The update check against a version server on loopback: which answers count,
// the request itself, time-out, refused connection, and closing the window
// while the answer is still on its way.

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "GuiTestSupport.h"
#include "app/MakerLinks.h"

using namespace pellbox;
using namespace pellbox::test;

namespace {

TMFormOptions CheckingAt(const std::string& url) {
    TMFormOptions options;
    options.FileVersion = "2.0.0.40";
    options.UpdateUrl = url;
    return options;
}

struct TOutcome {
    bool done = false;
    QString label;
    QColor color;
    bool updateAvail = false;
    bool panelOpen = false;
};

// Shows the window and waits for the check's completion.
TOutcome RunCheck(TFormRig& rig) {
    TOutcome outcome;
    TMForm& form = rig.Form();
    form.OnUpdateCheckDone = [&outcome] { outcome.done = true; };
    form.show();
    EXPECT_TRUE(WaitUntil([&] { return outcome.done; }));
    auto* label = Child<QLabel>(form, "lbVer");
    outcome.label = label->text();
    outcome.color = label->palette().color(QPalette::WindowText);
    outcome.updateAvail = form.UpdateAvail();
    outcome.panelOpen = form.SettingsOpen();
    return outcome;
}

}  // namespace

TEST(UpdateCheck, Answers) {
    struct Case {
        int status;
        QByteArray body;
        const char* label;  // null: nothing changes
    } cases[] = {
        {200, "2.0.0", nullptr},
        {200, "2.1.0", "2.0.0 -> 2.1.0"},
        {200, "2.1.0\r\n", "2.0.0 -> 2.1.0"},
        {200, "  2.1.0\n", "2.0.0 -> 2.1.0"},
        {200, "1.9.9", "2.0.0 -> 1.9.9"},
        {200, "2.0.0.41", "2.0.0 -> 2.0.0.41"},
        {200, "0.0.0.0", nullptr},
        {200, "", nullptr},
        {404, "", nullptr},
        {404, "<html><body>Not Found</body></html>", nullptr},
        {404, "2.1.0", nullptr},
        {500, "2.1.0", nullptr},
        {302, "", nullptr},
        {200, "<html>2.1.0</html>", nullptr},
        {200, QByteArray(40, '1'), nullptr},
        {200, QByteArray(100000, '9'), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " '" + c.body.left(40).toStdString() + "'");
        TVersionServer server;
        server.Answer(c.status, c.body);
        TFormRig rig(CheckingAt(server.Url()), false);
        const TOutcome outcome = RunCheck(rig);
        EXPECT_EQ(server.Requests(), 1);
        if (c.label == nullptr) {
            EXPECT_EQ(outcome.label, "2.0.0");
            EXPECT_NE(outcome.color, QColor(Qt::red));
            EXPECT_FALSE(outcome.updateAvail);
            EXPECT_FALSE(outcome.panelOpen);
        } else {
            EXPECT_EQ(outcome.label, c.label);
            EXPECT_EQ(outcome.color, QColor(Qt::red));
            EXPECT_TRUE(outcome.updateAvail);
            EXPECT_TRUE(outcome.panelOpen);
        }
    }
}

TEST(UpdateCheck, RequestLineAndUserAgent) {
    TVersionServer server;
    server.Answer(200, "2.0.0");
    TFormRig rig(CheckingAt(server.Url()), false);
    RunCheck(rig);
    const QByteArray request = server.LastRequest();
    EXPECT_TRUE(request.startsWith("GET /PellboxVer.txt HTTP/1.1\r\n")) << request.toStdString();
    EXPECT_TRUE(request.contains(
        "\r\nUser-Agent: Mozilla/3.0 (compatible; Windows; U; Windows NT 5.1; en-US) QPellbox/1.0\r\n"))
        << request.toStdString();
}

TEST(UpdateCheck, AfterANoticeTheLabelLeadsToTheDownloadPage) {
    TVersionServer server;
    server.Answer(200, "2.1.0");
    TFormRig rig(CheckingAt(server.Url()), false);
    const TOutcome outcome = RunCheck(rig);
    ASSERT_TRUE(outcome.updateAvail);
    TMForm& form = rig.Form();
    ASSERT_TRUE(WaitUntil([&] { return form.SettingsWidth() == 250; })) << "the panel slides open";
    QTest::mouseClick(Child<QLabel>(form, "lbVer"), Qt::LeftButton);
    EXPECT_EQ(rig.Opened, std::vector<std::string>{maker::kDownloadPage});
}

TEST(UpdateCheck, TimeOutChangesNothing) {
    TVersionServer server;
    server.StaySilent();
    TMFormOptions options = CheckingAt(server.Url());
    EXPECT_EQ(options.UpdateTimeoutMs, 10000);
    options.UpdateTimeoutMs = 300;  // the test's own patience
    TFormRig rig(options, false);
    const TOutcome outcome = RunCheck(rig);
    EXPECT_EQ(server.Requests(), 1);
    EXPECT_EQ(outcome.label, "2.0.0");
    EXPECT_FALSE(outcome.updateAvail);
    EXPECT_FALSE(outcome.panelOpen);
    // An answer after the time-out is not taken any more.
    server.AnswerHeld(200, "2.1.0");
    Spin(100);
    EXPECT_EQ(Child<QLabel>(rig.Form(), "lbVer")->text(), "2.0.0");
}

TEST(UpdateCheck, RefusedConnectionChangesNothing) {
    TFormRig rig(CheckingAt(RefusingUrl()), false);
    const TOutcome outcome = RunCheck(rig);
    EXPECT_EQ(outcome.label, "2.0.0");
    EXPECT_FALSE(outcome.updateAvail);
    EXPECT_FALSE(outcome.panelOpen);
}

TEST(UpdateCheck, ClosingTheWindowDuringASlowAnswerIsSafe) {
    TVersionServer server;
    server.StaySilent();
    bool done = false;
    {
        TFormRig rig(CheckingAt(server.Url()), false);
        rig.Form().OnUpdateCheckDone = [&done] { done = true; };
        rig.Form().show();
        ASSERT_TRUE(WaitUntil([&] { return server.Requests() == 1; }));
        rig.Form().close();
        server.AnswerHeld(200, "2.1.0");
        Spin(100);
        EXPECT_FALSE(done);
        EXPECT_EQ(Child<QLabel>(rig.Form(), "lbVer")->text(), "2.0.0");
    }
    // The window is gone while the server still holds the connection.
    TVersionServer slow;
    slow.StaySilent();
    {
        TFormRig rig(CheckingAt(slow.Url()), false);
        rig.Form().OnUpdateCheckDone = [&done] { done = true; };
        rig.Form().show();
        ASSERT_TRUE(WaitUntil([&] { return slow.Requests() == 1; }));
    }
    slow.AnswerHeld(200, "2.1.0");
    Spin(100);
    EXPECT_FALSE(done);
}

TEST(UpdateCheck, SwitchedOffOrWithoutAddressNoRequestIsMade) {
    TVersionServer server;
    server.Answer(200, "2.1.0");
    TMFormOptions off = CheckingAt(server.Url());
    off.UpdateCheck = false;
    off.StartSwitch = true;  // pressed right after the check would have started
    TFormRig rig(off, false);
    rig.Form().show();
    ASSERT_TRUE(WaitUntil([&] { return rig.Form().Started(); }));
    Spin(200);
    EXPECT_EQ(server.Requests(), 0);
    EXPECT_EQ(Child<QLabel>(rig.Form(), "lbVer")->text(), "2.0.0");

    for (const char* url : {"", "not an address", "ftp://127.0.0.1/PellboxVer.txt"}) {
        TMFormOptions bad = CheckingAt(url);
        bad.StartSwitch = true;
        TFormRig other(bad, false);
        other.Form().show();
        ASSERT_TRUE(WaitUntil([&] { return other.Form().Started(); })) << url;
        EXPECT_EQ(Child<QLabel>(other.Form(), "lbVer")->text(), "2.0.0") << url;
    }
}

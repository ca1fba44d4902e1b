// Start never serves with the factory password: the window refuses, opens the
// settings panel, marks the password field and logs one line; the start switch
// meets the same refusal and the window then waits for a password and a press
// of Start. A settings file that cannot be read is logged and kept, and its
// factory values never serve either. The password field is emptied once its
// password is stored.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include "GuiTestSupport.h"
#include "app/StartRules.h"
#include "server/SimpleSFTPServerEx.h"

using namespace pellbox;
using namespace pellbox::test;

namespace {

TMFormOptions Quiet(bool startSwitch = false) {
    TMFormOptions options;
    options.FileVersion = "2.0.0.40";
    options.UpdateCheck = false;
    options.StartSwitch = startSwitch;
    return options;
}

TRigSettings FactoryPassword() {
    TRigSettings start;
    start.OwnPassword = false;
    return start;
}

QString Caption(TMForm& form) { return Child<QPushButton>(form, "btnStart")->accessibleName(); }

int LinesWith(TMForm& form, const std::string& text) {
    int n = 0;
    for (const auto& line : PaneLines(form)) n += line.Text == text ? 1 : 0;
    return n;
}

bool Marked(TMForm& form) { return Child<QLineEdit>(form, "edPass")->property("missing").toBool(); }

// The window stays ready and serves nothing; the panel is open with the
// password field marked, and the refusal is logged once per press, in orange.
void ExpectRefused(TFormRig& rig, int refusals) {
    TMForm& form = rig.Form();
    auto* start = Child<QPushButton>(form, "btnStart");
    EXPECT_EQ(Caption(form), "Start");
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(start->isChecked());
    EXPECT_FALSE(form.Started());
    EXPECT_FALSE(rig.DataModule()->Srv().Active());
    EXPECT_EQ(rig.DataModule()->Srv().ListeningPort(), 0);
    EXPECT_TRUE(form.SettingsOpen());
    EXPECT_TRUE(WaitUntil([&] { return form.SettingsWidth() == TMForm::kSettingsOpen; }));
    EXPECT_TRUE(Marked(form));
    EXPECT_EQ(Child<QLineEdit>(form, "edPass")->placeholderText(), "A password must be set");
    EXPECT_TRUE(WaitUntil([&] { return LinesWith(form, kPasswordMustBeSetLine) == refusals; }));
    const auto lines = PaneLines(form);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().Text, kPasswordMustBeSetLine);
    EXPECT_EQ(lines.back().Color, QColor(255, 87, 51));
    EXPECT_EQ(LinesWith(form, "# Server started, waiting for incoming connections..."), 0);
}

// Types a password of one's own and presses Start: now the server starts.
void StartWithOwnPassword(TFormRig& rig) {
    TMForm& form = rig.Form();
    Child<QLineEdit>(form, "edPass")->setText("own secret");
    EXPECT_FALSE(Marked(form)) << "typing clears the mark";
    QTest::mouseClick(Child<QPushButton>(form, "btnStart"), Qt::LeftButton);
    EXPECT_EQ(Caption(form), "Started");
    EXPECT_TRUE(form.Started());
    ASSERT_TRUE(WaitUntil([&] { return rig.DataModule()->Srv().ListeningPort() > 0; }));
    EXPECT_TRUE(rig.Settings().CheckPassword("own secret"));
    EXPECT_FALSE(rig.Settings().PasswordIsFactoryDefault());
}

}  // namespace

TEST(MForm, StartWithTheFactoryPasswordIsRefused) {
    // The field left empty (the stored password is the factory default), or
    // the factory password typed into it.
    for (const char* typed : {"", "brindocka"}) {
        SCOPED_TRACE(typed);
        TFormRig rig(Quiet(), true, FactoryPassword());
        TMForm& form = rig.Form();
        rig.ShowAndWaitForStartTimer();
        EXPECT_EQ(Child<QLineEdit>(form, "edPass")->text(), "") << "the factory password is never offered";
        EXPECT_FALSE(form.SettingsOpen());
        EXPECT_FALSE(Marked(form));

        Child<QLineEdit>(form, "edPass")->setText(typed);
        QTest::mouseClick(Child<QPushButton>(form, "btnStart"), Qt::LeftButton);
        ExpectRefused(rig, 1);
        QTest::mouseClick(Child<QPushButton>(form, "btnStart"), Qt::LeftButton);
        ExpectRefused(rig, 2);
        EXPECT_TRUE(rig.Reloaded()->PasswordIsFactoryDefault()) << "a refused Start stores nothing new";

        StartWithOwnPassword(rig);
        EXPECT_TRUE(rig.Reloaded()->CheckPassword("own secret")) << "saved at Start";
        EXPECT_TRUE(Child<QLabel>(form, "lbWarn1")->isHidden());
    }
}

TEST(MForm, StartSwitchWithTheFactoryPasswordWaitsForAPassword) {
    TFormRig rig(Quiet(true), true, FactoryPassword());
    TMForm& form = rig.Form();
    rig.ShowAndWaitForStartTimer();
    // The switch pressed Start once, which was refused like a press of the button.
    ExpectRefused(rig, 1);
    Spin(300);
    EXPECT_EQ(LinesWith(form, kPasswordMustBeSetLine), 1) << "the switch does not press Start again";
    EXPECT_FALSE(rig.DataModule()->Srv().Active());

    // The user sets a password and presses Start.
    StartWithOwnPassword(rig);
    EXPECT_TRUE(WaitUntil(
        [&] { return LinesWith(form, "# Server started, waiting for incoming connections...") == 1; }));
}

TEST(MForm, UnreadableSettingsFileIsLoggedKeptAndNeverServesTheFactoryPassword) {
    // A FIFO where the settings file belongs: it exists but cannot be read
    // (and reading it must not wait for a writer).
    TRigSettings start = FactoryPassword();
    start.BeforeLoad = [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); };
    TFormRig rig(Quiet(), true, start);
    TMForm& form = rig.Form();
    rig.ShowAndWaitForStartTimer();
    const std::string loaded = "# The settings could not be loaded: cannot read " + rig.File().string() +
                               ": it is not a regular file; the factory settings are used and the file is kept as it is";
    ASSERT_TRUE(WaitUntil([&] { return LinesWith(form, loaded) == 1; }));
    for (const auto& line : PaneLines(form)) {
        if (line.Text == loaded) {
            EXPECT_EQ(line.Color, QColor(255, 87, 51));
        }
    }

    QTest::mouseClick(Child<QPushButton>(form, "btnStart"), Qt::LeftButton);
    ExpectRefused(rig, 1);

    // With a password of one's own the server runs; its settings cannot be
    // saved over the file, which says so and keeps the file.
    StartWithOwnPassword(rig);
    const std::string notSaved = "# The settings could not be saved: the settings file could not be read at start, "
                                 "so it is kept as it is (cannot read " + rig.File().string() +
                                 ": it is not a regular file)";
    EXPECT_TRUE(WaitUntil([&] { return LinesWith(form, notSaved) >= 2; })) << "at the key's save and at Start";
    form.close();
    EXPECT_TRUE(std::filesystem::is_fifo(rig.File()));
}

TEST(MForm, PasswordFieldIsEmptiedOnceItsPasswordIsStored) {
    TFormRig rig(Quiet());
    TMForm& form = rig.Form();
    rig.ShowAndWaitForStartTimer();
    auto* field = Child<QLineEdit>(form, "edPass");
    EXPECT_EQ(field->text(), "rig password") << "a password known in this run is shown";
    EXPECT_FALSE(rig.Settings().HasPlainPassword()) << "the field holds it; the settings' copy is wiped";

    field->setText("changed secret");
    form.Start();
    EXPECT_TRUE(form.Started());
    EXPECT_EQ(field->text(), "");
    EXPECT_TRUE(Child<QLabel>(form, "lbWarn1")->isHidden()) << "emptying the field is no change of the user's";
    EXPECT_TRUE(rig.Reloaded()->CheckPassword("changed secret"));
    EXPECT_FALSE(rig.Settings().HasPlainPassword());

    // Close with the field empty keeps the stored password.
    form.close();
    EXPECT_TRUE(rig.Reloaded()->CheckPassword("changed secret"));
}

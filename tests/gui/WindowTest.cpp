// The main window: layout and captions, the sliding bars, the log pane, the
// Start sequence and the start switch, the restart notice, the password field,
// Close, the window placement, and lines from many threads.

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <thread>

#include "GuiTestSupport.h"
#include "app/MakerLinks.h"
#include "app/ProgramOptions.h"
#include "server/SimpleSFTPServerEx.h"

using namespace pellbox;
using namespace pellbox::test;

namespace {

TMFormOptions Quiet() {
    TMFormOptions options;
    options.FileVersion = "2.0.0.40";
    options.UpdateCheck = false;
    return options;
}

QString Caption(TMForm& form, const char* button) { return Child<QPushButton>(form, button)->accessibleName(); }

bool Contains(const std::vector<TPaneLine>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.Text == text) return true;
    return false;
}

void ClearPlacement() {
    QSettings store("Quorvex.me", "Pellbox");
    store.remove("MForm");
    store.sync();
}

}  // namespace

TEST(MForm, FirstShowLayoutCaptionsAndFields) {
    ClearPlacement();
    TFormRig rig(Quiet());
    TMForm& form = rig.Form();
    rig.ShowAndWaitForStartTimer();

    EXPECT_EQ(form.windowTitle(), "Quorvex.me Pellbox!");
    EXPECT_EQ(form.centralWidget()->size(), QSize(683, 450));
    EXPECT_EQ(form.minimumSize(), QSize(350, 400));
    EXPECT_EQ(form.NavWidth(), 50);
    EXPECT_EQ(form.SettingsWidth(), 0);
    EXPECT_FALSE(Child<QWidget>(form, "pnlSettings")->isVisible());
    EXPECT_EQ(Child<QPlainTextEdit>(form, "reRaw")->geometry(), QRect(50, 0, 633, 450));
    EXPECT_EQ(Child<QWidget>(form, "pnlNav")->geometry(), QRect(0, 0, 50, 450));

    EXPECT_EQ(Caption(form, "btnNav"), "Pellbox!");
    EXPECT_EQ(Caption(form, "btnStart"), "Start");
    EXPECT_EQ(Caption(form, "btnSettings"), "Settings");
    EXPECT_EQ(Caption(form, "btnExit"), "Exit");
    for (const char* name : {"btnNav", "btnStart", "btnSettings", "btnExit"}) {
        auto* button = Child<QPushButton>(form, name);
        EXPECT_EQ(button->height(), 50) << name;
        EXPECT_EQ(button->text(), "") << name << ": no caption while the bar is compact";
        EXPECT_FALSE(button->icon().isNull()) << name;
    }
    EXPECT_TRUE(Child<QPushButton>(form, "btnStart")->isEnabled());

    // The panel's groups, labels and fields, filled from the settings.
    std::vector<QString> groups;
    for (auto* g : form.findChildren<QGroupBox*>()) groups.push_back(g->title());
    EXPECT_EQ(groups, (std::vector<QString>{"Server Settings", "Credentials", "About"}));
    std::vector<QString> labels;
    for (auto* l : form.findChildren<QLabel*>()) labels.push_back(l->text());
    for (const char* text : {"Settings", "Root path:", "Port:", "Username:", "Password:", "Version:",
                             maker::kAttribution, "Close and restart Pellbox! to apply the", "new settings..."})
        EXPECT_NE(std::find(labels.begin(), labels.end(), QString(text)), labels.end()) << text;
    EXPECT_EQ(Child<QLineEdit>(form, "edUser")->text(), "anna");
    EXPECT_EQ(Child<QLineEdit>(form, "edPass")->text(), "rig password");
    EXPECT_EQ(Child<QLineEdit>(form, "edPass")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Child<QSpinBox>(form, "edPort")->value(), 0);
    EXPECT_EQ(Child<QSpinBox>(form, "edPort")->singleStep(), 1);
    EXPECT_EQ(Child<QLineEdit>(form, "edRoot")->text().toStdString(), rig.Dir().Path().string());
    EXPECT_EQ(Child<QToolButton>(form, "btnBrowse")->text(), "...");

    // About: the version's first three numbers, four images, the notice hidden.
    auto* version = Child<QLabel>(form, "lbVer");
    EXPECT_EQ(version->text(), "2.0.0");
    EXPECT_EQ(form.FSVersion(), "2.0.0");
    EXPECT_EQ(version->cursor().shape(), Qt::PointingHandCursor);
    // 140 for the version, the maker and the links, then where clients connect.
    EXPECT_EQ(Child<QGroupBox>(form, "gbAbout")->height(), 140 + TMForm::kConnectInfoHeight);
    EXPECT_TRUE(Child<QLabel>(form, "lbWarn1")->isHidden());
    EXPECT_TRUE(Child<QLabel>(form, "lbWarn2")->isHidden());
    for (const char* name : {"imgLink1", "imgLink2", "imgLink3", "imgLink4"})
        EXPECT_FALSE(Child<QToolButton>(form, name)->icon().isNull()) << name;

    // The log pane: read-only, no wrap, fixed pitch, no border.
    auto* pane = Child<QPlainTextEdit>(form, "reRaw");
    EXPECT_TRUE(pane->isReadOnly());
    EXPECT_EQ(pane->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_TRUE(QFontInfo(pane->font()).fixedPitch());
    EXPECT_EQ(pane->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(pane->maximumBlockCount(), 100000);
}

TEST(MForm, WithoutAVersionTheLabelShowsZeros) {
    TMFormOptions options = Quiet();
    options.FileVersion = "";
    TFormRig rig(options, false);
    rig.ShowAndWaitForStartTimer();
    EXPECT_EQ(Child<QLabel>(rig.Form(), "lbVer")->text(), "0.0.0");
}

// The left edges a widget was moved to, in order.
class TMoveRecorder : public QObject {
public:
    explicit TMoveRecorder(QWidget& widget) : FWidget(widget) { FWidget.installEventFilter(this); }
    ~TMoveRecorder() override { FWidget.removeEventFilter(this); }
    std::vector<int> Lefts;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &FWidget && event->type() == QEvent::Move) Lefts.push_back(FWidget.geometry().left());
        return false;
    }

private:
    QWidget& FWidget;
};

TEST(MForm, NavigationBarIsDockedAndSlides) {
    ClearPlacement();
    TFormRig rig(Quiet(), false);
    TMForm& form = rig.Form();
    rig.ShowAndWaitForStartTimer();
    auto* pane = Child<QPlainTextEdit>(form, "reRaw");

    // Every step of the slide moves the log pane (a busy machine may run
    // several steps between two looks of the wait, so the moves are recorded).
    TMoveRecorder moves(*pane);
    QTest::mouseClick(Child<QPushButton>(form, "btnNav"), Qt::LeftButton);
    EXPECT_TRUE(form.NavOpen());
    ASSERT_TRUE(WaitUntil([&] { return form.NavWidth() == 200; }));
    std::vector<int> widths{50};
    for (int left : moves.Lefts)
        if (left != widths.back()) widths.push_back(left);
    EXPECT_EQ(widths.back(), 200);
    for (size_t i = 1; i < widths.size(); ++i) EXPECT_LE(widths[i] - widths[i - 1], 25) << "slides in steps of 25";
    EXPECT_EQ(pane->geometry().left(), 200) << "the open bar pushes the log aside";
    EXPECT_EQ(pane->width(), 683 - 200);
    EXPECT_EQ(Child<QPushButton>(form, "btnStart")->text(), "Start");
    EXPECT_EQ(Child<QPushButton>(form, "btnExit")->text(), "Exit");

    QTest::mouseClick(Child<QPushButton>(form, "btnNav"), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return form.NavWidth() == 50; }));
    EXPECT_EQ(pane->geometry().left(), 50);
    EXPECT_EQ(Child<QPushButton>(form, "btnStart")->text(), "");
}

TEST(MForm, SettingsPanelOverlaysTheLogAndSlides) {
    ClearPlacement();
    TFormRig rig(Quiet(), false);
    TMForm& form = rig.Form();
    rig.ShowAndWaitForStartTimer();
    auto* pane = Child<QPlainTextEdit>(form, "reRaw");
    auto* panel = Child<QWidget>(form, "pnlSettings");

    QTest::mouseClick(Child<QPushButton>(form, "btnSettings"), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return form.SettingsWidth() == 250; }));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->geometry(), QRect(683 - 250, 0, 250, 450));
    EXPECT_EQ(pane->geometry(), QRect(50, 0, 633, 450)) << "the panel lies over the log";
    EXPECT_TRUE(Child<QLineEdit>(form, "edUser")->isVisible());
    EXPECT_EQ(Child<QScrollArea>(form, "sbSettings")->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    QTest::mouseClick(Child<QPushButton>(form, "btnSettings"), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return form.SettingsWidth() == 0; }));
    EXPECT_FALSE(panel->isVisible()) << "a closed panel takes no input";
}

TEST(MForm, LogPaneLineRules) {
    TFormRig rig(Quiet(), false);
    TMForm& form = rig.Form();
    struct Case {
        std::string line;
        uint32_t color;
        const char* shown;  // null: not appended
    } cases[] = {
        {"", 0, nullptr},
        {"     ", clLogRefusal, nullptr},
        {" \t\r\n", 0, nullptr},
        {"# Initializing...", clLogBlack, "# Initializing..."},
        {"> request with trailing blanks   \t", clLogRequest, "> request with trailing blanks"},
        {"  * 127.0.0.1       -> 1 active connection", clLogBlack, "  * 127.0.0.1       -> 1 active connection"},
        {"< granted", clLogSuccess, "< granted"},
        {"< refused\r\n", clLogRefusal, "< refused"},
        {"# key notice", clLogPurple, "# key notice"},
        {"escape\x1b[2J and\nbreak", clLogBlack, "escape?[2J and?break"},
    };
    std::vector<std::pair<std::string, uint32_t>> expected;
    for (const auto& c : cases) {
        form.RawLog(c.line, c.color);
        if (c.shown) expected.emplace_back(c.shown, c.color);
    }
    ASSERT_TRUE(WaitUntil([&] { return PaneLineCount(form) == static_cast<int>(expected.size()); }));
    const auto lines = PaneLines(form);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].Text, expected[i].first);
        const uint32_t c = expected[i].second;
        EXPECT_EQ(lines[i].Color, QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF)) << lines[i].Text;
    }
    EXPECT_EQ(lines[1].Color, QColor(13, 71, 161)) << "colour values are low byte red";
}

TEST(MForm, NewLinesComeIntoViewFromTheirBeginning) {
    TFormRig rig(Quiet(), false);
    TMForm& form = rig.Form();
    rig.ShowAndWaitForStartTimer();
    for (int i = 0; i < 200; ++i) form.RawLog("# line " + std::to_string(i), 0);
    const std::string longLine = "# a long line " + std::string(500, 'x');
    form.RawLog(longLine, 0);
    ASSERT_TRUE(WaitUntil([&] { return LastPaneLine(form) == longLine; }));
    auto* pane = Child<QPlainTextEdit>(form, "reRaw");
    // The newest line is shown whole, from its beginning, even though it brought the horizontal scroll bar.
    auto newestShown = [&] {
        const QRect line = pane->cursorRect(QTextCursor(pane->document()->lastBlock()));
        return pane->viewport()->rect().contains(line) && pane->horizontalScrollBar()->value() == 0;
    };
    EXPECT_TRUE(WaitUntil(newestShown));
    EXPECT_GT(pane->horizontalScrollBar()->maximum(), 0) << "the long line is wider than the pane";
}

TEST(MForm, StartSwitchStartsTheServerAfterShow) {
    TProgramOptions parsed;
    std::string error;
    ASSERT_TRUE(ParseProgramOptions({"/START"}, parsed, error)) << error;
    TMFormOptions options = Quiet();
    options.StartSwitch = parsed.StartSwitch;
    TFormRig rig(options);
    TMForm& form = rig.Form();
    auto* start = Child<QPushButton>(form, "btnStart");
    form.show();
    // The panel is filled at show; what it holds then is what Start takes.
    EXPECT_EQ(Caption(form, "btnStart"), "Start");
    EXPECT_TRUE(Child<QTimer>(form, "tmStart")->isActive());
    EXPECT_EQ(Child<QTimer>(form, "tmStart")->interval(), 100);
    Child<QLineEdit>(form, "edUser")->setText("bert");

    ASSERT_TRUE(WaitUntil([&] { return Caption(form, "btnStart") == "Started"; }));
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(start->isChecked());
    EXPECT_TRUE(form.Started());
    ASSERT_TRUE(WaitUntil(
        [&] { return LastPaneLine(form) == "# Server started, waiting for incoming connections..."; }));
    EXPECT_EQ(PaneLines(form).back().Color, QColor(Qt::black));
    EXPECT_EQ(PaneLines(form).front().Text, "# Initializing...");
    ASSERT_TRUE(WaitUntil([&] { return rig.DataModule()->Srv().ListeningPort() > 0; }));
    EXPECT_TRUE(rig.DataModule()->Srv().Active());
    // Saved at Start.
    const auto saved = rig.Reloaded();
    EXPECT_EQ(saved->Username(), "bert");
    EXPECT_TRUE(saved->CheckPassword("rig password"));
    EXPECT_EQ(saved->Port(), 0);
    EXPECT_FALSE(saved->ServerKey().empty());

    // Started is final: another click changes nothing.
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(Caption(form, "btnStart"), "Started");
    EXPECT_TRUE(start->isChecked());
}

TEST(MForm, WithoutTheSwitchNothingStarts) {
    TFormRig rig(Quiet());
    rig.ShowAndWaitForStartTimer();
    EXPECT_EQ(Caption(rig.Form(), "btnStart"), "Start");
    EXPECT_TRUE(Child<QPushButton>(rig.Form(), "btnStart")->isEnabled());
    EXPECT_FALSE(rig.DataModule()->Srv().Active());
}

TEST(MForm, StartButtonRunsTheStartSequence) {
    TFormRig rig(Quiet());
    TMForm& form = rig.Form();
    rig.ShowAndWaitForStartTimer();
    Child<QSpinBox>(form, "edPort")->setValue(0);
    QTest::mouseClick(Child<QPushButton>(form, "btnStart"), Qt::LeftButton);
    EXPECT_EQ(Caption(form, "btnStart"), "Started");
    EXPECT_FALSE(Child<QPushButton>(form, "btnStart")->isEnabled());
    ASSERT_TRUE(WaitUntil([&] { return Contains(PaneLines(form), "# Server started, waiting for incoming connections..."); }));
    EXPECT_TRUE(rig.DataModule()->Srv().Active());
}

TEST(MForm, RestartNoticeOnlyAfterStart) {
    struct Field {
        const char* name;
        std::function<void(TMForm&, int)> change;  // the second argument makes each change differ
    } fields[] = {
        {"edUser", [](TMForm& f, int n) { Child<QLineEdit>(f, "edUser")->setText("other" + QString::number(n)); }},
        {"edPass", [](TMForm& f, int n) { Child<QLineEdit>(f, "edPass")->setText("secret" + QString::number(n)); }},
        {"edPort", [](TMForm& f, int n) { Child<QSpinBox>(f, "edPort")->setValue(2220 + n); }},
        {"edRoot", [](TMForm& f, int n) { Child<QLineEdit>(f, "edRoot")->setText("/srv/" + QString::number(n)); }},
    };
    for (const auto& field : fields) {
        SCOPED_TRACE(field.name);
        TFormRig rig(Quiet());
        TMForm& form = rig.Form();
        rig.ShowAndWaitForStartTimer();
        auto* about = Child<QGroupBox>(form, "gbAbout");
        auto* warn1 = Child<QLabel>(form, "lbWarn1");
        auto* warn2 = Child<QLabel>(form, "lbWarn2");

        field.change(form, 1);
        EXPECT_TRUE(warn1->isHidden()) << "no notice before Start";
        EXPECT_EQ(about->height(), 140 + TMForm::kConnectInfoHeight);

        // Start with the port the server can take, then change the field.
        Child<QSpinBox>(form, "edPort")->setValue(0);
        form.Start();
        EXPECT_TRUE(warn1->isHidden()) << "Start itself shows no notice";
        field.change(form, 2);
        EXPECT_FALSE(warn1->isHidden());
        EXPECT_FALSE(warn2->isHidden());
        EXPECT_EQ(about->height(), 180 + TMForm::kConnectInfoHeight);
        EXPECT_EQ(warn1->palette().color(QPalette::WindowText), QColor(Qt::red));
        EXPECT_EQ(warn2->palette().color(QPalette::WindowText), QColor(Qt::red));
    }
}

TEST(MForm, PasswordFieldAtStart) {
    struct Case {
        const char* typed;     // into the password field before Start
        const char* accepted;  // the password stored afterwards
        const char* refused;
    } cases[] = {
        {"", "stored secret", nullptr},
        {"new secret", "new secret", "stored secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        TFormRig rig(Quiet());
        // A password known only by its hash, as after a restart: the field starts empty.
        TuSrvConf other(rig.Dir() / "other.json");
        other.SetPassword("stored secret");
        rig.Settings().SetPasswordHash(other.PasswordHash());
        TMForm& form = rig.Form();
        rig.ShowAndWaitForStartTimer();
        EXPECT_EQ(Child<QLineEdit>(form, "edPass")->text(), "");
        Child<QLineEdit>(form, "edPass")->setText(c.typed);
        form.Start();
        const auto saved = rig.Reloaded();
        EXPECT_TRUE(saved->CheckPassword(c.accepted));
        if (c.refused) {
            EXPECT_FALSE(saved->CheckPassword(c.refused));
        }
    }
}

TEST(MForm, ShowPasswordWhileHeld) {
    TFormRig rig(Quiet(), false);
    TMForm& form = rig.Form();
    rig.ShowAndWaitForStartTimer();
    auto* field = Child<QLineEdit>(form, "edPass");
    auto* eye = Child<QToolButton>(form, "btnShowPass");
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    QTest::mousePress(eye, Qt::LeftButton);
    EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
    QTest::mouseRelease(eye, Qt::LeftButton);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
}

TEST(MForm, CloseSavesThePanelWithoutStart) {
    TFormRig rig(Quiet());
    TMForm& form = rig.Form();
    rig.ShowAndWaitForStartTimer();
    const std::filesystem::path root = rig.Dir() / "served";
    std::filesystem::create_directories(root);
    Child<QLineEdit>(form, "edUser")->setText("carla");
    Child<QLineEdit>(form, "edPass")->setText("closing secret");
    Child<QSpinBox>(form, "edPort")->setValue(2022);
    Child<QLineEdit>(form, "edRoot")->setText(QString::fromStdString(root.string()));

    QTest::mouseClick(Child<QPushButton>(form, "btnExit"), Qt::LeftButton);
    EXPECT_FALSE(form.isVisible());
    const auto saved = rig.Reloaded();
    EXPECT_EQ(saved->Username(), "carla");
    EXPECT_TRUE(saved->CheckPassword("closing secret"));
    EXPECT_EQ(saved->Port(), 2022);
    EXPECT_EQ(saved->Root(), root.string());
    EXPECT_FALSE(rig.DataModule()->Srv().Active());

    // The log is released: later lines are dropped.
    ASSERT_TRUE(WaitUntil([&] { return PaneLineCount(form) > 0; }));
    Spin(50);
    const int before = PaneLineCount(form);
    form.RawLog("# after close", 0);
    rig.DataModule()->LogLine("# after close too", 0);
    Spin(50);
    EXPECT_EQ(PaneLineCount(form), before);
}

TEST(MForm, PortTextThatIsNotANumberGives22) {
    TFormRig rig(Quiet(), false);
    TMForm& form = rig.Form();
    rig.ShowAndWaitForStartTimer();
    auto* port = Child<QSpinBox>(form, "edPort");
    port->setValue(2022);
    auto* text = port->findChild<QLineEdit*>();
    ASSERT_NE(text, nullptr);
    text->setText("");
    form.close();
    EXPECT_EQ(rig.Reloaded()->Port(), 22);
}

TEST(MForm, FolderBrowserStartsAtTheRootAndTakesTheChoice) {
    TFormRig rig(Quiet(), false);
    TMForm& form = rig.Form();
    rig.ShowAndWaitForStartTimer();
    const std::filesystem::path chosen = rig.Dir() / "chosen";
    std::filesystem::create_directories(chosen);
    Child<QLineEdit>(form, "edRoot")->setText(QString::fromStdString(rig.Dir().Path().string()));

    QString startedAt;
    bool seen = false;
    QTimer::singleShot(0, [&] {
        WaitUntil([&] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr; });
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        seen = true;
        startedAt = dialog->directory().absolutePath();
        dialog->setDirectory(QString::fromStdString(chosen.string()));
        dialog->selectFile(QString::fromStdString(chosen.string()));
        QMetaObject::invokeMethod(dialog, "accept");
    });
    QTest::mouseClick(Child<QToolButton>(form, "btnBrowse"), Qt::LeftButton);
    ASSERT_TRUE(seen);
    EXPECT_EQ(startedAt.toStdString(), rig.Dir().Path().string());
    EXPECT_EQ(Child<QLineEdit>(form, "edRoot")->text().toStdString(), chosen.string());
}

TEST(MForm, ImagesAndVersionLabelOpenTheMakersPages) {
    TFormRig rig(Quiet(), false);
    TMForm& form = rig.Form();
    rig.ShowAndWaitForStartTimer();
    form.OpenSettings();
    ASSERT_TRUE(WaitUntil([&] { return form.SettingsWidth() == 250; }));
    for (const char* name : {"imgLink1", "imgLink2", "imgLink3", "imgLink4"})
        QTest::mouseClick(Child<QToolButton>(form, name), Qt::LeftButton);
    QTest::mouseClick(Child<QLabel>(form, "lbVer"), Qt::LeftButton);
    EXPECT_EQ(rig.Opened, (std::vector<std::string>{maker::kHomePage, maker::kSocialPages[0].Address,
                                                    maker::kSocialPages[1].Address, maker::kSocialPages[2].Address,
                                                    maker::kProductPage}));
}

TEST(MForm, PlacementIsStoredPerUser) {
    ClearPlacement();
    {
        TFormRig rig(Quiet(), false);
        TMForm& form = rig.Form();
        rig.ShowAndWaitForStartTimer();
        form.resize(520, 430);
        form.ToggleNav();
        ASSERT_TRUE(WaitUntil([&] { return form.NavWidth() == 200; }));
        form.close();
    }
    {
        QSettings store("Quorvex.me", "Pellbox");
        store.beginGroup("MForm");
        EXPECT_FALSE(store.value("Geometry").toByteArray().isEmpty());
        EXPECT_TRUE(store.value("NavOpen").toBool());
    }
    {
        TFormRig rig(Quiet(), false);
        TMForm& form = rig.Form();
        EXPECT_TRUE(form.NavOpen());
        EXPECT_EQ(form.NavWidth(), 200);
        rig.ShowAndWaitForStartTimer();
        EXPECT_EQ(form.size(), QSize(520, 430));
        EXPECT_EQ(Child<QPushButton>(form, "btnStart")->text(), "Start") << "an open bar shows its captions";
        form.ToggleNav();
        ASSERT_TRUE(WaitUntil([&] { return form.NavWidth() == 50; }));
        form.close();
    }
    QSettings store("Quorvex.me", "Pellbox");
    EXPECT_FALSE(store.value("MForm/NavOpen").toBool());
    ClearPlacement();
}

// ---- Lines from many threads ----------------------------------------------------------

TEST(MForm, TenThousandLinesFromEightThreadsArriveWholeAndInOrder) {
    constexpr int kThreads = 8, kPerThread = 1250;
    TFormRig rig(Quiet());
    TMForm& form = rig.Form();
    form.show();
    ASSERT_TRUE(WaitUntil([&] { return PaneLineCount(form) > 0; }));
    const int before = PaneLineCount(form);

    // Half the threads write straight into the window, half through the data
    // module's log sink (its lock, then the window's). The window's thread does
    // not run its loop meanwhile: no writer may wait for it.
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            const uint32_t color = 0x010203u * static_cast<uint32_t>(t + 1);
            for (int i = 0; i < kPerThread; ++i) {
                const std::string line = "> thread " + std::to_string(t) + " line " + std::to_string(i) +
                                         " " + std::string(static_cast<size_t>(i % 40), 'x') + "   ";
                if (t % 2 == 0)
                    form.RawLog(line, color);
                else
                    rig.DataModule()->LogLine(line, color);
            }
        });
    for (auto& w : writers) w.join();

    ASSERT_TRUE(WaitUntil([&] { return PaneLineCount(form) == before + kThreads * kPerThread; }));
    const auto lines = PaneLines(form);
    int next[kThreads] = {};
    for (size_t i = static_cast<size_t>(before); i < lines.size(); ++i) {
        const std::string& text = lines[i].Text;
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(text.c_str(), "> thread %d line %d", &t, &n), 2) << text;
        ASSERT_TRUE(t >= 0 && t < kThreads) << text;
        EXPECT_EQ(n, next[t]) << "thread " << t << " out of order";
        const std::string padding(static_cast<size_t>(n % 40), 'x');
        EXPECT_EQ(text, "> thread " + std::to_string(t) + " line " + std::to_string(n) +
                            (padding.empty() ? "" : " " + padding));
        const uint32_t color = 0x010203u * static_cast<uint32_t>(t + 1);
        EXPECT_EQ(lines[i].Color, QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF));
        next[t] = n + 1;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

TEST(MForm, WritersAndTheWindowThreadTogether) {
    // The window's thread logs and runs its loop while eight writers go through
    // the sink lock: nobody deadlocks and every line arrives.
    TFormRig rig(Quiet());
    TMForm& form = rig.Form();
    form.show();
    ASSERT_TRUE(WaitUntil([&] { return PaneLineCount(form) > 0; }));
    const int before = PaneLineCount(form);
    std::atomic<int> running{8};
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) rig.DataModule()->LogLine("# w" + std::to_string(t) + " " + std::to_string(i), 0);
            --running;
        });
    int own = 0;
    while (running > 0) {
        rig.DataModule()->LogLine("# window " + std::to_string(own++), 0);
        QCoreApplication::processEvents();
    }
    for (auto& w : writers) w.join();
    ASSERT_TRUE(WaitUntil([&] { return PaneLineCount(form) == before + 8 * 500 + own; }));
}

TEST(MForm, PaneKeepsTheLast100000Lines) {
    TFormRig rig(Quiet(), false);
    TMForm& form = rig.Form();
    form.show();
    // Two batches: the pane drops its oldest lines as new ones come.
    for (int i = 0; i < 60000; ++i) form.RawLog("# line " + std::to_string(i), 0);
    ASSERT_TRUE(WaitUntil([&] { return PaneLineCount(form) == 60000; }));
    for (int i = 60000; i < 100500; ++i) form.RawLog("# line " + std::to_string(i), clLogRequest);
    ASSERT_TRUE(WaitUntil([&] { return LastPaneLine(form) == "# line 100499"; }));
    auto lines = PaneLines(form);
    ASSERT_EQ(lines.size(), 100000u);
    EXPECT_EQ(lines.front().Text, "# line 500");
    EXPECT_EQ(lines.back().Color, QColor(13, 71, 161));

    // Lines that pile up while the window's thread is busy: only the newest
    // 100,000 are kept waiting.
    for (int i = 0; i < 130000; ++i) form.RawLog("# burst " + std::to_string(i), 0);
    ASSERT_TRUE(WaitUntil([&] { return LastPaneLine(form) == "# burst 129999"; }));
    lines = PaneLines(form);
    ASSERT_EQ(lines.size(), 100000u);
    EXPECT_EQ(lines.front().Text, "# burst 30000");
}

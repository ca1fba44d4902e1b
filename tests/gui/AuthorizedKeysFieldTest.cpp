// The settings panel's field for the authorized public keys: it shows the
// stored list, pasted lines go into the settings at Start (and Close), the
// data module reads them (a line for each one skipped), the server then offers
// public-key login, and a change after Start shows the restart notice.

#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "GuiTestSupport.h"
#include "server/SimpleSFTPServerEx.h"

using namespace pellbox;
using namespace pellbox::test;

namespace {

const char kKey[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHvkWf6xllyD1K8hEWSeeBB4xLGGZxlV3R01UGBG0F5P anna@laptop";

TMFormOptions Quiet() {
    TMFormOptions options;
    options.FileVersion = "2.0.0.40";
    options.UpdateCheck = false;
    return options;
}

bool PaneHas(TMForm& form, const std::string& text) {
    for (const auto& line : PaneLines(form))
        if (line.Text == text) return true;
    return false;
}

}  // namespace

TEST(MForm, AuthorizedKeysFieldShowsTheStoredList) {
    TRigSettings start;
    start.BeforeLoad = [](const std::filesystem::path& file) {
        TuSrvConf stored(file);
        stored.SetAuthorizedKeys(std::string(kKey) + "\n# old key\n");
        ASSERT_TRUE(stored.Save());
    };
    TFormRig rig(Quiet(), true, start);
    rig.ShowAndWaitForStartTimer();
    auto* field = Child<QPlainTextEdit>(rig.Form(), "edKeys");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->toPlainText().toStdString(), std::string(kKey) + "\n# old key\n");
    EXPECT_FALSE(field->isReadOnly());
    EXPECT_EQ(field->lineWrapMode(), QPlainTextEdit::NoWrap) << "one key per line, as pasted";
    // It belongs to the credentials, labelled.
    auto* group = Child<QGroupBox>(rig.Form(), "gbCredentials");
    EXPECT_TRUE(group->isAncestorOf(field));
    bool labelled = false;
    for (auto* label : group->findChildren<QLabel*>()) labelled = labelled || label->buddy() == field;
    EXPECT_TRUE(labelled);
}

TEST(MForm, PastedKeysAreStoredAndReadAtStart) {
    TFormRig rig(Quiet());
    TMForm& form = rig.Form();
    rig.ShowAndWaitForStartTimer();
    auto* field = Child<QPlainTextEdit>(form, "edKeys");
    EXPECT_TRUE(field->toPlainText().isEmpty());
    EXPECT_FALSE(rig.DataModule()->Srv().PublicKeyLogin());
    // Pasted: a key and a line with options.
    const std::string pasted = std::string(kKey) + "\nrestrict " + kKey + "\n";
    field->setFocus();
    field->insertPlainText(QString::fromStdString(pasted));
    Child<QSpinBox>(form, "edPort")->setValue(0);
    QTest::mouseClick(Child<QPushButton>(form, "btnStart"), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return PaneHas(form, "# Public-key login: 1 authorized key for anna"); }));
    EXPECT_TRUE(PaneHas(form, "# Authorized keys, line 2: options before the key type (\"restrict\") are not "
                              "supported; remove them to use this key; the line is skipped"));
    EXPECT_TRUE(rig.DataModule()->Srv().PublicKeyLogin());
    EXPECT_EQ(rig.Reloaded()->AuthorizedKeys(), pasted);

    // A change after Start needs a restart, as for the other fields.
    EXPECT_TRUE(Child<QLabel>(form, "lbWarn1")->isHidden());
    field->clear();
    EXPECT_FALSE(Child<QLabel>(form, "lbWarn1")->isHidden());
    // Close stores the emptied field: no keys any more.
    QTest::mouseClick(Child<QPushButton>(form, "btnExit"), Qt::LeftButton);
    EXPECT_EQ(rig.Reloaded()->AuthorizedKeys(), "");
}

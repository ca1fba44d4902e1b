// The log pane is fixed-pitch whatever fonts a machine has. The test also runs
// under tests/gui/proportional-monospace.conf (a ctest entry of its own), where
// the system's generic monospace font is proportional, as some font packages
// make it; that run first checks that the setup really is so.

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPlainTextEdit>

#include "GuiTestSupport.h"

using namespace pellbox;
using namespace pellbox::test;

TEST(MForm, LogPaneFontIsFixedPitch) {
    if (qEnvironmentVariableIsSet("PELLBOX_TEST_PROPORTIONAL_MONOSPACE")) {
        const QFontInfo generic(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        ASSERT_FALSE(generic.fixedPitch()) << "this run's font setup should make the generic monospace font "
                                           << "proportional, but it gives " << generic.family().toStdString();
    }
    TMFormOptions options;
    options.UpdateCheck = false;
    TFormRig rig(options, false);
    const QFont font = Child<QPlainTextEdit>(rig.Form(), "reRaw")->font();
    const QFontInfo info(font);
    EXPECT_TRUE(info.fixedPitch()) << info.family().toStdString();
    // Every character of a log line takes the same width, so columns line up.
    const QFontMetrics metrics(font);
    for (const QChar c : QString("Wi.:#<>0 mM|"))
        EXPECT_EQ(metrics.horizontalAdvance(c), metrics.horizontalAdvance(QChar('x')))
            << QString(c).toStdString() << " in " << info.family().toStdString();
}

// The toolkit-free rules of Start and of the settings panel, shared by the
// window and the console; and the choice of the log pane's fixed-pitch family.

#include <gtest/gtest.h>

#include <map>

#include "app/FixedPitchFont.h"
#include "app/StartRules.h"
#include "common/TempDir.h"
#include "common/WipeRecorder.h"
#include "config/ConfObj.h"

using namespace pellbox;
using pellbox::test::TempDir;

namespace {

constexpr const char* kFactory = "brindocka";

}  // namespace

TEST(StartRules, NeverWithTheFactoryPassword) {
    struct Case {
        const char* stored;  // null: the factory settings (a first run)
        bool hashOnly;       // the stored password is known by its hash only, as after a restart
        const char* typed;   // what Start is about to set ("" keeps the stored one)
        TStartCheck expected;
    } cases[] = {
        {nullptr, false, "", TStartCheck::scFactoryPassword},
        {nullptr, false, kFactory, TStartCheck::scFactoryPassword},
        {nullptr, false, "own secret", TStartCheck::scReady},
        {kFactory, true, "", TStartCheck::scFactoryPassword},
        {kFactory, true, "own secret", TStartCheck::scReady},
        {"stored secret", true, "", TStartCheck::scReady},
        {"stored secret", false, "", TStartCheck::scReady},
        {"stored secret", true, kFactory, TStartCheck::scFactoryPassword},
        {"stored secret", true, "brindocka ", TStartCheck::scReady},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored ? c.stored : "(factory)") + " / " + c.typed);
        TempDir dir;
        TuSrvConf settings(dir / "config.json");
        if (c.stored) {
            if (c.hashOnly) {
                TuSrvConf other(dir / "other.json");
                other.SetPassword(c.stored);
                settings.SetPasswordHash(other.PasswordHash());
            } else {
                settings.SetPassword(c.stored);
            }
        }
        EXPECT_EQ(CheckStart(settings, c.typed), c.expected);
    }
}

TEST(StartRules, AnUnreadableSettingsFileLeavesTheFactoryPasswordWhichIsRefused) {
    TempDir dir;
    std::filesystem::create_directories(dir / "config.json");
    TuSrvConf settings(dir / "config.json");
    ASSERT_TRUE(settings.FileUnreadable());
    EXPECT_EQ(CheckStart(settings, ""), TStartCheck::scFactoryPassword);
    EXPECT_EQ(CheckStart(settings, "own secret"), TStartCheck::scReady);
}

TEST(StartRules, ThePasswordFieldNeverOffersTheFactoryPassword) {
    struct Case {
        const char* stored;  // null: the factory settings; "" : known by its hash only
        const char* shown;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"older file's password", "older file's password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(factory)");
        TempDir dir;
        TuSrvConf settings(dir / "config.json");
        if (c.stored && *c.stored) settings.SetPassword(c.stored);
        if (c.stored && !*c.stored) {
            TuSrvConf other(dir / "other.json");
            other.SetPassword("hashed");
            settings.SetPasswordHash(other.PasswordHash());
        }
        EXPECT_EQ(PasswordForPanel(settings).View(), c.shown);
        EXPECT_FALSE(settings.HasPlainPassword()) << "the field holds it now; the settings' copy is wiped";
        EXPECT_EQ(PasswordForPanel(settings).View(), "");
    }
}

TEST(StartRules, PanelCopyStoresTheHashAndWipesEveryPlainCopy) {
    test::TWipeRecorder recorder;
    TempDir dir;
    TuSrvConf settings(dir / "config.json");
    TPanelValues panel;
    panel.Username = "anna";
    panel.Password.Assign("typed secret");
    panel.PortText = "2222";
    panel.Root = "/srv";
    CopyPanelIntoSettings(settings, panel);
    EXPECT_EQ(settings.Username(), "anna");
    EXPECT_TRUE(settings.CheckPassword("typed secret"));
    EXPECT_EQ(settings.Port(), 2222);
    EXPECT_EQ(settings.Root(), "/srv");
    EXPECT_TRUE(panel.Password.Empty());
    EXPECT_FALSE(settings.HasPlainPassword());
    EXPECT_TRUE(recorder.SawWiped("typed secret"));
    EXPECT_TRUE(recorder.EveryWipeLeftZeros());

    // An empty field keeps the stored password; a port text that is no integer gives 22.
    TPanelValues second;
    second.Username = "bert";
    second.PortText = "22x";
    CopyPanelIntoSettings(settings, second);
    EXPECT_TRUE(settings.CheckPassword("typed secret"));
    EXPECT_EQ(settings.Port(), 22);
}

// The log pane's family, whatever fonts a machine has: the generic monospace
// name may lead to a face that is not fixed-pitch.
TEST(LogPaneFont, PicksAFixedPitchFamilyWhateverIsInstalled) {
    struct Case {
        const char* name;
        std::map<std::string, bool> installed;  // family -> fixed-pitch
        const char* system;                     // the system's fixed font family
        const char* expected;
    } cases[] = {
        {"a plain Debian machine", {{"DejaVu Sans", false}, {"DejaVu Sans Mono", true}}, "DejaVu Sans Mono",
         "DejaVu Sans Mono"},
        {"monospace leads to a proportional face",
         {{"DejaVu Sans Mono", true}, {"Noto Sans Mono", false}, {"Nimbus Mono PS", true}, {"Droid Sans Fallback", false}},
         "Noto Sans Mono", "DejaVu Sans Mono"},
        {"only the font packages' faces",
         {{"Noto Sans Mono", false}, {"Nimbus Mono PS", true}, {"Nimbus Sans", false}}, "Noto Sans Mono",
         "Nimbus Mono PS"},
        {"Windows", {{"Consolas", true}, {"Courier New", true}, {"Segoe UI", false}}, "Courier New", "Consolas"},
        {"an unknown fixed family the system names", {{"Sans", false}, {"Terminus", true}}, "Terminus", "Terminus"},
        {"only an unknown fixed family", {{"Sans", false}, {"Zeta Mono", true}, {"Alpha", false}}, "Sans",
         "Zeta Mono"},
        {"no fixed-pitch family at all", {{"Sans", false}, {"Serif", false}}, "Sans", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> installed;
        for (const auto& [family, fixed] : c.installed) installed.push_back(family);
        auto isFixed = [&](const std::string& family) {
            const auto found = c.installed.find(family);
            return found != c.installed.end() && found->second;
        };
        EXPECT_EQ(ChooseFixedPitchFamily(isFixed, c.system, installed), c.expected);
    }
}

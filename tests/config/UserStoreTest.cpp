// test-platform: posix
// The per-user store of the window placement: values written are read back,
// other groups and other lines of the store stay. (The Windows side, the
// registry, is read back with wine's reg by tests/win/placement_registry.sh.)

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/TempDir.h"
#include "config/AppPaths.h"
#include "config/UserStore.h"

using namespace pellbox;

TEST(UserStore, WrittenValuesAreReadBackAndOtherGroupsStay) {
    // A settings folder of this test's own.
    pellbox::test::TempDir dir;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir.Path().string().c_str(), 1);
    struct TRestore {
        bool Had;
        std::string Value;
        ~TRestore() { Had ? ::setenv("XDG_CONFIG_HOME", Value.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME"); }
    } restore{old != nullptr, saved};
    const std::string group = "UserStoreTest";
    ASSERT_TRUE(WriteUserValues(group + "Other", {{"Keep", 7}}));
    ASSERT_TRUE(WriteUserValues(group, {{"Left", -8}, {"Width", 683}, {"Big", int64_t{1} << 40}}));
    ASSERT_TRUE(WriteUserValues(group, {{"Width", 700}, {"NavOpen", 1}}));
    TUserValues values;
    ASSERT_TRUE(ReadUserValues(group, values));
    EXPECT_EQ(values, (TUserValues{{"Big", int64_t{1} << 40}, {"Left", -8}, {"NavOpen", 1}, {"Width", 700}}));
    TUserValues other;
    ASSERT_TRUE(ReadUserValues(group + "Other", other));
    EXPECT_EQ(other, (TUserValues{{"Keep", 7}}));
    // Lines of the other group and an unknown line stay where they are.
    std::string text;
    ASSERT_EQ(ReadWholeFile(dir.Path() / "Quorvex.me" / "Pellbox.conf", text), TFileRead::frRead);
    EXPECT_EQ(text, "[UserStoreTestOther]\nKeep=7\n\n[UserStoreTest]\nBig=1099511627776\nLeft=-8\nNavOpen=1\nWidth=700\n");
    TUserValues none;
    EXPECT_FALSE(ReadUserValues(group + "Missing", none));
    EXPECT_TRUE(none.empty());
}

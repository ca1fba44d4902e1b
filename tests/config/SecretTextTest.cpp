// Text that holds a secret: every buffer it gives up is wiped first. Clear is
// seen directly (the buffer stays owned); buffers that are freed are seen
// through the wipe observer, which looks at them while they are still owned.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/SecretText.h"
#include "common/WipeRecorder.h"

using namespace pellbox;
using pellbox::test::TWipeRecorder;

namespace {

bool AllZero(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0) return false;
    return true;
}

}  // namespace

TEST(SecretText, ClearWipesTheBufferInPlace) {
    TSecretText secret("hunter2 and more");
    const char* buffer = secret.Data();
    const size_t capacity = secret.Capacity();
    ASSERT_GE(capacity, 16u);
    secret.Clear();
    EXPECT_TRUE(secret.Empty());
    EXPECT_EQ(secret.Data(), buffer) << "the buffer stays for reuse";
    EXPECT_TRUE(AllZero(buffer, capacity));
}

TEST(SecretText, AShorterTextWipesTheTailOfTheOldOne) {
    TSecretText secret("long password text");
    const char* buffer = secret.Data();
    const size_t capacity = secret.Capacity();
    secret.Assign("short");
    ASSERT_EQ(secret.Data(), buffer);
    EXPECT_EQ(secret.View(), "short");
    EXPECT_TRUE(AllZero(buffer + 5, capacity - 5));
    secret.Assign(secret.View().substr(1, 3));  // a part of itself
    EXPECT_EQ(secret.View(), "hor");
}

TEST(SecretText, EveryBufferGivenUpIsWipedBeforeItIsFreed) {
    TWipeRecorder recorder;
    {
        TSecretText grown;
        for (char c : std::string(100, 'g')) grown.Append(c);  // grows past its first buffer
        TSecretText replaced("first secret");
        replaced.Assign("a second secret, longer than the first one");  // a larger buffer
        TSecretText movedTo("moved secret");
        TSecretText target("target secret");
        target = std::move(movedTo);  // the target's old buffer goes
        TSecretText copy(target);
        EXPECT_EQ(copy.View(), "moved secret");
        EXPECT_TRUE(movedTo.Empty());
        EXPECT_EQ(grown.View(), std::string(100, 'g'));
    }
    for (const char* secret : {"gggggggggggggggggggggggggggggggg", "first secret",
                               "a second secret, longer than the first one", "target secret", "moved secret"})
        EXPECT_TRUE(recorder.SawWiped(secret)) << secret;
    EXPECT_TRUE(recorder.EveryWipeLeftZeros());
}

TEST(SecretText, EqualsComparesWholeTexts) {
    const TSecretText secret("abc");
    EXPECT_TRUE(secret.Equals("abc"));
    for (const char* other : {"ab", "abcd", "abd", ""}) EXPECT_FALSE(secret.Equals(other)) << other;
    EXPECT_TRUE(TSecretText().Equals(""));
}

// The UTF-8 <-> UTF-16 conversion that every Windows call with text goes through.

#include <gtest/gtest.h>

#include <string>

#include "wire/TextUTF16.h"

namespace pellbox {
namespace {

struct TRoundTrip {
    const char* Name;
    std::string Utf8;
    std::u16string Utf16;
};

TEST(TextUTF16, ConvertsBothWaysUnchanged) {
    const TRoundTrip cases[] = {
        {"empty", "", u""},
        {"ascii path", "C:\\Users\\anna\\AppData", u"C:\\Users\\anna\\AppData"},
        {"two-byte", "Gr\xC3\xBC\xC3\x9F" "e", u"Gr\u00FC\u00DF" "e"},
        {"three-byte", "\xE6\x96\x87\xE4\xBB\xB6", u"\u6587\u4EF6"},
        {"surrogate pair", "a\xF0\x9F\x98\x80z", u"a\U0001F600z"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        std::u16string wide;
        EXPECT_TRUE(Utf8ToUtf16(c.Utf8, wide)) << c.Name;
        EXPECT_EQ(wide, c.Utf16) << c.Name;
        std::string narrow;
        EXPECT_TRUE(Utf16ToUtf8(c.Utf16, narrow)) << c.Name;
        EXPECT_EQ(narrow, c.Utf8) << c.Name;
    }
}

TEST(TextUTF16, RefusesBytesThatAreNotUtf8) {
    const std::pair<const char*, std::string> cases[] = {
        {"lone continuation byte", "a\x80"},
        {"cut two-byte sequence", "a\xC3"},
        {"cut four-byte sequence", "\xF0\x9F\x98"},
        {"overlong slash", "\xC0\xAF"},
        {"overlong three-byte", "\xE0\x80\xAF"},
        {"encoded surrogate", "\xED\xA0\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80"},
        {"five-byte lead", "\xF8\x88\x80\x80\x80"},
        {"Latin-1 byte", "caf\xE9"},
        {"lead without continuation", "\xE6\x96x"},
    };
    for (const auto& [name, bytes] : cases) {
        std::u16string wide;
        EXPECT_FALSE(Utf8ToUtf16(bytes, wide)) << name;
    }
}

TEST(TextUTF16, RefusesUnpairedSurrogates) {
    const std::pair<const char*, std::u16string> cases[] = {
        {"high at the end", std::u16string(u"a") + char16_t(0xD83D)},
        {"high before a letter", std::u16string(1, char16_t(0xD83D)) + u"a"},
        {"low alone", std::u16string(1, char16_t(0xDE00))},
        {"two highs", std::u16string{char16_t(0xD83D), char16_t(0xD83D)}},
    };
    for (const auto& [name, units] : cases) {
        std::string narrow;
        EXPECT_FALSE(Utf16ToUtf8(units, narrow)) << name;
    }
}

TEST(TextUTF16, AppendUTF8ReplacesWhatIsNoCodePoint) {
    std::string out;
    AppendUTF8(out, U'A');
    AppendUTF8(out, 0xD800);
    AppendUTF8(out, 0x110000);
    AppendUTF8(out, 0x1F600);
    EXPECT_EQ(out, "A\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace pellbox

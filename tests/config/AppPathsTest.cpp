// The application paths' file operations, on whichever platform side the
// build has: folders with names beyond ASCII, atomic replacement, reading back.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/TempDir.h"
#include "config/AppPaths.h"

using namespace pellbox;
using pellbox::test::TempDir;

namespace {

// "Grüße", "文件" and an emoji: two-, three- and four-byte UTF-8 (a surrogate
// pair in UTF-16).
const std::string kWideName = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x96\x87\xE4\xBB\xB6 \xF0\x9F\x98\x80";

size_t EntriesIn(const std::filesystem::path& folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

}  // namespace

TEST(AppPaths, Utf8PathsRoundTrip) {
    for (const std::string& text : {std::string("plain"), kWideName, std::string("a/b/c")}) {
        EXPECT_EQ(PathToUtf8(PathFromUtf8(text)), text);
    }
    TempDir dir;
    const auto file = dir.Path() / PathFromUtf8(kWideName + ".json");
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(file, "x", &error)) << error;
    // The name on disk is the UTF-8 text, not its bytes taken one by one.
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        found = found || PathToUtf8(e.path().filename()) == kWideName + ".json";
    EXPECT_TRUE(found);
}

TEST(AppPaths, FolderChainCreatesEveryMissingLevelOnce) {
    TempDir dir;
    const auto deep = dir.Path() / PathFromUtf8(kWideName) / "Quorvex.me" / "Pellbox";
    std::string error;
    ASSERT_TRUE(CreateFolderChain(deep, &error)) << error;
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    // Existing levels are fine.
    EXPECT_TRUE(CreateFolderChain(deep, &error)) << error;
    EXPECT_TRUE(CreateFolderChain(dir.Path(), &error)) << error;
}

TEST(AppPaths, FolderChainNamesTheLevelThatFailed) {
    TempDir dir;
    dir.Write("blocker", "a file where a folder should be");
    const auto inTheWay = dir.Path() / "blocker";
    std::string error;
    EXPECT_FALSE(CreateFolderChain(inTheWay, &error));
    EXPECT_EQ(error.rfind("cannot create the folder " + PathToUtf8(inTheWay) + ": ", 0), 0u) << error;
    error.clear();
    EXPECT_FALSE(CreateFolderChain(inTheWay / "below" / "deeper", &error));
    EXPECT_EQ(error.rfind("cannot create the folder " + PathToUtf8(inTheWay / "below") + ": ", 0), 0u) << error;
}

TEST(AppPaths, AtomicWriteReplacesTheFileAndLeavesNothingElse) {
    TempDir dir;
    const auto file = dir / "config.json";
    // CR LF, a NUL byte and bytes above 127 arrive unchanged.
    const std::string first("{\r\n\t\"a\": 1\r\n}\0\xFF", 16);
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(file, first, &error)) << error;
    std::string read;
    ASSERT_EQ(ReadWholeFile(file, read), TFileRead::frRead);
    EXPECT_EQ(read, first);

    const std::string second(100000, 'b');
    ASSERT_TRUE(WriteFileAtomically(file, second, &error)) << error;
    ASSERT_EQ(ReadWholeFile(file, read), TFileRead::frRead);
    EXPECT_EQ(read, second);
    EXPECT_EQ(EntriesIn(dir.Path()), 1u) << "no temporary file stays behind";

    ASSERT_TRUE(WriteFileAtomically(file, "", &error)) << error;
    ASSERT_EQ(ReadWholeFile(file, read), TFileRead::frRead);
    EXPECT_EQ(read, "");
}

TEST(AppPaths, FailedWriteSaysWhyAndLeavesTheFolderAlone) {
    TempDir dir;
    const auto file = dir / "missing-folder" / "config.json";
    std::string error;
    EXPECT_FALSE(WriteFileAtomically(file, "x", &error));
    EXPECT_NE(error.find(PathToUtf8(file)), std::string::npos) << error;
    EXPECT_EQ(EntriesIn(dir.Path()), 0u);
    std::string read = "unchanged";
    EXPECT_EQ(ReadWholeFile(file, read), TFileRead::frMissing);
    EXPECT_EQ(read, "unchanged");
}

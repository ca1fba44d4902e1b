// test-platform: posix
// The disk adapter's changes to entries: sizes, the read-only attribute and
// times, all or nothing, by path and through open files; removals and renames
// under the share modes of open files; replacing renames; folders made deep
// below the root.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "common/FileSizeLimit.h"
#include "vfs/VFSDate.h"
#include "vfs/VFSTestUtil.h"

using namespace pellbox;
using namespace pellbox::test;

namespace {

using DiskFSChanges = DiskFSFixture;

struct stat StatOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

TEST_F(DiskFSChanges, SizeCutsAndExtendsFilesAndRefusesFolders) {
    Put("f", "0123456789");
    TVFSEntryInformation e;
    e.Size = 4;
    ASSERT_EQ(adapter.SetEntryInformation("f", e, vefSize), vfsOK);
    EXPECT_EQ(Get("f"), "0123");
    e.Size = 6;
    ASSERT_EQ(adapter.SetEntryInformation("f", e, vefSize), vfsOK);
    EXPECT_EQ(Get("f"), std::string("0123\0\0", 6));
    std::filesystem::create_directory(Root() / "d");
    e.Size = 1;
    EXPECT_EQ(adapter.SetEntryInformation("d", e, vefSize), vfsErrIsADirectory);
    e.Size = -1;
    EXPECT_EQ(adapter.SetEntryInformation("f", e, vefSize), vfsErrInvalidParameter);
    EXPECT_EQ(adapter.SetEntryInformation("missing", e, vefSize), vfsErrEntryInfoBase + 2);
}

// Size, read-only attribute and times in one request: a size the system
// refuses (past the file-size limit) leaves the attribute and the times as
// they were.
TEST_F(DiskFSChanges, ARefusedChangeLeavesTheEntryAsItWas) {
    Put("f", "data");
    const struct stat before = StatOf(Root() / "f");
    TVFSEntryInformation e;
    e.Attributes = faReadOnlyAttribute;
    e.DateModified = UnixToVFSDate(1000000000, 0);
    e.DateAccessed = UnixToVFSDate(1000000000, 0);
    e.Size = 1 << 20;
    {
        TFileSizeLimit limit(4096);
        EXPECT_EQ(adapter.SetEntryInformation("f", e, vefAttributes | vefModified | vefAccessed | vefSize),
                  vfsErrorBase + 223);  // file too large
    }
    const struct stat after = StatOf(Root() / "f");
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(after.st_size, 4);
    // The same request within the limit makes every change, and the times
    // asked for stay although the size changed after them.
    e.Size = 2;
    ASSERT_EQ(adapter.SetEntryInformation("f", e, vefAttributes | vefModified | vefAccessed | vefSize), vfsOK);
    const struct stat done = StatOf(Root() / "f");
    EXPECT_EQ(done.st_size, 2);
    EXPECT_EQ(done.st_mode & 0222, 0u);
    EXPECT_EQ(done.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(done.st_atim.tv_sec, 1000000000);
}

TEST_F(DiskFSChanges, OpenFilesTellTheirEntryAndChangeThroughTheHandle) {
    Put("f", "abc");
    TVFSFileHandle* reader = nullptr;
    TVFSFileHandle* writer = nullptr;
    ASSERT_EQ(adapter.FileOpen("f", vomRead, reader, TFileShareMode::ssmNone), vfsOK);
    ASSERT_EQ(adapter.FileOpen("f", vomWrite, writer, TFileShareMode::ssmNone), vfsOK);
    int32_t err = 0;
    ASSERT_EQ(adapter.FileWrite(writer, Bytes("abcdefgh"), err), 8);
    TVFSEntryInformation e;
    ASSERT_EQ(adapter.FileGetEntryInformation(reader, e), vfsOK);
    EXPECT_EQ(e.Size, 8);  // what the file holds now
    EXPECT_EQ(e.Name, "f");
    EXPECT_EQ(e.FileType, TFileType::sftFile);
    // A handle opened for reading cannot change the size, and then nothing changes.
    TVFSEntryInformation change;
    change.Size = 1;
    change.DateModified = UnixToVFSDate(1200000000, 0);
    EXPECT_EQ(adapter.FileSetEntryInformation(reader, change, vefSize | vefModified), vfsErrAccessDenied);
    EXPECT_NE(StatOf(Root() / "f").st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(adapter.FileSetEntryInformation(reader, change, vefModified), vfsOK);
    EXPECT_EQ(StatOf(Root() / "f").st_mtim.tv_sec, 1200000000);
    ASSERT_EQ(adapter.FileSetEntryInformation(writer, change, vefSize | vefModified), vfsOK);
    EXPECT_EQ(Get("f"), "a");
    EXPECT_EQ(StatOf(Root() / "f").st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(adapter.FileSetEntryInformation(writer, change, vefCreated), vfsErrNotSupported);
    EXPECT_EQ(adapter.FileClose(reader), vfsOK);
    EXPECT_EQ(adapter.FileClose(writer), vfsOK);
}

// What an open of the file with each share mode lets another session do to
// it: remove it, rename it, replace it by a rename, cut it.
TEST_F(DiskFSChanges, RemovalsRenamesAndCutsHonourTheShareModesOfOpenFiles) {
    struct Case {
        const char* Name;
        std::function<int32_t(TDiskFileSystemAdapter&)> Run;
    };
    const Case operations[] = {
        {"delete", [](TDiskFileSystemAdapter& a) { return a.FileDelete("f"); }},
        {"rename", [](TDiskFileSystemAdapter& a) { return a.FileMove("f", "g"); }},
        {"replace", [](TDiskFileSystemAdapter& a) { return a.FileMoveEx("other", "f", vmfReplace); }},
        {"cut",
         [](TDiskFileSystemAdapter& a) {
             TVFSEntryInformation e;
             e.Size = 0;
             return a.SetEntryInformation("f", e, vefSize);
         }},
    };
    struct Share {
        TFileShareMode Mode;
        TVFSOpenMode Open;
        bool Cut;     // a cut (an open for writing) is allowed
        bool Remove;  // removing or renaming is allowed
    };
    const Share shares[] = {
        {TFileShareMode::ssmNone, vomRead, true, true},
        {TFileShareMode::ssmDenyWrite, vomRead, false, false},
        {TFileShareMode::ssmDenyRead, vomWrite, true, false},
        {TFileShareMode::ssmExclusive, vomRead | vomWrite, false, false},
    };
    TDiskFileSystemAdapter other;  // another session
    other.SetBasePath(Root().string());
    for (const Share& share : shares) {
        for (const Case& op : operations) {
            SCOPED_TRACE(std::string(op.Name) + " with share mode " + std::to_string(int(share.Mode)));
            Put("f", "held");
            Put("other", "other");
            std::filesystem::remove(Root() / "g");
            TVFSFileHandle* held = nullptr;
            ASSERT_EQ(adapter.FileOpen("f", share.Open, held, share.Mode), vfsOK);
            const bool allowed = std::string(op.Name) == "cut" ? share.Cut : share.Remove;
            const int32_t code = op.Run(other);
            EXPECT_EQ(code, allowed ? vfsOK : vfsErrSharingViolation);
            if (!allowed) {
                EXPECT_EQ(Get("f"), "held");
                EXPECT_EQ(Get("other"), "other");
                EXPECT_FALSE(OnDisk("g"));
            }
            ASSERT_EQ(adapter.FileClose(held), vfsOK);
            // Once it is closed, nothing holds the file back.
            if (!allowed) {
                EXPECT_EQ(op.Run(other), vfsOK);
            }
        }
    }
    // A link to an open file is no part of it: the link goes, the file stays.
    Put("f", "held");
    std::filesystem::create_symlink("f", Root() / "link");
    TVFSFileHandle* held = nullptr;
    ASSERT_EQ(adapter.FileOpen("f", vomRead, held, TFileShareMode::ssmExclusive), vfsOK);
    EXPECT_EQ(other.FileDelete("link"), vfsOK);
    EXPECT_EQ(Get("f"), "held");
    // While a removal holds the file, no open gets in (the window between the
    // share check and the removal itself).
    TShareModeTicket removal;
    const struct stat st = StatOf(Root() / "other");
    ASSERT_TRUE(TShareModeTable::Instance().AcquireDelete(st.st_dev, st.st_ino, removal));
    TVFSFileHandle* late = nullptr;
    EXPECT_EQ(other.FileOpen("other", vomRead, late, TFileShareMode::ssmNone), vfsErrSharingViolation);
    removal.Release();
    EXPECT_EQ(adapter.FileClose(held), vfsOK);
}

TEST_F(DiskFSChanges, MovesReplaceOnlyWhenAskedAndInOneStep) {
    struct Case {
        const char* From;
        const char* To;
        TVFSMoveFlags Flags;
        int32_t Expected;
    };
    const Case cases[] = {
        {"a", "b", 0, vfsErrFileExists},
        {"a", "b", vmfAtomic, vfsErrFileExists},  // check and move in one step: no replacement
        {"a", "b", vmfReplace, vfsOK},
        {"a", "b", vmfReplace | vmfAtomic, vfsOK},
        {"a", "new", vmfAtomic, vfsOK},
        {"a", "dir", vmfReplace, vfsErrIsADirectory},
        {"dir", "a", vmfReplace, vfsErrorBase + 267},  // a folder onto a file: not a directory
        {"dir", "empty", vmfReplace, vfsOK},
        {"dir", "full", vmfReplace, vfsErrDirNotEmpty},
        {"missing", "b", vmfReplace, vfsErrFileNotFound},
        {"a", "/", vmfReplace, vfsErrAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.From) + " -> " + c.To + " flags " + std::to_string(c.Flags));
        std::filesystem::remove_all(Root());
        std::filesystem::create_directories(Root() / "dir");
        std::filesystem::create_directories(Root() / "empty");
        Put("full/x", "x");
        Put("a", "A");
        Put("b", "B");
        Put("dir/in", "in");
        EXPECT_EQ(adapter.FileMoveEx(c.From, c.To, c.Flags), c.Expected);
        if (c.Expected == vfsOK) {
            EXPECT_FALSE(OnDisk(c.From));
            const std::string moved = std::string(c.From) == "a" ? std::string(c.To) : std::string(c.To) + "/in";
            EXPECT_EQ(Get(moved), std::string(c.From) == "a" ? "A" : "in");
        } else {
            EXPECT_EQ(Get("a"), "A");
            EXPECT_EQ(Get("b"), "B");
            EXPECT_EQ(Get("dir/in"), "in");
            EXPECT_EQ(Get("full/x"), "x");
        }
    }
}

// Folders on the way are made from the deepest one that exists; links to
// folders below the root on the way are followed there.
TEST_F(DiskFSChanges, DeepFoldersAndLinksOnTheWay) {
    std::string deep;
    for (int i = 0; i < 1500; ++i) deep += deep.empty() ? "a" : "/a";
    ASSERT_EQ(adapter.DirectoryMake(deep.substr(0, 600)), vfsOK);  // 300 levels at once
    ASSERT_EQ(adapter.DirectoryMake(deep), vfsOK);                  // 1,200 more
    EXPECT_TRUE(adapter.DirectoryExists(deep));
    EXPECT_EQ(adapter.DirectoryMake(deep + "/b"), vfsOK);
    EXPECT_TRUE(adapter.DirectoryExists(deep + "/b"));
    EXPECT_EQ(adapter.DirectoryMake(deep + "/b"), vfsOK);  // it exists: success
    std::filesystem::create_directories(Root() / "real");
    std::filesystem::create_directory_symlink("/real", Root() / "abs");  // "/" means the root
    EXPECT_EQ(adapter.DirectoryMake("abs/x/y"), vfsOK);
    EXPECT_TRUE(std::filesystem::is_directory(Root() / "real/x/y"));
    EXPECT_EQ(adapter.DirectoryMake("abs"), vfsOK);  // a link to a folder is a folder
    Put("file", "f");
    EXPECT_EQ(adapter.DirectoryMake("file"), vfsErrFileExists);
    EXPECT_EQ(adapter.DirectoryMake("file/x/y"), vfsErrPathNotFound);
    EXPECT_EQ(Get("file"), "f");
}

}  // namespace

// test-platform: posix
// The disk adapter on a real folder, what only POSIX systems show: special
// files, hard links, open file description locks, modes, symbolic links,
// statvfs and a root of "/".

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "vfs/VFSDate.h"
#include "vfs/VFSErrors.h"
#include "VFSTestUtil.h"

using namespace pellbox;
using pellbox::test::Bytes;
using pellbox::test::DiskFSFixture;
using pellbox::test::DiskFSListing;
using pellbox::test::Names;
using pellbox::test::Sorted;
using pellbox::test::ReadAll;
using pellbox::test::WriteWith;

namespace {

using DiskFS = DiskFSFixture;

}  // namespace

TEST_F(DiskFS, OpenRefusesFoldersMissingFoldersAndSpecialFiles) {
    std::filesystem::create_directories(Root() / "sub");
    ASSERT_EQ(::mkfifo((Root() / "fifo").c_str(), 0600), 0);
    TVFSFileHandle* h = nullptr;
    EXPECT_EQ(adapter.FileOpen("sub", vomRead, h, TFileShareMode::ssmDenyWrite), vfsErrFileNotFound);
    EXPECT_EQ(adapter.FileOpen("sub", vomWrite | vomCreate, h, TFileShareMode::ssmDenyWrite), vfsErrAccessDenied);
    EXPECT_EQ(adapter.FileOpen("/", vomRead, h, TFileShareMode::ssmDenyWrite), vfsErrFileNotFound);
    EXPECT_EQ(adapter.FileOpen("nofolder/x", vomWrite | vomCreate, h, TFileShareMode::ssmDenyWrite),
              vfsErrPathNotFound);
    // A FIFO would block an ordinary open; it is refused without waiting.
    EXPECT_EQ(adapter.FileOpen("fifo", vomRead, h, TFileShareMode::ssmDenyWrite), vfsErrAccessDenied);
    EXPECT_EQ(adapter.OpenFileFailureMessage(), "Not a regular file, Path: " + (Root() / "fifo").string());
    EXPECT_EQ(adapter.FileOpen(std::string(300, 'n'), vomWrite | vomCreate, h, TFileShareMode::ssmDenyWrite),
              vfsErrorBase + 206);
    EXPECT_EQ(adapter.OpenedFileCount(), 0u);
}

TEST_F(DiskFS, AFailedCloseReportsTheSystemsReason) {
    Put("f", "abc");
    TVFSFileHandle* h = nullptr;
    ASSERT_EQ(adapter.FileOpen("f", vomRead, h, TFileShareMode::ssmDenyWrite), vfsOK);
    // Take the descriptor away behind the stream's back, so close(2) fails.
    ASSERT_EQ(::close(static_cast<TDiskFileStream*>(h)->Handle()), 0);
    EXPECT_EQ(adapter.FileClose(h), vfsErrorBase + winErrorInvalidHandle);
    EXPECT_EQ(adapter.LastErrorMessage(), "Bad file descriptor");
    EXPECT_EQ(adapter.OpenedFileCount(), 0u);
}

TEST_F(DiskFS, ARefusedOpenNeverTruncatesAndHardLinksShareTheirModes) {
    Put("f", "precious");
    ASSERT_EQ(::link((Root() / "f").c_str(), (Root() / "hard").c_str()), 0);
    TDiskFileSystemAdapter other;
    other.SetBasePath(Root().string());
    TVFSFileHandle* reader = nullptr;
    TVFSFileHandle* h = nullptr;
    ASSERT_EQ(adapter.FileOpen("f", vomRead, reader, TFileShareMode::ssmDenyWrite), vfsOK);
    EXPECT_EQ(other.FileOpen("f", vomWrite | vomCreate | vomTruncate, h, TFileShareMode::ssmDenyWrite),
              vfsErrSharingViolation);
    EXPECT_EQ(other.FileOpen("hard", vomWrite | vomTruncate, h, TFileShareMode::ssmNone), vfsErrSharingViolation);
    EXPECT_EQ(other.FileCopy("/", "f"), vfsErrFileNotFound);
    EXPECT_EQ(Get("f"), "precious");
    adapter.FileClose(reader);
}

TEST_F(DiskFS, ByteRangeLocksAreRealAndConflictAcrossAdapters) {
    Put("f", std::string(4096, 'x'));
    TDiskFileSystemAdapter other;
    other.SetBasePath(Root().string());
    TVFSFileHandle* a = nullptr;
    TVFSFileHandle* b = nullptr;
    ASSERT_EQ(adapter.FileOpen("f", vomRead | vomWrite, a, TFileShareMode::ssmNone), vfsOK);
    ASSERT_EQ(other.FileOpen("f", vomRead | vomWrite, b, TFileShareMode::ssmNone), vfsOK);

    EXPECT_EQ(adapter.FileLock(a, 0, 100, true), vfsOK);
    EXPECT_EQ(other.FileLock(b, 50, 10, true), vfsErrLockViolation);
    EXPECT_EQ(other.FileLock(b, 99, 1, false), vfsErrLockViolation);
    EXPECT_EQ(other.FileLock(b, 100, 10, true), vfsOK);  // next to it is free
    // Locks through one handle may not overlap (they would merge in the kernel).
    EXPECT_EQ(adapter.FileLock(a, 10, 5, false), vfsErrLockViolation);
    // Unlocking needs the exact range of a lock of this handle.
    EXPECT_EQ(adapter.FileUnlock(a, 0, 50), vfsErrNotLocked);
    EXPECT_EQ(other.FileUnlock(b, 0, 100), vfsErrNotLocked);

    // Another descriptor of this process sees the lock in the kernel.
    const int fd = ::open((Root() / "f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock q {};
    q.l_type = F_WRLCK;
    q.l_whence = SEEK_SET;
    q.l_start = 20;
    q.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_OFD_GETLK, &q), 0);
    EXPECT_EQ(q.l_type, F_WRLCK);
    EXPECT_EQ(q.l_start, 0);
    EXPECT_EQ(q.l_len, 100);

    EXPECT_EQ(adapter.FileUnlock(a, 0, 100), vfsOK);
    EXPECT_EQ(other.FileLock(b, 0, 10, false), vfsOK);  // shared locks share
    EXPECT_EQ(adapter.FileLock(a, 0, 10, false), vfsOK);
    EXPECT_EQ(adapter.FileLock(a, 5000, 0, true), vfsOK);  // length 0: to the end and beyond
    EXPECT_EQ(other.FileLock(b, uint64_t(1) << 40, 1, false), vfsErrLockViolation);
    EXPECT_EQ(adapter.FileLock(a, UINT64_MAX, 1, true), vfsErrInvalidParameter);

    // Closing a handle releases its locks.
    EXPECT_EQ(adapter.FileClose(a), vfsOK);
    EXPECT_EQ(other.FileLock(b, uint64_t(1) << 40, 1, true), vfsOK);
    q.l_type = F_WRLCK;
    q.l_start = 5000;
    q.l_len = 1;
    q.l_pid = 0;  // the query answered -1 there; open file description locks need 0
    ASSERT_EQ(::fcntl(fd, F_OFD_GETLK, &q), 0);
    EXPECT_EQ(q.l_type, F_UNLCK);
    ::close(fd);
    other.FileClose(b);
}

TEST_F(DiskFS, EntryInformationOfFilesFoldersTheRootAndMissingNames) {
    Put("sub/file.txt", std::string(1234, 'a'));
    std::filesystem::permissions(Root() / "sub/file.txt", std::filesystem::perms::owner_read |
                                                                std::filesystem::perms::group_read);
    TVFSEntryInformation e;
    ASSERT_EQ(adapter.GetEntryInformation("/sub/file.txt", e), vfsOK);
    EXPECT_EQ(e.Name, "file.txt");
    EXPECT_EQ(e.FullName, "file.txt");
    EXPECT_EQ(e.FileType, TFileType::sftFile);
    EXPECT_EQ(e.Size, 1234);
    EXPECT_EQ(e.Attributes, faReadOnlyAttribute);
    EXPECT_EQ(e.AccessMode, 0);
    EXPECT_EQ(e.OwnerName, "");
    EXPECT_GT(e.DateModified, 40000.0);

    ASSERT_EQ(adapter.GetEntryInformation("sub", e), vfsOK);
    EXPECT_EQ(e.FileType, TFileType::sftDirectory);
    EXPECT_EQ(e.Attributes, faDirectoryAttribute);
    EXPECT_EQ(e.Size, 0);

    ASSERT_EQ(adapter.GetEntryInformation("/", e), vfsOK);
    EXPECT_EQ(e.FileType, TFileType::sftDirectory);
    EXPECT_EQ(e.Name, "root");
    ASSERT_EQ(adapter.GetEntryInformation("/..", e), vfsOK);
    EXPECT_EQ(e.Name, "root");

    EXPECT_EQ(adapter.GetEntryInformation("missing", e), vfsErrFileNotFound);
    EXPECT_EQ(adapter.GetEntryInformation("missing/x", e), vfsErrPathNotFound);
    EXPECT_EQ(adapter.GetEntryInformation("sub/file.txt/x", e), vfsErrPathNotFound);
    EXPECT_EQ(adapter.GetEntryInformation(std::string("sub\0x", 5), e), vfsErrFileNotFound);
    EXPECT_EQ(adapter.GetEntryInformation(std::string(300, 'n'), e), vfsErrEntryInfoBase + 206);
}

TEST_F(DiskFS, LinksShowWhatTheyPointToBelowTheRootElseThemselves) {
    Put("target.txt", "12345");
    std::filesystem::create_directory_symlink("/", Root() / "top");     // the root, as in a chroot
    std::filesystem::create_symlink("/target.txt", Root() / "abs");     // absolute, read below the root
    std::filesystem::create_symlink("target.txt", Root() / "rel");
    std::filesystem::create_symlink("nowhere", Root() / "dangling");
    std::filesystem::create_symlink("/etc/passwd", Root() / "passwd");  // no etc/passwd below the root
    TVFSEntryInformation e;
    for (const char* link : {"abs", "rel"}) {
        ASSERT_EQ(adapter.GetEntryInformation(link, e), vfsOK) << link;
        EXPECT_EQ(e.FileType, TFileType::sftFile) << link;
        EXPECT_EQ(e.Size, 5) << link;
        EXPECT_EQ(e.Name, link);
        EXPECT_TRUE(adapter.FileExists(link));
    }
    ASSERT_EQ(adapter.GetEntryInformation("top", e), vfsOK);
    EXPECT_EQ(e.FileType, TFileType::sftDirectory);
    EXPECT_TRUE(adapter.DirectoryExists("top"));
    EXPECT_FALSE(adapter.FileExists("top"));
    for (const char* link : {"dangling", "passwd"}) {
        ASSERT_EQ(adapter.GetEntryInformation(link, e), vfsOK) << link;
        EXPECT_EQ(e.FileType, TFileType::sftSymLink) << link;
        EXPECT_EQ(e.Size, 0) << link;
        EXPECT_TRUE(adapter.FileExists(link)) << link;  // an entry of its own, so it can be deleted
        std::string content;
        EXPECT_EQ(ReadAll(adapter, link, content), vfsErrFileNotFound) << link;
    }
    std::string content;
    ASSERT_EQ(ReadAll(adapter, "abs", content), vfsOK);
    EXPECT_EQ(content, "12345");
    ASSERT_EQ(ReadAll(adapter, "top/top/top/target.txt", content), vfsOK);
    EXPECT_EQ(content, "12345");
}

TEST_F(DiskFS, TimesRoundTripWithSubSeconds) {
    Put("f", "x");
    const double modified = UnixToVFSDate(1234567890, 123456000);
    const double accessed = UnixToVFSDate(1600000000, 999999000);
    TVFSEntryInformation in;
    in.DateModified = modified;
    in.DateAccessed = accessed;
    in.DateCreated = 1.0;
    // Linux keeps no creation time that could be set: asked for it, nothing changes.
    EXPECT_EQ(adapter.SupportedEntryChanges() & vefCreated, 0);
    ASSERT_EQ(adapter.SetEntryInformation("f", in, 2 | 4 | 8), vfsErrNotSupported);
    struct stat before {};
    ASSERT_EQ(::stat((Root() / "f").c_str(), &before), 0);
    EXPECT_NE(before.st_mtim.tv_sec, 1234567890);
    ASSERT_EQ(adapter.SetEntryInformation("f", in, 2 | 8), vfsOK);
    struct stat st {};
    ASSERT_EQ(::stat((Root() / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456000);
    EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 999999000);
    TVFSEntryInformation out;
    ASSERT_EQ(adapter.GetEntryInformation("f", out), vfsOK);
    EXPECT_EQ(out.DateModified, modified);
    EXPECT_EQ(out.DateAccessed, accessed);

    // Only the flagged time changes.
    in.DateModified = UnixToVFSDate(1000000000, 500000000);
    ASSERT_EQ(adapter.SetEntryInformation("f", in, 2), vfsOK);
    double c = 0, m = 0, a = 0;
    ASSERT_EQ(adapter.FileGetTimes("f", c, m, a), vfsOK);
    EXPECT_EQ(m, in.DateModified);
    EXPECT_EQ(a, accessed);

    ASSERT_EQ(adapter.FileSetTimes("f", 0, modified, accessed), vfsOK);
    ASSERT_EQ(adapter.FileGetTimes("f", c, m, a), vfsOK);
    EXPECT_EQ(m, modified);
    EXPECT_EQ(a, accessed);

    // Folders too, and the root itself.
    std::filesystem::create_directory(Root() / "d");
    ASSERT_EQ(adapter.FileSetTimes("d", 0, modified, accessed), vfsOK);
    ASSERT_EQ(adapter.FileSetTimes("/", 0, modified, accessed), vfsOK);
    ASSERT_EQ(adapter.FileGetTimes("/", c, m, a), vfsOK);
    EXPECT_EQ(m, modified);

    EXPECT_EQ(adapter.FileGetTimes("missing", c, m, a), vfsErrEntryInfoBase + 2);
    EXPECT_EQ(adapter.SetEntryInformation("missing", in, 2), vfsErrEntryInfoBase + 2);
}

TEST_F(DiskFS, TheReadOnlyAttributeFollowsTheOwnersWritePermission) {
    Put("f", "x");
    TVFSEntryInformation e;
    e.Attributes = faReadOnlyAttribute;
    ASSERT_EQ(adapter.SetEntryInformation("f", e, 1), vfsOK);
    EXPECT_EQ(std::filesystem::status(Root() / "f").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                  std::filesystem::perms::others_read);
    ASSERT_EQ(adapter.GetEntryInformation("f", e), vfsOK);
    EXPECT_EQ(e.Attributes & faReadOnlyAttribute, faReadOnlyAttribute);
    e.Attributes = 0;
    ASSERT_EQ(adapter.SetEntryInformation("f", e, 1), vfsOK);
    ASSERT_EQ(adapter.GetEntryInformation("f", e), vfsOK);
    EXPECT_EQ(e.Attributes & faReadOnlyAttribute, 0);
}

TEST_F(DiskFSListing, EntriesCarryTypeSizeAndAttributesInAStableOrder) {
    std::filesystem::create_symlink("a.txt", Root() / "link-in");
    std::filesystem::create_symlink(dir.Path() / "outside.txt", Root() / "link-out");
    dir.Write("outside.txt", "outside");
    std::unique_ptr<TVFSEntryInformationList> list;
    ASSERT_EQ(adapter.EnumDirectoryEntries("", "*.*", false, list), vfsOK);
    std::map<std::string, TVFSEntryInformation> byName;
    for (std::size_t i = 0; i < list->Count(); ++i) byName[list->GetItem(i).Name] = list->GetItem(i);
    EXPECT_EQ(byName.size(), list->Count());
    EXPECT_EQ(byName.count("."), 0u);
    EXPECT_EQ(byName.count(".."), 0u);
    EXPECT_EQ(byName["a.txt"].FileType, TFileType::sftFile);
    EXPECT_EQ(byName["a.txt"].Size, 2);
    EXPECT_EQ(byName["a.txt"].Attributes, 0);
    EXPECT_EQ(byName["s"].FileType, TFileType::sftDirectory);
    EXPECT_EQ(byName["s"].Attributes, faDirectoryAttribute);
    EXPECT_EQ(byName["link-in"].FileType, TFileType::sftFile);
    EXPECT_EQ(byName["link-in"].Size, 2);
    EXPECT_EQ(byName["link-out"].FileType, TFileType::sftSymLink);
    EXPECT_EQ(byName["link-out"].Size, 0);
    // The same folder lists in the same order again.
    std::unique_ptr<TVFSEntryInformationList> again;
    ASSERT_EQ(adapter.EnumDirectoryEntries("", "*.*", false, again), vfsOK);
    EXPECT_EQ(Names(*list), Names(*again));
}

// A folder of many entries: each step reads one, so a reader opened on it
// costs the same whatever the folder holds, and reads it all.
TEST_F(DiskFS, AFolderReadInStepsHandsOutEveryEntryOnce) {
    constexpr int kEntries = 3000;
    std::filesystem::create_directories(Root() / "big");
    for (int i = 0; i < kEntries; ++i) {
        const int fd = ::open((Root() / "big" / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    std::vector<std::unique_ptr<TVFSDirectoryReader>> readers(3);
    for (auto& r : readers) ASSERT_EQ(adapter.OpenDirectory("big", "*.*", r), vfsOK);
    // Read interleaved: the readers do not share a position.
    std::vector<std::set<std::string>> seen(readers.size());
    for (bool more = true; more;) {
        more = false;
        for (std::size_t k = 0; k < readers.size(); ++k) {
            TVFSEntryInformation e;
            if (readers[k]->Next(e) != vfsOK) continue;
            more = true;
            EXPECT_TRUE(seen[k].insert(e.Name).second) << e.Name << " twice";
            EXPECT_EQ(e.FileType, TFileType::sftFile);
        }
    }
    for (const auto& s : seen) EXPECT_EQ(s.size(), std::size_t(kEntries));
}

TEST_F(DiskFSListing, RecursionDoesNotEnterLinks) {
    std::filesystem::create_directory_symlink("/", Root() / "s" / "loop");
    const std::vector<std::string> names = List("*.*", true);
    EXPECT_EQ(std::count(names.begin(), names.end(), "s/loop"), 1);
    for (const std::string& n : names) EXPECT_EQ(n.find("loop/"), std::string::npos) << n;
}

TEST_F(DiskFS, DirectoryMakeNewMakesOnlyANameThatIsFree) {
    Put("file", "f");
    std::filesystem::create_directory(Root() / "dir");
    std::filesystem::create_directory(dir.Path() / "outside");
    std::filesystem::create_symlink(dir.Path() / "outside", Root() / "link-out");
    EXPECT_EQ(adapter.DirectoryMakeNew("dir/new"), vfsOK);
    EXPECT_TRUE(std::filesystem::is_directory(Root() / "dir/new"));
    EXPECT_EQ(adapter.DirectoryMakeNew("dir/new"), vfsErrFileExists);
    EXPECT_EQ(adapter.DirectoryMakeNew("dir"), vfsErrFileExists);
    EXPECT_EQ(adapter.DirectoryMakeNew("file"), vfsErrFileExists);
    EXPECT_EQ(adapter.DirectoryMakeNew("link-out"), vfsErrFileExists);
    EXPECT_EQ(adapter.DirectoryMakeNew("/"), vfsErrFileExists);
    // The parent must exist; no folder on the way is made.
    EXPECT_EQ(adapter.DirectoryMakeNew("a/b"), vfsErrPathNotFound);
    EXPECT_FALSE(OnDisk("a"));
    // Below a link that leads outside: resolved below the root, where nothing is.
    EXPECT_EQ(adapter.DirectoryMakeNew("link-out/made"), vfsErrPathNotFound);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path() / "outside"));
    EXPECT_EQ(adapter.DirectoryMakeNew("../escaped"), vfsOK);
    EXPECT_TRUE(std::filesystem::is_directory(Root() / "escaped"));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "escaped"));
}

TEST_F(DiskFS, SpaceInformationOfTheVolumeBelowTheRoot) {
    Put("sub/f", "x");
    std::filesystem::create_symlink("/proc", Root() / "to-proc");
    struct statvfs st {};
    ASSERT_EQ(::statvfs(Root().c_str(), &st), 0);
    for (const std::string path : {"", "/", "sub", "sub/f", "../.."}) {
        SCOPED_TRACE(path);
        TVFSSpaceInformation info;
        ASSERT_EQ(adapter.GetSpaceInformation(path, info), vfsOK);
        EXPECT_EQ(info.BlockSize, st.f_bsize);
        EXPECT_EQ(info.FragmentSize, st.f_frsize);
        EXPECT_EQ(info.TotalBlocks, st.f_blocks);
        EXPECT_EQ(info.TotalFiles, st.f_files);
        EXPECT_EQ(info.FileSystemId, st.f_fsid);
        EXPECT_EQ(info.MaxNameLength, st.f_namemax);
        EXPECT_LE(info.FreeBlocks, info.TotalBlocks);
        EXPECT_LE(info.AvailableBlocks, info.FreeBlocks);
        EXPECT_LE(info.UserBlocks, info.TotalBlocks);
        EXPECT_GE(info.UserBlocks, info.AvailableBlocks);
    }
    TVFSSpaceInformation info;
    info.TotalBlocks = 7;
    EXPECT_EQ(adapter.GetSpaceInformation("missing", info), vfsErrFileNotFound);
    EXPECT_EQ(info.TotalBlocks, 0u);
    EXPECT_EQ(adapter.GetSpaceInformation("file-not-folder/x", info), vfsErrFileNotFound);
    EXPECT_EQ(adapter.GetSpaceInformation("sub/f/x", info), vfsErrPathNotFound);
    EXPECT_EQ(adapter.GetSpaceInformation("to-proc", info), vfsErrFileNotFound);
    EXPECT_EQ(adapter.GetSpaceInformation(std::string("sub\0f", 5), info), vfsErrFileNotFound);
    TDiskFileSystemAdapter rootless;
    rootless.SetBasePath((dir.Path() / "gone").string());
    EXPECT_EQ(rootless.GetSpaceInformation("/", info), vfsErrPathNotFound);
}

TEST_F(DiskFS, DirectoryRemoveNeedsAnEmptyFolder) {
    Put("full/f", "x");
    Put("file", "x");
    std::filesystem::create_directory(Root() / "empty");
    std::filesystem::create_directory_symlink("full", Root() / "link");
    EXPECT_EQ(adapter.DirectoryRemove("missing"), vfsErrPathNotFound);
    EXPECT_EQ(adapter.DirectoryRemove("missing/x"), vfsErrPathNotFound);
    EXPECT_EQ(adapter.DirectoryRemove("file"), vfsErrNotADirectory);
    EXPECT_EQ(adapter.DirectoryRemove("full"), vfsErrDirNotEmpty);
    EXPECT_EQ(Get("file"), "x");
    EXPECT_EQ(Get("full/f"), "x");
    EXPECT_EQ(adapter.DirectoryRemove("/"), vfsErrAccessDenied);
    EXPECT_EQ(adapter.DirectoryRemove("empty"), vfsOK);
    EXPECT_FALSE(OnDisk("empty"));
    // A link to a folder goes as a link; the folder stays.
    EXPECT_EQ(adapter.DirectoryRemove("link"), vfsOK);
    EXPECT_FALSE(OnDisk("link"));
    EXPECT_EQ(Get("full/f"), "x");
}

TEST_F(DiskFS, ARootOfSlashServesTheWholeFileSystem) {
    TDiskFileSystemAdapter a;
    a.SetBasePath("/");
    EXPECT_EQ(a.BasePath(), "/");
    EXPECT_TRUE(a.DirectoryExists("/etc"));
    const std::string inRoot = (Root() / "f").string();
    Put("f", "abs");
    std::string content;
    EXPECT_EQ(ReadAll(a, inRoot, content), vfsOK);
    EXPECT_EQ(content, "abs");
}

TEST_F(DiskFS, WriteOnAReadOnlyHandleAndReadOnAWriteOnlyHandleFail) {
    Put("f", "abc");
    TVFSFileHandle* r = nullptr;
    TVFSFileHandle* w = nullptr;
    ASSERT_EQ(adapter.FileOpen("f", vomRead, r, TFileShareMode::ssmNone), vfsOK);
    ASSERT_EQ(adapter.FileOpen("f", vomWrite, w, TFileShareMode::ssmNone), vfsOK);
    int32_t err = vfsOK;
    EXPECT_EQ(adapter.FileWrite(r, Bytes("x"), err), 0);
    EXPECT_EQ(err, vfsErrWriteFailed);
    EXPECT_EQ(adapter.LastErrorMessage(), "Bad file descriptor");
    uint8_t buf[8];
    EXPECT_EQ(adapter.FileRead(w, buf, err), 0);
    EXPECT_EQ(err, vfsErrReadFailed);
    adapter.CloseAllFiles();
    EXPECT_EQ(Get("f"), "abc");
}


TEST_F(DiskFS, CloseAllFilesAndDestructionCloseEveryHandle) {
    const std::size_t before = TShareModeTable::Instance().FileCount();
    Put("a", "1");
    Put("b", "2");
    TVFSFileHandle* h = nullptr;
    ASSERT_EQ(adapter.FileOpen("a", vomRead, h, TFileShareMode::ssmExclusive), vfsOK);
    ASSERT_EQ(adapter.FileOpen("b", vomRead, h, TFileShareMode::ssmExclusive), vfsOK);
    EXPECT_EQ(adapter.OpenedFileCount(), 2u);
    EXPECT_EQ(TShareModeTable::Instance().FileCount(), before + 2);
    adapter.CloseAllFiles();
    EXPECT_EQ(adapter.OpenedFileCount(), 0u);
    EXPECT_EQ(TShareModeTable::Instance().FileCount(), before);
    {
        TDiskFileSystemAdapter other;
        other.SetBasePath(Root().string());
        ASSERT_EQ(other.FileOpen("a", vomRead, h, TFileShareMode::ssmExclusive), vfsOK);
        EXPECT_EQ(TShareModeTable::Instance().FileCount(), before + 1);
    }
    EXPECT_EQ(TShareModeTable::Instance().FileCount(), before);
}

// The disk adapter on a real folder: open dispositions, streams, share modes,
// byte-range locks, entries, times, listings, copy, rename, make and remove.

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
using pellbox::test::ReadAll;
using pellbox::test::WriteWith;

namespace {

using DiskFS = DiskFSFixture;

// A handle that no disk adapter made.
class TForeignHandle : public TVFSFileHandle {
public:
    const std::string& FileName() const override { return FName; }

private:
    std::string FName = "foreign";
};

std::vector<std::string> Names(const TVFSEntryInformationList& list, bool full = false) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.Count(); ++i)
        out.push_back(full ? list.GetItem(i).FullName : list.GetItem(i).Name);
    return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Open dispositions

TEST_F(DiskFS, OpenDispositionsHonourCreateTruncateExclusiveAndAppend) {
    struct Case {
        const char* Name;
        bool Exists;
        TVFSOpenMode Mode;
        int32_t Code;
        const char* Write;     // written at the start position after opening
        const char* Expected;  // the file afterwards; nullptr: it must not exist
    } const cases[] = {
        {"read existing", true, vomRead, vfsOK, "", "hello"},
        {"create keeps the contents", true, vomWrite | vomCreate, vfsOK, "J", "Jello"},
        {"create and truncate empty it", true, vomWrite | vomCreate | vomTruncate, vfsOK, "", ""},
        {"truncate an existing file", true, vomWrite | vomTruncate, vfsOK, "ab", "ab"},
        {"exclusive create on an existing name", true, vomWrite | vomCreate | vomExclusive, vfsErrFileExists, "",
         "hello"},
        {"exclusive alone also creates", false, vomWrite | vomExclusive, vfsOK, "new", "new"},
        {"exclusive create of a new name", false, vomWrite | vomCreate | vomExclusive, vfsOK, "n", "n"},
        {"open or create a missing file", false, vomRead | vomWrite | vomCreate, vfsOK, "", ""},
        {"truncate a missing file", false, vomWrite | vomTruncate, vfsErrFileNotFound, "", nullptr},
        {"read a missing file", false, vomRead, vfsErrFileNotFound, "", nullptr},
        {"write a missing file", false, vomWrite, vfsErrFileNotFound, "", nullptr},
        {"append writes at the end", true, vomWrite | vomAppend, vfsOK, "XY", "helloXY"},
        {"append and create on a missing file", false, vomWrite | vomCreate | vomAppend, vfsOK, "Z", "Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove(Root() / "f");
        if (c.Exists) Put("f", "hello");
        TVFSFileHandle* h = nullptr;
        ASSERT_EQ(adapter.FileOpen("/f", c.Mode, h, TFileShareMode::ssmDenyWrite), c.Code);
        if (c.Code == vfsOK) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(adapter.OpenedFileCount(), 1u);
            EXPECT_EQ(h->FileName(), (Root() / "f").string());
            if (*c.Write) {
                int32_t err = -1;
                EXPECT_EQ(adapter.FileWrite(h, Bytes(c.Write), err), static_cast<int64_t>(strlen(c.Write)));
                EXPECT_EQ(err, vfsOK);
            }
            EXPECT_EQ(adapter.FileClose(h), vfsOK);
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_FALSE(adapter.OpenFileFailureMessage().empty());
        }
        EXPECT_EQ(adapter.OpenedFileCount(), 0u);
        if (c.Expected)
            EXPECT_EQ(Get("f"), c.Expected);
        else
            EXPECT_FALSE(OnDisk("f"));
    }
}

TEST_F(DiskFS, AppendStartsAtTheEndAndEveryWriteLandsThere) {
    Put("log", "12345");
    TVFSFileHandle* h = nullptr;
    ASSERT_EQ(adapter.FileOpen("log", vomRead | vomWrite | vomAppend, h, TFileShareMode::ssmDenyWrite), vfsOK);
    EXPECT_EQ(adapter.FileGetPosition(h), 5);
    EXPECT_EQ(adapter.FileSeek(h, 0, TFileSeekOrigin::sfsoBegin), 0);
    int32_t err = -1;
    EXPECT_EQ(adapter.FileWrite(h, Bytes("ab"), err), 2);
    EXPECT_EQ(adapter.FileGetPosition(h), 7);
    EXPECT_EQ(adapter.FileSeek(h, 1, TFileSeekOrigin::sfsoBegin), 1);
    uint8_t buf[4];
    EXPECT_EQ(adapter.FileRead(h, buf, err), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "2345");
    EXPECT_EQ(adapter.FileWrite(h, Bytes("c"), err), 1);
    EXPECT_EQ(adapter.FileClose(h), vfsOK);
    EXPECT_EQ(Get("log"), "12345abc");
}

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

TEST_F(DiskFS, FailureMessageNamesTheReasonAndTheLocalPath) {
    TVFSFileHandle* h = nullptr;
    ASSERT_EQ(adapter.FileOpen("/missing.txt", vomRead, h, TFileShareMode::ssmDenyWrite), vfsErrFileNotFound);
    EXPECT_EQ(adapter.OpenFileFailureMessage(),
              "No such file or directory, Path: " + (Root() / "missing.txt").string());
    ASSERT_EQ(adapter.FileOpen(std::string("a\0b", 3), vomRead, h, TFileShareMode::ssmDenyWrite), vfsErrFileNotFound);
    EXPECT_EQ(adapter.OpenFileFailureMessage(), "No such file or directory, Path: " + (Root() / "a\\0b").string());
    Put("there.txt", "x");
    ASSERT_EQ(adapter.FileOpen("there.txt", vomRead, h, TFileShareMode::ssmDenyWrite), vfsOK);
    EXPECT_EQ(adapter.OpenFileFailureMessage(), "");
    adapter.FileClose(h);
}

// ---------------------------------------------------------------------------
// Streams

TEST_F(DiskFS, ReadWriteSeekAndSize) {
    std::string data(1000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    Put("d.bin", data);
    TVFSFileHandle* h = nullptr;
    ASSERT_EQ(adapter.FileOpen("d.bin", vomRead | vomWrite, h, TFileShareMode::ssmDenyWrite), vfsOK);
    EXPECT_EQ(adapter.FileGetSize(h), 1000);
    EXPECT_EQ(adapter.FileGetPosition(h), 0);
    std::vector<uint8_t> buf(32768);
    int32_t err = -1;
    EXPECT_EQ(adapter.FileRead(h, buf, err), 1000);
    EXPECT_EQ(err, vfsOK);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 1000), data);
    EXPECT_EQ(adapter.FileRead(h, buf, err), 0);  // end of file: no bytes, no error
    EXPECT_EQ(err, vfsOK);
    EXPECT_EQ(adapter.FileSeek(h, -10, TFileSeekOrigin::sfsoEnd), 990);
    EXPECT_EQ(adapter.FileSeek(h, 5, TFileSeekOrigin::sfsoCurrent), 995);
    EXPECT_EQ(adapter.FileSeek(h, -996, TFileSeekOrigin::sfsoCurrent), -1);
    EXPECT_EQ(adapter.FileGetPosition(h), 995);
    EXPECT_EQ(adapter.FileSeek(h, 2000, TFileSeekOrigin::sfsoBegin), 2000);
    EXPECT_EQ(adapter.FileWrite(h, Bytes("end"), err), 3);  // past the end: the gap reads as zeros
    EXPECT_EQ(adapter.FileGetSize(h), 2003);
    EXPECT_EQ(adapter.FileSetSize(h, 10), vfsOK);
    EXPECT_EQ(adapter.FileGetSize(h), 10);
    EXPECT_EQ(adapter.FileSetSize(h, -1), vfsErrInvalidParameter);
    EXPECT_EQ(adapter.FileClose(h), vfsOK);
    EXPECT_EQ(Get("d.bin"), data.substr(0, 10));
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

TEST_F(DiskFS, HandlesOfAnotherKindAreRefused) {
    TForeignHandle foreign;
    uint8_t buf[4];
    int32_t err = vfsOK;
    EXPECT_EQ(adapter.FileRead(&foreign, buf, err), 0);
    EXPECT_EQ(err, vfsErrReadFailed);
    EXPECT_EQ(adapter.FileWrite(&foreign, Bytes("x"), err), 0);
    EXPECT_EQ(err, vfsErrWriteFailed);
    EXPECT_EQ(adapter.FileGetSize(&foreign), -1);
    EXPECT_EQ(adapter.FileGetPosition(&foreign), -1);
    EXPECT_EQ(adapter.FileSeek(&foreign, 0, TFileSeekOrigin::sfsoBegin), -1);
    EXPECT_EQ(adapter.FileLock(&foreign, 0, 1, true), vfsErrInvalidParameter);
    // Not one of this adapter's open handles: nothing is closed or freed.
    EXPECT_EQ(adapter.FileClose(&foreign), vfsErrInvalidParameter);
    EXPECT_EQ(adapter.FileClose(nullptr), vfsErrInvalidParameter);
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

TEST_F(DiskFS, GetFileStreamGivesAStreamTheCallerOwns) {
    Put("f", "stream");
    std::unique_ptr<TVFSFileHandle> s;
    ASSERT_EQ(adapter.GetFileStream("f", vomRead, TFileShareMode::ssmDenyWrite, s), vfsOK);
    EXPECT_EQ(adapter.OpenedFileCount(), 0u);
    uint8_t buf[16];
    int32_t err = -1;
    EXPECT_EQ(adapter.FileRead(s.get(), buf, err), 6);
    EXPECT_EQ(adapter.GetFileStream("nope", vomRead, TFileShareMode::ssmDenyWrite, s), vfsErrFileNotFound);
    EXPECT_EQ(s, nullptr);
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

// ---------------------------------------------------------------------------
// Share modes

TEST_F(DiskFS, ShareModesRefuseConflictingOpensAcrossAdapters) {
    using S = TFileShareMode;
    struct Case {
        TVFSOpenMode FirstMode;
        S FirstShare;
        TVFSOpenMode SecondMode;
        S SecondShare;
        bool Allowed;
    } const cases[] = {
        {vomRead, S::ssmDenyWrite, vomRead, S::ssmDenyWrite, true},
        {vomRead, S::ssmDenyWrite, vomWrite, S::ssmNone, false},        // second writes, first denies writers
        {vomWrite, S::ssmNone, vomRead, S::ssmDenyWrite, false},        // second denies writers, first writes
        {vomRead, S::ssmExclusive, vomRead, S::ssmNone, false},
        {vomRead, S::ssmNone, vomRead, S::ssmExclusive, false},         // second denies readers, first reads
        {vomRead, S::ssmDenyRead, vomWrite, S::ssmNone, true},
        {vomRead, S::ssmDenyRead, vomRead, S::ssmNone, false},
        {vomWrite, S::ssmNone, vomWrite, S::ssmNone, true},
        {vomWrite, S::ssmDenyRead, vomWrite, S::ssmDenyRead, true},
        {vomRead | vomWrite, S::ssmDenyWrite, vomRead, S::ssmDenyWrite, false},
        {vomWrite | vomAppend, S::ssmNone, vomRead, S::ssmDenyWrite, false},  // append is writing
    };
    Put("f", "data");
    TDiskFileSystemAdapter other;
    other.SetBasePath(Root().string());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.FirstMode << "/" << int(c.FirstShare) << " then " << c.SecondMode << "/"
                                        << int(c.SecondShare));
        TVFSFileHandle* first = nullptr;
        TVFSFileHandle* second = nullptr;
        ASSERT_EQ(adapter.FileOpen("f", c.FirstMode, first, c.FirstShare), vfsOK);
        const int32_t code = other.FileOpen("f", c.SecondMode, second, c.SecondShare);
        EXPECT_EQ(code, c.Allowed ? vfsOK : vfsErrSharingViolation);
        if (code == vfsOK) other.FileClose(second);
        adapter.FileClose(first);
        // Once the first is closed, the second open goes through.
        ASSERT_EQ(other.FileOpen("f", c.SecondMode, second, c.SecondShare), vfsOK);
        other.FileClose(second);
    }
    EXPECT_EQ(Get("f"), "data");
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

TEST_F(DiskFS, ExclusiveOpensFromTwoThreadsNeverOverlap) {
    Put("f", "x");
    std::atomic<int> open{0}, maxOpen{0}, granted{0}, refused{0};
    const auto worker = [&] {
        TDiskFileSystemAdapter own;
        own.SetBasePath(Root().string());
        for (int i = 0; i < 2000; ++i) {
            TVFSFileHandle* h = nullptr;
            const int32_t code = own.FileOpen("f", vomRead | vomWrite, h, TFileShareMode::ssmExclusive);
            if (code != vfsOK) {
                EXPECT_EQ(code, vfsErrSharingViolation);
                ++refused;
                continue;
            }
            ++granted;
            const int now = ++open;
            int seen = maxOpen.load();
            while (now > seen && !maxOpen.compare_exchange_weak(seen, now)) {
            }
            --open;
            own.FileClose(h);
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(maxOpen.load(), 1);
    EXPECT_EQ(granted + refused, 4000);
    EXPECT_GT(granted.load(), 0);
}

// ---------------------------------------------------------------------------
// Byte-range locks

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

TEST_F(DiskFS, AWriteLockNeedsWriteAccess) {
    Put("f", "x");
    TVFSFileHandle* r = nullptr;
    ASSERT_EQ(adapter.FileOpen("f", vomRead, r, TFileShareMode::ssmNone), vfsOK);
    EXPECT_EQ(adapter.FileLock(r, 0, 1, true), vfsErrAccessDenied);
    EXPECT_EQ(adapter.FileLock(r, 0, 1, false), vfsOK);
    adapter.FileClose(r);
}

// ---------------------------------------------------------------------------
// Entries and times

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

// ---------------------------------------------------------------------------
// Listings

class DiskFSListing : public DiskFS {
protected:
    DiskFSListing() {
        Put("a.txt", "aa");
        Put("b.TXT", "b");
        Put("c", "");
        Put("d.dat", "dddd");
        Put("s/x.txt", "x");
        Put("s/deeper/y.txt", "y");
        std::filesystem::create_directories(Root() / "empty");
    }
    std::vector<std::string> List(const std::string& mask, bool recursive = false, const std::string& path = "/") {
        std::unique_ptr<TVFSEntryInformationList> list;
        const int32_t code = adapter.EnumDirectoryEntries(path, mask, recursive, list);
        EXPECT_EQ(code, vfsOK) << mask;
        if (code != vfsOK) return {};
        EXPECT_NE(list, nullptr);
        return Names(*list, true);
    }
};

TEST_F(DiskFSListing, MasksSelectNamesLikeDOS) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Sorted(List("*.*")), (V{"a.txt", "b.TXT", "c", "d.dat", "empty", "s"}));
    EXPECT_EQ(Sorted(List("*.txt")), (V{"a.txt", "b.TXT"}));
    EXPECT_EQ(Sorted(List("*.")), (V{"c", "empty", "s"}));
    EXPECT_EQ(Sorted(List("*.txt|*.dat")), (V{"a.txt", "b.TXT", "d.dat"}));
    EXPECT_EQ(Sorted(List("*.txt|a*")), (V{"a.txt", "a.txt", "b.TXT"}));  // once per matching mask
    EXPECT_EQ(Sorted(List("*.txt", true)), (V{"a.txt", "b.TXT", "s/deeper/y.txt", "s/x.txt"}));
    EXPECT_EQ(Sorted(List("*.*", false, "s")), (V{"deeper", "x.txt"}));
    EXPECT_EQ(List("*.*", false, "empty"), V{});
    adapter.SetCaseSensitive(true);
    EXPECT_EQ(Sorted(List("*.txt")), (V{"a.txt"}));
}

TEST_F(DiskFSListing, RegularExpressionMasksAndRefusedForms) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Sorted(List("regex:^[ab]\\.")), (V{"a.txt", "b.TXT"}));
    EXPECT_EQ(Sorted(List("REGEX:xt$")), (V{"a.txt", "b.TXT"}));
    EXPECT_EQ(Sorted(List("regex:t")), (V{"a.txt", "b.TXT", "d.dat", "empty"}));  // a match anywhere
    adapter.SetCaseSensitive(true);
    EXPECT_EQ(Sorted(List("regex:xt$")), (V{"a.txt"}));
    std::unique_ptr<TVFSEntryInformationList> list;
    EXPECT_EQ(adapter.EnumDirectoryEntries("/", "regex:(", false, list), vfsErrInvalidParameter);
    EXPECT_EQ(adapter.EnumDirectoryEntries("/", "expr:FileSize > 0", false, list), vfsErrInvalidParameter);
    EXPECT_EQ(adapter.EnumDirectoryEntries("/", "", false, list), vfsErrInvalidParameter);
    EXPECT_EQ(adapter.EnumDirectoryEntries("/", "|", false, list), vfsErrInvalidParameter);
    EXPECT_EQ(adapter.EnumDirectoryEntries("missing", "*.*", false, list), vfsErrPathNotFound);
    EXPECT_EQ(adapter.EnumDirectoryEntries("a.txt", "*.*", false, list), vfsErrPathNotFound);
    EXPECT_EQ(list, nullptr);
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

// A folder read in steps gives what a whole listing gives (each entry once,
// even when several masks match it), and holds the folder, not its entries.
TEST_F(DiskFSListing, ReadingInStepsGivesTheEntriesOfAWholeListing) {
    using V = std::vector<std::string>;
    const auto stepped = [&](const std::string& mask, const std::string& path = "/") {
        std::unique_ptr<TVFSDirectoryReader> reader;
        EXPECT_EQ(adapter.OpenDirectory(path, mask, reader), vfsOK) << mask;
        V names;
        if (!reader) return names;
        TVFSEntryInformation e;
        int32_t code;
        while ((code = reader->Next(e)) == vfsOK) {
            EXPECT_EQ(e.FullName, e.Name);
            names.push_back(e.Name);
        }
        EXPECT_EQ(code, vfsErrNoMoreFiles);
        EXPECT_EQ(reader->Next(e), vfsErrNoMoreFiles) << "the end stays the end";
        return Sorted(names);
    };
    for (const char* mask : {"*.*", "*.txt", "*.", "*.txt|*.dat", "regex:^[ab]\\."})
        EXPECT_EQ(stepped(mask), Sorted(List(mask))) << mask;
    EXPECT_EQ(stepped("*.txt|a*"), (V{"a.txt", "b.TXT"}));
    EXPECT_EQ(stepped("*.*", "s"), (V{"deeper", "x.txt"}));
    EXPECT_EQ(stepped("*.*", "empty"), V{});

    // Entries made after the reader was opened but before they are read may
    // show, entries gone by then do not: nothing is read ahead.
    std::unique_ptr<TVFSDirectoryReader> reader;
    ASSERT_EQ(adapter.OpenDirectory("s", "*.*", reader), vfsOK);
    std::filesystem::remove(Root() / "s" / "x.txt");
    std::filesystem::remove_all(Root() / "s" / "deeper");
    TVFSEntryInformation e;
    EXPECT_EQ(reader->Next(e), vfsErrNoMoreFiles) << e.Name;
}

TEST_F(DiskFSListing, ReadingInStepsRefusesWhatAWholeListingRefuses) {
    std::unique_ptr<TVFSDirectoryReader> reader;
    struct Case {
        const char* Path;
        const char* Mask;
        int32_t Code;
    } const cases[] = {
        {"/", "regex:(", vfsErrInvalidParameter},
        {"/", "expr:FileSize > 0", vfsErrInvalidParameter},
        {"/", "", vfsErrInvalidParameter},
        {"/", "|", vfsErrInvalidParameter},
        {"missing", "*.*", vfsErrPathNotFound},
        {"a.txt", "*.*", vfsErrPathNotFound},
        {"s/../../..", "*.*", vfsOK},  // the root: ".." stops there
    };
    for (const Case& c : cases) {
        EXPECT_EQ(adapter.OpenDirectory(c.Path, c.Mask, reader), c.Code) << c.Path << " " << c.Mask;
        EXPECT_EQ(reader != nullptr, c.Code == vfsOK) << c.Path;
    }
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

// ---------------------------------------------------------------------------
// Delete, rename, make and remove folders, copy

TEST_F(DiskFS, DeleteRemovesFilesOnly) {
    Put("f", "x");
    Put("d/inner", "y");
    EXPECT_EQ(adapter.FileDelete("missing"), vfsErrFileNotFound);
    EXPECT_EQ(adapter.FileDelete("d"), vfsErrIsADirectory);
    EXPECT_EQ(adapter.FileDelete("/"), vfsErrIsADirectory);
    EXPECT_EQ(Get("d/inner"), "y");
    EXPECT_EQ(adapter.FileDelete("f"), vfsOK);
    EXPECT_FALSE(OnDisk("f"));
    EXPECT_EQ(adapter.FileDelete("d/inner"), vfsOK);
    EXPECT_TRUE(OnDisk("d"));
}

TEST_F(DiskFS, RenameNeverReplacesAnExistingName) {
    Put("a", "A");
    Put("b", "B");
    EXPECT_EQ(adapter.FileMove("a", "b"), vfsErrFileExists);
    EXPECT_EQ(Get("a"), "A");
    EXPECT_EQ(Get("b"), "B");
    EXPECT_EQ(adapter.FileMove("missing", "c"), vfsErrFileNotFound);
    EXPECT_EQ(adapter.FileMove("a", "nofolder/c"), vfsErrPathNotFound);
    EXPECT_EQ(adapter.FileMove("nofolder/a", "c"), vfsErrPathNotFound);
    EXPECT_EQ(adapter.FileMove("/", "c"), vfsErrAccessDenied);
    EXPECT_EQ(adapter.FileMove("a", "/"), vfsErrAccessDenied);
    std::filesystem::create_directory(Root() / "d");
    EXPECT_EQ(adapter.FileMove("a", "d\\moved"), vfsOK);
    EXPECT_EQ(Get("d/moved"), "A");
    EXPECT_FALSE(OnDisk("a"));
    EXPECT_EQ(adapter.FileMove("d", "e"), vfsOK);  // folders move too
    EXPECT_EQ(Get("e/moved"), "A");
    EXPECT_EQ(adapter.FileMove("e", "e/inside"), vfsErrInvalidParameter);  // into itself
}

TEST_F(DiskFS, DirectoryMakeCreatesMissingParentsFirst) {
    std::filesystem::create_directory(Root() / "a");
    EXPECT_EQ(adapter.DirectoryMake("a/b/c"), vfsOK);
    EXPECT_TRUE(std::filesystem::is_directory(Root() / "a/b/c"));
    EXPECT_EQ(adapter.DirectoryMake("a/b/c"), vfsOK);  // an existing folder is success
    EXPECT_EQ(adapter.DirectoryMake("x\\y\\"), vfsOK);
    EXPECT_TRUE(std::filesystem::is_directory(Root() / "x/y"));
    EXPECT_EQ(adapter.DirectoryMake(""), vfsErrPathNotFound);
    EXPECT_EQ(adapter.DirectoryMake("/"), vfsOK);
    Put("file", "f");
    EXPECT_EQ(adapter.DirectoryMake("file"), vfsErrFileExists);
    EXPECT_EQ(adapter.DirectoryMake("file/sub"), vfsErrPathNotFound);
    // Each failure says what it is, not "access denied".
    EXPECT_EQ(adapter.DirectoryMake(std::string(300, 'n') + "/sub"), vfsErrNameTooLong);
    EXPECT_EQ(adapter.DirectoryMake("a/" + std::string(256, 'n')), vfsErrNameTooLong);
    EXPECT_EQ(adapter.LastErrorMessage(), "File name too long");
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

TEST_F(DiskFS, FileCopyReplacesTheTargetChunkByChunk) {
    std::string data(3 * 1048576 + 17, '\0');
    std::mt19937 rng(12);
    for (char& c : data) c = static_cast<char>(rng());
    Put("src.bin", data);
    Put("dst.bin", std::string(5 * 1048576, 'o'));  // longer than the source: must shrink
    ASSERT_EQ(adapter.FileCopy("src.bin", "dst.bin"), vfsOK);
    EXPECT_TRUE(Get("dst.bin") == data);
    ASSERT_EQ(adapter.FileCopy("src.bin", "new.bin"), vfsOK);
    EXPECT_TRUE(Get("new.bin") == data);
    EXPECT_EQ(adapter.FileCopy("missing", "x"), vfsErrFileNotFound);
    EXPECT_FALSE(OnDisk("x"));
    // Onto itself: the source's share mode denies the writer.
    EXPECT_EQ(adapter.FileCopy("src.bin", "src.bin"), vfsErrSharingViolation);
    EXPECT_TRUE(Get("src.bin") == data);
    EXPECT_EQ(adapter.OpenedFileCount(), 0u);
}

// ---------------------------------------------------------------------------
// Clone, tags, the empty base

TEST_F(DiskFS, CloneCopiesSettingsAndTagEventsButNoOpenFiles) {
    Put("f", "x");
    TVFSFileHandle* h = nullptr;
    ASSERT_EQ(adapter.FileOpen("f", vomRead, h, TFileShareMode::ssmNone), vfsOK);
    adapter.SetCaseSensitive(true);
    std::vector<std::string> seen;
    adapter.OnReadFileTag = [&](TDiskFileSystemAdapter&, const std::string& path, const std::string& tag,
                                std::string& value, int32_t& result) {
        seen.push_back(path + ":" + tag);
        value = "v";
        result = vfsOK;
    };
    std::unique_ptr<TCustomFileSystemAdapter> copy = adapter.Clone();
    EXPECT_EQ(copy->BasePath(), adapter.BasePath());
    EXPECT_TRUE(copy->CaseSensitive());
    EXPECT_EQ(copy->PathSeparator(), '/');
    EXPECT_EQ(copy->PathSeparator2(), '\\');
    EXPECT_EQ(copy->OpenedFileCount(), 0u);
    std::string value;
    EXPECT_EQ(copy->ReadFileTag("f", "color", value), vfsOK);
    EXPECT_EQ(value, "v");
    EXPECT_EQ(seen, std::vector<std::string>{"f:color"});
    EXPECT_EQ(copy->WriteFileTag("f", "color", "red"), vfsErrNotSupported);
    EXPECT_EQ(copy->DeleteFileTag("f", "color"), vfsErrNotSupported);
    adapter.FileClose(h);
}

TEST_F(DiskFS, AnEmptyBaseServesTheCurrentFolderConfined) {
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(Root());
    TDiskFileSystemAdapter a;
    Put("here.txt", "here");
    std::string content;
    EXPECT_EQ(ReadAll(a, "/here.txt", content), vfsOK);
    EXPECT_EQ(content, "here");
    EXPECT_EQ(ReadAll(a, "../../../here.txt", content), vfsOK);
    EXPECT_EQ(ReadAll(a, "/etc/passwd", content), vfsErrFileNotFound);
    EXPECT_EQ(WriteWith(a, "/../made.txt", vomWrite | vomCreate, "m"), vfsOK);
    std::filesystem::current_path(previous);
    EXPECT_EQ(Get("made.txt"), "m");
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "made.txt"));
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

TEST_F(DiskFS, AMissingRootAnswersPathNotFound) {
    adapter.SetBasePath((dir.Path() / "gone").string());
    TVFSFileHandle* h = nullptr;
    EXPECT_EQ(adapter.FileOpen("f", vomWrite | vomCreate, h, TFileShareMode::ssmNone), vfsErrPathNotFound);
    TVFSEntryInformation e;
    EXPECT_EQ(adapter.GetEntryInformation("/", e), vfsErrPathNotFound);
    std::unique_ptr<TVFSEntryInformationList> list;
    EXPECT_EQ(adapter.EnumDirectoryEntries("/", "*.*", false, list), vfsErrPathNotFound);
    EXPECT_EQ(adapter.DirectoryMake("x"), vfsErrPathNotFound);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "gone"));
}

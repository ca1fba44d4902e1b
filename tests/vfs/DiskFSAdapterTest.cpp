// The disk adapter on a real folder: open dispositions, streams, share modes,
// byte-range locks, entries, times, listings, copy, rename, make and remove.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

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

// A handle that no disk adapter made.
class TForeignHandle : public TVFSFileHandle {
public:
    const std::string& FileName() const override { return FName; }

private:
    std::string FName = "foreign";
};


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

TEST_F(DiskFS, AWriteLockNeedsWriteAccess) {
    Put("f", "x");
    TVFSFileHandle* r = nullptr;
    ASSERT_EQ(adapter.FileOpen("f", vomRead, r, TFileShareMode::ssmNone), vfsOK);
    EXPECT_EQ(adapter.FileLock(r, 0, 1, true), vfsErrAccessDenied);
    EXPECT_EQ(adapter.FileLock(r, 0, 1, false), vfsOK);
    adapter.FileClose(r);
}

// ---------------------------------------------------------------------------
// Listings


TEST_F(DiskFSListing, MasksSelectNamesLikeDOS) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Sorted(List("*.*")), (V{"a.txt", "b.TXT", "c", "d.dat", "empty", "s"}));
    EXPECT_EQ(Sorted(List("*.txt")), (V{"a.txt", "b.TXT"}));
    EXPECT_EQ(Sorted(List("*.")), (V{"c", "empty", "s"}));
    EXPECT_EQ(Sorted(List("*.txt|*.dat")), (V{"a.txt", "b.TXT", "d.dat"}));
    EXPECT_EQ(Sorted(List("*.txt|a*")), (V{"a.txt", "a.txt", "b.TXT"}));  // once per matching mask
    const std::string sep(1, adapter.PathSeparator());  // full names use the system's separator
    EXPECT_EQ(Sorted(List("*.txt", true)), (V{"a.txt", "b.TXT", "s" + sep + "deeper" + sep + "y.txt", "s" + sep + "x.txt"}));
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
    EXPECT_EQ(copy->PathSeparator(), adapter.PathSeparator());
    EXPECT_EQ(copy->PathSeparator2(), adapter.PathSeparator2());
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

// The adapters' pure rules: joining and confining paths, splitting them, DOS
// masks, dates as days since 1899-12-30, and the error-number mapping.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "vfs/CustomFSAdapter.h"
#include "vfs/DiskFSAdapter.h"
#include "vfs/VFSDate.h"
#include "vfs/VFSErrors.h"
#include "vfs/VFSMask.h"
#include "vfs/VFSPath.h"

using namespace pellbox;

namespace {

// The base class with its own (Windows-style) path rules and no storage.
class TRulesOnlyAdapter : public TCustomFileSystemAdapter {
public:
    std::unique_ptr<TCustomFileSystemAdapter> Clone() const override { return nullptr; }
    int32_t GetFileStream(const std::string&, TVFSOpenMode, TFileShareMode,
                          std::unique_ptr<TVFSFileHandle>&) override {
        return vfsErrNotSupported;
    }
    bool FileExists(const std::string&) override { return false; }
    bool DirectoryExists(const std::string&) override { return false; }
    int64_t FileRead(TVFSFileHandle*, std::span<uint8_t>, int32_t& e) override { return e = vfsErrReadFailed, 0; }
    int64_t FileWrite(TVFSFileHandle*, std::span<const uint8_t>, int32_t& e) override {
        return e = vfsErrWriteFailed, 0;
    }
    int64_t FileGetSize(TVFSFileHandle*) override { return -1; }
    int32_t FileSetSize(TVFSFileHandle*, int64_t) override { return vfsErrNotSupported; }
    int64_t FileGetPosition(TVFSFileHandle*) override { return -1; }
    int64_t FileSeek(TVFSFileHandle*, int64_t, TFileSeekOrigin) override { return -1; }
    int32_t FileDelete(const std::string&) override { return vfsErrNotSupported; }
    int32_t FileMove(const std::string&, const std::string&) override { return vfsErrNotSupported; }
    int32_t WriteFileTag(const std::string&, const std::string&, const std::string&) override {
        return vfsErrNotSupported;
    }
    int32_t ReadFileTag(const std::string&, const std::string&, std::string&) override { return vfsErrNotSupported; }
    int32_t DeleteFileTag(const std::string&, const std::string&) override { return vfsErrNotSupported; }
    int32_t DirectoryMake(const std::string&) override { return vfsErrNotSupported; }
    int32_t DirectoryRemove(const std::string&) override { return vfsErrNotSupported; }

protected:
    int32_t DoFileOpen(const std::string&, TVFSOpenMode, std::unique_ptr<TVFSFileHandle>&, TFileShareMode) override {
        return vfsErrFileNotFound;
    }
    int32_t DoFileClose(std::unique_ptr<TVFSFileHandle>) override { return vfsOK; }
    bool DoEnumDirectory(const std::string&, const std::string&, TVFSEntryInformationList&, bool,
                         const std::vector<std::string>&, const std::regex*) override {
        return false;
    }
};

struct AdjustCase {
    const char* Base;
    const char* Path;
    const char* Expected;
};

}  // namespace

TEST(VFSAdjustPath, WindowsRulesJoinAndConfineBelowTheBase) {
    const AdjustCase cases[] = {
        {"C:\\", "/", "C:\\"},
        {"C:\\", "/a/../../b", "C:\\b"},
        {"C:\\", "sub\\f.txt", "C:\\sub\\f.txt"},
        {"C:\\", "D:\\x", "C:\\D:\\x"},
        {"C:\\data", "../../Windows", "C:\\data\\Windows"},
        {"C:\\data", "..\\..\\..\\Windows\\..\\..\\x", "C:\\data\\x"},
        {"C:\\data", "", "C:\\data"},
        {"C:\\data", "./a/./b/", "C:\\data\\a\\b"},
        {"C:\\data", "a\\\\\\b//c", "C:\\data\\a\\b\\c"},
        {"C:\\data", "/\" my file \"", "C:\\data\\\" my file \""},
        {"C:\\data\\", "x", "C:\\data\\x"},
        {"\\\\server\\share", "x", "\\\\server\\share\\x"},
        {"\\\\server\\share", "..\\..\\y", "\\\\server\\share\\y"},
        // With no base nothing is confined: ".." is applied without limit,
        // but a drive token stays.
        {"", "a/../../b", "\\b"},
        {"", "..\\..\\x", "\\x"},
        {"", "C:\\a\\..\\..", "C:\\"},
        {"", "C:", "C:\\"},
        {"", "", "\\"},
        {"", "\\\\host\\share\\..\\..\\z", "\\\\z"},
    };
    for (const AdjustCase& c : cases) {
        TRulesOnlyAdapter a;
        a.SetBasePath(c.Base);
        EXPECT_EQ(a.AdjustPath(c.Path), c.Expected) << "base '" << c.Base << "' path '" << c.Path << "'";
    }
}

TEST(VFSAdjustPath, BasePathDropsOneTrailingSeparatorButKeepsALoneOne) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\", "C:"}, {"/srv/data/", "/srv/data"}, {"/srv/data\\", "/srv/data"}, {"/srv//", "/srv/"},
        {"/", "/"},     {"\\", "\\"},                {"", ""},
    };
    for (const auto& [in, out] : cases) {
        TRulesOnlyAdapter a;
        a.SetBasePath(in);
        EXPECT_EQ(a.BasePath(), out) << in;
    }
}

TEST(VFSAdjustPath, SplitPathAtTheLastSeparatorOfEitherKind) {
    struct {
        const char* Path;
        const char* Dir;
        const char* Name;
    } const cases[] = {
        {"a/b/c", "a/b", "c"}, {"a\\b", "a", "b"}, {"/a", "", "/a"},    {"\\a", "", "\\a"},
        {"a", "", "a"},        {"/a/b/", "/a/b", ""}, {"a/b\\c", "a/b", "c"}, {"", "", ""},
    };
    TRulesOnlyAdapter a;
    for (const auto& c : cases) {
        std::string dir = "junk", name = "junk";
        a.SplitPath(c.Path, dir, name);
        EXPECT_EQ(dir, c.Dir) << c.Path;
        EXPECT_EQ(name, c.Name) << c.Path;
    }
}

TEST(VFSAdjustPath, AbsolutePathsAndDrivesOnlyWhereDrivesMeanSomething) {
    TRulesOnlyAdapter windows;
    TDiskFileSystemAdapter disk;
    const struct {
        const char* Path;
        bool Windows;
        bool Disk;
    } cases[] = {
        {"/x", true, true},      {"\\x", true, true}, {"C:\\x", true, false}, {"c:/x", true, false},
        {"C:x", false, false},   {"x", false, false}, {"", false, false},     {"1:/x", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows.IsAbsolutePath(c.Path), c.Windows) << c.Path;
        EXPECT_EQ(disk.IsAbsolutePath(c.Path), c.Disk) << c.Path;
    }
}

TEST(VFSMask, DosMasks) {
    const struct {
        const char* Name;
        const char* Mask;
        bool CaseSensitive;
        bool Expected;
    } cases[] = {
        {"a.txt", "*.*", false, true},
        {"abc", "*.*", false, true},
        {"abc", "*.", false, true},
        {"abc.txt", "*.", false, false},
        {"readme", "readme.*", false, true},
        {"ABC.TXT", "*.txt", false, true},
        {"ABC.TXT", "*.txt", true, false},
        {"a.txt", "?.txt", false, true},
        {"ab.txt", "?.txt", false, false},
        {"\xC3\xA9.txt", "?.txt", false, true},           // one character of two bytes
        {"\xC3\x89.txt", "\xC3\xA9.txt", false, false},   // only a-z fold
        {"\xFF.txt", "?.txt", false, true},               // a stray byte is one character
        {"abc", "a*c", false, true},
        {"abxxc", "a*c", false, true},
        {"ab", "a*c", false, false},
        {"a.b.c", "*.c", false, true},
        {"aaa", "*a*a*a*", false, true},
        {"aa", "*a*a*a*", false, false},
        {"", "*", false, true},
        {"x", "", false, false},
        {"x", "x?", false, false},
        {"name with spaces.txt", "name*spaces.*", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchesDosMask(c.Name, c.Mask, c.CaseSensitive), c.Expected)
            << "'" << c.Name << "' ~ '" << c.Mask << "' cs=" << c.CaseSensitive;
}

TEST(VFSMask, AdapterFollowsItsCaseSensitivity) {
    TDiskFileSystemAdapter a;
    EXPECT_FALSE(a.CaseSensitive());
    EXPECT_TRUE(a.NameMatchesMask("Photo.JPG", "*.jpg"));
    a.SetCaseSensitive(true);
    EXPECT_FALSE(a.NameMatchesMask("Photo.JPG", "*.jpg"));
}

TEST(VFSDate, KnownDates) {
    const struct {
        int64_t Seconds;
        uint32_t Nanos;
        double Days;
    } cases[] = {
        {0, 0, 25569.0},                   // 1970-01-01
        {-2209161600, 0, 0.0},             // 1899-12-30
        {946728000, 0, 36526.5},           // 2000-01-01 12:00
        {-21600, 0, 25568.75},             // 1969-12-31 18:00
        {1700000000, 500000000, 45244.92593171296},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(UnixToVFSDate(c.Seconds, c.Nanos), c.Days, 1e-9) << c.Seconds;
        int64_t s = 0;
        uint32_t ns = 0;
        VFSDateToUnix(c.Days, s, ns);
        EXPECT_EQ(s, c.Seconds);
        EXPECT_EQ(ns, c.Nanos);
    }
}

TEST(VFSDate, MicrosecondsSurviveTheRoundTrip) {
    // 1989 to 2079: a double holds the date to better than half a microsecond.
    const int64_t seconds[] = {600000000, 946684799, 1234567890, 1700000000, 2147483647, 3400000000};
    const uint32_t micros[] = {0, 1, 499999, 500000, 123456, 999999};
    for (int64_t s : seconds) {
        for (uint32_t us : micros) {
            struct timespec in {};
            in.tv_sec = static_cast<time_t>(s);
            in.tv_nsec = static_cast<long>(us) * 1000;
            const struct timespec out = VFSDateToTimespec(TimespecToVFSDate(in));
            EXPECT_EQ(out.tv_sec, in.tv_sec) << s << "." << us;
            EXPECT_EQ(out.tv_nsec, in.tv_nsec) << s << "." << us;
        }
    }
}

TEST(VFSDate, NonsenseDatesDoNotOverflow) {
    int64_t s = 1;
    uint32_t ns = 1;
    VFSDateToUnix(std::nan(""), s, ns);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(ns, 0u);
    VFSDateToUnix(1e300, s, ns);
    EXPECT_GT(s, 0);
    VFSDateToUnix(-1e300, s, ns);
    EXPECT_LT(s, 0);
}

TEST(VFSErrors, NamedCodesAreTheBasePlusTheWindowsNumber) {
    EXPECT_EQ(vfsErrFileNotFound, vfsErrorBase + winErrorFileNotFound);
    EXPECT_EQ(vfsErrPathNotFound, vfsErrorBase + winErrorPathNotFound);
    EXPECT_EQ(vfsErrAccessDenied, vfsErrorBase + winErrorAccessDenied);
    EXPECT_EQ(vfsErrWriteProtected, vfsErrorBase + winErrorWriteProtect);
    EXPECT_EQ(vfsErrDataError, vfsErrorBase + winErrorCRC);
    EXPECT_EQ(vfsErrSharingViolation, vfsErrorBase + winErrorSharingViolation);
    EXPECT_EQ(vfsErrLockViolation, vfsErrorBase + winErrorLockViolation);
    EXPECT_EQ(vfsErrNotSupported, vfsErrorBase + winErrorNotSupported);
    EXPECT_EQ(vfsErrFileExists, vfsErrorBase + winErrorFileExists);
    EXPECT_EQ(vfsErrInvalidParameter, vfsErrorBase + winErrorInvalidParameter);
    EXPECT_EQ(vfsErrNotLocked, vfsErrorBase + winErrorNotLocked);
    EXPECT_EQ(vfsErrDiskFull, vfsErrorBase + winErrorDiskFull);
    EXPECT_EQ(vfsErrDirNotEmpty, vfsErrorBase + winErrorDirNotEmpty);
    EXPECT_EQ(vfsErrNameTooLong, vfsErrorBase + winErrorFilenameExcedRange);
    EXPECT_EQ(vfsErrNotADirectory, vfsErrorBase + winErrorDirectory);
    EXPECT_EQ(vfsErrIsADirectory, vfsErrorBase + winErrorDirectoryNotSupported);
    EXPECT_EQ(vfsErrQuotaExceeded, vfsErrorBase + winErrorDiskQuotaExceeded);
    EXPECT_EQ(vfsErrLinkLoop, vfsErrorBase + winErrorCantResolveFilename);
}

// Both families of codes (open and change failures, entry information and
// times) give back their Windows number, although they overlap; codes that
// carry none give 0.
TEST(VFSErrors, CodesGiveBackTheirWindowsNumberAndItsText) {
    const std::pair<int32_t, int32_t> cases[] = {
        {vfsErrFileNotFound, 2},         {vfsErrEntryInfoBase + 2, 2},     {vfsErrAccessDenied, 5},
        {vfsErrEntryInfoBase + 5, 5},    {vfsErrQuotaExceeded, 1295},      {vfsErrEntryInfoBase + 1295, 1295},
        {vfsErrLinkLoop, 1921},          {vfsErrEntryInfoBase + 1921, 1921}, {vfsErrDirNotEmpty, 145},
        {vfsErrIsADirectory, 336},       {vfsErrNotADirectory, 267},       {vfsOK, 0},
        {vfsErrReadFailed, 0},           {vfsErrWriteFailed, 0},           {vfsErrNotAccessible, 0},
        {vfsErrEntryInfoBase, 0},        {-5, 0},
    };
    for (const auto& [code, win] : cases) EXPECT_EQ(WindowsErrorOfCode(code), win) << code;
    EXPECT_EQ(WindowsErrorText(winErrorDirNotEmpty), "Directory not empty");
    EXPECT_EQ(WindowsErrorText(winErrorDirectory), "Not a directory");
    EXPECT_EQ(WindowsErrorText(winErrorDirectoryNotSupported), "File is a directory");
    EXPECT_EQ(WindowsErrorText(winErrorFilenameExcedRange), "File name too long");
    EXPECT_EQ(WindowsErrorText(winErrorDiskFull), "No space left on device");
    EXPECT_EQ(WindowsErrorText(winErrorWriteProtect), "Read-only file system");
    EXPECT_EQ(WindowsErrorText(9999), "");
}

TEST(VFSEntryList, OwnsItsEntriesAndHandsOneOutOnRemove) {
    TVFSEntryInformationList list;
    for (const char* n : {"a", "b", "c"}) {
        TVFSEntryInformation e;
        e.Name = n;
        e.Size = 7;
        list.Add(e);
    }
    ASSERT_EQ(list.Count(), 3u);
    TVFSEntryInformation b = list.Remove(1);
    EXPECT_EQ(b.Name, "b");
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.GetItem(1).Name, "c");
    TVFSEntryInformation copy;
    copy.Assign(list.GetItem(0));
    EXPECT_EQ(copy.Name, "a");
    EXPECT_EQ(copy.Size, 7);
    EXPECT_THROW(list.GetItem(5), std::out_of_range);
}

// An adapter without its own volume figures or exclusive folder making says so.
TEST(VFSBaseAdapter, SpaceAndExclusiveFoldersNeedAnImplementation) {
    TRulesOnlyAdapter a;
    TVFSSpaceInformation info;
    info.TotalBlocks = 5;
    EXPECT_EQ(a.GetSpaceInformation("/", info), vfsErrNotSupported);
    EXPECT_EQ(info.TotalBlocks, 0u);
    EXPECT_EQ(a.DirectoryMakeNew("/x"), vfsErrNotSupported);
}

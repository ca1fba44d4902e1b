// The texts and mappings the SFTP bridge builds: long names, mode texts,
// absolute paths, open modes and statuses.

#include <gtest/gtest.h>

#include "server/SftpBridge.h"

using namespace pellbox;

namespace {

// 2024-03-05 14:07:00 UTC in days since 1899-12-30.
constexpr double kMar5 = 45356.0 + (14 * 60 + 7) / 1440.0;

TVFSEntryInformation Entry(TFileType type, int64_t size, double modified, const std::string& name) {
    TVFSEntryInformation e;
    e.FileType = type;
    e.Size = size;
    e.DateModified = modified;
    e.Name = name;
    return e;
}

}  // namespace

TEST(SftpTexts, LongNames) {
    struct Case {
        const char* Name;
        TVFSEntryInformation Entry;
        bool ReadOnly;
        std::string Owner;
        double Now;
        std::string Expected;
    };
    auto readOnlyFile = Entry(TFileType::sftFile, 5, kMar5, "ro.txt");
    readOnlyFile.Attributes = faReadOnlyAttribute;
    auto owned = Entry(TFileType::sftFile, 1, kMar5, "o");
    owned.OwnerName = "averyverylongowner";
    const Case cases[] = {
        {"recent file", Entry(TFileType::sftFile, 1234, kMar5, "f.txt"), false, "user", kMar5 + 10,
         "-rw-rw-rw-   1 user     group        1234 Mar  5 14:07 f.txt"},
        {"old file shows the year", Entry(TFileType::sftFile, 7, kMar5, "old"), false, "user", kMar5 + 181,
         "-rw-rw-rw-   1 user     group           7 Mar  5  2024 old"},
        {"a date in the future shows the year", Entry(TFileType::sftFile, 7, kMar5 + 2, "new"), false, "user", kMar5,
         "-rw-rw-rw-   1 user     group           7 Mar  7  2024 new"},
        // Folders show the bits of their attributes, search bit included.
        {"folder", Entry(TFileType::sftDirectory, 0, kMar5, "dir"), false, "user", kMar5,
         "drwx------   1 user     group           0 Mar  5 14:07 dir"},
        {"folder of a read-only server", Entry(TFileType::sftDirectory, 0, kMar5, "dir"), true, "user", kMar5,
         "dr-x------   1 user     group           0 Mar  5 14:07 dir"},
        {"a link that leads nowhere", Entry(TFileType::sftSymLink, 0, kMar5, "l"), false, "user", kMar5,
         "-r--r--r--   1 user     group           0 Mar  5 14:07 l"},
        {"server read-only", Entry(TFileType::sftFile, 3, kMar5, "r"), true, "user", kMar5,
         "-r--r--r--   1 user     group           3 Mar  5 14:07 r"},
        {"file read-only", readOnlyFile, false, "user", kMar5,
         "-r--r--r--   1 user     group           5 Mar  5 14:07 ro.txt"},
        {"entry owner cut to eight", owned, false, "user", kMar5,
         "-rw-rw-rw-   1 averyver group           1 Mar  5 14:07 o"},
        {"owner of more than eight bytes but few characters", Entry(TFileType::sftFile, 1, kMar5, "u"), false,
         "\xc3\xa4nna", kMar5, "-rw-rw-rw-   1 \xc3\xa4nna     group           1 Mar  5 14:07 u"},
        {"big size stays whole", Entry(TFileType::sftFile, 12345678901, kMar5, "big"), false, "user", kMar5,
         "-rw-rw-rw-   1 user     group    12345678901 Mar  5 14:07 big"},
        {"an undecodable date", Entry(TFileType::sftFile, 1, 1e300, "x"), false, "user", kMar5,
         "-rw-rw-rw-   1 user     group           1 Jan  1  1970 x"},
        {"a name with spaces", Entry(TFileType::sftFile, 1, kMar5, "a b  c"), false, "user", kMar5,
         "-rw-rw-rw-   1 user     group           1 Mar  5 14:07 a b  c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(SftpLongName(c.Entry, c.ReadOnly, c.Owner, "group", c.Now), c.Expected);
        // The long name and the attributes of the entry agree.
        TSftpFileAttributes a;
        a.SetPermissions(SftpEntryPermissions(c.Entry, c.ReadOnly));
        EXPECT_EQ(c.Expected.substr(1, 9), SftpModeText(a).substr(1, 9));
    }
}

TEST(SftpTexts, ModeTexts) {
    TSftpFileAttributes root;
    root.SetUserRead(true);
    root.SetUserWrite(true);
    root.SetUserExecute(true);
    root.SetDirectory(true);
    EXPECT_EQ(SftpModeText(root), "drwx------");
    TSftpFileAttributes file;
    file.SetPermissions(0x81B6);
    EXPECT_EQ(SftpModeText(file), "-rw-rw-rw-");
    file.SetPermissions(0x8124);
    EXPECT_EQ(SftpModeText(file), "-r--r--r--");
    file.SetPermissions(0x81FF);
    EXPECT_EQ(SftpModeText(file), "-rwxrwxrwx");
}

TEST(SftpTexts, AbsolutePaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},
        {".", "/"},
        {"/", "/"},
        {"..", "/"},
        {"a/./b/../c/", "/a/c/"},
        {"a/b", "/a/b"},
        {"/a//b/", "/a/b/"},
        {"../../x", "/x"},
        {"a/..", "/"},
        {"a/b/.", "/a/b/"},
        {"a/b/..", "/a/"},
        {"file.", "/file."},
        {"a\\b", "/a\\b"},  // a backslash is part of the name here
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(SftpAbsolutePath(in), out) << in;
}

TEST(SftpTexts, OpenModesAndShareModes) {
    using M = TSftpFileOpenMode;
    using S = TSftpFileOpenModes;
    struct Case {
        int Version;
        S Modes;
        TVFSOpenMode Expected;
    };
    const Case cases[] = {
        {3, S{M::fmRead}, vomRead},
        {3, S{M::fmWrite, M::fmCreate}, vomWrite | vomCreate},
        {3, S{M::fmWrite, M::fmCreate, M::fmTruncate}, vomWrite | vomCreate | vomTruncate},
        {4, S{M::fmWrite, M::fmCreate, M::fmExcl}, vomWrite | vomCreate | vomExclusive},
        {3, S{M::fmWrite, M::fmAppend}, vomWrite | vomAppend},
        {5, S{M::fmWrite, M::fmCreate}, vomWrite | vomCreate | vomExclusive},
        {5, S{M::fmWrite, M::fmCreate, M::fmTruncate}, vomWrite | vomCreate | vomTruncate},
        {6, S{M::fmRead}, vomRead},
        {6, S{M::fmWrite, M::fmOpenOrCreate}, vomWrite | vomCreate},
        {6, S{M::fmWrite, M::fmTruncate}, vomWrite | vomTruncate},
        {6, S{M::fmWrite, M::fmAppendAtomic}, vomWrite | vomAppend},
        {6, S{M::fmRead, M::fmText, M::fmNoFollow}, vomRead},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TSftpSessionBridge::OpenModeFor(c.Version, c.Modes), c.Expected) << c.Version << " " << c.Modes.Bits();
    using A = TSftpFileOpenAccessItem;
    EXPECT_EQ(TSftpSessionBridge::ShareModeFor({}), TFileShareMode::ssmDenyWrite);
    EXPECT_EQ(TSftpSessionBridge::ShareModeFor({A::faWriteLock}), TFileShareMode::ssmDenyWrite);
    EXPECT_EQ(TSftpSessionBridge::ShareModeFor({A::faReadLock}), TFileShareMode::ssmExclusive);
}

TEST(SftpTexts, AdapterCodesAsStatusesOfEachVersion) {
    struct Case {
        int32_t Code;
        int Expected[4];  // versions 3, 4, 5, 6
    };
    const Case cases[] = {
        {vfsOK, {0, 0, 0, 0}},
        {vfsErrFileNotFound, {2, 2, 2, 2}},
        {vfsErrPathNotFound, {2, 10, 10, 10}},
        {vfsErrAccessDenied, {3, 3, 3, 3}},
        {vfsErrWriteProtected, {3, 12, 12, 12}},
        {vfsErrDataError, {4, 4, 4, 28}},
        {vfsErrReadFailed, {4, 4, 4, 4}},
        {vfsErrSharingViolation, {4, 4, 17, 17}},
        {vfsErrLockViolation, {4, 4, 4, 25}},
        {vfsErrNotSupported, {8, 8, 8, 8}},
        {vfsErrFileExists, {4, 11, 11, 11}},
        {vfsErrInvalidParameter, {4, 4, 4, 23}},
        {vfsErrNotLocked, {4, 4, 4, 31}},
        {vfsErrNotAccessible, {4, 13, 13, 13}},
        {vfsErrEntryInfoBase + 2, {2, 2, 2, 2}},
        {vfsErrEntryInfoBase + 5, {3, 3, 3, 3}},
        {vfsErrDiskFull, {4, 4, 14, 14}},
        {vfsErrQuotaExceeded, {4, 4, 15, 15}},
        {vfsErrDirNotEmpty, {4, 4, 4, 18}},
        {vfsErrNotADirectory, {4, 4, 4, 19}},
        {vfsErrNameTooLong, {4, 4, 4, 20}},
        {vfsErrLinkLoop, {4, 4, 4, 21}},
        {vfsErrIsADirectory, {4, 4, 4, 24}},
        {vfsErrEntryInfoBase + 19, {3, 12, 12, 12}},
        {vfsErrEntryInfoBase + 1295, {4, 4, 15, 15}},
        {vfsErrEntryInfoBase, {4, 4, 4, 4}},
        {vfsErrorBase + 9999, {4, 4, 4, 4}},
    };
    for (const Case& c : cases)
        for (int v = 3; v <= 6; ++v)
            EXPECT_EQ(TSftpSessionBridge::StatusForCode(c.Code, v), c.Expected[v - 3]) << c.Code << " v" << v;
}

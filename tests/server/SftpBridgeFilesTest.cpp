// test-platform: posix
// The SFTP session bridge on a real disk below a temporary root, versions 3
// to 6: REMOVE and RMDIR each take only their kind, removals and renames
// honour the share modes of files other sessions hold open, SETSTAT and
// FSETSTAT carry out every attribute or refuse the request with the file
// unchanged, FSTAT answers from the open file, RENAME with its flags and
// posix-rename@openssh.com, the root's times, and MKDIR failures that say
// what they are.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "server/SftpBridgeTestHarness.h"
#include "vfs/DiskFSAdapter.h"

using namespace pellbox;
using namespace pellbox::test;
namespace pkt = pellbox::sftptest::pkt;
namespace flag = pellbox::sftptest::flag;
using sftptest::TClientAttrs;
using sftptest::TReply;

namespace {

constexpr int kVersions[] = {3, 4, 5, 6};

// The status a version answers: `since` from version `from` on, `before` below it.
uint32_t From(int version, int from, uint32_t since, uint32_t before = 4) {
    return version >= from ? since : before;
}

struct stat StatOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

// Times in the layout of the version (version 3 always carries both).
TClientAttrs Times(int version, int64_t atime, int64_t mtime) {
    TClientAttrs a;
    a.Flags = version == 3 ? flag::ATime : flag::ATime | flag::MTime;
    a.ATime = atime;
    a.MTime = mtime;
    return a;
}

// A test of one request's answer: its status, message and nothing deleted.
void ExpectRefused(const TReply& r, uint32_t code, const std::string& message) {
    EXPECT_TRUE(r.IsStatus(code)) << "status " << r.Code << " " << r.Message;
    EXPECT_EQ(r.Message, message);
}

}  // namespace

TEST(SftpBridgeFiles, RemoveTakesOnlyFilesAndRmDirOnlyEmptyFolders) {
    for (int version : kVersions) {
        SCOPED_TRACE("version " + std::to_string(version));
        TBridgeFixture f;
        f.Put("file.txt", "f");
        f.Put("full/inner.txt", "i");
        std::filesystem::create_directories(f.Root() / "empty");
        std::filesystem::create_directory_symlink("full", f.Root() / "link to folder");
        auto& ch = f.NewChannel(version);
        ExpectRefused(ch.Client.Remove("/empty"), From(version, 6, 24), "File is a directory");
        ExpectRefused(ch.Client.Remove("/full"), From(version, 6, 24), "File is a directory");
        ExpectRefused(ch.Client.RmDir("/file.txt"), From(version, 6, 19), "Not a directory");
        ExpectRefused(ch.Client.RmDir("/full"), From(version, 6, 18), "Directory not empty");
        ExpectRefused(ch.Client.Remove("/missing"), 2, "File not found");
        ExpectRefused(ch.Client.RmDir("/missing"), 2, "File not found");
        EXPECT_TRUE(f.Exists("empty"));
        EXPECT_EQ(f.Get("full/inner.txt"), "i");
        EXPECT_EQ(f.Get("file.txt"), "f");
        EXPECT_TRUE(ch.Client.Remove("/file.txt").Ok());
        EXPECT_TRUE(ch.Client.RmDir("/empty").Ok());
        // A link goes as a link through REMOVE; what it points to stays.
        EXPECT_TRUE(ch.Client.Remove("/link to folder").Ok());
        EXPECT_FALSE(f.Exists("file.txt"));
        EXPECT_FALSE(f.Exists("empty"));
        EXPECT_FALSE(f.Exists("link to folder"));
        EXPECT_EQ(f.Get("full/inner.txt"), "i");
    }
}

// One log line pair for both requests, as before: the after-event reports the
// refusal with its message.
TEST(SftpBridgeFiles, TheRemovalEventsTellTheKindAndReportTheRefusal) {
    TBridgeFixture f;
    std::filesystem::create_directories(f.Root() / "d");
    std::vector<std::string> seen;
    f.Server.OnSFTPRemove = [&](TSftpSessionBridge&, const std::string& path, TSftpRemoveKind kind, int&,
                                std::string&) {
        seen.push_back((kind == TSftpRemoveKind::rkFile ? "remove " : "rmdir ") + path);
    };
    f.Server.OnSFTPRemovePost = [&](TSftpSessionBridge&, int code, const std::string& msg, int32_t) {
        seen.push_back(std::to_string(code) + " " + msg);
    };
    auto& ch = f.NewChannel(6);
    ch.Client.Remove("/d");
    ch.Client.RmDir("/d");
    EXPECT_EQ(seen, (std::vector<std::string>{"remove /d", "24 File is a directory", "rmdir /d", "0 /d"}));
}

// A file another session writes: removing or renaming it, or replacing it by
// a rename, is a sharing violation; the writer's data stays and its writes
// and its close succeed.
TEST(SftpBridgeFiles, RemovalsAndRenamesHonourTheShareModesOfOpenFiles) {
    for (int version : kVersions) {
        SCOPED_TRACE("version " + std::to_string(version));
        TBridgeFixture f;
        f.Put("other.txt", "other");
        auto& writer = f.NewChannel(version);
        TBridgeFixture second(&f.Server);  // another session of the same component
        f.Server.SetSFTPBaseDir(f.Root().string());
        auto& remover = second.NewChannel(version);
        auto h = writer.OpenWrite("/busy.txt");
        ASSERT_EQ(h.Type, pkt::Handle);
        EXPECT_TRUE(writer.Client.Write(h.Handle, 0, Bytes("first ")).Ok());
        const uint32_t conflict = From(version, 5, 17);
        const std::string why = "Sharing violation: the file is open with a share mode that does not allow this";
        ExpectRefused(remover.Client.Remove("/busy.txt"), conflict, why);
        ExpectRefused(remover.Client.Rename("/busy.txt", "/moved.txt"), conflict, why);
        TWireWriter onto;
        onto.WriteString(std::string_view("/other.txt")).WriteString(std::string_view("/busy.txt"));
        ExpectRefused(remover.Client.Extended("posix-rename@openssh.com", onto.Data()), conflict, why);
        // The same session is held back as well, as Windows holds it.
        ExpectRefused(writer.Client.Remove("/busy.txt"), conflict, why);
        EXPECT_TRUE(writer.Client.Write(h.Handle, 6, Bytes("second")).Ok());
        EXPECT_TRUE(writer.Client.Close(h.Handle).Ok());
        EXPECT_EQ(f.Get("busy.txt"), "first second");
        EXPECT_EQ(f.Get("other.txt"), "other");
        EXPECT_FALSE(f.Exists("moved.txt"));
        // Closed, it can go.
        EXPECT_TRUE(remover.Client.Remove("/busy.txt").Ok());
        EXPECT_FALSE(f.Exists("busy.txt"));
    }
}

TEST(SftpBridgeFiles, RenameOntoAnExistingNameAsEachVersionAndItsFlagsSay) {
    struct Case {
        const char* Name;
        int Version;
        uint32_t Flags;
        uint32_t Expected;  // 0: renamed, replacing the target
        const char* Message;
    };
    const Case cases[] = {
        {"v3", 3, 0, 4, "File already exists"},
        {"v4", 4, 0, 4, "File already exists"},
        {"v5 without flags", 5, 0, 11, "File already exists"},
        {"v6 without flags", 6, 0, 11, "File already exists"},
        {"v5 overwrite", 5, 0x1, 0, ""},
        {"v6 overwrite", 6, 0x1, 0, ""},
        {"v6 overwrite atomic", 6, 0x3, 0, ""},
        {"v6 atomic alone checks and renames in one step", 6, 0x2, 11, "File already exists"},
        {"v6 native alone", 6, 0x4, 11, "File already exists"},
        {"v6 native overwrite", 6, 0x5, 0, ""},
        {"v6 all three", 6, 0x7, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TBridgeFixture f;
        f.Put("from.txt", "from");
        f.Put("to.txt", "to");
        auto& ch = f.NewChannel(c.Version);
        TReply r = ch.Client.Rename("/from.txt", "/to.txt", c.Flags);
        if (c.Expected == 0) {
            EXPECT_TRUE(r.Ok()) << r.Code << " " << r.Message;
            EXPECT_EQ(f.Get("to.txt"), "from");
            EXPECT_FALSE(f.Exists("from.txt"));
        } else {
            ExpectRefused(r, c.Expected, c.Message);
            EXPECT_EQ(f.Get("to.txt"), "to");
            EXPECT_EQ(f.Get("from.txt"), "from");
        }
        // To a new name every flag set renames.
        EXPECT_TRUE(ch.Client.Rename(c.Expected == 0 ? "/to.txt" : "/from.txt", "/new.txt", c.Flags).Ok());
        EXPECT_EQ(f.Get("new.txt"), "from");
    }
}

TEST(SftpBridgeFiles, PosixRenameReplacesInEveryVersion) {
    for (int version : kVersions) {
        SCOPED_TRACE("version " + std::to_string(version));
        TBridgeFixture f;
        f.Put("from.txt", "from");
        f.Put("to.txt", "to");
        std::filesystem::create_directories(f.Root() / "dir");
        auto& ch = f.NewChannel(version);
        const auto posixRename = [&](std::string_view a, std::string_view b) {
            TWireWriter w;
            w.WriteString(a).WriteString(b);
            return ch.Client.Extended("posix-rename@openssh.com", w.Data());
        };
        ASSERT_NE(ch.Client.FindExtension("posix-rename@openssh.com"), nullptr);
        EXPECT_TRUE(posixRename("/from.txt", "/to.txt").Ok());
        EXPECT_EQ(f.Get("to.txt"), "from");
        EXPECT_FALSE(f.Exists("from.txt"));
        // A file never replaces a folder.
        ExpectRefused(posixRename("/to.txt", "/dir"), From(version, 6, 24), "File is a directory");
        ExpectRefused(posixRename("/missing", "/x"), 2, "No such file or directory");
        EXPECT_EQ(f.Get("to.txt"), "from");
    }
}

TEST(SftpBridgeFiles, SetStatCarriesOutPermissionsSizeAndTimesTogether) {
    for (int version : kVersions) {
        SCOPED_TRACE("version " + std::to_string(version));
        TBridgeFixture f;
        f.Put("p.txt", "0123456789");
        auto& ch = f.NewChannel(version);
        // Permissions 0600 and times: the file stays writable, both times change.
        TClientAttrs a = Times(version, 1500000000, 1600000000);
        a.Flags |= flag::Permissions;
        a.Permissions = 0600;
        EXPECT_TRUE(ch.Client.SetStat("/p.txt", a).Ok());
        struct stat st = StatOf(f.Root() / "p.txt");
        EXPECT_NE(st.st_mode & S_IWUSR, 0u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
        EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
        // 0400: the file becomes read-only, and says so.
        a.Permissions = 0400;
        EXPECT_TRUE(ch.Client.SetStat("/p.txt", a).Ok());
        st = StatOf(f.Root() / "p.txt");
        EXPECT_EQ(st.st_mode & 0222, 0u);
        TReply shown = ch.Client.Stat("/p.txt");
        ASSERT_EQ(shown.Type, pkt::Attrs);
        EXPECT_EQ(shown.Attrs.Permissions & 0777, 0444u);
        a.Permissions = 0644;
        EXPECT_TRUE(ch.Client.SetStat("/p.txt", a).Ok());
        // Size 1 and times: cut, and the times asked for stay.
        TClientAttrs s = Times(version, 1400000000, 1450000000);
        s.Flags |= flag::Size;
        s.Size = 1;
        EXPECT_TRUE(ch.Client.SetStat("/p.txt", s).Ok());
        EXPECT_EQ(f.Get("p.txt"), "0");
        st = StatOf(f.Root() / "p.txt");
        EXPECT_EQ(st.st_mtim.tv_sec, 1450000000);
        // Extended with zeros.
        s.Size = 3;
        EXPECT_TRUE(ch.Client.SetStat("/p.txt", s).Ok());
        EXPECT_EQ(f.Get("p.txt"), std::string("0\0\0", 3));
    }
}

// What the file system cannot keep is refused as unsupported, and the rest of
// the request is not carried out either.
TEST(SftpBridgeFiles, SetStatRefusesWhatItCannotApplyAndChangesNothing) {
    struct Case {
        const char* Name;
        int Version;
        std::function<void(TClientAttrs&)> Ask;
        uint32_t Expected;
        const char* Message;
    };
    const Case cases[] = {
        {"v3 owner ids", 3, [](TClientAttrs& a) { a.Flags |= flag::UidGid, a.Uid = 1000, a.Gid = 1000; }, 8,
         "Unsupported: the owner cannot be changed"},
        {"v4 owner names", 4,
         [](TClientAttrs& a) { a.Flags |= flag::OwnerGroup, a.Owner = "root", a.Group = "root"; }, 8,
         "Unsupported: the owner or group cannot be changed"},
        {"v5 creation time", 5, [](TClientAttrs& a) { a.Flags |= flag::CreateTime, a.CreateTime = 1000; }, 8,
         "Unsupported: the creation time cannot be changed"},
        {"v6 creation time", 6, [](TClientAttrs& a) { a.Flags |= flag::CreateTime, a.CreateTime = 1000; }, 8,
         "Unsupported: the creation time cannot be changed"},
        {"v5 hidden bit", 5, [](TClientAttrs& a) { a.Flags |= flag::Bits, a.Bits = 0x5; }, 8,
         "Unsupported: the attribute bits (hidden, system, ...) cannot be changed"},
        {"v6 access-control list", 6,
         [](TClientAttrs& a) { a.Flags |= flag::Acl, a.Acl = {{0, 0, 0x1, "EVERYONE@"}}; }, 8,
         "Unsupported: the access-control list cannot be changed"},
        {"v6 read-only bit against write permission", 6,
         [](TClientAttrs& a) {
             a.Flags |= flag::Bits | flag::Permissions, a.Bits = 0x1, a.BitsValid = 0x1, a.Permissions = 0600;
         },
         23, "The permissions and the attribute bits disagree about writing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TBridgeFixture f;
        f.Put("k.txt", "keep me");
        const struct stat before = StatOf(f.Root() / "k.txt");
        auto& ch = f.NewChannel(c.Version);
        // With the refused attribute come a size, times and a permission change.
        TClientAttrs a = Times(c.Version, 1000000000, 1000000000);
        a.Flags |= flag::Size | flag::Permissions;
        a.Size = 1;
        a.Permissions = 0400;
        c.Ask(a);
        ExpectRefused(ch.Client.SetStat("/k.txt", a), c.Expected, c.Message);
        const struct stat after = StatOf(f.Root() / "k.txt");
        EXPECT_EQ(f.Get("k.txt"), "keep me");
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    // What is already so is no change: the names and ids the server shows,
    // the creation time it shows.
    TBridgeFixture f;
    f.Put("same.txt", "same");
    for (int version : kVersions) {
        SCOPED_TRACE("version " + std::to_string(version));
        auto& ch = f.NewChannel(version);
        TReply shown = ch.Client.Stat("/same.txt");
        ASSERT_EQ(shown.Type, pkt::Attrs);
        TClientAttrs a = shown.Attrs;
        a.Flags &= ~(flag::UntranslatedName | flag::AllocationSize);
        TReply r = ch.Client.SetStat("/same.txt", a);
        EXPECT_TRUE(r.Ok()) << r.Code << " " << r.Message;
        if (version == 3) {
            TClientAttrs ids;
            ids.Flags = flag::UidGid;
            EXPECT_TRUE(ch.Client.SetStat("/same.txt", ids).Ok());
        }
    }
}

TEST(SftpBridgeFiles, SetStatOfAFolderAndOfAFileOpenElsewhere) {
    for (int version : kVersions) {
        SCOPED_TRACE("version " + std::to_string(version));
        TBridgeFixture f;
        std::filesystem::create_directories(f.Root() / "d");
        f.Put("held.txt", "held");
        auto& ch = f.NewChannel(version);
        TClientAttrs size;
        size.Flags = flag::Size;
        size.Size = 5;
        ExpectRefused(ch.Client.SetStat("/d", size), From(version, 6, 24), "File is a directory");
        // Times and the read-only state of a folder are fine.
        EXPECT_TRUE(ch.Client.SetStat("/d", Times(version, 1300000000, 1300000000)).Ok());
        EXPECT_EQ(StatOf(f.Root() / "d").st_mtim.tv_sec, 1300000000);
        // Cutting a file another session reads (denying writers) is refused.
        TBridgeFixture second(&f.Server);
        f.Server.SetSFTPBaseDir(f.Root().string());
        auto& reader = second.NewChannel(version);
        auto h = reader.OpenRead("/held.txt");
        ASSERT_EQ(h.Type, pkt::Handle);
        TClientAttrs cut = Times(version, 1200000000, 1200000000);
        cut.Flags |= flag::Size;
        cut.Size = 0;
        ExpectRefused(ch.Client.SetStat("/held.txt", cut), From(version, 5, 17),
                      "Sharing violation: the file is open with a share mode that does not allow this");
        EXPECT_EQ(f.Get("held.txt"), "held");
        EXPECT_NE(StatOf(f.Root() / "held.txt").st_mtim.tv_sec, 1200000000);
        EXPECT_TRUE(reader.Client.Close(h.Handle).Ok());
        EXPECT_TRUE(ch.Client.SetStat("/held.txt", cut).Ok());
        EXPECT_EQ(f.Get("held.txt"), "");
        ExpectRefused(ch.Client.SetStat("/missing", cut), 2, "No such file or directory");
    }
}

TEST(SftpBridgeFiles, FStatAnswersFromTheOpenFileAsStatDoes) {
    for (int version : kVersions) {
        SCOPED_TRACE("version " + std::to_string(version));
        TBridgeFixture f;
        f.Put("s.txt", "12345");
        auto& ch = f.NewChannel(version);
        auto h = ch.OpenRead("/s.txt");
        ASSERT_EQ(h.Type, pkt::Handle);
        TReply byHandle = ch.Client.FStat(h.Handle);
        TReply byName = ch.Client.Stat("/s.txt");
        ASSERT_EQ(byHandle.Type, pkt::Attrs);
        ASSERT_EQ(byName.Type, pkt::Attrs);
        EXPECT_EQ(byHandle.Attrs, byName.Attrs);
        EXPECT_EQ(byHandle.Attrs.Size, 5u);
        EXPECT_TRUE(ch.Client.Close(h.Handle).Ok());
        // An upload in progress: the size written so far.
        auto w = ch.OpenWrite("/up.bin");
        ASSERT_EQ(w.Type, pkt::Handle);
        EXPECT_TRUE(ch.Client.Write(w.Handle, 0, Bytes(std::string(70000, 'u'))).Ok());
        TReply growing = ch.Client.FStat(w.Handle);
        ASSERT_EQ(growing.Type, pkt::Attrs);
        EXPECT_EQ(growing.Attrs.Size, 70000u);
        EXPECT_EQ(growing.Attrs.Permissions & 0777, 0666u);
        EXPECT_TRUE(ch.Client.Close(w.Handle).Ok());
        // A folder's handle is no file handle.
        auto d = ch.Client.OpenDir("/");
        ASSERT_EQ(d.Type, pkt::Handle);
        TReply onFolder = ch.Client.FStat(d.Handle);
        ExpectRefused(onFolder, From(version, 4, 9), "Invalid handle");
        EXPECT_TRUE(ch.Client.Close(d.Handle).Ok());
    }
}

// What OpenSSH's put -p, Midnight Commander and Perl's put send after an
// upload: times and permissions (and a size) through the handle.
TEST(SftpBridgeFiles, FSetStatSetsTimesPermissionsAndSizeThroughTheHandle) {
    for (int version : kVersions) {
        SCOPED_TRACE("version " + std::to_string(version));
        TBridgeFixture f;
        auto& ch = f.NewChannel(version);
        auto w = ch.OpenWrite("/up.txt");
        ASSERT_EQ(w.Type, pkt::Handle);
        EXPECT_TRUE(ch.Client.Write(w.Handle, 0, Bytes("uploaded data")).Ok());
        TClientAttrs a = Times(version, 1100000000, 1100000001);
        a.Flags |= flag::Permissions | flag::Size;
        a.Permissions = 0644;
        a.Size = 8;
        EXPECT_TRUE(ch.Client.FSetStat(w.Handle, a).Ok());
        EXPECT_TRUE(ch.Client.Close(w.Handle).Ok());
        struct stat st = StatOf(f.Root() / "up.txt");  // before reading it moves the access time
        EXPECT_EQ(st.st_mtim.tv_sec, 1100000001);
        EXPECT_EQ(st.st_atim.tv_sec, 1100000000);
        EXPECT_EQ(f.Get("up.txt"), "uploaded");
        // Through a handle opened for reading: times yes, a size no (and then
        // nothing changes).
        auto r = ch.OpenRead("/up.txt");
        ASSERT_EQ(r.Type, pkt::Handle);
        TClientAttrs cut = Times(version, 1000000000, 1000000000);
        cut.Flags |= flag::Size;
        cut.Size = 0;
        ExpectRefused(ch.Client.FSetStat(r.Handle, cut), 3, "Permission denied");
        EXPECT_EQ(f.Get("up.txt"), "uploaded");
        EXPECT_EQ(StatOf(f.Root() / "up.txt").st_mtim.tv_sec, 1100000001);
        EXPECT_TRUE(ch.Client.FSetStat(r.Handle, Times(version, 1000000000, 1000000000)).Ok());
        EXPECT_EQ(StatOf(f.Root() / "up.txt").st_mtim.tv_sec, 1000000000);
        TClientAttrs owner;
        owner.Flags = version == 3 ? flag::UidGid : flag::OwnerGroup;
        owner.Uid = 7;
        owner.Owner = "someone";
        owner.Group = "else";
        EXPECT_TRUE(ch.Client.FSetStat(r.Handle, owner).IsStatus(8));
        EXPECT_TRUE(ch.Client.Close(r.Handle).Ok());
    }
}

TEST(SftpBridgeFiles, FoldersListWithTheirSearchBitAndTheRootHasItsTimes) {
    TBridgeFixture f;
    std::filesystem::create_directories(f.Root() / "sub");
    f.Put("file.txt", "x");
    ::chmod((f.Root() / "sub").c_str(), 0755);
    struct timespec times[2] = {{1234567890, 0}, {1234567890, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.Root().c_str(), times, 0), 0);
    for (int version : kVersions) {
        SCOPED_TRACE("version " + std::to_string(version));
        auto& ch = f.NewChannel(version);
        std::map<std::string, sftptest::TNameEntry> byName;
        for (auto& e : ch.List("/")) byName[e.Name] = e;
        for (const char* name : {"sub", ".", ".."}) {
            const auto& e = byName.at(name);
            EXPECT_EQ(e.Attrs.Permissions & 0777, 0700u) << name;
            if (version == 3) {
                EXPECT_EQ(e.LongName.substr(0, 10), "drwx------") << name;
            }
        }
        TReply root = ch.Client.Stat("/");
        ASSERT_EQ(root.Type, pkt::Attrs);
        EXPECT_EQ(root.Attrs.MTime, 1234567890);
        EXPECT_EQ(root.Attrs.Permissions & 0777, 0700u);
    }
}

// Each failure of MKDIR as the nearest status the version has, with the
// reason as its message: a name too long for the file system, a name taken by
// a file, a file in the way, and (from a stand-in adapter) a full disk, a used
// quota and a read-only file system.
TEST(SftpBridgeFiles, MkDirFailuresSayWhatTheyAre) {
    class TFailingMakeAdapter : public TDiskFileSystemAdapter {
    public:
        int32_t Code = vfsOK;
        std::unique_ptr<TCustomFileSystemAdapter> Clone() const override {
            auto copy = std::make_unique<TFailingMakeAdapter>();
            copy->Code = Code;
            return copy;
        }
        int32_t DirectoryMake(const std::string& path) override {
            return Code != vfsOK ? Code : TDiskFileSystemAdapter::DirectoryMake(path);
        }
    };
    struct Case {
        const char* Path;
        int32_t Code;     // of the stand-in adapter; vfsOK: the real disk
        int Expected[4];  // versions 3 to 6
        const char* Message;
    };
    const std::string longName = "/" + std::string(256, 'n');
    const Case cases[] = {
        {longName.c_str(), vfsOK, {4, 4, 4, 20}, "File name too long"},
        {"/taken", vfsOK, {4, 11, 11, 11}, "File already exists"},
        {"/taken/sub", vfsOK, {2, 10, 10, 10}, "No such file or directory"},
        {"/x", vfsErrDiskFull, {4, 4, 14, 14}, "No space left on device"},
        {"/x", vfsErrQuotaExceeded, {4, 4, 15, 15}, "Disk quota exceeded"},
        {"/x", vfsErrWriteProtected, {3, 12, 12, 12}, "Read-only file system"},
        {"/x", vfsErrAccessDenied, {3, 3, 3, 3}, "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Path).substr(0, 20) + " " + std::to_string(c.Code));
        TBridgeFixture f;
        f.Put("taken", "t");
        auto prototype = std::make_shared<TFailingMakeAdapter>();
        prototype->Code = c.Code;
        f.Server.SetFileSystemAdapter(prototype);
        for (int version : kVersions) {
            SCOPED_TRACE("version " + std::to_string(version));
            auto& ch = f.NewChannel(version);
            ExpectRefused(ch.Client.MkDir(c.Path), uint32_t(c.Expected[version - 3]), c.Message);
        }
        EXPECT_EQ(f.Get("taken"), "t");
    }
}

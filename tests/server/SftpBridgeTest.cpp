// test-platform: posix
// The SFTP session bridge through a real engine, the test client and a disk
// adapter on a temporary folder: files, listings, paths, events, read-only
// mode, locks and the end of a channel.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "common/FileSizeLimit.h"
#include "server/SftpBridgeTestHarness.h"
#include "vfs/DiskFSAdapter.h"

using namespace pellbox;
using namespace pellbox::test;
namespace pkt = pellbox::sftptest::pkt;
using sftptest::TClientAttrs;

namespace {

struct PostRecord {
    std::string Event;
    int ErrorCode;
    std::string Msg;
    int32_t Count;
};

// Records every after-event of the component.
void RecordPosts(TSimpleSFTPServerEx& s, std::vector<PostRecord>& out) {
    const auto rec = [&out](const char* name) {
        return [&out, name](TSftpSessionBridge&, int code, const std::string& msg, int32_t count) {
            out.push_back({name, code, msg, count});
        };
    };
    s.OnSFTPOpenFilePost = rec("Open");
    s.OnSFTPReadFilePost = rec("Read");
    s.OnSFTPWriteFilePost = rec("Write");
    s.OnSFTPCreateDirectoryPost = rec("MkDir");
    s.OnSFTPRemovePost = rec("Remove");
    s.OnSFTPRenameFilePost = rec("Rename");
    s.OnSFTPRequestAbsolutePathPost = rec("RealPath");
    s.OnSFTPRequestAttributesPost = rec("Stat");
    s.OnSFTPRequestFileHashPost = rec("Hash");
}

std::vector<std::string> Names(const std::vector<sftptest::TNameEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.Name);
    return names;
}

}  // namespace

TEST(SftpBridge, ListingGivesTheEntriesThenDotAndDotDot) {
    TBridgeFixture f;
    f.Put("a.txt", "aaa");
    f.Put("b.txt", "bb");
    std::filesystem::create_directories(f.Root() / "empty");
    auto& ch = f.NewChannel(3);
    auto names = Names(ch.List("/"));
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[3], ".");
    EXPECT_EQ(names[4], "..");
    std::sort(names.begin(), names.begin() + 3);
    EXPECT_EQ(names[0], "a.txt");
    EXPECT_EQ(names[1], "b.txt");
    EXPECT_EQ(names[2], "empty");
    EXPECT_EQ(Names(ch.List("/empty")), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(f.Session->SftpBridgeCount(), 1u);
    EXPECT_EQ(ch.Bridge->OpenCursorCount(), 0u);  // every cursor freed at its close
}

TEST(SftpBridge, ListingEntriesCarryTheirAttributesAndVersionThreeLongNames) {
    TBridgeFixture f;
    f.Put("file.bin", std::string(1234, 'x'));
    std::filesystem::create_directories(f.Root() / "dir");
    for (int version : {3, 4, 6}) {
        SCOPED_TRACE(version);
        auto& ch = f.NewChannel(version);
        std::map<std::string, sftptest::TNameEntry> byName;
        for (auto& e : ch.List("/")) byName[e.Name] = e;
        const auto& file = byName.at("file.bin");
        const auto& dir = byName.at("dir");
        EXPECT_EQ(file.Attrs.Size, 1234u);
        EXPECT_EQ(file.Attrs.Permissions & 0777, 0666u);
        EXPECT_EQ(dir.Attrs.Permissions & 0777, 0700u);
        if (version == 3) {
            EXPECT_EQ(file.LongName.substr(0, 15), "-rw-rw-rw-   1 ");
            EXPECT_EQ(file.LongName.substr(15, 18), "user     group    ");
            EXPECT_EQ(file.LongName.substr(33, 9), "    1234 ");
            EXPECT_EQ(file.LongName.substr(file.LongName.size() - 9), " file.bin");
            EXPECT_EQ(dir.LongName.substr(0, 10), "drwx------");  // as its attributes say
            EXPECT_EQ(file.Attrs.Permissions & 0170000, 0100000u);
            EXPECT_EQ(dir.Attrs.Permissions & 0170000, 0040000u);
        } else {
            EXPECT_EQ(file.LongName, "");
            EXPECT_EQ(file.Attrs.Type, 1);  // regular
            EXPECT_EQ(dir.Attrs.Type, 2);   // directory
            EXPECT_EQ(file.Attrs.Owner, "user");
            EXPECT_EQ(file.Attrs.Group, "group");
        }
        if (version == 6) {
            EXPECT_EQ(file.Attrs.UntranslatedName, "file.bin");
            // One batch holds the whole listing and says it is the last.
            auto dir6 = ch.Client.OpenDir("/");
            ASSERT_EQ(dir6.Type, pkt::Handle);
            auto batch = ch.Client.ReadDir(dir6.Handle);
            ASSERT_EQ(batch.Type, pkt::Name);
            EXPECT_EQ(batch.Names.size(), 4u);
            EXPECT_EQ(batch.EndOfList, std::optional<bool>(true));
            EXPECT_TRUE(ch.Client.ReadDir(dir6.Handle).IsStatus(1));
            EXPECT_TRUE(ch.Client.Close(dir6.Handle).Ok());
        }
    }
}

TEST(SftpBridge, DownloadOfAThousandBytesEndsWithEndOfFileAndReportsItsCounts) {
    TBridgeFixture f;
    std::vector<PostRecord> posts;
    RecordPosts(f.Server, posts);
    std::string content(1000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
    f.Put("k.bin", content);
    auto& ch = f.NewChannel(3);
    auto h = ch.OpenRead("/k.bin");
    ASSERT_EQ(h.Type, pkt::Handle);
    uint32_t end = 0;
    EXPECT_EQ(ch.ReadAll(h.Handle, 32768, &end), content);
    EXPECT_EQ(end, 1u);
    EXPECT_TRUE(ch.Client.Close(h.Handle).Ok());
    ASSERT_EQ(posts.size(), 3u);
    const std::string local = (f.Root() / "k.bin").string();
    EXPECT_EQ(posts[0].Event, "Open");
    EXPECT_EQ(posts[0].ErrorCode, 0);
    EXPECT_EQ(posts[0].Msg, local);
    EXPECT_EQ(posts[1].Event, "Read");
    EXPECT_EQ(posts[1].Count, 1000);
    EXPECT_EQ(posts[1].Msg, local);
    EXPECT_EQ(posts[2].Event, "Read");
    EXPECT_EQ(posts[2].ErrorCode, 1);
    EXPECT_EQ(posts[2].Count, 0);
}

TEST(SftpBridge, UploadWritesAtTheGivenOffsetsAndReportsTheBytes) {
    TBridgeFixture f;
    std::vector<PostRecord> posts;
    RecordPosts(f.Server, posts);
    auto& ch = f.NewChannel(3);
    auto h = ch.OpenWrite("/up.txt");
    ASSERT_EQ(h.Type, pkt::Handle);
    EXPECT_TRUE(ch.Client.Write(h.Handle, 5, Bytes("world")).Ok());
    EXPECT_TRUE(ch.Client.Write(h.Handle, 0, Bytes("hello")).Ok());
    EXPECT_TRUE(ch.Client.Write(h.Handle, 10, Bytes("")).Ok());  // nothing to write: success
    EXPECT_TRUE(ch.Client.Close(h.Handle).Ok());
    EXPECT_EQ(f.Get("up.txt"), "helloworld");
    ASSERT_EQ(posts.size(), 4u);
    EXPECT_EQ(posts[1].Count, 5);
    EXPECT_EQ(posts[2].Count, 5);
    EXPECT_EQ(posts[3].Count, 0);
}

// A write the system refuses (here the file-size limit of the process, with
// SIGXFSZ ignored, standing in for a full disk) is a failure status that says
// why; the file keeps what was written before, and the after-event carries
// the same text and no bytes.
TEST(SftpBridge, AWriteTheSystemRefusesSaysWhyAndKeepsWhatWasWritten) {
    TBridgeFixture f;
    std::vector<PostRecord> posts;
    RecordPosts(f.Server, posts);
    for (int version : {3, 6}) {
        SCOPED_TRACE("version " + std::to_string(version));
        auto& ch = f.NewChannel(version);
        auto h = ch.OpenWrite("/big.bin");
        ASSERT_EQ(h.Type, pkt::Handle);
        const std::string data(10000, 'd');
        sftptest::TReply r;
        {
            TFileSizeLimit limit(4096);
            EXPECT_TRUE(ch.Client.Write(h.Handle, 0, Bytes(data.substr(0, 4096))).Ok());
            r = ch.Client.Write(h.Handle, 4096, Bytes(data.substr(4096)));
        }
        EXPECT_TRUE(r.IsStatus(4)) << r.Code;
        EXPECT_EQ(r.Message, "Write operation failed: File too large");
        EXPECT_TRUE(ch.Client.Close(h.Handle).Ok());
        EXPECT_EQ(f.Get("big.bin"), data.substr(0, 4096));
        ASSERT_GE(posts.size(), 3u);
        const PostRecord& failed = posts[posts.size() - 1];
        EXPECT_EQ(failed.Event, "Write");
        EXPECT_EQ(failed.ErrorCode, 4);
        EXPECT_EQ(failed.Msg, "Write operation failed: File too large");
        EXPECT_EQ(failed.Count, 0);
    }
}

TEST(SftpBridge, OffsetsBeyondTwoToTheSixtyThirdAreRefused) {
    TBridgeFixture f;
    f.Put("f", "data");
    for (int version : {3, 6}) {
        auto& ch = f.NewChannel(version);
        auto h = ch.Client.Version >= 5 ? ch.Client.OpenV5("/f", open5::ReadData | open5::WriteData, open5::OpenExisting)
                                        : ch.Client.OpenV3("/f", open3::Read | open3::Write);
        ASSERT_EQ(h.Type, pkt::Handle);
        const uint32_t expected = version == 6 ? 23 : 4;
        auto r = ch.Client.Read(h.Handle, 0x8000000000000000ull, 10);
        EXPECT_TRUE(r.IsStatus(expected)) << r.Code;
        EXPECT_TRUE(ch.Client.Write(h.Handle, 0xFFFFFFFFFFFFFFF0ull, Bytes("x")).IsStatus(expected));
        EXPECT_TRUE(ch.Client.Close(h.Handle).Ok());
    }
    EXPECT_EQ(f.Get("f"), "data");
}

TEST(SftpBridge, RemoveRenameMkdirAndRealPath) {
    TBridgeFixture f;
    f.Put("one.txt", "1");
    f.Put("two.txt", "2");
    std::filesystem::create_directories(f.Root() / "gone");
    auto& ch = f.NewChannel(3);
    auto missing = ch.Client.Remove("/nothing.txt");
    EXPECT_TRUE(missing.IsStatus(2));
    EXPECT_EQ(missing.Message, "File not found");
    EXPECT_TRUE(ch.Client.RmDir("/gone").Ok());
    EXPECT_FALSE(f.Exists("gone"));
    // Renaming onto an existing name is refused and changes nothing.
    auto onto = ch.Client.Rename("/one.txt", "/two.txt");
    EXPECT_TRUE(onto.IsStatus(4));
    EXPECT_EQ(onto.Message, "File already exists");
    EXPECT_EQ(f.Get("one.txt"), "1");
    EXPECT_EQ(f.Get("two.txt"), "2");
    EXPECT_TRUE(ch.Client.Rename("/one.txt", "/three.txt").Ok());
    EXPECT_EQ(f.Get("three.txt"), "1");
    EXPECT_TRUE(ch.Client.MkDir("/new/deeper").Ok());
    EXPECT_TRUE(std::filesystem::is_directory(f.Root() / "new/deeper"));
    EXPECT_TRUE(ch.Client.RmDir("/new/deeper").Ok());
    auto real = ch.Client.RealPath("a/./b/../c/");
    ASSERT_EQ(real.Type, pkt::Name);
    EXPECT_EQ(real.Names.at(0).Name, "/a/c/");
    EXPECT_EQ(ch.Client.RealPath(".").Names.at(0).Name, "/");
    EXPECT_EQ(ch.Client.RealPath("x/..").Names.at(0).Name, "/");
    EXPECT_EQ(ch.Client.RealPath("/x/y").Names.at(0).Name, "/x/y");
}

TEST(SftpBridge, SetStatChangesTimesAndAttributesCarrySubSeconds) {
    TBridgeFixture f;
    f.Put("t.txt", "t");
    {
        auto& ch = f.NewChannel(3);
        TClientAttrs times;
        times.Flags = sftptest::flag::ATime;  // version 3: both times
        times.ATime = 1500000000;
        times.MTime = 1600000000;
        EXPECT_TRUE(ch.Client.SetStat("/t.txt", times).Ok());
        struct stat st {};
        ASSERT_EQ(::stat((f.Root() / "t.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
        EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
        auto a = ch.Client.Stat("/t.txt");
        ASSERT_EQ(a.Type, pkt::Attrs);
        EXPECT_EQ(a.Attrs.MTime, 1600000000);
    }
    // Versions 4 to 6 carry nanoseconds both ways (kept to the microsecond).
    for (int version : {4, 5, 6}) {
        SCOPED_TRACE(version);
        auto& ch = f.NewChannel(version);
        TClientAttrs times;
        times.Flags = sftptest::flag::MTime | sftptest::flag::SubSeconds;
        times.MTime = 1700000000 + version;
        times.MTimeNs = 123456000;
        EXPECT_TRUE(ch.Client.SetStat("/t.txt", times).Ok());
        struct stat st {};
        ASSERT_EQ(::stat((f.Root() / "t.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1700000000 + version);
        EXPECT_EQ(st.st_mtim.tv_nsec, 123456000);
        auto a = ch.Client.Stat("/t.txt");
        ASSERT_EQ(a.Type, pkt::Attrs);
        EXPECT_TRUE(a.Attrs.Flags & sftptest::flag::SubSeconds);
        EXPECT_EQ(a.Attrs.MTime, 1700000000 + version);
        EXPECT_EQ(a.Attrs.MTimeNs, 123456000u);
    }
}

TEST(SftpBridge, HomeDirectoryAndVersionSelect) {
    TBridgeFixture f;
    f.Put("v.txt", "v");
    auto& ch = f.NewChannel(6);
    TWireWriter user;
    user.WriteString("anyone");
    auto home = ch.Client.Extended("home-directory", user.Data());
    ASSERT_EQ(home.Type, pkt::Name);
    EXPECT_EQ(home.Names.at(0).Name, "./");
    TWireWriter select;
    select.WriteString("4");
    EXPECT_TRUE(ch.Client.Extended("version-select", select.Data()).Ok());
    ch.Client.Version = 4;
    EXPECT_EQ(ch.Bridge->Version(), 4);
    auto a = ch.Client.Stat("/v.txt");
    ASSERT_EQ(a.Type, pkt::Attrs);
    EXPECT_EQ(a.Attrs.Size, 1u);
    EXPECT_EQ(a.Attrs.Owner, "user");
}

TEST(SftpBridge, UnsupportedRequestsAnswerUnsupported) {
    TBridgeFixture f;
    f.Put("u.txt", "u");
    auto& ch = f.NewChannel(6);
    auto h = ch.OpenRead("/u.txt");
    ASSERT_EQ(h.Type, pkt::Handle);
    const auto unsupported = [](const sftptest::TReply& r) { return r.IsStatus(8) && r.Message == "Unsupported"; };
    EXPECT_TRUE(unsupported(ch.Client.ReadLink("/u.txt")));
    EXPECT_TRUE(unsupported(ch.Client.Link("/l", "/u.txt", true)));
    EXPECT_TRUE(unsupported(ch.Client.Link("/l", "/u.txt", false)));
    EXPECT_TRUE(ch.Client.Close(h.Handle).Ok());
    EXPECT_FALSE(f.Exists("l"));
}

TEST(SftpBridge, ReadOnlyRefusesEveryChangeAndListsFilesWithoutWrite) {
    TBridgeFixture f;
    f.Server.SetReadOnly(true);
    f.Put("r.txt", "read me");
    std::filesystem::create_directories(f.Root() / "d");
    std::vector<PostRecord> posts;
    RecordPosts(f.Server, posts);
    int openPreEvents = 0;
    f.Server.OnSFTPOpenFile = [&](TSftpSessionBridge&, const std::string&, TSftpFileOpenModes, TSftpFileOpenAccess,
                                  uint32_t, TSftpFileAttributes&, TVFSFileHandle*&, int&,
                                  std::string&) { ++openPreEvents; };
    for (int version : {3, 4, 6}) {
        SCOPED_TRACE(version);
        // Version 3 has no write-protect status: it hears "permission denied".
        const uint32_t refused = version == 3 ? 3 : 12;
        auto& ch = f.NewChannel(version);
        posts.clear();
        openPreEvents = 0;
        auto up = ch.OpenWrite("/new.txt");
        EXPECT_TRUE(up.IsStatus(refused));
        EXPECT_EQ(up.Message, "Permission denied");
        EXPECT_EQ(openPreEvents, 0);
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].ErrorCode, int(refused));
        EXPECT_EQ(posts[0].Msg, "Permission denied");
        EXPECT_TRUE(ch.Client.Remove("/r.txt").IsStatus(refused));
        EXPECT_TRUE(ch.Client.Rename("/r.txt", "/s.txt").IsStatus(refused));
        EXPECT_TRUE(ch.Client.MkDir("/m").IsStatus(refused));
        EXPECT_TRUE(ch.Client.RmDir("/d").IsStatus(refused));
        TClientAttrs times;
        times.Flags = version == 3 ? sftptest::flag::ATime : sftptest::flag::MTime;
        EXPECT_TRUE(ch.Client.SetStat("/r.txt", times).IsStatus(refused));
        auto opened = ch.OpenRead("/r.txt");
        ASSERT_EQ(opened.Type, pkt::Handle);
        EXPECT_TRUE(ch.Client.FSetStat(opened.Handle, times).IsStatus(refused));
        EXPECT_EQ(ch.Client.FStat(opened.Handle).Type, pkt::Attrs);
        EXPECT_TRUE(ch.Client.Close(opened.Handle).Ok());
        // Reading and listing still work; files list without write permission.
        auto h = ch.OpenRead("/r.txt");
        ASSERT_EQ(h.Type, pkt::Handle);
        EXPECT_EQ(ch.ReadAll(h.Handle), "read me");
        EXPECT_TRUE(ch.Client.Close(h.Handle).Ok());
        for (const auto& e : ch.List("/")) {
            if (e.Name != "r.txt") continue;
            EXPECT_EQ(e.Attrs.Permissions & 0777, 0444u);
            if (version == 3) {
                EXPECT_EQ(e.LongName.substr(0, 10), "-r--r--r--");
            }
        }
        for (const auto& e : ch.List("/")) {
            if (e.Name != "d") continue;
            EXPECT_EQ(e.Attrs.Permissions & 0777, 0500u);
            if (version == 3) {
                EXPECT_EQ(e.LongName.substr(0, 10), "dr-x------");
            }
        }
    }
    EXPECT_EQ(f.Get("r.txt"), "read me");
    EXPECT_FALSE(f.Exists("new.txt"));
    EXPECT_FALSE(f.Exists("m"));
    EXPECT_TRUE(f.Exists("d"));
}

TEST(SftpBridge, PreEventsSeeTheMarkerAndAHandlerThatAnswersSkipsTheDefault) {
    TBridgeFixture f;
    f.Put("keep.txt", "k");
    int seen = 0;
    TSftpRemoveKind seenKind = TSftpRemoveKind::rkDirectory;
    f.Server.OnSFTPRemove = [&](TSftpSessionBridge&, const std::string& path, TSftpRemoveKind kind, int& code,
                                std::string& comment) {
        seen = code;
        seenKind = kind;
        if (path == "/keep.txt") {
            code = 3;
            comment = "kept by the application";
        }
    };
    auto& ch = f.NewChannel(3);
    auto r = ch.Client.Remove("/keep.txt");
    EXPECT_EQ(seen, kSFTPNotHandled);
    EXPECT_EQ(seenKind, TSftpRemoveKind::rkFile);
    EXPECT_TRUE(r.IsStatus(3));
    EXPECT_EQ(r.Message, "kept by the application");
    EXPECT_TRUE(f.Exists("keep.txt"));
    // A handler that leaves the marker lets the bridge do its work.
    f.Put("go.txt", "g");
    EXPECT_TRUE(ch.Client.Remove("/go.txt").Ok());
    EXPECT_FALSE(f.Exists("go.txt"));
}

TEST(SftpBridge, SessionEventsAndTheEndOfAChannelCloseWhatIsOpen) {
    TBridgeFixture f;
    f.Put("open.txt", "o");
    std::vector<std::string> events;
    f.Server.OnSFTPOpen = [&](TSftpSessionBridge&) { events.push_back("open"); };
    f.Server.OnSFTPClose = [&](TSftpSessionBridge&) { events.push_back("close"); };
    f.Server.OnSFTPCloseHandle = [&](TSftpSessionBridge&, TVFSFileHandle* h, int&, std::string&) {
        events.push_back("close handle " + (h ? std::filesystem::path(h->FileName()).filename().string() : ""));
    };
    f.Server.OnSFTPFindClose = [&](TSftpSessionBridge&, TSimpleSSHsftpSearchRec*, int&, std::string&) {
        events.push_back("find close");
    };
    auto& ch = f.NewChannel(3);
    EXPECT_EQ(events, (std::vector<std::string>{"open"}));
    ASSERT_EQ(ch.OpenRead("/open.txt").Type, pkt::Handle);
    ASSERT_EQ(ch.Client.OpenDir("/").Type, pkt::Handle);
    ch.End();
    EXPECT_EQ(events.size(), 4u);
    EXPECT_EQ(events.back(), "close");
    EXPECT_NE(std::find(events.begin(), events.end(), "close handle open.txt"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "find close"), events.end());
    EXPECT_EQ(f.Session->SftpBridgeCount(), 0u);

    // A second channel after the first has ended raises its events again.
    events.clear();
    auto& second = f.NewChannel(3);
    ASSERT_EQ(second.OpenRead("/open.txt").Type, pkt::Handle);
    second.End();
    EXPECT_EQ(events, (std::vector<std::string>{"open", "close handle open.txt", "close"}));
}

TEST(SftpBridge, ADestroyedSessionRaisesNoCloseEventsAndClosesItsFiles) {
    TBridgeFixture f;
    f.Put("held.txt", "h");
    int closes = 0;
    f.Server.OnSFTPClose = [&](TSftpSessionBridge&) { ++closes; };
    f.Server.OnSFTPCloseHandle = [&](TSftpSessionBridge&, TVFSFileHandle*, int&, std::string&) { ++closes; };
    TSFTPServer engine;
    engine.OnSend = [](TSFTPServer&, std::span<const uint8_t>) {};
    TSftpSessionBridge& bridge = f.Session->AttachSftpBridge(engine);
    TVFSFileHandle* h = nullptr;
    ASSERT_EQ(bridge.FSAdapter().FileOpen("/held.txt", vomRead | vomWrite, h, TFileShareMode::ssmExclusive), vfsOK);
    f.Session.reset();
    EXPECT_EQ(closes, 0);
    // The exclusive share mode went with the adapter: the file opens again.
    TDiskFileSystemAdapter other;
    other.SetBasePath(f.Root().string());
    TVFSFileHandle* again = nullptr;
    EXPECT_EQ(other.FileOpen("/held.txt", vomRead, again, TFileShareMode::ssmNone), vfsOK);
    other.FileClose(again);
}

TEST(SftpBridge, TwoChannelsOfOneSessionHaveTheirOwnDataAndShareModesBindBoth) {
    TBridgeFixture f;
    f.Put("shared.txt", "0123456789");
    auto& one = f.NewChannel(3);
    auto& two = f.NewChannel(5);
    EXPECT_NE(&one.Bridge->FSAdapter(), &two.Bridge->FSAdapter());
    struct Data : TSFTPSessionData {
        int Value;
        explicit Data(int v) : Value(v) {}
    };
    one.Bridge->SetSessData(std::make_unique<Data>(1));
    two.Bridge->SetSessData(std::make_unique<Data>(2));
    EXPECT_EQ(static_cast<Data*>(one.Bridge->SessData())->Value, 1);
    EXPECT_EQ(static_cast<Data*>(two.Bridge->SessData())->Value, 2);
    // A file being written refuses other writers (and readers, who deny writers).
    auto w = one.Client.OpenV3("/shared.txt", open3::Write);
    ASSERT_EQ(w.Type, pkt::Handle);
    auto r = two.OpenRead("/shared.txt");
    EXPECT_TRUE(r.IsStatus(17)) << r.Code << " " << r.Message;  // lock conflict from version 5
    auto w3 = one.Client.OpenV3("/shared.txt", open3::Write);
    EXPECT_TRUE(w3.IsStatus(4));  // version 3 has no lock-conflict status
    EXPECT_TRUE(one.Client.Close(w.Handle).Ok());
    auto again = two.OpenRead("/shared.txt");
    EXPECT_EQ(again.Type, pkt::Handle);
}

TEST(SftpBridge, ByteRangeLocksAreRealOpenFileDescriptionLocks) {
    TBridgeFixture f;
    f.Put("locked.bin", std::string(4096, 'l'));
    auto& one = f.NewChannel(6);
    auto& two = f.NewChannel(6);
    auto h1 = one.Client.OpenV5("/locked.bin", open5::ReadData | open5::WriteData, open5::OpenExisting);
    auto h2 = two.Client.OpenV5("/locked.bin", open5::ReadData | open5::WriteData, open5::OpenExisting);
    // Both opened without block flags: the share modes deny writers, so the
    // second writer is refused; it reads instead.
    ASSERT_EQ(h1.Type, pkt::Handle);
    EXPECT_TRUE(h2.IsStatus(17));
    h2 = two.Client.OpenV5("/locked.bin", open5::ReadData, open5::OpenExisting);
    EXPECT_TRUE(h2.IsStatus(17));
    EXPECT_TRUE(one.Client.Close(h1.Handle).Ok());
    // Readers share the file and may hold shared locks side by side.
    h1 = one.Client.OpenV5("/locked.bin", open5::ReadData, open5::OpenExisting);
    h2 = two.Client.OpenV5("/locked.bin", open5::ReadData, open5::OpenExisting);
    ASSERT_EQ(h1.Type, pkt::Handle);
    ASSERT_EQ(h2.Type, pkt::Handle);
    // A shared lock (block write) on both; an exclusive one (block read) conflicts.
    EXPECT_TRUE(one.Client.Block(h1.Handle, 0, 100, open5::BlockWrite).Ok());
    EXPECT_TRUE(two.Client.Block(h2.Handle, 50, 100, open5::BlockWrite).Ok());
    EXPECT_TRUE(two.Client.Block(h2.Handle, 200, 10, 0).Ok());
    // The kernel sees the lock: another description asking for a write lock
    // over the first range is told who holds it.
    const int fd = ::open((f.Root() / "locked.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 10;
    fl.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_OFD_GETLK, &fl), 0);
    EXPECT_EQ(fl.l_type, F_RDLCK);
    // Unlock needs exactly a range that was locked.
    auto noMatch = one.Client.Unblock(h1.Handle, 0, 99);
    EXPECT_TRUE(noMatch.IsStatus(31));
    EXPECT_TRUE(one.Client.Unblock(h1.Handle, 0, 100).Ok());
    EXPECT_TRUE(two.Client.Unblock(h2.Handle, 50, 100).Ok());
    EXPECT_TRUE(two.Client.Unblock(h2.Handle, 200, 10).Ok());
    fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 0;
    ASSERT_EQ(::fcntl(fd, F_OFD_GETLK, &fl), 0);
    EXPECT_EQ(fl.l_type, F_UNLCK);
    // An exclusive lock needs write access.
    EXPECT_TRUE(one.Client.Block(h1.Handle, 0, 0, open5::BlockRead).IsStatus(3));
    // A lock another program holds is a conflict.
    fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1000;
    fl.l_len = 10;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    EXPECT_TRUE(two.Client.Block(h2.Handle, 1005, 1, open5::BlockWrite).IsStatus(25));
    ::close(fd);
    EXPECT_TRUE(two.Client.Block(h2.Handle, 1005, 1, open5::BlockWrite).Ok());
    EXPECT_TRUE(one.Client.Close(h1.Handle).Ok());
    EXPECT_TRUE(two.Client.Close(h2.Handle).Ok());
    h1 = one.Client.OpenV5("/locked.bin", open5::ReadData | open5::WriteData, open5::OpenExisting);
    ASSERT_EQ(h1.Type, pkt::Handle);
    EXPECT_TRUE(one.Client.Block(h1.Handle, 0, 0, open5::BlockRead).Ok());
    EXPECT_TRUE(one.Client.Block(h1.Handle, 10, 10, open5::BlockWrite).IsStatus(25));  // overlaps its own
    EXPECT_TRUE(one.Client.Close(h1.Handle).Ok());
}

namespace {

// A disk adapter whose closes fail after closing, as a full disk or a lost
// network file system would make them fail.
class FailingCloseAdapter : public TDiskFileSystemAdapter {
public:
    std::unique_ptr<TCustomFileSystemAdapter> Clone() const override {
        auto copy = std::make_unique<FailingCloseAdapter>();
        copy->SetBasePath(BasePath());
        return copy;
    }

protected:
    int32_t DoFileClose(std::unique_ptr<TVFSFileHandle> handle) override {
        TDiskFileSystemAdapter::DoFileClose(std::move(handle));
        SetLastErrorMessage("No space left on device");
        return vfsErrorBase + 112;
    }
};

}  // namespace

TEST(SftpBridge, AFailedCloseIsReportedWithTheSystemsReasonAndThePrototypeIsWatched) {
    TBridgeFixture f;
    f.Put("c.txt", "c");
    auto prototype = std::make_shared<FailingCloseAdapter>();
    f.Server.SetFileSystemAdapter(prototype);
    EXPECT_EQ(f.Server.FileSystemAdapter(), prototype);
    auto& ch = f.NewChannel(3);
    auto h = ch.OpenRead("/c.txt");
    ASSERT_EQ(h.Type, pkt::Handle);
    auto closed = ch.Client.Close(h.Handle);
    EXPECT_TRUE(closed.IsStatus(4));
    EXPECT_EQ(closed.Message, "No space left on device");
    // The clone has the component's root, not the prototype's.
    EXPECT_EQ(ch.Bridge->FSAdapter().BasePath(), f.Root().string());
    // Once its owner destroys the prototype the property reads as none, and
    // new channels get a plain disk adapter.
    prototype.reset();
    EXPECT_EQ(f.Server.FileSystemAdapter(), nullptr);
    auto& next = f.NewChannel(3);
    auto h2 = next.OpenRead("/c.txt");
    ASSERT_EQ(h2.Type, pkt::Handle);
    EXPECT_TRUE(next.Client.Close(h2.Handle).Ok());
}

TEST(SftpBridge, TheUsersHomeFolderWinsOverTheBaseDirectory) {
    TBridgeFixture f;
    std::filesystem::create_directories(f.Dir.Path() / "home");
    f.Dir.Write("home/mine.txt", "m");
    f.Server.Users().Add({"Anna", "pw", (f.Dir.Path() / "home").string()});
    f.Session->SetLoggedInUsername("anna");
    auto& ch = f.NewChannel(3);
    EXPECT_EQ(Names(ch.List("/")).front(), "mine.txt");
}

TEST(SftpBridge, AnEngineHasOneBridgeAndDetachingFreesIt) {
    TBridgeFixture f;
    f.Put("x.txt", "x");
    TSFTPServer engine;
    engine.OnSend = [](TSFTPServer&, std::span<const uint8_t>) {};
    TSftpSessionBridge& first = f.Session->AttachSftpBridge(engine);
    TVFSFileHandle* h = nullptr;
    ASSERT_EQ(first.FSAdapter().FileOpen("/x.txt", vomRead, h, TFileShareMode::ssmExclusive), vfsOK);
    // Attached again (a new engine at the same address): the old bridge and
    // its open file go.
    TSftpSessionBridge& second = f.Session->AttachSftpBridge(engine);
    EXPECT_EQ(f.Session->SftpBridgeCount(), 1u);
    TVFSFileHandle* again = nullptr;
    ASSERT_EQ(second.FSAdapter().FileOpen("/x.txt", vomRead, again, TFileShareMode::ssmExclusive), vfsOK);
    f.Session->DetachSftpBridge(engine);
    EXPECT_EQ(f.Session->SftpBridgeCount(), 0u);
    EXPECT_FALSE(engine.OnOpenFile);
    f.Session->DetachSftpBridge(engine);  // nothing left to detach
}

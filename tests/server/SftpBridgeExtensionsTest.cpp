// The extension requests the bridge carries out on the disk: space-available,
// statvfs@openssh.com, get-temp-folder, make-temp-folder, copy-file,
// copy-data and text-seek. What each reports or changes, that paths and links
// stay below the root, that a read-only server refuses every change, and that
// every name VERSION announces is answered.

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <filesystem>
#include <regex>

#include "server/SftpBridgeTestHarness.h"

using namespace pellbox;
using namespace pellbox::test;
namespace fs = std::filesystem;
namespace pkt = pellbox::sftptest::pkt;

namespace {

// A status as each version names it: `v6` where the version has it, else `v3`.
uint32_t StatusOf(int version, uint32_t v3, uint32_t v6) { return version >= 6 ? v6 : v3; }

struct statvfs VolumeOf(const fs::path& p) {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(p.c_str(), &st), 0);
    return st;
}

std::string Pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(seed + i % 61);
    return s;
}

}  // namespace

// ---- Volumes --------------------------------------------------------------------------------------

TEST(SftpBridgeExtensions, SpaceAndStatVFSDescribeTheRootsVolume) {
    for (int version : {3, 6}) {
        SCOPED_TRACE(version);
        TBridgeFixture f;
        fs::create_directories(f.Root() / "sub");
        auto& ch = f.NewChannel(uint32_t(version));
        const struct statvfs st = VolumeOf(f.Root());
        for (const std::string path : {"/", "/sub", "sub/..", "/../../..", "\\sub"}) {
            SCOPED_TRACE(path);
            const auto space = sftptest::DecodeSpace(ch.Client.SpaceAvailable(path));
            ASSERT_TRUE(space);
            EXPECT_EQ(space->BytesOnDevice, uint64_t(st.f_blocks) * st.f_frsize);
            EXPECT_EQ(space->BytesPerAllocationUnit, st.f_frsize);
            EXPECT_LE(space->UnusedBytesOnDevice, space->BytesOnDevice);
            EXPECT_LE(space->UnusedBytesAvailableToUser, space->UnusedBytesOnDevice);
            EXPECT_LE(space->BytesAvailableToUser, space->BytesOnDevice);
            EXPECT_GT(space->BytesAvailableToUser, 0u);
            const auto vfs = sftptest::DecodeStatVFS(ch.Client.StatVFS(path));
            ASSERT_TRUE(vfs);
            EXPECT_EQ(vfs->BSize, st.f_bsize);
            EXPECT_EQ(vfs->FRSize, st.f_frsize);
            EXPECT_EQ(vfs->Blocks, st.f_blocks);
            EXPECT_EQ(vfs->Files, st.f_files);
            EXPECT_EQ(vfs->FSid, st.f_fsid);
            EXPECT_EQ(vfs->NameMax, st.f_namemax);
            EXPECT_EQ(vfs->Flag & 1, (st.f_flag & ST_RDONLY) ? 1u : 0u);
            EXPECT_LE(vfs->BAvail, vfs->BFree);
        }
    }
}

// Links below the root resolve as if the root were "/": one that names
// another volume (the process table) leads to nothing, not to that volume.
TEST(SftpBridgeExtensions, SpaceOfPathsOutsideTheRootIsNotReported) {
    TBridgeFixture f;
    fs::create_symlink("/proc", f.Root() / "to-proc");
    fs::create_symlink("../../../../../../../../proc", f.Root() / "up-to-proc");
    auto& ch = f.NewChannel(6);
    for (const std::string path : {"/missing", "/to-proc", "/to-proc/self", "/up-to-proc", "/../proc"}) {
        SCOPED_TRACE(path);
        const auto space = ch.Client.SpaceAvailable(path);
        EXPECT_TRUE(space.IsStatus(2)) << space.Code << " " << space.Message;
        const auto vfs = ch.Client.StatVFS(path);
        EXPECT_TRUE(vfs.IsStatus(2)) << vfs.Code << " " << vfs.Message;
    }
    // An empty path is no path.
    EXPECT_TRUE(ch.Client.StatVFS("").IsStatus(101));
}

TEST(SftpBridgeExtensions, ReadOnlyServerReportsNoRoomForTheClient) {
    TBridgeFixture f;
    f.Server.SetReadOnly(true);
    auto& ch = f.NewChannel(6);
    const auto vfs = sftptest::DecodeStatVFS(ch.Client.StatVFS("/"));
    ASSERT_TRUE(vfs);
    EXPECT_EQ(vfs->Flag & 1, 1u);
    EXPECT_GT(vfs->Blocks, 0u);
    const auto space = sftptest::DecodeSpace(ch.Client.SpaceAvailable("/"));
    ASSERT_TRUE(space);
    EXPECT_GT(space->BytesOnDevice, 0u);
    EXPECT_EQ(space->BytesAvailableToUser, 0u);
    EXPECT_EQ(space->UnusedBytesAvailableToUser, 0u);
}

// ---- Temporary folders --------------------------------------------------------------------------

TEST(SftpBridgeExtensions, TemporaryFoldersLieBelowTheRoot) {
    struct Case {
        const char* Name;
        int Version;
        bool ReadOnly;
        bool FolderExists;
        uint32_t GetStatus;   // 0: NAME of the folder
        uint32_t MakeStatus;  // 0: NAME of a new folder in it
    };
    const Case cases[] = {
        {"v3", 3, false, false, 0, 0},
        {"v6", 6, false, false, 0, 0},
        {"v6Existing", 6, false, true, 0, 0},
        {"v3ReadOnly", 3, true, false, 3, 3},
        {"v6ReadOnly", 6, true, false, 12, 12},
        {"v6ReadOnlyExisting", 6, true, true, 0, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TBridgeFixture f;
        f.Server.SetReadOnly(c.ReadOnly);
        if (c.FolderExists) fs::create_directories(f.Root() / ".pellbox-temp");
        auto& ch = f.NewChannel(uint32_t(c.Version));
        for (int round = 0; round < 2; ++round) {
            auto get = ch.Client.GetTempFolder();
            if (c.GetStatus == 0) {
                ASSERT_EQ(get.Type, pkt::Name);
                ASSERT_EQ(get.Names.size(), 1u);
                EXPECT_EQ(get.Names[0].Name, "/.pellbox-temp");
            } else {
                EXPECT_TRUE(get.IsStatus(c.GetStatus)) << get.Code;
                EXPECT_EQ(get.Message, "Permission denied");
            }
        }
        EXPECT_EQ(fs::is_directory(f.Root() / ".pellbox-temp"), c.GetStatus == 0);
        std::vector<std::string> made;
        for (int round = 0; round < 3; ++round) {
            auto make = ch.Client.MakeTempFolder();
            if (c.MakeStatus != 0) {
                EXPECT_TRUE(make.IsStatus(c.MakeStatus)) << make.Code;
                continue;
            }
            ASSERT_EQ(make.Type, pkt::Name);
            ASSERT_EQ(make.Names.size(), 1u);
            const std::string path = make.Names[0].Name;
            EXPECT_TRUE(std::regex_match(path, std::regex("/\\.pellbox-temp/[0-9a-f]{24}"))) << path;
            EXPECT_TRUE(fs::is_directory(f.Root() / path.substr(1)));
            EXPECT_TRUE(fs::is_empty(f.Root() / path.substr(1)));
            made.push_back(path);
        }
        std::sort(made.begin(), made.end());
        EXPECT_EQ(std::unique(made.begin(), made.end()), made.end()) << "every folder is new";
        if (c.MakeStatus != 0 && fs::exists(f.Root() / ".pellbox-temp")) {
            EXPECT_TRUE(fs::is_empty(f.Root() / ".pellbox-temp"));
        }
    }
}

// The folder's name held by a file, or by a link that leads outside the root:
// no folder is given, and nothing is made outside.
TEST(SftpBridgeExtensions, TemporaryFolderNameTakenByAFileOrAnOutsideLink) {
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "file");
        TBridgeFixture f;
        fs::create_directories(f.Dir.Path() / "outside");
        if (link)
            fs::create_symlink(f.Dir.Path() / "outside", f.Root() / ".pellbox-temp");
        else
            f.Put(".pellbox-temp", "a file");
        auto& ch = f.NewChannel(6);
        EXPECT_EQ(ch.Client.GetTempFolder().Type, pkt::Status);
        EXPECT_EQ(ch.Client.MakeTempFolder().Type, pkt::Status);
        EXPECT_TRUE(fs::is_empty(f.Dir.Path() / "outside"));
        if (!link) {
            EXPECT_EQ(f.Get(".pellbox-temp"), "a file");
        }
    }
}

TEST(SftpBridgeExtensions, TemporaryFolderFollowsTheComponentSetting) {
    TBridgeFixture f;
    f.Server.SetTempFolder("scratch/tmp/");
    auto& ch = f.NewChannel(6);
    auto get = ch.Client.GetTempFolder();
    ASSERT_EQ(get.Type, pkt::Name);
    EXPECT_EQ(get.Names[0].Name, "/scratch/tmp");
    EXPECT_TRUE(fs::is_directory(f.Root() / "scratch" / "tmp"));
    auto make = ch.Client.MakeTempFolder();
    ASSERT_EQ(make.Type, pkt::Name);
    EXPECT_TRUE(std::regex_match(make.Names[0].Name, std::regex("/scratch/tmp/[0-9a-f]{24}"))) << make.Names[0].Name;
}

// ---- copy-file ------------------------------------------------------------------------------------

TEST(SftpBridgeExtensions, CopyFileCopiesBelowTheRoot) {
    const std::string big = Pattern(2 * 256 * 1024 + 17, 'a');  // more than one piece
    struct Case {
        const char* Name;
        std::string Source, Destination;
        bool Overwrite;
        uint32_t V3, V6;           // expected status
        std::string Expected;      // content of copied.txt afterwards ("" : must not exist)
    };
    const Case cases[] = {
        {"New", "/big.bin", "/copied.txt", false, 0, 0, big},
        {"IntoFolder", "big.bin", "/dir/../copied.txt", false, 0, 0, big},
        {"KeepsExisting", "/big.bin", "/old.txt", false, 4, 11, ""},
        {"Overwrites", "/big.bin", "/old.txt", true, 0, 0, ""},
        {"MissingSource", "/none.bin", "/copied.txt", false, 2, 2, ""},
        {"MissingFolder", "/big.bin", "/nowhere/copied.txt", false, 2, 10, ""},
        {"SourceIsFolder", "/dir", "/copied.txt", false, 2, 2, ""},
        {"OntoFolder", "/big.bin", "/dir", true, 3, 3, ""},
        {"OntoItself", "/big.bin", "/big.bin", true, 4, 17, ""},
        {"AboveTheRoot", "/../outside.txt", "/copied.txt", false, 2, 2, ""},
        {"LinkOut", "/link-out", "/copied.txt", false, 2, 2, ""},
        {"IntoAboveTheRoot", "/big.bin", "/../copied.txt", false, 0, 0, big},
    };
    for (const Case& c : cases) {
        for (int version : {3, 6}) {
            SCOPED_TRACE(std::string(c.Name) + " v" + std::to_string(version));
            TBridgeFixture f;
            f.Put("big.bin", big);
            f.Put("old.txt", "old");
            f.Dir.Write("outside.txt", "outside the root");
            fs::create_directories(f.Root() / "dir");
            fs::create_symlink(f.Dir.Path() / "outside.txt", f.Root() / "link-out");
            auto& ch = f.NewChannel(uint32_t(version));
            const auto r = ch.Client.CopyFile(c.Source, c.Destination, c.Overwrite);
            EXPECT_TRUE(r.IsStatus(StatusOf(version, c.V3, c.V6))) << r.Code << " " << r.Message;
            if (!c.Expected.empty()) {
                EXPECT_EQ(f.Get("copied.txt"), c.Expected);
            } else {
                EXPECT_FALSE(f.Exists("copied.txt"));
            }
            EXPECT_EQ(f.Get("big.bin"), big);
            EXPECT_EQ(f.Get("old.txt"), std::string(c.Name) == "Overwrites" ? big : "old");
            EXPECT_EQ(f.Dir.Read("outside.txt"), "outside the root");
            EXPECT_FALSE(fs::exists(f.Dir.Path() / "copied.txt"));
            EXPECT_EQ(f.Server.CopiedBytes(), r.Ok() ? big.size() : 0u);
        }
    }
}

// Files that another session holds open keep their share modes: a copy onto a
// file open for writing, or out of one, is refused and changes nothing.
TEST(SftpBridgeExtensions, CopyFileHonoursShareModesOfOpenFiles) {
    TBridgeFixture f;
    f.Put("src.txt", "source");
    f.Put("busy.txt", "busy");
    auto& other = f.NewChannel(6);
    auto held = other.Client.OpenV5("/busy.txt", open5::WriteData | open5::ReadData, open5::OpenExisting);
    ASSERT_EQ(held.Type, pkt::Handle);
    auto& ch = f.NewChannel(6);
    auto onto = ch.Client.CopyFile("/src.txt", "/busy.txt", true);
    EXPECT_TRUE(onto.IsStatus(17)) << onto.Code << " " << onto.Message;
    EXPECT_EQ(f.Get("busy.txt"), "busy");
    auto from = ch.Client.CopyFile("/busy.txt", "/copy.txt", false);
    EXPECT_TRUE(from.IsStatus(17)) << from.Code << " " << from.Message;
    EXPECT_FALSE(f.Exists("copy.txt"));
    EXPECT_TRUE(other.Client.Close(held.Handle).Ok());
    EXPECT_TRUE(ch.Client.CopyFile("/src.txt", "/busy.txt", true).Ok());
    EXPECT_EQ(f.Get("busy.txt"), "source");
}

// ---- copy-data ------------------------------------------------------------------------------------

TEST(SftpBridgeExtensions, CopyDataCopiesRangesBetweenHandles) {
    const std::string src = Pattern(600000, 'A');
    struct Case {
        const char* Name;
        bool SameHandle;
        uint64_t ReadOffset, Length, WriteOffset;
        uint32_t V3, V6;
        std::string Expected;  // the target afterwards
    };
    const std::string dst = "0123456789";
    const Case cases[] = {
        {"Whole", false, 0, 0, 0, 0, 0, src},
        {"Range", false, 100, 50, 5, 0, 0, dst.substr(0, 5) + src.substr(100, 50)},
        {"ToTheEnd", false, 599990, 0, 10, 0, 0, dst + src.substr(599990)},
        {"PastTheEnd", false, 599990, 100, 0, 1, 1, src.substr(599990)},
        {"FromBeyondTheEnd", false, 700000, 0, 0, 0, 0, dst},
        {"SameHandleApart", true, 0, 10, 20, 0, 0, ""},
        {"SameHandleOverlap", true, 0, 30, 20, 4, 23, ""},
        {"SameHandleToTheEndOverlaps", true, 2, 0, 5, 4, 23, ""},
        {"HugeOffset", false, 0, 10, uint64_t(1) << 63, 4, 23, dst},
        {"HugeLength", false, 0, uint64_t(-1), 0, 4, 23, dst},
    };
    for (const Case& c : cases) {
        for (int version : {3, 6}) {
            SCOPED_TRACE(std::string(c.Name) + " v" + std::to_string(version));
            TBridgeFixture f;
            f.Put("src.bin", src);
            f.Put("dst.bin", dst);
            auto& ch = f.NewChannel(uint32_t(version));
            const auto target = ch.Client.Version >= 5
                                    ? ch.Client.OpenV5("/dst.bin", open5::ReadData | open5::WriteData,
                                                       open5::OpenExisting)
                                    : ch.Client.OpenV3("/dst.bin", open3::Read | open3::Write);
            ASSERT_EQ(target.Type, pkt::Handle);
            const auto source = c.SameHandle ? target : ch.OpenRead("/src.bin");
            ASSERT_EQ(source.Type, pkt::Handle);
            const auto r = ch.Client.CopyData(source.Handle, c.ReadOffset, c.Length, target.Handle, c.WriteOffset);
            EXPECT_TRUE(r.IsStatus(StatusOf(version, c.V3, c.V6))) << r.Code << " " << r.Message;
            if (c.SameHandle) {
                const std::string expected = std::string(c.Name) == "SameHandleApart"
                                                 ? dst + std::string(10, '\0') + dst
                                                 : dst;
                EXPECT_EQ(ch.ReadAll(target.Handle), expected);
            } else {
                const std::string expected =
                    c.Expected.size() < dst.size() ? c.Expected + dst.substr(c.Expected.size()) : c.Expected;
                EXPECT_EQ(ch.ReadAll(target.Handle), expected);
            }
            EXPECT_EQ(f.Get("src.bin"), src);
        }
    }
}

TEST(SftpBridgeExtensions, CopyDataNeedsTwoOpenFileHandles) {
    TBridgeFixture f;
    f.Put("a.txt", "aaaa");
    fs::create_directories(f.Root() / "dir");
    auto& ch = f.NewChannel(6);
    auto a = ch.OpenRead("/a.txt");
    auto b = ch.OpenWrite("/b.txt");
    auto d = ch.Client.OpenDir("/dir");
    const std::vector<uint8_t> bogus = {0, 0, 0, 99};
    EXPECT_TRUE(ch.Client.CopyData(bogus, 0, 0, b.Handle, 0).IsStatus(9));
    EXPECT_TRUE(ch.Client.CopyData(a.Handle, 0, 0, bogus, 0).IsStatus(9));
    EXPECT_TRUE(ch.Client.CopyData(d.Handle, 0, 0, b.Handle, 0).IsStatus(9));
    EXPECT_TRUE(ch.Client.CopyData(a.Handle, 0, 0, b.Handle, 0).Ok());
    // A handle open for writing only cannot be read from, nor one open for
    // reading only written to.
    auto back = ch.Client.CopyData(b.Handle, 0, 0, a.Handle, 0);
    EXPECT_TRUE(back.IsStatus(4));
    EXPECT_EQ(back.Message.rfind("Reading the file failed", 0), 0u) << back.Message;
    auto self = ch.Client.CopyData(a.Handle, 0, 2, a.Handle, 2);
    EXPECT_TRUE(self.IsStatus(4));
    EXPECT_EQ(self.Message.rfind("Write operation failed", 0), 0u) << self.Message;
    EXPECT_TRUE(ch.Client.Close(b.Handle).Ok());
    EXPECT_EQ(f.Get("b.txt"), "aaaa");
    EXPECT_EQ(f.Get("a.txt"), "aaaa");
}

TEST(SftpBridgeExtensions, ReadOnlyServerRefusesCopies) {
    for (int version : {3, 6}) {
        SCOPED_TRACE(version);
        TBridgeFixture f;
        f.Server.SetReadOnly(true);
        f.Put("a.txt", "aaaa");
        f.Put("b.txt", "bbbb");
        auto& ch = f.NewChannel(uint32_t(version));
        const uint32_t denied = StatusOf(version, 3, 12);
        auto copy = ch.Client.CopyFile("/a.txt", "/c.txt", true);
        EXPECT_TRUE(copy.IsStatus(denied));
        EXPECT_EQ(copy.Message, "Permission denied");
        auto a = ch.OpenRead("/a.txt");
        auto b = ch.OpenRead("/b.txt");
        auto data = ch.Client.CopyData(a.Handle, 0, 0, b.Handle, 0);
        EXPECT_TRUE(data.IsStatus(denied));
        EXPECT_EQ(data.Message, "Permission denied");
        EXPECT_FALSE(f.Exists("c.txt"));
        EXPECT_EQ(f.Get("b.txt"), "bbbb");
        EXPECT_EQ(f.Server.CopiedBytes(), 0u);
    }
}

// A copy looks between two pieces whether its session ends: it stops there,
// and copy-file leaves no half copy behind.
TEST(SftpBridgeExtensions, CopiesStopWhenTheSessionEnds) {
    const int64_t size = int64_t(1) << 30;  // sparse: no disk space used
    for (const bool wholeFile : {true, false}) {
        SCOPED_TRACE(wholeFile ? "copy-file" : "copy-data");
        TBridgeFixture f;
        f.Put("huge.bin", "");
        fs::resize_file(f.Root() / "huge.bin", uintmax_t(size));
        auto& ch = f.NewChannel(6);
        int looks = 0;
        ch.Bridge->SetStopCheck([&] { return ++looks > 3; });
        sftptest::TReply r;
        if (wholeFile) {
            r = ch.Client.CopyFile("/huge.bin", "/copy.bin", false);
        } else {
            auto from = ch.OpenRead("/huge.bin");
            auto to = ch.OpenWrite("/copy.bin");
            r = ch.Client.CopyData(from.Handle, 0, 0, to.Handle, 0);
            ch.Bridge->SetStopCheck(nullptr);
            ch.Client.Close(to.Handle);
        }
        EXPECT_TRUE(r.IsStatus(4));
        EXPECT_EQ(r.Message, "Stopped: the session is ending");
        EXPECT_EQ(looks, 4);
        EXPECT_EQ(f.Server.CopiedBytes(), 3u * 256 * 1024);
        EXPECT_EQ(f.Exists("copy.bin"), !wholeFile);
    }
}

// ---- text-seek ------------------------------------------------------------------------------------

TEST(SftpBridgeExtensions, TextSeekMovesATextModeFileToALine) {
    const std::string text = "zero\r\none\ntwo\r\n\r\nfour";
    struct Case {
        uint64_t Line;
        uint32_t Status;
        std::string Rest;  // what reads return afterwards
    };
    const Case cases[] = {
        {0, 0, text}, {1, 0, "one\ntwo\r\n\r\nfour"}, {3, 0, "\r\nfour"}, {4, 0, "four"},
        {5, 1, ""},   {1ull << 40, 1, ""},            {~0ull, 1, ""},
    };
    for (int version : {4, 6}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("v" + std::to_string(version) + " line " + std::to_string(c.Line));
            TBridgeFixture f;
            f.Put("t.txt", text);
            auto& ch = f.NewChannel(uint32_t(version));
            // Text mode: the version 4 flag 0x40, the version 5 and 6 flag 0x20.
            auto h = version >= 5 ? ch.Client.OpenV5("/t.txt", open5::ReadData, open5::OpenExisting | 0x20)
                                  : ch.Client.OpenV3("/t.txt", open3::Read | 0x40);
            ASSERT_EQ(h.Type, pkt::Handle);
            // Reading a little first: a seek that fails leaves the file where it was.
            auto first = ch.Client.Read(h.Handle, 12345, 2);
            ASSERT_EQ(first.Type, pkt::Data);
            EXPECT_EQ(Text(first.Data), "ze") << "the offset of a text-mode read is ignored";
            auto r = ch.Client.TextSeek(h.Handle, c.Line);
            EXPECT_TRUE(r.IsStatus(c.Status)) << r.Code << " " << r.Message;
            // Reads go on from the file's position, whatever offset they give.
            std::string rest;
            for (;;) {
                auto d = ch.Client.Read(h.Handle, 0, 4);
                if (d.Type != pkt::Data) break;
                rest += Text(d.Data);
            }
            EXPECT_EQ(rest, c.Status == 0 ? c.Rest : text.substr(2));
        }
    }
}

TEST(SftpBridgeExtensions, TextSeekNeedsAFileOpenedInTextMode) {
    TBridgeFixture f;
    f.Put("t.txt", "a\nb\n");
    auto& ch = f.NewChannel(6);
    auto h = ch.OpenRead("/t.txt");
    auto r = ch.Client.TextSeek(h.Handle, 1);
    EXPECT_TRUE(r.IsStatus(23));
    EXPECT_EQ(r.Message, "The file was not opened in text mode");
    // A binary file keeps reading at the offsets it is given.
    auto d = ch.Client.Read(h.Handle, 2, 10);
    ASSERT_EQ(d.Type, pkt::Data);
    EXPECT_EQ(Text(d.Data), "b\n");
}

// Writes of a text-mode file go on from its position too.
TEST(SftpBridgeExtensions, TextModeWritesFollowOneAnother) {
    TBridgeFixture f;
    auto& ch = f.NewChannel(6);
    auto h = ch.Client.OpenV5("/w.txt", open5::WriteData | open5::ReadData, open5::CreateTruncate | 0x20);
    ASSERT_EQ(h.Type, pkt::Handle);
    EXPECT_TRUE(ch.Client.Write(h.Handle, 999, Bytes("one\r\n")).Ok());
    EXPECT_TRUE(ch.Client.Write(h.Handle, 0, Bytes("two\r\n")).Ok());
    EXPECT_TRUE(ch.Client.TextSeek(h.Handle, 1).Ok());
    EXPECT_TRUE(ch.Client.Write(h.Handle, 0, Bytes("TWO")).Ok());
    EXPECT_TRUE(ch.Client.Close(h.Handle).Ok());
    EXPECT_EQ(f.Get("w.txt"), "one\r\nTWO\r\n");
}

// ---- What VERSION announces -------------------------------------------------------------------

// Every extension name VERSION announces gets an answer of its own, never
// "unsupported", in every version.
TEST(SftpBridgeExtensions, EveryAnnouncedExtensionIsServed) {
    for (int version : {3, 4, 5, 6}) {
        SCOPED_TRACE(version);
        TBridgeFixture f;
        f.Server.SetFilenameCharset("iso-8859-1");
        f.Put("f.txt", "line\nline\n");
        f.Put("c.txt", "copied and hashed");
        f.Put("p.txt", "renamed");
        auto& ch = f.NewChannel(uint32_t(version));
        const std::vector<uint8_t>* data = ch.Client.FindExtension(version >= 5 ? "supported2" : "supported");
        ASSERT_NE(data, nullptr);
        TSftpSupportedExtension announced;
        announced.SetExtType(Bytes(version >= 5 ? "supported2" : "supported"));
        announced.SetExtData(*data);
        ASSERT_TRUE(announced.LoadFromBuffer());
        EXPECT_EQ(announced.SupportedExtensions.size(), version == 6 ? 13u : 12u);
        auto text = version >= 5 ? ch.Client.OpenV5("/f.txt", open5::ReadData | open5::WriteData,
                                                    open5::OpenExisting | 0x20)
                                 : ch.Client.OpenV3("/f.txt", open3::Read | open3::Write | 0x40);
        ASSERT_EQ(text.Type, pkt::Handle);
        for (const std::string& name : announced.SupportedExtensions) {
            SCOPED_TRACE(name);
            TWireWriter w;
            if (name == "version-select") w.WriteString(std::to_string(version));
            if (name == "filename-translation-control") w.WriteBoolean(true);
            if (name == "vendor-id") w.WriteString("v").WriteString("p").WriteString("1").WriteUInt64(1);
            if (name == "text-seek") w.WriteString(text.Handle).WriteUInt64(1);
            if (name == "space-available" || name == "statvfs@openssh.com") w.WriteString("/");
            if (name == "home-directory") w.WriteString("user");
            if (name == "posix-rename@openssh.com") w.WriteString("/p.txt").WriteString("/r.txt");
            if (name == "copy-file") w.WriteString("/c.txt").WriteString("/g.txt").WriteBoolean(true);
            if (name == "copy-data")
                w.WriteString(text.Handle).WriteUInt64(0).WriteUInt64(5).WriteString(text.Handle).WriteUInt64(10);
            std::string request = name;
            if (name == "check-file") {
                request = "check-file-name";
                w.WriteString("/c.txt").WriteString("md5").WriteUInt64(0).WriteUInt64(0).WriteUInt32(0);
            }
            auto r = ch.Client.Extended(request, w.Data());
            EXPECT_TRUE(r.Ok() || r.Type == pkt::ExtendedReply || r.Type == pkt::Name)
                << int(r.Type) << " " << r.Code << " " << r.Message;
        }
        // The OpenSSH pairs name extensions of that list.
        for (const char* pair : {"statvfs@openssh.com", "copy-data", "posix-rename@openssh.com"}) {
            EXPECT_NE(ch.Client.FindExtension(pair), nullptr) << pair;
            EXPECT_NE(std::find(announced.SupportedExtensions.begin(), announced.SupportedExtensions.end(), pair),
                      announced.SupportedExtensions.end());
        }
    }
}

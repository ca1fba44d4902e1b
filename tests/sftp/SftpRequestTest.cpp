// Every request type in every version whose layout differs: the event it
// raises (with its arguments) and the reply. Then every failure row: status
// code and message.

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <functional>

#include "SftpTestHarness.h"

namespace pellbox::sftptest {
namespace {

// Test names built at run time live as long as the program.
const char* Keep(const std::string& s) {
    static std::deque<std::string> names;
    return names.emplace_back(s).c_str();
}

// Opens a file (D1 when it is the first object) and forgets the events.
std::vector<uint8_t> FileHandle(TSftpHarness& h) {
    TReply r = h.OpenFile("/f");
    h.Events.clear();
    return r.Handle;
}

std::vector<uint8_t> DirHandle(TSftpHarness& h) {
    TReply r = h.Client.OpenDir("/d");
    h.Events.clear();
    return r.Handle;
}

TClientAttrs SizeAttrs(int version) {
    TClientAttrs a;
    a.Flags = flag::Size | flag::Permissions;
    a.Size = 777;
    a.Permissions = 0644;
    a.Type = version >= 4 ? 1 : 0;
    return a;
}

struct TRequestCase {
    const char* Name;
    int Version;
    std::function<TReply(TSftpHarness&)> Run;
    std::vector<std::string> Events;
    std::function<void(const TReply&, TSftpHarness&)> Check;
};

void ExpectOk(const TReply& r, TSftpHarness&) {
    EXPECT_TRUE(r.Ok()) << r.Code << " " << r.Message;
    EXPECT_EQ(r.Message, "");
}
void ExpectSuccessText(const TReply& r, TSftpHarness&) {
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.Message, "Success");
}
std::function<void(const TReply&, TSftpHarness&)> ExpectHandle(uint32_t index) {
    return [index](const TReply& r, TSftpHarness&) {
        ASSERT_EQ(r.Type, pkt::Handle);
        EXPECT_EQ(r.Handle, HandleBytes(index));
    };
}
std::function<void(const TReply&, TSftpHarness&)> ExpectSize(uint64_t size) {
    return [size](const TReply& r, TSftpHarness&) {
        ASSERT_EQ(r.Type, pkt::Attrs);
        EXPECT_EQ(r.Attrs.Flags, flag::Size);
        EXPECT_EQ(r.Attrs.Size, size);
    };
}
std::function<void(const TReply&, TSftpHarness&)> ExpectName(std::string name, std::string longName,
                                                              std::optional<bool> eol) {
    return [=](const TReply& r, TSftpHarness&) {
        ASSERT_EQ(r.Type, pkt::Name);
        ASSERT_EQ(r.Names.size(), 1u);
        EXPECT_EQ(r.Names[0].Name, name);
        EXPECT_EQ(r.Names[0].LongName, longName);
        EXPECT_EQ(r.EndOfList, eol);
    };
}
std::function<void(const TReply&, TSftpHarness&)> ExpectLastAttrs(uint64_t size, uint32_t perms) {
    return [=](const TReply& r, TSftpHarness& h) {
        EXPECT_TRUE(r.Ok());
        EXPECT_TRUE(h.LastAttrs.IsAttributeIncluded(TSftpAttribute::saSize));
        EXPECT_EQ(h.LastAttrs.Size(), int64_t(size));
        EXPECT_EQ(h.LastAttrs.Permissions(), perms);
    };
}

class SftpRequests : public ::testing::TestWithParam<TRequestCase> {};

TEST_P(SftpRequests, EventAndReply) {
    const TRequestCase& c = GetParam();
    TSftpHarness h;
    h.Reported.SetSize(31);
    h.Reported.Include(TSftpAttribute::saSize);
    h.Init(uint32_t(c.Version));
    TReply reply = c.Run(h);
    EXPECT_EQ(h.Events, c.Events);
    c.Check(reply, h);
}

std::vector<TRequestCase> RequestCases() {
    std::vector<TRequestCase> cases;
    auto add = [&](TRequestCase c) { cases.push_back(std::move(c)); };
    for (int v = 3; v <= 6; ++v) {
        const std::string sv = "V" + std::to_string(v);
        auto name = [&](const char* n) { return Keep((std::string(n) + sv).c_str()); };
        // Layouts common to every version.
        add({name("Close"), v, [](TSftpHarness& h) { return h.Client.Close(FileHandle(h)); }, {"CloseHandle D1"},
             ExpectOk});
        add({name("CloseDirectory"), v, [](TSftpHarness& h) { return h.Client.Close(DirHandle(h)); },
             {"FindClose D1"}, ExpectOk});
        // A READ is cut to the announced 255 KiB; the owner gives the rest of the file.
        add({name("Read"), v, [](TSftpHarness& h) { return h.Client.Read(FileHandle(h), 0, 300000); },
             {"ReadFile D1 0 261120"}, [](const TReply& r, TSftpHarness&) {
                 ASSERT_EQ(r.Type, pkt::Data);
                 ASSERT_EQ(r.Data.size(), 100000u);
                 EXPECT_EQ(r.Data[1], 1);
                 EXPECT_EQ(r.Data[32767], 0xFF);
             }});
        add({name("ReadShort"), v, [](TSftpHarness& h) { return h.Client.Read(FileHandle(h), 99990, 100); },
             {"ReadFile D1 99990 100"}, [](const TReply& r, TSftpHarness&) {
                 ASSERT_EQ(r.Type, pkt::Data);
                 EXPECT_EQ(r.Data.size(), 10u);
             }});
        add({name("Write"), v,
             [](TSftpHarness& h) { return h.Client.Write(FileHandle(h), 5, Bytes("hello world")); },
             {"WriteFile D1 5 11"}, [](const TReply& r, TSftpHarness& h) {
                 EXPECT_TRUE(r.Ok());
                 EXPECT_EQ(h.LastWrite, Bytes("hello world"));
             }});
        add({name("LStat"), v, [](TSftpHarness& h) { return h.Client.LStat("/p"); },
             {"RequestAttributes /p nofollow"}, ExpectSize(31)});
        add({name("Stat"), v, [](TSftpHarness& h) { return h.Client.Stat("/p"); }, {"RequestAttributes /p follow"},
             ExpectSize(31)});
        add({name("FStat"), v, [](TSftpHarness& h) { return h.Client.FStat(FileHandle(h)); },
             {"RequestAttributes2 D1"}, ExpectSize(31)});
        add({name("SetStat"), v, [v](TSftpHarness& h) { return h.Client.SetStat("/p", SizeAttrs(v)); },
             {"SetAttributes /p"}, ExpectLastAttrs(777, 0644)});
        add({name("FSetStat"), v, [v](TSftpHarness& h) { return h.Client.FSetStat(FileHandle(h), SizeAttrs(v)); },
             {"SetAttributes2 D1"}, ExpectLastAttrs(777, 0644)});
        add({name("OpenDir"), v, [](TSftpHarness& h) { return h.Client.OpenDir("/d"); }, {"FindFirst /d"},
             ExpectHandle(0)});
        add({name("ReadDir"), v, [](TSftpHarness& h) { return h.Client.ReadDir(DirHandle(h)); },
             {"FindNext D1", "FindNext D1"}, [v](const TReply& r, TSftpHarness&) {
                 ASSERT_EQ(r.Type, pkt::Name);
                 ASSERT_EQ(r.Names.size(), 2u);
                 EXPECT_EQ(r.Names[0].Name, "a.txt");
                 EXPECT_EQ(r.Names[1].Name, "b.txt");
                 // Long names only in version 3, the end-of-list flag only in version 6.
                 EXPECT_EQ(r.Names[1].LongName.empty(), v > 3);
                 EXPECT_EQ(r.Names[0].Attrs.Size, 31u);
                 EXPECT_EQ(r.EndOfList, v == 6 ? std::optional<bool>(true) : std::nullopt);
             }});
        add({name("Remove"), v, [](TSftpHarness& h) { return h.Client.Remove("/x"); }, {"Remove /x"}, ExpectOk});
        // One removal event for both, told which of the two it is.
        add({name("RmDir"), v, [](TSftpHarness& h) { return h.Client.RmDir("/x"); }, {"Remove directory /x"},
             ExpectOk});
        // Every version carries the OpenSSH rename that replaces its target.
        add({name("PosixRename"), v,
             [](TSftpHarness& h) {
                 TWireWriter w;
                 w.WriteString(std::string_view("/a")).WriteString(std::string_view("/b"));
                 return h.Client.Extended("posix-rename@openssh.com", w.Data());
             },
             {"RenameFile /a /b flags=0x3"}, ExpectOk});
        add({name("MkDir"), v, [v](TSftpHarness& h) { return h.Client.MkDir("/m", SizeAttrs(v)); },
             {"CreateDirectory /m none"}, ExpectOk});
        add({name("ReadLink"), v, [](TSftpHarness& h) { return h.Client.ReadLink("/l"); }, {"ReadSymLink /l"},
             ExpectName("/target/of/l", v == 3 ? "/target/of/l" : "", v == 6 ? std::optional<bool>(true) : std::nullopt)});
        add({name("SymLink"), v, [](TSftpHarness& h) { return h.Client.SymLink("/a", "/b"); },
             {"CreateSymLink /a /b"}, ExpectSuccessText});
        add({name("LinkSymbolic"), v, [](TSftpHarness& h) { return h.Client.Link("/n", "/e", true); },
             {"CreateSymLink /n /e"}, ExpectSuccessText});
        add({name("LinkHard"), v, [](TSftpHarness& h) { return h.Client.Link("/n", "/e", false); },
             {"CreateHardLink /n /e"}, ExpectSuccessText});
        add({name("Block"), v, [](TSftpHarness& h) { return h.Client.Block(FileHandle(h), 10, 20, 0x3C0); },
             {"Block D1 10 20 mask=0xf"}, ExpectOk});
        add({name("Unblock"), v, [](TSftpHarness& h) { return h.Client.Unblock(FileHandle(h), 10, 20); },
             {"Unblock D1 10 20"}, ExpectOk});
        add({name("UnknownType"), v, [](TSftpHarness& h) { return h.Client.Request(99, Bytes("xyz")); }, {},
             [](const TReply& r, TSftpHarness&) {
                 EXPECT_TRUE(r.IsStatus(8));
                 EXPECT_EQ(r.Message, "Unsupported packet type");
             }});
        add({name("RealPathPlain"), v, [](TSftpHarness& h) { return h.Client.RealPath("a/b"); },
             {std::string("RequestAbsolutePath a/b control=0 compose=") + (v == 6 ? "[]" : "none")},
             ExpectName("a/b", v == 3 ? "a/b" : "", v == 6 ? std::optional<bool>(true) : std::nullopt)});
    }
    // OPEN: pflags in versions 3 and 4, desired-access and flags in 5 and 6.
    add({"OpenV3", 3, [](TSftpHarness& h) { return h.Client.OpenV3("/f", 0x1A, SizeAttrs(3)); },
         {"OpenFile /f modes=0x1a access=0x0 desired=0x0"}, [](const TReply& r, TSftpHarness& h) {
             ExpectHandle(0)(r, h);
             EXPECT_EQ(h.LastAttrs.Size(), 777);
         }});
    add({"OpenV4HighBitsDropped", 4, [](TSftpHarness& h) { return h.Client.OpenV3("/f", 0xFFFFFF41, SizeAttrs(4)); },
         {"OpenFile /f modes=0x41 access=0x0 desired=0x0"}, ExpectHandle(0)});
    add({"OpenV5CreateTruncate", 5, [](TSftpHarness& h) { return h.Client.OpenV5("/f", 0x7, 0x1 | 0x8 | 0x40 | 0x400); },
         {"OpenFile /f modes=0x21f access=0x1 desired=0x7"}, ExpectHandle(0)});
    add({"OpenV6OpenOrCreate", 6,
         [](TSftpHarness& h) { return h.Client.OpenV5("/f", 0x100, 0x3 | 0x10 | 0x20 | 0x80 | 0x100 | 0x200 | 0x800); },
         {"OpenFile /f modes=0x5c0 access=0xe desired=0x100"}, ExpectHandle(0)});
    add({"OpenV5TruncateExisting", 5, [](TSftpHarness& h) { return h.Client.OpenV5("/f", 0x2, 0x4); },
         {"OpenFile /f modes=0x12 access=0x0 desired=0x2"}, ExpectHandle(0)});
    add({"OpenV6CreateNew", 6, [](TSftpHarness& h) { return h.Client.OpenV5("/f", 0x2, 0x0, SizeAttrs(6)); },
         {"OpenFile /f modes=0xa access=0x0 desired=0x2"}, [](const TReply& r, TSftpHarness& h) {
             ExpectHandle(0)(r, h);
             EXPECT_EQ(h.LastAttrs.Permissions(), 0644u);
         }});
    // RENAME: flags from version 5 on.
    add({"RenameV4", 4, [](TSftpHarness& h) { return h.Client.Rename("/a", "/b"); }, {"RenameFile /a /b flags=0x0"},
         ExpectOk});
    add({"RenameV5", 5, [](TSftpHarness& h) { return h.Client.Rename("/a", "/b", 0x5); },
         {"RenameFile /a /b flags=0x5"}, ExpectOk});
    add({"RenameV6", 6, [](TSftpHarness& h) { return h.Client.Rename("/a", "/b", 0x7); },
         {"RenameFile /a /b flags=0x7"}, ExpectOk});
    // REALPATH: control byte and compose paths only in version 6.
    add({"RealPathV5ControlIgnored", 5, [](TSftpHarness& h) { return h.Client.RealPath("p", 3, {"x"}); },
         {"RequestAbsolutePath p control=0 compose=none"}, ExpectName("p", "", std::nullopt)});
    add({"RealPathV6NoCheck", 6, [](TSftpHarness& h) { return h.Client.RealPath("p", 1, {"x", "y"}); },
         {"RequestAbsolutePath p control=0 compose=[x|y]"}, ExpectName("p", "", true)});
    add({"RealPathV6StatIf", 6,
         [](TSftpHarness& h) {
             h.AbsolutePath = "/abs/p";
             return h.Client.RealPath("p", 2, {"x"});
         },
         {"RequestAbsolutePath p control=1 compose=[x]", "RequestAttributes /abs/p follow"},
         [](const TReply& r, TSftpHarness&) {
             ASSERT_EQ(r.Type, pkt::Name);
             EXPECT_EQ(r.Names[0].Name, "/abs/p");
             EXPECT_EQ(r.Names[0].Attrs.Size, 31u);
         }});
    add({"RealPathV6StatIfMissing", 6,
         [](TSftpHarness& h) {
             h.Answers["RequestAttributes"] = {2, "No such file"};
             return h.Client.RealPath("p", 2);
         },
         {"RequestAbsolutePath p control=1 compose=[]", "RequestAttributes p follow"},
         [](const TReply& r, TSftpHarness&) {
             ASSERT_EQ(r.Type, pkt::Name);
             EXPECT_EQ(r.Names[0].Name, "p");
             EXPECT_EQ(r.Names[0].Attrs.Flags, 0u);
         }});
    add({"RealPathV6StatAlwaysMissing", 6,
         [](TSftpHarness& h) {
             h.Answers["RequestAttributes"] = {2, "No such file"};
             return h.Client.RealPath("p", 3);
         },
         {"RequestAbsolutePath p control=2 compose=[]", "RequestAttributes p follow"},
         [](const TReply& r, TSftpHarness&) {
             EXPECT_TRUE(r.IsStatus(2));
             EXPECT_EQ(r.Message, "No such file");
         }});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, SftpRequests, ::testing::ValuesIn(RequestCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Failure rows ---------------------------------------------------------------------------------------

struct TFailureCase {
    const char* Name;
    int Version;
    std::function<TReply(TSftpHarness&)> Run;
    uint32_t Code;
    std::string Message;
    std::vector<std::string> Events;  // events raised by the failing request
};

class SftpFailures : public ::testing::TestWithParam<TFailureCase> {};

TEST_P(SftpFailures, StatusAndMessage) {
    const TFailureCase& c = GetParam();
    TSftpHarness h;
    h.Init(uint32_t(c.Version));
    TReply r = c.Run(h);
    EXPECT_EQ(r.Type, pkt::Status);
    // The table names the status the engine or its owner chose; the client
    // meets it as its version carries it (version 3 knows no invalid handle).
    EXPECT_EQ(r.Code, uint32_t(SftpStatusForVersion(int(c.Code), c.Version)));
    EXPECT_EQ(r.Message, c.Message);
    EXPECT_EQ(r.Language, "");
    EXPECT_EQ(h.Events, c.Events);
    EXPECT_TRUE(h.Server.Active());
}

std::vector<uint8_t> LongString(size_t declared, size_t present) {
    TWireWriter w;
    w.WriteUInt32(uint32_t(declared));
    w.WriteBytes(std::vector<uint8_t>(present, 'a'));
    return w.Take();
}

std::vector<TFailureCase> FailureCases() {
    std::vector<TFailureCase> cases;
    auto add = [&](TFailureCase c) { cases.push_back(std::move(c)); };
    const std::vector<uint8_t> bad3 = {0, 0, 1}, out = HandleBytes(5), big = HandleBytes(0xFFFFFFFF);
    // Invalid handles: wrong length, out of the table, a slot not in use, a freed one.
    for (const auto& [label, handle] : std::vector<std::pair<const char*, std::vector<uint8_t>>>{
             {"Short", bad3}, {"Unused", out}, {"Huge", big}}) {
        std::string n(label);
        add({Keep(("CloseInvalid" + n).c_str()), 3, [handle](TSftpHarness& h) { return h.Client.Close(handle); }, 9,
             "Invalid handle", {}});
        add({Keep(("ReadInvalid" + n).c_str()), 4,
             [handle](TSftpHarness& h) { return h.Client.Read(handle, 0, 10); }, 9, "Invalid handle", {}});
        add({Keep(("WriteInvalid" + n).c_str()), 5,
             [handle](TSftpHarness& h) { return h.Client.Write(handle, 0, Bytes("x")); }, 9, "Invalid handle", {}});
        add({Keep(("FStatInvalid" + n).c_str()), 6, [handle](TSftpHarness& h) { return h.Client.FStat(handle); },
             9, "Invalid handle", {}});
        add({Keep(("FSetStatInvalid" + n).c_str()), 3,
             [handle](TSftpHarness& h) { return h.Client.FSetStat(handle, SizeAttrs(3)); }, 9, "Invalid handle", {}});
        add({Keep(("ReadDirInvalid" + n).c_str()), 6,
             [handle](TSftpHarness& h) { return h.Client.ReadDir(handle); }, 9, "Invalid handle", {}});
        add({Keep(("BlockInvalid" + n).c_str()), 6,
             [handle](TSftpHarness& h) { return h.Client.Block(handle, 0, 1, 0x40); }, 9, "Invalid handle", {}});
        add({Keep(("UnblockInvalid" + n).c_str()), 6,
             [handle](TSftpHarness& h) { return h.Client.Unblock(handle, 0, 1); }, 9, "Invalid handle", {}});
    }
    add({"CloseTwice", 3,
         [](TSftpHarness& h) {
             auto fh = FileHandle(h);
             h.Client.Close(fh);
             h.Events.clear();
             return h.Client.Close(fh);
         },
         9, "Invalid handle", {}});
    // A handle of the other kind is refused before its owner sees it.
    add({"ReadOnDirectory", 3, [](TSftpHarness& h) { return h.Client.Read(DirHandle(h), 0, 10); }, 9,
         "Invalid handle", {}});
    add({"WriteOnDirectory", 3, [](TSftpHarness& h) { return h.Client.Write(DirHandle(h), 0, Bytes("x")); }, 9,
         "Invalid handle", {}});
    add({"FStatOnDirectory", 4, [](TSftpHarness& h) { return h.Client.FStat(DirHandle(h)); }, 9, "Invalid handle",
         {}});
    add({"ReadDirOnFile", 3, [](TSftpHarness& h) { return h.Client.ReadDir(FileHandle(h)); }, 9, "Invalid handle",
         {}});
    // Handler failures pass through with their code and message.
    add({"RemoveFails", 3,
         [](TSftpHarness& h) {
             h.Answers["Remove"] = {2, "File not found"};
             return h.Client.Remove("/x");
         },
         2, "File not found", {"Remove /x"}});
    add({"OpenFails", 5,
         [](TSftpHarness& h) {
             h.Answers["OpenFile"] = {3, "Permission denied"};
             return h.Client.OpenV5("/x", 1, 2);
         },
         3, "Permission denied", {"OpenFile /x modes=0x1 access=0x0 desired=0x1"}});
    add({"ReadEndOfFile", 3, [](TSftpHarness& h) { return h.Client.Read(FileHandle(h), 100000, 10); }, 1,
         "End of file", {"ReadFile D1 100000 10"}});
    add({"OpenDirFails", 3,
         [](TSftpHarness& h) {
             h.Answers["FindFirst"] = {10, "No such path"};
             TReply r = h.Client.OpenDir("/nowhere");
             EXPECT_EQ(h.Server.OpenHandleCount(), 0u);
             return r;
         },
         10, "No such path", {"FindFirst /nowhere"}});
    add({"SymLinkFails", 6,
         [](TSftpHarness& h) {
             h.Answers["CreateSymLink"] = {8, "Unsupported"};
             return h.Client.SymLink("/a", "/b");
         },
         8, "Unsupported", {"CreateSymLink /a /b"}});
    // Malformed requests.
    add({"StringOver32768", 3,
         [](TSftpHarness& h) { return h.Client.Request(pkt::Stat, LongString(40000, 40000)); }, 5, "Invalid packet",
         {}});
    add({"StringPastThePacket", 3, [](TSftpHarness& h) { return h.Client.Request(pkt::Remove, LongString(100, 10)); },
         5, "Invalid packet", {}});
    add({"WriteLengthPastThePacket", 3,
         [](TSftpHarness& h) {
             auto fh = FileHandle(h);
             TWireWriter w;
             w.WriteString(fh).WriteUInt64(0).WriteUInt32(100).WriteBytes(Bytes("short"));
             return h.Client.Request(pkt::Write, w.Data());
         },
         5, "Invalid packet", {}});
    add({"ReadWithoutLength", 3,
         [](TSftpHarness& h) {
             TWireWriter w;
             w.WriteString(FileHandle(h)).WriteUInt64(0);
             return h.Client.Request(pkt::Read, w.Data());
         },
         5, "Invalid packet", {}});
    add({"RenameV5WithoutFlags", 5,
         [](TSftpHarness& h) {
             TWireWriter w;
             w.WriteString(std::string_view("/a")).WriteString(std::string_view("/b"));
             return h.Client.Request(pkt::Rename, w.Data());
         },
         5, "Invalid packet", {}});
    add({"PosixRenameWithoutNewPath", 3,
         [](TSftpHarness& h) {
             TWireWriter w;
             w.WriteString(std::string_view("/a"));
             return h.Client.Extended("posix-rename@openssh.com", w.Data());
         },
         5, "Invalid packet", {}});
    add({"RenameV6WithoutFlags", 6,
         [](TSftpHarness& h) {
             TWireWriter w;
             w.WriteString(std::string_view("/a")).WriteString(std::string_view("/b"));
             return h.Client.Request(pkt::Rename, w.Data());
         },
         5, "Invalid packet", {}});
    add({"AttributesVersion6FlagInVersion5", 5,
         [](TSftpHarness& h) {
             TWireWriter w;
             w.WriteString(std::string_view("/p")).WriteUInt32(0x8000).WriteByte(1).WriteUInt64(1);
             return h.Client.Request(pkt::SetStat, w.Data());
         },
         5, "Invalid packet", {}});
    add({"OpenV5DispositionFive", 5, [](TSftpHarness& h) { return h.Client.OpenV5("/f", 1, 0x5); }, 8,
         "Unsupported value", {}});
    add({"OpenV6DispositionSeven", 6, [](TSftpHarness& h) { return h.Client.OpenV5("/f", 1, 0x7); }, 8,
         "Unsupported value", {}});
    add({"NameNotUtf8", 3, [](TSftpHarness& h) { return h.Client.Remove(std::string("bad\xC3(name", 8)); }, 4,
         "Invalid file name encoding", {}});
    add({"NameNotUtf8V6", 6, [](TSftpHarness& h) { return h.Client.Stat("\xFF\xFE"); }, 4,
         "Invalid file name encoding", {}});
    add({"ReadDirExhausted", 3,
         [](TSftpHarness& h) {
             auto dh = DirHandle(h);
             h.Client.ReadDir(dh);
             h.Client.ReadDir(dh);
             h.Events.clear();
             return h.Client.ReadDir(dh);
         },
         1, "No files", {}});
    add({"ReadDirEmptyListing", 6,
         [](TSftpHarness& h) {
             h.Listing.clear();
             auto dh = DirHandle(h);
             return h.Client.ReadDir(dh);
         },
         1, "No files", {}});
    add({"HandlerThrows", 4,
         [](TSftpHarness& h) {
             h.Server.OnRemove = [](TSFTPServer&, const std::string&, TSftpRemoveKind, int&, std::string&) {
                 throw std::runtime_error("disk on fire");
             };
             return h.Client.Remove("/x");
         },
         5, "Invalid packet", {}});
    add({"ReplyTooLarge", 3,
         [](TSftpHarness& h) {
             h.AbsolutePath = std::string(70000, 'p');  // twice in a version 3 NAME: over the limit
             return h.Client.RealPath("p");
         },
         4, "Reply too large", {"RequestAbsolutePath p control=0 compose=none"}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rows, SftpFailures, ::testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Byte-range locks without a handler ---------------------------------------------------------

TEST(SftpBlock, WithoutHandlerIsUnsupported) {
    for (int v = 3; v <= 6; ++v) {
        TSftpHarness h;
        h.Server.OnBlock = nullptr;
        h.Server.OnUnblock = nullptr;
        h.Init(uint32_t(v));
        h.Client.Version = v;
        auto fh = FileHandle(h);
        TReply b = h.Client.Block(fh, 0, 100, 0x40);
        EXPECT_TRUE(b.IsStatus(8));
        EXPECT_EQ(b.Message, "Unsupported");
        TReply u = h.Client.Unblock(fh, 0, 100);
        EXPECT_TRUE(u.IsStatus(8));
        EXPECT_EQ(u.Message, "Unsupported");
    }
}

// ---- Requests without handlers are answered as successes ---------------------------------------

TEST(SftpNoHandlers, RequestsSucceedWithEmptyAnswers) {
    TSftpHarness h(false);
    h.Init(3);
    TReply open = h.Client.OpenV3("/f", 1);
    ASSERT_EQ(open.Type, pkt::Handle);
    TReply read = h.Client.Read(open.Handle, 0, 100);
    ASSERT_EQ(read.Type, pkt::Data);
    EXPECT_TRUE(read.Data.empty());
    EXPECT_TRUE(h.Client.Remove("/x").Ok());
    TReply stat = h.Client.Stat("/x");
    ASSERT_EQ(stat.Type, pkt::Attrs);
    EXPECT_EQ(stat.Attrs.Flags, 0u);
    TReply real = h.Client.RealPath("/some/where");
    ASSERT_EQ(real.Type, pkt::Name);
    EXPECT_EQ(real.Names[0].Name, "/some/where");
    // Nothing lists a directory: it reads as empty.
    TReply dir = h.Client.OpenDir("/");
    ASSERT_EQ(dir.Type, pkt::Handle);
    EXPECT_TRUE(h.Client.ReadDir(dir.Handle).IsStatus(1));
    EXPECT_TRUE(h.Client.Close(open.Handle).Ok());
}

// ---- Handle table --------------------------------------------------------------------------------------

TEST(SftpHandles, TheTableGrowsBy16To128AndThe129thIsRefused) {
    TSftpHarness h;
    h.Init(3);
    EXPECT_EQ(h.Server.HandleTableSize(), 16u);
    std::vector<std::vector<uint8_t>> handles;
    for (uint32_t i = 0; i < 128; ++i) {
        TReply r = i % 2 ? h.Client.OpenDir("/d") : h.Client.OpenV3("/f", 1);
        ASSERT_EQ(r.Type, pkt::Handle) << i;
        EXPECT_EQ(r.Handle, HandleBytes(i));
        handles.push_back(r.Handle);
        if (i == 16) {
            EXPECT_EQ(h.Server.HandleTableSize(), 32u);
        }
    }
    EXPECT_EQ(h.Server.HandleTableSize(), 128u);
    // The 129th file is opened by the owner, then closed again at once.
    h.Events.clear();
    TReply refused = h.Client.OpenV3("/f", 1);
    EXPECT_TRUE(refused.IsStatus(4));
    EXPECT_EQ(refused.Message, "No more file handles available");
    EXPECT_EQ(h.Events, (std::vector<std::string>{"OpenFile /f modes=0x1 access=0x0 desired=0x0", "CloseHandle D129"}));
    // A directory needs a slot before its listing starts: no event at all.
    h.Events.clear();
    TReply dirRefused = h.Client.OpenDir("/d");
    EXPECT_TRUE(dirRefused.IsStatus(4));
    EXPECT_EQ(dirRefused.Message, "No more file handles available");
    EXPECT_TRUE(h.Events.empty());
    // Closing any handle makes its index available again.
    EXPECT_TRUE(h.Client.Close(handles[77]).Ok());
    TReply again = h.Client.OpenV3("/f", 1);
    ASSERT_EQ(again.Type, pkt::Handle);
    EXPECT_EQ(again.Handle, HandleBytes(77));
    EXPECT_EQ(h.Server.HandleTableSize(), 128u);
}

TEST(SftpHandles, CloseEndsEveryOpenHandleThroughItsEvent) {
    TSftpHarness h;
    h.Init(5);
    h.OpenFile("/a");        // D1
    h.Client.OpenDir("/d");  // D2
    h.OpenFile("/b");        // D3
    TReply c = h.Client.Close(HandleBytes(2));
    EXPECT_TRUE(c.Ok());
    h.Events.clear();
    h.Server.Close();
    EXPECT_EQ(h.Events, (std::vector<std::string>{"CloseHandle D1", "FindClose D2", "Close"}));
    EXPECT_EQ(h.Server.OpenHandleCount(), 0u);
    EXPECT_FALSE(h.Server.Active());
    h.Events.clear();
    h.Server.Close();  // a second Close does nothing
    EXPECT_TRUE(h.Events.empty());
    // A new session starts clean.
    h.Server.Open();
    EXPECT_TRUE(h.Server.Active());
    h.Init(3);
    EXPECT_EQ(h.Client.OpenV3("/c", 1).Handle, HandleBytes(0));
}

TEST(SftpHandles, ACloseThatFailsStillFreesTheSlot) {
    TSftpHarness h;
    h.Init(3);
    auto fh = FileHandle(h);
    h.Answers["CloseHandle"] = {4, "Close failed"};
    TReply r = h.Client.Close(fh);
    EXPECT_TRUE(r.IsStatus(4));
    EXPECT_EQ(r.Message, "Close failed");
    r = h.Client.Close(fh);
    EXPECT_TRUE(r.IsStatus(4));  // "invalid handle" as version 3 says it
    EXPECT_EQ(r.Message, "Invalid handle");
}

// Every status reaches the client as one its version defines, whoever chose
// it: the engine (an unknown handle) or the owner's event.
TEST(SftpStatusCodes, EachVersionMeetsOnlyItsOwnCodes) {
    struct TCase {
        int Chosen;
        std::array<uint32_t, 4> Sent;  // versions 3, 4, 5, 6
    };
    const TCase cases[] = {
        {2, {2, 2, 2, 2}},       {8, {8, 8, 8, 8}},       {9, {4, 9, 9, 9}},       {10, {2, 10, 10, 10}},
        {11, {4, 11, 11, 11}},   {12, {3, 12, 12, 12}},   {13, {4, 13, 13, 13}},   {14, {4, 4, 14, 14}},
        {17, {4, 4, 17, 17}},    {18, {4, 4, 4, 18}},     {24, {4, 4, 4, 24}},     {31, {4, 4, 4, 31}},
        {77, {4, 4, 4, 4}},
    };
    for (const TCase& c : cases)
        for (int v = 3; v <= 6; ++v) {
            SCOPED_TRACE("status " + std::to_string(c.Chosen) + ", version " + std::to_string(v));
            EXPECT_EQ(SftpStatusForVersion(c.Chosen, v), int(c.Sent[size_t(v - 3)]));
            TSftpHarness h;
            h.Init(uint32_t(v));
            h.Answers["Remove"] = {c.Chosen, "chosen"};
            TReply r = h.Client.Remove("/x");
            EXPECT_EQ(r.Code, c.Sent[size_t(v - 3)]);
            EXPECT_EQ(r.Message, "chosen");
            r = h.Client.Close(HandleBytes(7));
            EXPECT_EQ(r.Code, v == 3 ? 4u : 9u);
            EXPECT_EQ(r.Message, "Invalid handle");
        }
    // The engine's own answers to a refused version change are sent as they are.
    EXPECT_EQ(SftpStatusForVersion(kSftpUnsupportedVersion, 3), kSftpUnsupportedVersion);
    EXPECT_EQ(SftpStatusForVersion(kSftpInvalidPacket, 6), kSftpInvalidPacket);
}

}  // namespace
}  // namespace pellbox::sftptest

// EXTENDED requests: every extension of the dispatch table with its request
// record, event and reply record, the catch-all and the failure rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "SftpTestHarness.h"

namespace pellbox::sftptest {
namespace {

struct TExtCase {
    const char* Name;
    std::function<TReply(TSftpHarness&)> Run;
    std::vector<std::string> Events;
    std::function<void(const TReply&)> Check;
};

std::vector<uint8_t> Str(std::string_view s) {
    TWireWriter w;
    w.WriteString(s);
    return w.Take();
}

std::vector<uint8_t> CheckFile(std::span<const uint8_t> handleOrName, std::string_view algs) {
    TWireWriter w;
    w.WriteString(handleOrName).WriteString(algs).WriteUInt64(0).WriteUInt64(0).WriteUInt32(0);
    return w.Take();
}

std::vector<uint8_t> Handle(TSftpHarness& h, bool directory = false) {
    TReply r = directory ? h.Client.OpenDir("/d") : h.OpenFile("/f");
    h.Events.clear();
    return r.Handle;
}

std::function<void(const TReply&)> Status(uint32_t code, std::string message) {
    return [=](const TReply& r) {
        EXPECT_EQ(r.Type, pkt::Status);
        EXPECT_EQ(r.Code, code);
        EXPECT_EQ(r.Message, message);
    };
}

std::function<void(const TReply&)> Reply(std::vector<uint8_t> data) {
    return [=](const TReply& r) {
        ASSERT_EQ(r.Type, pkt::ExtendedReply);
        EXPECT_EQ(r.Data, data);
    };
}

std::function<void(const TReply&)> Name(std::string name) {
    return [=](const TReply& r) {
        ASSERT_EQ(r.Type, pkt::Name);
        ASSERT_EQ(r.Names.size(), 1u);
        EXPECT_EQ(r.Names[0].Name, name);
    };
}

std::vector<uint8_t> HashReply(std::string_view alg, size_t count, size_t size, uint8_t fill) {
    TWireWriter w;
    w.WriteString(alg);
    for (size_t i = 0; i < count * size; ++i) w.WriteByte(fill);
    return w.Take();
}

std::vector<uint8_t> U64s(std::initializer_list<uint64_t> values, std::optional<uint32_t> last = {}) {
    TWireWriter w;
    for (uint64_t v : values) w.WriteUInt64(v);
    if (last) w.WriteUInt32(*last);
    return w.Take();
}

const TExtCase kCases[] = {
    {"TextSeek",
     [](TSftpHarness& h) {
         TWireWriter w;
         w.WriteString(Handle(h)).WriteUInt64(3);
         return h.Client.Extended("text-seek", w.Data());
     },
     {"TextSeek D1 3"}, Status(0, "")},
    {"TextSeekDirectory",
     [](TSftpHarness& h) {
         TWireWriter w;
         w.WriteString(Handle(h, true)).WriteUInt64(3);
         return h.Client.Extended("text-seek", w.Data());
     },
     {}, Status(3, "Cannot seek directory")},
    {"TextSeekInvalidHandle",
     [](TSftpHarness& h) {
         TWireWriter w;
         w.WriteString(HandleBytes(9)).WriteUInt64(3);
         return h.Client.Extended("text-seek", w.Data());
     },
     {}, Status(9, "Invalid handle")},
    {"TextSeekShort", [](TSftpHarness& h) { return h.Client.Extended("text-seek", Str("abcd")); }, {},
     Status(5, "Invalid packet")},
    {"CheckFileName",
     [](TSftpHarness& h) { return h.Client.Extended("check-file-name", CheckFile(Bytes("/file"), "sha256,md5")); },
     {"RequestFileHash /file sha256,md5 0 0 0"}, Reply(HashReply("sha256", 1, 32, 0xAB))},
    {"CheckFileHandle",
     [](TSftpHarness& h) { return h.Client.Extended("check-file-handle", CheckFile(Handle(h), "md5")); },
     {"RequestFileHashByHandle D1 md5"}, Reply(HashReply("md5", 2, 16, 0xCD))},
    {"CheckFileDirectoryHandle",
     [](TSftpHarness& h) { return h.Client.Extended("check-file-handle", CheckFile(Handle(h, true), "md5")); }, {},
     Status(24, "Invalid handle")},
    {"CheckFileInvalidHandle",
     [](TSftpHarness& h) { return h.Client.Extended("check-file-handle", CheckFile(HandleBytes(3), "md5")); }, {},
     Status(9, "Invalid handle")},
    {"CheckFileHashFails",
     [](TSftpHarness& h) {
         h.Answers["RequestFileHash"] = {4, "Operation failed"};
         return h.Client.Extended("check-file-name", CheckFile(Bytes("/f"), "crc32"));
     },
     {"RequestFileHash /f crc32 0 0 0"}, Status(4, "Operation failed")},
    {"CheckFileNoDigest",
     [](TSftpHarness& h) {
         h.Server.OnRequestFileHash = [](TSFTPServer&, TSftpCheckFileExtension&, TSftpCheckFileReply& r, int&,
                                         std::string&) { r.HashAlgorithm = 4711; };
         return h.Client.Extended("check-file-name", CheckFile(Bytes("/f"), "md5"));
     },
     {}, Status(4, "Unsupported value")},
    {"CheckFileWithoutSuffix", [](TSftpHarness& h) { return h.Client.Extended("check-file", CheckFile(Bytes("/f"), "md5")); },
     {}, Status(8, "Unsupported extension")},
    {"SpaceAvailable", [](TSftpHarness& h) { return h.Client.Extended("space-available", Str("/")); },
     {"RequestAvailableSpace /"}, Reply(U64s({1000, 500, 400, 300}, 4096))},
    {"SpaceAvailableEmptyPath", [](TSftpHarness& h) { return h.Client.Extended("space-available", Str("")); }, {},
     Status(101, "Invalid packet")},
    {"SpaceAvailableNoPath", [](TSftpHarness& h) { return h.Client.Extended("space-available", {}); }, {},
     Status(101, "Invalid packet")},
    {"SpaceAvailableFails",
     [](TSftpHarness& h) {
         h.Answers["RequestAvailableSpace"] = {8, "Unsupported"};
         return h.Client.Extended("space-available", Str("/"));
     },
     {"RequestAvailableSpace /"}, Status(8, "Unsupported")},
    {"StatVFS", [](TSftpHarness& h) { return h.Client.Extended("statvfs@openssh.com", Str("/x")); },
     {"RequestStatVFS /x"}, Reply(U64s({4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}))},
    {"StatVFSEmptyPath", [](TSftpHarness& h) { return h.Client.Extended("statvfs@openssh.com", Str("")); }, {},
     Status(101, "Invalid packet")},
    {"HomeDirectory", [](TSftpHarness& h) { return h.Client.Extended("home-directory", Str("anna")); },
     {"RequestHomeDirectory anna"}, Name("./")},
    {"HomeDirectoryEmptyUser", [](TSftpHarness& h) { return h.Client.Extended("home-directory", Str("")); }, {},
     Status(101, "Invalid packet")},
    {"CopyFile",
     [](TSftpHarness& h) {
         TWireWriter w;
         w.WriteString(std::string_view("/a")).WriteString(std::string_view("/b")).WriteBoolean(true);
         return h.Client.Extended("copy-file", w.Data());
     },
     {"CopyRemoteFile /a /b overwrite"}, Status(0, "")},
    {"CopyFileWithoutOverwriteByte", [](TSftpHarness& h) {
         TWireWriter w;
         w.WriteString(std::string_view("/a")).WriteString(std::string_view("/b"));
         return h.Client.Extended("copy-file", w.Data());
     },
     {"CopyRemoteFile /a /b keep"}, Status(0, "")},
    {"CopyFileMalformed", [](TSftpHarness& h) { return h.Client.Extended("copy-file", Str("/a")); }, {},
     Status(101, "Invalid packet")},
    {"CopyData",
     [](TSftpHarness& h) {
         auto a = Handle(h);
         auto b = Handle(h);
         TWireWriter w;
         // read-from handle, offset, length, then write-to handle, offset
         w.WriteString(a).WriteUInt64(10).WriteUInt64(30).WriteString(b).WriteUInt64(20);
         return h.Client.Extended("copy-data", w.Data());
     },
     {"CopyRemoteData D1 10 D2 20 30"}, Status(0, "")},
    {"CopyDataInvalidHandle",
     [](TSftpHarness& h) {
         auto a = Handle(h);
         TWireWriter w;
         w.WriteString(a).WriteUInt64(10).WriteUInt64(30).WriteString(HandleBytes(40)).WriteUInt64(20);
         return h.Client.Extended("copy-data", w.Data());
     },
     {}, Status(9, "Invalid handle")},
    {"CopyDataMalformed", [](TSftpHarness& h) { return h.Client.Extended("copy-data", Str("x")); }, {},
     Status(101, "Invalid packet")},
    {"GetTempFolder", [](TSftpHarness& h) { return h.Client.Extended("get-temp-folder", {}); },
     {"RequestTempFolder"}, Name("/tmp-folder")},
    {"MakeTempFolder", [](TSftpHarness& h) { return h.Client.Extended("make-temp-folder", {}); },
     {"MakeTempFolder"}, Name("/made-folder")},
    {"MakeTempFolderFails",
     [](TSftpHarness& h) {
         h.Answers["MakeTempFolder"] = {12, "Permission denied"};
         return h.Client.Extended("make-temp-folder", {});
     },
     {"MakeTempFolder"}, Status(12, "Permission denied")},
    {"Unknown", [](TSftpHarness& h) { return h.Client.Extended("unknown@example.com", Bytes("x")); }, {},
     Status(8, "Unsupported extension")},
    {"NewlineIsNoRequest", [](TSftpHarness& h) { return h.Client.Extended("newline", Bytes("\n")); }, {},
     Status(8, "Unsupported extension")},
    {"CatchAllAnswers",
     [](TSftpHarness& h) {
         h.Server.OnExtendedRequest = [&h](TSFTPServer&, const std::string& name, std::span<const uint8_t> data,
                                           std::vector<uint8_t>& response, int& code, std::string& comment) {
             EXPECT_EQ(code, 8);
             EXPECT_EQ(comment, "Unsupported extension");
             h.Events.push_back("ExtendedRequest " + name + " " + std::to_string(data.size()));
             code = 0;
             response = Bytes("answer");
         };
         return h.Client.Extended("caf\xE9@example.com", Bytes("xyz"));
     },
     {"ExtendedRequest caf\xC3\xA9@example.com 3"}, Reply(Bytes("answer"))},
};

class SftpExtensions : public ::testing::TestWithParam<TExtCase> {};

TEST_P(SftpExtensions, EventAndReply) {
    const TExtCase& c = GetParam();
    TSftpHarness h;
    h.Init(6);
    TReply r = c.Run(h);
    EXPECT_EQ(h.Events, c.Events);
    c.Check(r);
    EXPECT_TRUE(h.Server.Active());
}

INSTANTIATE_TEST_SUITE_P(Table, SftpExtensions, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Every extension whose event has no handler ends in the catch-all.
TEST(SftpExtensionsTest, WithoutHandlersEveryExtensionIsUnsupported) {
    TSftpHarness h(false);
    h.Init(6);
    auto fh = h.Client.OpenV5("/f", 1, 2).Handle;
    TWireWriter seek, copyData, copy;
    seek.WriteString(fh).WriteUInt64(1);
    copyData.WriteString(fh).WriteUInt64(0).WriteUInt64(1).WriteString(fh).WriteUInt64(0);
    copy.WriteString(std::string_view("/a")).WriteString(std::string_view("/b")).WriteBoolean(false);
    const std::pair<const char*, std::vector<uint8_t>> requests[] = {
        {"text-seek", seek.Data()},
        {"check-file-name", CheckFile(Bytes("/f"), "md5")},
        {"check-file-handle", CheckFile(fh, "md5")},
        {"space-available", Str("/")},
        {"statvfs@openssh.com", Str("/")},
        {"home-directory", Str("u")},
        {"copy-file", copy.Data()},
        {"copy-data", copyData.Data()},
        {"get-temp-folder", {}},
        {"make-temp-folder", {}},
        {"posix-rename@openssh.com", std::vector<uint8_t>(copy.Data().begin(), copy.Data().end() - 1)},
    };
    for (const auto& [name, data] : requests) {
        TReply r = h.Client.Extended(name, data);
        EXPECT_TRUE(r.IsStatus(8)) << name;
        EXPECT_EQ(r.Message, "Unsupported extension") << name;
    }
}

TEST(SftpExtensionsTest, MalformedCheckFileClosesTheSession) {
    TSftpHarness h;
    h.Init(6);
    h.OpenFile("/f");
    h.Events.clear();
    TWireWriter w;
    w.WriteString(std::string_view("/file")).WriteString(std::string_view("md5"));
    w.WriteUInt32(0).WriteUInt32(0);  // 20 bytes: too short
    TReply r = h.Client.Extended("check-file-name", w.Data());
    EXPECT_TRUE(r.IsStatus(101));
    EXPECT_EQ(r.Message, "Invalid packet");
    EXPECT_EQ(h.Events, (std::vector<std::string>{"CloseHandle D1", "Close"}));
    EXPECT_FALSE(h.Server.Active());
}

// ---- Records ------------------------------------------------------------------------------------------

TEST(SftpExtensionRecords, RequestRecordsWriteWhatTheyRead) {
    TSftpCheckFileExtension check;
    check.Name = "/x";
    check.HashAlgorithms = "sha1";
    check.StartOffset = 5;
    check.DataLength = 6;
    check.BlockSize = 7;
    check.SaveToBuffer();
    EXPECT_EQ(check.ExtTypeText(), "check-file-name");
    TSftpCheckFileExtension back;
    back.SetExtType(check.ExtType());
    back.SetExtData(check.ExtData());
    ASSERT_TRUE(back.LoadFromBuffer());
    EXPECT_EQ(back.Name, "/x");
    EXPECT_EQ(back.HashAlgorithms, "sha1");
    EXPECT_EQ(back.BlockSize, 7u);
    check.Handle = {0, 0, 0, 1};
    check.SaveToBuffer();
    EXPECT_EQ(check.ExtTypeText(), "check-file-handle");
    EXPECT_EQ(TSftpCheckFileExtension().HashAlgorithms, "md5,sha1,sha224,sha256,sha384,sha512,crc32");

    TSftpCopyDataExtension copy;
    copy.ReadHandle = {1};
    copy.ReadOffset = 5;
    copy.WriteHandle = {2};
    copy.WriteOffset = 7;
    copy.DataLength = 9;
    copy.SaveToBuffer();
    // The layout OpenSSH's client sends: read-from handle, offset, length,
    // write-to handle, offset.
    TWireWriter wire;
    wire.WriteString(std::vector<uint8_t>{1}).WriteUInt64(5).WriteUInt64(9);
    wire.WriteString(std::vector<uint8_t>{2}).WriteUInt64(7);
    EXPECT_EQ(copy.ExtData(), wire.Data());
    TSftpCopyDataExtension copyBack;
    copyBack.SetExtType(copy.ExtType());
    copyBack.SetExtData(copy.ExtData());
    ASSERT_TRUE(copyBack.LoadFromBuffer());
    EXPECT_EQ(copyBack.ReadOffset, 5);
    EXPECT_EQ(copyBack.WriteOffset, 7);
    EXPECT_EQ(copyBack.DataLength, 9);

    // Only "newline" names the newline convention; a placeholder name means nothing.
    TSftpNewlineExtension nl;
    nl.SetExtType(Bytes("newline"));
    nl.SetExtData(Bytes("\n"));
    ASSERT_TRUE(nl.LoadFromBuffer());
    EXPECT_EQ(nl.Newline(), Bytes("\n"));
    TSftpNewlineExtension placeholder;
    placeholder.SetExtType(Bytes("user@example.com"));
    placeholder.SetExtData(Str("\r"));
    EXPECT_FALSE(placeholder.LoadFromBuffer());
    EXPECT_EQ(placeholder.Newline(), Bytes("\r\n"));
}

TEST(SftpExtensionRecords, SupportedRecordsReadBack) {
    for (int version : {1, 2}) {
        TSftpSupportedExtension s;
        s.Version = version;
        s.SaveToBuffer();
        TSftpSupportedExtension back;
        back.SupportedExtensions.clear();
        back.SetExtType(s.ExtType());
        back.SetExtData(s.ExtData());
        ASSERT_TRUE(back.LoadFromBuffer());
        EXPECT_EQ(back.SupportedAttributes, kSftpAllAttributes);
        EXPECT_EQ(back.SupportedExtensions, TSftpSupportedExtension().SupportedExtensions);
        EXPECT_EQ(std::count(back.SupportedExtensions.begin(), back.SupportedExtensions.end(), "user@example.com"), 0);
        EXPECT_EQ(SftpOpenModesToFlags(back.SupportedOpenModes, back.SupportedAccessModes), 0xFF9u);
        EXPECT_EQ(back.Version, version);
    }
    TSftpSupportedExtension none;
    none.Version = 0;
    std::vector<uint8_t> out;
    TSftpWriter w(out);
    none.Write(w);
    EXPECT_TRUE(out.empty());
}

TEST(SftpExtensionRecords, ReplyRecordsReadBack) {
    TSftpCheckFileReply hash;
    hash.HashAlgorithm = sftphash::kSHA512;
    hash.Hashes = {std::vector<uint8_t>(64, 1), std::vector<uint8_t>(64, 2)};
    hash.ReplyData = hash.Write();
    TSftpCheckFileReply hashBack;
    hashBack.ReplyData = hash.ReplyData;
    ASSERT_TRUE(hashBack.LoadFromBuffer());
    EXPECT_EQ(hashBack.Hashes, hash.Hashes);
    EXPECT_EQ(hashBack.HashSize(), 64u);
    const std::pair<const char*, size_t> sizes[] = {{"md5", 16},    {"sha1", 20},   {"sha224", 28}, {"sha256", 32},
                                                    {"sha384", 48}, {"sha512", 64}, {"crc32", 4}};
    for (const auto& [name, size] : sizes) EXPECT_EQ(SftpHashSize(SftpHashByName(name)), size) << name;
    TSftpCheckFileReply unknown;
    unknown.HashAlgorithm = 1;
    EXPECT_TRUE(unknown.Write().empty());

    TSftpStatVFSReply vfs;
    vfs.Namemax = 255;
    vfs.ReplyData = vfs.Write();
    EXPECT_EQ(vfs.ReplyData.size(), 88u);
    TSftpStatVFSReply vfsBack;
    vfsBack.ReplyData = vfs.ReplyData;
    ASSERT_TRUE(vfsBack.LoadFromBuffer());
    EXPECT_EQ(vfsBack.Namemax, 255u);
    TSftpSpaceAvailableReply space;
    space.BytesPerAllocationUnit = 512;
    space.ReplyData = space.Write();
    EXPECT_EQ(space.ReplyData.size(), 36u);
    TSftpSpaceAvailableReply spaceBack;
    spaceBack.ReplyData = space.ReplyData;
    ASSERT_TRUE(spaceBack.LoadFromBuffer());
    EXPECT_EQ(spaceBack.BytesPerAllocationUnit, 512u);
    spaceBack.ReplyData.resize(35);
    EXPECT_FALSE(spaceBack.LoadFromBuffer());
}

// ---- Names in other encodings ------------------------------------------------------------------------

TEST(SftpNames, Latin1RemoteCharsetConvertsBothWays) {
    TSftpHarness h;
    h.Server.SetRemoteCharset("ISO-8859-1");
    h.Init(3);
    h.AbsolutePath = "/caf\xC3\xA9/\xE2\x82\xAC";  // "café/€": the euro sign has no Latin-1 byte
    TReply r = h.Client.RealPath(std::string("x\xE9", 2));
    EXPECT_EQ(h.Events, std::vector<std::string>{"RequestAbsolutePath x\xC3\xA9 control=0 compose=none"});
    ASSERT_EQ(r.Type, pkt::Name);
    EXPECT_EQ(r.Names[0].Name, "/caf\xE9/?");
}

TEST(SftpNames, Utf8NamesPassUnchanged) {
    TSftpHarness h;
    h.Init(3);
    TReply r = h.Client.Remove("/\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80");
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(h.Events, std::vector<std::string>{"Remove /\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80"});
    // Overlong forms and surrogates are not UTF-8.
    for (std::string bad : {std::string("\xC0\xAF"), std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80")}) {
        TReply b = h.Client.Remove(bad);
        EXPECT_TRUE(b.IsStatus(4));
        EXPECT_EQ(b.Message, "Invalid file name encoding");
    }
}

}  // namespace
}  // namespace pellbox::sftptest

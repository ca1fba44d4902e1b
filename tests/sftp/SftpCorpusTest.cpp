// Whole conversations in every version: every request type and extension,
// then the session's end. With PELLBOX_SFTP_SEED_DIR set, the client's bytes
// of each conversation (and the attribute blocks it sent) are written there as
// seeds for the fuzz harnesses (fuzz/corpus/SftpServer, fuzz/corpus/SftpAttributes).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "SftpTestHarness.h"

namespace pellbox::sftptest {
namespace {

void WriteSeed(const std::string& folder, const std::string& name, std::span<const uint8_t> prefix,
               std::span<const uint8_t> bytes) {
    const char* dir = std::getenv("PELLBOX_SFTP_SEED_DIR");
    if (!dir) return;
    std::filesystem::path p = std::filesystem::path(dir) / folder;
    std::filesystem::create_directories(p);
    std::ofstream out(p / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(prefix.data()), std::streamsize(prefix.size()));
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TClientAttrs RichAttrs(int version) {
    TClientAttrs a;
    a.Flags = flag::Size | flag::Permissions | flag::ATime | flag::Extended;
    a.Size = 1234;
    a.Permissions = 0x81A4;
    a.ATime = 1700000000;
    a.MTime = 1700000001;
    a.Extended = {{"x@example.com", "value"}};
    if (version == 3) {
        a.Flags |= flag::UidGid;
        a.Uid = 1000;
        a.Gid = 100;
    } else {
        a.Type = 1;
        a.Flags |= flag::OwnerGroup | flag::MTime | flag::CreateTime | flag::SubSeconds | flag::Acl;
        a.Owner = "user";
        a.Group = "group";
        a.MTimeNs = 500;
        a.Acl = {{0, 0, 0x1F, "user@"}};
    }
    if (version >= 5) {
        a.Flags |= flag::Bits;
        a.Bits = 0x3;
    }
    if (version >= 6) {
        a.Flags |= flag::AllocationSize | flag::TextHint | flag::MimeType | flag::LinkCount |
                   flag::UntranslatedName | flag::ChangeTime;
        a.BitsValid = 0xFF;
        a.MimeType = "text/plain";
        a.LinkCount = 2;
        a.UntranslatedName = "raw";
    }
    return a;
}

void Conversation(TSftpHarness& h, int version) {
    TSftpTestClient& c = h.Client;
    ASSERT_TRUE(c.Init(uint32_t(version)));
    const TClientAttrs attrs = RichAttrs(version);
    TReply open = version >= 5 ? c.OpenV5("/file.txt", 3, 3, attrs) : c.OpenV3("/file.txt", 0x1A, attrs);
    ASSERT_EQ(open.Type, pkt::Handle);
    const std::vector<uint8_t> fh = open.Handle;
    EXPECT_EQ(c.Write(fh, 0, Bytes("hello world")).Type, pkt::Status);
    EXPECT_EQ(c.Read(fh, 0, 65536).Type, pkt::Data);
    EXPECT_EQ(c.FStat(fh).Type, pkt::Attrs);
    EXPECT_TRUE(c.FSetStat(fh, attrs).Ok());
    EXPECT_TRUE(c.Block(fh, 0, 10, 0x40).Ok());
    EXPECT_TRUE(c.Unblock(fh, 0, 10).Ok());
    EXPECT_EQ(c.LStat("/file.txt").Type, pkt::Attrs);
    EXPECT_EQ(c.Stat("/file.txt").Type, pkt::Attrs);
    EXPECT_TRUE(c.SetStat("/file.txt", attrs).Ok());
    TReply dir = c.OpenDir("/");
    ASSERT_EQ(dir.Type, pkt::Handle);
    c.ReadWholeDir(dir.Handle);
    EXPECT_TRUE(c.Close(dir.Handle).Ok());
    EXPECT_TRUE(c.MkDir("/d", attrs).Ok());
    EXPECT_TRUE(c.RmDir("/d").Ok());
    EXPECT_TRUE(c.Remove("/gone").Ok());
    EXPECT_EQ(c.RealPath("a/./b", version >= 6 ? 2 : -1, {"c"}).Type, pkt::Name);
    EXPECT_TRUE(c.Rename("/a", "/b", 1).Ok());
    EXPECT_EQ(c.ReadLink("/link").Type, pkt::Name);
    EXPECT_TRUE(c.SymLink("/l", "/t").Ok());
    EXPECT_TRUE(c.Link("/l2", "/t", false).Ok());
    TWireWriter check;
    check.WriteString(fh).WriteString(std::string_view("md5,sha1")).WriteUInt64(0).WriteUInt64(0).WriteUInt32(0);
    c.Extended("check-file-handle", check.Data());
    TWireWriter checkName;
    checkName.WriteString(std::string_view("/file.txt")).WriteString(std::string_view("sha256"));
    checkName.WriteUInt64(0).WriteUInt64(0).WriteUInt32(0);
    c.Extended("check-file-name", checkName.Data());
    TWireWriter path;
    path.WriteString(std::string_view("/"));
    c.Extended("space-available", path.Data());
    c.Extended("statvfs@openssh.com", path.Data());
    c.Extended("home-directory", path.Data());
    TWireWriter copy;
    copy.WriteString(std::string_view("/a")).WriteString(std::string_view("/b")).WriteBoolean(true);
    c.Extended("copy-file", copy.Data());
    TWireWriter copyData;
    copyData.WriteString(fh).WriteUInt64(0).WriteUInt64(10).WriteString(fh).WriteUInt64(100);
    c.Extended("copy-data", copyData.Data());
    TWireWriter seek;
    seek.WriteString(fh).WriteUInt64(3);
    c.Extended("text-seek", seek.Data());
    c.Extended("get-temp-folder", {});
    c.Extended("make-temp-folder", {});
    TWireWriter vendor;
    vendor.WriteString(std::string_view("v")).WriteString(std::string_view("p")).WriteString(std::string_view("1"));
    vendor.WriteUInt64(1);
    c.Extended("vendor-id", vendor.Data());
    c.Extended("unknown@example.com", Bytes("data"));
    TWireWriter sel;
    sel.WriteString(std::string_view("4"));
    c.Extended("version-select", sel.Data());
    c.Version = 4;
    EXPECT_EQ(c.Stat("/after-select").Type, pkt::Attrs);
    EXPECT_TRUE(c.Close(fh).Ok());
}

TEST(SftpConversation, EveryRequestInEveryVersion) {
    for (int version = 3; version <= 6; ++version) {
        SCOPED_TRACE(version);
        TSftpHarness h;
        h.Reported.SetSize(5);
        h.Reported.Include(TSftpAttribute::saSize);
        Conversation(h, version);
        EXPECT_EQ(h.Server.OpenHandleCount(), 0u);
        const uint8_t prefix[] = {uint8_t(version * 9), uint8_t(version == 6 ? 0xC8 : version * 16)};
        WriteSeed("SftpServer", "conversation-v" + std::to_string(version), prefix, h.Recorded);
        const uint8_t attrPrefix[] = {uint8_t(version - 3)};
        WriteSeed("SftpAttributes", "attrs-v" + std::to_string(version), attrPrefix, EncodeAttrs(RichAttrs(version), version));
    }
}

}  // namespace
}  // namespace pellbox::sftptest

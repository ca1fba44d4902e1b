// INIT and VERSION byte for byte, version-select, filename-translation-control
// and vendor-id.

#include <gtest/gtest.h>

#include <algorithm>

#include "SftpTestHarness.h"

namespace pellbox::sftptest {
namespace {

// Every name a client can send as an extended request, and nothing else: no
// VERSION pair ("newline") and no placeholder name.
const char* const kExtensionNames[] = {
    "version-select",  "filename-translation-control", "text-seek",        "vendor-id",
    "check-file",      "space-available",              "home-directory",   "copy-file",
    "copy-data",       "get-temp-folder",              "make-temp-folder", "statvfs@openssh.com",
    "posix-rename@openssh.com"};

void Pair(TWireWriter& w, std::string_view name, std::span<const uint8_t> data) {
    w.WriteString(name).WriteString(data);
}

// The VERSION body that the server must send, built here from the protocol's
// layout (not with the engine's own writers).
std::vector<uint8_t> ExpectedVersion(uint32_t version, const std::string& versionsText, bool vendor,
                                     const std::string& charset = "") {
    TWireWriter w;
    w.WriteByte(2).WriteUInt32(version);
    if (version > 2) {
        Pair(w, "newline", Bytes("\r\n"));
        TWireWriter s;
        s.WriteUInt32(0x8000FFFF).WriteUInt32(0xFFF).WriteUInt32(0xFF9).WriteUInt32(0x1F01FF).WriteUInt32(0);
        if (version >= 5) {
            s.WriteByte(0xFF).WriteByte(0xFF).WriteByte(0xFF).WriteByte(0xFF);
        }
        // filename-translation-control is served only when filename-charset is sent.
        std::vector<std::string_view> names;
        for (const char* n : kExtensionNames)
            if (!charset.empty() || std::string_view(n) != "filename-translation-control") names.push_back(n);
        if (version >= 5) s.WriteUInt32(0).WriteUInt32(uint32_t(names.size()));
        for (std::string_view n : names) s.WriteString(n);
        Pair(w, version >= 5 ? "supported2" : "supported", s.Data());
        Pair(w, "versions", Bytes(versionsText));
        if (!charset.empty()) Pair(w, "filename-charset", Bytes(charset));
        if (vendor) {
            TSftpVendorIDExtension build;
            TWireWriter v;
            v.WriteString(std::string_view("Quorvex.me")).WriteString(std::string_view("Pellbox!"));
            v.WriteString(build.ProductVersion).WriteUInt64(uint64_t(build.BuildNumber));
            Pair(w, "vendor-id", v.Data());
        }
        // The pairs OpenSSH's client looks for (the harness attaches both events).
        Pair(w, "statvfs@openssh.com", Bytes("2"));
        Pair(w, "copy-data", Bytes("1"));
        Pair(w, "posix-rename@openssh.com", Bytes("1"));
        Pair(w, "limits@openssh.com", Bytes("1"));
    }
    return w.Take();
}

struct TInitCase {
    const char* Name;
    uint32_t ClientVersion;
    TSftpVersions Versions;
    bool SendVendor;        // false: OnSendVendorID answers Send = false (as the bridge does)
    bool AttachVendorEvent;
    std::string Charset;
    int Expected;           // negotiated version, -1: no VERSION
    std::string VersionsText;
};

class SftpInit : public ::testing::TestWithParam<TInitCase> {};

TEST_P(SftpInit, VersionBytes) {
    const TInitCase& c = GetParam();
    TSftpHarness h;
    h.Server.SetVersions(c.Versions);
    h.Server.SetFilenameCharset(c.Charset);
    if (c.AttachVendorEvent)
        h.Server.OnSendVendorID = [&](TSFTPServer&, TSftpVendorIDExtension&, bool& send) { send = c.SendVendor; };
    TWireWriter init;
    init.WriteByte(1).WriteUInt32(c.ClientVersion);
    h.Client.SendPacket(init.Data());
    if (c.Expected < 0) {
        EXPECT_TRUE(h.NothingSent());
        EXPECT_EQ(h.Events, (std::vector<std::string>{"Error 100 Unsupported version", "Close"}));
        EXPECT_FALSE(h.Server.Active());
        return;
    }
    auto body = h.Client.ReadPacket();
    ASSERT_TRUE(body);
    // "filename-charset" only in version 6, and only for a charset other than "utf8".
    const bool charsetSent = c.Expected == 6 && !c.Charset.empty() && c.Charset != "utf8";
    EXPECT_EQ(*body, ExpectedVersion(uint32_t(c.Expected), c.VersionsText, c.SendVendor, charsetSent ? c.Charset : ""));
    EXPECT_EQ(h.Server.ServerVersion(), c.Expected);
    EXPECT_EQ(int(h.Server.Version()), c.Expected);
    EXPECT_EQ(h.Server.ClientVersion(), c.ClientVersion);
    EXPECT_EQ(h.Events, std::vector<std::string>{"Open"});
    EXPECT_EQ(h.Server.NegotiatedCharset(), c.Expected > 3 ? "utf8" : "");
    EXPECT_EQ(h.Server.UseUTF8(), c.Expected > 3);
}

const TSftpVersions k36 = kSftpVersions3To6;
INSTANTIATE_TEST_SUITE_P(
    Versions, SftpInit,
    ::testing::Values(TInitCase{"V2AllVersions", 2, kSftpAllVersions, false, true, "", 2, ""},
                      TInitCase{"V2Refused", 2, k36, false, true, "", -1, ""},
                      TInitCase{"V3", 3, k36, false, true, "", 3, "3,4,5,6"},
                      TInitCase{"V4", 4, k36, false, true, "", 4, "3,4,5,6"},
                      TInitCase{"V5", 5, k36, false, true, "", 5, "3,4,5,6"},
                      TInitCase{"V6", 6, k36, false, true, "", 6, "3,4,5,6"},
                      TInitCase{"V9IsV6", 9, k36, false, true, "", 6, "3,4,5,6"},
                      TInitCase{"V3AllVersionsVendor", 3, kSftpAllVersions, true, false, "", 3, "1,2,3,4,5,6"},
                      TInitCase{"V6VendorSent", 6, k36, true, true, "", 6, "3,4,5,6"},
                      TInitCase{"V6Charset", 6, k36, false, true, "iso-8859-1", 6, "3,4,5,6"},
                      TInitCase{"V6CharsetUtf8", 6, k36, false, true, "utf8", 6, "3,4,5,6"},
                      TInitCase{"V5Charset", 5, k36, false, true, "iso-8859-1", 5, "3,4,5,6"},
                      TInitCase{"HugeVersion", 0xFFFFFFFF, k36, false, true, "", 6, "3,4,5,6"},
                      TInitCase{"V0Refused", 0, k36, false, true, "", -1, ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// The OpenSSH pairs of VERSION name only extensions whose events are attached.
TEST(SftpInitTest, OpenSSHPairsOnlyForServedExtensions) {
    struct Case {
        bool StatVFS, CopyData, Rename;
        std::vector<std::string> Pairs;
    };
    const Case cases[] = {
        {true, true, true,
         {"statvfs@openssh.com=2", "copy-data=1", "posix-rename@openssh.com=1", "limits@openssh.com=1"}},
        {true, false, false, {"statvfs@openssh.com=2", "limits@openssh.com=1"}},
        {false, true, false, {"copy-data=1", "limits@openssh.com=1"}},
        {false, false, true, {"posix-rename@openssh.com=1", "limits@openssh.com=1"}},
        // The engine answers limits@openssh.com itself: it is always announced.
        {false, false, false, {"limits@openssh.com=1"}},
    };
    for (const Case& c : cases) {
        TSftpHarness h;
        if (!c.StatVFS) h.Server.OnRequestStatVFS = nullptr;
        if (!c.CopyData) h.Server.OnCopyRemoteData = nullptr;
        if (!c.Rename) h.Server.OnRenameFile = nullptr;
        ASSERT_TRUE(h.Client.Init(3));
        std::vector<std::string> pairs;
        for (const auto& [name, data] : h.Client.Extensions)
            if (name.find("@openssh.com") != std::string::npos || name == "copy-data")
                pairs.push_back(name + "=" + std::string(data.begin(), data.end()));
        EXPECT_EQ(pairs, c.Pairs) << c.StatVFS << c.CopyData << c.Rename;
        EXPECT_EQ(h.Client.FindExtension("user@example.com"), nullptr);
        // The "supported" list leaves them out the same way.
        const std::vector<uint8_t>* data = h.Client.FindExtension("supported");
        ASSERT_NE(data, nullptr);
        TSftpSupportedExtension announced;
        announced.SetExtType(Bytes("supported"));
        announced.SetExtData(*data);
        ASSERT_TRUE(announced.LoadFromBuffer());
        const auto& names = announced.SupportedExtensions;
        EXPECT_EQ(std::count(names.begin(), names.end(), "statvfs@openssh.com"), c.StatVFS ? 1 : 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "copy-data"), c.CopyData ? 1 : 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "posix-rename@openssh.com"), c.Rename ? 1 : 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "filename-translation-control"), 0);
    }
}

TEST(SftpInitTest, Version3WithUtf8OnSftp3NegotiatesUtf8) {
    TSftpHarness h;
    h.Server.SetUseUTF8OnSFTP3(true);
    h.Init(3);
    EXPECT_EQ(h.Server.NegotiatedCharset(), "utf8");
    EXPECT_TRUE(h.Server.UseUTF8());
}

TEST(SftpInitTest, InitBodyOfWrongSizeIsReportedAndStillHandled) {
    TSftpHarness h;
    TWireWriter w;
    w.WriteByte(1).WriteUInt32(6).WriteUInt32(77);  // 4 bytes too many
    h.Client.SendPacket(w.Data());
    auto rep = h.Client.ReadPacket();
    ASSERT_TRUE(rep);
    EXPECT_EQ((*rep)[0], 2);
    EXPECT_EQ(h.Events, (std::vector<std::string>{"Error 101 Invalid packet size", "Open"}));

    // Too short to carry a version: reported, then answered as a malformed packet.
    TSftpHarness s;
    const uint8_t shortInit[] = {1, 0, 6};
    s.Client.SendPacket(shortInit);
    auto st = s.Client.ReadReply();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->IsStatus(5));
    EXPECT_EQ(st->Id, 0u);
    EXPECT_EQ(st->Message, "Invalid packet");
    EXPECT_EQ(s.Events, std::vector<std::string>{"Error 101 Invalid packet size"});
}

TEST(SftpInitTest, VendorRecordCarriesTheBuild) {
    TSftpVendorIDExtension v;
    EXPECT_EQ(v.VendorName, "Quorvex.me");
    EXPECT_EQ(v.ProductName, "Pellbox!");
    EXPECT_FALSE(v.ProductVersion.empty());
    EXPECT_NE(v.ProductVersion.find('.'), std::string::npos);
}

TEST(SftpInitTest, VendorEventMayChangeTheRecord) {
    TSftpHarness h;
    h.Server.OnSendVendorID = [](TSFTPServer&, TSftpVendorIDExtension& v, bool& send) {
        EXPECT_TRUE(send);
        v.ProductName = "Changed";
    };
    h.Init(6);
    auto* data = h.Client.FindExtension("vendor-id");
    ASSERT_TRUE(data);
    TWireReader r(*data);
    EXPECT_EQ(r.ReadString(), "Quorvex.me");
    EXPECT_EQ(r.ReadString(), "Changed");
}

// ---- version-select -------------------------------------------------------------------------------

std::vector<uint8_t> StringData(std::string_view s) {
    TWireWriter w;
    w.WriteString(s);
    return w.Take();
}

TEST(SftpVersionSelect, SwitchesTheAttributeEncodingForLaterReplies) {
    TSftpHarness h;
    h.Server.SetVersions(kSftpVersions3To6);
    h.Reported.SetSize(42);
    h.Reported.Include(TSftpAttribute::saSize);
    h.Reported.SetMTimeInt64(1700000000);
    h.Reported.Include(TSftpAttribute::saMTime);
    h.Reported.SetMimeType("text/plain");
    h.Reported.Include(TSftpAttribute::saMimeType);
    h.Init(6);
    TReply before = h.Client.Stat("/f");
    ASSERT_EQ(before.Type, pkt::Attrs);
    EXPECT_EQ(before.Attrs.Flags, flag::Size | flag::MTime | flag::MimeType);

    TReply sel = h.Client.Extended("version-select", StringData("5"));
    EXPECT_TRUE(sel.Ok());
    EXPECT_EQ(sel.Message, "");
    EXPECT_EQ(h.Events.back(), "VersionChange 5");
    EXPECT_EQ(h.Server.ServerVersion(), 5);
    h.Client.Version = 5;
    TReply after = h.Client.Stat("/f");
    ASSERT_EQ(after.Type, pkt::Attrs);
    EXPECT_EQ(after.Attrs.Flags, flag::Size | flag::MTime);  // no MIME type in version 5
    EXPECT_EQ(after.Attrs.Size, 42u);

    // Accepted again, down to version 3 (long names appear in NAME).
    EXPECT_TRUE(h.Client.Extended("version-select", StringData("3")).Ok());
    h.Client.Version = 3;
    TReply v3 = h.Client.Stat("/f");
    EXPECT_EQ(v3.Attrs.Flags, flag::Size | flag::ATime);
    EXPECT_EQ(h.Server.NegotiatedCharset(), "utf8");  // not re-evaluated
}

struct TSelectFailure {
    const char* Name;
    bool BeforeInit;
    std::vector<uint8_t> Data;
    uint32_t Code;
    std::string Message;
};

class SftpVersionSelectFailure : public ::testing::TestWithParam<TSelectFailure> {};

TEST_P(SftpVersionSelectFailure, AnsweredAndSessionClosed) {
    const auto& c = GetParam();
    TSftpHarness h;
    h.Server.SetVersions(kSftpVersions3To6);
    if (!c.BeforeInit) h.Init(6);
    ASSERT_EQ(h.OpenFile("/f").Type, pkt::Handle);  // a handle that Close must end
    TReply rep = h.Client.Extended("version-select", c.Data);
    EXPECT_TRUE(rep.IsStatus(c.Code));
    EXPECT_EQ(rep.Message, c.Message);
    EXPECT_FALSE(h.Server.Active());
    EXPECT_EQ(h.Events.back(), "Close");
    EXPECT_EQ(h.Events[h.Events.size() - 2], "CloseHandle D1");
    // The session is over: later requests are taken and dropped.
    h.Client.SendRequest(pkt::Stat, StringData("/x"));
    EXPECT_TRUE(h.NothingSent());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SftpVersionSelectFailure,
    ::testing::Values(TSelectFailure{"BeforeVersion", true, StringData("4"), 101, "Invalid packet"},
                      TSelectFailure{"NotANumber", false, StringData("x"), 101, "Invalid packet"},
                      TSelectFailure{"Seven", false, StringData("7"), 101, "Invalid packet"},
                      TSelectFailure{"TwoDigits", false, StringData("44"), 101, "Invalid packet"},
                      TSelectFailure{"NoData", false, {}, 101, "Invalid packet"},
                      TSelectFailure{"NotInVersions", false, StringData("2"), 100, "Unsupported version"}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- filename-translation-control ------------------------------------------------------------------

TEST(SftpFilenameTranslation, OnlyAfterAFilenameCharsetWasAnnounced) {
    TSftpHarness h;
    h.Init(6);
    const uint8_t on[] = {1};
    TReply rep = h.Client.Extended("filename-translation-control", on);
    EXPECT_TRUE(rep.IsStatus(8));
    EXPECT_EQ(rep.Message, "Unsupported extension");
    EXPECT_TRUE(h.Server.Active());
}

TEST(SftpFilenameTranslation, SwitchesTheNegotiatedCharset) {
    TSftpHarness h;
    h.Server.SetFilenameCharset("iso-8859-1");
    h.Init(6);
    ASSERT_TRUE(h.Client.FindExtension("filename-charset"));
    const uint8_t off[] = {0};
    EXPECT_TRUE(h.Client.Extended("filename-translation-control", off).Ok());
    EXPECT_EQ(h.Server.NegotiatedCharset(), "iso-8859-1");
    EXPECT_FALSE(h.Server.UseUTF8());
    const uint8_t on[] = {1};
    EXPECT_TRUE(h.Client.Extended("filename-translation-control", on).Ok());
    EXPECT_EQ(h.Server.NegotiatedCharset(), "utf8");
    EXPECT_TRUE(h.Server.UseUTF8());
}

// ---- vendor-id ----------------------------------------------------------------------------------------

TEST(SftpVendorId, WellFormedRecordIsKept) {
    TSftpHarness h;
    h.Init(6);
    TWireWriter w;
    w.WriteString(std::string_view("Some Vendor")).WriteString(std::string_view("Client"));
    w.WriteString(std::string_view("1.2")).WriteUInt64(77);
    EXPECT_TRUE(h.Client.Extended("vendor-id", w.Data()).Ok());
    ASSERT_TRUE(h.Server.ClientVendorID());
    EXPECT_EQ(h.Server.ClientVendorID()->VendorName, "Some Vendor");
    EXPECT_EQ(h.Server.ClientVendorID()->ProductName, "Client");
    EXPECT_EQ(h.Server.ClientVendorID()->ProductVersion, "1.2");
    EXPECT_EQ(h.Server.ClientVendorID()->BuildNumber, 77);

    TWireWriter bad;
    bad.WriteString(std::string_view("V")).WriteString(std::string_view("P"));  // 10 bytes, too short
    TReply rep = h.Client.Extended("vendor-id", bad.Data());
    EXPECT_TRUE(rep.IsStatus(101));
    EXPECT_EQ(rep.Message, "Invalid packet");
    EXPECT_EQ(h.Server.ClientVendorID()->VendorName, "Some Vendor");
    EXPECT_TRUE(h.Server.Active());
}

}  // namespace
}  // namespace pellbox::sftptest

// Attribute blocks: a table of records through encode and decode for versions
// 3 to 6 (checked against the test client's own decoder), the exact bytes of
// the documented cases, malformed blocks, time conversions and the computed
// properties.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>

#include "SftpTestHarness.h"

namespace pellbox::sftptest {
namespace {

using A = TSftpAttribute;

struct TAttrCase {
    const char* Name;
    std::function<void(TSftpFileAttributes&)> Fill;
    // What the client decoder must see, per version 3..6 (index version-3).
    std::function<void(const TClientAttrs&, int version)> Check;
};

void FillEverything(TSftpFileAttributes& a) {
    a.SetIncludedAttributes(kSftpAllAttributes);
    a.SetSize(123456789012);
    a.SetAllocationSize(123461632);
    a.SetOwner(Bytes("owner"));
    a.SetGroup(Bytes("group"));
    a.SetUID(1000);
    a.SetGID(100);
    a.SetPermissions(0x81ED);
    a.SetFileTypeByte(1);
    a.SetATimeInt64(1700000000);
    a.SetATimeMS(250000000);
    a.SetMTimeInt64(1700000100);
    a.SetMTimeMS(600000000);
    a.SetCTimeInt64(1600000000);
    a.SetCTimeMS(1);
    a.SetCATimeInt64(1700000200);
    a.SetCATimeMS(999999999);
    a.SetACLFlags(7);
    size_t i = a.AddACE();
    a.GetACE(i)->ACEType = 1;
    a.GetACE(i)->ACEFlags = 2;
    a.GetACE(i)->ACEMask = 0x1F;
    a.GetACE(i)->Who = Bytes("OWNER@");
    i = a.AddACE();
    a.GetACE(i)->Who = Bytes("GROUP@");
    a.SetAttribBits(0x24);
    a.SetAttribBitsValid(0xFFF);
    a.SetTextHint(TSftpTextHint::thKnownBinary);
    a.SetMimeType("application/octet-stream");
    a.SetLinkCount(3);
    a.SetUntranslatedName("raw-name");
    i = a.AddExtendedAttribute();
    a.GetExtendedAttribute(i)->SetExtType(Bytes("a@example.com"));
    a.GetExtendedAttribute(i)->SetExtData(Bytes("first"));
    i = a.AddExtendedAttribute();
    a.GetExtendedAttribute(i)->SetExtType(Bytes("b@example.com"));
    a.GetExtendedAttribute(i)->SetExtData({0, 1, 2});
}

const TAttrCase kAttrCases[] = {
    {"Nothing", [](TSftpFileAttributes&) {},
     [](const TClientAttrs& c, int v) {
         EXPECT_EQ(c.Flags, 0u);
         if (v >= 4) {
             EXPECT_EQ(c.Type, 5);  // the type of a record with no mode bits
         }
     }},
    {"Everything", FillEverything,
     [](const TClientAttrs& c, int v) {
         using namespace flag;
         const uint32_t v3 = Size | UidGid | Permissions | ATime | Extended;
         const uint32_t v4 = Size | OwnerGroup | Permissions | SubSeconds | ATime | CreateTime | MTime | Acl | Extended;
         const uint32_t v5 = v4 | Bits;
         const uint32_t v6 = v5 | AllocationSize | ChangeTime | TextHint | MimeType | LinkCount | UntranslatedName;
         EXPECT_EQ(c.Flags, v == 3 ? v3 : v == 4 ? v4 : v == 5 ? v5 : v6);
         EXPECT_EQ(c.Size, 123456789012u);
         ASSERT_EQ(c.Extended.size(), 2u);
         EXPECT_EQ(c.Extended[1].second, std::string("\0\1\2", 3));
         if (v == 3) {
             EXPECT_EQ(c.Uid, 1000u);
             EXPECT_EQ(c.Permissions, 0x81EDu);
             EXPECT_EQ(c.ATime, 1700000000);  // 0.25 s rounds down
             EXPECT_EQ(c.MTime, 1700000101);  // 0.6 s rounds up
             return;
         }
         EXPECT_EQ(c.Type, 1);
         EXPECT_EQ(c.Owner, "owner");
         EXPECT_EQ(c.Permissions, 0x81EDu);
         EXPECT_EQ(c.MTime, 1700000100);
         EXPECT_EQ(c.MTimeNs, 600000000u);
         EXPECT_EQ(c.CreateTimeNs, 1u);
         EXPECT_EQ(c.AclFlags, 7u);
         ASSERT_EQ(c.Acl.size(), 2u);
         EXPECT_EQ(c.Acl[0], (TClientAce{1, 2, 0x1F, "OWNER@"}));
         if (v >= 5) {
             EXPECT_EQ(c.Bits, 0x24u);
         }
         if (v == 6) {
             EXPECT_EQ(c.BitsValid, 0xFFFu);
             EXPECT_EQ(c.AllocationSize, 123461632u);
             EXPECT_EQ(c.ChangeTimeNs, 999999999u);
             EXPECT_EQ(c.TextHint, 2);
             EXPECT_EQ(c.MimeType, "application/octet-stream");
             EXPECT_EQ(c.LinkCount, 3u);
             EXPECT_EQ(c.UntranslatedName, "raw-name");
         }
     }},
    {"DirectoryWithoutSubSeconds",
     [](TSftpFileAttributes& a) {
         a.SetDirectory(true);
         a.SetPermissions(a.Permissions() | 0755);
         a.SetMTimeInt64(43200);
         a.SetMTimeMS(600000000);
         a.SetIncludedAttributes({A::saPermissions, A::saMTime});
     },
     [](const TClientAttrs& c, int v) {
         if (v == 3) {
             EXPECT_EQ(c.Flags, flag::Permissions | flag::ATime);
             EXPECT_EQ(c.Permissions, 0x41EDu);
             EXPECT_EQ(c.MTime, 43201);
             return;
         }
         EXPECT_EQ(c.Flags, flag::Permissions | flag::MTime);
         EXPECT_EQ(c.Type, 2);
         EXPECT_EQ(c.Permissions, 0x1EDu);  // 0x4000 is carried by the type byte
         EXPECT_EQ(c.MTime, 43201);         // 12:00:00.6 is sent as the next second
     }},
    {"OnlyOwner",
     [](TSftpFileAttributes& a) {
         a.SetOwner(Bytes("me"));
         a.Include(A::saOwner);
     },
     [](const TClientAttrs& c, int v) {
         EXPECT_EQ(c.Flags, v == 3 ? 0u : flag::OwnerGroup);
         if (v > 3) {
             EXPECT_EQ(c.Owner, "me");
             EXPECT_EQ(c.Group, "");
         }
     }},
    {"EmptyAcl",
     [](TSftpFileAttributes& a) { a.Include(A::saACL); },
     [](const TClientAttrs& c, int v) {
         EXPECT_EQ(c.Flags, v == 3 ? 0u : flag::Acl);
         EXPECT_TRUE(c.Acl.empty());
     }},
};

class SftpAttributesRoundTrip : public ::testing::TestWithParam<std::tuple<TAttrCase, int>> {};

TEST_P(SftpAttributesRoundTrip, EncodeDecode) {
    const auto& [c, version] = GetParam();
    TSftpFileAttributes a;
    c.Fill(a);
    const std::vector<uint8_t> block = a.SaveToBuffer(version);
    // The independent decoder.
    TWireReader r(block);
    TClientAttrs seen = ReadAttrs(r, version);
    EXPECT_TRUE(r.AtEnd());
    c.Check(seen, version);
    // And back through the engine's decoder: the same block again.
    TSftpFileAttributes b;
    EXPECT_EQ(b.LoadFromBuffer(block, version), block.size());
    EXPECT_EQ(b.SaveToBuffer(version), block);
    // The client's encoding of what it saw decodes to the same block too.
    TSftpFileAttributes d;
    const auto clientBlock = EncodeAttrs(seen, version);
    EXPECT_EQ(d.LoadFromBuffer(clientBlock, version), clientBlock.size());
    EXPECT_EQ(d.SaveToBuffer(version), block);
}

INSTANTIATE_TEST_SUITE_P(Table, SftpAttributesRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kAttrCases), ::testing::Values(3, 4, 5, 6)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).Name) + "V" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(SftpAttributes, Version3SizeAndPermissionsIs16Bytes) {
    TSftpFileAttributes a;
    a.SetSize(0x0102030405060708);
    a.SetPermissions(0x81A4);
    a.SetIncludedAttributes({A::saSize, A::saPermissions});
    EXPECT_EQ(a.SaveToBuffer(3),
              (std::vector<uint8_t>{0, 0, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0x81, 0xA4}));
}

TEST(SftpAttributes, EmptyBlocks) {
    std::vector<uint8_t> v3, v4;
    TSftpWriter w3(v3), w4(v4);
    TSftpFileAttributes::WriteEmpty(w3, 3);
    TSftpFileAttributes::WriteEmpty(w4, 4);
    EXPECT_EQ(v3, (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(v4, (std::vector<uint8_t>{0, 0, 0, 0, 0}));
}

TEST(SftpAttributes, SubSecondTimesAreSentAsTheSameSecondWithNanoseconds) {
    TSftpFileAttributes a;
    a.SetMTimeInt64(43200);
    a.SetMTimeMS(600000000);
    a.SetFileTypeByte(1);
    a.SetIncludedAttributes({A::saMTime, A::saSubSeconds});
    const auto block = a.SaveToBuffer(4);
    EXPECT_EQ(block, (std::vector<uint8_t>{0, 0, 1, 0x20, 1, 0, 0, 0, 0, 0, 0, 0xA8, 0xC0, 0x23, 0xC3, 0x46, 0x00}));
}

TEST(SftpAttributes, Version6AllocationSizeThenPermissions) {
    TWireWriter w;
    w.WriteUInt32(0x400 | 0x4).WriteByte(1).WriteUInt64(8192).WriteUInt32(0644);
    TSftpFileAttributes a;
    EXPECT_EQ(a.LoadFromBuffer(w.Data(), 6), w.Size());
    EXPECT_TRUE(a.IsAttributeIncluded(A::saASize));
    EXPECT_EQ(a.AllocationSize(), 8192);
    EXPECT_EQ(a.Permissions(), 0644u);
}

TEST(SftpAttributes, ChangeTimeFlagIsRefusedBelowVersion6AndReadInVersion6) {
    TWireWriter w;
    w.WriteUInt32(0x8000).WriteByte(1).WriteUInt64(99);
    TSftpFileAttributes a;
    EXPECT_THROW(a.LoadFromBuffer(w.Data(), 5), ESFTPError);
    EXPECT_EQ(a.LoadFromBuffer(w.Data(), 6), w.Size());
    EXPECT_EQ(a.CATimeInt64(), 99);
}

TEST(SftpAttributes, Version3DirectoryModeGivesTheFileType) {
    TWireWriter w;
    w.WriteUInt32(0x4).WriteUInt32(0x41ED);
    TSftpFileAttributes a;
    a.LoadFromBuffer(w.Data(), 3);
    EXPECT_EQ(a.FileType(), TSftpFileType::ftDirectory);
    EXPECT_TRUE(a.Directory());
}

// ---- Malformed blocks ----------------------------------------------------------------------------------

struct TMalformed {
    const char* Name;
    int Version;
    std::vector<uint8_t> Block;
};

std::vector<uint8_t> Flags(uint32_t flags, int version, std::vector<uint8_t> rest = {}) {
    TWireWriter w;
    w.WriteUInt32(flags);
    if (version >= 4) w.WriteByte(1);
    w.WriteBytes(rest);
    return w.Take();
}

std::vector<TMalformed> MalformedCases() {
    std::vector<TMalformed> cases;
    auto keep = [](std::string s) {
        static std::deque<std::string> names;
        return names.emplace_back(std::move(s)).c_str();
    };
    // Each flag whose field is cut short, in every version where the flag is read.
    struct TFlag {
        const char* Name;
        uint32_t Bit;
        int MinVersion, MaxVersion;
        std::vector<uint8_t> Partial;  // fewer bytes than the field needs
    };
    const TFlag flags[] = {
        {"Size", flag::Size, 3, 6, {0, 0, 0, 0, 0, 0, 1}},
        {"UidGid", flag::UidGid, 3, 3, {0, 0, 0, 1, 0, 0}},
        {"Permissions", flag::Permissions, 3, 6, {0, 0}},
        {"Times", flag::ATime, 3, 3, {0, 0, 0, 1}},
        {"ATime", flag::ATime, 4, 6, {0, 0, 0, 0, 0, 0, 0}},
        {"CreateTime", flag::CreateTime, 4, 6, {0, 0, 0}},
        {"MTime", flag::MTime, 4, 6, {1}},
        {"SubSecondMTime", flag::MTime | flag::SubSeconds, 4, 6, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {"OwnerGroup", flag::OwnerGroup, 4, 6, {0, 0, 0, 2, 'a', 'b', 0, 0, 0, 9, 'x'}},
        {"Acl", flag::Acl, 4, 6, {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"AclEntry", flag::Acl, 4, 6, {0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"Bits", flag::Bits, 5, 6, {0, 0, 0}},
        {"BitsValid", flag::Bits, 6, 6, {0, 0, 0, 1, 0, 0}},
        {"AllocationSize", flag::AllocationSize, 6, 6, {0, 0, 0, 0}},
        {"ChangeTime", flag::ChangeTime, 6, 6, {0, 0}},
        {"TextHint", flag::TextHint, 6, 6, {}},
        {"MimeType", flag::MimeType, 6, 6, {0, 0, 0, 5, 't'}},
        {"LinkCount", flag::LinkCount, 6, 6, {0}},
        {"UntranslatedName", flag::UntranslatedName, 6, 6, {0, 0}},
        {"ExtendedCount", flag::Extended, 3, 6, {0, 0, 1}},
        {"ExtendedPair", flag::Extended, 3, 6, {0, 0, 0, 1, 0, 0, 0, 1, 'a', 0, 0, 0, 4, 'b'}},
        {"ExtendedHugeCount", flag::Extended, 3, 6, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& f : flags)
        for (int v = f.MinVersion; v <= f.MaxVersion; ++v)
            cases.push_back({keep(std::string(f.Name) + "CutV" + std::to_string(v)), v, Flags(f.Bit, v, f.Partial)});
    cases.push_back({"NoFlags", 3, {0, 0}});
    cases.push_back({"NoTypeByte", 4, {0, 0, 0, 0}});
    // Strings over 32768 bytes, although present in full.
    TWireWriter longOwner;
    longOwner.WriteUInt32(flag::OwnerGroup).WriteByte(1).WriteString(std::vector<uint8_t>(32769, 'o'));
    longOwner.WriteString(std::string_view("g"));
    cases.push_back({"Owner32769", 4, longOwner.Data()});
    TWireWriter longExt;
    longExt.WriteUInt32(flag::Extended).WriteUInt32(1).WriteString(std::vector<uint8_t>(40000, 'e'));
    longExt.WriteString(std::string_view("d"));
    cases.push_back({"ExtendedName40000", 3, longExt.Data()});
    TWireWriter longMime;
    longMime.WriteUInt32(flag::MimeType).WriteByte(1).WriteString(std::vector<uint8_t>(32769, 'm'));
    cases.push_back({"Mime32769", 6, longMime.Data()});
    // Version 6 flags below version 6.
    for (uint32_t bit : {flag::ChangeTime, flag::TextHint, flag::MimeType, flag::LinkCount, flag::UntranslatedName})
        for (int v : {4, 5})
            cases.push_back({keep("V6Flag" + Hex(bit) + "InV" + std::to_string(v)), v,
                             Flags(bit, v, std::vector<uint8_t>(64, 0))});
    return cases;
}

class SftpAttributesMalformed : public ::testing::TestWithParam<TMalformed> {};

TEST_P(SftpAttributesMalformed, DecodingThrowsAndSetStatAnswersStatus5) {
    const auto& c = GetParam();
    TSftpFileAttributes a;
    EXPECT_THROW(a.LoadFromBuffer(c.Block, c.Version), ESFTPError);
    // Through the engine: SETSTAT with the block is answered with status 5.
    TSftpHarness h;
    h.Init(uint32_t(c.Version));
    TWireWriter w;
    w.WriteString(std::string_view("/p")).WriteBytes(c.Block);
    TReply r = h.Client.Request(pkt::SetStat, w.Data());
    EXPECT_TRUE(r.IsStatus(5));
    EXPECT_EQ(r.Message, "Invalid packet");
    EXPECT_TRUE(h.Events.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, SftpAttributesMalformed, ::testing::ValuesIn(MalformedCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(SftpAttributes, IgnoredBitsReadNothing) {
    // 0x200 in version 4 and 0x400 in version 5 are not fields there.
    TWireWriter w4, w5;
    w4.WriteUInt32(0x200 | 0x400 | flag::Size).WriteByte(1).WriteUInt64(5);
    w5.WriteUInt32(0x400 | flag::Size).WriteByte(1).WriteUInt64(6);
    TSftpFileAttributes a;
    EXPECT_EQ(a.LoadFromBuffer(w4.Data(), 4), w4.Size());
    EXPECT_EQ(a.Size(), 5);
    EXPECT_FALSE(a.IsAttributeIncluded(A::saAttribBits));
    EXPECT_EQ(a.LoadFromBuffer(w5.Data(), 5), w5.Size());
    EXPECT_EQ(a.Size(), 6);
    EXPECT_FALSE(a.IsAttributeIncluded(A::saASize));
}

TEST(SftpAttributes, TextHintAboveThreeReadsAsGuessedBinary) {
    TWireWriter w;
    w.WriteUInt32(flag::TextHint).WriteByte(1).WriteByte(9);
    TSftpFileAttributes a;
    a.LoadFromBuffer(w.Data(), 6);
    EXPECT_EQ(a.TextHint(), TSftpTextHint::thGuessedBinary);
}

// ---- Times and computed properties -----------------------------------------------------------------

TEST(SftpAttributes, TimeConversions) {
    TSftpFileAttributes a;
    // 2023-11-14 22:13:20.6 UTC
    a.SetMTimeInt64(1700000000);
    a.SetMTimeMS(600000000);
    const double days = 1700000000.0 / 86400.0 + 25569.0;
    EXPECT_DOUBLE_EQ(a.MTime(), (1700000001.0) / 86400.0 + 25569.0);  // rounded without sub-seconds
    a.Include(A::saSubSeconds);
    EXPECT_NEAR(a.MTime(), days + 0.6 / 86400.0, 1e-10);
    EXPECT_EQ(a.MTimeSeconds(), 1700000001);
    EXPECT_EQ(a.MTimeCardinal(), 1700000000u);

    TSftpFileAttributes b;
    b.SetMTime(days + 0.6 / 86400.0);
    EXPECT_EQ(b.MTimeInt64(), 1700000000);
    EXPECT_EQ(b.MTimeMS(), 600000000u);
    b.SetATime(25569.0);
    EXPECT_EQ(b.ATimeInt64(), 0);
    EXPECT_EQ(b.ATimeMS(), 0u);
    // Before 1970 the fraction stays positive: -0.4 s is -1 s + 0.6 s.
    b.SetCTime(25569.0 - 0.4 / 86400.0);
    EXPECT_EQ(b.CTimeInt64(), -1);
    EXPECT_EQ(b.CTimeMS(), 600000000u);
    b.SetCATimeCardinal(0xFFFFFFFF);
    EXPECT_EQ(b.CATimeInt64(), 4294967295);
    b.SetCATime(std::nan(""));
    EXPECT_EQ(b.CATimeInt64(), 0);
}

TEST(SftpAttributes, PermissionBitsAndTypes) {
    TSftpFileAttributes a;
    struct TBit {
        uint32_t Bit;
        bool (TSftpFileAttributes::*Get)() const;
        void (TSftpFileAttributes::*Set)(bool);
    };
    const TBit bits[] = {
        {0x100, &TSftpFileAttributes::UserRead, &TSftpFileAttributes::SetUserRead},
        {0x80, &TSftpFileAttributes::UserWrite, &TSftpFileAttributes::SetUserWrite},
        {0x40, &TSftpFileAttributes::UserExecute, &TSftpFileAttributes::SetUserExecute},
        {0x20, &TSftpFileAttributes::GroupRead, &TSftpFileAttributes::SetGroupRead},
        {0x10, &TSftpFileAttributes::GroupWrite, &TSftpFileAttributes::SetGroupWrite},
        {0x8, &TSftpFileAttributes::GroupExecute, &TSftpFileAttributes::SetGroupExecute},
        {0x4, &TSftpFileAttributes::OtherRead, &TSftpFileAttributes::SetOtherRead},
        {0x2, &TSftpFileAttributes::OtherWrite, &TSftpFileAttributes::SetOtherWrite},
        {0x1, &TSftpFileAttributes::OtherExecute, &TSftpFileAttributes::SetOtherExecute},
        {0x800, &TSftpFileAttributes::UIDBit, &TSftpFileAttributes::SetUIDBit},
        {0x400, &TSftpFileAttributes::GIDBit, &TSftpFileAttributes::SetGIDBit},
        {0x200, &TSftpFileAttributes::StickyBit, &TSftpFileAttributes::SetStickyBit},
    };
    for (const auto& b : bits) {
        a.SetPermissions(0);
        (a.*b.Set)(true);
        EXPECT_EQ(a.Permissions(), b.Bit);
        EXPECT_TRUE((a.*b.Get)());
        (a.*b.Set)(false);
        EXPECT_EQ(a.Permissions(), 0u);
    }
    struct TType {
        uint8_t Byte;
        uint32_t Mode;
        TSftpFileType Type;
    };
    const TType types[] = {{1, 0, TSftpFileType::ftFile},         {2, 0, TSftpFileType::ftDirectory},
                           {3, 0, TSftpFileType::ftSymblink},     {4, 0, TSftpFileType::ftSpecial},
                           {5, 0, TSftpFileType::ftUnknown},      {6, 0, TSftpFileType::ftSocket},
                           {9, 0, TSftpFileType::ftFIFO},         {10, 0, TSftpFileType::ftUnknown},
                           {0, 0x8000, TSftpFileType::ftFile},    {0, 0xA000, TSftpFileType::ftSymblink},
                           {0, 0xC000, TSftpFileType::ftSocket},  {0, 0x2000, TSftpFileType::ftCharDevice},
                           {0, 0x6000, TSftpFileType::ftBlockDevice}, {0, 0x1000, TSftpFileType::ftFIFO},
                           {0, 0xE000, TSftpFileType::ftUnknown}};
    for (const auto& t : types) {
        a.SetFileTypeByte(t.Byte);
        a.SetPermissions(t.Mode);
        EXPECT_EQ(a.FileType(), t.Type) << int(t.Byte) << " " << t.Mode;
    }
    a.SetFileType(TSftpFileType::ftUnknown);
    EXPECT_EQ(a.FileTypeByte(), 5);
    a.SetFileType(TSftpFileType(42));
    EXPECT_EQ(a.FileTypeByte(), 5);
    a.SetFileType(TSftpFileType::ftBlockDevice);
    EXPECT_EQ(a.FileTypeByte(), 8);
    a.SetPermissions(0x1A4);
    a.SetDirectory(false);
    EXPECT_EQ(a.FileTypeByte(), 1);
    EXPECT_EQ(a.Permissions(), 0x81A4u);
    EXPECT_FALSE(a.Directory());
}

TEST(SftpAttributes, CopyToCopiesAllButTheAclFlags) {
    TSftpFileAttributes a;
    FillEverything(a);
    TSftpFileAttributes b;
    b.SetACLFlags(99);
    a.CopyTo(&b);
    a.CopyTo(nullptr);
    EXPECT_EQ(b.ACLFlags(), 99u);
    b.SetACLFlags(a.ACLFlags());
    EXPECT_EQ(b.SaveToBuffer(6), a.SaveToBuffer(6));
    EXPECT_EQ(b.ACECount(), 2u);
    b.RemoveACE(0);
    EXPECT_EQ(b.GetACE(0)->Who, Bytes("GROUP@"));
    EXPECT_EQ(b.GetACE(1), nullptr);
    b.RemoveExtendedAttribute(5);
    EXPECT_EQ(b.ExtendedAttributeCount(), 2u);
    b.ClearExtendedAttributes();
    b.ClearACEs();
    EXPECT_EQ(b.ExtendedAttributeCount() + b.ACECount(), 0u);
}

}  // namespace
}  // namespace pellbox::sftptest

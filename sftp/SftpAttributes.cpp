/*
 * Encodes and decodes the SFTP attribute block, and converts its times and type fields into other
 * forms. A table maps each attribute-set member to its mask bit, and the two mask functions
 * translate through it in either direction. Writing builds a flags word from the included set,
 * then writes only the flagged fields in a fixed order. Version 3 has its own layout, and versions
 * 4 and up share one layout clamped to 6. Reading first empties the included set, then adds each
 * member as its field is read, so afterwards the set names exactly the fields the block carried.
 */
#include "sftp/SftpAttributes.h"

#include <cmath>

namespace pellbox {

using A = TSftpAttribute;

// SaveToBuffer runs before anything is written. If a subclass throws std::runtime_error there, the
// pair is dropped whole, so the stream never holds a name without its data. Other exception types
// still propagate.
void TSftpExtendedAttribute::Write(TSftpWriter& w) {
    try {
        SaveToBuffer();
    } catch (const std::runtime_error&) {
        return;
    }
    w.WriteString(FExtType).WriteString(FExtData);
}

// ---- Attribute set and mask -------------------------------------------------------------------

namespace {

// One row of the table: an attribute-set member and the flag bit that stands for it.
struct TAttrBit {
    TSftpAttribute Attr;
    uint32_t Bit;
};
// Several members share one bit: saOwner and saGroup share kOwnerGroup, and saUID and saGID share
// kUIDGID. So mask 0x2 turns into both saUID and saGID, and either member alone sets 0x2.
const TAttrBit kMaskBits[] = {
    {A::saSize, sftpattr::kSize},           {A::saOwner, sftpattr::kOwnerGroup},
    {A::saGroup, sftpattr::kOwnerGroup},    {A::saUID, sftpattr::kUIDGID},
    {A::saGID, sftpattr::kUIDGID},          {A::saPermissions, sftpattr::kPermissions},
    {A::saATime, sftpattr::kAccessTime},    {A::saMTime, sftpattr::kModifyTime},
    {A::saCTime, sftpattr::kCreateTime},    {A::saSubSeconds, sftpattr::kSubSeconds},
    {A::saAttribBits, sftpattr::kBits},     {A::saACL, sftpattr::kACL},
    {A::saExtended, sftpattr::kExtended},   {A::saCATime, sftpattr::kCTime},
    {A::saASize, sftpattr::kAllocationSize}, {A::saTextHint, sftpattr::kTextHint},
    {A::saMimeType, sftpattr::kMimeType},   {A::saLinkCount, sftpattr::kLinkCount},
    {A::saUName, sftpattr::kUntranslatedName},
};

// These fields exist only from version 6. ReadV4 rejects a block of a lower version whose flags
// contain any of them.
constexpr uint32_t kVersion6OnlyBits = sftpattr::kCTime | sftpattr::kTextHint | sftpattr::kMimeType |
                                       sftpattr::kLinkCount | sftpattr::kUntranslatedName;

}  // namespace

// ORs the bit of every table row whose member is in the set. Shared bits are simply set twice.
uint32_t SftpAttributesToMask(TSftpAttributes attrs) {
    uint32_t mask = 0;
    for (const auto& b : kMaskBits)
        if (attrs.Contains(b.Attr)) mask |= b.Bit;
    return mask;
}

// The inverse walk: each row whose bit is in the mask adds its member. Mask bits with no row are
// ignored.
TSftpAttributes SftpMaskToAttributes(uint32_t mask) {
    TSftpAttributes attrs;
    for (const auto& b : kMaskBits)
        if (mask & b.Bit) attrs.Include(b.Attr);
    return attrs;
}

// ---- Times ------------------------------------------------------------------------------------------

double TSftpFileAttributes::TimeToDays(int64_t seconds, uint32_t nanoseconds, bool subSeconds) {
    // The fraction is kept, with nanoseconds reduced modulo one second. Seconds 0 with 500000000
    // ns gives 25569 + 0.5/86400. Without sub-seconds the same pair first rounds to 1 second,
    // giving 25569 + 1/86400.
    if (subSeconds)
        return double(seconds) / 86400.0 + kUnixEpochDays + double(nanoseconds % 1000000000u) / 86400e9;
    return double(RoundedSeconds(seconds, nanoseconds)) / 86400.0 + kUnixEpochDays;
}

void TSftpFileAttributes::DaysToTime(double days, int64_t& seconds, uint32_t& nanoseconds) {
    // A double of days carries about a microsecond at today's dates: the
    // nanoseconds are rounded to whole microseconds, and seconds and nanoseconds
    // are split by floor so that times before 1970 keep a positive fraction.
    const double t = (days - kUnixEpochDays) * 86400.0;
    // NaN or infinity gives seconds 0. A finite value beyond about 9e18 seconds would overflow the
    // int64 conversion, so it is clamped to half the int64 range on its own sign.
    if (!std::isfinite(t) || std::fabs(t) > 9.0e18) {
        seconds = std::isfinite(t) ? (t < 0 ? INT64_MIN / 2 : INT64_MAX / 2) : 0;
        nanoseconds = 0;
        return;
    }
    // Floor keeps the fraction positive. For t = -0.25, whole is -1 and micro is 750000, so the
    // result is -1 s and 750000000 ns.
    double whole = std::floor(t);
    int64_t micro = std::llround((t - whole) * 1e6);
    int64_t secs = int64_t(whole);
    // Rounding can reach a full second, for example a fraction of 0.9999996 becomes 1000000 µs.
    // That second is carried into the seconds so nanoseconds stay below 1e9.
    if (micro >= 1000000) {
        secs += 1;
        micro -= 1000000;
    }
    seconds = secs;
    nanoseconds = uint32_t(micro * 1000);
}

// ---- Computed properties ----------------------------------------------------------------------

bool TSftpFileAttributes::Directory() const { return (FPermissions & 0xF000) == 0x4000 || FFileType == 2; }

// The type byte is the TSftpFileType enumerator plus one, so this sets 2 for a directory and 1
// otherwise. The mode's type bit is ORed in too, so Directory() agrees whether it reads the byte
// or the mode.
void TSftpFileAttributes::SetDirectory(bool on) {
    if (on) {
        FFileType = 2;
        FPermissions |= 0x4000;
    } else {
        FFileType = 1;
        FPermissions |= 0x8000;
    }
}

// A type byte of 0 means unset, and the type then comes from the mode's 0xF000 field. Any other
// byte maps to enumerator byte−1, so byte 2 gives enumerator 1, and bytes above 9 give ftUnknown.
TSftpFileType TSftpFileAttributes::FileType() const {
    using T = TSftpFileType;
    if (FFileType == 0) {
        switch (FPermissions & 0xF000) {
            case 0x8000: return T::ftFile;
            case 0x4000: return T::ftDirectory;
            case 0xA000: return T::ftSymblink;
            case 0xC000: return T::ftSocket;
            case 0x2000: return T::ftCharDevice;
            case 0x6000: return T::ftBlockDevice;
            case 0x1000: return T::ftFIFO;
            default: return T::ftUnknown;
        }
    }
    if (FFileType > 9) return T::ftUnknown;
    return T(FFileType - 1);
}

// Stores the enumerator plus one, the inverse of FileType. ftUnknown, or a value past ftFIFO,
// stores 5.
void TSftpFileAttributes::SetFileType(TSftpFileType t) {
    const uint8_t v = uint8_t(t);
    FFileType = (t == TSftpFileType::ftUnknown || v > uint8_t(TSftpFileType::ftFIFO)) ? 5 : uint8_t(v + 1);
}

// ---- Lists --------------------------------------------------------------------------------------------

size_t TSftpFileAttributes::AddACE() {
    // Appends a default entry and returns its index. Pointers from GetACE may not survive a later
    // append, since the vector can reallocate.
    FACEs.emplace_back();
    return FACEs.size() - 1;
}

void TSftpFileAttributes::RemoveACE(size_t index) {
    // An out-of-range index does nothing. The entries after the removed one move down by one
    // index.
    if (index < FACEs.size()) FACEs.erase(FACEs.begin() + std::ptrdiff_t(index));
}

// Appends an empty name/data pair and returns its index, like AddACE.
size_t TSftpFileAttributes::AddExtendedAttribute() {
    FExtendedAttributes.emplace_back();
    return FExtendedAttributes.size() - 1;
}

// An out-of-range index does nothing, and later pairs shift down by one.
void TSftpFileAttributes::RemoveExtendedAttribute(size_t index) {
    if (index < FExtendedAttributes.size()) FExtendedAttributes.erase(FExtendedAttributes.begin() + std::ptrdiff_t(index));
}

// Copies everything by assignment, ACE list included, then restores the target's own ACL flags. A
// null or self target is left untouched.
void TSftpFileAttributes::CopyTo(TSftpFileAttributes* other) const {
    if (!other || other == this) return;
    const uint32_t aclFlags = other->FACLFlags;
    *other = *this;
    other->FACLFlags = aclFlags;
}

// Resets each field to its member initializer, so the type byte goes back to 0 and the hint back
// to thKnownText.
void TSftpFileAttributes::Clear() {
    FSize = FAllocationSize = 0;
    FOwner.clear();
    FGroup.clear();
    FUID = FGID = 0;
    FATime = FMTime = FCTime = FCATime = 0;
    FIncludedAttributes.Clear();
    FExtendedAttributes.clear();
    FACEs.clear();
    FACLFlags = FAttribBits = FAttribBitsValid = 0;
    FATimeMS = FCTimeMS = FCATimeMS = FMTimeMS = 0;
    FFileType = 0;
    FPermissions = 0;
    FTextHint = TSftpTextHint::thKnownText;
    FMimeType.clear();
    FLinkCount = 0;
    FUntranslatedName.clear();
}

// ---- Encoding -----------------------------------------------------------------------------------------

std::vector<uint8_t> TSftpFileAttributes::SaveToBuffer(int version) const {
    // Encodes into a fresh vector through WriteTo, with the same version rules.
    std::vector<uint8_t> out;
    TSftpWriter w(out);
    WriteTo(w, version);
    return out;
}

void TSftpFileAttributes::WriteTo(TSftpWriter& w, int version) const {
    // Versions below 4 take the version-3 layout, and versions above 6 are written as 6. So
    // version 2 gives V3, and version 7 gives V4 with 6.
    if (version < 4)
        WriteV3(w);
    else
        WriteV4(w, version > 6 ? 6 : version);
}

// A zero flags word and, from version 4, a type byte of 0. That matches the V4 layout, where the
// type byte always follows the flags.
void TSftpFileAttributes::WriteEmpty(TSftpWriter& w, int version) {
    w.WriteUInt32(0);
    if (version >= 4) w.WriteByte(0);
}

namespace {
// The pair count as uint32, then each pair's name and data as length-prefixed strings.
void WritePairs(TSftpWriter& w, const std::vector<TSftpExtendedAttribute>& pairs) {
    w.WriteUInt32(uint32_t(pairs.size()));
    for (const auto& p : pairs) w.WriteString(p.ExtType()).WriteString(p.ExtData());
}
}  // namespace

// Version 3 has one flag for UID with GID and one for both times. If either member of a pair is
// included, both values go out. Fields with no version-3 form are left out.
void TSftpFileAttributes::WriteV3(TSftpWriter& w) const {
    const auto& in = FIncludedAttributes;
    const bool ids = in.Contains(A::saUID) || in.Contains(A::saGID);
    const bool times = in.Contains(A::saATime) || in.Contains(A::saMTime);
    uint32_t flags = 0;
    if (in.Contains(A::saSize)) flags |= sftpattr::kSize;
    if (ids) flags |= sftpattr::kUIDGID;
    if (in.Contains(A::saPermissions)) flags |= sftpattr::kPermissions;
    if (times) flags |= sftpattr::kAccessTime;
    if (in.Contains(A::saExtended)) flags |= sftpattr::kExtended;
    w.WriteUInt32(flags);
    if (in.Contains(A::saSize)) w.WriteUInt64(uint64_t(FSize));
    if (ids) w.WriteUInt32(uint32_t(FUID)).WriteUInt32(uint32_t(FGID));
    if (in.Contains(A::saPermissions)) w.WriteUInt32(FPermissions);
    // Times go out as whole seconds rounded by their nanoseconds, cast to uint32.
    if (times) w.WriteUInt32(uint32_t(ATimeSeconds())).WriteUInt32(uint32_t(MTimeSeconds()));
    if (in.Contains(A::saExtended)) WritePairs(w, FExtendedAttributes);
}

// With sub-seconds included, the seconds are followed by their nanoseconds. Otherwise only rounded
// seconds are sent, so 10 s with 600000000 ns is sent as 11.
void TSftpFileAttributes::WriteTime(TSftpWriter& w, int64_t seconds, uint32_t ns) const {
    if (IsAttributeIncluded(A::saSubSeconds))
        w.WriteUInt64(uint64_t(seconds)).WriteUInt32(ns);
    else
        w.WriteUInt64(uint64_t(RoundedSeconds(seconds, ns)));
}

// The flags word is built first, and every field below tests it. A field that a lower version
// lacks is therefore never written, even when included.
void TSftpFileAttributes::WriteV4(TSftpWriter& w, int version) const {
    const auto& in = FIncludedAttributes;
    const bool v6 = version >= 6;
    // Attribute bits exist only from version 5.
    const bool bits = version >= 5 && in.Contains(A::saAttribBits);
    const bool owner = in.Contains(A::saOwner) || in.Contains(A::saGroup);
    uint32_t flags = 0;
    auto flag = [&](bool on, uint32_t bit) {
        if (on) flags |= bit;
    };
    flag(in.Contains(A::saSize), sftpattr::kSize);
    flag(v6 && in.Contains(A::saASize), sftpattr::kAllocationSize);
    flag(owner, sftpattr::kOwnerGroup);
    flag(in.Contains(A::saPermissions), sftpattr::kPermissions);
    flag(in.Contains(A::saSubSeconds), sftpattr::kSubSeconds);
    flag(in.Contains(A::saATime), sftpattr::kAccessTime);
    flag(in.Contains(A::saCTime), sftpattr::kCreateTime);
    flag(in.Contains(A::saMTime), sftpattr::kModifyTime);
    flag(v6 && in.Contains(A::saCATime), sftpattr::kCTime);
    flag(in.Contains(A::saACL), sftpattr::kACL);
    flag(bits, sftpattr::kBits);
    flag(v6 && in.Contains(A::saTextHint), sftpattr::kTextHint);
    flag(v6 && in.Contains(A::saMimeType), sftpattr::kMimeType);
    flag(v6 && in.Contains(A::saLinkCount), sftpattr::kLinkCount);
    flag(v6 && in.Contains(A::saUName), sftpattr::kUntranslatedName);
    flag(in.Contains(A::saExtended), sftpattr::kExtended);

    w.WriteUInt32(flags);
    // Version 4 and later always carry a type; a record whose type byte was
    // never set (0) sends the type its mode bits give.
    w.WriteByte(FFileType != 0 ? FFileType : uint8_t(uint8_t(FileType()) + 1));
    if (flags & sftpattr::kSize) w.WriteUInt64(uint64_t(FSize));
    if (flags & sftpattr::kAllocationSize) w.WriteUInt64(uint64_t(FAllocationSize));
    if (owner) w.WriteString(FOwner).WriteString(FGroup);
    // Bit 0x4000 is cleared from the sent mode, since the type travels in the type byte.
    if (flags & sftpattr::kPermissions) w.WriteUInt32(FPermissions & ~0x4000u);
    if (flags & sftpattr::kAccessTime) WriteTime(w, FATime, FATimeMS);
    if (flags & sftpattr::kCreateTime) WriteTime(w, FCTime, FCTimeMS);
    if (flags & sftpattr::kModifyTime) WriteTime(w, FMTime, FMTimeMS);
    if (flags & sftpattr::kCTime) WriteTime(w, FCATime, FCATimeMS);
    if (flags & sftpattr::kACL) {
        // The ACL goes out as one string whose length is unknown until the entries are written. A
        // 0 placeholder is written first and patched afterwards. With no entries the body is flags
        // plus count, so the length is 8.
        const size_t lengthAt = w.Position();
        w.WriteUInt32(0).WriteUInt32(FACLFlags).WriteUInt32(uint32_t(FACEs.size()));
        for (const auto& e : FACEs)
            w.WriteUInt32(uint32_t(e.ACEType)).WriteUInt32(uint32_t(e.ACEFlags)).WriteUInt32(uint32_t(e.ACEMask))
                .WriteString(e.Who);
        // The patch is skipped when the writer reports overflow.
        if (!w.Overflow()) w.PatchUInt32(lengthAt, uint32_t(w.Position() - lengthAt - 4));
    }
    if (bits) {
        w.WriteUInt32(FAttribBits);
        // Version 6 adds the mask of which attribute bits are valid.
        if (v6) w.WriteUInt32(FAttribBitsValid);
    }
    if (flags & sftpattr::kTextHint) w.WriteByte(uint8_t(FTextHint));
    if (flags & sftpattr::kMimeType) w.WriteLatin1(FMimeType);
    if (flags & sftpattr::kLinkCount) w.WriteUInt32(FLinkCount);
    if (flags & sftpattr::kUntranslatedName) w.WriteLatin1(FUntranslatedName);
    if (flags & sftpattr::kExtended) WritePairs(w, FExtendedAttributes);
}

// ---- Decoding -----------------------------------------------------------------------------------------

size_t TSftpFileAttributes::LoadFromBuffer(std::span<const uint8_t> buffer, int version) {
    // Returns the reader's position after decoding, which is the number of bytes the block used.
    TSftpReader r(buffer);
    ReadFrom(r, version);
    return r.Position();
}

// Only the included set and the extended pairs are emptied here, plus the ACE list for version 4
// and up. Fields missing from the block keep their old values, and the included set shows which
// were read.
void TSftpFileAttributes::ReadFrom(TSftpReader& r, int version) {
    FIncludedAttributes.Clear();
    FExtendedAttributes.clear();
    if (version < 4) {
        ReadV3(r);
    } else {
        FACEs.clear();
        ReadV4(r, version > 6 ? 6 : version);
    }
}

namespace {
void ReadPairs(TSftpReader& r, std::vector<TSftpExtendedAttribute>& pairs) {
    // The count is not trusted for reserving: every pair must be read.
    const uint32_t count = r.ReadUInt32();
    for (uint32_t i = 0; i < count; ++i) {
        auto type = r.ReadStringVector();
        auto data = r.ReadStringVector();
        pairs.emplace_back(std::move(type), std::move(data));
    }
}
}  // namespace

// Reads in the order WriteV3 writes. The single time flag brings both times, with their
// nanoseconds zeroed.
void TSftpFileAttributes::ReadV3(TSftpReader& r) {
    const uint32_t flags = r.ReadUInt32();
    if (flags & sftpattr::kSize) {
        FSize = r.ReadInt64();
        Include(A::saSize);
    }
    if (flags & sftpattr::kUIDGID) {
        FUID = int32_t(r.ReadUInt32());
        FGID = int32_t(r.ReadUInt32());
        Include(A::saUID);
        Include(A::saGID);
    }
    if (flags & sftpattr::kPermissions) {
        FPermissions = r.ReadUInt32();
        Include(A::saPermissions);
    }
    if (flags & sftpattr::kAccessTime) {
        FATime = r.ReadUInt32();
        FMTime = r.ReadUInt32();
        FATimeMS = FMTimeMS = 0;
        Include(A::saATime);
        Include(A::saMTime);
    }
    if (flags & sftpattr::kExtended) {
        ReadPairs(r, FExtendedAttributes);
        Include(A::saExtended);
    }
}

void TSftpFileAttributes::ReadV4(TSftpReader& r, int version) {
    const uint32_t flags = r.ReadUInt32();
    const bool v6 = version >= 6;
    // A block below version 6 that flags any version-6-only field throws.
    if (!v6 && (flags & kVersion6OnlyBits)) throw ESFTPError(sftpmsg::kInvalidPacketAttr);
    // The type byte is stored as received, so FileType maps any byte above 9 to ftUnknown.
    FFileType = r.ReadByte();
    // A single sub-seconds flag governs every time field: when it is set, each time carries a
    // nanoseconds word.
    const bool sub = flags & sftpattr::kSubSeconds;
    if (sub) Include(A::saSubSeconds);
    auto readTime = [&](int64_t& seconds, uint32_t& ns) {
        seconds = r.ReadInt64();
        ns = sub ? r.ReadUInt32() : 0;
    };
    if (flags & sftpattr::kSize) {
        FSize = r.ReadInt64();
        Include(A::saSize);
    }
    if (v6 && (flags & sftpattr::kAllocationSize)) {
        FAllocationSize = r.ReadInt64();
        Include(A::saASize);
    }
    if (flags & sftpattr::kOwnerGroup) {
        FOwner = r.ReadStringVector();
        FGroup = r.ReadStringVector();
        Include(A::saOwner);
        Include(A::saGroup);
    }
    if (flags & sftpattr::kPermissions) {
        FPermissions = r.ReadUInt32();
        Include(A::saPermissions);
    }
    if (flags & sftpattr::kAccessTime) {
        readTime(FATime, FATimeMS);
        Include(A::saATime);
    }
    if (flags & sftpattr::kCreateTime) {
        readTime(FCTime, FCTimeMS);
        Include(A::saCTime);
    }
    if (flags & sftpattr::kModifyTime) {
        readTime(FMTime, FMTimeMS);
        Include(A::saMTime);
    }
    if (v6 && (flags & sftpattr::kCTime)) {
        readTime(FCATime, FCATimeMS);
        Include(A::saCATime);
    }
    if (flags & sftpattr::kACL) {
        // The ACL string is parsed by its own reader, so the entries cannot read past the string's
        // declared length. An empty string leaves the ACL flags as before and the entry list
        // empty.
        TSftpReader acl(r.ReadStringBytes());
        if (!acl.AtEnd()) {
            FACLFlags = acl.ReadUInt32();
            const uint32_t count = acl.ReadUInt32();
            for (uint32_t i = 0; i < count; ++i) {
                TSftpACE e;
                e.ACEType = int32_t(acl.ReadUInt32());
                e.ACEFlags = int32_t(acl.ReadUInt32());
                e.ACEMask = int32_t(acl.ReadUInt32());
                e.Who = acl.ReadStringVector();
                FACEs.push_back(std::move(e));
            }
        }
        Include(A::saACL);
    }
    // The valid mask follows the attribute bits only in version 6.
    if (version >= 5 && (flags & sftpattr::kBits)) {
        FAttribBits = r.ReadUInt32();
        if (v6) FAttribBitsValid = r.ReadUInt32();
        Include(A::saAttribBits);
    }
    if (v6 && (flags & sftpattr::kTextHint)) {
        const uint8_t hint = r.ReadByte();
        // Hint values 0 to 2 map directly, and anything larger becomes thGuessedBinary.
        FTextHint = hint <= 2 ? TSftpTextHint(hint) : TSftpTextHint::thGuessedBinary;
        Include(A::saTextHint);
    }
    if (v6 && (flags & sftpattr::kMimeType)) {
        FMimeType = r.ReadLatin1();
        Include(A::saMimeType);
    }
    if (v6 && (flags & sftpattr::kLinkCount)) {
        FLinkCount = r.ReadUInt32();
        Include(A::saLinkCount);
    }
    if (v6 && (flags & sftpattr::kUntranslatedName)) {
        FUntranslatedName = r.ReadLatin1();
        Include(A::saUName);
    }
    if (flags & sftpattr::kExtended) {
        ReadPairs(r, FExtendedAttributes);
        Include(A::saExtended);
    }
}

// ---- Directory entry ----------------------------------------------------------------------------

void TSftpFileInfo::CopyTo(TSftpFileInfo* other) const {
    // A null or self target does nothing. The attributes go through their own CopyTo, so the
    // target keeps its ACL flags.
    if (!other || other == this) return;
    other->FName = FName;
    other->FLongName = FLongName;
    other->FPath = FPath;
    FAttributes.CopyTo(&other->FAttributes);
}

void TSftpFileInfo::Clear() {
    FName.clear();
    FLongName.clear();
    FPath.clear();
    FAttributes.Clear();
    // After Clear the type byte is 0, and setting ftUnknown stores 5, so a cleared entry carries 5
    // rather than 0.
    FAttributes.SetFileType(TSftpFileType::ftUnknown);
}

}  // namespace pellbox

#pragma once
// The SFTP attribute block in memory: TSftpFileAttributes with its encodings
// for versions 3 to 6, TSftpACE (one access-control entry), TSftpFileInfo (a
// name, a long name and attributes: one directory entry) and
// TSftpExtendedAttribute (one named extension pair, the base of the extension
// records).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sftp/SftpCommon.h"
#include "sftp/SftpWire.h"

namespace pellbox {

// ---- Extension pair ---------------------------------------------------------------------------

// One extension pair (string name, string data). Subclasses parse ExtData in
// LoadFromBuffer and fill both in SaveToBuffer; the base keeps the bytes only.
class TSftpExtendedAttribute {
public:
    TSftpExtendedAttribute() = default;
    TSftpExtendedAttribute(std::vector<uint8_t> type, std::vector<uint8_t> data)
        : FExtType(std::move(type)), FExtData(std::move(data)) {}
    virtual ~TSftpExtendedAttribute() = default;
    TSftpExtendedAttribute(const TSftpExtendedAttribute&) = default;
    TSftpExtendedAttribute& operator=(const TSftpExtendedAttribute&) = default;

    const std::vector<uint8_t>& ExtType() const { return FExtType; }
    void SetExtType(std::vector<uint8_t> v) { FExtType = std::move(v); }
    const std::vector<uint8_t>& ExtData() const { return FExtData; }
    void SetExtData(std::vector<uint8_t> v) { FExtData = std::move(v); }
    // The name as text, one character per byte.
    std::string ExtTypeText() const { return Latin1ToText(FExtType); }

    bool UseUTF8() const { return FUseUTF8; }
    void SetUseUTF8(bool on) { FUseUTF8 = on; }
    const std::string& RemoteCharset() const { return FRemoteCharset; }
    void SetRemoteCharset(const std::string& charset) {
        FRemoteCharset = charset;
        FCodec.SetRemoteCharset(charset);
    }

    // Parses ExtData; false when the name does not match or the data is malformed.
    virtual bool LoadFromBuffer() { return false; }
    // Fills ExtType and ExtData; the base clears both.
    virtual void SaveToBuffer() {
        FExtType.clear();
        FExtData.clear();
    }
    // SaveToBuffer, then string ExtType and string ExtData; nothing at all when
    // SaveToBuffer fails.
    void Write(TSftpWriter& w);

protected:
    const TSftpNameCodec& Codec() const { return FCodec; }
    void SetType(std::string_view name) { FExtType.assign(name.begin(), name.end()); }
    bool TypeIs(std::string_view name) const {
        return FExtType.size() == name.size() && std::equal(name.begin(), name.end(), FExtType.begin());
    }

    std::vector<uint8_t> FExtType;
    std::vector<uint8_t> FExtData;

private:
    bool FUseUTF8 = true;
    std::string FRemoteCharset;
    TSftpNameCodec FCodec;
};

// ---- Access-control entry ----------------------------------------------------------------------

class TSftpACE {
public:
    int32_t ACEType = 0;
    int32_t ACEFlags = 0;
    int32_t ACEMask = 0;
    std::vector<uint8_t> Who;

    friend bool operator==(const TSftpACE&, const TSftpACE&) = default;
};

// Attribute flag bits of the attribute block and of the supported-attribute-mask.
namespace sftpattr {
constexpr uint32_t kSize = 0x1, kUIDGID = 0x2, kPermissions = 0x4, kAccessTime = 0x8, kCreateTime = 0x10,
                   kModifyTime = 0x20, kACL = 0x40, kOwnerGroup = 0x80, kSubSeconds = 0x100, kBits = 0x200,
                   kAllocationSize = 0x400, kTextHint = 0x800, kMimeType = 0x1000, kLinkCount = 0x2000,
                   kUntranslatedName = 0x4000, kCTime = 0x8000, kExtended = 0x80000000;
}  // namespace sftpattr

// The attribute set as supported-attribute-mask bits, and back.
uint32_t SftpAttributesToMask(TSftpAttributes attrs);
TSftpAttributes SftpMaskToAttributes(uint32_t mask);

// Days since 1899-12-30 of 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

// ---- Attributes -----------------------------------------------------------------------------------

class TSftpFileAttributes {
public:
    TSftpFileAttributes() = default;

    int64_t Size() const { return FSize; }
    void SetSize(int64_t v) { FSize = v; }
    int64_t AllocationSize() const { return FAllocationSize; }
    void SetAllocationSize(int64_t v) { FAllocationSize = v; }
    int32_t UID() const { return FUID; }
    void SetUID(int32_t v) { FUID = v; }
    int32_t GID() const { return FGID; }
    void SetGID(int32_t v) { FGID = v; }
    const std::vector<uint8_t>& Owner() const { return FOwner; }
    void SetOwner(std::vector<uint8_t> v) { FOwner = std::move(v); }
    const std::vector<uint8_t>& Group() const { return FGroup; }
    void SetGroup(std::vector<uint8_t> v) { FGroup = std::move(v); }
    TSftpAttributes IncludedAttributes() const { return FIncludedAttributes; }
    void SetIncludedAttributes(TSftpAttributes v) { FIncludedAttributes = v; }
    bool IsAttributeIncluded(TSftpAttribute a) const { return FIncludedAttributes.Contains(a); }
    void Include(TSftpAttribute a) { FIncludedAttributes.Include(a); }
    uint32_t ACLFlags() const { return FACLFlags; }
    void SetACLFlags(uint32_t v) { FACLFlags = v; }
    uint32_t AttribBits() const { return FAttribBits; }
    void SetAttribBits(uint32_t v) { FAttribBits = v; }
    uint32_t AttribBitsValid() const { return FAttribBitsValid; }
    void SetAttribBitsValid(uint32_t v) { FAttribBitsValid = v; }
    uint8_t FileTypeByte() const { return FFileType; }
    void SetFileTypeByte(uint8_t v) { FFileType = v; }
    uint32_t Permissions() const { return FPermissions; }
    void SetPermissions(uint32_t v) { FPermissions = v; }
    TSftpTextHint TextHint() const { return FTextHint; }
    void SetTextHint(TSftpTextHint v) { FTextHint = v; }
    const std::string& MimeType() const { return FMimeType; }
    void SetMimeType(std::string v) { FMimeType = std::move(v); }
    uint32_t LinkCount() const { return FLinkCount; }
    void SetLinkCount(uint32_t v) { FLinkCount = v; }
    const std::string& UntranslatedName() const { return FUntranslatedName; }
    void SetUntranslatedName(std::string v) { FUntranslatedName = std::move(v); }

    // Raw times: whole seconds since 1970-01-01 00:00 UTC and their nanoseconds.
    int64_t ATimeInt64() const { return FATime; }
    void SetATimeInt64(int64_t v) { FATime = v; }
    int64_t MTimeInt64() const { return FMTime; }
    void SetMTimeInt64(int64_t v) { FMTime = v; }
    int64_t CTimeInt64() const { return FCTime; }
    void SetCTimeInt64(int64_t v) { FCTime = v; }
    int64_t CATimeInt64() const { return FCATime; }
    void SetCATimeInt64(int64_t v) { FCATime = v; }
    uint32_t ATimeMS() const { return FATimeMS; }
    void SetATimeMS(uint32_t v) { FATimeMS = v; }
    uint32_t MTimeMS() const { return FMTimeMS; }
    void SetMTimeMS(uint32_t v) { FMTimeMS = v; }
    uint32_t CTimeMS() const { return FCTimeMS; }
    void SetCTimeMS(uint32_t v) { FCTimeMS = v; }
    uint32_t CATimeMS() const { return FCATimeMS; }
    void SetCATimeMS(uint32_t v) { FCATimeMS = v; }

    // Date-times as days since 1899-12-30 UTC (time of day as the fraction).
    double ATime() const { return TimeToDays(FATime, FATimeMS); }
    void SetATime(double days) { DaysToTime(days, FATime, FATimeMS); }
    double MTime() const { return TimeToDays(FMTime, FMTimeMS); }
    void SetMTime(double days) { DaysToTime(days, FMTime, FMTimeMS); }
    double CTime() const { return TimeToDays(FCTime, FCTimeMS); }
    void SetCTime(double days) { DaysToTime(days, FCTime, FCTimeMS); }
    double CATime() const { return TimeToDays(FCATime, FCATimeMS); }
    void SetCATime(double days) { DaysToTime(days, FCATime, FCATimeMS); }
    // Seconds rounded by their nanoseconds (half a second and more counts up).
    int64_t ATimeSeconds() const { return RoundedSeconds(FATime, FATimeMS); }
    int64_t MTimeSeconds() const { return RoundedSeconds(FMTime, FMTimeMS); }
    int64_t CTimeSeconds() const { return RoundedSeconds(FCTime, FCTimeMS); }
    int64_t CATimeSeconds() const { return RoundedSeconds(FCATime, FCATimeMS); }
    uint32_t ATimeCardinal() const { return uint32_t(FATime); }
    void SetATimeCardinal(uint32_t v) { FATime = v; }
    uint32_t MTimeCardinal() const { return uint32_t(FMTime); }
    void SetMTimeCardinal(uint32_t v) { FMTime = v; }
    uint32_t CTimeCardinal() const { return uint32_t(FCTime); }
    void SetCTimeCardinal(uint32_t v) { FCTime = v; }
    uint32_t CATimeCardinal() const { return uint32_t(FCATime); }
    void SetCATimeCardinal(uint32_t v) { FCATime = v; }

    // Permission bits.
    bool UserRead() const { return Bit(0x100); }
    void SetUserRead(bool on) { SetBit(0x100, on); }
    bool UserWrite() const { return Bit(0x80); }
    void SetUserWrite(bool on) { SetBit(0x80, on); }
    bool UserExecute() const { return Bit(0x40); }
    void SetUserExecute(bool on) { SetBit(0x40, on); }
    bool GroupRead() const { return Bit(0x20); }
    void SetGroupRead(bool on) { SetBit(0x20, on); }
    bool GroupWrite() const { return Bit(0x10); }
    void SetGroupWrite(bool on) { SetBit(0x10, on); }
    bool GroupExecute() const { return Bit(0x8); }
    void SetGroupExecute(bool on) { SetBit(0x8, on); }
    bool OtherRead() const { return Bit(0x4); }
    void SetOtherRead(bool on) { SetBit(0x4, on); }
    bool OtherWrite() const { return Bit(0x2); }
    void SetOtherWrite(bool on) { SetBit(0x2, on); }
    bool OtherExecute() const { return Bit(0x1); }
    void SetOtherExecute(bool on) { SetBit(0x1, on); }
    bool UIDBit() const { return Bit(0x800); }
    void SetUIDBit(bool on) { SetBit(0x800, on); }
    bool GIDBit() const { return Bit(0x400); }
    void SetGIDBit(bool on) { SetBit(0x400, on); }
    bool StickyBit() const { return Bit(0x200); }
    void SetStickyBit(bool on) { SetBit(0x200, on); }

    bool Directory() const;
    void SetDirectory(bool on);
    TSftpFileType FileType() const;
    void SetFileType(TSftpFileType t);

    // Access-control entries.
    size_t ACECount() const { return FACEs.size(); }
    size_t AddACE();
    void RemoveACE(size_t index);
    void ClearACEs() { FACEs.clear(); }
    TSftpACE* GetACE(size_t index) { return index < FACEs.size() ? &FACEs[index] : nullptr; }
    const TSftpACE* GetACE(size_t index) const { return index < FACEs.size() ? &FACEs[index] : nullptr; }

    // Extended pairs.
    size_t ExtendedAttributeCount() const { return FExtendedAttributes.size(); }
    size_t AddExtendedAttribute();
    void RemoveExtendedAttribute(size_t index);
    void ClearExtendedAttributes() { FExtendedAttributes.clear(); }
    TSftpExtendedAttribute* GetExtendedAttribute(size_t index) {
        return index < FExtendedAttributes.size() ? &FExtendedAttributes[index] : nullptr;
    }
    const TSftpExtendedAttribute* GetExtendedAttribute(size_t index) const {
        return index < FExtendedAttributes.size() ? &FExtendedAttributes[index] : nullptr;
    }

    // Copies every field except ACLFlags into `other` (nothing for null).
    void CopyTo(TSftpFileAttributes* other) const;
    // Back to a freshly created record (keeps the lists' storage).
    void Clear();

    // Encodings: the block for `version` (3 to 6; below 3 counts as 3).
    std::vector<uint8_t> SaveToBuffer(int version) const;
    void WriteTo(TSftpWriter& w, int version) const;
    // Decodes a block; returns the bytes consumed. Throws ESFTPError ("Invalid
    // size", "Invalid Packet") for a malformed block.
    size_t LoadFromBuffer(std::span<const uint8_t> buffer, int version);
    void ReadFrom(TSftpReader& r, int version);
    // The block of a reply that carries no attributes.
    static void WriteEmpty(TSftpWriter& w, int version);

    // Days since 1899-12-30 and back, for any seconds/nanoseconds pair.
    static double TimeToDays(int64_t seconds, uint32_t nanoseconds, bool subSeconds);
    static void DaysToTime(double days, int64_t& seconds, uint32_t& nanoseconds);
    static int64_t RoundedSeconds(int64_t seconds, uint32_t nanoseconds) {
        return seconds + ((nanoseconds % 1000000000u) >= 500000000u ? 1 : 0);
    }

private:
    double TimeToDays(int64_t seconds, uint32_t ns) const {
        return TimeToDays(seconds, ns, IsAttributeIncluded(TSftpAttribute::saSubSeconds));
    }
    bool Bit(uint32_t b) const { return (FPermissions & b) != 0; }
    void SetBit(uint32_t b, bool on) { FPermissions = on ? (FPermissions | b) : (FPermissions & ~b); }
    void WriteTime(TSftpWriter& w, int64_t seconds, uint32_t ns) const;
    void WriteV3(TSftpWriter& w) const;
    void WriteV4(TSftpWriter& w, int version) const;
    void ReadV3(TSftpReader& r);
    void ReadV4(TSftpReader& r, int version);

    int64_t FSize = 0;
    int64_t FAllocationSize = 0;
    std::vector<uint8_t> FOwner, FGroup;
    int32_t FUID = 0, FGID = 0;
    int64_t FATime = 0, FMTime = 0, FCTime = 0, FCATime = 0;
    TSftpAttributes FIncludedAttributes;
    std::vector<TSftpExtendedAttribute> FExtendedAttributes;
    std::vector<TSftpACE> FACEs;
    uint32_t FACLFlags = 0;
    uint32_t FAttribBits = 0, FAttribBitsValid = 0;
    uint32_t FATimeMS = 0, FCTimeMS = 0, FCATimeMS = 0;
    uint8_t FFileType = 0;
    uint32_t FMTimeMS = 0;
    uint32_t FPermissions = 0;
    TSftpTextHint FTextHint = TSftpTextHint::thKnownText;
    std::string FMimeType;
    uint32_t FLinkCount = 0;
    std::string FUntranslatedName;
};

// ---- Directory entry ----------------------------------------------------------------------------

class TSftpFileInfo {
public:
    const std::string& Name() const { return FName; }
    void SetName(std::string v) { FName = std::move(v); }
    const std::string& LongName() const { return FLongName; }
    void SetLongName(std::string v) { FLongName = std::move(v); }
    const std::string& Path() const { return FPath; }
    void SetPath(std::string v) { FPath = std::move(v); }
    TSftpFileAttributes& Attributes() { return FAttributes; }
    const TSftpFileAttributes& Attributes() const { return FAttributes; }

    // Copies the three texts and the attributes.
    void CopyTo(TSftpFileInfo* other) const;
    // Empty texts, nothing included, type ftUnknown.
    void Clear();

private:
    std::string FName, FLongName, FPath;
    TSftpFileAttributes FAttributes;
};

}  // namespace pellbox

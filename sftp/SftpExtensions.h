#pragma once
// The SFTP extension records: the pairs the server announces in VERSION
// ("newline", "supported"/"supported2", "versions", "filename-charset",
// "vendor-id"), the request records of the extended requests the engine parses
// (version-select, filename-translation-control, check-file, copy-file,
// copy-data, vendor-id) and the reply records (check-file, space-available,
// statvfs@openssh.com). Each record reads and writes both directions, so a
// client can use the same classes.

#include <cstdint>
#include <string>
#include <vector>

#include "sftp/SftpAttributes.h"
#include "sftp/SftpCommon.h"

namespace pellbox {

// ---- Pairs of VERSION --------------------------------------------------------------------------

class TSftpNewlineExtension : public TSftpExtendedAttribute {
public:
    const std::vector<uint8_t>& Newline() const { return FNewline; }
    void SetNewline(std::vector<uint8_t> v) { FNewline = std::move(v); }
    bool LoadFromBuffer() override;
    void SaveToBuffer() override;

private:
    std::vector<uint8_t> FNewline{13, 10};
};

class TSftpSupportedExtension : public TSftpExtendedAttribute {
public:
    TSftpSupportedExtension() { FillDefault(); }
    // What this server announces.
    void FillDefault();

    TSftpAttributes SupportedAttributes;
    uint32_t SupportedAttribBits = 0;
    TSftpFileOpenAccess SupportedAccessModes;
    TSftpFileOpenModes SupportedOpenModes;
    uint32_t SupportedAccessMask = 0;
    uint32_t MaxReadSize = 0;
    std::vector<std::string> SupportedAttrExtensions;
    std::vector<std::string> SupportedExtensions;
    uint16_t SupportedOpenBlockVector = 0;
    uint16_t SupportedBlockVector = 0;
    // 0: written as nothing; 1: "supported"; 2: "supported2".
    int Version = 1;

    bool LoadFromBuffer() override;
    void SaveToBuffer() override;
};

class TSftpVersionsExtension : public TSftpExtendedAttribute {
public:
    TSftpVersions Versions = kSftpAllVersions;
    // "3,4,5,6" for versions 3 to 6; version 0 is never listed.
    std::string VersionsStr() const;
    bool LoadFromBuffer() override;
    void SaveToBuffer() override;
};

class TSftpFilenameCharsetExtension : public TSftpExtendedAttribute {
public:
    std::string Charset;
    bool LoadFromBuffer() override;
    void SaveToBuffer() override;
};

class TSftpVendorIDExtension : public TSftpExtendedAttribute {
public:
    // The build's own identification.
    TSftpVendorIDExtension();
    std::string VendorName;
    std::string ProductName;
    std::string ProductVersion;
    int64_t BuildNumber = 0;
    bool LoadFromBuffer() override;
    void SaveToBuffer() override;
};

class TSftpVersionSelectExtension : public TSftpExtendedAttribute {
public:
    int Version = 0;
    bool LoadFromBuffer() override;
    void SaveToBuffer() override;
};

class TSftpFilenameTranslationExtension : public TSftpExtendedAttribute {
public:
    bool DoTranslate = false;
    bool LoadFromBuffer() override;
    void SaveToBuffer() override;
};

// ---- Request records ---------------------------------------------------------------------------

class TSftpCheckFileExtension : public TSftpExtendedAttribute {
public:
    std::string Name;
    std::vector<uint8_t> Handle;
    std::string HashAlgorithms = "md5,sha1,sha224,sha256,sha384,sha512,crc32";
    int64_t StartOffset = 0;
    int64_t DataLength = 0;
    uint32_t BlockSize = 0;
    bool LoadFromBuffer() override;
    void SaveToBuffer() override;
};

class TSftpCopyFileExtension : public TSftpExtendedAttribute {
public:
    std::string Source;
    std::string Destination;
    bool Overwrite = false;
    bool LoadFromBuffer() override;
    void SaveToBuffer() override;
};

// copy-data: string read-from-handle, uint64 read-from-offset, uint64
// read-data-length (0: to the end of the file), string write-to-handle,
// uint64 write-to-offset.
class TSftpCopyDataExtension : public TSftpExtendedAttribute {
public:
    std::vector<uint8_t> ReadHandle;
    int64_t ReadOffset = 0;
    std::vector<uint8_t> WriteHandle;
    int64_t WriteOffset = 0;
    int64_t DataLength = 0;
    bool LoadFromBuffer() override;
    void SaveToBuffer() override;
};

// ---- Reply records ------------------------------------------------------------------------------

class TSftpExtendedReply {
public:
    virtual ~TSftpExtendedReply() = default;
    std::vector<uint8_t> ReplyData;
    bool UseUTF8 = true;
    std::string RemoteCharset;
    // Parses ReplyData (the client side); false when malformed.
    virtual bool LoadFromBuffer() { return false; }
    // Fills ReplyData.
    virtual void SaveToBuffer() { ReplyData.clear(); }
    // SaveToBuffer, then ReplyData; nothing when SaveToBuffer fails.
    std::vector<uint8_t> Write();
};

// Identifiers of the hash algorithms of check-file replies.
namespace sftphash {
constexpr int kMD5 = 28930, kSHA1 = 28929, kSHA224 = 28935, kSHA256 = 28932, kSHA384 = 28933, kSHA512 = 28934,
              kCRC32 = 28938;
}  // namespace sftphash
// Wire name of an algorithm identifier (empty when unknown), its digest size
// (0 when unknown), and the identifier of a wire name (0 when unknown).
std::string SftpHashName(int algorithm);
size_t SftpHashSize(int algorithm);
int SftpHashByName(std::string_view name);

class TSftpCheckFileReply : public TSftpExtendedReply {
public:
    int HashAlgorithm = 0;
    std::vector<std::vector<uint8_t>> Hashes;
    size_t HashSize() const { return SftpHashSize(HashAlgorithm); }
    bool LoadFromBuffer() override;
    void SaveToBuffer() override;
};

class TSftpSpaceAvailableReply : public TSftpExtendedReply {
public:
    int64_t BytesOnDevice = 0;
    int64_t UnusedBytesOnDevice = 0;
    int64_t BytesAvailableToUser = 0;
    int64_t UnusedBytesAvailableToUser = 0;
    uint32_t BytesPerAllocationUnit = 0;
    bool LoadFromBuffer() override;
    void SaveToBuffer() override;
};

class TSftpStatVFSReply : public TSftpExtendedReply {
public:
    uint64_t BSize = 0, FRSize = 0, Blocks = 0, BFree = 0, BAvail = 0, Files = 0, FFree = 0, FAvail = 0, FSid = 0,
             Flag = 0, Namemax = 0;
    bool LoadFromBuffer() override;
    void SaveToBuffer() override;
};

// Open modes and access items as the version 5 open-flags word, and back.
uint32_t SftpOpenModesToFlags(TSftpFileOpenModes modes, TSftpFileOpenAccess access);
void SftpFlagsToOpenModes(uint32_t flags, TSftpFileOpenModes& modes, TSftpFileOpenAccess& access);

}  // namespace pellbox

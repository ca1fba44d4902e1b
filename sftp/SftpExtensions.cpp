#include "sftp/SftpExtensions.h"

#include <algorithm>

#ifndef PELLBOX_VERSION
#define PELLBOX_VERSION "0.0.0"
#endif
#ifndef PELLBOX_BUILD_NUMBER
#define PELLBOX_BUILD_NUMBER 0
#endif

namespace pellbox {

namespace {

using M = TSftpFileOpenMode;
using F = TSftpFileOpenAccessItem;

// Runs a parser over ExtData; a short or malformed field makes it false.
template <typename Fn>
bool Parse(const std::vector<uint8_t>& data, Fn&& fn) {
    try {
        TSftpReader r(data);
        return fn(r);
    } catch (const ESFTPError&) {
        return false;
    }
}

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

// ---- Open flags word ------------------------------------------------------------------------------

uint32_t SftpOpenModesToFlags(TSftpFileOpenModes modes, TSftpFileOpenAccess access) {
    uint32_t flags;
    if (modes.Contains(M::fmCreate) && modes.Contains(M::fmTruncate))
        flags = 1;  // create or truncate
    else if (modes.Contains(M::fmOpenOrCreate))
        flags = 3;
    else if (modes.Contains(M::fmTruncate))
        flags = 4;  // truncate existing
    else if (modes.Contains(M::fmCreate))
        flags = 0;  // create new
    else
        flags = 2;  // open existing
    if (modes.Contains(M::fmAppend)) flags |= 0x8;
    if (modes.Contains(M::fmAppendAtomic)) flags |= 0x10;
    if (modes.Contains(M::fmText)) flags |= 0x20;
    if (access.Contains(F::faReadLock)) flags |= 0x40;
    if (access.Contains(F::faWriteLock)) flags |= 0x80;
    if (access.Contains(F::faDeleteLock)) flags |= 0x100;
    if (access.Contains(F::faBlockAdvisory)) flags |= 0x200;
    if (modes.Contains(M::fmNoFollow)) flags |= 0x400;
    if (modes.Contains(M::fmDeleteOnClose)) flags |= 0x800;
    return flags;
}

void SftpFlagsToOpenModes(uint32_t flags, TSftpFileOpenModes& modes, TSftpFileOpenAccess& access) {
    switch (flags & 7) {
        case 0: modes.Include(M::fmCreate); break;
        case 1:
            modes.Include(M::fmCreate);
            modes.Include(M::fmTruncate);
            break;
        case 3: modes.Include(M::fmOpenOrCreate); break;
        case 4: modes.Include(M::fmTruncate); break;
        default: break;
    }
    if (flags & 0x8) modes.Include(M::fmAppend);
    if (flags & 0x10) modes.Include(M::fmAppendAtomic);
    if (flags & 0x20) modes.Include(M::fmText);
    if (flags & 0x40) access.Include(F::faReadLock);
    if (flags & 0x80) access.Include(F::faWriteLock);
    if (flags & 0x100) access.Include(F::faDeleteLock);
    if (flags & 0x200) access.Include(F::faBlockAdvisory);
    if (flags & 0x400) modes.Include(M::fmNoFollow);
    if (flags & 0x800) modes.Include(M::fmDeleteOnClose);
}

// ---- newline -----------------------------------------------------------------------------------------

bool TSftpNewlineExtension::LoadFromBuffer() {
    if (!TypeIs("newline")) return false;
    FNewline = FExtData;
    return true;
}

void TSftpNewlineExtension::SaveToBuffer() {
    SetType("newline");
    FExtData = FNewline;
}

// ---- supported / supported2 ------------------------------------------------------------------------

void TSftpSupportedExtension::FillDefault() {
    SupportedAttributes = kSftpAllAttributes;
    SupportedAttribBits = 0xFFF;
    SupportedOpenModes = TSftpFileOpenModes::FromBits((1u << 11) - 1);
    SupportedAccessModes = TSftpFileOpenAccess::FromBits(0xF);
    SupportedAccessMask = 0x1F01FF;
    MaxReadSize = 0;
    SupportedOpenBlockVector = 0xFFFF;
    SupportedBlockVector = 0xFFFF;
    SupportedAttrExtensions.clear();
    // Only names a client can send as an extended request ("newline" is a
    // pair of VERSION, not a request).
    SupportedExtensions = {"version-select",  "filename-translation-control", "text-seek",       "vendor-id",
                           "check-file",      "space-available",              "home-directory",  "copy-file",
                           "copy-data",       "get-temp-folder",              "make-temp-folder", "statvfs@openssh.com",
                           "posix-rename@openssh.com"};
}

bool TSftpSupportedExtension::LoadFromBuffer() {
    int version;
    if (TypeIs("supported"))
        version = 1;
    else if (TypeIs("supported2"))
        version = 2;
    else
        return false;
    if (FExtData.size() < (version == 1 ? 24u : 32u)) return false;
    return Parse(FExtData, [&](TSftpReader& r) {
        SupportedAttributes = SftpMaskToAttributes(r.ReadUInt32());
        SupportedAttribBits = r.ReadUInt32();
        TSftpFileOpenModes modes;
        TSftpFileOpenAccess access;
        SftpFlagsToOpenModes(r.ReadUInt32(), modes, access);
        SupportedOpenModes = modes;
        SupportedAccessModes = access;
        SupportedAccessMask = r.ReadUInt32();
        MaxReadSize = r.ReadUInt32();
        SupportedAttrExtensions.clear();
        SupportedExtensions.clear();
        if (version == 2) {
            auto vectors = r.ReadBytes(4);
            SupportedOpenBlockVector = uint16_t((vectors[0] << 8) | vectors[1]);
            SupportedBlockVector = uint16_t((vectors[2] << 8) | vectors[3]);
            const uint32_t attrCount = r.ReadUInt32();
            for (uint32_t i = 0; i < attrCount; ++i) SupportedAttrExtensions.push_back(r.ReadLatin1());
            const uint32_t extCount = r.ReadUInt32();
            for (uint32_t i = 0; i < extCount; ++i) SupportedExtensions.push_back(r.ReadLatin1());
        } else {
            while (!r.AtEnd()) SupportedExtensions.push_back(r.ReadLatin1());
        }
        Version = version;
        return true;
    });
}

void TSftpSupportedExtension::SaveToBuffer() {
    if (Version != 1 && Version != 2) throw ESFTPError("No supported record to write");
    SetType(Version == 1 ? "supported" : "supported2");
    FExtData.clear();
    TSftpWriter w(FExtData);
    w.WriteUInt32(SftpAttributesToMask(SupportedAttributes))
        .WriteUInt32(SupportedAttribBits)
        .WriteUInt32(SftpOpenModesToFlags(SupportedOpenModes, SupportedAccessModes))
        .WriteUInt32(SupportedAccessMask)
        .WriteUInt32(MaxReadSize);
    if (Version == 2) {
        w.WriteUInt16(SupportedOpenBlockVector).WriteUInt16(SupportedBlockVector);
        w.WriteUInt32(uint32_t(SupportedAttrExtensions.size()));
        for (const auto& e : SupportedAttrExtensions) w.WriteLatin1(e);
        w.WriteUInt32(uint32_t(SupportedExtensions.size()));
    }
    for (const auto& e : SupportedExtensions) w.WriteLatin1(e);
}

// ---- versions ------------------------------------------------------------------------------------------

std::string TSftpVersionsExtension::VersionsStr() const {
    std::string out;
    for (int v = 1; v <= 6; ++v) {
        if (!(Versions & SftpVersionBit(v))) continue;
        if (!out.empty()) out += ',';
        out += char('0' + v);
    }
    return out;
}

bool TSftpVersionsExtension::LoadFromBuffer() {
    if (!TypeIs("versions")) return false;
    TSftpVersions versions = 0;
    for (const auto& name : SplitNameList(Latin1ToText(FExtData))) {
        if (name.size() != 1 || name[0] < '0' || name[0] > '6') continue;
        versions |= SftpVersionBit(name[0] - '0');
    }
    Versions = versions;
    return true;
}

void TSftpVersionsExtension::SaveToBuffer() {
    SetType("versions");
    FExtData = Bytes(VersionsStr());
}

// ---- filename-charset ------------------------------------------------------------------------------

bool TSftpFilenameCharsetExtension::LoadFromBuffer() {
    if (!TypeIs("filename-charset")) return false;
    Charset = Latin1ToText(FExtData);
    return true;
}

void TSftpFilenameCharsetExtension::SaveToBuffer() {
    SetType("filename-charset");
    FExtData = Bytes(TextToLatin1(Charset));
}

// ---- vendor-id -------------------------------------------------------------------------------------------

TSftpVendorIDExtension::TSftpVendorIDExtension()
    : VendorName("Quorvex.me"), ProductName("Pellbox!"), ProductVersion(PELLBOX_VERSION),
      BuildNumber(PELLBOX_BUILD_NUMBER) {}

bool TSftpVendorIDExtension::LoadFromBuffer() {
    if (!TypeIs("vendor-id") || FExtData.size() < 20) return false;
    return Parse(FExtData, [&](TSftpReader& r) {
        std::string vendor = r.ReadName(Codec());
        std::string product = r.ReadName(Codec());
        std::string version = r.ReadName(Codec());
        BuildNumber = r.ReadInt64();
        VendorName = std::move(vendor);
        ProductName = std::move(product);
        ProductVersion = std::move(version);
        return true;
    });
}

void TSftpVendorIDExtension::SaveToBuffer() {
    SetType("vendor-id");
    FExtData.clear();
    TSftpWriter w(FExtData);
    w.WriteName(VendorName, Codec()).WriteName(ProductName, Codec()).WriteName(ProductVersion, Codec());
    w.WriteUInt64(uint64_t(BuildNumber));
}

// ---- version-select and filename-translation-control ------------------------------------------

bool TSftpVersionSelectExtension::LoadFromBuffer() {
    if (!TypeIs("version-select")) return false;
    return Parse(FExtData, [&](TSftpReader& r) {
        auto s = r.ReadStringBytes();
        if (s.size() != 1 || s[0] < '1' || s[0] > '6') return false;
        Version = s[0] - '0';
        return true;
    });
}

void TSftpVersionSelectExtension::SaveToBuffer() {
    SetType("version-select");
    FExtData.clear();
    TSftpWriter(FExtData).WriteString(std::to_string(Version));
}

bool TSftpFilenameTranslationExtension::LoadFromBuffer() {
    if (!TypeIs("filename-translation-control")) return false;
    TSftpReader r(FExtData);
    DoTranslate = r.ReadBoolean();
    return true;
}

void TSftpFilenameTranslationExtension::SaveToBuffer() {
    SetType("filename-translation-control");
    FExtData.assign(1, DoTranslate ? 1 : 0);
}

// ---- check-file ----------------------------------------------------------------------------------------

bool TSftpCheckFileExtension::LoadFromBuffer() {
    const bool byHandle = TypeIs("check-file-handle");
    if ((!byHandle && !TypeIs("check-file-name")) || FExtData.size() < 28) return false;
    return Parse(FExtData, [&](TSftpReader& r) {
        if (byHandle) {
            Handle = r.ReadStringVector();
            Name.clear();
        } else {
            Name = r.ReadName(Codec());
            Handle.clear();
        }
        HashAlgorithms = r.ReadLatin1();
        StartOffset = r.ReadInt64();
        DataLength = r.ReadInt64();
        BlockSize = r.ReadUInt32();
        return true;
    });
}

void TSftpCheckFileExtension::SaveToBuffer() {
    FExtData.clear();
    TSftpWriter w(FExtData);
    if (Handle.empty()) {
        SetType("check-file-name");
        w.WriteName(Name, Codec());
    } else {
        SetType("check-file-handle");
        w.WriteString(Handle);
    }
    w.WriteLatin1(HashAlgorithms).WriteUInt64(uint64_t(StartOffset)).WriteUInt64(uint64_t(DataLength));
    w.WriteUInt32(BlockSize);
}

// ---- copy-file and copy-data ------------------------------------------------------------------------

bool TSftpCopyFileExtension::LoadFromBuffer() {
    if (!TypeIs("copy-file")) return false;
    return Parse(FExtData, [&](TSftpReader& r) {
        Source = r.ReadName(Codec());
        Destination = r.ReadName(Codec());
        Overwrite = r.ReadBoolean();
        return true;
    });
}

void TSftpCopyFileExtension::SaveToBuffer() {
    SetType("copy-file");
    FExtData.clear();
    TSftpWriter(FExtData).WriteName(Source, Codec()).WriteName(Destination, Codec()).WriteBoolean(Overwrite);
}

bool TSftpCopyDataExtension::LoadFromBuffer() {
    if (!TypeIs("copy-data")) return false;
    return Parse(FExtData, [&](TSftpReader& r) {
        ReadHandle = r.ReadStringVector();
        ReadOffset = r.ReadInt64();
        DataLength = r.ReadInt64();
        WriteHandle = r.ReadStringVector();
        WriteOffset = r.ReadInt64();
        return true;
    });
}

void TSftpCopyDataExtension::SaveToBuffer() {
    SetType("copy-data");
    FExtData.clear();
    TSftpWriter(FExtData)
        .WriteString(ReadHandle)
        .WriteUInt64(uint64_t(ReadOffset))
        .WriteUInt64(uint64_t(DataLength))
        .WriteString(WriteHandle)
        .WriteUInt64(uint64_t(WriteOffset));
}

// ---- Replies ---------------------------------------------------------------------------------------------

std::vector<uint8_t> TSftpExtendedReply::Write() {
    try {
        SaveToBuffer();
    } catch (const std::runtime_error&) {
        return {};
    }
    return ReplyData;
}

namespace {
struct THashEntry {
    const char* Name;
    int Id;
    size_t Size;
};
const THashEntry kHashes[] = {
    {"md5", sftphash::kMD5, 16},       {"sha1", sftphash::kSHA1, 20},     {"sha224", sftphash::kSHA224, 28},
    {"sha256", sftphash::kSHA256, 32}, {"sha384", sftphash::kSHA384, 48}, {"sha512", sftphash::kSHA512, 64},
    {"crc32", sftphash::kCRC32, 4},
};
const THashEntry* FindHash(int id) {
    for (const auto& h : kHashes)
        if (h.Id == id) return &h;
    return nullptr;
}
}  // namespace

std::string SftpHashName(int algorithm) {
    const auto* h = FindHash(algorithm);
    return h ? h->Name : "";
}

size_t SftpHashSize(int algorithm) {
    const auto* h = FindHash(algorithm);
    return h ? h->Size : 0;
}

int SftpHashByName(std::string_view name) {
    for (const auto& h : kHashes)
        if (name == h.Name) return h.Id;
    return 0;
}

bool TSftpCheckFileReply::LoadFromBuffer() {
    if (ReplyData.size() < 4) return false;
    return Parse(ReplyData, [&](TSftpReader& r) {
        const int id = SftpHashByName(r.ReadLatin1());
        if (id == 0) return false;
        const size_t size = SftpHashSize(id);
        auto rest = r.ReadRest();
        if (rest.size() % size != 0) return false;
        HashAlgorithm = id;
        Hashes.clear();
        for (size_t at = 0; at < rest.size(); at += size) Hashes.emplace_back(rest.begin() + at, rest.begin() + at + size);
        return true;
    });
}

void TSftpCheckFileReply::SaveToBuffer() {
    ReplyData.clear();
    const auto* h = FindHash(HashAlgorithm);
    if (!h) return;
    TSftpWriter w(ReplyData);
    w.WriteString(std::string_view(h->Name));
    for (const auto& digest : Hashes) {
        auto room = w.Room(h->Size);
        std::fill(room.begin(), room.end(), uint8_t(0));
        std::copy_n(digest.begin(), std::min(digest.size(), h->Size), room.begin());
        w.Skip(h->Size);
    }
}

bool TSftpSpaceAvailableReply::LoadFromBuffer() {
    if (ReplyData.size() < 36) return false;
    return Parse(ReplyData, [&](TSftpReader& r) {
        BytesOnDevice = r.ReadInt64();
        UnusedBytesOnDevice = r.ReadInt64();
        BytesAvailableToUser = r.ReadInt64();
        UnusedBytesAvailableToUser = r.ReadInt64();
        BytesPerAllocationUnit = r.ReadUInt32();
        return true;
    });
}

void TSftpSpaceAvailableReply::SaveToBuffer() {
    ReplyData.clear();
    TSftpWriter(ReplyData)
        .WriteUInt64(uint64_t(BytesOnDevice))
        .WriteUInt64(uint64_t(UnusedBytesOnDevice))
        .WriteUInt64(uint64_t(BytesAvailableToUser))
        .WriteUInt64(uint64_t(UnusedBytesAvailableToUser))
        .WriteUInt32(BytesPerAllocationUnit);
}

bool TSftpStatVFSReply::LoadFromBuffer() {
    if (ReplyData.size() < 88) return false;
    return Parse(ReplyData, [&](TSftpReader& r) {
        for (uint64_t* v : {&BSize, &FRSize, &Blocks, &BFree, &BAvail, &Files, &FFree, &FAvail, &FSid, &Flag, &Namemax})
            *v = r.ReadUInt64();
        return true;
    });
}

void TSftpStatVFSReply::SaveToBuffer() {
    ReplyData.clear();
    TSftpWriter w(ReplyData);
    for (uint64_t v : {BSize, FRSize, Blocks, BFree, BAvail, Files, FFree, FAvail, FSid, Flag, Namemax}) w.WriteUInt64(v);
}

}  // namespace pellbox

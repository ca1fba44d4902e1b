#pragma once
// What every part of the SFTP engine shares: protocol versions, packet types,
// status codes and the engine's own messages, the sets of open modes, access
// items, rename flags and attributes, the engine's limits and its error class.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "crypto/PellboxError.h"

namespace pellbox {

// ---- Sets over small enumerations ---------------------------------------------------

// A set of enumeration values 0 to 31, one bit per value.
template <typename E>
class TSftpSet {
public:
    constexpr TSftpSet() = default;
    constexpr TSftpSet(std::initializer_list<E> items) {
        for (E e : items) Include(e);
    }
    static constexpr TSftpSet FromBits(uint32_t bits) {
        TSftpSet s;
        s.FBits = bits;
        return s;
    }
    constexpr uint32_t Bits() const { return FBits; }
    constexpr bool Contains(E e) const { return (FBits >> unsigned(e)) & 1u; }
    constexpr void Include(E e) { FBits |= 1u << unsigned(e); }
    constexpr void Exclude(E e) { FBits &= ~(1u << unsigned(e)); }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr void Clear() { FBits = 0; }
    friend constexpr bool operator==(TSftpSet a, TSftpSet b) { return a.FBits == b.FBits; }

private:
    uint32_t FBits = 0;
};

// ---- Versions ---------------------------------------------------------------------------

enum class TSftpVersion : uint8_t { sbSFTP0 = 0, sbSFTP1, sbSFTP2, sbSFTP3, sbSFTP4, sbSFTP5, sbSFTP6 };
// Set of versions: bit n stands for version n. 127 is every version, 120 versions 3 to 6.
using TSftpVersions = uint8_t;
constexpr TSftpVersions kSftpAllVersions = 0x7F;
constexpr TSftpVersions kSftpVersions3To6 = 0x78;
constexpr TSftpVersions SftpVersionBit(int version) { return TSftpVersions(1u << version); }

// ---- Packet types -----------------------------------------------------------------------

namespace sftp {
constexpr uint8_t kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLStat = 7,
                  kFStat = 8, kSetStat = 9, kFSetStat = 10, kOpenDir = 11, kReadDir = 12, kRemove = 13,
                  kMkDir = 14, kRmDir = 15, kRealPath = 16, kStat = 17, kRename = 18, kReadLink = 19,
                  kSymLink = 20, kLink = 21, kBlock = 22, kUnblock = 23;
constexpr uint8_t kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105;
constexpr uint8_t kExtended = 200, kExtendedReply = 201;
}  // namespace sftp

// ---- Status codes and the engine's messages -------------------------------------------

constexpr int SSH_FX_OK = 0;
constexpr int SSH_FX_EOF = 1;
constexpr int SSH_FX_NO_SUCH_FILE = 2;
constexpr int SSH_FX_PERMISSION_DENIED = 3;
constexpr int SSH_FX_FAILURE = 4;
constexpr int SSH_FX_BAD_MESSAGE = 5;
constexpr int SSH_FX_OP_UNSUPPORTED = 8;
constexpr int SSH_FX_INVALID_HANDLE = 9;
constexpr int SSH_FX_NO_SUCH_PATH = 10;
constexpr int SSH_FX_FILE_ALREADY_EXISTS = 11;
constexpr int SSH_FX_WRITE_PROTECT = 12;
constexpr int SSH_FX_NO_MEDIA = 13;
constexpr int SSH_FX_NO_SPACE_ON_FILESYSTEM = 14;
constexpr int SSH_FX_QUOTA_EXCEEDED = 15;
constexpr int SSH_FX_LOCK_CONFLICT = 17;
constexpr int SSH_FX_DIR_NOT_EMPTY = 18;
constexpr int SSH_FX_NOT_A_DIRECTORY = 19;
constexpr int SSH_FX_INVALID_FILENAME = 20;
constexpr int SSH_FX_LINK_LOOP = 21;
constexpr int SSH_FX_INVALID_PARAMETER = 23;
constexpr int SSH_FX_FILE_IS_A_DIRECTORY = 24;
constexpr int SSH_FX_BYTE_RANGE_LOCK_CONFLICT = 25;
constexpr int SSH_FX_FILE_CORRUPT = 28;
constexpr int SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK = 31;
// Not SFTP status codes: the engine's own answers to refused version changes and
// malformed engine-level extension requests, sent as they are.
constexpr int kSftpUnsupportedVersion = 100;
constexpr int kSftpInvalidPacket = 101;

// The highest status code a protocol version defines: 8 in version 3, 13 in
// 4, 17 in 5, 31 in 6.
constexpr int SftpHighestStatus(int version) {
    if (version <= 3) return 8;
    if (version == 4) return 13;
    if (version == 5) return 17;
    return 31;
}

// A status as one the version defines: a code it does not know becomes the
// closest one it does (no such path: no such file; write protected:
// permission denied; anything else: failure). The engine's own answers above
// pass as they are.
constexpr int SftpStatusForVersion(int status, int version) {
    if (status <= SftpHighestStatus(version) || status == kSftpUnsupportedVersion || status == kSftpInvalidPacket)
        return status;
    if (status == SSH_FX_NO_SUCH_PATH) return SSH_FX_NO_SUCH_FILE;
    if (status == SSH_FX_WRITE_PROTECT) return SSH_FX_PERMISSION_DENIED;
    return SSH_FX_FAILURE;
}

namespace sftpmsg {
inline constexpr const char* kUnsupportedPacketType = "Unsupported packet type";
inline constexpr const char* kInvalidPacket = "Invalid packet";
inline constexpr const char* kInvalidHandle = "Invalid handle";
inline constexpr const char* kNoMoreHandles = "No more file handles available";
inline constexpr const char* kNoFiles = "No files";
inline constexpr const char* kUnsupportedValue = "Unsupported value";
inline constexpr const char* kSuccess = "Success";
inline constexpr const char* kUnsupportedExtension = "Unsupported extension";
inline constexpr const char* kUnsupported = "Unsupported";
inline constexpr const char* kCannotSeekDirectory = "Cannot seek directory";
inline constexpr const char* kInvalidPacketSize = "Invalid packet size";
inline constexpr const char* kRequestTooLong = "Request too long";
inline constexpr const char* kUnsupportedVersion = "Unsupported version";
inline constexpr const char* kInvalidSize = "Invalid size";
inline constexpr const char* kInvalidPacketAttr = "Invalid Packet";
inline constexpr const char* kInvalidNameEncoding = "Invalid file name encoding";
inline constexpr const char* kReplyTooLarge = "Reply too large";
inline constexpr const char* kEntryTooLarge = "Directory entry too large";
}  // namespace sftpmsg

// ---- Open modes, access, rename flags, realpath control --------------------------------

enum class TSftpFileOpenMode : uint8_t {
    fmRead = 0, fmWrite, fmAppend, fmCreate, fmTruncate, fmExcl, fmText, fmOpenOrCreate, fmAppendAtomic,
    fmNoFollow, fmDeleteOnClose
};
using TSftpFileOpenModes = TSftpSet<TSftpFileOpenMode>;

enum class TSftpFileOpenAccessItem : uint8_t { faReadLock = 0, faWriteLock, faDeleteLock, faBlockAdvisory };
using TSftpFileOpenAccess = TSftpSet<TSftpFileOpenAccessItem>;

enum class TSftpRenameFlag : uint8_t { rfOverwrite = 0, rfAtomic, rfNative };
using TSftpRenameFlags = TSftpSet<TSftpRenameFlag>;

enum class TSftpRealpathControl : uint8_t { rcNoCheck = 0, rcStatIf, rcStatAlways };

// What a removal request asks to remove: REMOVE a file (or a link), RMDIR a folder.
enum class TSftpRemoveKind : uint8_t { rkFile = 0, rkDirectory };

// ---- Attributes ---------------------------------------------------------------------------

enum class TSftpAttribute : uint8_t {
    saSize = 0, saOwner, saGroup, saUID, saGID, saPermissions, saATime, saMTime, saCTime, saSubSeconds,
    saAttribBits, saACL, saExtended, saCATime, saASize, saTextHint, saMimeType, saLinkCount, saUName
};
using TSftpAttributes = TSftpSet<TSftpAttribute>;
constexpr TSftpAttributes kSftpAllAttributes = TSftpAttributes::FromBits((1u << 19) - 1);

enum class TSftpFileType : uint8_t {
    ftFile = 0, ftDirectory, ftSymblink, ftSpecial, ftUnknown, ftSocket, ftCharDevice, ftBlockDevice, ftFIFO
};

enum class TSftpTextHint : uint8_t { thKnownText = 0, thGuessedText, thKnownBinary, thGuessedBinary };

// ---- Limits ---------------------------------------------------------------------------------

namespace sftplimits {
constexpr size_t kBufferSize = 132072;          // receive and send buffer, length field included
constexpr size_t kReplyBody = kBufferSize - 4;  // largest body of every reply but DATA
constexpr size_t kMaxBody = 256 * 1024;         // largest request body accepted, and largest DATA reply
constexpr size_t kMaxBuffer = kMaxBody + 4;     // what either buffer grows to at most, length field included
constexpr size_t kMaxString = 32768;            // longest string read from a request
// READ lengths are cut to this; WRITE data up to this fits one request. Both
// leave room below kMaxBody for the header and a handle (as OpenSSH's own
// server does, so its client's buffer sizes fit ours).
constexpr uint32_t kMaxReadLength = kMaxBody - 1024;
constexpr uint32_t kMaxWriteLength = kMaxBody - 1024;
// A request longer than kMaxBody is answered with a status and its body is
// dropped as it arrives, up to this length; beyond it the stream is taken as
// broken and the session ends.
constexpr uint64_t kMaxSkippedBody = 64ull << 20;
constexpr size_t kInitialHandles = 16;
constexpr size_t kHandleGrowth = 16;
constexpr size_t kMaxHandles = 128;
constexpr size_t kFileInfoCount = 64;           // directory entries per NAME reply at most
constexpr size_t kBatchEstimateLimit = 123880;  // estimated bytes after which a batch ends
}  // namespace sftplimits

// ---- Errors -------------------------------------------------------------------------------

// Raised inside the engine for malformed input ("Invalid size", "Invalid Packet");
// the engine answers the request with status 5 "Invalid packet".
class ESFTPError : public EPellboxError {
public:
    ESFTPError(int code, const std::string& text) : EPellboxError(code, text) {}
    explicit ESFTPError(const std::string& text) : EPellboxError(SSH_FX_BAD_MESSAGE, text) {}
};

}  // namespace pellbox

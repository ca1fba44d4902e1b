// The bridge's extension requests about volumes and folders: space-available
// and statvfs@openssh.com (from the adapter's view of the volume that holds
// the path), get-temp-folder and make-temp-folder (a folder below the root),
// and text-seek (moves a file opened in text mode to the start of a line).

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "crypto/RandomGenerator.h"
#include "crypto/TextEncoding.h"
#include "server/SftpBridgeInternal.h"
#include "server/SimpleSFTPServerEx.h"

namespace pellbox {

using namespace sftpbridge;

namespace {

// Blocks times their size, saturated at what a uint64 holds.
uint64_t BytesOf(uint64_t blocks, uint64_t unit) {
    if (unit != 0 && blocks > std::numeric_limits<uint64_t>::max() / unit) return std::numeric_limits<uint64_t>::max();
    return blocks * unit;
}

int64_t Signed(uint64_t v) {
    return static_cast<int64_t>(std::min<uint64_t>(v, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

// "N of M bytes free": what the log shows of a volume.
std::string SpaceText(uint64_t available, uint64_t total) {
    return std::to_string(available) + " of " + std::to_string(total) + " bytes free";
}

// statvfs@openssh.com's flag bits.
constexpr uint64_t kStatVFSReadOnly = 0x1;
constexpr uint64_t kStatVFSNoSetUid = 0x2;

// Bytes a text seek reads at a time.
constexpr size_t kLineScanChunk = 65536;
constexpr const char* kNotTextMode = "The file was not opened in text mode";
// Names make-temp-folder tries before it gives up.
constexpr int kTempNameAttempts = 8;

}  // namespace

// ---------------------------------------------------------------------------
// Volumes

int32_t TSftpSessionBridge::SpaceOf(const std::string& path, TVFSSpaceInformation& info) {
    if (HasNul(path)) return vfsErrFileNotFound;
    return FSAdapter().GetSpaceInformation(path, info);
}

void TSftpSessionBridge::HandleRequestAvailableSpace(const std::string& path, TSftpSpaceAvailableReply& reply,
                                                     int& errorCode, std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    std::string text;
    if (!RaisePre(*this, server.OnSFTPRequestAvailableSpace, errorCode, comment, path, reply)) {
        TVFSSpaceInformation info;
        const int32_t code = SpaceOf(path, info);
        if (code != vfsOK) {
            SetFailure(code, errorCode, comment);
        } else {
            const uint64_t unit = info.FragmentSize;
            reply.BytesOnDevice = Signed(BytesOf(info.TotalBlocks, unit));
            reply.UnusedBytesOnDevice = Signed(BytesOf(info.FreeBlocks, unit));
            // A client of a read-only server may fill nothing.
            const bool writable = !ReadOnly() && !info.ReadOnly;
            reply.BytesAvailableToUser = writable ? Signed(BytesOf(info.UserBlocks, unit)) : 0;
            reply.UnusedBytesAvailableToUser = writable ? Signed(BytesOf(info.AvailableBlocks, unit)) : 0;
            reply.BytesPerAllocationUnit =
                static_cast<uint32_t>(std::min<uint64_t>(unit, std::numeric_limits<uint32_t>::max()));
            errorCode = 0;
        }
    }
    if (errorCode == 0)
        text = SpaceText(static_cast<uint64_t>(reply.UnusedBytesAvailableToUser),
                         static_cast<uint64_t>(reply.BytesOnDevice));
    Post(server.OnSFTPRequestAvailableSpacePost, errorCode, text, comment);
}

void TSftpSessionBridge::HandleRequestStatVFS(const std::string& path, TSftpStatVFSReply& reply, int& errorCode,
                                              std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    if (!RaisePre(*this, server.OnSFTPRequestStatVFS, errorCode, comment, path, reply)) {
        TVFSSpaceInformation info;
        const int32_t code = SpaceOf(path, info);
        if (code != vfsOK) {
            SetFailure(code, errorCode, comment);
        } else {
            reply.BSize = info.BlockSize;
            reply.FRSize = info.FragmentSize;
            reply.Blocks = info.TotalBlocks;
            reply.BFree = info.FreeBlocks;
            reply.BAvail = info.AvailableBlocks;
            reply.Files = info.TotalFiles;
            reply.FFree = info.FreeFiles;
            reply.FAvail = info.AvailableFiles;
            reply.FSid = info.FileSystemId;
            // A read-only server shows its volume as mounted read-only.
            reply.Flag = (info.ReadOnly || ReadOnly() ? kStatVFSReadOnly : 0) | (info.NoSetUid ? kStatVFSNoSetUid : 0);
            reply.Namemax = info.MaxNameLength;
            errorCode = 0;
        }
    }
    const std::string text =
        errorCode == 0 ? SpaceText(BytesOf(reply.BAvail, reply.FRSize), BytesOf(reply.Blocks, reply.FRSize))
                       : std::string();
    Post(server.OnSFTPRequestStatVFSPost, errorCode, text, comment);
}

// ---------------------------------------------------------------------------
// Temporary folders

int32_t TSftpSessionBridge::EnsureTempFolder(std::string& path) {
    path = SftpAbsolutePath(SFTPServer().TempFolder());
    if (path == "/") return vfsOK;
    if (path.back() == '/') path.pop_back();
    TCustomFileSystemAdapter& adapter = FSAdapter();
    if (adapter.DirectoryExists(path)) return vfsOK;
    // Making it is a change: a read-only server has none to give.
    if (ReadOnly()) return vfsErrWriteProtected;
    const int32_t code = adapter.DirectoryMake(path);
    if (code != vfsOK) return code;
    // Something other than a folder may hold the name.
    return adapter.DirectoryExists(path) ? vfsOK : vfsErrAccessDenied;
}

void TSftpSessionBridge::HandleRequestTempFolder(std::string& path, int& errorCode, std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    if (!RaisePre(*this, server.OnSFTPRequestTempFolder, errorCode, comment, path)) {
        const int32_t code = EnsureTempFolder(path);
        if (code == vfsErrWriteProtected && ReadOnly())
            RefuseReadOnly(errorCode, comment);
        else if (code != vfsOK)
            SetFailure(code, errorCode, comment);
        else
            errorCode = 0;
    }
    Post(server.OnSFTPRequestTempFolderPost, errorCode, path, comment);
}

void TSftpSessionBridge::HandleMakeTempFolder(std::string& path, int& errorCode, std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    if (ReadOnly()) {
        RefuseReadOnly(errorCode, comment);
    } else if (!RaisePre(*this, server.OnSFTPMakeTempFolder, errorCode, comment, path)) {
        std::string folder;
        int32_t code = EnsureTempFolder(folder);
        for (int attempt = 0; code == vfsOK && attempt < kTempNameAttempts; ++attempt) {
            std::array<uint8_t, 12> name{};
            try {
                RandomFill(name);
            } catch (const std::runtime_error&) {
                code = vfsErrAccessDenied;
                break;
            }
            path = (folder == "/" ? "/" : folder + "/") + HexEncode(name, false);
            code = FSAdapter().DirectoryMakeNew(path);
            if (code != vfsErrFileExists) break;
        }
        if (code != vfsOK) {
            path.clear();
            SetFailure(code, errorCode, comment);
        } else {
            errorCode = 0;
        }
    }
    Post(server.OnSFTPMakeTempFolderPost, errorCode, path, comment);
}

// ---------------------------------------------------------------------------
// Text seeks

int TSftpSessionBridge::SeekLine(TVFSFileHandle* file, uint64_t lineNumber, std::string& failure) {
    TCustomFileSystemAdapter& adapter = FSAdapter();
    // Line n starts after the n-th line feed (which ends a CR LF as well).
    std::vector<uint8_t> buffer(lineNumber == 0 ? 0 : kLineScanChunk);
    int64_t offset = 0;
    uint64_t left = lineNumber;
    while (left > 0) {
        if (WorkStopped()) {
            failure = kStopped;
            return SSH_FX_FAILURE;
        }
        int32_t err = vfsOK;
        int64_t n = 0;
        if (adapter.FileSeek(file, offset, TFileSeekOrigin::sfsoBegin) < 0)
            err = vfsErrReadFailed;
        else
            n = adapter.FileRead(file, buffer, err);
        if (err != vfsOK || n < 0) {
            failure = kReadFailed;
            if (!adapter.LastErrorMessage().empty()) failure += ": " + adapter.LastErrorMessage();
            return SSH_FX_FAILURE;
        }
        if (n == 0) return SSH_FX_EOF;
        const uint8_t* at = buffer.data();
        const uint8_t* end = buffer.data() + n;
        while (left > 0) {
            const void* lf = std::memchr(at, '\n', static_cast<size_t>(end - at));
            if (lf == nullptr) break;
            at = static_cast<const uint8_t*>(lf) + 1;
            --left;
        }
        offset += left > 0 ? n : at - buffer.data();
    }
    if (adapter.FileSeek(file, offset, TFileSeekOrigin::sfsoBegin) < 0) {
        failure = kReadFailed;
        return SSH_FX_FAILURE;
    }
    return SSH_FX_OK;
}

void TSftpSessionBridge::HandleTextSeek(TSftpData data, int64_t lineNumber, int& errorCode, std::string& comment) {
    TVFSFileHandle* file = FileOf(data);
    if (RaisePre(*this, SFTPServer().OnSFTPTextSeek, errorCode, comment, file, lineNumber)) return;
    if (!FTextModeFiles.contains(file)) {
        SetStatus(SSH_FX_INVALID_PARAMETER, errorCode, comment, kNotTextMode);
        return;
    }
    TCustomFileSystemAdapter& adapter = FSAdapter();
    // A seek that does not reach its line leaves the file where it was.
    const int64_t before = adapter.FileGetPosition(file);
    std::string failure;
    const int status = SeekLine(file, static_cast<uint64_t>(lineNumber), failure);
    if (status == SSH_FX_OK) {
        errorCode = 0;
        return;
    }
    if (before >= 0) adapter.FileSeek(file, before, TFileSeekOrigin::sfsoBegin);
    if (status == SSH_FX_EOF) {
        errorCode = SSH_FX_EOF;
        comment = "The file has fewer lines";
        return;
    }
    SetStatus(status, errorCode, comment, failure.c_str());
}

}  // namespace pellbox

// Copies on the server: copy-file (a whole file to a new or replaced one) and
// copy-data (a range of one open file into another). Both copy in pieces of
// kCopyChunk bytes and look between two pieces whether the session or the
// server ends; their length is fixed when the request starts (the size of the
// source then, for a copy to its end), so a file that keeps growing cannot
// keep a copy going. The files are opened, and so kept, with the share modes
// every open of this server uses.

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "server/SftpBridgeInternal.h"
#include "server/SimpleSFTPServerEx.h"

namespace pellbox {

using namespace sftpbridge;

namespace {

constexpr size_t kCopyChunk = 256 * 1024;
constexpr const char* kRangesOverlap = "The ranges to read and to write overlap in the same file";

bool Overlap(int64_t a, int64_t b, int64_t length) { return length > 0 && a < b + length && b < a + length; }

}  // namespace

TSftpSessionBridge::TCopyResult TSftpSessionBridge::CopyRange(TVFSFileHandle* from, int64_t fromOffset,
                                                              TVFSFileHandle* to, int64_t toOffset, int64_t length) {
    TCopyResult result;
    TCustomFileSystemAdapter& adapter = FSAdapter();
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(length, kCopyChunk)));
    while (result.Copied < length) {
        if (WorkStopped()) {
            result.Stopped = true;
            break;
        }
        const auto want = static_cast<size_t>(std::min<int64_t>(length - result.Copied, kCopyChunk));
        int32_t err = vfsOK;
        int64_t got = 0;
        if (adapter.FileSeek(from, fromOffset + result.Copied, TFileSeekOrigin::sfsoBegin) < 0)
            err = vfsErrReadFailed;
        else
            got = adapter.FileRead(from, std::span<uint8_t>(buffer.data(), want), err);
        if (err != vfsOK || got < 0) {
            result.Code = err != vfsOK ? err : vfsErrReadFailed;
            result.ReadFailed = true;
            break;
        }
        if (got == 0) {
            result.EndOfFile = true;
            break;
        }
        int64_t put = 0;
        if (adapter.FileSeek(to, toOffset + result.Copied, TFileSeekOrigin::sfsoBegin) < 0)
            err = vfsErrWriteFailed;
        else
            put = adapter.FileWrite(to, std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)), err);
        if (put > 0) {
            result.Copied += put;
            SFTPServer().CountCopiedBytes(static_cast<uint64_t>(put));
        }
        if (err != vfsOK || put != got) {
            result.Code = err != vfsOK ? err : vfsErrWriteFailed;
            break;
        }
    }
    return result;
}

void TSftpSessionBridge::SetCopyFailure(const TCopyResult& result, int& errorCode, std::string& comment) const {
    if (result.Stopped) {
        SetStatus(SSH_FX_FAILURE, errorCode, comment, kStopped);
        return;
    }
    std::string text = result.ReadFailed ? kReadFailed : kWriteFailed;
    const std::string& reason = FFSAdapter ? FFSAdapter->LastErrorMessage() : std::string();
    if (!reason.empty()) text += ": " + reason;
    SetStatus(SSH_FX_FAILURE, errorCode, comment, text.c_str());
}

// ---------------------------------------------------------------------------
// copy-file

void TSftpSessionBridge::HandleCopyRemoteFile(const std::string& source, const std::string& destination,
                                              bool overwrite, int& errorCode, std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    if (ReadOnly()) {
        RefuseReadOnly(errorCode, comment);
    } else if (!RaisePre(*this, server.OnSFTPCopyRemoteFile, errorCode, comment, source, destination, overwrite)) {
        TCustomFileSystemAdapter& adapter = FSAdapter();
        TVFSFileHandle* from = nullptr;
        TVFSFileHandle* to = nullptr;
        const bool nul = HasNul(source) || HasNul(destination);
        int32_t code = nul ? vfsErrFileNotFound : adapter.FileOpen(source, vomRead, from, TFileShareMode::ssmDenyWrite);
        if (code == vfsOK) {
            // Without overwrite an existing destination is refused; with it, the
            // destination is emptied only once its share modes allow the write
            // (the source itself among them: it is open and denies writers).
            const TVFSOpenMode mode = vomWrite | vomCreate | (overwrite ? vomTruncate : vomExclusive);
            code = adapter.FileOpen(destination, mode, to, TFileShareMode::ssmDenyWrite);
            if (code != vfsOK) adapter.FileClose(from);
        }
        if (code != vfsOK) {
            // The system's reason, without the local path.
            if (comment.empty() && !nul) comment = adapter.LastErrorMessage();
            SetFailure(code, errorCode, comment);
        } else {
            const int64_t size = adapter.FileGetSize(from);
            TCopyResult result = size < 0 ? TCopyResult{vfsErrReadFailed, true} : CopyRange(from, 0, to, 0, size);
            adapter.FileClose(from);
            const int32_t closed = adapter.FileClose(to);
            if (result.Code == vfsOK && !result.Stopped && closed != vfsOK) result.Code = closed;
            if (result.Code != vfsOK || result.Stopped) {
                SetCopyFailure(result, errorCode, comment);
                // No half copy is left behind under the destination's name.
                adapter.FileDelete(destination);
            } else {
                errorCode = 0;
            }
        }
    }
    Post(server.OnSFTPCopyRemoteFilePost, errorCode, destination, comment);
}

// ---------------------------------------------------------------------------
// copy-data

void TSftpSessionBridge::HandleCopyRemoteData(TSftpData readFrom, int64_t readFromOffset, TSftpData writeTo,
                                              int64_t writeToOffset, int64_t dataLength, int& errorCode,
                                              std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    TVFSFileHandle* from = FileOf(readFrom);
    TVFSFileHandle* to = FileOf(writeTo);
    std::string text;
    if (ReadOnly()) {
        RefuseReadOnly(errorCode, comment);
    } else if (!RaisePre(*this, server.OnSFTPCopyRemoteData, errorCode, comment, from, readFromOffset, to,
                         writeToOffset, dataLength)) {
        TCustomFileSystemAdapter& adapter = FSAdapter();
        // Offsets and lengths of 2^63 and beyond arrive negative.
        const int64_t size = adapter.FileGetSize(from);
        if (readFromOffset < 0 || writeToOffset < 0 || dataLength < 0) {
            SetStatus(SSH_FX_INVALID_PARAMETER, errorCode, comment, kInvalidOffset);
        } else if (size < 0) {
            SetCopyFailure(TCopyResult{vfsErrReadFailed, true}, errorCode, comment);
        } else {
            // Length 0 copies to the end of the source as it is now.
            const int64_t length = dataLength != 0 ? dataLength : std::max<int64_t>(0, size - readFromOffset);
            if (writeToOffset > std::numeric_limits<int64_t>::max() - length ||
                readFromOffset > std::numeric_limits<int64_t>::max() - length) {
                SetStatus(SSH_FX_INVALID_PARAMETER, errorCode, comment, kInvalidOffset);
            } else if (from == to && Overlap(readFromOffset, writeToOffset, length)) {
                SetStatus(SSH_FX_INVALID_PARAMETER, errorCode, comment, kRangesOverlap);
            } else {
                const TCopyResult result = CopyRange(from, readFromOffset, to, writeToOffset, length);
                if (result.Code != vfsOK || result.Stopped) {
                    SetCopyFailure(result, errorCode, comment);
                } else if (result.EndOfFile && dataLength != 0) {
                    // As a series of reads would: the source ended first.
                    errorCode = SSH_FX_EOF;
                    comment = "End of file after " + std::to_string(result.Copied) + " bytes";
                } else {
                    errorCode = 0;
                    text = std::to_string(result.Copied) + " bytes to " + (to != nullptr ? to->FileName() : "");
                }
            }
        }
    }
    Post(server.OnSFTPCopyRemoteDataPost, errorCode, text, comment);
}

}  // namespace pellbox

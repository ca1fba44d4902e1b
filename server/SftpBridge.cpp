// The SFTP session bridge: each engine event raises the component's pre-event,
// carries the request out through the channel's adapter unless a handler
// answered it, and raises the after-event where there is one.

#include "server/SftpBridge.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "crypto/TextEncoding.h"
#include "server/SftpBridgeInternal.h"
#include "server/SimpleSFTPServerEx.h"
#include "vfs/DiskFSAdapter.h"
#include "vfs/VFSErrors.h"

namespace pellbox {

using namespace sftpbridge;

namespace {

using M = TSftpFileOpenMode;

}  // namespace

// ---------------------------------------------------------------------------
// Construction, adapter, settings

TSftpSessionBridge::TSftpSessionBridge(TSimpleSFTPServerExSessionThread& session, TSFTPServer& engine)
    : FSession(session), FEngine(engine) {
    const TSimpleSFTPServerEx& server = SFTPServer();
    FOwnerName = server.DefaultOwnerUsername();
    FGroupName = server.DefaultOwnerGroup();
}

TSftpSessionBridge::~TSftpSessionBridge() {
    // The listings first (they hold their folders open), then the adapter,
    // which closes the files still open when it goes; their shares of the
    // connection's budget go back with FFileCharges.
    FCursors.clear();
    FFSAdapter.reset();
    FFileCharges.clear();
    FSessData.reset();
}

TSimpleSFTPServerEx& TSftpSessionBridge::SFTPServer() const { return *FSession.SFTPServer(); }

int TSftpSessionBridge::Version() const {
    const int v = FEngine.ServerVersion();
    return v < 3 ? 3 : v;
}

bool TSftpSessionBridge::ReadOnly() const { return SFTPServer().ReadOnly(); }

bool TSftpSessionBridge::WorkStopped() const {
    return FSessionEnding || FSession.Terminated() || (FStopCheck && FStopCheck());
}

TCustomFileSystemAdapter& TSftpSessionBridge::FSAdapter() {
    if (FFSAdapter) return *FFSAdapter;
    TSimpleSFTPServerEx& server = SFTPServer();
    if (auto prototype = server.FileSystemAdapter())
        FFSAdapter = prototype->Clone();
    else
        FFSAdapter = std::make_unique<TDiskFileSystemAdapter>();
    std::string base = server.SFTPBaseDir();
    const std::string user = FSession.LoggedInUsername();
    TSSHUser record;
    if (!user.empty() && server.Users().Find(user, record) && !record.HomeDir.empty()) base = record.HomeDir;
    FFSAdapter->SetBasePath(base);
    return *FFSAdapter;
}

// ---------------------------------------------------------------------------
// Mappings

TVFSOpenMode TSftpSessionBridge::OpenModeFor(int version, TSftpFileOpenModes modes) {
    TVFSOpenMode mode = 0;
    if (modes.Contains(M::fmRead)) mode |= vomRead;
    if (modes.Contains(M::fmWrite)) mode |= vomWrite;
    if (modes.Contains(M::fmAppend) || modes.Contains(M::fmAppendAtomic)) mode |= vomAppend;
    if (version < 5) {
        // The flags of versions 3 and 4, one for one: CREAT keeps an existing
        // file's contents unless TRUNC comes with it; EXCL refuses one.
        if (modes.Contains(M::fmCreate)) mode |= vomCreate;
        if (modes.Contains(M::fmTruncate)) mode |= vomTruncate;
        if (modes.Contains(M::fmExcl)) mode |= vomCreate | vomExclusive;
        return mode;
    }
    // The dispositions of versions 5 and 6 as the engine hands them over.
    const bool create = modes.Contains(M::fmCreate);
    const bool truncate = modes.Contains(M::fmTruncate);
    if (create && truncate)
        mode |= vomCreate | vomTruncate;  // create or truncate
    else if (create)
        mode |= vomCreate | vomExclusive;  // create new
    else if (modes.Contains(M::fmOpenOrCreate))
        mode |= vomCreate;  // open or create
    else if (truncate)
        mode |= vomTruncate;  // truncate existing
    return mode;              // otherwise: open existing
}

TFileShareMode TSftpSessionBridge::ShareModeFor(TSftpFileOpenAccess access) {
    return access.Contains(TSftpFileOpenAccessItem::faReadLock) ? TFileShareMode::ssmExclusive
                                                                 : TFileShareMode::ssmDenyWrite;
}

int TSftpSessionBridge::StatusForVersion(int status, int version) {
    // The engine's own answers to version changes are no status of any version.
    if (status == kSftpUnsupportedVersion || status == kSftpInvalidPacket) return SSH_FX_FAILURE;
    return SftpStatusForVersion(status, version);
}

int TSftpSessionBridge::StatusForCode(int32_t code, int version) {
    if (code == vfsOK) return SSH_FX_OK;
    if (code == vfsErrNotAccessible) return StatusForVersion(SSH_FX_NO_MEDIA, version);
    // Every other code carries a Windows error number (or none: a failure).
    int status;
    switch (WindowsErrorOfCode(code)) {
        case winErrorFileNotFound: status = SSH_FX_NO_SUCH_FILE; break;
        case winErrorPathNotFound: status = SSH_FX_NO_SUCH_PATH; break;
        case winErrorAccessDenied: status = SSH_FX_PERMISSION_DENIED; break;
        case winErrorWriteProtect: status = SSH_FX_WRITE_PROTECT; break;
        case winErrorCRC: status = SSH_FX_FILE_CORRUPT; break;
        case winErrorSharingViolation: status = SSH_FX_LOCK_CONFLICT; break;
        case winErrorLockViolation: status = SSH_FX_BYTE_RANGE_LOCK_CONFLICT; break;
        case winErrorNotSupported: status = SSH_FX_OP_UNSUPPORTED; break;
        case winErrorFileExists: status = SSH_FX_FILE_ALREADY_EXISTS; break;
        case winErrorInvalidParameter: status = SSH_FX_INVALID_PARAMETER; break;
        case winErrorDiskFull: status = SSH_FX_NO_SPACE_ON_FILESYSTEM; break;
        case winErrorDiskQuotaExceeded: status = SSH_FX_QUOTA_EXCEEDED; break;
        case winErrorDirNotEmpty: status = SSH_FX_DIR_NOT_EMPTY; break;
        case winErrorDirectory: status = SSH_FX_NOT_A_DIRECTORY; break;
        case winErrorFilenameExcedRange: status = SSH_FX_INVALID_FILENAME; break;
        case winErrorCantResolveFilename: status = SSH_FX_LINK_LOOP; break;
        case winErrorDirectoryNotSupported: status = SSH_FX_FILE_IS_A_DIRECTORY; break;
        case winErrorNotLocked: status = SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK; break;
        default: status = SSH_FX_FAILURE;
    }
    return StatusForVersion(status, version);
}

const char* TSftpSessionBridge::StatusText(int status) {
    switch (status) {
        case 0: return "Success";
        case 1: return "End of file";
        case 2: return "No such file";
        case 3: return "Permission denied";
        case 4: return "Failure";
        case 5: return "Bad message";
        case 8: return "Operation unsupported";
        case 9: return "Invalid handle";
        case 10: return "No such path";
        case 11: return "File already exists";
        case 12: return "Write protected";
        case 13: return "No media";
        case 17: return "Lock conflict";
        case 23: return "Invalid parameter";
        case 24: return "File is a directory";
        case 25: return "Byte range lock conflict";
        case 28: return "File corrupt";
        case 31: return "No matching byte range lock";
        default: return "Failure";
    }
}

void TSftpSessionBridge::SetStatus(int status, int& errorCode, std::string& comment, const char* text) const {
    errorCode = StatusForVersion(status, Version());
    if (comment.empty()) comment = text != nullptr ? text : StatusText(errorCode);
}

void TSftpSessionBridge::SetFailure(int32_t code, int& errorCode, std::string& comment) const {
    errorCode = StatusForCode(code, Version());
    if (!comment.empty()) return;
    // The reason, in our own words, also where the version has no status for it.
    comment = WindowsErrorText(WindowsErrorOfCode(code));
    if (comment.empty()) comment = StatusText(errorCode);
}

void TSftpSessionBridge::RefuseReadOnly(int& errorCode, std::string& comment) const {
    errorCode = StatusForVersion(SSH_FX_WRITE_PROTECT, Version());
    comment = kPermissionDenied;
}

void TSftpSessionBridge::Post(const TSFTPServerPostProcessEvent& event, int errorCode, const std::string& success,
                              const std::string& comment, int32_t count) {
    if (!event) return;
    if (errorCode == 0)
        event(*this, 0, success, count);
    else
        event(*this, errorCode, comment, 0);
}

bool TSftpSessionBridge::ChargeHandle(int64_t descriptors, int64_t bytes, TConnectionBudget::TCharge& charge,
                                      int& errorCode, std::string& comment) {
    std::string refusal;
    if (FSession.Budget().Take(descriptors, bytes, charge, refusal)) return true;
    errorCode = StatusForVersion(SSH_FX_FAILURE, Version());
    if (comment.empty()) comment = refusal;
    return false;
}

// ---------------------------------------------------------------------------
// Engine wiring

void TSftpSessionBridge::Attach() {
    TSFTPServer& e = FEngine;
    TSimpleSFTPServerEx& server = SFTPServer();
    e.SetVersions(server.Versions());
    e.SetFilenameCharset(server.FilenameCharset());

    e.OnOpen = [this](TSFTPServer&) {
        if (const auto& ev = SFTPServer().OnSFTPOpen) ev(*this);
    };
    e.OnClose = [this](TSFTPServer&) {
        if (FSessionEnding) return;
        if (const auto& ev = SFTPServer().OnSFTPClose) ev(*this);
    };
    e.OnError = [this](TSFTPServer&, int code, const std::string& comment) {
        if (const auto& ev = SFTPServer().OnSFTPError) ev(*this, code, comment);
    };
    e.OnSendVendorID = [this](TSFTPServer&, TSftpVendorIDExtension& vendorID, bool& send) {
        if (const auto& ev = SFTPServer().OnSFTPSendVendorID)
            ev(*this, vendorID, send);
        else
            send = false;
    };
    e.OnOpenFile = [this](TSFTPServer&, const std::string& path, TSftpFileOpenModes modes, TSftpFileOpenAccess access,
                          uint32_t desiredAccess, TSftpFileAttributes& attributes, TSftpData& data, int& errorCode,
                          std::string& comment) {
        HandleOpenFile(path, modes, access, desiredAccess, attributes, data, errorCode, comment);
    };
    e.OnCloseHandle = [this](TSFTPServer&, TSftpData data, int& errorCode, std::string& comment) {
        HandleCloseHandle(data, errorCode, comment);
    };
    e.OnReadFile = [this](TSFTPServer&, TSftpData data, int64_t offset, std::span<uint8_t> buffer, size_t& read,
                          int& errorCode, std::string& comment) {
        HandleReadFile(data, offset, buffer, read, errorCode, comment);
    };
    e.OnWriteFile = [this](TSFTPServer&, TSftpData data, int64_t offset, std::span<const uint8_t> buffer,
                           int& errorCode, std::string& comment) {
        HandleWriteFile(data, offset, buffer, errorCode, comment);
    };
    e.OnFindFirst = [this](TSFTPServer&, const std::string& path, TSftpData& data, TSftpFileInfo& info,
                           int& errorCode, std::string& comment) {
        HandleFindFirst(path, data, info, errorCode, comment);
    };
    e.OnFindNext = [this](TSFTPServer&, TSftpData data, TSftpFileInfo& info, int& errorCode, std::string& comment) {
        HandleFindNext(data, info, errorCode, comment);
    };
    e.OnFindClose = [this](TSFTPServer&, TSftpData data, int& errorCode, std::string& comment) {
        HandleFindClose(data, errorCode, comment);
    };
    e.OnCreateDirectory = [this](TSFTPServer&, const std::string& path, TSftpFileAttributes* attributes,
                                 int& errorCode, std::string& comment) {
        HandleCreateDirectory(path, attributes, errorCode, comment);
    };
    e.OnRemove = [this](TSFTPServer&, const std::string& path, TSftpRemoveKind kind, int& errorCode,
                        std::string& comment) { HandleRemove(path, kind, errorCode, comment); };
    e.OnRenameFile = [this](TSFTPServer&, const std::string& oldPath, const std::string& newPath,
                            TSftpRenameFlags flags, int& errorCode, std::string& comment) {
        HandleRenameFile(oldPath, newPath, flags, errorCode, comment);
    };
    e.OnRequestAbsolutePath = [this](TSFTPServer&, const std::string& path, std::string& absolutePath,
                                     TSftpRealpathControl control, const std::vector<std::string>* composePath,
                                     int& errorCode, std::string& comment) {
        HandleRequestAbsolutePath(path, absolutePath, control, composePath, errorCode, comment);
    };
    e.OnRequestAttributes = [this](TSFTPServer&, const std::string& path, bool follow,
                                   TSftpFileAttributes& attributes, int& errorCode, std::string& comment) {
        HandleRequestAttributes(path, follow, attributes, errorCode, comment);
    };
    e.OnSetAttributes = [this](TSFTPServer&, const std::string& path, TSftpFileAttributes& attributes,
                               int& errorCode, std::string& comment) {
        HandleSetAttributes(path, attributes, errorCode, comment);
    };
    e.OnRequestAttributes2 = [this](TSFTPServer&, TSftpData data, TSftpFileAttributes& attributes, int& errorCode,
                                    std::string& comment) {
        HandleRequestAttributes2(data, attributes, errorCode, comment);
    };
    e.OnSetAttributes2 = [this](TSFTPServer&, TSftpData data, TSftpFileAttributes& attributes, int& errorCode,
                                std::string& comment) { HandleSetAttributes2(data, attributes, errorCode, comment); };
    e.OnBlock = [this](TSFTPServer&, TSftpData data, int64_t offset, int64_t length, TSftpFileOpenAccess mask,
                       int& errorCode, std::string& comment) {
        HandleBlock(data, offset, length, mask, errorCode, comment);
    };
    e.OnUnblock = [this](TSFTPServer&, TSftpData data, int64_t offset, int64_t length, int& errorCode,
                         std::string& comment) { HandleUnblock(data, offset, length, errorCode, comment); };
    e.OnRequestFileHash = [this](TSFTPServer&, TSftpCheckFileExtension& extension, TSftpCheckFileReply& reply,
                                 int& errorCode, std::string& comment) {
        HandleRequestFileHash(extension, reply, errorCode, comment);
    };
    e.OnRequestFileHashByHandle = [this](TSFTPServer&, TSftpData data, TSftpCheckFileExtension& extension,
                                         TSftpCheckFileReply& reply, int& errorCode, std::string& comment) {
        HandleRequestFileHashByHandle(data, extension, reply, errorCode, comment);
    };
    e.OnRequestHomeDirectory = [this](TSFTPServer&, const std::string& username, std::string& homeDir,
                                      int& errorCode, std::string& comment) {
        if (!RaisePre(*this, SFTPServer().OnSFTPRequestHomeDirectory, errorCode, comment, username, homeDir)) {
            homeDir = "./";
            errorCode = 0;
            comment.clear();
        }
    };

    // Requests this program does not carry out: the pre-event may answer them,
    // otherwise they are unsupported; those that would change files are
    // refused first in read-only mode.
    const auto unsupported = [this](bool changesFiles, int& errorCode, std::string& comment, const auto& raise) {
        if (changesFiles && ReadOnly()) {
            RefuseReadOnly(errorCode, comment);
            return;
        }
        errorCode = kSFTPNotHandled;
        raise();
        if (errorCode != kSFTPNotHandled) return;
        errorCode = SSH_FX_OP_UNSUPPORTED;
        comment = kUnsupported;
    };
    e.OnReadSymLink = [this, unsupported](TSFTPServer&, const std::string& path, TSftpFileInfo& info, int& errorCode,
                                          std::string& comment) {
        unsupported(false, errorCode, comment, [&] {
            if (const auto& ev = SFTPServer().OnSFTPReadSymLink) ev(*this, path, info, errorCode, comment);
        });
    };
    e.OnCreateSymLink = [this, unsupported](TSFTPServer&, const std::string& linkPath, const std::string& targetPath,
                                            int& errorCode, std::string& comment) {
        unsupported(true, errorCode, comment, [&] {
            if (const auto& ev = SFTPServer().OnSFTPCreateSymLink) ev(*this, linkPath, targetPath, errorCode, comment);
        });
    };
    e.OnCreateHardLink = [this, unsupported](TSFTPServer&, const std::string& newLinkPath,
                                             const std::string& existingPath, int& errorCode, std::string& comment) {
        unsupported(true, errorCode, comment, [&] {
            if (const auto& ev = SFTPServer().OnSFTPCreateHardLink)
                ev(*this, newLinkPath, existingPath, errorCode, comment);
        });
    };
    e.OnRequestAvailableSpace = [this](TSFTPServer&, const std::string& path, TSftpSpaceAvailableReply& reply,
                                       int& errorCode, std::string& comment) {
        HandleRequestAvailableSpace(path, reply, errorCode, comment);
    };
    e.OnRequestStatVFS = [this](TSFTPServer&, const std::string& path, TSftpStatVFSReply& reply, int& errorCode,
                                std::string& comment) { HandleRequestStatVFS(path, reply, errorCode, comment); };
    e.OnRequestTempFolder = [this](TSFTPServer&, std::string& path, int& errorCode, std::string& comment) {
        HandleRequestTempFolder(path, errorCode, comment);
    };
    e.OnMakeTempFolder = [this](TSFTPServer&, std::string& path, int& errorCode, std::string& comment) {
        HandleMakeTempFolder(path, errorCode, comment);
    };
    e.OnCopyRemoteFile = [this](TSFTPServer&, const std::string& source, const std::string& destination,
                                bool overwrite, int& errorCode, std::string& comment) {
        HandleCopyRemoteFile(source, destination, overwrite, errorCode, comment);
    };
    e.OnCopyRemoteData = [this](TSFTPServer&, TSftpData readFrom, int64_t readFromOffset, TSftpData writeTo,
                                int64_t writeToOffset, int64_t dataLength, int& errorCode, std::string& comment) {
        HandleCopyRemoteData(readFrom, readFromOffset, writeTo, writeToOffset, dataLength, errorCode, comment);
    };
    e.OnTextSeek = [this](TSFTPServer&, TSftpData data, int64_t lineNumber, int& errorCode, std::string& comment) {
        HandleTextSeek(data, lineNumber, errorCode, comment);
    };
    // The handles this connection may still open, across all its channels.
    e.OnRequestHandleLimit = [this](TSFTPServer&, uint64_t& handles) {
        const TConnectionBudget& budget = FSession.Budget();
        const int64_t left = int64_t(budget.Settings().MaxHandles) - budget.Handles();
        handles = uint64_t(std::max<int64_t>(left, 0));
    };
}

void TSftpSessionBridge::Detach() {
    TSFTPServer& e = FEngine;
    e.OnOpen = nullptr;
    e.OnClose = nullptr;
    e.OnError = nullptr;
    e.OnRequestHandleLimit = nullptr;
    e.OnSendVendorID = nullptr;
    e.OnOpenFile = nullptr;
    e.OnCloseHandle = nullptr;
    e.OnReadFile = nullptr;
    e.OnWriteFile = nullptr;
    e.OnFindFirst = nullptr;
    e.OnFindNext = nullptr;
    e.OnFindClose = nullptr;
    e.OnCreateDirectory = nullptr;
    e.OnRemove = nullptr;
    e.OnRenameFile = nullptr;
    e.OnRequestAbsolutePath = nullptr;
    e.OnRequestAttributes = nullptr;
    e.OnSetAttributes = nullptr;
    e.OnBlock = nullptr;
    e.OnUnblock = nullptr;
    e.OnRequestFileHash = nullptr;
    e.OnRequestFileHashByHandle = nullptr;
    e.OnRequestHomeDirectory = nullptr;
    e.OnRequestAttributes2 = nullptr;
    e.OnSetAttributes2 = nullptr;
    e.OnReadSymLink = nullptr;
    e.OnCreateSymLink = nullptr;
    e.OnCreateHardLink = nullptr;
    e.OnRequestAvailableSpace = nullptr;
    e.OnRequestStatVFS = nullptr;
    e.OnRequestTempFolder = nullptr;
    e.OnMakeTempFolder = nullptr;
    e.OnCopyRemoteFile = nullptr;
    e.OnCopyRemoteData = nullptr;
    e.OnTextSeek = nullptr;
}

// ---------------------------------------------------------------------------
// Files

void TSftpSessionBridge::HandleOpenFile(const std::string& path, TSftpFileOpenModes modes,
                                        TSftpFileOpenAccess access, uint32_t desiredAccess,
                                        TSftpFileAttributes& attributes, TSftpData& data, int& errorCode,
                                        std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    const TVFSOpenMode mode = OpenModeFor(Version(), modes);
    TVFSFileHandle* handle = nullptr;
    if ((mode & (vomWrite | vomCreate | vomAppend | vomTruncate | vomExclusive)) != 0 && ReadOnly()) {
        RefuseReadOnly(errorCode, comment);
    } else if (!RaisePre(*this, server.OnSFTPOpenFile, errorCode, comment, path, modes, access, desiredAccess,
                         attributes, handle)) {
        // The slot keeps the path, the stream the local name.
        TConnectionBudget::TCharge charge;
        if (ChargeHandle(TDescriptorBudget::kPerFile, TConnectionBudget::kFileBytes + 2 * int64_t(path.size()),
                         charge, errorCode, comment)) {
            TCustomFileSystemAdapter& adapter = FSAdapter();
            const int32_t code = adapter.FileOpen(path, mode, handle, ShareModeFor(access));
            if (code != vfsOK) {
                handle = nullptr;
                // The system's reason, without the local path.
                if (comment.empty()) comment = adapter.LastErrorMessage();
                SetFailure(code, errorCode, comment);
            } else {
                FFileCharges.emplace_back(handle, std::move(charge));
                errorCode = 0;
            }
        }
    }
    data = errorCode == 0 ? handle : nullptr;
    if (errorCode == 0 && handle != nullptr && modes.Contains(M::fmText)) FTextModeFiles.insert(handle);
    static const std::string kNone;
    Post(server.OnSFTPOpenFilePost, errorCode, handle != nullptr ? handle->FileName() : kNone, comment);
}

void TSftpSessionBridge::HandleCloseHandle(TSftpData data, int& errorCode, std::string& comment) {
    if (FSessionEnding) {
        errorCode = 0;
        return;
    }
    TVFSFileHandle* handle = FileOf(data);
    FTextModeFiles.erase(handle);
    if (RaisePre(*this, SFTPServer().OnSFTPCloseHandle, errorCode, comment, handle)) return;
    errorCode = 0;
    // A session that is ending leaves its files to the adapter.
    if (handle == nullptr || FSession.Terminated()) return;
    TCustomFileSystemAdapter& adapter = FSAdapter();
    const int32_t code = adapter.FileClose(handle);
    // Closed or not, the handle is gone: its share of the budget goes back.
    std::erase_if(FFileCharges, [handle](const auto& c) { return c.first == handle; });
    if (code == vfsOK) return;
    // The data may not have reached the disk: the client must learn of it.
    errorCode = SSH_FX_FAILURE;
    if (comment.empty())
        comment = code == vfsErrInvalidParameter || adapter.LastErrorMessage().empty() ? StatusText(SSH_FX_FAILURE)
                                                                                       : adapter.LastErrorMessage();
}

void TSftpSessionBridge::HandleReadFile(TSftpData data, int64_t offset, std::span<uint8_t> buffer, size_t& read,
                                        int& errorCode, std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    TVFSFileHandle* handle = FileOf(data);
    read = 0;
    if (!RaisePre(*this, server.OnSFTPReadFile, errorCode, comment, handle, offset, buffer, read)) {
        read = 0;
        // A file in text mode is read on from its position; the offset is ignored.
        const bool atPosition = FTextModeFiles.contains(handle);
        if (offset < 0 && !atPosition) {
            // 2^63 and beyond: no file reaches there.
            SetStatus(SSH_FX_INVALID_PARAMETER, errorCode, comment, kInvalidOffset);
        } else {
            TCustomFileSystemAdapter& adapter = FSAdapter();
            int32_t err = vfsOK;
            int64_t n = 0;
            if (!atPosition && adapter.FileSeek(handle, offset, TFileSeekOrigin::sfsoBegin) < 0)
                err = vfsErrReadFailed;
            else
                n = adapter.FileRead(handle, buffer, err);  // straight into the reply packet
            if (err != vfsOK || n < 0) {
                errorCode = StatusForVersion(SSH_FX_FAILURE, Version());
                if (comment.empty()) {
                    comment = kReadFailed;
                    if (!adapter.LastErrorMessage().empty()) comment += ": " + adapter.LastErrorMessage();
                }
            } else if (n == 0 && !buffer.empty()) {
                errorCode = SSH_FX_EOF;
            } else {
                read = std::min(static_cast<size_t>(n), buffer.size());
                errorCode = 0;
            }
        }
    }
    if (server.OnSFTPReadFilePost) {
        static const std::string kNone;
        Post(server.OnSFTPReadFilePost, errorCode, handle != nullptr ? handle->FileName() : kNone, comment,
             static_cast<int32_t>(read));
    }
}

void TSftpSessionBridge::HandleWriteFile(TSftpData data, int64_t offset, std::span<const uint8_t> buffer,
                                         int& errorCode, std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    TVFSFileHandle* handle = FileOf(data);
    int64_t written = 0;
    if (ReadOnly()) {
        RefuseReadOnly(errorCode, comment);
    } else if (!RaisePre(*this, server.OnSFTPWriteFile, errorCode, comment, handle, offset, buffer)) {
        errorCode = 0;
        // A file in text mode is written on at its position; the offset is ignored.
        const bool atPosition = FTextModeFiles.contains(handle);
        if (offset < 0 && !atPosition) {
            SetStatus(SSH_FX_INVALID_PARAMETER, errorCode, comment, kInvalidOffset);
        } else if (!buffer.empty()) {
            TCustomFileSystemAdapter& adapter = FSAdapter();
            int32_t err = vfsOK;
            if (!atPosition && adapter.FileSeek(handle, offset, TFileSeekOrigin::sfsoBegin) < 0)
                err = vfsErrWriteFailed;
            else
                written = adapter.FileWrite(handle, buffer, err);  // straight from the request packet
            if (err != vfsOK || written != static_cast<int64_t>(buffer.size())) {
                // The system's reason goes with it: a full disk says so.
                errorCode = StatusForVersion(SSH_FX_FAILURE, Version());
                if (comment.empty()) {
                    comment = kWriteFailed;
                    if (!adapter.LastErrorMessage().empty()) comment += ": " + adapter.LastErrorMessage();
                }
            }
        }
    } else {
        // Answered by the handler: it wrote what it says it wrote.
        written = errorCode == 0 ? static_cast<int64_t>(buffer.size()) : 0;
    }
    if (server.OnSFTPWriteFilePost) {
        static const std::string kNone;
        Post(server.OnSFTPWriteFilePost, errorCode, handle != nullptr ? handle->FileName() : kNone, comment,
             static_cast<int32_t>(written));
    }
}

// ---------------------------------------------------------------------------
// Listings

int32_t TSimpleSSHsftpSearchRec::Next(TVFSEntryInformation& entry) {
    if (!FFolderDone) {
        const int32_t code = Reader ? Reader->Next(entry) : vfsErrNoMoreFiles;
        if (code != vfsErrNoMoreFiles) {
            if (code == vfsOK) ++Current;
            return code;
        }
        FFolderDone = true;
        Reader.reset();  // the folder is closed as soon as it is read
    }
    if (FTrailerNext >= Trailer.size()) return vfsErrNoMoreFiles;
    entry = Trailer[FTrailerNext++];
    ++Current;
    return vfsOK;
}

void TSftpSessionBridge::HandleFindFirst(const std::string& path, TSftpData& data, TSftpFileInfo& info,
                                         int& errorCode, std::string& comment) {
    TSimpleSSHsftpSearchRec* rec = nullptr;
    if (!RaisePre(*this, SFTPServer().OnSFTPFindFirst, errorCode, comment, path, rec, info)) {
        rec = nullptr;
        auto cursor = std::make_unique<TSimpleSSHsftpSearchRec>();
        if (ChargeHandle(TDescriptorBudget::kPerListing, TConnectionBudget::kListingBytes + int64_t(path.size()),
                         cursor->Charge, errorCode, comment)) {
            TCustomFileSystemAdapter& adapter = FSAdapter();
            // The folder is read as the client asks for its entries.
            const int32_t code = HasNul(path) ? vfsErrFileNotFound : adapter.OpenDirectory(path, "*.*", cursor->Reader);
            if (code != vfsOK || !cursor->Reader) {
                // Why a folder that is there cannot be listed (unreadable, no
                // descriptor left) is said; a missing one keeps the short text.
                if (comment.empty() && code != vfsErrFileNotFound && code != vfsErrPathNotFound)
                    comment = adapter.LastErrorMessage();
                SetFailure(code != vfsOK ? code : vfsErrAccessDenied, errorCode, comment);
            } else {
                // The folder itself and its parent come after its own entries.
                const auto dotEntry = [&](const char* name, const std::string& of) {
                    TVFSEntryInformation e;
                    TVFSEntryInformation source;
                    if (adapter.GetEntryInformation(of, source) == vfsOK) {
                        e.Attributes = source.Attributes;
                        e.DateAccessed = source.DateAccessed;
                        e.DateCreated = source.DateCreated;
                        e.DateModified = source.DateModified;
                    }
                    e.FileType = TFileType::sftDirectory;
                    e.Size = 0;
                    e.Name = name;
                    e.FullName = name;
                    cursor->Trailer.push_back(std::move(e));
                };
                dotEntry(".", path);
                const bool endsWithSeparator = !path.empty() && (path.back() == '/' || path.back() == '\\');
                dotEntry("..", path + (endsWithSeparator ? ".." : "/.."));
                TVFSEntryInformation first;
                const int32_t firstCode = cursor->Next(first);
                if (firstCode != vfsOK) {
                    if (comment.empty()) comment = cursor->Reader ? cursor->Reader->ErrorMessage() : std::string();
                    SetFailure(firstCode, errorCode, comment);
                } else {
                    EntryToInfo(first, info);
                    rec = cursor.get();
                    FCursors.push_back(std::move(cursor));
                    errorCode = 0;
                }
            }
        }
    }
    data = errorCode == 0 ? rec : nullptr;
}

void TSftpSessionBridge::HandleFindNext(TSftpData data, TSftpFileInfo& info, int& errorCode, std::string& comment) {
    auto* rec = static_cast<TSimpleSSHsftpSearchRec*>(data);
    if (RaisePre(*this, SFTPServer().OnSFTPFindNext, errorCode, comment, rec, info)) return;
    if (rec == nullptr) {
        SetStatus(SSH_FX_FAILURE, errorCode, comment);
        return;
    }
    TVFSEntryInformation entry;
    const int32_t code = rec->Next(entry);
    if (code == vfsOK) {
        EntryToInfo(entry, info);
        errorCode = 0;
    } else if (code == vfsErrNoMoreFiles) {
        errorCode = SSH_FX_EOF;  // end of the listing, no message
    } else {
        if (comment.empty() && rec->Reader) comment = rec->Reader->ErrorMessage();
        SetFailure(code, errorCode, comment);
    }
}

void TSftpSessionBridge::HandleFindClose(TSftpData data, int& errorCode, std::string& comment) {
    auto* rec = static_cast<TSimpleSSHsftpSearchRec*>(data);
    if (RaisePre(*this, SFTPServer().OnSFTPFindClose, errorCode, comment, rec)) return;
    // The folder closes and the listing's share of the budget goes back.
    std::erase_if(FCursors, [rec](const auto& c) { return c.get() == rec; });
    errorCode = 0;
}

// ---------------------------------------------------------------------------
// Paths

void TSftpSessionBridge::HandleCreateDirectory(const std::string& path, TSftpFileAttributes* attributes,
                                               int& errorCode, std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    if (ReadOnly()) {
        RefuseReadOnly(errorCode, comment);
    } else if (!RaisePre(*this, server.OnSFTPCreateDirectory, errorCode, comment, path, attributes)) {
        const int32_t code = FSAdapter().DirectoryMake(path);
        if (code != vfsOK)
            SetFailure(code, errorCode, comment);
        else
            errorCode = 0;
    }
    Post(server.OnSFTPCreateDirectoryPost, errorCode, path, comment);
}

void TSftpSessionBridge::HandleRemove(const std::string& path, TSftpRemoveKind kind, int& errorCode,
                                      std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    if (ReadOnly()) {
        RefuseReadOnly(errorCode, comment);
    } else if (!RaisePre(*this, server.OnSFTPRemove, errorCode, comment, path, kind)) {
        // REMOVE takes only a file (or a link), RMDIR only an empty folder:
        // the other kind is refused and stays.
        TCustomFileSystemAdapter& adapter = FSAdapter();
        int32_t code;
        if (HasNul(path))
            code = vfsErrFileNotFound;
        else if (kind == TSftpRemoveKind::rkFile)
            code = adapter.FileDelete(path);
        else
            code = adapter.DirectoryRemove(path);
        // Nothing of that name (or no folder on its way): no such file.
        if (code == vfsErrPathNotFound) code = vfsErrFileNotFound;
        if (code == vfsErrFileNotFound && comment.empty()) comment = kFileNotFound;
        if (code != vfsOK)
            SetFailure(code, errorCode, comment);
        else
            errorCode = 0;
    }
    Post(server.OnSFTPRemovePost, errorCode, path, comment);
}

void TSftpSessionBridge::HandleRenameFile(const std::string& oldPath, const std::string& newPath,
                                          TSftpRenameFlags flags, int& errorCode, std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    if (ReadOnly()) {
        RefuseReadOnly(errorCode, comment);
    } else if (!RaisePre(*this, server.OnSFTPRenameFile, errorCode, comment, oldPath, newPath, flags)) {
        using F = TSftpRenameFlag;
        // Overwrite replaces an existing target in one step. Atomic alone asks
        // for the check and the rename in one step (never a replacement: the
        // safer of the drafts' two readings). Native leaves the way to the
        // server: the other flags are then wishes it grants where it can.
        TVFSMoveFlags moveFlags = 0;
        if (flags.Contains(F::rfOverwrite)) moveFlags |= vmfReplace;
        if (flags.Contains(F::rfAtomic) && !flags.Contains(F::rfNative)) moveFlags |= vmfAtomic;
        const int32_t code = FSAdapter().FileMoveEx(oldPath, newPath, moveFlags);
        if (code == vfsErrFileExists && Version() < 5) {
            // Before version 5 there is no status for it (nor a way to ask for
            // the replacement): a failure that says so.
            errorCode = SSH_FX_FAILURE;
            if (comment.empty()) comment = StatusText(SSH_FX_FILE_ALREADY_EXISTS);
        } else if (code != vfsOK) {
            SetFailure(code, errorCode, comment);
        } else {
            errorCode = 0;
        }
    }
    Post(server.OnSFTPRenameFilePost, errorCode, newPath, comment);
}

void TSftpSessionBridge::HandleRequestAbsolutePath(const std::string& path, std::string& absolutePath,
                                                   TSftpRealpathControl control,
                                                   const std::vector<std::string>* composePath, int& errorCode,
                                                   std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    comment.clear();
    if (!RaisePre(*this, server.OnSFTPRequestAbsolutePath, errorCode, comment, path, absolutePath, control,
                  composePath)) {
        if (HasNul(path)) {
            SetStatus(SSH_FX_NO_SUCH_FILE, errorCode, comment);
        } else {
            absolutePath = SftpAbsolutePath(path);
            errorCode = 0;
        }
    }
    Post(server.OnSFTPRequestAbsolutePathPost, errorCode, absolutePath, comment);
}

void TSftpSessionBridge::HandleRequestAttributes(const std::string& path, bool followSymLinks,
                                                 TSftpFileAttributes& attributes, int& errorCode,
                                                 std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    if (!RaisePre(*this, server.OnSFTPRequestAttributes, errorCode, comment, path, followSymLinks, attributes)) {
        TVFSEntryInformation entry;
        const int32_t code = FSAdapter().GetEntryInformation(path, entry);
        if (code != vfsOK) {
            SetFailure(code, errorCode, comment);
        } else {
            EntryToAttributes(entry, attributes);
            errorCode = 0;
        }
    }
    if (server.OnSFTPRequestAttributesPost) Post(server.OnSFTPRequestAttributesPost, errorCode,
                                                 errorCode == 0 ? SftpModeText(attributes) : std::string(), comment);
}

void TSftpSessionBridge::HandleSetAttributes(const std::string& path, TSftpFileAttributes& attributes,
                                             int& errorCode, std::string& comment) {
    if (ReadOnly()) {
        RefuseReadOnly(errorCode, comment);
        return;
    }
    if (RaisePre(*this, SFTPServer().OnSFTPSetAttributes, errorCode, comment, path, attributes)) return;
    if (HasNul(path)) {
        SetFailure(vfsErrFileNotFound, errorCode, comment);
        return;
    }
    ApplyAttributes(&path, nullptr, attributes, errorCode, comment);
}

void TSftpSessionBridge::HandleRequestAttributes2(TSftpData data, TSftpFileAttributes& attributes, int& errorCode,
                                                  std::string& comment) {
    TVFSFileHandle* handle = FileOf(data);
    if (RaisePre(*this, SFTPServer().OnSFTPRequestAttributes2, errorCode, comment, handle, attributes)) return;
    // The open file itself, as STAT of its name would show it.
    TVFSEntryInformation entry;
    const int32_t code = FSAdapter().FileGetEntryInformation(handle, entry);
    if (code != vfsOK) {
        SetFailure(code, errorCode, comment);
        return;
    }
    EntryToAttributes(entry, attributes);
    errorCode = 0;
}

void TSftpSessionBridge::HandleSetAttributes2(TSftpData data, TSftpFileAttributes& attributes, int& errorCode,
                                              std::string& comment) {
    if (ReadOnly()) {
        RefuseReadOnly(errorCode, comment);
        return;
    }
    TVFSFileHandle* handle = FileOf(data);
    if (RaisePre(*this, SFTPServer().OnSFTPSetAttributes2, errorCode, comment, handle, attributes)) return;
    ApplyAttributes(nullptr, handle, attributes, errorCode, comment);
}

// ---------------------------------------------------------------------------
// Byte-range locks

void TSftpSessionBridge::HandleBlock(TSftpData data, int64_t offset, int64_t length, TSftpFileOpenAccess lockMask,
                                     int& errorCode, std::string& comment) {
    TVFSFileHandle* handle = FileOf(data);
    if (RaisePre(*this, SFTPServer().OnSFTPBlock, errorCode, comment, handle, offset, length, lockMask)) return;
    // Blocking others' reads needs an exclusive lock; blocking only their
    // writes (or deletes) a shared one.
    const bool exclusive = lockMask.Contains(TSftpFileOpenAccessItem::faReadLock);
    const int32_t code =
        FSAdapter().FileLock(handle, static_cast<uint64_t>(offset), static_cast<uint64_t>(length), exclusive);
    if (code != vfsOK)
        SetFailure(code, errorCode, comment);
    else
        errorCode = 0;
}

void TSftpSessionBridge::HandleUnblock(TSftpData data, int64_t offset, int64_t length, int& errorCode,
                                       std::string& comment) {
    TVFSFileHandle* handle = FileOf(data);
    if (RaisePre(*this, SFTPServer().OnSFTPUnblock, errorCode, comment, handle, offset, length)) return;
    const int32_t code = FSAdapter().FileUnlock(handle, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
    if (code != vfsOK)
        SetFailure(code, errorCode, comment);
    else
        errorCode = 0;
}

// ---------------------------------------------------------------------------
// File hashes

void TSftpSessionBridge::HandleRequestFileHash(TSftpCheckFileExtension& extension, TSftpCheckFileReply& reply,
                                               int& errorCode, std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    if (RaisePre(*this, server.OnSFTPRequestFileHash, errorCode, comment, extension, reply)) {
        PostHash(errorCode, reply, comment);
        return;
    }
    TCustomFileSystemAdapter& adapter = FSAdapter();
    TVFSFileHandle* file = nullptr;
    std::string failure;
    bool ok = adapter.FileOpen(extension.Name, vomRead, file, TFileShareMode::ssmDenyWrite) == vfsOK;
    if (ok) {
        ok = HashFile(file, extension, reply, failure);
        adapter.FileClose(file);
    }
    FinishHash(ok, failure, reply, errorCode, comment);
}

void TSftpSessionBridge::HandleRequestFileHashByHandle(TSftpData data, TSftpCheckFileExtension& extension,
                                                       TSftpCheckFileReply& reply, int& errorCode,
                                                       std::string& comment) {
    TSimpleSFTPServerEx& server = SFTPServer();
    TVFSFileHandle* file = FileOf(data);
    if (RaisePre(*this, server.OnSFTPRequestFileHashByHandle, errorCode, comment, file, extension, reply)) {
        PostHash(errorCode, reply, comment);
        return;
    }
    std::string failure;
    const bool ok = HashFile(file, extension, reply, failure);
    FinishHash(ok, failure, reply, errorCode, comment);
}

void TSftpSessionBridge::FinishHash(bool ok, const std::string& failure, const TSftpCheckFileReply& reply,
                                    int& errorCode, std::string& comment) {
    if (ok) {
        errorCode = 0;
    } else {
        errorCode = SSH_FX_FAILURE;
        comment = failure.empty() ? std::string(kOperationFailed) : failure;
    }
    PostHash(errorCode, reply, comment);
}

void TSftpSessionBridge::PostHash(int errorCode, const TSftpCheckFileReply& reply, const std::string& comment) {
    if (const auto& post = SFTPServer().OnSFTPRequestFileHashPost)
        Post(post, errorCode,
             errorCode == 0 && !reply.Hashes.empty() ? HexEncode(reply.Hashes.front(), true) : std::string(), comment);
}

// ---------------------------------------------------------------------------
// Entries

void TSftpSessionBridge::EntryToAttributes(const TVFSEntryInformation& entry, TSftpFileAttributes& a) const {
    a.Clear();
    switch (entry.FileType) {
        case TFileType::sftDirectory: a.SetFileType(TSftpFileType::ftDirectory); break;
        case TFileType::sftFile: a.SetFileType(TSftpFileType::ftFile); break;
        case TFileType::sftSymLink: a.SetFileType(TSftpFileType::ftSymblink); break;
        default: a.SetFileType(TSftpFileType::ftUnknown); break;
    }
    // The long name of a listing shows the same bits.
    a.SetPermissions(SftpEntryPermissions(entry, ReadOnly()));
    a.SetSize(entry.Size);
    a.SetAllocationSize(entry.Size);
    a.SetATime(entry.DateAccessed);
    a.SetCTime(entry.DateCreated);
    a.SetMTime(entry.DateModified);
    a.SetUntranslatedName(entry.Name);
    a.SetUID(0);
    a.SetGID(0);
    a.SetOwner(std::vector<uint8_t>(FOwnerName.begin(), FOwnerName.end()));
    a.SetGroup(std::vector<uint8_t>(FGroupName.begin(), FGroupName.end()));
    using A = TSftpAttribute;
    a.SetIncludedAttributes({A::saSize, A::saOwner, A::saGroup, A::saUID, A::saGID, A::saPermissions, A::saATime,
                             A::saMTime, A::saCTime, A::saSubSeconds, A::saUName});
}

void TSftpSessionBridge::EntryToInfo(const TVFSEntryInformation& entry, TSftpFileInfo& info) const {
    info.SetName(entry.Name);
    // Only version 3 sends long names.
    if (Version() < 4) {
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() / 86400.0 +
            kUnixEpochDays;
        info.SetLongName(SftpLongName(entry, ReadOnly(), FOwnerName, FGroupName, now));
    } else {
        info.SetLongName(std::string());
    }
    EntryToAttributes(entry, info.Attributes());
}

}  // namespace pellbox

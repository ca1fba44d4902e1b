#pragma once
// The SFTP session bridge: where one SFTP channel's engine (TSFTPServer) meets
// the file system. For each engine event the bridge first raises the matching
// event of the server component (a pre-event that may answer the request
// itself), then, unless it was answered, carries the request out through the
// channel's file-system adapter, and for the main operations raises an
// after-event (name ending in Post) with the outcome.
//
// One bridge exists per SFTP channel. It owns the channel's adapter, its
// listing cursors and the application's per-channel data (SessData), so two
// SFTP channels of one connection, which run on two subsystem threads, share
// nothing but the component. Every bridge handler runs on the channel's
// subsystem thread, under the engine's lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/ConnectionBudget.h"
#include "sftp/SftpServer.h"
#include "vfs/CustomFSAdapter.h"

namespace pellbox {

class TSimpleSFTPServerEx;
class TSimpleSFTPServerExSessionThread;
class TSftpSessionBridge;

// The value ErrorCode carries into a pre-event: a handler that changes it has
// answered the request, and the bridge then skips its default action.
constexpr int kSFTPNotHandled = 120932;

// Base of the application's per-channel object kept in SessData.
class TSFTPSessionData {
public:
    virtual ~TSFTPSessionData() = default;
};

// The cursor of one directory listing: the folder, read as the client asks
// for entries (the folder is held open, never its entries), then "." and
// "..". Current counts the entries handed out so far.
class TSimpleSSHsftpSearchRec {
public:
    int32_t Current = 0;
    std::unique_ptr<TVFSDirectoryReader> Reader;
    // "." and "..", handed out once the folder's own entries are done.
    std::vector<TVFSEntryInformation> Trailer;
    // What the listing holds of its connection's budget.
    TConnectionBudget::TCharge Charge;

    // The next entry: vfsOK, vfsErrNoMoreFiles at the end, or the reader's
    // failure (its reason in Reader->ErrorMessage()).
    int32_t Next(TVFSEntryInformation& entry);

private:
    size_t FTrailerNext = 0;
    bool FFolderDone = false;
};

// ---- Events of the component (sender: the channel's bridge) ---------------------------------

using TSFTPNotifyEvent = std::function<void(TSftpSessionBridge& sender)>;
using TSFTPErrorEvent = std::function<void(TSftpSessionBridge& sender, int errorCode, const std::string& comment)>;
// The after-event of an operation: the final status (0 for success), a text
// (what the operation produced on success, the status message on failure) and
// a count (bytes transferred by a read or write, else 0).
using TSFTPServerPostProcessEvent = std::function<void(TSftpSessionBridge& sender, int errorCode,
                                                       const std::string& msgString, int32_t count)>;
using TSFTPOpenFileEvent = std::function<void(
    TSftpSessionBridge& sender, const std::string& path, TSftpFileOpenModes modes, TSftpFileOpenAccess access,
    uint32_t desiredAccess, TSftpFileAttributes& attributes, TVFSFileHandle*& data, int& errorCode,
    std::string& comment)>;
using TSFTPCloseHandleEvent =
    std::function<void(TSftpSessionBridge& sender, TVFSFileHandle* data, int& errorCode, std::string& comment)>;
using TSFTPReadFileEvent =
    std::function<void(TSftpSessionBridge& sender, TVFSFileHandle* data, int64_t offset, std::span<uint8_t> buffer,
                       size_t& read, int& errorCode, std::string& comment)>;
using TSFTPWriteFileEvent =
    std::function<void(TSftpSessionBridge& sender, TVFSFileHandle* data, int64_t offset,
                       std::span<const uint8_t> buffer, int& errorCode, std::string& comment)>;
using TSFTPFindFirstEvent =
    std::function<void(TSftpSessionBridge& sender, const std::string& path, TSimpleSSHsftpSearchRec*& data,
                       TSftpFileInfo& info, int& errorCode, std::string& comment)>;
using TSFTPFindNextEvent = std::function<void(TSftpSessionBridge& sender, TSimpleSSHsftpSearchRec* data,
                                              TSftpFileInfo& info, int& errorCode, std::string& comment)>;
using TSFTPFindCloseEvent = std::function<void(TSftpSessionBridge& sender, TSimpleSSHsftpSearchRec* searchRec,
                                               int& errorCode, std::string& comment)>;
using TSFTPPathEvent = std::function<void(TSftpSessionBridge& sender, const std::string& path, int& errorCode,
                                          std::string& comment)>;
// kind: rkFile for REMOVE, rkDirectory for RMDIR.
using TSFTPRemoveEvent = std::function<void(TSftpSessionBridge& sender, const std::string& path,
                                            TSftpRemoveKind kind, int& errorCode, std::string& comment)>;
using TSFTPCreateDirectoryEvent =
    std::function<void(TSftpSessionBridge& sender, const std::string& path, TSftpFileAttributes* attributes,
                       int& errorCode, std::string& comment)>;
using TSFTPRenameFileEvent =
    std::function<void(TSftpSessionBridge& sender, const std::string& oldPath, const std::string& newPath,
                       TSftpRenameFlags flags, int& errorCode, std::string& comment)>;
using TSFTPRequestAbsolutePathEvent = std::function<void(
    TSftpSessionBridge& sender, const std::string& path, std::string& absolutePath, TSftpRealpathControl control,
    const std::vector<std::string>* composePath, int& errorCode, std::string& comment)>;
using TSFTPRequestAttributesEvent =
    std::function<void(TSftpSessionBridge& sender, const std::string& path, bool followSymLinks,
                       TSftpFileAttributes& attributes, int& errorCode, std::string& comment)>;
using TSFTPHandleAttributesEvent = std::function<void(TSftpSessionBridge& sender, TVFSFileHandle* data,
                                                      TSftpFileAttributes& attributes, int& errorCode,
                                                      std::string& comment)>;
using TSFTPSetAttributesEvent =
    std::function<void(TSftpSessionBridge& sender, const std::string& path, TSftpFileAttributes& attributes,
                       int& errorCode, std::string& comment)>;
using TSFTPReadSymLinkEvent = std::function<void(TSftpSessionBridge& sender, const std::string& path,
                                                 TSftpFileInfo& info, int& errorCode, std::string& comment)>;
using TSFTPLinkEvent = std::function<void(TSftpSessionBridge& sender, const std::string& linkPath,
                                          const std::string& targetPath, int& errorCode, std::string& comment)>;
using TSFTPBlockEvent =
    std::function<void(TSftpSessionBridge& sender, TVFSFileHandle* data, int64_t offset, int64_t length,
                       TSftpFileOpenAccess lockMask, int& errorCode, std::string& comment)>;
using TSFTPUnblockEvent = std::function<void(TSftpSessionBridge& sender, TVFSFileHandle* data, int64_t offset,
                                             int64_t length, int& errorCode, std::string& comment)>;
using TSFTPTextSeekEvent = std::function<void(TSftpSessionBridge& sender, TVFSFileHandle* data, int64_t lineNumber,
                                              int& errorCode, std::string& comment)>;
using TSFTPRequestFileHashEvent =
    std::function<void(TSftpSessionBridge& sender, TSftpCheckFileExtension& extension, TSftpCheckFileReply& reply,
                       int& errorCode, std::string& comment)>;
using TSFTPRequestFileHashByHandleEvent =
    std::function<void(TSftpSessionBridge& sender, TVFSFileHandle* data, TSftpCheckFileExtension& extension,
                       TSftpCheckFileReply& reply, int& errorCode, std::string& comment)>;
using TSFTPRequestAvailableSpaceEvent =
    std::function<void(TSftpSessionBridge& sender, const std::string& path, TSftpSpaceAvailableReply& reply,
                       int& errorCode, std::string& comment)>;
using TSFTPRequestStatVFSEvent =
    std::function<void(TSftpSessionBridge& sender, const std::string& path, TSftpStatVFSReply& reply,
                       int& errorCode, std::string& comment)>;
using TSFTPRequestHomeDirectoryEvent =
    std::function<void(TSftpSessionBridge& sender, const std::string& username, std::string& homeDir,
                       int& errorCode, std::string& comment)>;
using TSFTPCopyRemoteFileEvent =
    std::function<void(TSftpSessionBridge& sender, const std::string& source, const std::string& destination,
                       bool overwrite, int& errorCode, std::string& comment)>;
using TSFTPCopyRemoteDataEvent =
    std::function<void(TSftpSessionBridge& sender, TVFSFileHandle* readFrom, int64_t readFromOffset,
                       TVFSFileHandle* writeTo, int64_t writeToOffset, int64_t dataLength, int& errorCode,
                       std::string& comment)>;
using TSFTPReturnPathEvent =
    std::function<void(TSftpSessionBridge& sender, std::string& path, int& errorCode, std::string& comment)>;
using TSFTPExtendedRequestEvent =
    std::function<void(TSftpSessionBridge& sender, const std::string& request, std::span<const uint8_t> data,
                       std::vector<uint8_t>& response, int& errorCode, std::string& comment)>;
using TSFTPVersionChangeEvent = std::function<void(TSftpSessionBridge& sender, TSftpVersion version)>;
using TSFTPSendVendorIDEvent =
    std::function<void(TSftpSessionBridge& sender, TSftpVendorIDExtension& vendorID, bool& send)>;
using TSFTPReceiveEvent =
    std::function<void(TSftpSessionBridge& sender, std::span<uint8_t> buffer, size_t& written)>;
using TSFTPSendEvent = std::function<void(TSftpSessionBridge& sender, std::span<const uint8_t> buffer)>;

// ---- The bridge -------------------------------------------------------------------------------

class TSftpSessionBridge {
public:
    // Made by TSimpleSFTPServerExSessionThread::AttachSftpBridge.
    TSftpSessionBridge(TSimpleSFTPServerExSessionThread& session, TSFTPServer& engine);
    // Closes the adapter's files (through the adapter) and frees the cursors
    // and SessData. Does not touch the engine.
    ~TSftpSessionBridge();
    TSftpSessionBridge(const TSftpSessionBridge&) = delete;
    TSftpSessionBridge& operator=(const TSftpSessionBridge&) = delete;

    TSimpleSFTPServerExSessionThread& Session() const { return FSession; }
    TSimpleSFTPServerEx& SFTPServer() const;
    TSFTPServer& Engine() const { return FEngine; }
    // The negotiated SFTP version (3 before INIT).
    int Version() const;

    // The application's per-channel object (none until it sets one).
    TSFTPSessionData* SessData() const { return FSessData.get(); }
    void SetSessData(std::unique_ptr<TSFTPSessionData> data) { FSessData = std::move(data); }

    // The channel's adapter, made on first use: a clone of the component's
    // FileSystemAdapter when one is set, else a disk adapter; its BasePath is
    // the home folder of the logged-in user's record in the component's Users
    // when it has one, else the component's SFTPBaseDir.
    TCustomFileSystemAdapter& FSAdapter();

    // Connects the engine's events to this bridge, and sets the engine's
    // Versions and FilenameCharset from the component.
    void Attach();
    // Disconnects them again (the engine then raises nothing into this bridge).
    void Detach();
    // From now on OnSFTPCloseHandle and OnSFTPClose are not raised, and a close
    // leaves the file to the adapter (the session is going away).
    void SetSessionEnding() { FSessionEnding = true; }

    // Open listing cursors (for tests and status).
    size_t OpenCursorCount() const { return FCursors.size(); }
    // Open files of this channel that hold a share of the connection's budget.
    size_t ChargedFileCount() const { return FFileCharges.size(); }

    // Requests that read or write much (file hashes, copies, text seeks) work
    // in pieces and look between two pieces whether they must end: when the
    // session ends, or when this check (the channel's: its subsystem is told
    // to stop or has lost its channel) says so. The session sets the check
    // when it starts the channel's thread.
    void SetStopCheck(std::function<bool()> check) { FStopCheck = std::move(check); }
    bool WorkStopped() const;

    // ---- What the handlers are built from (public for their tests) -------------------------

    // The adapter open mode for an SFTP open request of the given version.
    static TVFSOpenMode OpenModeFor(int version, TSftpFileOpenModes modes);
    // The share mode for the access items of an open request.
    static TFileShareMode ShareModeFor(TSftpFileOpenAccess access);
    // An adapter result code as an SFTP status of the given version.
    static int StatusForCode(int32_t code, int version);
    // A status as one the version defines (codes it does not know become the
    // closest one it does).
    static int StatusForVersion(int status, int version);
    // The protocol's short text of a status.
    static const char* StatusText(int status);

private:
    // Engine event handlers.
    void HandleOpenFile(const std::string& path, TSftpFileOpenModes modes, TSftpFileOpenAccess access,
                        uint32_t desiredAccess, TSftpFileAttributes& attributes, TSftpData& data, int& errorCode,
                        std::string& comment);
    void HandleCloseHandle(TSftpData data, int& errorCode, std::string& comment);
    void HandleReadFile(TSftpData data, int64_t offset, std::span<uint8_t> buffer, size_t& read, int& errorCode,
                        std::string& comment);
    void HandleWriteFile(TSftpData data, int64_t offset, std::span<const uint8_t> buffer, int& errorCode,
                         std::string& comment);
    void HandleFindFirst(const std::string& path, TSftpData& data, TSftpFileInfo& info, int& errorCode,
                         std::string& comment);
    void HandleFindNext(TSftpData data, TSftpFileInfo& info, int& errorCode, std::string& comment);
    void HandleFindClose(TSftpData data, int& errorCode, std::string& comment);
    void HandleCreateDirectory(const std::string& path, TSftpFileAttributes* attributes, int& errorCode,
                               std::string& comment);
    void HandleRemove(const std::string& path, TSftpRemoveKind kind, int& errorCode, std::string& comment);
    void HandleRenameFile(const std::string& oldPath, const std::string& newPath, TSftpRenameFlags flags,
                          int& errorCode, std::string& comment);
    void HandleRequestAbsolutePath(const std::string& path, std::string& absolutePath, TSftpRealpathControl control,
                                   const std::vector<std::string>* composePath, int& errorCode, std::string& comment);
    void HandleRequestAttributes(const std::string& path, bool followSymLinks, TSftpFileAttributes& attributes,
                                 int& errorCode, std::string& comment);
    void HandleSetAttributes(const std::string& path, TSftpFileAttributes& attributes, int& errorCode,
                             std::string& comment);
    void HandleRequestAttributes2(TSftpData data, TSftpFileAttributes& attributes, int& errorCode,
                                  std::string& comment);
    void HandleSetAttributes2(TSftpData data, TSftpFileAttributes& attributes, int& errorCode,
                              std::string& comment);
    void HandleBlock(TSftpData data, int64_t offset, int64_t length, TSftpFileOpenAccess lockMask, int& errorCode,
                     std::string& comment);
    void HandleUnblock(TSftpData data, int64_t offset, int64_t length, int& errorCode, std::string& comment);
    void HandleRequestFileHash(TSftpCheckFileExtension& extension, TSftpCheckFileReply& reply, int& errorCode,
                               std::string& comment);
    void HandleRequestFileHashByHandle(TSftpData data, TSftpCheckFileExtension& extension,
                                       TSftpCheckFileReply& reply, int& errorCode, std::string& comment);

    // File hashing (SftpBridgeHash.cpp): hashes the range the extension asks
    // for from the open file into the reply; false when that fails, with the
    // reason in `failure`.
    bool HashFile(TVFSFileHandle* file, const TSftpCheckFileExtension& extension, TSftpCheckFileReply& reply,
                  std::string& failure);
    // Sets the status of a hash the bridge made and raises the after-event.
    void FinishHash(bool ok, const std::string& failure, const TSftpCheckFileReply& reply, int& errorCode,
                    std::string& comment);
    void PostHash(int errorCode, const TSftpCheckFileReply& reply, const std::string& comment);

    // Volumes, temporary folders and text seeks (SftpBridgeExtensions.cpp).
    void HandleRequestAvailableSpace(const std::string& path, TSftpSpaceAvailableReply& reply, int& errorCode,
                                     std::string& comment);
    void HandleRequestStatVFS(const std::string& path, TSftpStatVFSReply& reply, int& errorCode,
                              std::string& comment);
    void HandleRequestTempFolder(std::string& path, int& errorCode, std::string& comment);
    void HandleMakeTempFolder(std::string& path, int& errorCode, std::string& comment);
    void HandleTextSeek(TSftpData data, int64_t lineNumber, int& errorCode, std::string& comment);
    // The space of the volume that holds the path: 0 with `info` filled, or an
    // adapter code.
    int32_t SpaceOf(const std::string& path, TVFSSpaceInformation& info);
    // Makes the temporary folder when it is missing; its client path in `path`.
    int32_t EnsureTempFolder(std::string& path);
    // Moves a text-mode file to the start of a line: 0, SSH_FX_EOF when the
    // file has fewer lines, or a failure (with its reason in `failure`).
    int SeekLine(TVFSFileHandle* file, uint64_t lineNumber, std::string& failure);

    // Copies (SftpBridgeCopy.cpp).
    void HandleCopyRemoteFile(const std::string& source, const std::string& destination, bool overwrite,
                              int& errorCode, std::string& comment);
    void HandleCopyRemoteData(TSftpData readFrom, int64_t readFromOffset, TSftpData writeTo, int64_t writeToOffset,
                              int64_t dataLength, int& errorCode, std::string& comment);
    struct TCopyResult {
        int32_t Code = 0;        // an adapter code of the read or write that failed
        bool ReadFailed = false; // the failure was a read's (else a write's)
        int64_t Copied = 0;      // bytes written
        bool Stopped = false;    // ended early: WorkStopped
        bool EndOfFile = false;  // the source ended before `length` bytes
    };
    // Copies `length` bytes from one open file to another in pieces, looking
    // at WorkStopped between two of them.
    TCopyResult CopyRange(TVFSFileHandle* from, int64_t fromOffset, TVFSFileHandle* to, int64_t toOffset,
                          int64_t length);
    // Sets the status of a copy that did not complete.
    void SetCopyFailure(const TCopyResult& result, int& errorCode, std::string& comment) const;

    // Carries out the attributes of SETSTAT (path) or FSETSTAT (file): every
    // requested attribute is applied, or the request is refused and nothing
    // changes (SftpBridgeAttributes.cpp).
    void ApplyAttributes(const std::string* path, TVFSFileHandle* file, const TSftpFileAttributes& attributes,
                         int& errorCode, std::string& comment);

    // Helpers.
    bool ReadOnly() const;
    void RefuseReadOnly(int& errorCode, std::string& comment) const;
    // Sets the status of a failed adapter call (code != 0): the status of the
    // negotiated version and, when the pre-event set no message, its text.
    void SetFailure(int32_t code, int& errorCode, std::string& comment) const;
    void SetStatus(int status, int& errorCode, std::string& comment, const char* text = nullptr) const;
    // Fills the engine's record from an adapter entry.
    void EntryToInfo(const TVFSEntryInformation& entry, TSftpFileInfo& info) const;
    void EntryToAttributes(const TVFSEntryInformation& entry, TSftpFileAttributes& attributes) const;
    void Post(const TSFTPServerPostProcessEvent& event, int errorCode, const std::string& success,
              const std::string& comment, int32_t count = 0);

    TSimpleSFTPServerExSessionThread& FSession;
    TSFTPServer& FEngine;
    std::unique_ptr<TCustomFileSystemAdapter> FFSAdapter;
    std::unique_ptr<TSFTPSessionData> FSessData;
    // Takes a new handle's share of the connection's budget; false (status
    // and message set) when the connection or the server has no room for it.
    bool ChargeHandle(int64_t descriptors, int64_t bytes, TConnectionBudget::TCharge& charge, int& errorCode,
                      std::string& comment);

    // Listing cursors handed to the engine; freed at FindClose or with the bridge.
    std::vector<std::unique_ptr<TSimpleSSHsftpSearchRec>> FCursors;
    // What each open file of this channel holds of the connection's budget.
    std::vector<std::pair<TVFSFileHandle*, TConnectionBudget::TCharge>> FFileCharges;
    // Owner names of listings, taken from the component when the bridge is made.
    std::string FOwnerName;
    std::string FGroupName;
    // Reused by the hashing of check-file requests.
    std::vector<uint8_t> FHashBuffer;
    // Files opened in text mode: READ and WRITE ignore their offsets and go on
    // from the file's position, which text-seek moves.
    std::unordered_set<TVFSFileHandle*> FTextModeFiles;
    std::function<bool()> FStopCheck;
    std::atomic<bool> FSessionEnding{false};
};

// ---- Texts the bridge builds (SftpLongName.cpp) ------------------------------------------------

// The mode bits (type and permissions) an entry is shown with, in its
// attributes and its long name alike: folders 0700, files 0666, without the
// write bits when the entry is read-only or the server serves read-only;
// other entries (links that lead nowhere, devices) 0444 as files.
uint32_t SftpEntryPermissions(const TVFSEntryInformation& entry, bool readOnly);
// The long name of a version 3 listing entry ("-rw-rw-rw-   1 user     group ...").
// nowDays: the current time in days since 1899-12-30 UTC.
std::string SftpLongName(const TVFSEntryInformation& entry, bool readOnly, const std::string& ownerName,
                         const std::string& groupName, double nowDays);
// The ten-character mode text of attributes ("drwx------").
std::string SftpModeText(const TSftpFileAttributes& attributes);
// The lexical absolute form of a client path ("a/./b/../c/" -> "/a/c/").
std::string SftpAbsolutePath(const std::string& path);

}  // namespace pellbox

#pragma once
// TSFTPServer: the server side of the SSH File Transfer Protocol, versions 3
// to 6, for one SFTP channel. It owns no socket and no file. Its owner calls
// Open, then DataAvailable whenever input may be waiting; the engine pulls
// bytes through OnReceive, frames packets, raises one event per request or
// extension (the owner does the file-system work and answers through the
// by-reference ErrorCode and Comment), and pushes every reply, one whole
// packet per call, through OnSend. Close ends the session: every handle still
// open is handed back through OnCloseHandle or OnFindClose.
//
// Data handles: the owner's object behind a handle is an opaque `void*`
// (TSftpData) that OnOpenFile or OnFindFirst returns and that the engine gives
// back, unchanged, to every later event of that handle and to the close event.
// The engine never looks at it and never frees it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sftp/SftpAttributes.h"
#include "sftp/SftpCommon.h"
#include "sftp/SftpExtensions.h"
#include "sftp/SftpWire.h"

namespace pellbox {

class TSFTPServer;
using TSftpData = void*;

// ---- Events of the packet layer ---------------------------------------------------------------

using TSftpNotifyEvent = std::function<void(TSFTPServer& sender)>;
using TSftpErrorEvent = std::function<void(TSFTPServer& sender, int errorCode, const std::string& comment)>;
// Copy at most buffer.size() bytes of pending input to the start of buffer and
// set written (0: nothing waiting now).
using TSFTPServerReceiveEvent = std::function<void(TSFTPServer& sender, std::span<uint8_t> buffer, size_t& written)>;
// Send these bytes (one whole packet) in order, before returning or by queueing
// a copy: the engine reuses the buffer afterwards.
using TSFTPServerSendEvent = std::function<void(TSFTPServer& sender, std::span<const uint8_t> buffer)>;
using TSftpServerVersionChangeEvent = std::function<void(TSFTPServer& sender, TSftpVersion version)>;
using TSFTPServerSendVendorIDEvent =
    std::function<void(TSFTPServer& sender, TSftpVendorIDExtension& vendorID, bool& send)>;

// ---- Request events (each ends with the status: ErrorCode and Comment) -------------------------

using TSFTPServerOpenFileEvent = std::function<void(
    TSFTPServer& sender, const std::string& path, TSftpFileOpenModes modes, TSftpFileOpenAccess access,
    uint32_t desiredAccess, TSftpFileAttributes& attributes, TSftpData& data, int& errorCode, std::string& comment)>;
using TSFTPServerCloseHandleEvent =
    std::function<void(TSFTPServer& sender, TSftpData data, int& errorCode, std::string& comment)>;
// buffer: where the data goes (inside the reply packet); its size is the count
// to read (at most 32768). Set read to the bytes stored.
using TSFTPServerReadEvent = std::function<void(TSFTPServer& sender, TSftpData data, int64_t offset,
                                                std::span<uint8_t> buffer, size_t& read, int& errorCode,
                                                std::string& comment)>;
// buffer: the data as it lies in the received packet (valid during the call).
using TSFTPServerWriteEvent = std::function<void(TSFTPServer& sender, TSftpData data, int64_t offset,
                                                 std::span<const uint8_t> buffer, int& errorCode,
                                                 std::string& comment)>;
using TSFTPServerRequestAttributesEvent =
    std::function<void(TSFTPServer& sender, const std::string& path, bool followSymLinks,
                       TSftpFileAttributes& attributes, int& errorCode, std::string& comment)>;
using TSFTPServerRequestAttributes2Event = std::function<void(
    TSFTPServer& sender, TSftpData data, TSftpFileAttributes& attributes, int& errorCode, std::string& comment)>;
using TSFTPServerSetAttributesEvent = std::function<void(TSFTPServer& sender, const std::string& path,
                                                         TSftpFileAttributes& attributes, int& errorCode,
                                                         std::string& comment)>;
using TSFTPServerSetAttributes2Event = std::function<void(
    TSFTPServer& sender, TSftpData data, TSftpFileAttributes& attributes, int& errorCode, std::string& comment)>;
using TSFTPServerFindFirstEvent =
    std::function<void(TSFTPServer& sender, const std::string& path, TSftpData& data, TSftpFileInfo& info,
                       int& errorCode, std::string& comment)>;
using TSFTPServerFindNextEvent = std::function<void(TSFTPServer& sender, TSftpData data, TSftpFileInfo& info,
                                                    int& errorCode, std::string& comment)>;
using TSFTPServerFindCloseEvent =
    std::function<void(TSFTPServer& sender, TSftpData searchRec, int& errorCode, std::string& comment)>;
// kind: rkFile for REMOVE, rkDirectory for RMDIR (one event for both).
using TSFTPServerRemoveEvent = std::function<void(TSFTPServer& sender, const std::string& path, TSftpRemoveKind kind,
                                                  int& errorCode, std::string& comment)>;
// attributes: always null (the attributes of MKDIR are not read).
using TSFTPServerCreateDirectoryEvent = std::function<void(
    TSFTPServer& sender, const std::string& path, TSftpFileAttributes* attributes, int& errorCode, std::string& comment)>;
using TSFTPServerRenameFileEvent =
    std::function<void(TSFTPServer& sender, const std::string& oldPath, const std::string& newPath,
                       TSftpRenameFlags flags, int& errorCode, std::string& comment)>;
// flags: from version 5 as the request carries them; posix-rename@openssh.com
// (a rename that replaces an existing target in one step) arrives with
// rfOverwrite and rfAtomic.
// composePath: null below version 6. absolutePath arrives preset to path.
using TSFTPServerRequestAbsolutePathEvent = std::function<void(
    TSFTPServer& sender, const std::string& path, std::string& absolutePath, TSftpRealpathControl control,
    const std::vector<std::string>* composePath, int& errorCode, std::string& comment)>;
using TSFTPServerReadSymLinkEvent = std::function<void(TSFTPServer& sender, const std::string& path,
                                                       TSftpFileInfo& info, int& errorCode, std::string& comment)>;
using TSFTPServerCreateSymLinkEvent =
    std::function<void(TSFTPServer& sender, const std::string& linkPath, const std::string& targetPath,
                       int& errorCode, std::string& comment)>;
using TSFTPServerCreateHardLinkEvent =
    std::function<void(TSFTPServer& sender, const std::string& newLinkPath, const std::string& existingPath,
                       int& errorCode, std::string& comment)>;
using TSFTPServerBlockEvent =
    std::function<void(TSFTPServer& sender, TSftpData data, int64_t offset, int64_t length,
                       TSftpFileOpenAccess lockMask, int& errorCode, std::string& comment)>;
using TSFTPServerUnblockEvent = std::function<void(TSFTPServer& sender, TSftpData data, int64_t offset,
                                                   int64_t length, int& errorCode, std::string& comment)>;

// ---- Extension events ----------------------------------------------------------------------------

using TSFTPServerTextSeekEvent = std::function<void(TSFTPServer& sender, TSftpData data, int64_t lineNumber,
                                                    int& errorCode, std::string& comment)>;
using TSFTPServerRequestFileHashEvent =
    std::function<void(TSFTPServer& sender, TSftpCheckFileExtension& extension, TSftpCheckFileReply& reply,
                       int& errCode, std::string& errComment)>;
using TSFTPServerRequestFileHashByHandleEvent =
    std::function<void(TSFTPServer& sender, TSftpData data, TSftpCheckFileExtension& extension,
                       TSftpCheckFileReply& reply, int& errCode, std::string& errComment)>;
using TSFTPServerRequestAvailableSpaceEvent =
    std::function<void(TSFTPServer& sender, const std::string& path, TSftpSpaceAvailableReply& reply, int& errCode,
                       std::string& errComment)>;
using TSFTPServerRequestStatVFSEvent = std::function<void(
    TSFTPServer& sender, const std::string& path, TSftpStatVFSReply& reply, int& errCode, std::string& errComment)>;
using TSFTPServerRequestHomeDirectoryEvent = std::function<void(
    TSFTPServer& sender, const std::string& username, std::string& homeDir, int& errCode, std::string& errComment)>;
using TSFTPServerCopyRemoteFileEvent =
    std::function<void(TSFTPServer& sender, const std::string& source, const std::string& destination,
                       bool overwrite, int& errCode, std::string& errComment)>;
using TSFTPServerCopyRemoteDataEvent =
    std::function<void(TSFTPServer& sender, TSftpData readFromData, int64_t readFromOffset, TSftpData writeToData,
                       int64_t writeToOffset, int64_t dataLength, int& errCode, std::string& errComment)>;
using TSFTPServerReturnPathEvent =
    std::function<void(TSFTPServer& sender, std::string& path, int& errCode, std::string& errComment)>;
// request: the extension name, one character per byte; data: the bytes after
// the name; response: the EXTENDED_REPLY data when the status ends at 0.
using TSFTPServerExtendedRequestEvent =
    std::function<void(TSFTPServer& sender, const std::string& request, std::span<const uint8_t> data,
                       std::vector<uint8_t>& response, int& errorCode, std::string& comment)>;

// ---- Handle table slot ---------------------------------------------------------------------------

struct TSftpHandle {
    bool FAllocated = false;
    std::string FName;
    TSftpFileInfo FInfo;
    bool FInfoUsed = false;
    bool FEof = false;
    TSftpData FData = nullptr;
    bool FDirectory = false;
};

// ---- The engine ----------------------------------------------------------------------------------

class TSFTPServer {
public:
    TSFTPServer();
    ~TSFTPServer();
    TSFTPServer(const TSFTPServer&) = delete;
    TSFTPServer& operator=(const TSFTPServer&) = delete;

    // Packet layer.
    TSftpErrorEvent OnError;
    TSftpNotifyEvent OnOpen;
    TSftpNotifyEvent OnClose;
    TSFTPServerReceiveEvent OnReceive;
    TSFTPServerSendEvent OnSend;
    TSftpServerVersionChangeEvent OnVersionChange;
    TSFTPServerSendVendorIDEvent OnSendVendorID;
    // Requests.
    TSFTPServerOpenFileEvent OnOpenFile;
    TSFTPServerCloseHandleEvent OnCloseHandle;
    TSFTPServerReadEvent OnReadFile;
    TSFTPServerWriteEvent OnWriteFile;
    TSFTPServerRequestAttributesEvent OnRequestAttributes;
    TSFTPServerRequestAttributes2Event OnRequestAttributes2;
    TSFTPServerSetAttributesEvent OnSetAttributes;
    TSFTPServerSetAttributes2Event OnSetAttributes2;
    TSFTPServerFindFirstEvent OnFindFirst;
    TSFTPServerFindNextEvent OnFindNext;
    TSFTPServerFindCloseEvent OnFindClose;
    TSFTPServerRemoveEvent OnRemove;
    TSFTPServerCreateDirectoryEvent OnCreateDirectory;
    TSFTPServerRenameFileEvent OnRenameFile;
    TSFTPServerRequestAbsolutePathEvent OnRequestAbsolutePath;
    TSFTPServerReadSymLinkEvent OnReadSymLink;
    TSFTPServerCreateSymLinkEvent OnCreateSymLink;
    TSFTPServerCreateHardLinkEvent OnCreateHardLink;
    TSFTPServerBlockEvent OnBlock;
    TSFTPServerUnblockEvent OnUnblock;
    // Extensions.
    TSFTPServerTextSeekEvent OnTextSeek;
    TSFTPServerRequestFileHashEvent OnRequestFileHash;
    TSFTPServerRequestFileHashByHandleEvent OnRequestFileHashByHandle;
    TSFTPServerRequestAvailableSpaceEvent OnRequestAvailableSpace;
    TSFTPServerRequestStatVFSEvent OnRequestStatVFS;
    TSFTPServerRequestHomeDirectoryEvent OnRequestHomeDirectory;
    TSFTPServerCopyRemoteFileEvent OnCopyRemoteFile;
    TSFTPServerCopyRemoteDataEvent OnCopyRemoteData;
    TSFTPServerReturnPathEvent OnRequestTempFolder;
    TSFTPServerReturnPathEvent OnMakeTempFolder;
    TSFTPServerExtendedRequestEvent OnExtendedRequest;
    // limits@openssh.com: how many more handles the owner would let this
    // session open (its connection's budget); unset: only the table's room.
    std::function<void(TSFTPServer& sender, uint64_t& handles)> OnRequestHandleLimit;

    // Empties the receive buffer and starts the session (waiting for INIT).
    void Open();
    // Ends every open handle through its close event, raises OnClose, empties
    // the receive buffer and stops the session. Input that arrives afterwards
    // is taken and dropped. Does nothing when the session is not active.
    void Close();
    // Pulls input once through OnReceive (unless a whole packet is already
    // waiting) and handles the complete packets, at most MaxPacketsPerCall of
    // them when that is not 0.
    void DataAvailable();

    bool Active() const { return FActive; }
    int ServerVersion() const { return FServerVersion; }
    void SetServerVersion(int v);
    TSftpVersion Version() const { return FVersion; }
    uint32_t ClientVersion() const { return FClientVersion; }
    const std::vector<uint8_t>& NewLineConvention() const { return FNewLineConvention; }
    void SetNewLineConvention(std::vector<uint8_t> v) { FNewLineConvention = std::move(v); }
    const std::string& NegotiatedCharset() const { return FNegotiatedCharset; }
    bool UseUTF8() const { return FUseUTF8; }
    void SetUseUTF8(bool on) { FUseUTF8 = on; }
    bool UseUTF8OnSFTP3() const { return FUseUTF8OnSFTP3; }
    void SetUseUTF8OnSFTP3(bool on) { FUseUTF8OnSFTP3 = on; }
    // Latin-1 names ("iso-8859-1", "windows-1252", ...) make names travel one
    // byte per character; empty or any other name: UTF-8.
    const std::string& RemoteCharset() const { return FRemoteCharset; }
    void SetRemoteCharset(const std::string& charset);
    TSftpSupportedExtension& Supported() { return *FSupported; }
    const TSftpVendorIDExtension* ClientVendorID() const { return FClientVendorID.get(); }
    const std::string& FilenameCharset() const { return FFilenameCharset; }
    void SetFilenameCharset(const std::string& v) { FFilenameCharset = v; }
    TSftpVersions Versions() const { return FVersions; }
    void SetVersions(TSftpVersions v) { FVersions = TSftpVersions(v & kSftpAllVersions); }

    // For the owner that carries the bytes: how many received bytes the engine
    // holds (of packets not handled yet), whether a whole packet is among them,
    // and how many packets one DataAvailable handles at most (0: all).
    size_t PendingInputBytes() const;
    // The receive buffer's size: it grows from 128 KiB to the largest accepted
    // packet only when a request that long arrives.
    size_t ReceiveBufferSize() const { return FInBuffer.size(); }
    bool HasCompletePacket() const;
    size_t MaxPacketsPerCall() const { return FMaxPacketsPerCall; }
    void SetMaxPacketsPerCall(size_t n) { FMaxPacketsPerCall = n; }
    // Asked after each request of a DataAvailable call: true ends the call
    // there (the owner is going away; what is left is not handled).
    void SetStopCheck(std::function<bool()> check) { FStopCheck = std::move(check); }
    // Handle table: slots in the table and slots in use.
    size_t HandleTableSize() const { return FHandles.size(); }
    size_t OpenHandleCount() const;

    // Handlers of requests and of extensions, as kept in the dispatch tables.
    using THandler = void (TSFTPServer::*)(TSftpReader& r, uint32_t id);
    using TExtHandler = void (TSFTPServer::*)(std::span<const uint8_t> name, std::span<const uint8_t> data,
                                              uint32_t id);

protected:

    void DoError(int code, const std::string& comment);
    void HandlePacket(std::span<const uint8_t> body);
    void HandleInit(TSftpReader& r, size_t bodySize);
    void SendVersion();
    // The pairs of VERSION that OpenSSH's client reads ("statvfs@openssh.com",
    // "copy-data", "posix-rename@openssh.com"), for the extensions whose events
    // are attached.
    void WriteOpenSSHPairs(TSftpWriter& w) const;
    // The "supported" record as announced: Supported() without the extension
    // names whose events are not attached, and without
    // "filename-translation-control" when no "filename-charset" is sent.
    TSftpSupportedExtension AnnouncedSupport(bool translationControl) const;

    // Requests (SftpRequests.cpp, SftpDirectory.cpp).
    void HandleOpen(TSftpReader& r, uint32_t id);
    void HandleClose(TSftpReader& r, uint32_t id);
    void HandleRead(TSftpReader& r, uint32_t id);
    void HandleWrite(TSftpReader& r, uint32_t id);
    void HandleLStat(TSftpReader& r, uint32_t id);
    void HandleStat(TSftpReader& r, uint32_t id);
    void HandleFStat(TSftpReader& r, uint32_t id);
    void HandleSetStat(TSftpReader& r, uint32_t id);
    void HandleFSetStat(TSftpReader& r, uint32_t id);
    void HandleOpenDir(TSftpReader& r, uint32_t id);
    void HandleReadDir(TSftpReader& r, uint32_t id);
    void HandleRemove(TSftpReader& r, uint32_t id);
    void HandleMkDir(TSftpReader& r, uint32_t id);
    void HandleRmDir(TSftpReader& r, uint32_t id);
    void HandleRealPath(TSftpReader& r, uint32_t id);
    void HandleRename(TSftpReader& r, uint32_t id);
    void HandleReadLink(TSftpReader& r, uint32_t id);
    void HandleSymLink(TSftpReader& r, uint32_t id);
    void HandleLink(TSftpReader& r, uint32_t id);
    void HandleBlock(TSftpReader& r, uint32_t id);
    void HandleUnblock(TSftpReader& r, uint32_t id);
    void HandleExtended(TSftpReader& r, uint32_t id);

    // Extensions (SftpExtendedRequests.cpp).
    void HandleTextSeek(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id);
    void HandleVersionSelect(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id);
    void HandleFilenameTranslationControl(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id);
    void HandleVendorID(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id);
    void HandleCheckFile(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id);
    void HandleSpaceAvailable(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id);
    void HandleStatVFS(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id);
    void HandleHomeDirectory(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id);
    void HandleCopyFile(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id);
    void HandleCopyData(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id);
    void HandlePosixRename(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id);
    void HandleTempFolder(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id);
    void HandleLimits(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id);
    void HandleUnsupportedExtension(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id);

    // Replies. Each builds its body in the send buffer and sends it.
    void SendStatus(uint32_t id, int code, std::string_view message);
    void SendHandle(uint32_t id, size_t index);
    void SendName(uint32_t id, const std::string& path);
    void SendNameInfo(uint32_t id, const TSftpFileInfo& info);
    void SendAttrs(uint32_t id, const TSftpFileInfo& info);
    void SendExtendedReply(uint32_t id, std::span<const uint8_t> bytes);
    // A reply of at most `maxBody` bytes: every reply but DATA keeps to the
    // size that clients without limits@openssh.com have always been sent.
    TSftpWriter StartReply(uint8_t type, uint32_t id, size_t maxBody = sftplimits::kReplyBody);
    // Writes the length and sends; a body that does not fit the send buffer is
    // replaced by status 4 "Reply too large" to the same id.
    void SendPacket(TSftpWriter& w, uint32_t id);

    // Handle table.
    int AllocateHandle();
    // The slot a 4-byte handle names, or null.
    TSftpHandle* FindHandle(std::span<const uint8_t> handle);
    // FindHandle, answering status 9 "Invalid handle" itself when there is none
    // or when the slot is not of the kind the request needs.
    enum class THandleKind { hkAny, hkFile, hkDirectory };
    TSftpHandle* RequireHandle(std::span<const uint8_t> handle, uint32_t id, THandleKind kind);
    // Sets the status of the request in progress to 0 and empty.
    void ResetStatus();
    // Answers FErrorCode/FComment as a status.
    void SendResultStatus(uint32_t id, std::string_view successMessage = {});
    bool IsV6() const { return FServerVersion >= 6; }

    const TSftpNameCodec& Codec() const { return FCodec; }
    TSftpFileInfo& FreshInfo();

private:
    void CloseLocked();
    void HandleBuffered();
    // A request longer than the engine accepts: answered with a status and its
    // body dropped as it arrives; false when that cannot be done safely (the
    // session has ended then).
    bool SkipOversized(uint32_t length);
    void EndHandle(TSftpHandle& h);
    void ReadDirBatch(TSftpHandle& h, uint32_t id);
    void RaiseUnsupported(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id);

    // Lock order: this lock first; whatever OnReceive and OnSend take (the
    // subsystem handler's spool lock, the channel's locks) comes after it.
    mutable std::recursive_mutex FSharedResource;

    std::vector<uint8_t> FInBuffer;
    std::vector<uint8_t> FOutBuffer;
    size_t FInStart = 0;        // first byte not handled yet
    size_t FInBufferIndex = 0;  // end of the received bytes
    uint64_t FSkipRemaining = 0;  // bytes of an oversized request still to drop
    bool FActive = false;
    bool FVersionSelect = false;
    bool FFTranslationControl = false;
    std::unique_ptr<TSftpSupportedExtension> FSupported;
    std::vector<uint8_t> FNewLineConvention{13, 10};
    std::string FFilenameCharset;
    std::string FNegotiatedCharset;
    TSftpVersion FVersion = TSftpVersion::sbSFTP0;
    TSftpVersions FVersions = kSftpAllVersions;
    std::unique_ptr<TSftpVendorIDExtension> FClientVendorID;
    std::vector<TSftpHandle> FHandles;
    std::vector<TSftpFileInfo> FFileInfos;
    uint32_t FClientVersion = 0;
    int FServerVersion = 0;
    std::string FLangTag;
    int FErrorCode = 0;
    std::string FComment;
    bool FUseUTF8 = true;
    bool FUseUTF8OnSFTP3 = false;
    std::string FRemoteCharset;
    TSftpNameCodec FCodec;
    size_t FMaxPacketsPerCall = 0;
    std::function<bool()> FStopCheck;

    // Scratch records reused by the requests.
    TSftpFileAttributes FRequestAttributes;
    TSftpFileInfo FStatInfo;
    std::vector<uint8_t> FExtendedResponse;
};

}  // namespace pellbox

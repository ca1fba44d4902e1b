#pragma once
// The server data module's SFTP activity handlers: one log line for every SFTP
// request and its result, each carrying the SFTP session's ID, and the bytes
// a session transferred since its last file was opened or closed. They answer
// two requests themselves (the absolute path and the attributes of the root)
// and leave every other answer to the bridge.

#include <cstdint>
#include <memory>
#include <string>

#include "server/SftpBridge.h"

namespace pellbox {

class TSrvDMHandlers;
class TSimpleSFTPServerEx;
class TSessionMonitor;
class TConnectionActivity;

// The record of one SFTP session, kept in its bridge's SessData.
class TMSSession : public TSFTPSessionData {
public:
    TMSSession() = default;
    // Tells the connection's activity record that the session ended.
    ~TMSSession() override;
    TMSSession(const TMSSession&) = delete;
    TMSSession& operator=(const TMSSession&) = delete;

    // 26 characters of the Base32 alphabet from 16 fresh random bytes; empty
    // when no random bytes could be had.
    static std::string NewID();

    std::string ID;
    int64_t BytesUp = 0;  // bytes the client wrote to files
    int64_t BytesDn = 0;  // bytes the client read from files
    // What the connection's sessions do, for the sessions view (none when the
    // connection is not watched).
    std::shared_ptr<TConnectionActivity> Activity;
    // The path of the open request that has not been answered yet.
    std::string PendingPath;
};

class TSrvDMSftpHandlers {
public:
    // Lines go to log's sink; log outlives the handlers. With a monitor, each
    // SFTP session also reports its files and bytes to its connection's record.
    explicit TSrvDMSftpHandlers(TSrvDMHandlers& log, TSessionMonitor* sessions = nullptr)
        : FLog(log), FSessions(sessions) {}

    // Assigns the handlers below to the component's SFTP events.
    void Attach(TSimpleSFTPServerEx& server);

    // Session events.
    void SFTPOpen(TSftpSessionBridge& sender);
    void SFTPClose(TSftpSessionBridge& sender);
    void SFTPError(TSftpSessionBridge& sender, int errorCode, const std::string& comment);

    // Before-events that only log.
    void FindFirst(TSftpSessionBridge& sender, const std::string& path);
    void OpenFile(TSftpSessionBridge& sender, const std::string& path);
    void CreateDirectory(TSftpSessionBridge& sender, const std::string& path);
    void Remove(TSftpSessionBridge& sender, const std::string& path);
    void RenameFile(TSftpSessionBridge& sender, const std::string& oldPath, const std::string& newPath);
    void RequestFileHash(TSftpSessionBridge& sender, const TSftpCheckFileExtension& extension);
    void RequestFileHashByHandle(TSftpSessionBridge& sender, TVFSFileHandle* data,
                                 const TSftpCheckFileExtension& extension);
    void RequestHomeDirectory(TSftpSessionBridge& sender);
    void RequestAvailableSpace(TSftpSessionBridge& sender);
    void RequestStatVFS(TSftpSessionBridge& sender);
    void RequestTempFolder(TSftpSessionBridge& sender, const std::string& path);
    void MakeTempFolder(TSftpSessionBridge& sender);
    void CopyRemoteFile(TSftpSessionBridge& sender, const std::string& source, const std::string& destination);
    void CopyRemoteData(TSftpSessionBridge& sender, TVFSFileHandle* from, TVFSFileHandle* to);
    void FindClose(TSftpSessionBridge& sender);
    void CloseHandle(TSftpSessionBridge& sender, TVFSFileHandle* data);

    // Before-events answered here for the root.
    void RequestAbsolutePath(TSftpSessionBridge& sender, const std::string& path, std::string& absolutePath,
                             int& errorCode);
    void RequestAttributes(TSftpSessionBridge& sender, const std::string& path, TSftpFileAttributes& attributes,
                           int& errorCode);

    // Requests the program does not support (the bridge answers them).
    void RequestAttributes2(TSftpSessionBridge& sender, TVFSFileHandle* data);
    // Attribute changes, by path and through a handle (the bridge carries them out).
    void SetAttributes(TSftpSessionBridge& sender, const std::string& path);
    void SetAttributes2(TSftpSessionBridge& sender, TVFSFileHandle* data);

    // After-events.
    void CreateDirectoryPost(TSftpSessionBridge& sender, int errorCode, const std::string& msgString);
    void OpenFilePost(TSftpSessionBridge& sender, int errorCode, const std::string& msgString);
    void RemovePost(TSftpSessionBridge& sender, int errorCode, const std::string& msgString);
    void RenameFilePost(TSftpSessionBridge& sender, int errorCode, const std::string& msgString);
    void RequestAbsolutePathPost(TSftpSessionBridge& sender, int errorCode, const std::string& msgString);
    void RequestAttributesPost(TSftpSessionBridge& sender, int errorCode, const std::string& msgString);
    void RequestFileHashPost(TSftpSessionBridge& sender, int errorCode, const std::string& msgString);
    void RequestAvailableSpacePost(TSftpSessionBridge& sender, int errorCode, const std::string& msgString);
    void RequestStatVFSPost(TSftpSessionBridge& sender, int errorCode, const std::string& msgString);
    void RequestTempFolderPost(TSftpSessionBridge& sender, int errorCode, const std::string& msgString);
    void MakeTempFolderPost(TSftpSessionBridge& sender, int errorCode, const std::string& msgString);
    void CopyRemoteFilePost(TSftpSessionBridge& sender, int errorCode, const std::string& msgString);
    void CopyRemoteDataPost(TSftpSessionBridge& sender, int errorCode, const std::string& msgString);
    void ReadFilePost(TSftpSessionBridge& sender, int errorCode, const std::string& msgString, int32_t count);
    void WriteFilePost(TSftpSessionBridge& sender, int errorCode, const std::string& msgString, int32_t count);

private:
    // The session's record, or null when it has none.
    static TMSSession* Record(TSftpSessionBridge& sender);
    static std::string IdOf(TSftpSessionBridge& sender);
    void Line(const std::string& text, uint32_t color);
    // The line of a result report: the success text with the message, or the error.
    void Result(TSftpSessionBridge& sender, int errorCode, const std::string& msgString, const std::string& success,
                bool noSuchFileLine = false);
    void NotSupported(TSftpSessionBridge& sender, const std::string& request);

    TSrvDMHandlers& FLog;
    TSessionMonitor* FSessions;
};


}  // namespace pellbox

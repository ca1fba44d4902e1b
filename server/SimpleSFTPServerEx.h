#pragma once
// TSimpleSFTPServerEx: the SSH server component that serves SFTP. It adds the
// SFTP settings and events to TSimpleSSHServer, refuses shells and commands by
// default, and gives every connection a session thread of its own kind that
// narrows the engine to password authentication and bridges each SFTP
// channel's engine to the file system (server/SftpBridge.h).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/SftpBridge.h"
#include "server/SimpleSSHServer.h"

namespace pellbox {

class TSimpleSFTPServerEx;
class TCustomFileSystemAdapter;

// Set of SFTP protocol versions: bit n stands for version n (0 to 6).
using TSFTPVersions = uint8_t;
constexpr TSFTPVersions kAllSFTPVersions = 0x7F;
constexpr TSFTPVersions SFTPVersionBit(int version) { return static_cast<TSFTPVersions>(1u << version); }

class TSimpleSFTPServerExSessionThread : public TSimpleSSHServerSessionThread {
public:
    TSimpleSFTPServerExSessionThread() = default;
    // Ends the bridges quietly: no OnSFTPCloseHandle or OnSFTPClose is raised
    // for this session any more; their adapters close the files still open.
    ~TSimpleSFTPServerExSessionThread() override;

    // The component that owns this session.
    TSimpleSFTPServerEx* SFTPServer() const;

    // Base wiring, then password authentication only and the "sftp" subsystem.
    void SetupSSHServer() override;

    // Bridges an SFTP channel's engine to the file system: makes the channel's
    // bridge (owned by this session), connects the engine's events to it and
    // sets the engine's Versions and FilenameCharset from the component. The
    // engine must not raise events after DetachSftpBridge or after this
    // session is destroyed. A bridge still kept for an earlier engine at the
    // same address is freed.
    TSftpSessionBridge& AttachSftpBridge(TSFTPServer& engine);
    // Disconnects the engine and frees its bridge (closing the files its
    // adapter still holds). Nothing happens for an engine without a bridge.
    void DetachSftpBridge(TSFTPServer& engine);
    size_t SftpBridgeCount() const;

    // The name the client logged in with (the engine's, unless one was set
    // here): it selects the user record whose home folder becomes the root of
    // the session's adapters.
    std::string LoggedInUsername() const;
    void SetLoggedInUsername(const std::string& username);

protected:
    // "sftp" gets a subsystem thread whose handler runs an SFTP engine bridged
    // to this session's file system; any other name is the base kind's.
    std::unique_ptr<TSSHSubsystemThread> CreateSubsystemThread(
        const std::string& subsystem, const std::shared_ptr<TSSHServerTunnelConnection>& connection) override;

private:
    // Guards FBridges and FLoggedInUsername; a leaf lock (never held while
    // calling an engine, a bridge or an event).
    mutable std::mutex FBridgesLock;
    std::vector<std::unique_ptr<TSftpSessionBridge>> FBridges;
    std::string FLoggedInUsername;
};

class TSimpleSFTPServerEx : public TSimpleSSHServer {
public:
    TSimpleSFTPServerEx();
    ~TSimpleSFTPServerEx() override;

    // Settings are read by the sessions' subsystem threads while the
    // application may change them: flags are atomic, texts are copied under
    // a lock.
    bool AllowSftp() const { return FAllowSftp.load(); }
    void SetAllowSftp(bool v) { FAllowSftp = v; }
    bool ReadOnly() const { return FReadOnly.load(); }
    void SetReadOnly(bool v) { FReadOnly = v; }
    // Whether new connections may log in with a public key besides the
    // password (the keys themselves are the application's decision, through
    // OnAuthPublicKey). Off: password only.
    bool PublicKeyLogin() const { return FPublicKeyLogin.load(); }
    void SetPublicKeyLogin(bool v) { FPublicKeyLogin = v; }
    std::string SFTPBaseDir() const;
    void SetSFTPBaseDir(const std::string& v);
    std::string FilenameCharset() const;
    void SetFilenameCharset(const std::string& v);
    TSFTPVersions Versions() const { return FVersions.load(); }
    void SetVersions(TSFTPVersions v) { FVersions = v; }
    std::string DefaultOwnerUsername() const;
    void SetDefaultOwnerUsername(const std::string& v);
    std::string DefaultOwnerGroup() const;
    void SetDefaultOwnerGroup(const std::string& v);
    // The prototype adapter each SFTP channel clones (none: a disk adapter).
    // The component only watches it: once its owner has destroyed it, the
    // property reads as none.
    std::shared_ptr<TCustomFileSystemAdapter> FileSystemAdapter() const;
    void SetFileSystemAdapter(const std::shared_ptr<TCustomFileSystemAdapter>& adapter);
    // The most bytes one check-file request may hash (a longer range is
    // refused before any is read). Default 1 GiB.
    int64_t MaxHashLength() const { return FMaxHashLength.load(); }
    void SetMaxHashLength(int64_t v) { FMaxHashLength = v; }
    // The client path of the folder that get-temp-folder names and in which
    // make-temp-folder makes its folders (made when first asked for).
    std::string TempFolder() const;
    void SetTempFolder(const std::string& v);

    // Bytes read for check-file hashes and written by copy-file and copy-data,
    // by every session together, since the component was made.
    uint64_t HashedBytes() const { return FHashedBytes.load(); }
    uint64_t CopiedBytes() const { return FCopiedBytes.load(); }
    void CountHashedBytes(uint64_t n) { FHashedBytes += n; }
    void CountCopiedBytes(uint64_t n) { FCopiedBytes += n; }

    // ---- SFTP events (raised by the bridges on the subsystem threads) -------------------------
    TSFTPNotifyEvent OnSFTPOpen;
    TSFTPNotifyEvent OnSFTPClose;
    TSFTPErrorEvent OnSFTPError;
    TSFTPOpenFileEvent OnSFTPOpenFile;
    TSFTPServerPostProcessEvent OnSFTPOpenFilePost;
    TSFTPCloseHandleEvent OnSFTPCloseHandle;
    TSFTPReadFileEvent OnSFTPReadFile;
    TSFTPServerPostProcessEvent OnSFTPReadFilePost;
    TSFTPWriteFileEvent OnSFTPWriteFile;
    TSFTPServerPostProcessEvent OnSFTPWriteFilePost;
    TSFTPFindFirstEvent OnSFTPFindFirst;
    TSFTPFindNextEvent OnSFTPFindNext;
    TSFTPFindCloseEvent OnSFTPFindClose;
    TSFTPCreateDirectoryEvent OnSFTPCreateDirectory;
    TSFTPServerPostProcessEvent OnSFTPCreateDirectoryPost;
    TSFTPRemoveEvent OnSFTPRemove;
    TSFTPServerPostProcessEvent OnSFTPRemovePost;
    TSFTPRenameFileEvent OnSFTPRenameFile;
    TSFTPServerPostProcessEvent OnSFTPRenameFilePost;
    TSFTPRequestAbsolutePathEvent OnSFTPRequestAbsolutePath;
    TSFTPServerPostProcessEvent OnSFTPRequestAbsolutePathPost;
    TSFTPRequestAttributesEvent OnSFTPRequestAttributes;
    TSFTPServerPostProcessEvent OnSFTPRequestAttributesPost;
    TSFTPHandleAttributesEvent OnSFTPRequestAttributes2;
    TSFTPSetAttributesEvent OnSFTPSetAttributes;
    TSFTPHandleAttributesEvent OnSFTPSetAttributes2;
    TSFTPReadSymLinkEvent OnSFTPReadSymLink;
    TSFTPLinkEvent OnSFTPCreateSymLink;
    TSFTPLinkEvent OnSFTPCreateHardLink;
    // Byte-range locks: raised before the adapter locks or unlocks.
    TSFTPBlockEvent OnSFTPBlock;
    TSFTPUnblockEvent OnSFTPUnblock;
    TSFTPRequestFileHashEvent OnSFTPRequestFileHash;
    TSFTPRequestFileHashByHandleEvent OnSFTPRequestFileHashByHandle;
    TSFTPServerPostProcessEvent OnSFTPRequestFileHashPost;
    TSFTPRequestAvailableSpaceEvent OnSFTPRequestAvailableSpace;
    TSFTPServerPostProcessEvent OnSFTPRequestAvailableSpacePost;
    TSFTPRequestStatVFSEvent OnSFTPRequestStatVFS;
    TSFTPServerPostProcessEvent OnSFTPRequestStatVFSPost;
    TSFTPRequestHomeDirectoryEvent OnSFTPRequestHomeDirectory;
    TSFTPCopyRemoteFileEvent OnSFTPCopyRemoteFile;
    TSFTPServerPostProcessEvent OnSFTPCopyRemoteFilePost;
    TSFTPCopyRemoteDataEvent OnSFTPCopyRemoteData;
    TSFTPServerPostProcessEvent OnSFTPCopyRemoteDataPost;
    TSFTPReturnPathEvent OnSFTPRequestTempFolder;
    TSFTPServerPostProcessEvent OnSFTPRequestTempFolderPost;
    TSFTPReturnPathEvent OnSFTPMakeTempFolder;
    TSFTPServerPostProcessEvent OnSFTPMakeTempFolderPost;
    TSFTPTextSeekEvent OnSFTPTextSeek;
    TSFTPSendVendorIDEvent OnSFTPSendVendorID;
    // Never raised: the bridge leaves these engine events unattached (other
    // extensions are answered as unsupported; the subsystem handler carries
    // the bytes).
    TSFTPExtendedRequestEvent OnSFTPExtendedRequest;
    TSFTPVersionChangeEvent OnSFTPVersionChange;
    TSFTPReceiveEvent OnSFTPReceive;
    TSFTPSendEvent OnSFTPSend;

protected:
    std::unique_ptr<TSimpleSSHServerSessionThread> CreateSessionThread() override;

private:
    std::atomic<bool> FAllowSftp{true};
    std::atomic<bool> FReadOnly{false};
    std::atomic<bool> FPublicKeyLogin{false};
    std::atomic<TSFTPVersions> FVersions{kAllSFTPVersions};
    std::atomic<int64_t> FMaxHashLength{int64_t(1) << 30};
    std::atomic<uint64_t> FHashedBytes{0};
    std::atomic<uint64_t> FCopiedBytes{0};
    // Guards the texts and the adapter below; a leaf lock.
    mutable std::shared_mutex FSettingsLock;
    std::string FSFTPBaseDir;
    std::string FFilenameCharset;
    std::weak_ptr<TCustomFileSystemAdapter> FFileSystemAdapter;
    std::string FDefaultOwnerUsername = "user";
    std::string FDefaultOwnerGroup = "group";
    std::string FTempFolder = "/.pellbox-temp";
};

}  // namespace pellbox

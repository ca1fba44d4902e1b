#pragma once
// TDiskFileSystemAdapter: the file-system interface on the local disk, confined
// below BasePath (or, when BasePath is empty, below the process's current
// folder).
//
// Client paths are first joined lexically (both separators, "." dropped, ".."
// never above the root, drive letters are plain names). A platform layer:
//
// DiskFSAdapterPosix.cpp resolves that relative path with the kernel below a
// descriptor of the root (openat2 with RESOLVE_IN_ROOT), so symbolic links
// resolve as if the root were "/" and a link swapped in by another process
// cannot lead outside. Operations on an entry itself (delete, rename, make,
// remove) act on the last name relative to a descriptor of its folder obtained
// that way, without following a link in that last name. Share modes are kept
// in a process-wide table (ShareModeTable.h), so they bind every adapter of
// this process; byte-range locks are open file description locks, which also
// bind other processes that use them.
//
// DiskFSAdapterWin.cpp uses the Win32 file API with wide-character paths below
// the root's final path. Names Windows would read as something else (a ':' of
// a drive or a stream, device names such as CON or COM1, characters Windows
// does not allow in names) are refused, and every handle opened is checked by
// the final path of what it opened, so a link or junction that leads outside
// the root (or is swapped in meanwhile) is refused (RootedOpenWin.h). Share
// modes are the system's own, and so are byte-range locks (LockFileEx).
//
// DiskFSAdapter.cpp holds what both share.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vfs/CustomFSAdapter.h"
#include "vfs/ShareModeTable.h"

namespace pellbox {

class TDiskFileSystemAdapter;

// The handle object of the disk adapter: an open file with its own position.
class TDiskFileStream : public TVFSFileHandle {
public:
    ~TDiskFileStream() override;
    TDiskFileStream(const TDiskFileStream&) = delete;
    TDiskFileStream& operator=(const TDiskFileStream&) = delete;

    // The system's handle: a file descriptor (POSIX) or a HANDLE (Windows).
    using TNativeFile = intptr_t;

    const std::string& FileName() const override { return FFileName; }
    TDiskFileSystemAdapter* Adapter() const { return FAdapter; }
    TNativeFile Handle() const { return FFd; }

private:
    friend class TDiskFileSystemAdapter;
    TDiskFileStream(TDiskFileSystemAdapter* adapter, TNativeFile fd, std::string fileName, bool append,
                    int64_t position);

    // Read and write at the position and advance it: the count, or -1 with the
    // system's error (errno, GetLastError).
    int64_t Read(std::span<uint8_t> buffer);
    int64_t Write(std::span<const uint8_t> buffer);
    // The position, fetched from the kernel after appending writes; -1 with errno.
    int64_t Position();
    // Closes the descriptor: 0 or the system's error number.
    int Close();
    // Whether a range overlaps a lock this handle holds.
    bool OverlapsHeldLock(uint64_t offset, uint64_t length) const;

    struct LockRange {
        uint64_t Offset;
        uint64_t Length;  // 0: to the end and beyond
    };

    TDiskFileSystemAdapter* FAdapter;
    TNativeFile FFd;
    std::string FFileName;
    bool FAppend;
    int64_t FPosition;
    // After a write in append mode the position is the kernel's file offset.
    bool FPositionAtKernel = false;
    // Opened with write access (a size change through the handle needs it).
    bool FWritable = false;
    // POSIX: the share modes of this open (Windows keeps its own).
    TShareModeTicket FShareTicket;
    std::vector<LockRange> FLocks;
};

using TVFSWriteFileTagEvent =
    std::function<void(TDiskFileSystemAdapter& sender, const std::string& path, const std::string& tagName,
                       const std::string& tagValue, int32_t& resultCode)>;
using TVFSReadFileTagEvent =
    std::function<void(TDiskFileSystemAdapter& sender, const std::string& path, const std::string& tagName,
                       std::string& tagValue, int32_t& resultCode)>;
using TVFSDeleteFileTagEvent = std::function<void(TDiskFileSystemAdapter& sender, const std::string& path,
                                                  const std::string& tagName, int32_t& resultCode)>;

class TDiskFileSystemAdapter : public TCustomFileSystemAdapter {
public:
    // The system's separator first ("/" on POSIX, "\" on Windows), the other
    // one second; drive letters are never recognised.
    TDiskFileSystemAdapter();
    ~TDiskFileSystemAdapter() override;

    // Tags: each operation raises its event; without a handler vfsErrNotSupported.
    TVFSWriteFileTagEvent OnWriteFileTag;
    TVFSReadFileTagEvent OnReadFileTag;
    TVFSDeleteFileTagEvent OnDeleteFileTag;

    // BasePath (or the current folder when it is empty) followed by the client
    // path's confined names.
    std::string AdjustPath(const std::string& path) const override;
    std::unique_ptr<TCustomFileSystemAdapter> Clone() const override;

    int32_t GetFileStream(const std::string& path, TVFSOpenMode openMode, TFileShareMode shareMode,
                          std::unique_ptr<TVFSFileHandle>& fileStream) override;
    // An entry that is not a folder (links followed below the root; a link that
    // cannot be followed there counts as a file entry of its own).
    bool FileExists(const std::string& path) override;
    bool DirectoryExists(const std::string& path) override;

    int64_t FileRead(TVFSFileHandle* fileHandle, std::span<uint8_t> buffer, int32_t& errorCode) override;
    int64_t FileWrite(TVFSFileHandle* fileHandle, std::span<const uint8_t> buffer, int32_t& errorCode) override;
    int64_t FileGetSize(TVFSFileHandle* fileHandle) override;
    int32_t FileSetSize(TVFSFileHandle* fileHandle, int64_t newSize) override;
    int64_t FileGetPosition(TVFSFileHandle* fileHandle) override;
    int64_t FileSeek(TVFSFileHandle* fileHandle, int64_t position, TFileSeekOrigin origin) override;
    int32_t FileLock(TVFSFileHandle* fileHandle, uint64_t offset, uint64_t length, bool exclusive) override;
    int32_t FileUnlock(TVFSFileHandle* fileHandle, uint64_t offset, uint64_t length) override;

    int32_t FileGetTimes(const std::string& path, double& creationTime, double& modificationTime,
                         double& lastAccessTime) override;
    int32_t FileDelete(const std::string& path) override;
    int32_t FileMove(const std::string& fromName, const std::string& toName) override;
    // vmfReplace replaces in one step (rename(2)); without it the target is
    // checked and the entry moved in one step where the file system can
    // (RENAME_NOREPLACE), else with vmfAtomic vfsErrNotSupported, without it
    // a check and then the move.
    int32_t FileMoveEx(const std::string& fromName, const std::string& toName, TVFSMoveFlags moveFlags) override;
    int32_t WriteFileTag(const std::string& path, const std::string& tagName, const std::string& tagValue) override;
    int32_t ReadFileTag(const std::string& path, const std::string& tagName, std::string& tagValue) override;
    int32_t DeleteFileTag(const std::string& path, const std::string& tagName) override;
    int32_t DirectoryMake(const std::string& path) override;
    int32_t DirectoryMakeNew(const std::string& path) override;
    // The volume the path resolves to below the root (links followed inside it).
    int32_t GetSpaceInformation(const std::string& path, TVFSSpaceInformation& info) override;
    int32_t DirectoryRemove(const std::string& path) override;
    int32_t GetEntryInformation(const std::string& path, TVFSEntryInformation& entryInfo) override;
    // The folder stays open (two descriptors: the folder and the root) and
    // its entries are read as they are asked for.
    int32_t OpenDirectory(const std::string& path, const std::string& mask,
                          std::unique_ptr<TVFSDirectoryReader>& reader) override;
    int32_t SetEntryInformation(const std::string& path, const TVFSEntryInformation& entryInfo,
                                int32_t infoFlags) override;
    // The read-only attribute, the access and modification times and the
    // size; on Windows also the creation time (Linux keeps none that could be
    // set).
    int32_t SupportedEntryChanges() const override;
    int32_t FileGetEntryInformation(TVFSFileHandle* fileHandle, TVFSEntryInformation& entryInfo) override;
    int32_t FileSetEntryInformation(TVFSFileHandle* fileHandle, const TVFSEntryInformation& entryInfo,
                                    int32_t infoFlags) override;

protected:
    int32_t DoFileOpen(const std::string& path, TVFSOpenMode openMode, std::unique_ptr<TVFSFileHandle>& fileHandle,
                       TFileShareMode shareMode) override;
    int32_t DoFileClose(std::unique_ptr<TVFSFileHandle> fileHandle) override;
    bool DoEnumDirectory(const std::string& directory, const std::string& relativePrefix,
                         TVFSEntryInformationList& list, bool recursive, const std::vector<std::string>& masks,
                         const std::regex* expression) override;

private:
    // The private helpers below belong to the platform files; the system error
    // numbers they answer are errno values (POSIX) or GetLastError values
    // (Windows).
    struct Resolved;
    // An entry read from a folder, and whether it is a folder of its own (not
    // a link to one), which a recursive listing enters.
    struct ListedEntry {
        TVFSEntryInformation Info;
        bool IsRealFolder = false;
    };
    // The client path's names below the root, joined by "/" ("" for the root).
    std::string RelativePath(const std::string& path) const;
    int32_t OpenStream(const std::string& path, TVFSOpenMode openMode, TFileShareMode shareMode,
                       std::unique_ptr<TDiskFileStream>& stream);
    // Opens the root and the folder that holds the path's last name.
    int ResolveParent(const std::string& path, Resolved& resolved) const;
    // The entry's information; links followed below the root. errno on failure,
    // with inParent telling whether the folder part failed.
    int StatEntry(const std::string& path, TVFSEntryInformation& entryInfo, bool& inParent);
    // POSIX side only (Windows lists through folder handles of its own).
    void ListFolder(TDiskFileStream::TNativeFile rootFd, TDiskFileStream::TNativeFile dirFd, const std::string& relative, const std::string& prefix,
                    TVFSEntryInformationList& list, bool recursive, const std::vector<std::string>& masks,
                    const std::regex* expression);
    // Adds the entries that match the expression, else one of the masks (once
    // per mask), with prefix before each FullName.
    void AddListed(const std::vector<ListedEntry>& entries, const std::string& prefix, TVFSEntryInformationList& list,
                   const std::vector<std::string>& masks, const std::regex* expression) const;
    void NoteError(int err);
    // The calling thread's last system error (errno, GetLastError).
    static int LastSystemError();
    // A local name as a failure message shows it (a NUL byte as "\0").
    static std::string ShownName(std::string name);
    // The failure of a call that changes entries: the code of its errno, and
    // its text as LastErrorMessage.
    int32_t ChangeFailure(int err);
    // Makes the changes of SetEntryInformation on what entryFd stands for (a
    // path-only descriptor or an open file). writeFd: an open file the size is
    // changed through, or -1 to open one from entryFd once the share modes
    // allow it.
    int32_t ChangeEntry(TDiskFileStream::TNativeFile entryFd, TDiskFileStream::TNativeFile writeFd, const TVFSEntryInformation& entryInfo, int32_t infoFlags);
};

}  // namespace pellbox

#pragma once
// TCustomFileSystemAdapter: the interface through which a session touches
// files. Every path it takes is a client path, written with either separator,
// that the adapter joins below its BasePath and confines there. Results are
// integer codes (VFSTypes.h), 0 for success; only read, write, seek and size
// report through other means. An adapter belongs to one session and is used on
// that session's thread; only its list of open files is locked.

#include <cstdint>
#include <memory>
#include <regex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "vfs/VFSTypes.h"

namespace pellbox {

class TCustomFileSystemAdapter {
public:
    // Separators backslash and slash, drive letters recognised, empty BasePath.
    TCustomFileSystemAdapter();
    // Closes every handle still open, last first.
    virtual ~TCustomFileSystemAdapter();
    TCustomFileSystemAdapter(const TCustomFileSystemAdapter&) = delete;
    TCustomFileSystemAdapter& operator=(const TCustomFileSystemAdapter&) = delete;

    bool CaseSensitive() const { return FCaseSensitive; }
    virtual void SetCaseSensitive(bool value);
    const std::string& BasePath() const { return FBasePath; }
    // Drops one trailing separator of either kind ("C:\" is kept as "C:"); a
    // lone separator stays as it is, so "/" keeps meaning the file system's root.
    void SetBasePath(const std::string& value);
    char PathSeparator() const { return FPathSeparator; }
    void SetPathSeparator(char value) { FPathSeparator = value; }
    char PathSeparator2() const { return FPathSeparator2; }
    void SetPathSeparator2(char value) { FPathSeparator2 = value; }
    bool IsWindows() const { return FIsWindows; }
    bool IsPathSeparator(char c) const;
    // The text of the last failed open: its reason, ", Path: ", the local path.
    const std::string& OpenFileFailureMessage() const { return FOpenFileFailureMessage; }
    // The system's reason for the last failure of any operation (empty when
    // none failed yet), for logs and status messages.
    const std::string& LastErrorMessage() const { return FLastErrorMessage; }

    // Splits at the last separator of either kind; with none, or only one in
    // the first position, the directory is empty and the name is the whole path.
    virtual void SplitPath(const std::string& path, std::string& directory, std::string& name) const;
    virtual bool IsAbsolutePath(const std::string& path) const;
    // The local path a client path stands for (join and confine below BasePath).
    virtual std::string AdjustPath(const std::string& path) const;
    virtual std::unique_ptr<TCustomFileSystemAdapter> Clone() const = 0;
    virtual bool NameMatchesMask(const std::string& path, const std::string& mask) const;

    // Opens a stream the caller owns (it is not in the list of open files).
    virtual int32_t GetFileStream(const std::string& path, TVFSOpenMode openMode, TFileShareMode shareMode,
                                  std::unique_ptr<TVFSFileHandle>& fileStream) = 0;
    virtual bool FileExists(const std::string& path) = 0;
    virtual bool DirectoryExists(const std::string& path) = 0;

    // Transfer at the handle's position and advance it; the count transferred,
    // or 0 with errorCode set (vfsErrReadFailed / vfsErrWriteFailed).
    virtual int64_t FileRead(TVFSFileHandle* fileHandle, std::span<uint8_t> buffer, int32_t& errorCode) = 0;
    virtual int64_t FileWrite(TVFSFileHandle* fileHandle, std::span<const uint8_t> buffer, int32_t& errorCode) = 0;
    // -1 for a failure or a handle of another kind.
    virtual int64_t FileGetSize(TVFSFileHandle* fileHandle) = 0;
    virtual int32_t FileSetSize(TVFSFileHandle* fileHandle, int64_t newSize) = 0;
    virtual int64_t FileGetPosition(TVFSFileHandle* fileHandle) = 0;
    virtual int64_t FileSeek(TVFSFileHandle* fileHandle, int64_t position, TFileSeekOrigin origin) = 0;
    // Byte-range locks on an open handle. A length of 0 reaches to the end of
    // the file and beyond. Conflicts answer vfsErrLockViolation; an unlock
    // whose range matches no lock of this handle answers vfsErrNotLocked.
    // Without an implementation: vfsErrNotSupported.
    virtual int32_t FileLock(TVFSFileHandle* fileHandle, uint64_t offset, uint64_t length, bool exclusive);
    virtual int32_t FileUnlock(TVFSFileHandle* fileHandle, uint64_t offset, uint64_t length);

    virtual int32_t FileGetTimes(const std::string& path, double& creationTime, double& modificationTime,
                                 double& lastAccessTime);
    // Sets the three times; a creationTime of 0 leaves the creation time as it is.
    virtual int32_t FileSetTimes(const std::string& path, double creationTime, double modificationTime,
                                 double lastAccessTime);
    // Deletes a file or a link (never a folder: vfsErrIsADirectory). A file
    // that is open with a share mode other than ssmNone is kept
    // (vfsErrSharingViolation), as Windows keeps it.
    virtual int32_t FileDelete(const std::string& path) = 0;
    // Moves or renames an entry; an existing target is not replaced
    // (vfsErrFileExists).
    virtual int32_t FileMove(const std::string& fromName, const std::string& toName) = 0;
    // FileMove with its treatment of an existing target (vmfReplace,
    // vmfAtomic). The base does the plain FileMove and answers
    // vfsErrNotSupported for any flag.
    virtual int32_t FileMoveEx(const std::string& fromName, const std::string& toName, TVFSMoveFlags moveFlags);
    // Copies in chunks of 1 MiB; the target is created or replaced.
    virtual int32_t FileCopy(const std::string& fromName, const std::string& toName);
    virtual int32_t WriteFileTag(const std::string& path, const std::string& tagName,
                                 const std::string& tagValue) = 0;
    virtual int32_t ReadFileTag(const std::string& path, const std::string& tagName, std::string& tagValue) = 0;
    virtual int32_t DeleteFileTag(const std::string& path, const std::string& tagName) = 0;
    // Makes a folder and, first, the folders missing on its way. An existing
    // folder is success; another entry of that name is vfsErrFileExists.
    virtual int32_t DirectoryMake(const std::string& path) = 0;
    // Makes exactly this folder, whose parent must exist: an entry of that name
    // that exists already answers vfsErrFileExists (where DirectoryMake takes
    // an existing folder as success). Without an implementation: vfsErrNotSupported.
    virtual int32_t DirectoryMakeNew(const std::string& path);
    // The size and free space of the file system that holds the path (confined
    // like every path). Without an implementation: vfsErrNotSupported.
    virtual int32_t GetSpaceInformation(const std::string& path, TVFSSpaceInformation& info);
    // Removes an empty folder (or a link to one): vfsErrNotADirectory for a
    // file, vfsErrDirNotEmpty for a folder that holds entries.
    virtual int32_t DirectoryRemove(const std::string& path) = 0;
    // Lists the entries of a folder that match the mask ("a|b" is two wildcard
    // masks; "regex:..." a regular expression the names must contain a match
    // of). On success entryInfos holds a new list the caller owns.
    virtual int32_t EnumDirectoryEntries(const std::string& path, const std::string& mask, bool recursive,
                                         std::unique_ptr<TVFSEntryInformationList>& entryInfos);
    // Opens a folder (a client path) to be read in steps, with a mask of the
    // forms EnumDirectoryEntries takes (an entry that matches several of its
    // wildcard masks comes once). Failures as for EnumDirectoryEntries. An
    // adapter that cannot read in steps lists the folder at once and hands
    // the entries out one by one (this base does so).
    virtual int32_t OpenDirectory(const std::string& path, const std::string& mask,
                                  std::unique_ptr<TVFSDirectoryReader>& reader);
    virtual int32_t GetEntryInformation(const std::string& path, TVFSEntryInformation& entryInfo);
    // InfoFlags (the vef* bits): vefAttributes the read-only attribute,
    // vefModified, vefCreated and vefAccessed the times, vefSize the size of a
    // file (cut or extended with zeros; a folder answers vfsErrIsADirectory).
    // Either every change is made or none: a refusal leaves the entry as it
    // was. Cutting or extending honours the share modes of the file's opens
    // as an open for writing would. Flags outside SupportedEntryChanges
    // answer vfsErrNotSupported.
    virtual int32_t SetEntryInformation(const std::string& path, const TVFSEntryInformation& entryInfo,
                                        int32_t infoFlags);
    // The vef* bits this adapter can change (the base: none).
    virtual int32_t SupportedEntryChanges() const { return 0; }
    // The entry information of an open file (the base: vfsErrNotSupported).
    virtual int32_t FileGetEntryInformation(TVFSFileHandle* fileHandle, TVFSEntryInformation& entryInfo);
    // SetEntryInformation on an open file; the size only when the handle was
    // opened for writing (else vfsErrAccessDenied). The base:
    // vfsErrNotSupported.
    virtual int32_t FileSetEntryInformation(TVFSFileHandle* fileHandle, const TVFSEntryInformation& entryInfo,
                                            int32_t infoFlags);
    virtual bool IsAccessible() const { return true; }

    // Opens a file; the handle stays in the list of open files until FileClose.
    int32_t FileOpen(const std::string& path, TVFSOpenMode openMode, TVFSFileHandle*& fileHandle,
                     TFileShareMode shareMode);
    // Closes a handle of this adapter: 0, the system's failure of the close
    // (vfsErrorBase + Windows number, reason in LastErrorMessage), or
    // vfsErrInvalidParameter for a handle not open in this adapter.
    int32_t FileClose(TVFSFileHandle* fileHandle);
    void CloseAllFiles();
    std::size_t OpenedFileCount() const;

protected:
    virtual int32_t DoFileOpen(const std::string& path, TVFSOpenMode openMode,
                               std::unique_ptr<TVFSFileHandle>& fileHandle, TFileShareMode shareMode) = 0;
    // Closes and frees the handle; the result as for FileClose.
    virtual int32_t DoFileClose(std::unique_ptr<TVFSFileHandle> fileHandle) = 0;
    // Adds the entries of a folder (a client path) that match one of the masks,
    // or the expression when it is given; relativePrefix goes before each
    // FullName. False when the folder cannot be read.
    virtual bool DoEnumDirectory(const std::string& directory, const std::string& relativePrefix,
                                 TVFSEntryInformationList& list, bool recursive,
                                 const std::vector<std::string>& masks, const std::regex* expression) = 0;
    // Takes the handle out of the list of open files; null when it is not there.
    std::unique_ptr<TVFSFileHandle> UnregisterFile(TVFSFileHandle* fileHandle);

    void SetIsWindows(bool value) { FIsWindows = value; }
    void SetOpenFileFailureMessage(std::string text) { FOpenFileFailureMessage = std::move(text); }
    void SetLastErrorMessage(std::string text) { FLastErrorMessage = std::move(text); }

private:
    std::string FBasePath;
    bool FCaseSensitive = false;
    std::vector<std::unique_ptr<TVFSFileHandle>> FOpenedFiles;
    // Guards FOpenedFiles; a leaf lock, never held while calling out.
    mutable std::shared_mutex FFileListLocker;
    char FPathSeparator = '\\';
    char FPathSeparator2 = '/';
    std::string FOpenFileFailureMessage;
    bool FIsWindows = true;
    std::string FLastErrorMessage;
};

}  // namespace pellbox

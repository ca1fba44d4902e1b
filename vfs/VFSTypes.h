#pragma once
// The shared vocabulary of the file-system adapters: open-mode bits, share
// modes, seek origins, entry kinds, result codes, the directory-entry record
// and its list, and the base of every open-file handle.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pellbox {

// Open mode: a bit set. The first five bits are the classic ones; the bits
// above them let a caller ask for exactly the SFTP open dispositions.
using TVFSOpenMode = uint32_t;
constexpr TVFSOpenMode vomRead = 1;       // read access
constexpr TVFSOpenMode vomWrite = 2;      // write access
constexpr TVFSOpenMode vomCreate = 4;     // create the file when it is missing; an existing file keeps its contents
constexpr TVFSOpenMode vomAppend = 8;     // every write lands at the end of the file; the position starts there
constexpr TVFSOpenMode vomTruncate = 16;  // size 0 after opening
constexpr TVFSOpenMode vomExclusive = 32;  // create, and fail with vfsErrFileExists when the name exists

enum class TFileShareMode : int32_t { ssmExclusive = 0, ssmDenyRead = 1, ssmDenyWrite = 2, ssmNone = 3 };
enum class TFileSeekOrigin : int32_t { sfsoBegin = 0, sfsoCurrent = 1, sfsoEnd = 2 };
enum class TFileType : int32_t { sftUnknown = 0, sftFile = 1, sftDirectory = 2, sftSymLink = 3 };

// Result codes: 0 is success. A failure the operating system reports while
// opening or closing a file is vfsErrorBase plus its Windows error number
// (see VFSErrors.h for the mapping of the host's numbers).
constexpr int32_t vfsOK = 0;
constexpr int32_t vfsErrorBase = 103424;
constexpr int32_t vfsErrFileNotFound = 103426;      // + 2
constexpr int32_t vfsErrPathNotFound = 103427;      // + 3
constexpr int32_t vfsErrAccessDenied = 103429;      // + 5, also any other failure of delete, rename, make, remove
constexpr int32_t vfsErrWriteProtected = 103443;    // + 19
constexpr int32_t vfsErrNoMoreFiles = 103442;       // + 18: a folder read in steps has no further entry
constexpr int32_t vfsErrDataError = 103447;         // + 23
constexpr int32_t vfsErrReadFailed = 103454;
constexpr int32_t vfsErrWriteFailed = 103455;
constexpr int32_t vfsErrSharingViolation = 103456;  // + 32: a share mode refuses this open
constexpr int32_t vfsErrLockViolation = 103457;     // + 33: a byte-range lock conflicts
constexpr int32_t vfsErrNotSupported = 103474;      // + 50
constexpr int32_t vfsErrFileExists = 103504;        // + 80: exclusive create of an existing name
constexpr int32_t vfsErrInvalidParameter = 103511;  // + 87
constexpr int32_t vfsErrNotLocked = 103582;         // + 158: no byte-range lock matches the range
constexpr int32_t vfsErrDiskFull = 103536;          // + 112: no space left on the device
constexpr int32_t vfsErrDirNotEmpty = 103569;       // + 145: a folder to remove or replace holds entries
constexpr int32_t vfsErrNameTooLong = 103630;       // + 206: a name or the whole path is too long
constexpr int32_t vfsErrNotADirectory = 103691;     // + 267: a folder operation met a file
constexpr int32_t vfsErrIsADirectory = 103760;      // + 336: a file operation met a folder
constexpr int32_t vfsErrQuotaExceeded = 104719;     // + 1295: the user's disk quota is used up
constexpr int32_t vfsErrLinkLoop = 105345;          // + 1921: too many symbolic links on the way
constexpr int32_t vfsErrEntryInfoBase = 104448;     // + error number: entry information or times failed
constexpr int32_t vfsErrNotAccessible = 104536;

// One directory entry.
class TVFSEntryInformation {
public:
    int32_t AccessMode = 0;   // reserved; the disk adapter sets 0
    int32_t Attributes = 0;   // Windows attribute bits: 0x1 read-only, 0x10 directory
    double DateAccessed = 0;  // days since 1899-12-30, UTC
    double DateCreated = 0;
    double DateModified = 0;
    TFileType FileType = TFileType::sftUnknown;
    std::string Name;
    std::string FullName;   // path relative to the listed directory
    std::string OwnerName;  // the disk adapter leaves it empty
    int64_t Size = 0;

    void Assign(const TVFSEntryInformation& source) { *this = source; }
};

// What a file system holds and has free, as the system reports it for the
// volume that holds a path. Block counts are in units of FragmentSize; a
// figure the system does not report is 0.
struct TVFSSpaceInformation {
    uint64_t BlockSize = 0;         // preferred transfer size
    uint64_t FragmentSize = 0;      // allocation unit
    uint64_t TotalBlocks = 0;       // size of the volume
    uint64_t FreeBlocks = 0;        // free on the volume
    uint64_t AvailableBlocks = 0;   // free blocks the server's user may fill
    uint64_t UserBlocks = 0;        // blocks the server's user may hold in all (quota, or the volume less its reserve)
    uint64_t TotalFiles = 0;        // file entries (inodes) of the volume
    uint64_t FreeFiles = 0;
    uint64_t AvailableFiles = 0;
    uint64_t FileSystemId = 0;
    uint64_t MaxNameLength = 0;
    bool ReadOnly = false;          // mounted read-only
    bool NoSetUid = false;          // set-user-id bits are ignored
};

constexpr int32_t faReadOnlyAttribute = 0x1;
constexpr int32_t faDirectoryAttribute = 0x10;

// What SetEntryInformation changes (its InfoFlags), one bit per field of the
// entry record: the read-only attribute (Attributes bit faReadOnlyAttribute),
// the three times and the size of a file (cut or extended).
constexpr int32_t vefAttributes = 1;
constexpr int32_t vefModified = 2;
constexpr int32_t vefCreated = 4;
constexpr int32_t vefAccessed = 8;
constexpr int32_t vefSize = 16;

// How FileMoveEx treats an existing target.
using TVFSMoveFlags = uint32_t;
constexpr TVFSMoveFlags vmfReplace = 1;  // an existing target is replaced (in one step: never missing meanwhile)
constexpr TVFSMoveFlags vmfAtomic = 2;   // the check for an existing target and the move are one step;
                                         // vfsErrNotSupported where the file system cannot do that

// An owning list of entries, in the order they were added.
class TVFSEntryInformationList {
public:
    void Add(TVFSEntryInformation item) { FItems.push_back(std::move(item)); }
    // Takes the entry out of the list and hands it to the caller.
    TVFSEntryInformation Remove(std::size_t index) {
        TVFSEntryInformation item = std::move(FItems.at(index));
        FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
        return item;
    }
    std::size_t Count() const { return FItems.size(); }
    TVFSEntryInformation& GetItem(std::size_t index) { return FItems.at(index); }
    const TVFSEntryInformation& GetItem(std::size_t index) const { return FItems.at(index); }

private:
    std::vector<TVFSEntryInformation> FItems;
};

// A folder read in steps (TCustomFileSystemAdapter::OpenDirectory): it holds
// the folder open, never its entries, so what a listing costs does not grow
// with the folder. Each Next reads the following entry that matches the
// reader's mask ("." and ".." are left out): vfsOK with the entry,
// vfsErrNoMoreFiles at the end, another code (reason in ErrorMessage) when
// the folder cannot be read further. Entries that vanish between being found
// and being read are left out. A reader is used by one thread at a time and
// never outlives the adapter that made it.
class TVFSDirectoryReader {
public:
    virtual ~TVFSDirectoryReader() = default;
    virtual int32_t Next(TVFSEntryInformation& entry) = 0;
    const std::string& ErrorMessage() const { return FErrorMessage; }

protected:
    void SetErrorMessage(std::string text) { FErrorMessage = std::move(text); }

private:
    std::string FErrorMessage;
};

// Base of every handle an adapter's FileOpen returns. The adapter that opened
// it owns it until FileClose.
class TVFSFileHandle {
public:
    virtual ~TVFSFileHandle() = default;
    // The local name of the opened file (the adjusted path), for logs.
    virtual const std::string& FileName() const = 0;
};

}  // namespace pellbox

#include "vfs/DiskFSAdapter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include "vfs/RootedOpenPosix.h"
#include "vfs/VFSDate.h"
#include "vfs/VFSErrnoPosix.h"
#include "vfs/VFSErrors.h"
#include "vfs/VFSMask.h"
#include "vfs/VFSPath.h"

namespace pellbox {

namespace {

constexpr mode_t kNewFileMode = 0666;    // narrowed by the process's umask
constexpr mode_t kNewFolderMode = 0777;  // narrowed by the process's umask
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

int32_t OpenFailureCode(int err) { return vfsErrorBase + WindowsErrorFromErrno(err); }

int32_t EntryInfoFailureCode(int err) { return vfsErrEntryInfoBase + WindowsErrorFromErrno(err); }

// A missing folder on the way is "path not found"; the rest as the table says.
int32_t PathFailureCode(int err) {
    return err == ENOENT || err == ENOTDIR ? vfsErrPathNotFound : OpenFailureCode(err);
}

// The identity the share modes are kept under.
struct FileIdentity {
    uint64_t Device = 0;
    uint64_t Inode = 0;
};

FileIdentity IdentityOf(const struct statx& st) {
    return {static_cast<uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), static_cast<uint64_t>(st.stx_ino)};
}

// Registers the removal of a regular file with the share modes; other entries
// (folders, links, devices) are never opened as files, so nothing holds them.
bool AcquireRemoval(const struct statx& st, TShareModeTicket& ticket) {
    if (!S_ISREG(st.stx_mode)) return true;
    const FileIdentity id = IdentityOf(st);
    return TShareModeTable::Instance().AcquireDelete(id.Device, id.Inode, ticket);
}

int StatxAt(int dirFd, const char* name, int flags, struct statx& st) {
    for (;;) {
        if (::statx(dirFd, name, flags | AT_STATX_SYNC_AS_STAT, kStatxMask, &st) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int StatxFd(int fd, struct statx& st) { return StatxAt(fd, "", AT_EMPTY_PATH, st); }

// Follows a path below the root (links resolved inside it) and reads what it
// names.
int StatxInRoot(int rootFd, const std::string& relative, struct statx& st) {
    TUniqueFd fd;
    if (int err = OpenInRoot(rootFd, relative, O_PATH, 0, fd)) return err;
    return StatxFd(fd.Get(), st);
}

struct timespec StatxTime(const struct statx_timestamp& t) {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(t.tv_sec);
    ts.tv_nsec = static_cast<long>(t.tv_nsec);
    return ts;
}

TFileType TypeOfMode(uint32_t mode) {
    if (S_ISDIR(mode)) return TFileType::sftDirectory;
    if (S_ISREG(mode)) return TFileType::sftFile;
    if (S_ISLNK(mode)) return TFileType::sftSymLink;
    return TFileType::sftUnknown;
}

// Fills an entry from the information of what it names (the target of a link
// that could be followed, else the entry itself).
void FillEntry(const struct statx& st, const std::string& name, TVFSEntryInformation& e) {
    e = TVFSEntryInformation();
    e.FileType = TypeOfMode(st.stx_mode);
    e.Attributes = 0;
    if (e.FileType == TFileType::sftDirectory) e.Attributes |= faDirectoryAttribute;
    if ((st.stx_mode & S_IWUSR) == 0) e.Attributes |= faReadOnlyAttribute;
    // Folders and links have no size of their own, as on Windows.
    e.Size = e.FileType == TFileType::sftFile || e.FileType == TFileType::sftUnknown
                 ? static_cast<int64_t>(st.stx_size)
                 : 0;
    e.DateAccessed = TimespecToVFSDate(StatxTime(st.stx_atime));
    e.DateModified = TimespecToVFSDate(StatxTime(st.stx_mtime));
    // The birth time where the file system records it, else the modification time.
    e.DateCreated = (st.stx_mask & STATX_BTIME) ? TimespecToVFSDate(StatxTime(st.stx_btime)) : e.DateModified;
    e.Name = name;
    e.FullName = name;
}

// Reads an entry of an open folder; a link is followed below the root and,
// when that fails, reported as a link of its own.
int StatListedEntry(int rootFd, int dirFd, const std::string& relative, const std::string& name,
                    TVFSEntryInformation& e, bool& isRealFolder) {
    struct statx st {};
    if (int err = StatxAt(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, st)) return err;
    isRealFolder = S_ISDIR(st.stx_mode);
    if (S_ISLNK(st.stx_mode)) {
        struct statx target {};
        const std::string full = relative.empty() ? name : relative + "/" + name;
        if (StatxInRoot(rootFd, full, target) == 0) {
            FillEntry(target, name, e);
            return 0;
        }
    }
    FillEntry(st, name, e);
    return 0;
}

std::string LastNameOf(const std::string& folder) {
    const std::size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos) return folder;
    if (slash == 0 && folder.size() == 1) return folder;
    return folder.substr(slash + 1);
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// A folder read in steps: the descriptor of the root (links in the folder are
// followed below it) and the folder's stream; each entry is read from the
// system when it is asked for.
class TDiskDirectoryReader : public TVFSDirectoryReader {
public:
    TDiskDirectoryReader(TUniqueFd root, std::unique_ptr<DIR, DirCloser> stream, std::string relative,
                         TVFSListingMask mask)
        : FRoot(std::move(root)), FStream(std::move(stream)), FRelative(std::move(relative)),
          FMask(std::move(mask)) {}

    int32_t Next(TVFSEntryInformation& entry) override {
        for (;;) {
            errno = 0;
            const dirent* d = ::readdir(FStream.get());
            if (d == nullptr) {
                if (errno == 0) return vfsErrNoMoreFiles;
                SetErrorMessage(SystemErrorText(errno));
                return vfsErrReadFailed;
            }
            const std::string name = d->d_name;
            if (name == "." || name == ".." || !FMask.Matches(name)) continue;
            bool isRealFolder = false;
            // An entry that went away since it was read is left out.
            if (StatListedEntry(FRoot.Get(), ::dirfd(FStream.get()), FRelative, name, entry, isRealFolder) != 0)
                continue;
            return vfsOK;
        }
    }

private:
    TUniqueFd FRoot;
    std::unique_ptr<DIR, DirCloser> FStream;
    std::string FRelative;
    TVFSListingMask FMask;
};

// The lock range in the kernel's terms: a length past the largest offset
// reaches to the end and beyond (0).
bool LockRange(uint64_t offset, uint64_t length, struct flock& fl) {
    constexpr uint64_t maxOff = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (offset > maxOff) return false;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = length > maxOff - offset ? 0 : static_cast<off_t>(length);
    fl.l_pid = 0;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TDiskFileStream

int64_t TDiskFileStream::Position() {
    if (FPositionAtKernel) {
        const off_t pos = ::lseek(FFd, 0, SEEK_CUR);
        if (pos < 0) return -1;
        FPosition = pos;
        FPositionAtKernel = false;
    }
    return FPosition;
}

int64_t TDiskFileStream::Read(std::span<uint8_t> buffer) {
    if (Position() < 0) return -1;
    for (;;) {
        const ssize_t n = ::pread(FFd, buffer.data(), buffer.size(), FPosition);
        if (n >= 0) {
            FPosition += n;
            return n;
        }
        if (errno != EINTR) return -1;
    }
}

int64_t TDiskFileStream::Write(std::span<const uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::size_t left = buffer.size() - done;
        // In append mode every write goes to the end (O_APPEND) through the
        // kernel's offset; otherwise at our own position.
        const ssize_t n = FAppend ? ::write(FFd, buffer.data() + done, left)
                                  : ::pwrite(FFd, buffer.data() + done, left, FPosition + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) {
            errno = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    const int saved = errno;
    if (FAppend) {
        if (done > 0) FPositionAtKernel = true;
    } else {
        FPosition += static_cast<int64_t>(done);
    }
    if (done < buffer.size()) {
        errno = saved;
        return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    return static_cast<int64_t>(done);
}

int TDiskFileStream::Close() {
    if (FFd < 0) return 0;
    const int fd = static_cast<int>(std::exchange(FFd, -1));
    // Linux frees the descriptor even when close reports an error, so it is
    // never closed twice; EINTR is no failure here.
    const int rc = ::close(fd);
    const int err = rc < 0 && errno != EINTR ? errno : 0;
    FLocks.clear();
    FShareTicket.Release();
    return err;
}

// ---------------------------------------------------------------------------
// TDiskFileSystemAdapter

struct TDiskFileSystemAdapter::Resolved {
    TUniqueFd Root;
    TUniqueFd Parent;  // the folder that holds Name; not opened for the root
    std::string Relative;
    std::string ParentRelative;
    std::string Name;
    bool IsRoot = false;
    bool FailedInParent = false;
};

TDiskFileSystemAdapter::TDiskFileSystemAdapter() {
    SetPathSeparator('/');
    SetPathSeparator2('\\');
    SetIsWindows(false);
}

TDiskFileSystemAdapter::~TDiskFileSystemAdapter() = default;

int32_t TDiskFileSystemAdapter::SupportedEntryChanges() const {
    return vefAttributes | vefModified | vefAccessed | vefSize;
}

int TDiskFileSystemAdapter::LastSystemError() { return errno; }

void TDiskFileSystemAdapter::NoteError(int err) { SetLastErrorMessage(SystemErrorText(err)); }

std::string TDiskFileSystemAdapter::AdjustPath(const std::string& path) const {
    std::string base = BasePath();
    if (base.empty()) {
        char buf[PATH_MAX];
        base = ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
    }
    const std::string relative = RelativePath(path);
    if (relative.empty()) return base;
    return base.back() == '/' ? base + relative : base + "/" + relative;
}

int TDiskFileSystemAdapter::ResolveParent(const std::string& path, Resolved& r) const {
    r.Relative = RelativePath(path);
    if (int err = OpenRootFolder(BasePath(), r.Root)) {
        r.FailedInParent = true;
        return err;
    }
    if (r.Relative.empty()) {
        r.IsRoot = true;
        return 0;
    }
    const std::size_t slash = r.Relative.rfind('/');
    r.Name = slash == std::string::npos ? r.Relative : r.Relative.substr(slash + 1);
    r.ParentRelative = slash == std::string::npos ? std::string() : r.Relative.substr(0, slash);
    if (int err = OpenInRoot(r.Root.Get(), r.ParentRelative, O_PATH | O_DIRECTORY, 0, r.Parent)) {
        r.FailedInParent = true;
        return err;
    }
    return 0;
}

int32_t TDiskFileSystemAdapter::OpenStream(const std::string& path, TVFSOpenMode openMode,
                                           TFileShareMode shareMode, std::unique_ptr<TDiskFileStream>& stream) {
    stream.reset();
    const std::string localName = AdjustPath(path);
    const auto fail = [&](int32_t code, const std::string& reason) {
        SetOpenFileFailureMessage(reason + ", Path: " + ShownName(localName));
        SetLastErrorMessage(reason);
        return code;
    };
    const bool create = (openMode & (vomCreate | vomExclusive)) != 0;
    if (HasNul(path)) return fail(vfsErrFileNotFound, SystemErrorText(ENOENT));

    const bool writeAccess = (openMode & (vomWrite | vomAppend | vomTruncate)) != 0;
    const bool readAccess = (openMode & vomRead) != 0 || !writeAccess;
    int flags = O_NOCTTY | O_NONBLOCK;  // O_NONBLOCK: a FIFO below the root must not stall the session
    flags |= readAccess && writeAccess ? O_RDWR : writeAccess ? O_WRONLY : O_RDONLY;
    if (create) flags |= O_CREAT;
    if (openMode & vomExclusive) flags |= O_EXCL;
    if (openMode & vomAppend) flags |= O_APPEND;

    TUniqueFd root;
    if (int err = OpenRootFolder(BasePath(), root))
        return fail(err == ENOENT ? vfsErrPathNotFound : OpenFailureCode(err), SystemErrorText(err));
    TUniqueFd fd;
    if (int err = OpenInRoot(root.Get(), RelativePath(path), flags, kNewFileMode, fd)) {
        int32_t code;
        switch (err) {
            case ENOENT:
            case ENOTDIR:
                // Without "create" the file is simply not there; with it, a
                // folder on the way is missing.
                code = create ? vfsErrPathNotFound : vfsErrFileNotFound;
                break;
            case EISDIR:
                code = create ? vfsErrAccessDenied : vfsErrFileNotFound;
                break;
            default:
                code = OpenFailureCode(err);
        }
        return fail(code, SystemErrorText(err));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        const int err = errno;
        return fail(OpenFailureCode(err), SystemErrorText(err));
    }
    if (S_ISDIR(st.st_mode)) return fail(create ? vfsErrAccessDenied : vfsErrFileNotFound, SystemErrorText(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(vfsErrAccessDenied, "Not a regular file");

    TShareModeTicket ticket;
    if (!TShareModeTable::Instance().Acquire(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                             readAccess, writeAccess, shareMode, ticket))
        return fail(vfsErrSharingViolation,
                    "The file is open elsewhere with a share mode that does not allow this access");
    // Truncation only after the share modes allowed the open.
    int64_t position = 0;
    if (openMode & vomTruncate) {
        if (::ftruncate(fd.Get(), 0) != 0) {
            const int err = errno;
            return fail(OpenFailureCode(err), SystemErrorText(err));
        }
    } else if (openMode & vomAppend) {
        position = static_cast<int64_t>(st.st_size);
    }
    stream.reset(new TDiskFileStream(this, fd.Release(), localName, (openMode & vomAppend) != 0, position));
    stream->FWritable = writeAccess;
    stream->FShareTicket = std::move(ticket);
    return vfsOK;
}

int64_t TDiskFileSystemAdapter::FileGetSize(TVFSFileHandle* fileHandle) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr) return -1;
    struct stat st {};
    if (::fstat(stream->FFd, &st) != 0) {
        NoteError(errno);
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

int32_t TDiskFileSystemAdapter::FileSetSize(TVFSFileHandle* fileHandle, int64_t newSize) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr) return vfsErrInvalidParameter;
    if (newSize < 0) return vfsErrInvalidParameter;
    for (;;) {
        if (::ftruncate(stream->FFd, static_cast<off_t>(newSize)) == 0) return vfsOK;
        if (errno != EINTR) break;
    }
    const int err = errno;
    NoteError(err);
    return OpenFailureCode(err);
}

int32_t TDiskFileSystemAdapter::FileLock(TVFSFileHandle* fileHandle, uint64_t offset, uint64_t length,
                                         bool exclusive) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr) return vfsErrInvalidParameter;
    struct flock fl {};
    if (!LockRange(offset, length, fl)) return vfsErrInvalidParameter;
    // Locks of one open file description merge and split in the kernel, so an
    // overlapping second lock through the same handle would silently change
    // the first; it is refused instead.
    if (stream->OverlapsHeldLock(offset, length)) return vfsErrLockViolation;
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    if (::fcntl(stream->FFd, F_OFD_SETLK, &fl) != 0) {
        const int err = errno;
        NoteError(err);
        if (err == EAGAIN || err == EACCES) return vfsErrLockViolation;
        // A read lock needs read access, a write lock write access.
        if (err == EBADF) return vfsErrAccessDenied;
        return OpenFailureCode(err);
    }
    stream->FLocks.push_back({offset, length});
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::FileUnlock(TVFSFileHandle* fileHandle, uint64_t offset, uint64_t length) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr) return vfsErrInvalidParameter;
    const auto sameRange = [&](const TDiskFileStream::LockRange& l) {
        return l.Offset == offset && l.Length == length;
    };
    auto it = std::find_if(stream->FLocks.begin(), stream->FLocks.end(), sameRange);
    if (it == stream->FLocks.end()) return vfsErrNotLocked;
    struct flock fl {};
    LockRange(offset, length, fl);
    fl.l_type = F_UNLCK;
    if (::fcntl(stream->FFd, F_OFD_SETLK, &fl) != 0) {
        const int err = errno;
        NoteError(err);
        return OpenFailureCode(err);
    }
    stream->FLocks.erase(it);
    return vfsOK;
}

bool TDiskFileSystemAdapter::FileExists(const std::string& path) {
    if (HasNul(path)) return false;
    Resolved r;
    if (ResolveParent(path, r) != 0 || r.IsRoot) return false;
    struct statx st {};
    if (StatxAt(r.Parent.Get(), r.Name.c_str(), AT_SYMLINK_NOFOLLOW, st) != 0) return false;
    if (S_ISLNK(st.stx_mode)) {
        struct statx target {};
        if (StatxInRoot(r.Root.Get(), r.Relative, target) != 0) return true;
        return !S_ISDIR(target.stx_mode);
    }
    return !S_ISDIR(st.stx_mode);
}

bool TDiskFileSystemAdapter::DirectoryExists(const std::string& path) {
    if (HasNul(path)) return false;
    TUniqueFd root, dir;
    if (OpenRootFolder(BasePath(), root) != 0) return false;
    return OpenInRoot(root.Get(), RelativePath(path), O_PATH | O_DIRECTORY, 0, dir) == 0;
}

int TDiskFileSystemAdapter::StatEntry(const std::string& path, TVFSEntryInformation& entryInfo, bool& inParent) {
    inParent = false;
    if (HasNul(path)) return ENOENT;
    Resolved r;
    if (int err = ResolveParent(path, r)) {
        inParent = r.FailedInParent;
        return err;
    }
    struct statx st {};
    if (r.IsRoot) {
        if (int err = StatxFd(r.Root.Get(), st)) return err;
        std::string base = BasePath();
        if (base.empty()) {
            char buf[PATH_MAX];
            base = ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
        }
        FillEntry(st, LastNameOf(base), entryInfo);
        return 0;
    }
    if (int err = StatxAt(r.Parent.Get(), r.Name.c_str(), AT_SYMLINK_NOFOLLOW, st)) return err;
    if (S_ISLNK(st.stx_mode)) {
        struct statx target {};
        if (StatxInRoot(r.Root.Get(), r.Relative, target) == 0) {
            FillEntry(target, r.Name, entryInfo);
            return 0;
        }
    }
    FillEntry(st, r.Name, entryInfo);
    return 0;
}

int32_t TDiskFileSystemAdapter::GetEntryInformation(const std::string& path, TVFSEntryInformation& entryInfo) {
    if (HasNul(path)) return vfsErrFileNotFound;
    bool inParent = false;
    const int err = StatEntry(path, entryInfo, inParent);
    if (err == 0) return vfsOK;
    NoteError(err);
    if (err == ENOENT || err == ENOTDIR) return inParent || err == ENOTDIR ? vfsErrPathNotFound : vfsErrFileNotFound;
    return EntryInfoFailureCode(err);
}

int32_t TDiskFileSystemAdapter::FileGetTimes(const std::string& path, double& creationTime,
                                             double& modificationTime, double& lastAccessTime) {
    if (!IsAccessible()) return vfsErrNotAccessible;
    if (HasNul(path)) return vfsErrFileNotFound;
    TVFSEntryInformation info;
    bool inParent = false;
    if (int err = StatEntry(path, info, inParent)) {
        NoteError(err);
        return EntryInfoFailureCode(err);
    }
    creationTime = info.DateCreated;
    modificationTime = info.DateModified;
    lastAccessTime = info.DateAccessed;
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::SetEntryInformation(const std::string& path, const TVFSEntryInformation& entryInfo,
                                                    int32_t infoFlags) {
    if (HasNul(path)) return vfsErrFileNotFound;
    if ((infoFlags & ~SupportedEntryChanges()) != 0) return vfsErrNotSupported;
    TUniqueFd root, entry;
    int err = OpenRootFolder(BasePath(), root);
    if (err == 0) err = OpenInRoot(root.Get(), RelativePath(path), O_PATH, 0, entry);
    if (err != 0) {
        NoteError(err);
        return EntryInfoFailureCode(err);
    }
    return ChangeEntry(entry.Get(), -1, entryInfo, infoFlags);
}

int32_t TDiskFileSystemAdapter::FileGetEntryInformation(TVFSFileHandle* fileHandle, TVFSEntryInformation& entryInfo) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr) return vfsErrInvalidParameter;
    struct statx st {};
    if (int err = StatxFd(stream->FFd, st)) {
        NoteError(err);
        return EntryInfoFailureCode(err);
    }
    FillEntry(st, LastNameOf(stream->FileName()), entryInfo);
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::FileSetEntryInformation(TVFSFileHandle* fileHandle,
                                                        const TVFSEntryInformation& entryInfo, int32_t infoFlags) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr) return vfsErrInvalidParameter;
    if ((infoFlags & ~SupportedEntryChanges()) != 0) return vfsErrNotSupported;
    if ((infoFlags & vefSize) != 0 && !stream->FWritable) {
        // As ftruncate(2) and SetEndOfFile: the handle itself must allow writing.
        SetLastErrorMessage("The file is not open for writing");
        return vfsErrAccessDenied;
    }
    return ChangeEntry(stream->FFd, stream->FWritable ? stream->FFd : -1, entryInfo, infoFlags);
}

int32_t TDiskFileSystemAdapter::ChangeFailure(int err) {
    NoteError(err);
    return OpenFailureCode(err);
}

int32_t TDiskFileSystemAdapter::ChangeEntry(TDiskFileStream::TNativeFile entryFd, TDiskFileStream::TNativeFile writeFd, const TVFSEntryInformation& entryInfo,
                                            int32_t infoFlags) {
    struct statx st {};
    if (int err = StatxFd(entryFd, st)) {
        NoteError(err);
        return EntryInfoFailureCode(err);
    }
    // Everything that could refuse the size is checked before anything changes.
    const bool changeSize = (infoFlags & vefSize) != 0;
    TShareModeTicket writer;
    if (changeSize) {
        if (S_ISDIR(st.stx_mode)) {
            NoteError(EISDIR);
            return vfsErrIsADirectory;
        }
        if (!S_ISREG(st.stx_mode)) {
            SetLastErrorMessage("Not a regular file");
            return vfsErrAccessDenied;
        }
        if (entryInfo.Size < 0) return vfsErrInvalidParameter;
        const FileIdentity id = IdentityOf(st);
        if (writeFd < 0 &&
            !TShareModeTable::Instance().Acquire(id.Device, id.Inode, false, true, TFileShareMode::ssmNone, writer)) {
            SetLastErrorMessage(WindowsErrorText(winErrorSharingViolation));
            return vfsErrSharingViolation;
        }
    }
    // The descriptor's name in /proc leads the kernel to exactly this entry,
    // whatever happens to its path meanwhile.
    const std::string byDescriptor = ProcFdPath(entryFd);
    const auto openForWriting = [&] {
        return ::open(byDescriptor.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    };
    // The file is opened for the new size before anything changes, so that a
    // request that also makes it read-only can still cut it; only a file this
    // request makes writable is opened after that change.
    const bool makesWritable = (infoFlags & vefAttributes) && !(entryInfo.Attributes & faReadOnlyAttribute);
    TUniqueFd opened;
    if (changeSize && writeFd < 0) {
        opened.Reset(openForWriting());
        if (!opened.Valid() && !(errno == EACCES && makesWritable)) return ChangeFailure(errno);
    }
    const mode_t oldMode = st.stx_mode & 07777;
    const struct timespec oldTimes[2] = {StatxTime(st.stx_atime), StatxTime(st.stx_mtime)};
    bool modeChanged = false;
    bool timesChanged = false;
    // A later step that fails puts the earlier ones back.
    const auto undo = [&] {
        if (modeChanged) ::chmod(byDescriptor.c_str(), oldMode);
        if (timesChanged) ::utimensat(AT_FDCWD, byDescriptor.c_str(), oldTimes, 0);
    };
    if (infoFlags & vefAttributes) {
        mode_t mode = oldMode;
        if (entryInfo.Attributes & faReadOnlyAttribute)
            mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
        else
            mode |= S_IWUSR;
        if (mode != oldMode) {
            if (::chmod(byDescriptor.c_str(), mode) != 0) return ChangeFailure(errno);
            modeChanged = true;
        }
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = times[0];
    if (infoFlags & vefAccessed) times[0] = VFSDateToTimespec(entryInfo.DateAccessed);
    if (infoFlags & vefModified) times[1] = VFSDateToTimespec(entryInfo.DateModified);
    const bool changeTimes = (infoFlags & (vefAccessed | vefModified)) != 0;
    if (changeTimes) {
        if (::utimensat(AT_FDCWD, byDescriptor.c_str(), times, 0) != 0) {
            const int err = errno;
            undo();
            return ChangeFailure(err);
        }
        timesChanged = true;
    }
    if (changeSize) {
        if (writeFd < 0 && !opened.Valid()) {
            opened.Reset(openForWriting());
            if (!opened.Valid()) {
                const int err = errno;
                undo();
                return ChangeFailure(err);
            }
        }
        const int fd = writeFd >= 0 ? writeFd : opened.Get();
        int err = 0;
        while (::ftruncate(fd, static_cast<off_t>(entryInfo.Size)) != 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (err != 0) {
            undo();
            return ChangeFailure(err);
        }
        // Changing the size stamps the modification time; the times asked for win.
        if (changeTimes) ::utimensat(AT_FDCWD, byDescriptor.c_str(), times, 0);
    }
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::FileDelete(const std::string& path) {
    if (HasNul(path)) return vfsErrFileNotFound;
    Resolved r;
    if (int err = ResolveParent(path, r)) {
        NoteError(err);
        return err == ENOENT ? vfsErrFileNotFound : PathFailureCode(err);
    }
    if (r.IsRoot) return vfsErrIsADirectory;
    struct statx st {};
    if (int err = StatxAt(r.Parent.Get(), r.Name.c_str(), AT_SYMLINK_NOFOLLOW, st)) {
        NoteError(err);
        return err == ENOENT ? vfsErrFileNotFound : OpenFailureCode(err);
    }
    // The last name itself goes: a link (to whatever it points), never what
    // it points to, and never a folder.
    if (S_ISDIR(st.stx_mode)) {
        NoteError(EISDIR);
        return vfsErrIsADirectory;
    }
    TShareModeTicket removal;
    if (!AcquireRemoval(st, removal)) {
        SetLastErrorMessage(WindowsErrorText(winErrorSharingViolation));
        return vfsErrSharingViolation;
    }
    if (::unlinkat(r.Parent.Get(), r.Name.c_str(), 0) != 0) {
        const int err = errno;
        NoteError(err);
        if (err == ENOENT) return vfsErrFileNotFound;
        if (err == EISDIR) return vfsErrIsADirectory;
        return OpenFailureCode(err);
    }
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::FileMoveEx(const std::string& fromName, const std::string& toName,
                                           TVFSMoveFlags moveFlags) {
    if (HasNul(fromName) || HasNul(toName)) return vfsErrFileNotFound;
    const auto resolveCode = [this](int err, const Resolved& r) {
        NoteError(err);
        if (err == ENOENT || err == ENOTDIR) return r.FailedInParent ? vfsErrPathNotFound : vfsErrFileNotFound;
        return OpenFailureCode(err);
    };
    Resolved from, to;
    if (int err = ResolveParent(fromName, from)) return resolveCode(err, from);
    if (int err = ResolveParent(toName, to)) return resolveCode(err, to);
    if (from.IsRoot || to.IsRoot) return vfsErrAccessDenied;
    const auto moveFailure = [this](int err) {
        NoteError(err);
        switch (err) {
            case ENOENT: return vfsErrFileNotFound;
            // Both folders were found: a folder onto something else.
            case ENOTDIR: return vfsErrNotADirectory;
            case EEXIST: return vfsErrFileExists;
            case EISDIR: return vfsErrIsADirectory;
            default: return OpenFailureCode(err);  // ENOTEMPTY, EXDEV, EROFS, ENOSPC, EINVAL, ...
        }
    };
    // The share modes: the entry moved and a file replaced are both removed
    // from their names, which an open that shares nothing refuses.
    struct statx source {};
    if (int err = StatxAt(from.Parent.Get(), from.Name.c_str(), AT_SYMLINK_NOFOLLOW, source)) return moveFailure(err);
    TShareModeTicket moving, replaced;
    if (!AcquireRemoval(source, moving)) {
        SetLastErrorMessage(WindowsErrorText(winErrorSharingViolation));
        return vfsErrSharingViolation;
    }
    if (moveFlags & vmfReplace) {
        struct statx target {};
        const bool targetExists = StatxAt(to.Parent.Get(), to.Name.c_str(), AT_SYMLINK_NOFOLLOW, target) == 0;
        const FileIdentity sourceId = IdentityOf(source), targetId = IdentityOf(target);
        const bool sameFile = sourceId.Device == targetId.Device && sourceId.Inode == targetId.Inode;
        if (targetExists && !sameFile && !AcquireRemoval(target, replaced)) {
            SetLastErrorMessage(WindowsErrorText(winErrorSharingViolation));
            return vfsErrSharingViolation;
        }
        // rename(2) replaces in one step: the name never goes missing.
        if (::renameat(from.Parent.Get(), from.Name.c_str(), to.Parent.Get(), to.Name.c_str()) != 0)
            return moveFailure(errno);
        return vfsOK;
    }
    // RENAME_NOREPLACE: an existing target is never replaced, without a window
    // between a check and the rename.
    if (::renameat2(from.Parent.Get(), from.Name.c_str(), to.Parent.Get(), to.Name.c_str(), RENAME_NOREPLACE) == 0)
        return vfsOK;
    if (errno != EINVAL && errno != ENOSYS) return moveFailure(errno);
    // A file system without RENAME_NOREPLACE: check, then rename, unless the
    // two had to be one step.
    if (moveFlags & vmfAtomic) {
        SetLastErrorMessage("The file system cannot check and rename in one step");
        return vfsErrNotSupported;
    }
    struct statx existing {};
    const int err = StatxAt(to.Parent.Get(), to.Name.c_str(), AT_SYMLINK_NOFOLLOW, existing);
    if (err == 0) return moveFailure(EEXIST);
    if (err != ENOENT) return moveFailure(err);
    if (::renameat(from.Parent.Get(), from.Name.c_str(), to.Parent.Get(), to.Name.c_str()) != 0)
        return moveFailure(errno);
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::DirectoryMake(const std::string& path) {
    if (path.empty()) return vfsErrPathNotFound;
    if (HasNul(path)) return vfsErrFileNotFound;
    const TVFSPathRules rules{PathSeparator(), PathSeparator2(), IsWindows()};
    const std::vector<std::string> names = ConfinedClientTokens(path, rules);
    TUniqueFd root;
    if (int err = OpenRootFolder(BasePath(), root)) {
        NoteError(err);
        return vfsErrPathNotFound;
    }
    if (names.empty()) return vfsOK;  // the root itself
    const auto joined = [&](std::size_t count) {
        std::string relative;
        for (std::size_t i = 0; i < count; ++i) relative += (i == 0 ? "" : "/") + names[i];
        return relative;
    };
    // Makes names[index] in the folder `parent`: 0, or the errno of a failure
    // other than an existing folder of that name.
    const auto makeIn = [&](int parent, std::size_t index) {
        if (::mkdirat(parent, names[index].c_str(), kNewFolderMode) == 0) return 0;
        const int err = errno;
        if (err != EEXIST) return err;
        // An existing entry of that name is fine when it is a folder (or a
        // link to one below the root).
        TUniqueFd existing;
        return OpenInRoot(root.Get(), joined(index + 1), O_PATH | O_DIRECTORY, 0, existing) == 0 ? 0 : EEXIST;
    };
    const auto failure = [&](int err) {
        NoteError(err);
        return PathFailureCode(err);
    };
    // The usual case costs one resolution of the parent: it exists.
    std::size_t have = names.size() - 1;  // the folders of names[0 .. have) exist
    TUniqueFd parent;
    int err = OpenInRoot(root.Get(), joined(have), O_PATH | O_DIRECTORY, 0, parent);
    // Otherwise the deepest folder on the way that exists, found from the
    // bottom up: only a missing name (not a file in the way) is made.
    while (err == ENOENT && have > 0) {
        --have;
        err = OpenInRoot(root.Get(), joined(have), O_PATH | O_DIRECTORY, 0, parent);
    }
    if (err != 0) return failure(err);
    // Then each missing folder inside the one before, entered without
    // following a link, so each step costs one name.
    for (std::size_t i = have; i + 1 < names.size(); ++i) {
        if ((err = makeIn(parent.Get(), i)) != 0) return failure(err);
        TUniqueFd next;
        if ((err = OpenBeneath(parent.Get(), names[i], O_PATH | O_DIRECTORY, next)) != 0) {
            // Not a plain folder of its own (a link to one, or replaced
            // meanwhile): resolved below the root as any path is.
            if ((err = OpenInRoot(root.Get(), joined(i + 1), O_PATH | O_DIRECTORY, 0, next)) != 0) return failure(err);
        }
        parent = std::move(next);
    }
    if ((err = makeIn(parent.Get(), names.size() - 1)) != 0) {
        NoteError(err);
        return err == EEXIST ? vfsErrFileExists : PathFailureCode(err);
    }
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::DirectoryMakeNew(const std::string& path) {
    if (HasNul(path)) return vfsErrFileNotFound;
    Resolved r;
    if (int err = ResolveParent(path, r)) {
        NoteError(err);
        return vfsErrPathNotFound;
    }
    if (r.IsRoot) return vfsErrFileExists;
    if (::mkdirat(r.Parent.Get(), r.Name.c_str(), kNewFolderMode) != 0) {
        const int err = errno;
        NoteError(err);
        if (err == EEXIST) return vfsErrFileExists;
        if (err == ENOENT || err == ENOTDIR) return vfsErrPathNotFound;
        return OpenFailureCode(err);
    }
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::GetSpaceInformation(const std::string& path, TVFSSpaceInformation& info) {
    info = TVFSSpaceInformation();
    if (!IsAccessible()) return vfsErrNotAccessible;
    if (HasNul(path)) return vfsErrFileNotFound;
    TUniqueFd root, entry;
    int err = OpenRootFolder(BasePath(), root);
    const bool rootFailed = err != 0;
    if (err == 0) err = OpenInRoot(root.Get(), RelativePath(path), O_PATH, 0, entry);
    struct statvfs st {};
    while (err == 0 && ::fstatvfs(entry.Get(), &st) != 0) {
        if (errno != EINTR) err = errno;
    }
    if (err != 0) {
        NoteError(err);
        if (rootFailed || err == ENOTDIR) return vfsErrPathNotFound;
        if (err == ENOENT) return vfsErrFileNotFound;
        return EntryInfoFailureCode(err);
    }
    info.BlockSize = st.f_bsize;
    info.FragmentSize = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    info.TotalBlocks = st.f_blocks;
    info.FreeBlocks = st.f_bfree;
    info.AvailableBlocks = std::min<uint64_t>(st.f_bavail, st.f_bfree);
    // What the reserve for the system's administrator leaves to everyone else.
    info.UserBlocks = st.f_blocks - std::min<uint64_t>(st.f_blocks, st.f_bfree - info.AvailableBlocks);
    info.TotalFiles = st.f_files;
    info.FreeFiles = st.f_ffree;
    info.AvailableFiles = st.f_favail;
    info.FileSystemId = st.f_fsid;
    info.MaxNameLength = st.f_namemax;
    info.ReadOnly = (st.f_flag & ST_RDONLY) != 0;
    info.NoSetUid = (st.f_flag & ST_NOSUID) != 0;
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::DirectoryRemove(const std::string& path) {
    if (HasNul(path)) return vfsErrFileNotFound;
    Resolved r;
    if (int err = ResolveParent(path, r)) {
        NoteError(err);
        return PathFailureCode(err);
    }
    if (r.IsRoot) return vfsErrAccessDenied;
    struct statx st {};
    if (int err = StatxAt(r.Parent.Get(), r.Name.c_str(), AT_SYMLINK_NOFOLLOW, st)) {
        NoteError(err);
        return PathFailureCode(err);
    }
    int flags = AT_REMOVEDIR;
    if (S_ISLNK(st.stx_mode)) {
        // A link to a folder is removed as a link; its target stays.
        struct statx target {};
        if (StatxInRoot(r.Root.Get(), r.Relative, target) != 0) return vfsErrPathNotFound;
        if (!S_ISDIR(target.stx_mode)) return vfsErrNotADirectory;
        flags = 0;
    } else if (!S_ISDIR(st.stx_mode)) {
        NoteError(ENOTDIR);
        return vfsErrNotADirectory;
    }
    if (::unlinkat(r.Parent.Get(), r.Name.c_str(), flags) != 0) {
        const int err = errno;
        NoteError(err);
        switch (err) {
            case ENOENT: return vfsErrPathNotFound;
            case ENOTDIR: return vfsErrNotADirectory;
            case EEXIST:  // some file systems say so for a folder with entries
            case ENOTEMPTY: return vfsErrDirNotEmpty;
            default: return OpenFailureCode(err);
        }
    }
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::OpenDirectory(const std::string& path, const std::string& mask,
                                              std::unique_ptr<TVFSDirectoryReader>& reader) {
    reader.reset();
    if (!IsAccessible()) return vfsErrNotAccessible;
    TVFSListingMask parsed;
    std::string reason;
    if (!parsed.Parse(mask, CaseSensitive(), reason)) {
        if (!reason.empty()) SetLastErrorMessage(reason);
        return vfsErrInvalidParameter;
    }
    if (HasNul(path)) return vfsErrPathNotFound;
    const auto failed = [this](int err) {
        NoteError(err);
        switch (err) {
            case ENOENT:
            case ENOTDIR:
            case ELOOP:
            case ENAMETOOLONG:
                return vfsErrPathNotFound;
            default:
                // Unreadable, out of descriptors or memory: the client learns why.
                return OpenFailureCode(err);
        }
    };
    TUniqueFd root, dir;
    if (int err = OpenRootFolder(BasePath(), root)) return failed(err);
    std::string relative = RelativePath(path);
    if (int err = OpenInRoot(root.Get(), relative, O_RDONLY | O_DIRECTORY, 0, dir)) return failed(err);
    std::unique_ptr<DIR, DirCloser> stream(::fdopendir(dir.Get()));
    if (!stream) return failed(errno);
    dir.Release();  // the stream's now
    reader = std::make_unique<TDiskDirectoryReader>(std::move(root), std::move(stream), std::move(relative),
                                                    std::move(parsed));
    return vfsOK;
}

bool TDiskFileSystemAdapter::DoEnumDirectory(const std::string& directory, const std::string& relativePrefix,
                                             TVFSEntryInformationList& list, bool recursive,
                                             const std::vector<std::string>& masks, const std::regex* expression) {
    if (HasNul(directory)) return false;
    TUniqueFd root, dir;
    if (OpenRootFolder(BasePath(), root) != 0) return false;
    const std::string relative = RelativePath(directory);
    if (OpenInRoot(root.Get(), relative, O_RDONLY | O_DIRECTORY, 0, dir) != 0) return false;
    ListFolder(root.Get(), dir.Release(), relative, relativePrefix, list, recursive, masks, expression);
    return true;
}

void TDiskFileSystemAdapter::ListFolder(TDiskFileStream::TNativeFile rootFd, TDiskFileStream::TNativeFile dirFd, const std::string& relative, const std::string& prefix,
                                        TVFSEntryInformationList& list, bool recursive,
                                        const std::vector<std::string>& masks, const std::regex* expression) {
    // dirFd belongs to the DIR stream from here on.
    std::unique_ptr<DIR, DirCloser> stream(::fdopendir(dirFd));
    if (!stream) {
        ::close(dirFd);
        return;
    }
    std::vector<ListedEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(stream.get());
        if (d == nullptr) break;
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        ListedEntry e;
        // An entry that went away since it was read is left out.
        if (StatListedEntry(rootFd, ::dirfd(stream.get()), relative, name, e.Info, e.IsRealFolder) != 0) continue;
        entries.push_back(std::move(e));
    }
    AddListed(entries, prefix, list, masks, expression);
    if (!recursive) return;
    for (const ListedEntry& e : entries) {
        // Only real folders are entered: a link could lead back up and loop.
        if (!e.IsRealFolder) continue;
        TUniqueFd sub;
        if (OpenBeneath(::dirfd(stream.get()), e.Info.Name, O_RDONLY | O_DIRECTORY, sub) != 0) continue;
        const std::string subRelative = relative.empty() ? e.Info.Name : relative + "/" + e.Info.Name;
        const std::string subPrefix = prefix.empty() ? e.Info.Name : prefix + PathSeparator() + e.Info.Name;
        ListFolder(rootFd, sub.Release(), subRelative, subPrefix, list, recursive, masks, expression);
    }
}

}  // namespace pellbox

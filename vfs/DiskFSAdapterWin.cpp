// The disk adapter on the Win32 file API: wide-character paths below the
// root's final path, every opened handle checked to stand below the root
// (RootedOpenWin.h), the system's own share modes and byte-range locks.

#include "vfs/DiskFSAdapter.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "vfs/RootedOpenWin.h"
#include "vfs/VFSDate.h"
#include "vfs/VFSErrors.h"
#include "vfs/VFSMask.h"
#include "vfs/VFSPath.h"
#include "wire/TextUTF16.h"

namespace pellbox {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// FILETIME counts 100 ns from 1601-01-01; this is 1970-01-01 in it.
constexpr int64_t kUnixEpochFileTime = 116444736000000000LL;
// What ReadFile and WriteFile move in one call.
constexpr std::size_t kMaxTransfer = 1u << 30;

bool IsOpenHandle(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }

HANDLE AsHandle(TDiskFileStream::TNativeFile f) {
    return reinterpret_cast<HANDLE>(f);
}
TDiskFileStream::TNativeFile AsNative(HANDLE h) {
    return reinterpret_cast<TDiskFileStream::TNativeFile>(h);
}

DWORD ShareFlags(TFileShareMode share) {
    switch (share) {
        case TFileShareMode::ssmExclusive:
            return 0;
        case TFileShareMode::ssmDenyRead:
            return FILE_SHARE_WRITE;
        case TFileShareMode::ssmDenyWrite:
            return FILE_SHARE_READ;
        // Only an open that shares everything lets the file be removed or renamed.
        case TFileShareMode::ssmNone:
            return kShareAll;
    }
    return 0;
}

// The number of the Windows numbering a result code carries for a system error.
int32_t WindowsNumber(DWORD err) {
    switch (err) {
        case ERROR_ALREADY_EXISTS:
            return winErrorFileExists;
        case ERROR_HANDLE_DISK_FULL:
            return winErrorDiskFull;
        case ERROR_INVALID_NAME:
        case kErrorOutsideRoot:
            return winErrorAccessDenied;
        default:
            return static_cast<int32_t>(err);
    }
}

int32_t OpenFailureCode(DWORD err) {
    return vfsErrorBase + WindowsNumber(err);
}
int32_t EntryInfoFailureCode(DWORD err) {
    return vfsErrEntryInfoBase + WindowsNumber(err);
}

std::string ErrorText(DWORD err) {
    if (err == kErrorOutsideRoot) return "The path leads outside the root folder";
    if (err == ERROR_INVALID_NAME)
        return "The name is not allowed on Windows (a drive, a stream, a device name or a reserved "
               "character)";
    return SystemErrorText(static_cast<int>(err));
}

double FileTimeToVFSDate(int64_t t) {
    const int64_t since1970 = t - kUnixEpochFileTime;
    int64_t seconds = since1970 / 10000000;
    int64_t rest = since1970 % 10000000;
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    return UnixToVFSDate(seconds, static_cast<uint32_t>(rest * 100));
}

int64_t FileTimeOf(const FILETIME& ft) {
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// A date as FILETIME ticks; never 0 or negative (0 means "leave as it is" to
// SetFileInformationByHandle): dates before 1601 become its first tick.
int64_t VFSDateToFileTime(double days) {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    VFSDateToUnix(days, seconds, nanoseconds);
    constexpr int64_t maxSeconds = (std::numeric_limits<int64_t>::max() - kUnixEpochFileTime) / 10000000 - 1;
    constexpr int64_t minSeconds = -kUnixEpochFileTime / 10000000;
    if (seconds > maxSeconds) seconds = maxSeconds;
    if (seconds < minSeconds) return 1;
    const int64_t t = seconds * 10000000 + nanoseconds / 100 + kUnixEpochFileTime;
    return t > 0 ? t : 1;
}

// Fills an entry from what Windows tells of it. A link that could not be
// followed below the root is shown as a link, never as a folder.
void FillEntry(DWORD attributes, int64_t created, int64_t accessed, int64_t modified, int64_t size,
               const std::string& name, bool unfollowedLink, TVFSEntryInformation& e) {
    e = TVFSEntryInformation();
    if (unfollowedLink) {
        e.FileType = TFileType::sftSymLink;
        attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY);
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        e.FileType = TFileType::sftDirectory;
    } else {
        e.FileType = TFileType::sftFile;
    }
    e.Attributes = static_cast<int32_t>(attributes);
    e.Size = e.FileType == TFileType::sftFile ? size : 0;
    e.DateCreated = FileTimeToVFSDate(created);
    e.DateAccessed = FileTimeToVFSDate(accessed);
    e.DateModified = FileTimeToVFSDate(modified);
    e.Name = name;
    e.FullName = name;
}

DWORD InfoOf(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
    return ::GetFileInformationByHandle(h, &info) ? 0 : ::GetLastError();
}

void FillFromHandleInfo(const BY_HANDLE_FILE_INFORMATION& info, const std::string& name, bool unfollowedLink,
                        TVFSEntryInformation& e) {
    const int64_t size =
        static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    FillEntry(info.dwFileAttributes, FileTimeOf(info.ftCreationTime), FileTimeOf(info.ftLastAccessTime),
              FileTimeOf(info.ftLastWriteTime), size, name, unfollowedLink, e);
}

// The code for a path that cannot stand below the root as it is written.
int32_t ResolveFailureCode(DWORD err) {
    if (err == ERROR_INVALID_NAME) return vfsErrAccessDenied;
    if (err == ERROR_FILENAME_EXCED_RANGE) return vfsErrNameTooLong;
    return vfsErrPathNotFound;
}

bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool IsNotFound(DWORD err) {
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME;
}

// A path below the root: its names, the root and the wide path.
struct RootedPath {
    TWinRoot Root;
    std::vector<std::string> Names;
    std::wstring Full;
};

// Opens what a path names below the root, following links that stay inside,
// else (a link that leads outside or nowhere) the link itself; 0 or the error.
DWORD OpenEntry(const RootedPath& p, DWORD access, TWinHandle& h, bool& unfollowedLink) {
    unfollowedLink = false;
    const DWORD err =
        OpenWithinRoot(p.Root, p.Full, access, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, h);
    if (err == 0 ||
        (err != kErrorOutsideRoot && err != ERROR_FILE_NOT_FOUND && err != ERROR_CANT_RESOLVE_FILENAME))
        return err;
    TWinHandle self;
    if (OpenWithinRoot(p.Root, p.Full, access, kShareAll, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, self) != 0)
        return err;
    BY_HANDLE_FILE_INFORMATION info{};
    if (InfoOf(self.Get(), info) != 0 || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return err;
    unfollowedLink = true;
    h = std::move(self);
    return 0;
}

// Reads a folder through its handle in batches of entries; each entry is read
// when it is asked for.
class TFolderEnumerator {
public:
    explicit TFolderEnumerator(TWinHandle folder) : FFolder(std::move(folder)), FBuffer(64 * 1024) {}

    // 0 with the next entry (not "." or ".."), ERROR_NO_MORE_FILES at the end,
    // or the error.
    DWORD Next(const FILE_FULL_DIR_INFO*& entry, std::wstring& name) {
        for (;;) {
            if (FAt == nullptr) {
                if (FEnded) return ERROR_NO_MORE_FILES;
                if (!::GetFileInformationByHandleEx(FFolder.Get(), FileFullDirectoryInfo, FBuffer.data(),
                                                    static_cast<DWORD>(FBuffer.size()))) {
                    const DWORD err = ::GetLastError();
                    if (err == ERROR_NO_MORE_FILES) FEnded = true;
                    return err;
                }
                FAt = FBuffer.data();
            }
            const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(FAt);
            FAt = e->NextEntryOffset == 0 ? nullptr : FAt + e->NextEntryOffset;
            name.assign(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (name == L"." || name == L"..") continue;
            entry = e;
            return 0;
        }
    }

private:
    TWinHandle FFolder;
    std::vector<char> FBuffer;  // FILE_FULL_DIR_INFO records, 8-byte aligned by the allocator
    char* FAt = nullptr;
    bool FEnded = false;
};

// One listed entry: what the folder's record says, or for a link what it
// leads to below the root (else the link itself).
bool ReadListedEntry(const TWinRoot& root, const std::wstring& folderFinal, const FILE_FULL_DIR_INFO& d,
                     const std::wstring& wideName, TVFSEntryInformation& e, bool& isRealFolder) {
    std::string name;
    // A name that is no valid UTF-16 has no UTF-8 form a client could send back.
    if (!WideToUtf8(wideName, name)) return false;
    isRealFolder =
        (d.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(d.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (d.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        RootedPath p{root, {}, folderFinal + L"\\" + wideName};
        TWinHandle h;
        bool unfollowed = false;
        BY_HANDLE_FILE_INFORMATION info{};
        if (OpenEntry(p, FILE_READ_ATTRIBUTES, h, unfollowed) == 0 && InfoOf(h.Get(), info) == 0) {
            FillFromHandleInfo(info, name, unfollowed, e);
            return true;
        }
    }
    FillEntry(d.FileAttributes, d.CreationTime.QuadPart, d.LastAccessTime.QuadPart, d.LastWriteTime.QuadPart,
              d.EndOfFile.QuadPart, name, (d.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0, e);
    return true;
}

// Opens a folder below the root for listing: its handle and final path.
DWORD OpenFolder(const RootedPath& p, TWinHandle& h, std::wstring& final) {
    if (DWORD err = OpenWithinRoot(p.Root, p.Full, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                   kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, h))
        return err;
    BY_HANDLE_FILE_INFORMATION info{};
    if (DWORD err = InfoOf(h.Get(), info)) return err;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_DIRECTORY;
    return FinalPathOf(h.Get(), final);
}

class TDiskDirectoryReader : public TVFSDirectoryReader {
public:
    TDiskDirectoryReader(TWinRoot root, std::wstring folderFinal, TWinHandle folder, TVFSListingMask mask)
        : FRoot(std::move(root)),
          FFolderFinal(std::move(folderFinal)),
          FEnumerator(std::move(folder)),
          FMask(std::move(mask)) {}

    int32_t Next(TVFSEntryInformation& entry) override {
        for (;;) {
            const FILE_FULL_DIR_INFO* d = nullptr;
            std::wstring wideName;
            if (DWORD err = FEnumerator.Next(d, wideName)) {
                if (err == ERROR_NO_MORE_FILES) return vfsErrNoMoreFiles;
                SetErrorMessage(SystemErrorText(static_cast<int>(err)));
                return vfsErrReadFailed;
            }
            bool isRealFolder = false;
            if (!ReadListedEntry(FRoot, FFolderFinal, *d, wideName, entry, isRealFolder)) continue;
            if (!FMask.Matches(entry.Name)) continue;
            return vfsOK;
        }
    }

private:
    TWinRoot FRoot;
    std::wstring FFolderFinal;
    TFolderEnumerator FEnumerator;
    TVFSListingMask FMask;
};

DWORD SetBasicInfo(HANDLE h, FILE_BASIC_INFO info) {
    return ::SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info) ? 0 : ::GetLastError();
}

DWORD SetEndOfFile(HANDLE h, int64_t size) {
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = size;
    return ::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof) ? 0 : ::GetLastError();
}

// Opens an entry itself for its removal (a link, never what it leads to), as
// long as it stands below the root: 0 with its information, or the error.
DWORD OpenForRemoval(const RootedPath& p, TWinHandle& h, BY_HANDLE_FILE_INFORMATION& info) {
    if (DWORD err = OpenWithinRoot(p.Root, p.Full, DELETE | FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, h))
        return err;
    return InfoOf(h.Get(), info);
}

// Deletes what the handle stands for once it is closed (the folder must be empty).
DWORD MarkForDeletion(HANDLE h) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) ? 0
                                                                                                 : ::GetLastError();
}

HANDLE ReopenForWriting(HANDLE h) {
    return ::ReOpenFile(h, GENERIC_WRITE, kShareAll, 0);
}

OVERLAPPED OverlappedAt(uint64_t offset) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ov;
}

// A lock's length in Windows' terms: 0 (to the end and beyond) is everything
// from the offset on.
uint64_t LockLength(uint64_t offset, uint64_t length) {
    const uint64_t rest = std::numeric_limits<uint64_t>::max() - offset;
    return length == 0 || length > rest ? rest : length;
}

}  // namespace

// ---------------------------------------------------------------------------
// TDiskFileStream

int64_t TDiskFileStream::Position() {
    return FPosition;
}

int64_t TDiskFileStream::Read(std::span<uint8_t> buffer) {
    const DWORD want = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
    OVERLAPPED ov = OverlappedAt(static_cast<uint64_t>(FPosition));
    DWORD got = 0;
    if (!::ReadFile(AsHandle(FFd), buffer.data(), want, &got, &ov)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_HANDLE_EOF) return 0;
        ::SetLastError(err);
        return -1;
    }
    FPosition += got;
    return got;
}

int64_t TDiskFileStream::Write(std::span<const uint8_t> buffer) {
    std::size_t done = 0;
    DWORD err = 0;
    while (done < buffer.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min(buffer.size() - done, kMaxTransfer));
        // In append mode every write goes to the end of the file (the offset
        // 0xFFFFFFFF:0xFFFFFFFF); otherwise at our own position.
        OVERLAPPED ov = FAppend ? OverlappedAt(std::numeric_limits<uint64_t>::max())
                                : OverlappedAt(static_cast<uint64_t>(FPosition) + done);
        DWORD wrote = 0;
        if (!::WriteFile(AsHandle(FFd), buffer.data() + done, chunk, &wrote, &ov)) {
            err = ::GetLastError();
            break;
        }
        if (wrote == 0) {
            err = ERROR_WRITE_FAULT;
            break;
        }
        done += wrote;
    }
    if (FAppend) {
        LARGE_INTEGER size{};
        if (done > 0 && ::GetFileSizeEx(AsHandle(FFd), &size)) FPosition = size.QuadPart;
    } else {
        FPosition += static_cast<int64_t>(done);
    }
    if (done < buffer.size()) {
        ::SetLastError(err);
        return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    return static_cast<int64_t>(done);
}

int TDiskFileStream::Close() {
    if (!IsOpenHandle(AsHandle(FFd))) return 0;
    const HANDLE h = AsHandle(std::exchange(FFd, AsNative(INVALID_HANDLE_VALUE)));
    FLocks.clear();  // closing the handle releases its locks
    return ::CloseHandle(h) ? 0 : static_cast<int>(::GetLastError());
}

// ---------------------------------------------------------------------------
// TDiskFileSystemAdapter

struct TDiskFileSystemAdapter::Resolved {
    RootedPath Path;
};

TDiskFileSystemAdapter::TDiskFileSystemAdapter() {
    SetPathSeparator('\\');
    SetPathSeparator2('/');
    SetIsWindows(false);  // "C:" is a name, which the name check then refuses
}

TDiskFileSystemAdapter::~TDiskFileSystemAdapter() = default;

int32_t TDiskFileSystemAdapter::SupportedEntryChanges() const {
    return vefAttributes | vefModified | vefCreated | vefAccessed | vefSize;
}

int TDiskFileSystemAdapter::LastSystemError() { return static_cast<int>(::GetLastError()); }

void TDiskFileSystemAdapter::NoteError(int err) {
    SetLastErrorMessage(ErrorText(static_cast<DWORD>(err)));
}

int32_t TDiskFileSystemAdapter::ChangeFailure(int err) {
    NoteError(err);
    return OpenFailureCode(static_cast<DWORD>(err));
}

std::string TDiskFileSystemAdapter::AdjustPath(const std::string& path) const {
    std::string base = BasePath();
    if (base.empty()) {
        std::wstring cwd(::GetCurrentDirectoryW(0, nullptr), L'\0');
        const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
        cwd.resize(n < cwd.size() ? n : 0);
        if (!WideToUtf8(cwd, base) || base.empty()) base = ".";
    }
    std::string relative = RelativePath(path);
    std::replace(relative.begin(), relative.end(), '/', '\\');
    if (relative.empty()) return base;
    return base.back() == '\\' || base.back() == '/' ? base + relative : base + "\\" + relative;
}

int TDiskFileSystemAdapter::ResolveParent(const std::string& path, Resolved& r) const {
    const TVFSPathRules rules{PathSeparator(), PathSeparator2(), IsWindows()};
    r.Path.Names = ConfinedClientTokens(path, rules);
    if (DWORD err = OpenWinRoot(BasePath(), r.Path.Root)) return static_cast<int>(err);
    return static_cast<int>(RootedWidePath(r.Path.Root, r.Path.Names, r.Path.Full));
}

int32_t TDiskFileSystemAdapter::OpenStream(const std::string& path, TVFSOpenMode openMode,
                                           TFileShareMode shareMode,
                                           std::unique_ptr<TDiskFileStream>& stream) {
    stream.reset();
    const std::string localName = AdjustPath(path);
    const auto fail = [&](int32_t code, DWORD err) {
        const std::string reason = ErrorText(err);
        SetOpenFileFailureMessage(reason + ", Path: " + ShownName(localName));
        SetLastErrorMessage(reason);
        return code;
    };
    const bool create = (openMode & (vomCreate | vomExclusive)) != 0;
    const bool writeAccess = (openMode & (vomWrite | vomAppend | vomTruncate)) != 0;
    const bool readAccess = (openMode & vomRead) != 0 || !writeAccess;
    const DWORD access = (readAccess ? GENERIC_READ : 0) | (writeAccess ? GENERIC_WRITE : 0);
    const DWORD disposition = (openMode & vomExclusive) ? CREATE_NEW : create ? OPEN_ALWAYS : OPEN_EXISTING;

    // A NUL byte ends no name here: such a name is simply not there.
    if (HasNul(path)) return fail(vfsErrFileNotFound, ERROR_FILE_NOT_FOUND);
    Resolved r;
    if (DWORD err = static_cast<DWORD>(ResolveParent(path, r))) {
        if (err == ERROR_INVALID_NAME) return fail(create ? vfsErrAccessDenied : vfsErrFileNotFound, err);
        return fail(IsNotFound(err) ? vfsErrPathNotFound : OpenFailureCode(err), err);
    }
    if (r.Path.Names.empty()) return fail(create ? vfsErrAccessDenied : vfsErrFileNotFound, ERROR_DIRECTORY);
    if (disposition != OPEN_EXISTING) {
        // A new file is made only inside a folder that stands below the
        // root, named by that folder's final path: a link on the way that
        // leads outside makes nothing there, not even for a moment.
        RootedPath parent{r.Path.Root, std::vector<std::string>(r.Path.Names.begin(), r.Path.Names.end() - 1), {}};
        RootedWidePath(parent.Root, parent.Names, parent.Full);
        TWinHandle folder;
        std::wstring folderFinal;
        if (DWORD err = OpenFolder(parent, folder, folderFinal)) {
            const int32_t code = IsNotFound(err) || err == ERROR_DIRECTORY ? vfsErrPathNotFound
                                 : err == kErrorOutsideRoot               ? vfsErrAccessDenied
                                                                          : OpenFailureCode(err);
            return fail(code, err);
        }
        std::wstring lastName;
        Utf8ToWide(r.Path.Names.back(), lastName);
        r.Path.Full = folderFinal + L"\\" + lastName;
    }
    TWinHandle h;
    if (DWORD err = OpenWithinRoot(r.Path.Root, r.Path.Full, access, ShareFlags(shareMode), disposition,
                                   FILE_ATTRIBUTE_NORMAL, h)) {
        int32_t code;
        switch (err) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
                code = create ? vfsErrPathNotFound : vfsErrFileNotFound;
                break;
            case ERROR_ACCESS_DENIED: {
                // Windows refuses to open a folder as a file so.
                const DWORD attributes = ::GetFileAttributesW(r.Path.Full.c_str());
                const bool folder =
                    attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
                code = folder && !create ? vfsErrFileNotFound : vfsErrAccessDenied;
                break;
            }
            case ERROR_FILE_EXISTS:
            case ERROR_ALREADY_EXISTS:
                code = vfsErrFileExists;
                break;
            default:
                code = OpenFailureCode(err);
        }
        return fail(code, err);
    }
    if (::GetFileType(h.Get()) != FILE_TYPE_DISK) {
        SetOpenFileFailureMessage("Not a regular file, Path: " + localName);
        SetLastErrorMessage("Not a regular file");
        return vfsErrAccessDenied;
    }
    int64_t position = 0;
    if (openMode & vomTruncate) {
        // Truncation only once the open was allowed and stands below the root.
        if (DWORD err = SetEndOfFile(h.Get(), 0)) return fail(OpenFailureCode(err), err);
    } else if (openMode & vomAppend) {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(h.Get(), &size)) {
            const DWORD err = ::GetLastError();
            return fail(OpenFailureCode(err), err);
        }
        position = size.QuadPart;
    }
    stream.reset(
        new TDiskFileStream(this, AsNative(h.Release()), localName, (openMode & vomAppend) != 0, position));
    stream->FWritable = writeAccess;
    return vfsOK;
}

int64_t TDiskFileSystemAdapter::FileGetSize(TVFSFileHandle* fileHandle) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr) return -1;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(AsHandle(stream->FFd), &size)) {
        NoteError(static_cast<int>(::GetLastError()));
        return -1;
    }
    return size.QuadPart;
}

int32_t TDiskFileSystemAdapter::FileSetSize(TVFSFileHandle* fileHandle, int64_t newSize) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr || newSize < 0) return vfsErrInvalidParameter;
    if (DWORD err = SetEndOfFile(AsHandle(stream->FFd), newSize)) return ChangeFailure(static_cast<int>(err));
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::FileLock(TVFSFileHandle* fileHandle, uint64_t offset, uint64_t length,
                                         bool exclusive) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr) return vfsErrInvalidParameter;
    const uint64_t span = LockLength(offset, length);
    if (span == 0) return vfsErrInvalidParameter;
    // Windows would grant a write lock through a handle that cannot write;
    // the other side cannot, and a lock that keeps others from writing is
    // only for a writer on both.
    if (exclusive && !stream->FWritable) {
        SetLastErrorMessage("A write lock needs a handle open for writing");
        return vfsErrAccessDenied;
    }
    // Windows lets one handle stack locks over each other; the other side
    // cannot, so an overlapping second lock through the same handle is
    // refused on both.
    if (stream->OverlapsHeldLock(offset, length)) return vfsErrLockViolation;
    OVERLAPPED ov = OverlappedAt(offset);
    const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
    if (!::LockFileEx(AsHandle(stream->FFd), flags, 0, static_cast<DWORD>(span),
                      static_cast<DWORD>(span >> 32), &ov)) {
        const DWORD err = ::GetLastError();
        NoteError(static_cast<int>(err));
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return vfsErrLockViolation;
        return OpenFailureCode(err);
    }
    stream->FLocks.push_back({offset, length});
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::FileUnlock(TVFSFileHandle* fileHandle, uint64_t offset, uint64_t length) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr) return vfsErrInvalidParameter;
    auto it = std::find_if(
        stream->FLocks.begin(), stream->FLocks.end(),
        [&](const TDiskFileStream::LockRange& l) { return l.Offset == offset && l.Length == length; });
    if (it == stream->FLocks.end()) return vfsErrNotLocked;
    const uint64_t span = LockLength(offset, length);
    OVERLAPPED ov = OverlappedAt(offset);
    if (!::UnlockFileEx(AsHandle(stream->FFd), 0, static_cast<DWORD>(span), static_cast<DWORD>(span >> 32),
                        &ov))
        return ChangeFailure(static_cast<int>(::GetLastError()));
    stream->FLocks.erase(it);
    return vfsOK;
}

int TDiskFileSystemAdapter::StatEntry(const std::string& path, TVFSEntryInformation& entryInfo,
                                      bool& inParent) {
    inParent = false;
    Resolved r;
    if (int err = ResolveParent(path, r)) {
        inParent = static_cast<DWORD>(err) != ERROR_INVALID_NAME;
        return err;
    }
    TWinHandle h;
    bool unfollowed = false;
    if (DWORD err = OpenEntry(r.Path, FILE_READ_ATTRIBUTES, h, unfollowed)) {
        inParent = err == ERROR_PATH_NOT_FOUND;
        return static_cast<int>(err);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (DWORD err = InfoOf(h.Get(), info)) return static_cast<int>(err);
    const std::string name = r.Path.Names.empty() ? LastNameOfWide(r.Path.Root.Final) : r.Path.Names.back();
    FillFromHandleInfo(info, name, unfollowed, entryInfo);
    return 0;
}

bool TDiskFileSystemAdapter::FileExists(const std::string& path) {
    TVFSEntryInformation info;
    bool inParent = false;
    return StatEntry(path, info, inParent) == 0 && info.FileType != TFileType::sftDirectory;
}

bool TDiskFileSystemAdapter::DirectoryExists(const std::string& path) {
    TVFSEntryInformation info;
    bool inParent = false;
    return StatEntry(path, info, inParent) == 0 && info.FileType == TFileType::sftDirectory;
}

int32_t TDiskFileSystemAdapter::GetEntryInformation(const std::string& path,
                                                    TVFSEntryInformation& entryInfo) {
    bool inParent = false;
    const DWORD err = static_cast<DWORD>(StatEntry(path, entryInfo, inParent));
    if (err == 0) return vfsOK;
    NoteError(static_cast<int>(err));
    if (IsNotFound(err)) return inParent ? vfsErrPathNotFound : vfsErrFileNotFound;
    return EntryInfoFailureCode(err);
}

int32_t TDiskFileSystemAdapter::FileGetTimes(const std::string& path, double& creationTime,
                                             double& modificationTime, double& lastAccessTime) {
    if (!IsAccessible()) return vfsErrNotAccessible;
    TVFSEntryInformation info;
    bool inParent = false;
    if (int err = StatEntry(path, info, inParent)) {
        NoteError(err);
        return EntryInfoFailureCode(static_cast<DWORD>(err));
    }
    creationTime = info.DateCreated;
    modificationTime = info.DateModified;
    lastAccessTime = info.DateAccessed;
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::SetEntryInformation(const std::string& path,
                                                    const TVFSEntryInformation& entryInfo,
                                                    int32_t infoFlags) {
    if ((infoFlags & ~SupportedEntryChanges()) != 0) return vfsErrNotSupported;
    Resolved r;
    DWORD err = static_cast<DWORD>(ResolveParent(path, r));
    TWinHandle h;
    bool unfollowed = false;
    if (err == 0) err = OpenEntry(r.Path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, h, unfollowed);
    if (err != 0) {
        NoteError(static_cast<int>(err));
        if (IsNotFound(err)) return err == ERROR_PATH_NOT_FOUND ? vfsErrPathNotFound : vfsErrFileNotFound;
        return EntryInfoFailureCode(err);
    }
    return ChangeEntry(AsNative(h.Get()), AsNative(INVALID_HANDLE_VALUE), entryInfo, infoFlags);
}

int32_t TDiskFileSystemAdapter::FileGetEntryInformation(TVFSFileHandle* fileHandle,
                                                        TVFSEntryInformation& entryInfo) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr) return vfsErrInvalidParameter;
    BY_HANDLE_FILE_INFORMATION info{};
    if (DWORD err = InfoOf(AsHandle(stream->FFd), info)) {
        NoteError(static_cast<int>(err));
        return EntryInfoFailureCode(err);
    }
    const std::size_t slash = stream->FileName().find_last_of("\\/");
    const std::string name =
        slash == std::string::npos ? stream->FileName() : stream->FileName().substr(slash + 1);
    FillFromHandleInfo(info, name, false, entryInfo);
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::FileSetEntryInformation(TVFSFileHandle* fileHandle,
                                                        const TVFSEntryInformation& entryInfo,
                                                        int32_t infoFlags) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr) return vfsErrInvalidParameter;
    if ((infoFlags & ~SupportedEntryChanges()) != 0) return vfsErrNotSupported;
    if ((infoFlags & vefSize) != 0 && !stream->FWritable) {
        SetLastErrorMessage("The file is not open for writing");
        return vfsErrAccessDenied;
    }
    if (stream->FWritable)  // GENERIC_WRITE includes the right to change attributes
        return ChangeEntry(stream->FFd, stream->FFd, entryInfo, infoFlags);
    // A handle opened for reading only gets a second one for the attributes.
    TWinHandle attributes(
        ::ReOpenFile(AsHandle(stream->FFd), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, 0));
    if (!attributes.Valid()) return ChangeFailure(static_cast<int>(::GetLastError()));
    return ChangeEntry(AsNative(attributes.Get()), AsNative(INVALID_HANDLE_VALUE), entryInfo, infoFlags);
}

int32_t TDiskFileSystemAdapter::ChangeEntry(TDiskFileStream::TNativeFile entryFd,
                                            TDiskFileStream::TNativeFile writeFd,
                                            const TVFSEntryInformation& entryInfo, int32_t infoFlags) {
    const HANDLE entry = AsHandle(entryFd);
    HANDLE writer = AsHandle(writeFd);
    BY_HANDLE_FILE_INFORMATION st{};
    if (DWORD err = InfoOf(entry, st)) {
        NoteError(static_cast<int>(err));
        return EntryInfoFailureCode(err);
    }
    FILE_BASIC_INFO old{};
    if (!::GetFileInformationByHandleEx(entry, FileBasicInfo, &old, sizeof old)) {
        const DWORD err = ::GetLastError();
        NoteError(static_cast<int>(err));
        return EntryInfoFailureCode(err);
    }
    // Everything that could refuse the size is checked before anything changes.
    const bool changeSize = (infoFlags & vefSize) != 0;
    if (changeSize) {
        if (st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            SetLastErrorMessage(WindowsErrorText(winErrorDirectoryNotSupported));
            return vfsErrIsADirectory;
        }
        if (entryInfo.Size < 0) return vfsErrInvalidParameter;
    }
    // The file is opened for the new size before anything changes (its share
    // modes decide, as for any open for writing); only a file this request
    // makes writable is opened after that change.
    const bool makesWritable = (infoFlags & vefAttributes) && !(entryInfo.Attributes & faReadOnlyAttribute);
    TWinHandle opened;
    if (changeSize && !IsOpenHandle(writer)) {
        opened.Reset(ReopenForWriting(entry));
        if (!opened.Valid()) {
            const DWORD err = ::GetLastError();
            if (!(err == ERROR_ACCESS_DENIED && makesWritable)) return ChangeFailure(static_cast<int>(err));
        }
    }
    FILE_BASIC_INFO changed{};  // zeros: leave as it is
    if (infoFlags & vefAttributes) {
        DWORD attributes = old.FileAttributes;
        if (entryInfo.Attributes & faReadOnlyAttribute)
            attributes |= FILE_ATTRIBUTE_READONLY;
        else
            attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        changed.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    }
    if (infoFlags & vefCreated) changed.CreationTime.QuadPart = VFSDateToFileTime(entryInfo.DateCreated);
    if (infoFlags & vefModified) changed.LastWriteTime.QuadPart = VFSDateToFileTime(entryInfo.DateModified);
    if (infoFlags & vefAccessed) changed.LastAccessTime.QuadPart = VFSDateToFileTime(entryInfo.DateAccessed);
    const bool changeBasic = (infoFlags & (vefAttributes | vefCreated | vefModified | vefAccessed)) != 0;
    const bool changeTimes = (infoFlags & (vefCreated | vefModified | vefAccessed)) != 0;
    if (changeBasic) {
        if (DWORD err = SetBasicInfo(entry, changed)) return ChangeFailure(static_cast<int>(err));
    }
    // A later step that fails puts the earlier ones back.
    const auto undo = [&] {
        if (changeBasic) SetBasicInfo(entry, old);
    };
    if (changeSize) {
        if (!IsOpenHandle(writer)) {
            if (!opened.Valid()) opened.Reset(ReopenForWriting(entry));
            if (!opened.Valid()) {
                const DWORD err = ::GetLastError();
                undo();
                return ChangeFailure(static_cast<int>(err));
            }
            writer = opened.Get();
        }
        if (DWORD err = SetEndOfFile(writer, entryInfo.Size)) {
            undo();
            return ChangeFailure(static_cast<int>(err));
        }
        // Changing the size stamps the modification time; the times asked for win.
        if (changeTimes) SetBasicInfo(entry, changed);
    }
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::FileDelete(const std::string& path) {
    Resolved r;
    if (DWORD err = static_cast<DWORD>(ResolveParent(path, r))) {
        NoteError(static_cast<int>(err));
        return IsNotFound(err) ? vfsErrFileNotFound : OpenFailureCode(err);
    }
    if (r.Path.Names.empty()) return vfsErrIsADirectory;
    TWinHandle h;
    BY_HANDLE_FILE_INFORMATION info{};
    if (DWORD err = OpenForRemoval(r.Path, h, info)) {
        NoteError(static_cast<int>(err));
        if (err == ERROR_FILE_NOT_FOUND) return vfsErrFileNotFound;
        if (err == ERROR_PATH_NOT_FOUND) return vfsErrPathNotFound;
        return OpenFailureCode(err);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        SetLastErrorMessage(WindowsErrorText(winErrorDirectoryNotSupported));
        return vfsErrIsADirectory;
    }
    if (DWORD err = MarkForDeletion(h.Get())) return ChangeFailure(static_cast<int>(err));
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::FileMoveEx(const std::string& fromName, const std::string& toName,
                                           TVFSMoveFlags moveFlags) {
    // A NUL byte ends no name here: such a name is simply not there (as on POSIX).
    if (HasNul(fromName) || HasNul(toName)) return vfsErrFileNotFound;
    Resolved from, to;
    const auto resolveCode = [this](DWORD err) {
        NoteError(static_cast<int>(err));
        if (err == ERROR_INVALID_NAME) return vfsErrAccessDenied;
        return IsNotFound(err) ? vfsErrPathNotFound : OpenFailureCode(err);
    };
    if (DWORD err = static_cast<DWORD>(ResolveParent(fromName, from)))
        return err == ERROR_INVALID_NAME ? vfsErrFileNotFound : resolveCode(err);
    if (DWORD err = static_cast<DWORD>(ResolveParent(toName, to))) return resolveCode(err);
    if (from.Path.Names.empty() || to.Path.Names.empty()) return vfsErrAccessDenied;
    TWinHandle source;
    if (DWORD err = OpenWithinRoot(from.Path.Root, from.Path.Full,
                                   DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, source)) {
        NoteError(static_cast<int>(err));
        if (err == ERROR_FILE_NOT_FOUND) return vfsErrFileNotFound;
        if (err == ERROR_PATH_NOT_FOUND) return vfsErrPathNotFound;
        return OpenFailureCode(err);
    }
    // The target's folder must stand below the root; the name goes into it.
    std::vector<std::string> parentNames(to.Path.Names.begin(), to.Path.Names.end() - 1);
    RootedPath parent{to.Path.Root, parentNames, {}};
    RootedWidePath(parent.Root, parent.Names, parent.Full);
    TWinHandle folder;
    std::wstring folderFinal;
    if (DWORD err = OpenFolder(parent, folder, folderFinal)) {
        NoteError(static_cast<int>(err));
        return IsNotFound(err) || err == ERROR_DIRECTORY ? vfsErrPathNotFound : OpenFailureCode(err);
    }
    std::wstring lastName;
    Utf8ToWide(to.Path.Names.back(), lastName);
    // The new name as a full path of the target's folder, as the system
    // names it ("\??\C:\..."); the rename is one step, so an existing target
    // is either replaced (vmfReplace) or the rename refused, never both.
    std::wstring target = folderFinal;
    if (target.rfind(L"\\\\?\\", 0) == 0) target.replace(0, 4, L"\\??\\");
    target += L"\\" + lastName;
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = (moveFlags & vmfReplace) ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.data(), rename->FileNameLength);
    if (!::SetFileInformationByHandle(source.Get(), FileRenameInfo, rename,
                                      static_cast<DWORD>(buffer.size()))) {
        const DWORD err = ::GetLastError();
        NoteError(static_cast<int>(err));
        switch (err) {
            case ERROR_FILE_EXISTS:
            case ERROR_ALREADY_EXISTS:
                return vfsErrFileExists;
            case ERROR_FILE_NOT_FOUND:
                return vfsErrFileNotFound;
            case ERROR_PATH_NOT_FOUND:
                return vfsErrPathNotFound;
            default:
                return OpenFailureCode(err);
        }
    }
    // The folder was checked before the rename; what was renamed is checked
    // after it, and put back when a swap meanwhile led it outside.
    std::wstring moved;
    if (FinalPathOf(source.Get(), moved) == 0 && !IsWithinRoot(from.Path.Root, moved)) {
        std::wstring back = from.Path.Full;
        if (back.rfind(L"\\\\?\\", 0) == 0) back.replace(0, 4, L"\\??\\");
        std::vector<char> undo(sizeof(FILE_RENAME_INFO) + back.size() * sizeof(wchar_t));
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(undo.data());
        info->ReplaceIfExists = FALSE;
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(back.size() * sizeof(wchar_t));
        std::memcpy(info->FileName, back.data(), info->FileNameLength);
        ::SetFileInformationByHandle(source.Get(), FileRenameInfo, info, static_cast<DWORD>(undo.size()));
        NoteError(static_cast<int>(kErrorOutsideRoot));
        return vfsErrAccessDenied;
    }
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::DirectoryMake(const std::string& path) {
    if (path.empty()) return vfsErrPathNotFound;
    if (HasNul(path)) return vfsErrFileNotFound;
    Resolved r;
    if (DWORD err = static_cast<DWORD>(ResolveParent(path, r))) {
        NoteError(static_cast<int>(err));
        return ResolveFailureCode(err);
    }
    // Each folder on the way, from the top, inside the final path of the one
    // before it (checked to stand below the root): an existing one (or a
    // link to one below the root) is taken, a missing one made and checked.
    std::wstring parentFinal = r.Path.Root.Final;
    for (std::size_t i = 0; i < r.Path.Names.size(); ++i) {
        const bool last = i + 1 == r.Path.Names.size();
        std::wstring wideName;
        Utf8ToWide(r.Path.Names[i], wideName);
        RootedPath step{r.Path.Root, {}, parentFinal + L"\\" + wideName};
        DWORD err = ::CreateDirectoryW(step.Full.c_str(), nullptr) ? 0 : ::GetLastError();
        TWinHandle h;
        std::wstring final;
        const DWORD check = OpenFolder(step, h, final);
        if (err == 0 && check == kErrorOutsideRoot) {
            // Made outside through a folder swapped for a link meanwhile: taken back.
            std::wstring made;
            TWinHandle self(::CreateFileW(step.Full.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
            if (self.Valid() && FinalPathOf(self.Get(), made) == 0) {
                self.Reset();
                ::RemoveDirectoryW(made.c_str());
            }
        }
        if (err == ERROR_ALREADY_EXISTS)
            err = check == ERROR_DIRECTORY ? ERROR_ALREADY_EXISTS : check;
        else if (err == 0)
            err = check;
        if (err != 0) {
            NoteError(static_cast<int>(err));
            if (err == ERROR_ALREADY_EXISTS) return last ? vfsErrFileExists : vfsErrPathNotFound;
            if (IsNotFound(err)) return vfsErrPathNotFound;
            return OpenFailureCode(err);
        }
        parentFinal = std::move(final);
    }
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::DirectoryMakeNew(const std::string& path) {
    if (HasNul(path)) return vfsErrFileNotFound;
    Resolved r;
    if (DWORD err = static_cast<DWORD>(ResolveParent(path, r))) {
        NoteError(static_cast<int>(err));
        return ResolveFailureCode(err);
    }
    if (r.Path.Names.empty()) return vfsErrFileExists;
    // The parent first: it must be a folder below the root.
    RootedPath parent{
        r.Path.Root, std::vector<std::string>(r.Path.Names.begin(), r.Path.Names.end() - 1), {}};
    RootedWidePath(parent.Root, parent.Names, parent.Full);
    TWinHandle folder;
    std::wstring folderFinal;
    if (DWORD err = OpenFolder(parent, folder, folderFinal)) {
        NoteError(static_cast<int>(err));
        return IsNotFound(err) || err == ERROR_DIRECTORY ? vfsErrPathNotFound : OpenFailureCode(err);
    }
    std::wstring lastName;
    Utf8ToWide(r.Path.Names.back(), lastName);
    if (!::CreateDirectoryW((folderFinal + L"\\" + lastName).c_str(), nullptr)) {
        const DWORD err = ::GetLastError();
        NoteError(static_cast<int>(err));
        if (err == ERROR_ALREADY_EXISTS) return vfsErrFileExists;
        if (IsNotFound(err)) return vfsErrPathNotFound;
        return OpenFailureCode(err);
    }
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::GetSpaceInformation(const std::string& path, TVFSSpaceInformation& info) {
    info = TVFSSpaceInformation();
    if (!IsAccessible()) return vfsErrNotAccessible;
    Resolved r;
    DWORD err = static_cast<DWORD>(ResolveParent(path, r));
    TWinHandle h;
    bool unfollowed = false;
    if (err == 0) err = OpenEntry(r.Path, FILE_READ_ATTRIBUTES, h, unfollowed);
    std::wstring final, volume(MAX_PATH + 1, L'\0');
    if (err == 0) err = FinalPathOf(h.Get(), final);
    if (err == 0 && !::GetVolumePathNameW(final.c_str(), volume.data(), static_cast<DWORD>(volume.size())))
        err = ::GetLastError();
    ULARGE_INTEGER available{}, total{}, free{};
    if (err == 0) {
        volume.resize(std::wcslen(volume.c_str()));
        if (!::GetDiskFreeSpaceExW(volume.c_str(), &available, &total, &free)) err = ::GetLastError();
    }
    if (err != 0) {
        NoteError(static_cast<int>(err));
        if (err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME) return vfsErrPathNotFound;
        if (err == ERROR_FILE_NOT_FOUND) return vfsErrFileNotFound;
        return EntryInfoFailureCode(err);
    }
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    uint64_t unit = 4096;
    if (::GetDiskFreeSpaceW(volume.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters) &&
        sectorsPerCluster != 0 && bytesPerSector != 0)
        unit = static_cast<uint64_t>(sectorsPerCluster) * bytesPerSector;
    DWORD serial = 0, maxName = 0, flags = 0;
    ::GetVolumeInformationW(volume.c_str(), nullptr, 0, &serial, &maxName, &flags, nullptr, 0);
    info.BlockSize = unit;
    info.FragmentSize = unit;
    info.TotalBlocks = total.QuadPart / unit;
    info.FreeBlocks = free.QuadPart / unit;
    info.AvailableBlocks = std::min<uint64_t>(available.QuadPart / unit, info.FreeBlocks);
    // A quota shows as less available than free; the user's share is the
    // volume less what the quota keeps from them.
    info.UserBlocks =
        info.TotalBlocks - std::min<uint64_t>(info.TotalBlocks, info.FreeBlocks - info.AvailableBlocks);
    info.FileSystemId = serial;
    info.MaxNameLength = maxName;
    info.ReadOnly = (flags & FILE_READ_ONLY_VOLUME) != 0;
    return vfsOK;
}

int32_t TDiskFileSystemAdapter::DirectoryRemove(const std::string& path) {
    Resolved r;
    if (DWORD err = static_cast<DWORD>(ResolveParent(path, r))) {
        NoteError(static_cast<int>(err));
        return IsNotFound(err) ? vfsErrPathNotFound : OpenFailureCode(err);
    }
    if (r.Path.Names.empty()) return vfsErrAccessDenied;
    TWinHandle h;
    BY_HANDLE_FILE_INFORMATION info{};
    if (DWORD err = OpenForRemoval(r.Path, h, info)) {
        NoteError(static_cast<int>(err));
        return IsNotFound(err) ? vfsErrPathNotFound : OpenFailureCode(err);
    }
    // A link to a folder (a junction or a folder link) goes as a link; its
    // target stays.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        SetLastErrorMessage(WindowsErrorText(winErrorDirectory));
        return vfsErrNotADirectory;
    }
    if (DWORD err = MarkForDeletion(h.Get())) {
        NoteError(static_cast<int>(err));
        return err == ERROR_DIR_NOT_EMPTY ? vfsErrDirNotEmpty : OpenFailureCode(err);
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
    Resolved r;
    DWORD err = static_cast<DWORD>(ResolveParent(path, r));
    TWinHandle folder;
    std::wstring final;
    if (err == 0) err = OpenFolder(r.Path, folder, final);
    if (err != 0) {
        NoteError(static_cast<int>(err));
        if (IsNotFound(err) || err == ERROR_DIRECTORY || err == ERROR_FILENAME_EXCED_RANGE ||
            err == ERROR_CANT_RESOLVE_FILENAME)
            return vfsErrPathNotFound;
        return OpenFailureCode(err);
    }
    reader = std::make_unique<TDiskDirectoryReader>(std::move(r.Path.Root), std::move(final),
                                                    std::move(folder), std::move(parsed));
    return vfsOK;
}

bool TDiskFileSystemAdapter::DoEnumDirectory(const std::string& directory, const std::string& relativePrefix,
                                             TVFSEntryInformationList& list, bool recursive,
                                             const std::vector<std::string>& masks,
                                             const std::regex* expression) {
    Resolved r;
    TWinHandle top;
    std::wstring topFinal;
    if (ResolveParent(directory, r) != 0 || OpenFolder(r.Path, top, topFinal) != 0) return false;
    const TWinRoot& root = r.Path.Root;
    const auto listFolder = [&](auto& self, TWinHandle folder, const std::wstring& folderFinal,
                                const std::string& prefix) -> void {
        TFolderEnumerator enumerator(std::move(folder));
        std::vector<ListedEntry> entries;
        for (;;) {
            const FILE_FULL_DIR_INFO* d = nullptr;
            std::wstring wideName;
            if (enumerator.Next(d, wideName) != 0) break;
            ListedEntry e;
            if (ReadListedEntry(root, folderFinal, *d, wideName, e.Info, e.IsRealFolder))
                entries.push_back(std::move(e));
        }
        AddListed(entries, prefix, list, masks, expression);
        if (!recursive) return;
        for (const ListedEntry& e : entries) {
            // Only real folders are entered: a link could lead back up and loop.
            if (!e.IsRealFolder) continue;
            std::wstring wideName;
            if (!Utf8ToWide(e.Info.Name, wideName)) continue;
            RootedPath sub{root, {}, folderFinal + L"\\" + wideName};
            TWinHandle subFolder;
            std::wstring subFinal;
            if (OpenFolder(sub, subFolder, subFinal) != 0) continue;
            self(self, std::move(subFolder), subFinal,
                 prefix.empty() ? e.Info.Name : prefix + PathSeparator() + e.Info.Name);
        }
    };
    listFolder(listFolder, std::move(top), topFinal, relativePrefix);
    return true;
}

}  // namespace pellbox

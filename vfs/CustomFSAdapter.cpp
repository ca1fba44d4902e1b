#include "vfs/CustomFSAdapter.h"

#include <algorithm>
#include <mutex>

#include "vfs/VFSMask.h"
#include "vfs/VFSPath.h"

namespace pellbox {

namespace {

constexpr std::size_t kCopyChunk = 1048576;

}  // namespace

TCustomFileSystemAdapter::TCustomFileSystemAdapter() = default;

TCustomFileSystemAdapter::~TCustomFileSystemAdapter() {
    // Each handle closes its file when it is freed.
    std::unique_lock<std::shared_mutex> guard(FFileListLocker);
    while (!FOpenedFiles.empty()) FOpenedFiles.pop_back();
}

void TCustomFileSystemAdapter::SetCaseSensitive(bool value) { FCaseSensitive = value; }

bool TCustomFileSystemAdapter::IsPathSeparator(char c) const {
    return c == FPathSeparator || (FPathSeparator2 != 0 && c == FPathSeparator2);
}

void TCustomFileSystemAdapter::SetBasePath(const std::string& value) {
    std::string v = value;
    if (v.size() > 1 && IsPathSeparator(v.back())) v.pop_back();
    FBasePath = std::move(v);
}

void TCustomFileSystemAdapter::SplitPath(const std::string& path, std::string& directory, std::string& name) const {
    std::size_t pos = std::string::npos;
    for (std::size_t i = path.size(); i-- > 0;) {
        if (IsPathSeparator(path[i])) {
            pos = i;
            break;
        }
    }
    if (pos == std::string::npos || pos == 0) {
        directory.clear();
        name = path;
        return;
    }
    directory = path.substr(0, pos);
    name = path.substr(pos + 1);
}

bool TCustomFileSystemAdapter::IsAbsolutePath(const std::string& path) const {
    if (path.empty()) return false;
    if (IsPathSeparator(path[0])) return true;
    return FIsWindows && path.size() >= 3 && IsDriveToken(std::string_view(path).substr(0, 2)) &&
           IsPathSeparator(path[2]);
}

std::string TCustomFileSystemAdapter::AdjustPath(const std::string& path) const {
    const TVFSPathRules rules{FPathSeparator, FPathSeparator2, FIsWindows};
    return JoinAndConfinePath(FBasePath, path, rules, !FBasePath.empty());
}

bool TCustomFileSystemAdapter::NameMatchesMask(const std::string& path, const std::string& mask) const {
    return MatchesDosMask(path, mask, FCaseSensitive);
}

int32_t TCustomFileSystemAdapter::FileLock(TVFSFileHandle*, uint64_t, uint64_t, bool) { return vfsErrNotSupported; }

int32_t TCustomFileSystemAdapter::FileUnlock(TVFSFileHandle*, uint64_t, uint64_t) { return vfsErrNotSupported; }

int32_t TCustomFileSystemAdapter::DirectoryMakeNew(const std::string&) { return vfsErrNotSupported; }

int32_t TCustomFileSystemAdapter::GetSpaceInformation(const std::string&, TVFSSpaceInformation& info) {
    info = TVFSSpaceInformation();
    return vfsErrNotSupported;
}

int32_t TCustomFileSystemAdapter::FileGetTimes(const std::string& path, double& creationTime,
                                               double& modificationTime, double& lastAccessTime) {
    TVFSEntryInformation info;
    const int32_t code = GetEntryInformation(path, info);
    if (code != vfsOK) return code;
    creationTime = info.DateCreated;
    modificationTime = info.DateModified;
    lastAccessTime = info.DateAccessed;
    return vfsOK;
}

int32_t TCustomFileSystemAdapter::FileSetTimes(const std::string& path, double creationTime,
                                               double modificationTime, double lastAccessTime) {
    TVFSEntryInformation info;
    info.DateCreated = creationTime;
    info.DateModified = modificationTime;
    info.DateAccessed = lastAccessTime;
    return SetEntryInformation(path, info, vefModified | vefAccessed | (creationTime != 0 ? vefCreated : 0));
}

int32_t TCustomFileSystemAdapter::FileCopy(const std::string& fromName, const std::string& toName) {
    TVFSFileHandle* source = nullptr;
    int32_t code = FileOpen(fromName, vomRead, source, TFileShareMode::ssmDenyWrite);
    if (code != vfsOK) return code;
    TVFSFileHandle* target = nullptr;
    code = FileOpen(toName, vomWrite | vomCreate | vomTruncate, target, TFileShareMode::ssmDenyWrite);
    if (code != vfsOK) {
        FileClose(source);
        return code;
    }
    std::vector<uint8_t> buffer(kCopyChunk);
    for (;;) {
        int32_t error = vfsOK;
        const int64_t got = FileRead(source, buffer, error);
        if (error != vfsOK) {
            code = error;
            break;
        }
        if (got <= 0) break;
        const auto count = static_cast<std::size_t>(got);
        const int64_t put = FileWrite(target, std::span<const uint8_t>(buffer.data(), count), error);
        if (put != got) {
            code = error != vfsOK ? error : vfsErrEntryInfoBase;
            break;
        }
    }
    FileClose(source);
    const int32_t closeCode = FileClose(target);
    return code != vfsOK ? code : closeCode;
}

int32_t TCustomFileSystemAdapter::EnumDirectoryEntries(const std::string& path, const std::string& mask,
                                                       bool recursive,
                                                       std::unique_ptr<TVFSEntryInformationList>& entryInfos) {
    entryInfos.reset();
    if (!IsAccessible()) return vfsErrNotAccessible;
    TVFSListingMask parsed;
    std::string reason;
    if (!parsed.Parse(mask, FCaseSensitive, reason)) {
        if (!reason.empty()) SetLastErrorMessage(reason);
        return vfsErrInvalidParameter;
    }
    if (!DirectoryExists(path)) return vfsErrPathNotFound;
    auto list = std::make_unique<TVFSEntryInformationList>();
    // A listing that has started succeeds with what it found.
    DoEnumDirectory(path, std::string(), *list, recursive, parsed.Wildcards(), parsed.Expression());
    entryInfos = std::move(list);
    return vfsOK;
}

namespace {

// The reader of an adapter that can only list a folder at once: it hands out
// the entries of that list one by one.
class TListedDirectoryReader : public TVFSDirectoryReader {
public:
    explicit TListedDirectoryReader(std::unique_ptr<TVFSEntryInformationList> list) : FList(std::move(list)) {}
    int32_t Next(TVFSEntryInformation& entry) override {
        if (FNext >= FList->Count()) return vfsErrNoMoreFiles;
        entry = std::move(FList->GetItem(FNext++));
        return vfsOK;
    }

private:
    std::unique_ptr<TVFSEntryInformationList> FList;
    std::size_t FNext = 0;
};

}  // namespace

int32_t TCustomFileSystemAdapter::OpenDirectory(const std::string& path, const std::string& mask,
                                                std::unique_ptr<TVFSDirectoryReader>& reader) {
    reader.reset();
    std::unique_ptr<TVFSEntryInformationList> list;
    const int32_t code = EnumDirectoryEntries(path, mask, false, list);
    if (code != vfsOK) return code;
    reader = std::make_unique<TListedDirectoryReader>(std::move(list));
    return vfsOK;
}

int32_t TCustomFileSystemAdapter::GetEntryInformation(const std::string&, TVFSEntryInformation&) { return vfsOK; }

int32_t TCustomFileSystemAdapter::SetEntryInformation(const std::string&, const TVFSEntryInformation&, int32_t) {
    return vfsOK;
}

int32_t TCustomFileSystemAdapter::FileGetEntryInformation(TVFSFileHandle*, TVFSEntryInformation&) {
    return vfsErrNotSupported;
}

int32_t TCustomFileSystemAdapter::FileSetEntryInformation(TVFSFileHandle*, const TVFSEntryInformation&, int32_t) {
    return vfsErrNotSupported;
}

int32_t TCustomFileSystemAdapter::FileMoveEx(const std::string& fromName, const std::string& toName,
                                             TVFSMoveFlags moveFlags) {
    return moveFlags == 0 ? FileMove(fromName, toName) : vfsErrNotSupported;
}

int32_t TCustomFileSystemAdapter::FileOpen(const std::string& path, TVFSOpenMode openMode,
                                           TVFSFileHandle*& fileHandle, TFileShareMode shareMode) {
    fileHandle = nullptr;
    if (!IsAccessible()) return vfsErrNotAccessible;
    std::unique_ptr<TVFSFileHandle> handle;
    const int32_t code = DoFileOpen(path, openMode, handle, shareMode);
    if (code != vfsOK) return code;
    if (!handle) return vfsErrAccessDenied;
    std::unique_lock<std::shared_mutex> guard(FFileListLocker);
    FOpenedFiles.push_back(std::move(handle));
    fileHandle = FOpenedFiles.back().get();
    return vfsOK;
}

int32_t TCustomFileSystemAdapter::FileClose(TVFSFileHandle* fileHandle) {
    std::unique_ptr<TVFSFileHandle> handle = UnregisterFile(fileHandle);
    if (!handle) return vfsErrInvalidParameter;
    return DoFileClose(std::move(handle));
}

void TCustomFileSystemAdapter::CloseAllFiles() {
    for (;;) {
        std::unique_ptr<TVFSFileHandle> handle;
        {
            std::unique_lock<std::shared_mutex> guard(FFileListLocker);
            if (FOpenedFiles.empty()) return;
            handle = std::move(FOpenedFiles.back());
            FOpenedFiles.pop_back();
        }
        DoFileClose(std::move(handle));
    }
}

std::size_t TCustomFileSystemAdapter::OpenedFileCount() const {
    std::shared_lock<std::shared_mutex> guard(FFileListLocker);
    return FOpenedFiles.size();
}

std::unique_ptr<TVFSFileHandle> TCustomFileSystemAdapter::UnregisterFile(TVFSFileHandle* fileHandle) {
    if (fileHandle == nullptr) return nullptr;
    std::unique_lock<std::shared_mutex> guard(FFileListLocker);
    auto it = std::find_if(FOpenedFiles.begin(), FOpenedFiles.end(),
                           [fileHandle](const std::unique_ptr<TVFSFileHandle>& h) { return h.get() == fileHandle; });
    if (it == FOpenedFiles.end()) return nullptr;
    std::unique_ptr<TVFSFileHandle> handle = std::move(*it);
    FOpenedFiles.erase(it);
    return handle;
}

}  // namespace pellbox

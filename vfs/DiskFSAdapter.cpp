// What both sides of the disk adapter share: the lexical part of confinement,
// positions, tags, cloning, listing masks and the bookkeeping of byte-range
// locks.

#include "vfs/DiskFSAdapter.h"

#include <limits>

#include "vfs/VFSPath.h"

namespace pellbox {

TDiskFileStream::TDiskFileStream(TDiskFileSystemAdapter* adapter, TNativeFile fd, std::string fileName,
                                 bool append, int64_t position)
    : FAdapter(adapter), FFd(fd), FFileName(std::move(fileName)), FAppend(append), FPosition(position) {}

TDiskFileStream::~TDiskFileStream() { Close(); }

bool TDiskFileStream::OverlapsHeldLock(uint64_t offset, uint64_t length) const {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const auto end = [max](uint64_t o, uint64_t l) { return (l == 0 || l > max - o) ? max : o + l; };
    for (const LockRange& held : FLocks)
        if (held.Offset < end(offset, length) && offset < end(held.Offset, held.Length)) return true;
    return false;
}

std::string TDiskFileSystemAdapter::RelativePath(const std::string& path) const {
    const TVFSPathRules rules{PathSeparator(), PathSeparator2(), IsWindows()};
    std::string relative;
    for (const std::string& token : ConfinedClientTokens(path, rules)) {
        if (!relative.empty()) relative += '/';
        relative += token;
    }
    return relative;
}

std::unique_ptr<TCustomFileSystemAdapter> TDiskFileSystemAdapter::Clone() const {
    auto copy = std::make_unique<TDiskFileSystemAdapter>();
    copy->SetPathSeparator(PathSeparator());
    copy->SetPathSeparator2(PathSeparator2());
    copy->SetIsWindows(IsWindows());
    copy->SetBasePath(BasePath());
    copy->SetCaseSensitive(CaseSensitive());
    copy->OnWriteFileTag = OnWriteFileTag;
    copy->OnReadFileTag = OnReadFileTag;
    copy->OnDeleteFileTag = OnDeleteFileTag;
    return copy;
}

int32_t TDiskFileSystemAdapter::DoFileOpen(const std::string& path, TVFSOpenMode openMode,
                                           std::unique_ptr<TVFSFileHandle>& fileHandle, TFileShareMode shareMode) {
    SetOpenFileFailureMessage(std::string());
    std::unique_ptr<TDiskFileStream> stream;
    const int32_t code = OpenStream(path, openMode, shareMode, stream);
    fileHandle = std::move(stream);
    return code;
}

int32_t TDiskFileSystemAdapter::GetFileStream(const std::string& path, TVFSOpenMode openMode,
                                              TFileShareMode shareMode, std::unique_ptr<TVFSFileHandle>& fileStream) {
    fileStream.reset();
    if (!IsAccessible()) return vfsErrNotAccessible;
    return DoFileOpen(path, openMode, fileStream, shareMode);
}

int64_t TDiskFileSystemAdapter::FileGetPosition(TVFSFileHandle* fileHandle) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr) return -1;
    return stream->Position();
}

int64_t TDiskFileSystemAdapter::FileSeek(TVFSFileHandle* fileHandle, int64_t position, TFileSeekOrigin origin) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr) return -1;
    int64_t base = 0;
    switch (origin) {
        case TFileSeekOrigin::sfsoBegin:
            break;
        case TFileSeekOrigin::sfsoCurrent:
            base = stream->Position();
            if (base < 0) return -1;
            break;
        case TFileSeekOrigin::sfsoEnd:
            base = FileGetSize(fileHandle);
            if (base < 0) return -1;
            break;
        default:
            return -1;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, position, &target) || target < 0) return -1;
    stream->FPosition = target;
    stream->FPositionAtKernel = false;
    return target;
}

int32_t TDiskFileSystemAdapter::FileMove(const std::string& fromName, const std::string& toName) {
    return FileMoveEx(fromName, toName, 0);
}

int32_t TDiskFileSystemAdapter::WriteFileTag(const std::string& path, const std::string& tagName,
                                             const std::string& tagValue) {
    if (!OnWriteFileTag) return vfsErrNotSupported;
    int32_t result = vfsOK;
    OnWriteFileTag(*this, path, tagName, tagValue, result);
    return result;
}

int32_t TDiskFileSystemAdapter::ReadFileTag(const std::string& path, const std::string& tagName,
                                            std::string& tagValue) {
    if (!OnReadFileTag) return vfsErrNotSupported;
    int32_t result = vfsOK;
    OnReadFileTag(*this, path, tagName, tagValue, result);
    return result;
}

int32_t TDiskFileSystemAdapter::DeleteFileTag(const std::string& path, const std::string& tagName) {
    if (!OnDeleteFileTag) return vfsErrNotSupported;
    int32_t result = vfsOK;
    OnDeleteFileTag(*this, path, tagName, result);
    return result;
}

int32_t TDiskFileSystemAdapter::DoFileClose(std::unique_ptr<TVFSFileHandle> fileHandle) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle.get());
    if (stream == nullptr) return vfsOK;
    if (int err = stream->Close()) return ChangeFailure(err);
    return vfsOK;
}

int64_t TDiskFileSystemAdapter::FileRead(TVFSFileHandle* fileHandle, std::span<uint8_t> buffer,
                                         int32_t& errorCode) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr) {
        errorCode = vfsErrReadFailed;
        return 0;
    }
    const int64_t n = stream->Read(buffer);
    if (n < 0) {
        NoteError(LastSystemError());
        errorCode = vfsErrReadFailed;
        return 0;
    }
    errorCode = vfsOK;
    return n;
}

int64_t TDiskFileSystemAdapter::FileWrite(TVFSFileHandle* fileHandle, std::span<const uint8_t> buffer,
                                          int32_t& errorCode) {
    auto* stream = dynamic_cast<TDiskFileStream*>(fileHandle);
    if (stream == nullptr) {
        errorCode = vfsErrWriteFailed;
        return 0;
    }
    const int64_t n = stream->Write(buffer);
    if (n < 0 || static_cast<std::size_t>(n) < buffer.size()) {
        NoteError(LastSystemError());
        errorCode = vfsErrWriteFailed;
        return n < 0 ? 0 : n;
    }
    errorCode = vfsOK;
    return n;
}

std::string TDiskFileSystemAdapter::ShownName(std::string name) {
    // A NUL byte would cut a log line short.
    for (std::size_t at = name.find('\0'); at != std::string::npos; at = name.find('\0', at + 2))
        name.replace(at, 1, "\\0");
    return name;
}

void TDiskFileSystemAdapter::AddListed(const std::vector<ListedEntry>& entries, const std::string& prefix,
                                       TVFSEntryInformationList& list, const std::vector<std::string>& masks,
                                       const std::regex* expression) const {
    const char sep = PathSeparator();
    const auto add = [&](const ListedEntry& e) {
        TVFSEntryInformation info = e.Info;
        info.FullName = prefix.empty() ? info.Name : prefix + sep + info.Name;
        list.Add(std::move(info));
    };
    if (expression != nullptr) {
        for (const ListedEntry& e : entries)
            if (std::regex_search(e.Info.Name, *expression)) add(e);
    } else {
        // One pass per mask, so an entry appears once for each mask it matches.
        for (const std::string& mask : masks)
            for (const ListedEntry& e : entries)
                if (NameMatchesMask(e.Info.Name, mask)) add(e);
    }
}

}  // namespace pellbox

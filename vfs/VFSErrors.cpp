#include "vfs/VFSErrors.h"

#include "vfs/VFSTypes.h"

namespace pellbox {

namespace {

struct WindowsErrorEntry {
    int32_t Number;
    const char* Text;
};

constexpr WindowsErrorEntry kWindowsErrors[] = {
    {winErrorFileNotFound, "No such file or directory"},
    {winErrorPathNotFound, "No such file or directory"},
    {winErrorTooManyOpenFiles, "Too many open files"},
    {winErrorAccessDenied, "Permission denied"},
    {winErrorInvalidHandle, "Invalid handle"},
    {winErrorNotEnoughMemory, "Out of memory"},
    {winErrorNotSameDevice, "The target is on another device"},
    {winErrorWriteProtect, "Read-only file system"},
    {winErrorCRC, "Input/output error"},
    {winErrorSharingViolation, "Sharing violation: the file is open with a share mode that does not allow this"},
    {winErrorLockViolation, "Byte-range lock conflict"},
    {winErrorNotSupported, "Operation unsupported"},
    {winErrorFileExists, "File already exists"},
    {winErrorInvalidParameter, "Invalid argument"},
    {winErrorDiskFull, "No space left on device"},
    {winErrorDirNotEmpty, "Directory not empty"},
    {winErrorNotLocked, "No matching byte-range lock"},
    {winErrorFilenameExcedRange, "File name too long"},
    {winErrorFileTooLarge, "File too large"},
    {winErrorDirectory, "Not a directory"},
    {winErrorDirectoryNotSupported, "File is a directory"},
    {winErrorTooManyLinks, "Too many links"},
    {winErrorDiskQuotaExceeded, "Disk quota exceeded"},
    {winErrorCantResolveFilename, "Too many levels of symbolic links"},
};

bool IsTableNumber(int32_t number) {
    for (const WindowsErrorEntry& e : kWindowsErrors)
        if (e.Number == number) return true;
    return false;
}

}  // namespace

int32_t WindowsErrorOfCode(int32_t code) {
    // The two families overlap above vfsErrEntryInfoBase; the numbers of the
    // table decide, and no number of it is read in both ways.
    if (code > vfsErrorBase && IsTableNumber(code - vfsErrorBase)) return code - vfsErrorBase;
    if (code > vfsErrEntryInfoBase && IsTableNumber(code - vfsErrEntryInfoBase)) return code - vfsErrEntryInfoBase;
    return 0;
}

std::string WindowsErrorText(int32_t windowsError) {
    for (const WindowsErrorEntry& e : kWindowsErrors)
        if (e.Number == windowsError) return e.Text;
    return std::string();
}

}  // namespace pellbox

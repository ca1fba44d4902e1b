#pragma once
// The Windows error numbers that the adapters' result codes carry, and their
// texts. Windows reports these numbers itself; POSIX errno values are mapped
// onto them (VFSErrnoPosix.h).

#include <cstdint>
#include <string>

namespace pellbox {

// Windows error numbers used by the mapping.
constexpr int32_t winErrorFileNotFound = 2;
constexpr int32_t winErrorPathNotFound = 3;
constexpr int32_t winErrorTooManyOpenFiles = 4;
constexpr int32_t winErrorAccessDenied = 5;
constexpr int32_t winErrorInvalidHandle = 6;
constexpr int32_t winErrorNotEnoughMemory = 8;
constexpr int32_t winErrorNotSameDevice = 17;
constexpr int32_t winErrorWriteProtect = 19;
constexpr int32_t winErrorCRC = 23;
constexpr int32_t winErrorSharingViolation = 32;
constexpr int32_t winErrorLockViolation = 33;
constexpr int32_t winErrorNotSupported = 50;
constexpr int32_t winErrorFileExists = 80;
constexpr int32_t winErrorInvalidParameter = 87;
constexpr int32_t winErrorDiskFull = 112;
constexpr int32_t winErrorDirNotEmpty = 145;
constexpr int32_t winErrorNotLocked = 158;
constexpr int32_t winErrorFilenameExcedRange = 206;
constexpr int32_t winErrorFileTooLarge = 223;
constexpr int32_t winErrorDirectory = 267;
constexpr int32_t winErrorDirectoryNotSupported = 336;
constexpr int32_t winErrorTooManyLinks = 1142;
constexpr int32_t winErrorDiskQuotaExceeded = 1295;
constexpr int32_t winErrorCantResolveFilename = 1921;

// The host's own text for one of its error numbers: an errno value on POSIX
// ("No such file or directory"), a GetLastError value on Windows (our own text
// of the table below where there is one, else the system's). The errno
// mapping of the POSIX side is in VFSErrnoPosix.h.
std::string SystemErrorText(int err);

// The Windows error number an adapter result code carries: vfsErrorBase plus
// the number, or (for entry information and times) vfsErrEntryInfoBase plus
// the number. 0 for success and for codes that carry none of the numbers
// above (vfsErrEntryInfoBase alone, vfsErrNotAccessible, vfsErrReadFailed...).
int32_t WindowsErrorOfCode(int32_t code);

// Our own English text of a Windows error number of the table above ("Directory
// not empty", "File name too long"), the same on every platform; empty for a
// number without one.
std::string WindowsErrorText(int32_t windowsError);

}  // namespace pellbox

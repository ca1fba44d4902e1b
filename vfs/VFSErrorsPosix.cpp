// The POSIX side of the error numbers: errno onto the Windows numbering, and
// the C library's texts.

#include <cerrno>
#include <system_error>

#include "vfs/VFSErrnoPosix.h"
#include "vfs/VFSErrors.h"

namespace pellbox {

namespace {

struct ErrnoMapping {
    int Errno;
    int32_t Windows;
};

constexpr ErrnoMapping kErrnoTable[] = {
    {ENOENT, winErrorFileNotFound},
    {ENOTDIR, winErrorPathNotFound},
    {EMFILE, winErrorTooManyOpenFiles},
    {ENFILE, winErrorTooManyOpenFiles},
    {EACCES, winErrorAccessDenied},
    {EPERM, winErrorAccessDenied},
    {EISDIR, winErrorAccessDenied},
    {EBADF, winErrorInvalidHandle},
    {ENOMEM, winErrorNotEnoughMemory},
    {EXDEV, winErrorNotSameDevice},
    {EROFS, winErrorWriteProtect},
    {EIO, winErrorCRC},
    {EBUSY, winErrorSharingViolation},
    {ETXTBSY, winErrorSharingViolation},
    {EAGAIN, winErrorSharingViolation},
    {ENOTSUP, winErrorNotSupported},
    {ENOSYS, winErrorNotSupported},
    {EEXIST, winErrorFileExists},
    {EINVAL, winErrorInvalidParameter},
    {ENOSPC, winErrorDiskFull},
    {EDQUOT, winErrorDiskQuotaExceeded},
    {ENOTEMPTY, winErrorDirNotEmpty},
    {ENAMETOOLONG, winErrorFilenameExcedRange},
    {EFBIG, winErrorFileTooLarge},
    {EMLINK, winErrorTooManyLinks},
    {ELOOP, winErrorCantResolveFilename},
};
// EOPNOTSUPP and EWOULDBLOCK share their numbers with ENOTSUP and EAGAIN here.
static_assert(EOPNOTSUPP == ENOTSUP && EWOULDBLOCK == EAGAIN);

}  // namespace

int32_t WindowsErrorFromErrno(int err) {
    for (const ErrnoMapping& m : kErrnoTable)
        if (m.Errno == err) return m.Windows;
    return winErrorAccessDenied;
}

std::string SystemErrorText(int err) { return std::generic_category().message(err); }

}  // namespace pellbox

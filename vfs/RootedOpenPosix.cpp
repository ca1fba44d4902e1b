#include "vfs/RootedOpenPosix.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pellbox {

namespace {

// The kernel answers EAGAIN when a rename elsewhere raced with the resolution
// of ".."; the resolution is then simply repeated.
constexpr int kRaceRetries = 64;

int Openat2(int dirFd, const std::string& path, int flags, mode_t mode, uint64_t resolve, TUniqueFd& out) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = resolve;
    const char* name = path.empty() ? "." : path.c_str();
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dirFd, name, &how, sizeof how);
        if (fd >= 0) {
            out.Reset(static_cast<int>(fd));
            return 0;
        }
        const int err = errno;
        if ((err == EAGAIN && attempt < kRaceRetries) || err == EINTR) continue;
        return err;
    }
}

}  // namespace

void TUniqueFd::Reset(int fd) {
    if (FFd >= 0) ::close(FFd);
    FFd = fd;
}

int OpenRootFolder(const std::string& base, TUniqueFd& root) {
    const int fd = ::open(base.empty() ? "." : base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    root.Reset(fd);
    return 0;
}

int OpenInRoot(int rootFd, const std::string& relative, int flags, mode_t mode, TUniqueFd& out) {
    return Openat2(rootFd, relative, flags, mode, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS, out);
}

int OpenBeneath(int dirFd, const std::string& name, int flags, TUniqueFd& out) {
    if (name.empty() || name.find('/') != std::string::npos) return EINVAL;
    return Openat2(dirFd, name, flags | O_NOFOLLOW, 0, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS,
                   out);
}

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace pellbox

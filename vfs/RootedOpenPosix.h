#pragma once
// Opening below a root folder without leaving it: every name is resolved by
// the kernel relative to a descriptor of the root with RESOLVE_IN_ROOT, so ".."
// stops at the root and symbolic links resolve as if the root were "/" (as in
// a chroot), also while other processes swap links in and out.

#include <string>
#include <sys/types.h>
#include <utility>

namespace pellbox {

// A file descriptor closed at scope end.
class TUniqueFd {
public:
    TUniqueFd() = default;
    explicit TUniqueFd(int fd) : FFd(fd) {}
    ~TUniqueFd() { Reset(); }
    TUniqueFd(TUniqueFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
    TUniqueFd& operator=(TUniqueFd&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.FFd, -1));
        return *this;
    }
    TUniqueFd(const TUniqueFd&) = delete;
    TUniqueFd& operator=(const TUniqueFd&) = delete;

    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    int Release() { return std::exchange(FFd, -1); }
    void Reset(int fd = -1);

private:
    int FFd = -1;
};

// Opens the root folder as a path-only descriptor; an empty base is the
// process's current folder. Answers 0 or an errno value.
int OpenRootFolder(const std::string& base, TUniqueFd& root);

// openat2(root, relative, flags, mode) with RESOLVE_IN_ROOT and
// RESOLVE_NO_MAGICLINKS; an empty relative path names the root itself.
// O_CLOEXEC is always added. Answers 0 or an errno value.
int OpenInRoot(int rootFd, const std::string& relative, int flags, mode_t mode, TUniqueFd& out);

// Opens one name of a folder without following a link in it (the name must
// not contain a slash). Answers 0 or an errno value.
int OpenBeneath(int dirFd, const std::string& name, int flags, TUniqueFd& out);

// "/proc/self/fd/N": the kernel's own name of an open descriptor, for the few
// calls that have no descriptor-based form for a path-only descriptor.
std::string ProcFdPath(int fd);

}  // namespace pellbox

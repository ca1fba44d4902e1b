// test-platform: posix
// The POSIX side's rules: local paths with "/", and the mapping of errno
// values onto the Windows numbering.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "vfs/DiskFSAdapter.h"
#include "vfs/VFSErrnoPosix.h"
#include "vfs/VFSErrors.h"

using namespace pellbox;

namespace {

struct AdjustCase {
    const char* Base;
    const char* Path;
    const char* Expected;
};

}  // namespace

TEST(VFSErrors, ErrnoMapsOntoWindowsNumbers) {
    const std::pair<int, int32_t> cases[] = {
        {ENOENT, 2},   {ENOTDIR, 3},       {EACCES, 5},    {EPERM, 5},    {EROFS, 19},  {EIO, 23},
        {ENOTSUP, 50}, {EOPNOTSUPP, 50},   {EINVAL, 87},   {EEXIST, 80},  {ENOTEMPTY, 145},
        {ENOSPC, 112}, {EDQUOT, 1295},     {EBUSY, 32},    {ETXTBSY, 32}, {ENAMETOOLONG, 206},
        {ELOOP, 1921}, {EMFILE, 4},        {EISDIR, 5},    {EXDEV, 17},   {EFBIG, 223},
        {EHOSTDOWN, 5},  // no closer match: access denied
    };
    for (const auto& [err, win] : cases) EXPECT_EQ(WindowsErrorFromErrno(err), win) << err;
    EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
}

TEST(VFSAdjustPath, DiskAdapterConfinesBelowItsRootWithoutDrives) {
    const AdjustCase cases[] = {
        {"/srv/root", "/", "/srv/root"},
        {"/srv/root", "", "/srv/root"},
        {"/srv/root", "../../etc/passwd", "/srv/root/etc/passwd"},
        {"/srv/root", "/a/../../b", "/srv/root/b"},
        {"/srv/root", "a\\b\\..\\c", "/srv/root/a/c"},
        {"/srv/root", "C:/x", "/srv/root/C:/x"},
        {"/srv/root", "C:\\..\\..\\x", "/srv/root/x"},
        {"/srv/root", "D:", "/srv/root/D:"},
        {"/srv/root/", "x", "/srv/root/x"},
        {"/", "etc", "/etc"},
        {"/", "../etc/../..", "/"},
    };
    for (const AdjustCase& c : cases) {
        TDiskFileSystemAdapter a;
        a.SetBasePath(c.Base);
        EXPECT_EQ(a.AdjustPath(c.Path), c.Expected) << "base '" << c.Base << "' path '" << c.Path << "'";
    }
}

TEST(VFSAdjustPath, EmptyDiskBaseIsTheCurrentFolderAndStillConfines) {
    TDiskFileSystemAdapter a;
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(a.AdjustPath("/etc/passwd"), cwd + "/etc/passwd");
    EXPECT_EQ(a.AdjustPath("../../x"), cwd + "/x");
    EXPECT_EQ(a.AdjustPath(""), cwd);
}

// test-platform: posix
// The POSIX side's mapping of errno values onto the Windows numbering.

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "vfs/VFSErrnoPosix.h"
#include "vfs/VFSErrors.h"

using namespace pellbox;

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

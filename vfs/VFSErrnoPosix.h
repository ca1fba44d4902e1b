#pragma once
// The one table that maps the POSIX error numbers (errno) onto the Windows
// error numbers that the adapters' result codes carry (POSIX side only).

#include <cstdint>

namespace pellbox {

// The Windows number for an errno value. ENOENT gives "file not found";
// callers that know the missing part was a folder use winErrorPathNotFound.
// Numbers without a closer match give winErrorAccessDenied.
int32_t WindowsErrorFromErrno(int err);

}  // namespace pellbox

// links: sftp
// SFTP attribute blocks meet arbitrary bytes: the first byte picks the version
// (3 to 6), the rest is decoded. Decoding either succeeds or throws the
// engine's error; a decoded record encodes to a block that decodes to the
// same encoding again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sftp/SftpAttributes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pellbox;
    if (size < 1) return 0;
    const int version = 3 + data[0] % 4;
    TSftpFileAttributes a;
    size_t used = 0;
    try {
        used = a.LoadFromBuffer(std::span<const uint8_t>(data + 1, size - 1), version);
    } catch (const ESFTPError&) {
        return 0;
    }
    if (used > size - 1) std::abort();
    const auto first = a.SaveToBuffer(version);
    TSftpFileAttributes b;
    if (b.LoadFromBuffer(first, version) != first.size()) std::abort();
    if (b.SaveToBuffer(version) != first) std::abort();
    // Every other version's encoding must decode as well.
    for (int v = 3; v <= 6; ++v) {
        TSftpFileAttributes c;
        const auto other = a.SaveToBuffer(v);
        if (c.LoadFromBuffer(other, v) != other.size()) std::abort();
    }
    (void)a.ATime();
    (void)a.FileType();
    (void)a.Directory();
    return 0;
}

// File hashes of the check-file extension: the range the client asks for, in
// blocks, each block's digest through the crypto facade. One request hashes at
// most the component's MaxHashLength bytes, and stops between two chunks when
// its session or the server ends.

#include <algorithm>
#include <string>
#include <string_view>

#include "crypto/HashFunction.h"
#include "server/SftpBridgeInternal.h"
#include "server/SimpleSFTPServerEx.h"

namespace pellbox {

namespace {

constexpr size_t kHashChunk = 16384;

struct THashChoice {
    std::string_view Name;
    THashAlgorithm Algorithm;
    int Id;
};

// The algorithms this server hashes with ("sha224" and "crc32" are not among them).
constexpr THashChoice kHashes[] = {
    {"md5", THashAlgorithm::haMD5, sftphash::kMD5},          {"sha1", THashAlgorithm::haSHA1, sftphash::kSHA1},
    {"sha256", THashAlgorithm::haSHA256, sftphash::kSHA256}, {"sha384", THashAlgorithm::haSHA384, sftphash::kSHA384},
    {"sha512", THashAlgorithm::haSHA512, sftphash::kSHA512},
};

}  // namespace

bool TSftpSessionBridge::HashFile(TVFSFileHandle* file, const TSftpCheckFileExtension& extension,
                                  TSftpCheckFileReply& reply, std::string& failure) {
    if (file == nullptr) return false;
    // The first algorithm of the client's list decides.
    const std::string_view list = extension.HashAlgorithms;
    const std::string_view first = list.substr(0, list.find(','));
    const auto choice =
        std::find_if(std::begin(kHashes), std::end(kHashes), [&](const THashChoice& c) { return c.Name == first; });
    if (choice == std::end(kHashes)) return false;
    // Offsets and lengths of 2^63 and beyond arrive negative.
    if (extension.StartOffset < 0 || extension.DataLength < 0) return false;

    TCustomFileSystemAdapter& adapter = FSAdapter();
    const int64_t size = adapter.FileGetSize(file);
    if (size < 0 || extension.StartOffset > size) return false;
    const int64_t position = adapter.FileSeek(file, extension.StartOffset, TFileSeekOrigin::sfsoBegin);
    if (position < 0) return false;
    const int64_t remaining = size - position;
    const int64_t length = extension.DataLength != 0 ? extension.DataLength : remaining;
    if (remaining < length) return false;
    const int64_t limit = SFTPServer().MaxHashLength();
    if (length > limit) {
        failure = "Range too long to hash: at most " + std::to_string(limit) + " bytes per request";
        return false;
    }
    const uint64_t blockSize = extension.BlockSize != 0 ? extension.BlockSize : static_cast<uint64_t>(length);
    // An empty range has one digest: that of no bytes.
    const uint64_t blocks = length == 0 ? 1 : (static_cast<uint64_t>(length) + blockSize - 1) / blockSize;
    // Every digest must fit into one reply; more would only be refused after
    // all the work (and could take memory without bound).
    const size_t hashSize = SftpHashSize(choice->Id);
    const uint64_t maxDigests = (sftplimits::kReplyBody - 64) / hashSize;
    if (blocks > maxDigests) return false;

    reply.HashAlgorithm = choice->Id;
    reply.Hashes.clear();
    reply.Hashes.reserve(static_cast<size_t>(blocks));
    FHashBuffer.resize(kHashChunk);
    THashFunction hash(choice->Algorithm);
    uint64_t left = static_cast<uint64_t>(length);
    do {
        uint64_t inBlock = std::min(blockSize, left);
        while (inBlock > 0) {
            if (WorkStopped()) {
                failure = sftpbridge::kStopped;
                return false;
            }
            const size_t chunk = static_cast<size_t>(std::min<uint64_t>(inBlock, kHashChunk));
            int32_t err = vfsOK;
            const int64_t n = adapter.FileRead(file, std::span<uint8_t>(FHashBuffer.data(), chunk), err);
            if (err != vfsOK || n <= 0) return false;
            const auto got = static_cast<uint64_t>(std::min<int64_t>(n, static_cast<int64_t>(chunk)));
            SFTPServer().CountHashedBytes(got);
            hash.Update(std::span<const uint8_t>(FHashBuffer.data(), static_cast<size_t>(got)));
            inBlock -= got;
            left -= got;
        }
        reply.Hashes.push_back(hash.Finish());
    } while (left > 0);
    return true;
}

}  // namespace pellbox

#pragma once
// SSH payload compression: one zlib deflate stream for the packets we send and
// one inflate stream for the packets we receive ("zlib", "zlib@openssh.com").
// Each packet is compressed with a partial flush so the peer can inflate it at
// once; inflating one packet is bounded so a small packet cannot expand without
// limit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/CryptoCommon.h"

namespace pellbox {

class TZlibContext {
public:
    enum class TDirection { zdDeflate, zdInflate };

    // level: deflate level 1..9 (others become 6); ignored for inflate.
    TZlibContext(TDirection direction, int level);
    ~TZlibContext();
    TZlibContext(const TZlibContext&) = delete;
    TZlibContext& operator=(const TZlibContext&) = delete;

    // Appends the compressed form of input to out (out is cleared first).
    // False with the failure text in error.
    bool Compress(std::span<const uint8_t> input, TSecureBytes& out, std::string& error);
    // Replaces out with the inflated input. Fails when the result would exceed
    // limit bytes. False with the failure text in error.
    bool Decompress(std::span<const uint8_t> input, TSecureBytes& out, size_t limit, std::string& error);
    // Ends a deflate stream with Z_FINISH (output discarded).
    void Finish();

    struct TImpl;

private:
    TDirection FDirection;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace pellbox

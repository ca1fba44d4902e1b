#include "ssh/SSHCompression.h"

#include <zlib.h>

#include <cstdio>

#include "ssh/SSHCommon.h"

namespace pellbox {

namespace {
constexpr size_t kDeflatePiece = 65536;
constexpr size_t kInflatePiece = 70000;
}  // namespace

struct TZlibContext::TImpl {
    z_stream Stream{};
    bool Ended = false;
};

TZlibContext::TZlibContext(TDirection direction, int level) : FDirection(direction), FImpl(std::make_unique<TImpl>()) {
    if (level < 1 || level > 9) level = 6;
    int rc = direction == TDirection::zdDeflate ? deflateInit(&FImpl->Stream, level) : inflateInit(&FImpl->Stream);
    if (rc != Z_OK) throw ESSHError(ssherr::COMPRESSION_FAILED, "Compression initialisation failed");
}

TZlibContext::~TZlibContext() {
    if (FImpl->Ended) return;
    if (FDirection == TDirection::zdDeflate)
        deflateEnd(&FImpl->Stream);
    else
        inflateEnd(&FImpl->Stream);
}

void TZlibContext::Finish() {
    if (FDirection != TDirection::zdDeflate || FImpl->Ended) return;
    uint8_t piece[4096];
    z_stream& s = FImpl->Stream;
    s.next_in = nullptr;
    s.avail_in = 0;
    for (int guard = 0; guard < 1024; ++guard) {
        s.next_out = piece;
        s.avail_out = sizeof(piece);
        int rc = deflate(&s, Z_FINISH);
        if (rc != Z_OK) break;  // Z_STREAM_END or an error: nothing more to take
    }
    deflateEnd(&s);
    FImpl->Ended = true;
}

bool TZlibContext::Compress(std::span<const uint8_t> input, std::vector<uint8_t>& out, std::string& error) {
    z_stream& s = FImpl->Stream;
    out.clear();
    s.next_in = const_cast<Bytef*>(input.data());
    s.avail_in = uInt(input.size());
    for (;;) {
        size_t old = out.size();
        if (out.capacity() < old + kDeflatePiece) out.reserve(old + kDeflatePiece);
        out.resize(old + kDeflatePiece);
        s.next_out = out.data() + old;
        s.avail_out = uInt(kDeflatePiece);
        int rc = deflate(&s, Z_PARTIAL_FLUSH);
        out.resize(old + (kDeflatePiece - s.avail_out));
        if (rc != Z_OK) {
            char text[80];
            std::snprintf(text, sizeof(text), "Compression failed, deflate returned [%d]", rc);
            error = text;
            return false;
        }
        if (s.avail_out != 0) return true;
    }
}

bool TZlibContext::Decompress(std::span<const uint8_t> input, std::vector<uint8_t>& out, size_t limit,
                              std::string& error) {
    z_stream& s = FImpl->Stream;
    out.clear();
    s.next_in = const_cast<Bytef*>(input.data());
    s.avail_in = uInt(input.size());
    for (;;) {
        size_t old = out.size();
        if (out.capacity() < old + kInflatePiece) out.reserve(old + kInflatePiece);
        out.resize(old + kInflatePiece);
        s.next_out = out.data() + old;
        s.avail_out = uInt(kInflatePiece);
        int rc = inflate(&s, Z_SYNC_FLUSH);
        size_t produced = kInflatePiece - s.avail_out;
        out.resize(old + produced);
        if (out.size() > limit) {
            char text[96];
            std::snprintf(text, sizeof(text), "Decompression failed, payload larger than %zu bytes", limit);
            error = text;
            return false;
        }
        if (rc == Z_STREAM_END) return true;
        if (rc == Z_BUF_ERROR) {
            // No progress possible: fine when all input is consumed and nothing is pending.
            if (s.avail_in == 0 && produced == 0) return true;
            error = "Operation aborted";
            return false;
        }
        if (rc != Z_OK) {
            char text[80];
            std::snprintf(text, sizeof(text), "Decompression failed, inflate returned [%d]", rc);
            error = text;
            return false;
        }
        // Output space left over means zlib has nothing pending.
        if (s.avail_in == 0 && s.avail_out != 0) return true;
    }
}

}  // namespace pellbox

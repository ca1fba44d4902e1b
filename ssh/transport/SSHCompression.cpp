#include "ssh/transport/SSHCompression.h"

#include <zlib.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "ssh/SSHCommon.h"

namespace pellbox {

namespace {
constexpr size_t kDeflatePiece = 65536;
constexpr size_t kInflatePiece = 70000;

// Points the stream at `input` and empties `out` for a new call.
void StartCall(z_stream& s, std::span<const uint8_t> input, TSecureBytes& out) {
    out.clear();
    s.next_in = const_cast<Bytef*>(input.data());
    s.avail_in = uInt(input.size());
}

// Adds `piece` bytes of room at the end of `out` and lets the stream write
// there; returns where the room starts.
size_t AddRoom(z_stream& s, TSecureBytes& out, size_t piece) {
    size_t old = out.size();
    if (out.capacity() < old + piece) out.reserve(old + piece);
    out.resize(old + piece);
    s.next_out = out.data() + old;
    s.avail_out = uInt(piece);
    return old;
}

// Cuts the room back to what the stream wrote into it; returns that count.
size_t KeepWritten(const z_stream& s, TSecureBytes& out, size_t start, size_t piece) {
    size_t produced = piece - s.avail_out;
    out.resize(start + produced);
    return produced;
}

// zlib's own memory (the inflate window holds the last 32 KiB of decrypted
// payload, the deflate state what was sent) is wiped before it goes back, like
// every other buffer of decrypted packets. Each block carries its size in front.
constexpr size_t kBlockHeader = alignof(std::max_align_t);

voidpf WipingAlloc(voidpf, uInt items, uInt size) {
    const size_t bytes = size_t(items) * size_t(size);
    if (size != 0 && bytes / size != items) return Z_NULL;
    auto* block = static_cast<uint8_t*>(::operator new(kBlockHeader + bytes, std::nothrow));
    if (block == nullptr) return Z_NULL;
    std::memcpy(block, &bytes, sizeof bytes);
    return block + kBlockHeader;
}

void WipingFree(voidpf, voidpf address) {
    if (address == Z_NULL) return;
    uint8_t* block = static_cast<uint8_t*>(address) - kBlockHeader;
    size_t bytes = 0;
    std::memcpy(&bytes, block, sizeof bytes);
    SecureZero(block, kBlockHeader + bytes);
    ::operator delete(block);
}

}  // namespace

struct TZlibContext::TImpl {
    z_stream Stream{};
    bool Ended = false;
};

TZlibContext::TZlibContext(TDirection direction, int level) : FDirection(direction), FImpl(std::make_unique<TImpl>()) {
    if (level < 1 || level > 9) level = 6;
    FImpl->Stream.zalloc = WipingAlloc;
    FImpl->Stream.zfree = WipingFree;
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

bool TZlibContext::Compress(std::span<const uint8_t> input, TSecureBytes& out, std::string& error) {
    z_stream& s = FImpl->Stream;
    StartCall(s, input, out);
    for (;;) {
        size_t start = AddRoom(s, out, kDeflatePiece);
        int rc = deflate(&s, Z_PARTIAL_FLUSH);
        KeepWritten(s, out, start, kDeflatePiece);
        if (rc != Z_OK) {
            char text[80];
            std::snprintf(text, sizeof(text), "Compression failed, deflate returned [%d]", rc);
            error = text;
            return false;
        }
        if (s.avail_out != 0) return true;
    }
}

bool TZlibContext::Decompress(std::span<const uint8_t> input, TSecureBytes& out, size_t limit,
                              std::string& error) {
    z_stream& s = FImpl->Stream;
    StartCall(s, input, out);
    for (;;) {
        size_t start = AddRoom(s, out, kInflatePiece);
        int rc = inflate(&s, Z_SYNC_FLUSH);
        size_t produced = KeepWritten(s, out, start, kInflatePiece);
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

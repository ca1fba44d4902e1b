/*
 * Implements the process-wide generator declared in RandomGenerator.h. There is one lazily built
 * instance, and its Fill holds the lock while it draws bytes. In normal builds the bytes come from
 * OpenSSL's RAND_bytes; in fuzz builds they come from a seeded SplitMix64 state. Bytes, Random32,
 * RandomBelow and the two free shorthands all get their bytes through Fill.
 */
#include "crypto/RandomGenerator.h"

#include <openssl/rand.h>

#include <climits>

#include "crypto/OpenSSLSupport.h"

namespace pellbox {

using namespace cryptoimpl;

// A function-local static is built once, on the first call, and the language makes that first
// construction thread-safe.
TRandomGenerator& TRandomGenerator::Instance() {
    static TRandomGenerator instance;
    return instance;
}

#ifdef PELLBOX_FUZZ_DETERMINISTIC_RANDOM
// Fuzz builds: SplitMix64 over a seeded counter. Reproducible, not secret.
void TRandomGenerator::ReseedForFuzzing(uint64_t seed) {
    std::lock_guard<std::mutex> guard(FLock);
    FFuzzState = seed;
}

void TRandomGenerator::Fill(std::span<uint8_t> buffer) {
    std::lock_guard<std::mutex> guard(FLock);
    // Each 8-byte step advances the state once and writes up to eight bytes, low byte first. A
    // 13-byte buffer takes two steps, and the second step writes only 5 of its 8 bytes.
    for (size_t i = 0; i < buffer.size(); i += 8) {
        uint64_t z = (FFuzzState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (size_t k = 0; k < 8 && i + k < buffer.size(); ++k) buffer[i + k] = static_cast<uint8_t>(z >> (8 * k));
    }
}
#else
void TRandomGenerator::Fill(std::span<uint8_t> buffer) {
    std::lock_guard<std::mutex> guard(FLock);
    size_t done = 0;
    while (done < buffer.size()) {
        // RAND_bytes takes an int count, so a buffer longer than INT_MAX bytes is filled in
        // INT_MAX-byte pieces.
        size_t n = std::min(buffer.size() - done, static_cast<size_t>(INT_MAX));
        if (RAND_bytes(buffer.data() + done, static_cast<int>(n)) != 1) ThrowOpenSSL("Random generator failed");
        done += n;
    }
}
#endif

std::vector<uint8_t> TRandomGenerator::Bytes(size_t count) {
    std::vector<uint8_t> out(count);
    Fill(out);
    return out;
}

uint32_t TRandomGenerator::Random32() {
    uint8_t b[4];
    Fill(b);
    // The four bytes are read big-endian, so 01 02 03 04 gives 0x01020304.
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

uint32_t TRandomGenerator::RandomBelow(uint32_t n) {
    uint32_t v = Random32();
    return n == 0 ? v : v % n;
}

void RandomFill(std::span<uint8_t> buffer) { TRandomGenerator::Instance().Fill(buffer); }
uint32_t RandomBelow(uint32_t n) { return TRandomGenerator::Instance().RandomBelow(n); }

}  // namespace pellbox

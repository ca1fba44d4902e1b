#pragma once
// The process-wide cryptographically strong random generator. One object,
// created on first use and guarded by one lock; every request holds the lock
// for its duration.
//
// Fuzz builds only (PELLBOX_FUZZ_DETERMINISTIC_RANDOM, set by fuzz/CMakeLists.txt
// when PELLBOX_FUZZ is on): the bytes come from a seeded, reproducible stream
// instead of OpenSSL's generator, so that one input always takes one path, and
// ReseedForFuzzing starts the stream again. Never defined in other builds.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "crypto/CryptoCommon.h"

namespace pellbox {

class TRandomGenerator {
public:
    static TRandomGenerator& Instance();

    void Fill(std::span<uint8_t> buffer);
    std::vector<uint8_t> Bytes(size_t count);
    uint32_t Random32();
    // A 32-bit random value reduced modulo n; n = 0 gives the value itself.
    // So RandomBelow(255) is always 0..254.
    uint32_t RandomBelow(uint32_t n);

    TRandomGenerator(const TRandomGenerator&) = delete;
    TRandomGenerator& operator=(const TRandomGenerator&) = delete;

#ifdef PELLBOX_FUZZ_DETERMINISTIC_RANDOM
    // Restarts the reproducible stream from seed (fuzz builds only).
    void ReseedForFuzzing(uint64_t seed);
#endif

private:
    TRandomGenerator() = default;
    std::mutex FLock;
#ifdef PELLBOX_FUZZ_DETERMINISTIC_RANDOM
    uint64_t FFuzzState = 0;
#endif
};

// Shorthands for TRandomGenerator::Instance().
void RandomFill(std::span<uint8_t> buffer);
uint32_t RandomBelow(uint32_t n);

}  // namespace pellbox

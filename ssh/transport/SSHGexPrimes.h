#pragma once
// Safe primes for Diffie-Hellman group exchange (RFC 4419), compiled in.
// 228 entries sorted by bit length and, within one bit length, by value.
// Every p is a safe prime (p = 2q + 1, q prime); its generator is 2 when
// p = 11 (mod 24) and 5 when p = 23 (mod 24).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pellbox {

struct TSSHGexPrime {
    uint32_t Bits;            // exact bit length of the prime
    uint32_t Generator;       // 2 or 5
    std::string_view PrimeHex;  // most significant digit first, upper case

    // The prime as big-endian bytes.
    std::vector<uint8_t> Prime() const;
};

inline constexpr size_t kSSHGexPrimeCount = 228;

// The whole table, in order.
std::span<const TSSHGexPrime> SSHGexPrimes();

// The contiguous run of entries chosen for a client's preferred size n: all
// entries of the smallest bit length that is at least n. Empty when n is
// larger than the largest bit length in the table.
std::span<const TSSHGexPrime> GexPrimeRun(uint32_t n);

// Picks the prime for a preferred size n: the run of GexPrimeRun(n), one entry
// chosen as random32 modulo the run length. nullopt when the run is empty.
std::optional<TSSHGexPrime> SelectGexPrime(uint32_t n, uint32_t random32);

// The same with a 32-bit value from the process-wide random generator.
std::optional<TSSHGexPrime> SelectGexPrime(uint32_t n);

}  // namespace pellbox

#include "ssh/transport/SSHGexPrimes.h"

#include "crypto/TextEncoding.h"

#include <array>

#include "crypto/RandomGenerator.h"
#include "ssh/transport/SSHAlgorithms.h"

namespace pellbox {

namespace {

struct TPrimeRow {
    uint32_t Bits;
    uint32_t Generator;
    const char* Hex;
};

const TPrimeRow kRows[] = {
#include "ssh/transport/SSHGexPrimes.inc"
};
static_assert(sizeof(kRows) / sizeof(kRows[0]) == kSSHGexPrimeCount, "group-exchange prime table size");

std::array<TSSHGexPrime, kSSHGexPrimeCount> makeTable() {
    std::array<TSSHGexPrime, kSSHGexPrimeCount> t{};
    for (size_t i = 0; i < kSSHGexPrimeCount; ++i) t[i] = {kRows[i].Bits, kRows[i].Generator, kRows[i].Hex};
    return t;
}

const std::array<TSSHGexPrime, kSSHGexPrimeCount>& table() {
    static const std::array<TSSHGexPrime, kSSHGexPrimeCount> t = makeTable();
    return t;
}

}  // namespace

std::vector<uint8_t> TSSHGexPrime::Prime() const {
    auto bytes = HexDecode(PrimeHex, true);
    return bytes ? std::move(*bytes) : std::vector<uint8_t>();
}

std::span<const TSSHGexPrime> SSHGexPrimes() { return table(); }

std::span<const TSSHGexPrime> GexPrimeRun(uint32_t n) {
    const auto& t = table();
    size_t first = 0;
    while (first < t.size() && t[first].Bits < n) ++first;
    if (first == t.size()) return {};
    size_t last = first;
    while (last < t.size() && t[last].Bits == t[first].Bits) ++last;
    return std::span<const TSSHGexPrime>(t.data() + first, last - first);
}

std::optional<TSSHGexPrime> SelectGexPrime(uint32_t n, uint32_t random32) {
    auto run = GexPrimeRun(n);
    if (run.empty()) return std::nullopt;
    return run[random32 % run.size()];
}

std::optional<TSSHGexPrime> SelectGexPrime(uint32_t n) {
    if (GexPrimeRun(n).empty()) return std::nullopt;
    return SelectGexPrime(n, RandomBelow(0));
}

}  // namespace pellbox

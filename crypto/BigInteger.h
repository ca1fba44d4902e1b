#pragma once
// Unsigned big integers for Diffie-Hellman: at most 768 32-bit words
// (24,576 bits). Any value over the limit raises ECryptoError with the text
// "Number too large" (code ceNumberTooLarge).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/CryptoCommon.h"

namespace pellbox {

class TBigInteger {
public:
    static constexpr size_t MaxWords = 768;
    static constexpr size_t MaxBits = MaxWords * 32;

    TBigInteger();  // zero
    explicit TBigInteger(uint32_t value);
    TBigInteger(const TBigInteger& other);
    TBigInteger(TBigInteger&& other) noexcept;
    TBigInteger& operator=(const TBigInteger& other);
    TBigInteger& operator=(TBigInteger&& other) noexcept;
    ~TBigInteger();  // wipes the value

    // Hexadecimal digits, most significant first (upper or lower case;
    // whitespace ignored). Throws ECryptoError(ceInvalidInput) for other text.
    static TBigInteger FromHex(std::string_view hex);
    static TBigInteger FromBytes(std::span<const uint8_t> bigEndian);
    // Minimal big-endian bytes (empty for zero).
    std::vector<uint8_t> ToBytes() const;
    // Big-endian bytes left-padded with zeros to `size` (throws when it does not fit).
    std::vector<uint8_t> ToBytes(size_t size) const;
    std::string ToHex() const;  // upper case, no leading zeros ("0" for zero)

    size_t BitCount() const;
    bool IsZero() const;
    bool IsOdd() const;

    // this - other; throws ECryptoError(ceInvalidInput) when other > this.
    TBigInteger Subtract(const TBigInteger& other) const;
    TBigInteger ShiftRight1() const;
    // -1, 0, 1.
    int Compare(const TBigInteger& other) const;
    // this^exponent mod modulus (modulus > 0). Constant-time for odd moduli.
    TBigInteger ModPow(const TBigInteger& exponent, const TBigInteger& modulus) const;

    friend bool operator==(const TBigInteger& a, const TBigInteger& b) { return a.Compare(b) == 0; }
    friend bool operator<(const TBigInteger& a, const TBigInteger& b) { return a.Compare(b) < 0; }

    struct TImpl;

private:
    explicit TBigInteger(std::unique_ptr<TImpl> impl);
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace pellbox

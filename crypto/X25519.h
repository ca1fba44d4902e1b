#pragma once
// X25519 (RFC 7748): scalar multiplication on Curve25519's Montgomery form.

#include <array>
#include <cstdint>
#include <span>

#include "crypto/CryptoCommon.h"

namespace pellbox {

using TX25519Value = std::array<uint8_t, 32>;

// scalar * u. Throws ECryptoError(ceInvalidInput) when the result is all
// zero (u of small order), which key exchange must refuse.
TX25519Value X25519(std::span<const uint8_t, 32> scalar, std::span<const uint8_t, 32> u);
// scalar * base point (u = 9): the public value of a private scalar.
TX25519Value X25519Base(std::span<const uint8_t, 32> scalar);

}  // namespace pellbox

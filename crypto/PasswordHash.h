#pragma once
// Password-based key derivation (PBKDF2, RFC 8018) with HMAC.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/CryptoCommon.h"

namespace pellbox {

// PBKDF2-HMAC over `hash` (the settings file uses haSHA256). iterations >= 1,
// length >= 1. Throws ECryptoError on invalid arguments.
std::vector<uint8_t> PBKDF2HMAC(THashAlgorithm hash, std::span<const uint8_t> password,
                                std::span<const uint8_t> salt, uint32_t iterations, size_t length);
std::vector<uint8_t> PBKDF2HMAC(THashAlgorithm hash, std::string_view password, std::span<const uint8_t> salt,
                                uint32_t iterations, size_t length);

}  // namespace pellbox

#pragma once
// Internal to the crypto folder: raw block-cipher engines (ECB on whole
// blocks) that the CBC and CTR code drives for ciphers libcrypto does not
// serve in its default provider.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/CryptoCommon.h"

namespace pellbox::cryptoimpl {

class TBlockEngine {
public:
    virtual ~TBlockEngine() = default;
    virtual size_t BlockSize() const = 0;
    // Throws ECryptoError(ceInvalidKey) for a key size the cipher does not take.
    virtual void SetKey(std::span<const uint8_t> key) = 0;
    // length is a multiple of BlockSize(); dst may equal src.
    virtual void EncryptBlocks(size_t length, uint8_t* dst, const uint8_t* src) const = 0;
    virtual void DecryptBlocks(size_t length, uint8_t* dst, const uint8_t* src) const = 0;
};

// Engine for DES, 3DES, Blowfish, Twofish, Serpent, IDEA or CAST-128; null
// for other algorithms.
std::unique_ptr<TBlockEngine> CreateBlockEngine(TSymmetricAlgorithm algorithm);

}  // namespace pellbox::cryptoimpl

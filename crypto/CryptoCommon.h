#pragma once
// Shared vocabulary of the cryptographic layer: algorithm identifiers, the
// layer's error type and the (optional, always null here) provider manager.
//
// The SSH layer maps wire names to these identifiers; nothing outside this
// folder needs to know which library serves an algorithm.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "crypto/PellboxError.h"

namespace pellbox {

// Error codes of ECryptoError.
enum class TCryptoErrorCode : int {
    ceGeneral = 0x5500,        // a library call failed unexpectedly
    ceUnsupported = 0x5501,    // algorithm, mode or curve not available
    ceInvalidKey = 0x5502,     // key or IV of the wrong size, malformed key material
    ceInvalidState = 0x5503,   // operation called before initialisation or out of order
    ceInvalidInput = 0x5504,   // length not a multiple of the block size, bad padding, bad encoding
    ceAuthentication = 0x5505, // AEAD tag mismatch
    ceNumberTooLarge = 0x5506, // big integer over the size limit
};

class ECryptoError : public EPellboxError {
public:
    ECryptoError(TCryptoErrorCode code, const std::string& text)
        : EPellboxError(static_cast<int>(code), text) {}
    TCryptoErrorCode CryptoCode() const noexcept { return static_cast<TCryptoErrorCode>(Code()); }
};

// Plain hash functions.
enum class THashAlgorithm {
    haSHA1,
    haSHA256,
    haSHA384,
    haSHA512,
    haMD5,
    haRIPEMD160,
};

// Keyed MACs.
enum class TMACAlgorithm {
    maHMACSHA1,
    maHMACSHA256,
    maHMACSHA384,
    maHMACSHA512,
    maHMACMD5,
    maHMACRIPEMD160,
    maUMAC32,   // RFC 4418, 16-byte key, 8-byte nonce, 4-byte tag
    maUMAC64,   // 8-byte tag
    maUMAC96,   // 12-byte tag
    maUMAC128,  // 16-byte tag
};

// Symmetric algorithms. The key size is taken from the key material
// (AES 16/24/32, Twofish and Serpent 16/24/32, Blowfish 8..56, RC4 1..256,
// DES 8, 3DES 24, IDEA 16, CAST-128 5..16, ChaCha20 32).
enum class TSymmetricAlgorithm {
    saAES,
    saDES,
    sa3DES,      // EDE3, 24-byte key
    saBlowfish,
    saTwofish,
    saSerpent,
    saIDEA,
    saCAST128,
    saRC4,       // stream cipher, cmDefault only
    saChaCha20,  // cmDefault (raw keystream) or cmAEADChaCha20Poly1305
};

enum class TSymmetricCryptoMode {
    cmDefault,  // stream ciphers (RC4, raw ChaCha20)
    cmCBC,
    cmCTR,      // the whole IV block is one big-endian counter
    cmGCM,      // AES only
    cmAEADChaCha20Poly1305,
};

enum class TSymmetricCipherPadding {
    cpNone,   // the caller supplies whole blocks (the SSH layer always uses this)
    cpPKCS5,  // only for the one-shot Encrypt/Decrypt helpers of CBC
};

enum class TPoly1305Mode {
    pmDefault,  // RFC 7539 2.8: AAD|pad16|CT|pad16|len(AAD) 8 LE|len(CT) 8 LE
    pmOpenSSH,  // OpenSSH chacha20-poly1305@openssh.com: AAD||CT, no padding or lengths
    pmSSL,      // early TLS draft: AAD|len(AAD) 8 LE|CT|len(CT) 8 LE, no padding
};

// Elliptic curves, numbered as the SSH curve table numbers them.
enum class TECCurve {
    ecNISTP256 = 0,
    ecNISTP384 = 1,
    ecNISTP521 = 2,
    ecNISTK163 = 3,
    ecNISTP192 = 4,
    ecNISTP224 = 5,
    ecNISTK233 = 6,
    ecNISTB233 = 7,
    ecNISTK283 = 8,
    ecNISTK409 = 9,
    ecNISTB409 = 10,
    ecNISTK571 = 11,
    ecCurve25519 = 12,  // short-Weierstrass form of Curve25519 (Wei25519) for ECDSA
};

// Selects alternative implementations of algorithms. This program uses the
// built-in implementations only, so every facade object is handed a null
// pointer; the type exists so that owners can pass one through unchanged.
class TCustomCryptoProviderManager {
public:
    virtual ~TCustomCryptoProviderManager() = default;
};

// Digest size in bytes of a hash algorithm.
size_t HashDigestSize(THashAlgorithm algorithm);
// Output size in bytes of a MAC algorithm (untruncated).
size_t MACOutputSize(TMACAlgorithm algorithm);

// Overwrites memory holding secrets in a way the optimiser keeps.
void SecureZero(void* data, size_t size) noexcept;

// Compares two byte strings in time that depends only on their lengths.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

// An allocator that wipes every block before giving it back, so that key
// material and decrypted packets leave nothing behind when a buffer grows,
// shrinks or dies.
template <class T>
struct TWipingAllocator {
    using value_type = T;
    TWipingAllocator() noexcept = default;
    template <class U>
    TWipingAllocator(const TWipingAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept {
        SecureZero(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const TWipingAllocator<U>&) const noexcept { return true; }
};

// Bytes that hold secrets (keys, their derivation, decrypted data).
using TSecureBytes = std::vector<uint8_t, TWipingAllocator<uint8_t>>;

}  // namespace pellbox

#pragma once
// Ed25519 signatures (RFC 8032) through the cryptographic library: the key
// material (the 32-byte public key, and the 32-byte private seed when
// present) and the signature object over it.
//
// Ed25519 signs the message itself: InputIsHash and HashAlgorithm of the base
// class do not apply, and a signature is always the 64 bytes R || S.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/PublicKeyCrypto.h"

namespace pellbox {

struct TEd25519KeyMaterial {
    static constexpr size_t kKeySize = 32;
    static constexpr size_t kSignatureSize = 64;

    TBytes Public;   // 32 bytes
    TBytes Private;  // the 32-byte seed, or empty

    bool HasPublic() const { return Public.size() == kKeySize; }
    bool HasPrivate() const { return HasPublic() && Private.size() == kKeySize; }
    size_t Bits() const { return HasPublic() ? 256 : 0; }
    // The library accepts the public key (and the seed gives that public key).
    bool IsValid() const;
    void Clear();  // wipes the seed
    ~TEd25519KeyMaterial();
    TEd25519KeyMaterial() = default;
    TEd25519KeyMaterial(const TEd25519KeyMaterial&) = default;
    TEd25519KeyMaterial(TEd25519KeyMaterial&&) noexcept = default;
    TEd25519KeyMaterial& operator=(const TEd25519KeyMaterial&) = default;
    TEd25519KeyMaterial& operator=(TEd25519KeyMaterial&&) noexcept = default;
};

class TEd25519PublicKeyCrypto : public TPublicKeyCrypto {
public:
    explicit TEd25519PublicKeyCrypto(TCustomCryptoProviderManager* manager = nullptr);
    ~TEd25519PublicKeyCrypto() override;
    const TEd25519KeyMaterial& KeyMaterial() const { return FKeyMaterial; }
    void SetKeyMaterial(const TEd25519KeyMaterial& keyMaterial);

    // The 64-byte signature of the message; throws ECryptoError without a
    // private key.
    TBytes SignDetached(std::span<const uint8_t> message) override;
    // False for a wrong or malformed signature (never throws for bad input).
    bool VerifyDetached(std::span<const uint8_t> message, std::span<const uint8_t> signature) override;

private:
    struct THandle;
    THandle& Handle();

    TEd25519KeyMaterial FKeyMaterial;
    std::unique_ptr<THandle> FHandle;  // the library key, made on first use
};

}  // namespace pellbox

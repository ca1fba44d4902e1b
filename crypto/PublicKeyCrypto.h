#pragma once
// Public-key signature objects (RSASSA-PKCS1-v1_5, DSA, ECDSA) and their key
// materials.
//
// Every number is an unsigned big-endian byte string; leading zero bytes are
// accepted on input. Generated numbers have no leading zero bytes, except the
// EC public coordinates, which are left-padded to the field size.
//
//   TRSAPublicKeyCrypto rsa;
//   rsa.SetKeyMaterial(TRSAKeyMaterial::Generate(1024));
//   rsa.SetInputIsHash(true);
//   rsa.SetHashAlgorithm(THashAlgorithm::haSHA1);
//   std::vector<uint8_t> sig = rsa.SignDetached(sha1Digest);
//
// Signatures: RSA gives the signature integer as many bytes as the modulus;
// DSA and ECDSA give the DER SEQUENCE { r, s }, which DecodeSignature splits
// and EncodeSignature builds from r and s.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/CryptoCommon.h"

namespace pellbox {

using TBytes = std::vector<uint8_t>;

struct TRSAKeyMaterial {
    TBytes N, E;                        // public
    TBytes D, P, Q, DP, DQ, QInv;       // private (DP = d mod p-1, DQ = d mod q-1, QInv = q^-1 mod p)

    bool HasPublic() const { return !N.empty() && !E.empty(); }
    // Signing needs N, E and D; P, Q, DP, DQ, QInv are used when all present.
    bool HasPrivate() const { return HasPublic() && !D.empty(); }
    size_t Bits() const;  // bit length of N
    // Checks the numbers for consistency (for a private key, p*q = n and the
    // CRT values); a public-only key passes when n is odd and e > 1 is odd.
    bool IsValid() const;
    void Clear();  // wipes the private numbers
    ~TRSAKeyMaterial();
    TRSAKeyMaterial() = default;
    TRSAKeyMaterial(const TRSAKeyMaterial&) = default;
    TRSAKeyMaterial(TRSAKeyMaterial&&) noexcept = default;
    TRSAKeyMaterial& operator=(const TRSAKeyMaterial&) = default;
    TRSAKeyMaterial& operator=(TRSAKeyMaterial&&) noexcept = default;

    // A new key pair: e = 65537, n of exactly `bits` bits (512 to 16384),
    // all eight numbers filled. Throws ECryptoError on failure.
    static TRSAKeyMaterial Generate(int bits);
};

struct TDSAKeyMaterial {
    TBytes P, Q, G, Y;  // public
    TBytes X;           // private

    bool HasPublic() const { return !P.empty() && !Q.empty() && !G.empty() && !Y.empty(); }
    bool HasPrivate() const { return HasPublic() && !X.empty(); }
    size_t Bits() const;  // bit length of P
    bool IsValid() const;
    void Clear();
    ~TDSAKeyMaterial();
    TDSAKeyMaterial() = default;
    TDSAKeyMaterial(const TDSAKeyMaterial&) = default;
    TDSAKeyMaterial(TDSAKeyMaterial&&) noexcept = default;
    TDSAKeyMaterial& operator=(const TDSAKeyMaterial&) = default;
    TDSAKeyMaterial& operator=(TDSAKeyMaterial&&) noexcept = default;

    // New domain parameters (p of `bits` bits, q of 160 bits for p up to 1024
    // bits, else 256) and a key pair. Throws ECryptoError on failure.
    static TDSAKeyMaterial Generate(int bits);
};

struct TECKeyMaterial {
    TECCurve Curve = TECCurve::ecNISTP256;
    TBytes QX, QY;  // public point, each left-padded to FieldSize()
    TBytes D;       // private scalar

    bool HasPublic() const { return !QX.empty() && !QY.empty(); }
    bool HasPrivate() const { return HasPublic() && !D.empty(); }
    size_t FieldSize() const { return FieldSizeOf(Curve); }
    size_t Bits() const { return FieldBitsOf(Curve); }
    // 0x04 || X || Y.
    TBytes PublicPoint() const;
    // Accepts an uncompressed point 0x04 || X || Y of the curve's size.
    // Returns false (and changes nothing) for anything else.
    bool SetPublicPoint(std::span<const uint8_t> point);
    // The point lies on the curve (and D matches it when present).
    bool IsValid() const;
    void Clear();
    ~TECKeyMaterial();
    TECKeyMaterial() = default;
    TECKeyMaterial(const TECKeyMaterial&) = default;
    TECKeyMaterial(TECKeyMaterial&&) noexcept = default;
    TECKeyMaterial& operator=(const TECKeyMaterial&) = default;
    TECKeyMaterial& operator=(TECKeyMaterial&&) noexcept = default;

    static TECKeyMaterial Generate(TECCurve curve);
    static size_t FieldSizeOf(TECCurve curve);   // bytes of one coordinate
    static size_t FieldBitsOf(TECCurve curve);   // bits of the field (163 for K-163, ...)
    static bool IsCurveSupported(TECCurve curve);
};

class TPublicKeyCrypto {
public:
    virtual ~TPublicKeyCrypto();
    TPublicKeyCrypto(const TPublicKeyCrypto&) = delete;
    TPublicKeyCrypto& operator=(const TPublicKeyCrypto&) = delete;

    // True: the input of Sign/Verify is already a digest of HashAlgorithm.
    // False: the input is the message and is hashed with HashAlgorithm first.
    bool InputIsHash() const { return FInputIsHash; }
    void SetInputIsHash(bool value) { FInputIsHash = value; }
    THashAlgorithm HashAlgorithm() const { return FHashAlgorithm; }
    void SetHashAlgorithm(THashAlgorithm algorithm) { FHashAlgorithm = algorithm; }
    TCustomCryptoProviderManager* CryptoProviderManager() const { return FManager; }
    void SetCryptoProviderManager(TCustomCryptoProviderManager* manager) { FManager = manager; }

    // Throws ECryptoError without a private key or when signing fails.
    virtual TBytes SignDetached(std::span<const uint8_t> input) = 0;
    // False for a wrong or malformed signature (never throws for bad input).
    virtual bool VerifyDetached(std::span<const uint8_t> input, std::span<const uint8_t> signature) = 0;

    struct TKeyHandle;

protected:
    explicit TPublicKeyCrypto(TCustomCryptoProviderManager* manager);
    // The digest to sign/verify: the input itself, or its hash.
    TBytes DigestOf(std::span<const uint8_t> input) const;
    void ResetKey();

    std::unique_ptr<TKeyHandle> FKey;  // library key built from the material, made on first use

private:
    bool FInputIsHash = true;
    THashAlgorithm FHashAlgorithm = THashAlgorithm::haSHA1;
    TCustomCryptoProviderManager* FManager;
};

class TRSAPublicKeyCrypto : public TPublicKeyCrypto {
public:
    explicit TRSAPublicKeyCrypto(TCustomCryptoProviderManager* manager = nullptr);
    ~TRSAPublicKeyCrypto() override;
    const TRSAKeyMaterial& KeyMaterial() const { return FKeyMaterial; }
    void SetKeyMaterial(const TRSAKeyMaterial& keyMaterial);

    // RSASSA-PKCS1-v1_5 with the DigestInfo of HashAlgorithm.
    TBytes SignDetached(std::span<const uint8_t> input) override;
    bool VerifyDetached(std::span<const uint8_t> input, std::span<const uint8_t> signature) override;

private:
    void BuildKey();
    TRSAKeyMaterial FKeyMaterial;
};

// DSA and ECDSA: the same signing and verifying over a different key
// material; signatures are the DER SEQUENCE { r, s }. Instantiated for
// TDSAKeyMaterial and TECKeyMaterial only.
template <class TKeyMaterialType>
class TDerSignaturePublicKeyCrypto : public TPublicKeyCrypto {
public:
    ~TDerSignaturePublicKeyCrypto() override;
    const TKeyMaterialType& KeyMaterial() const { return FKeyMaterial; }
    void SetKeyMaterial(const TKeyMaterialType& keyMaterial);

    TBytes SignDetached(std::span<const uint8_t> input) override;
    bool VerifyDetached(std::span<const uint8_t> input, std::span<const uint8_t> signature) override;

    // DER SEQUENCE { r, s } <-> r and s (big-endian, no leading zeros).
    static bool DecodeSignature(std::span<const uint8_t> signature, TBytes& r, TBytes& s);
    static TBytes EncodeSignature(std::span<const uint8_t> r, std::span<const uint8_t> s);

protected:
    explicit TDerSignaturePublicKeyCrypto(TCustomCryptoProviderManager* manager);

private:
    void BuildKey();
    TKeyMaterialType FKeyMaterial;
};

extern template class TDerSignaturePublicKeyCrypto<TDSAKeyMaterial>;
extern template class TDerSignaturePublicKeyCrypto<TECKeyMaterial>;

class TDSAPublicKeyCrypto : public TDerSignaturePublicKeyCrypto<TDSAKeyMaterial> {
public:
    explicit TDSAPublicKeyCrypto(TCustomCryptoProviderManager* manager = nullptr);
    ~TDSAPublicKeyCrypto() override;
};

class TECDSAPublicKeyCrypto : public TDerSignaturePublicKeyCrypto<TECKeyMaterial> {
public:
    explicit TECDSAPublicKeyCrypto(TCustomCryptoProviderManager* manager = nullptr);
    ~TECDSAPublicKeyCrypto() override;
};

}  // namespace pellbox

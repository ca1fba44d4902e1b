#pragma once
// Ephemeral elliptic-curve Diffie-Hellman on the NIST prime curves P-256,
// P-384 and P-521 (the "ecdh-sha2-nistp*" key exchanges of RFC 5656).
// Points travel in uncompressed form (0x04 || X || Y); the shared secret is
// the x coordinate of the common point, as many bytes as the field has.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/CryptoCommon.h"

namespace pellbox {

class TECDHKeyPair {
public:
    // A fresh key pair on the curve. Throws ECryptoError(ceInvalidKey)
    // for a curve other than P-256, P-384 or P-521.
    explicit TECDHKeyPair(TECCurve curve);
    ~TECDHKeyPair();
    TECDHKeyPair(const TECDHKeyPair&) = delete;
    TECDHKeyPair& operator=(const TECDHKeyPair&) = delete;

    TECCurve Curve() const { return FCurve; }
    // Bytes of one coordinate (32, 48, 66).
    size_t FieldBytes() const;
    // Our public point, uncompressed.
    const std::vector<uint8_t>& PublicPoint() const { return FPublic; }
    // The shared secret with the peer's public point. The point must be in
    // uncompressed form with exactly 1 + 2 * FieldBytes() bytes, lie on the
    // curve and not be the point at infinity; anything else throws
    // ECryptoError(ceInvalidInput).
    TSecureBytes Agree(std::span<const uint8_t> peerPoint) const;

    // True for the curves this class serves.
    static bool IsCurveSupported(TECCurve curve);

private:
    struct TImpl;
    TECCurve FCurve;
    std::unique_ptr<TImpl> FImpl;
    std::vector<uint8_t> FPublic;
};

}  // namespace pellbox

#pragma once
// The public key inside a DER-encoded X.509 certificate, for the older
// "x509v3-sign-rsa" and "x509v3-sign-dss" user authentication, whose key
// blob is the certificate itself. Only the key is taken: nothing about the
// certificate (issuer, validity, extensions) is checked or trusted here.

#include <cstdint>
#include <span>

#include "crypto/PublicKeyCrypto.h"

namespace pellbox {

struct TCertificatePublicKey {
    enum class TKind { None, RSA, DSA };
    TKind Kind = TKind::None;
    TRSAKeyMaterial RSA;  // N and E when Kind is RSA
    TDSAKeyMaterial DSA;  // P, Q, G and Y when Kind is DSA
};

// False for anything that is not a whole DER certificate with an RSA or DSA key.
bool ReadCertificatePublicKey(std::span<const uint8_t> der, TCertificatePublicKey& key);

}  // namespace pellbox

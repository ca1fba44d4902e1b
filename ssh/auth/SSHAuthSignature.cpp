#include "ssh/auth/SSHAuthSignature.h"

#include <algorithm>

#include "crypto/PublicKeyCrypto.h"
#include "crypto/X509Certificate.h"
#include "ssh/keys/SSHKeys.h"
#include "ssh/transport/SSHAlgorithms.h"
#include "wire/Wire.h"

namespace pellbox {

namespace {

constexpr size_t kMaxSignatureField = 2048;

THashAlgorithm HashOf(TSSHHashAlgorithm hash) {
    switch (hash) {
        case TSSHHashAlgorithm::SHA256: return THashAlgorithm::haSHA256;
        case TSSHHashAlgorithm::SHA384: return THashAlgorithm::haSHA384;
        case TSSHHashAlgorithm::SHA512: return THashAlgorithm::haSHA512;
        default: return THashAlgorithm::haSHA1;
    }
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::unique_ptr<TSSHKey> KeyFromBlob(const std::string& name, std::span<const uint8_t> blob) {
    auto key = std::make_unique<TSSHKey>();
    if (key->LoadPublicKeyFromBlob(name, blob) != kSSHKeyOK) return nullptr;
    return key;
}

// A DSA signature travels as r || s, 20 bytes each.
TBytes DsaSignatureToDer(std::span<const uint8_t> rs) {
    return TDSAPublicKeyCrypto::EncodeSignature(rs.subspan(0, 20), rs.subspan(20, 20));
}

}  // namespace

std::unique_ptr<TSSHKey> KeyFromAuthBlob(const std::string& algorithm, std::span<const uint8_t> blob) {
    if (algorithm == "x509v3-sign-rsa" || algorithm == "x509v3-sign-dss") {
        TCertificatePublicKey cert;
        if (!ReadCertificatePublicKey(blob, cert)) return nullptr;
        TWireWriter w;
        if (algorithm == "x509v3-sign-rsa" && cert.Kind == TCertificatePublicKey::TKind::RSA) {
            w.WriteString("ssh-rsa").WriteMPInt(cert.RSA.E).WriteMPInt(cert.RSA.N);
            return KeyFromBlob("ssh-rsa", w.Data());
        }
        if (algorithm == "x509v3-sign-dss" && cert.Kind == TCertificatePublicKey::TKind::DSA) {
            w.WriteString("ssh-dss").WriteMPInt(cert.DSA.P).WriteMPInt(cert.DSA.Q).WriteMPInt(cert.DSA.G).WriteMPInt(
                cert.DSA.Y);
            return KeyFromBlob("ssh-dss", w.Data());
        }
        return nullptr;
    }
    // RFC 8332: the SHA-2 signature names use the plain "ssh-rsa" key blob.
    const bool rsaSha2 = algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512";
    const std::string blobName = rsaSha2 ? std::string("ssh-rsa") : algorithm;
    if (blobName != "ssh-rsa" && blobName != "ssh-dss" && blobName != kEd25519AlgorithmName &&
        !StartsWith(blobName, "ecdsa-sha2-"))
        return nullptr;
    // The name at the head of the blob must be the request's key algorithm.
    try {
        TWireReader r(blob);
        if (r.ReadString(64) != blobName) return nullptr;
    } catch (const EWireError&) {
        return nullptr;
    }
    return KeyFromBlob(blobName, blob);
}

bool VerifyAuthSignature(const std::string& algorithm, const TSSHKey& key, std::span<const uint8_t> signedData,
                         std::span<const uint8_t> signature) {
    TPublicKeyCrypto* crypto = key.KeyMaterial();
    if (crypto == nullptr) return false;
    try {
        TWireReader r(signature);
        const std::string name = r.ReadString(64);
        const auto data = r.ReadStringBytes(kMaxSignatureField);
        r.ExpectEnd("signature");
        if (name != algorithm) return false;
        crypto->SetInputIsHash(false);
        const bool rsaSha2 = algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512";
        if (algorithm == "ssh-rsa" || algorithm == "x509v3-sign-rsa" || rsaSha2) {
            if (key.Algorithm() != kSSHKeyAlgorithmRSA) return false;
            auto* rsa = dynamic_cast<TRSAPublicKeyCrypto*>(crypto);
            if (rsa == nullptr) return false;
            const size_t modulus = (rsa->KeyMaterial().Bits() + 7) / 8;
            // "ssh-rsa" admits one byte more than the modulus (a leading zero).
            const size_t allowed = algorithm == "ssh-rsa" ? modulus + 1 : modulus;
            if (data.size() > allowed) return false;
            TBytes s(data.begin(), data.end());
            while (s.size() > modulus && s.front() == 0) s.erase(s.begin());
            if (s.size() > modulus) return false;
            s.insert(s.begin(), modulus - s.size(), 0);
            crypto->SetHashAlgorithm(algorithm == "rsa-sha2-256"   ? THashAlgorithm::haSHA256
                                     : algorithm == "rsa-sha2-512" ? THashAlgorithm::haSHA512
                                                                   : THashAlgorithm::haSHA1);
            return crypto->VerifyDetached(signedData, s);
        }
        if (algorithm == "ssh-dss" || algorithm == "x509v3-sign-dss") {
            if (key.Algorithm() != kSSHKeyAlgorithmDSA || data.size() != 40) return false;
            crypto->SetHashAlgorithm(THashAlgorithm::haSHA1);
            return crypto->VerifyDetached(signedData, DsaSignatureToDer(data));
        }
        if (algorithm == kEd25519AlgorithmName) {
            // RFC 8709: the 64-byte signature of the data itself.
            if (key.Algorithm() != kSSHKeyAlgorithmEd25519) return false;
            return crypto->VerifyDetached(signedData, data);
        }
        if (StartsWith(algorithm, "ecdsa-sha2-")) {
            if (key.Algorithm() != kSSHKeyAlgorithmEC) return false;
            TWireReader rs(data);
            const auto rValue = rs.ReadMPInt(80);
            const auto sValue = rs.ReadMPInt(80);
            rs.ExpectEnd("ECDSA signature");
            crypto->SetHashAlgorithm(HashOf(key.SignatureHashAlgorithm()));
            return crypto->VerifyDetached(signedData, TECDSAPublicKeyCrypto::EncodeSignature(rValue, sValue));
        }
    } catch (const EPellboxError&) {
    }
    return false;
}

}  // namespace pellbox

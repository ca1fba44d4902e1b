#include "ssh/transport/SSHAlgorithms.h"

#include <algorithm>

#include "wire/Wire.h"

namespace pellbox {

namespace {

using H = TSSHHashAlgorithm;
using KM = TSSHKexMethod;
using CP = TSSHCipherPrimitive;
using CM = TSSHCipherMode;
using MK = TSSHMacKind;
using FG = TSSHFixedGroup;

}  // namespace

const std::array<TSSHKexInfo, kSSHKexAlgorithmCount> kSSHKexAlgorithms = {{
    {"diffie-hellman-group-exchange-sha1", H::SHA1, KM::DHGroupExchange, FG::None, -1, true},
    {"diffie-hellman-group1-sha1", H::SHA1, KM::DHFixedGroup, FG::Oakley2, -1, true},
    {"diffie-hellman-group14-sha1", H::SHA1, KM::DHFixedGroup, FG::MODP14, -1, true},
    {"diffie-hellman-group-exchange-sha256", H::SHA256, KM::DHGroupExchange, FG::None, -1, true},
    {"rsa1024-sha1", H::SHA1, KM::RSA, FG::None, -1, false},
    // RFC 4432 hashes this method with SHA-256; it is never offered.
    {"rsa2048-sha256", H::SHA256, KM::RSA, FG::None, -1, false},
    // RFC 5656 on the three NIST prime curves: carried out and offered.
    {"ecdh-sha2-nistp256", H::SHA256, KM::ECDH, FG::None, curveNISTP256, true},
    {"ecdh-sha2-nistp384", H::SHA384, KM::ECDH, FG::None, curveNISTP384, true},
    {"ecdh-sha2-nistp521", H::SHA512, KM::ECDH, FG::None, curveNISTP521, true},
    {"ecdh-sha2-nistk163", H::SHA256, KM::ECDH, FG::None, curveNISTK163, false},
    {"ecdh-sha2-nistp192", H::SHA256, KM::ECDH, FG::None, curveNISTP192, false},
    {"ecdh-sha2-nistp224", H::SHA256, KM::ECDH, FG::None, curveNISTP224, false},
    {"ecdh-sha2-nistk233", H::SHA256, KM::ECDH, FG::None, curveNISTK233, false},
    {"ecdh-sha2-nistb233", H::SHA256, KM::ECDH, FG::None, curveNISTB233, false},
    {"ecdh-sha2-nistk283", H::SHA384, KM::ECDH, FG::None, curveNISTK283, false},
    {"ecdh-sha2-nistk409", H::SHA512, KM::ECDH, FG::None, curveNISTK409, false},
    {"ecdh-sha2-nistb409", H::SHA512, KM::ECDH, FG::None, curveNISTB409, false},
    {"ecdh-sha2-nistt571", H::SHA512, KM::ECDH, FG::None, curveNISTK571, false},
    {"ecdh-sha2-curve25519", H::SHA256, KM::ECDH, FG::None, curveCurve25519, false},
    {"curve25519-sha256@libssh.org", H::SHA256, KM::Curve25519, FG::None, -1, true},
    {"gss-gex-sha1-", H::SHA1, KM::GSS, FG::None, -1, false},
    {"gss-group1-sha1-", H::SHA1, KM::GSS, FG::Oakley2, -1, false},
    {"gss-group14-sha1-", H::SHA1, KM::GSS, FG::MODP14, -1, false},
    // Additions beyond the original table set.
    {"curve25519-sha256", H::SHA256, KM::Curve25519, FG::None, -1, true},     // RFC 8731
    {"diffie-hellman-group16-sha512", H::SHA512, KM::DHFixedGroup, FG::MODP16, -1, true},  // RFC 8268
    {"diffie-hellman-group18-sha512", H::SHA512, KM::DHFixedGroup, FG::MODP18, -1, true},  // RFC 8268
    {"diffie-hellman-group14-sha256", H::SHA256, KM::DHFixedGroup, FG::MODP14, -1, true},  // RFC 8268
}};

const std::array<TSSHKexAlgorithm, 12> kSSHKexOfferOrder = {
    kexCurve25519SHA256, kexCurve25519SHA256LibSSH, kexECDHNISTP256,        kexECDHNISTP384,
    kexECDHNISTP521,     kexDHGroup16SHA512,        kexDHGroup18SHA512,     kexDHGroup14SHA256,
    kexDHGroupExchangeSHA1, kexDHGroup1SHA1,        kexDHGroup14SHA1,       kexDHGroupExchangeSHA256,
};

const std::array<TSSHPublicKeyInfo, kSSHPublicKeyAlgorithmCount> kSSHPublicKeyAlgorithms = {{
    {"ssh-dss", -1},
    {"ssh-rsa", -1},
    {"x509v3-sign-rsa", -1},
    {"x509v3-sign-dss", -1},
    {"spki-sign-rsa", -1},
    {"spki-sign-dss", -1},
    {"pgp-sign-rsa", -1},
    {"pgp-sign-dss", -1},
    {"ecdsa-sha2-nistp256", curveNISTP256},
    {"ecdsa-sha2-nistp384", curveNISTP384},
    {"ecdsa-sha2-nistp521", curveNISTP521},
    {"ecdsa-sha2-nistk163", curveNISTK163},
    {"ecdsa-sha2-nistp192", curveNISTP192},
    {"ecdsa-sha2-nistp224", curveNISTP224},
    {"ecdsa-sha2-nistk233", curveNISTK233},
    {"ecdsa-sha2-nistb233", curveNISTB233},
    {"ecdsa-sha2-nistk283", curveNISTK283},
    {"ecdsa-sha2-nistk409", curveNISTK409},
    {"ecdsa-sha2-nistb409", curveNISTB409},
    {"ecdsa-sha2-nistt571", curveNISTK571},
    {"ecdsa-sha2-curve25519", curveCurve25519},
    // Additions beyond the original table set (RFC 8332): an RSA key signing
    // with SHA-256 or SHA-512.
    {"rsa-sha2-256", -1},
    {"rsa-sha2-512", -1},
}};

const std::array<TSSHEncryptionInfo, kSSHEncryptionAlgorithmCount> kSSHEncryptionAlgorithms = {{
    {"3des-cbc", CP::TripleDES, CM::CBC, 24, 8, 0, 0, false},
    {"blowfish-cbc", CP::Blowfish, CM::CBC, 16, 8, 0, 0, false},
    {"twofish256-cbc", CP::Twofish, CM::CBC, 32, 16, 0, 0, false},
    {"twofish192-cbc", CP::Twofish, CM::CBC, 24, 16, 0, 0, false},
    {"twofish128-cbc", CP::Twofish, CM::CBC, 16, 16, 0, 0, false},
    {"aes256-cbc", CP::AES, CM::CBC, 32, 16, 0, 0, false},
    {"aes192-cbc", CP::AES, CM::CBC, 24, 16, 0, 0, false},
    {"aes128-cbc", CP::AES, CM::CBC, 16, 16, 0, 0, false},
    {"serpent256-cbc", CP::Serpent, CM::CBC, 32, 16, 0, 0, false},
    {"serpent192-cbc", CP::Serpent, CM::CBC, 24, 16, 0, 0, false},
    {"serpent128-cbc", CP::Serpent, CM::CBC, 16, 16, 0, 0, false},
    {"arcfour", CP::RC4, CM::Stream, 16, 8, 0, 0, false},
    {"idea-cbc", CP::IDEA, CM::CBC, 16, 8, 0, 0, false},
    {"cast128-cbc", CP::CAST128, CM::CBC, 16, 8, 0, 0, false},
    {"none", CP::None, CM::None, 0, 0, 0, 0, false},
    {"des-cbc", CP::DES, CM::CBC, 8, 8, 0, 0, false},
    {"aes128-ctr", CP::AES, CM::CTR, 16, 16, 0, 0, false},
    {"aes192-ctr", CP::AES, CM::CTR, 24, 16, 0, 0, false},
    {"aes256-ctr", CP::AES, CM::CTR, 32, 16, 0, 0, false},
    {"3des-ctr", CP::TripleDES, CM::CTR, 24, 8, 0, 0, false},
    {"blowfish-ctr", CP::Blowfish, CM::CTR, 32, 8, 0, 0, false},  // RFC 4344: a 256-bit key
    {"twofish128-ctr", CP::Twofish, CM::CTR, 16, 16, 0, 0, false},
    {"twofish192-ctr", CP::Twofish, CM::CTR, 24, 16, 0, 0, false},
    {"twofish256-ctr", CP::Twofish, CM::CTR, 32, 16, 0, 0, false},
    {"serpent128-ctr", CP::Serpent, CM::CTR, 16, 16, 0, 0, false},
    {"serpent192-ctr", CP::Serpent, CM::CTR, 24, 16, 0, 0, false},
    {"serpent256-ctr", CP::Serpent, CM::CTR, 32, 16, 0, 0, false},
    {"idea-ctr", CP::IDEA, CM::CTR, 16, 8, 0, 0, false},
    {"cast128-ctr", CP::CAST128, CM::CTR, 16, 8, 0, 0, false},
    {"arcfour128", CP::RC4, CM::Stream, 16, 8, 1536, 0, false},
    {"arcfour256", CP::RC4, CM::Stream, 32, 8, 1536, 0, false},
    {"aes128-gcm", CP::AES, CM::GCM, 16, 16, 0, 16, false},
    {"aes256-gcm", CP::AES, CM::GCM, 32, 16, 0, 16, false},
    {"aes128-gcm@openssh.com", CP::AES, CM::GCM, 16, 16, 0, 16, false},
    {"aes256-gcm@openssh.com", CP::AES, CM::GCM, 32, 16, 0, 16, false},
    {"chacha20-poly1305", CP::ChaCha20, CM::ChaCha20Poly1305, 64, 8, 0, 16, false},
    {"chacha20-poly1305@openssh.com", CP::ChaCha20, CM::ChaCha20Poly1305, 64, 8, 0, 16, true},
}};

const std::array<TSSHMacInfo, kSSHMacAlgorithmCount> kSSHMacAlgorithms = {{
    {"hmac-sha1", MK::HMAC, H::SHA1, 20, 20},
    {"hmac-sha1-96", MK::HMAC, H::SHA1, 20, 12},
    {"hmac-md5", MK::HMAC, H::MD5, 16, 16},
    {"hmac-md5-96", MK::HMAC, H::MD5, 16, 12},
    {"none", MK::None, H::None, 0, 0},
    {"hmac-ripemd160", MK::HMAC, H::RIPEMD160, 20, 20},
    {"hmac-ripemd", MK::HMAC, H::RIPEMD160, 20, 20},
    {"hmac-ripemd160@openssh.com", MK::HMAC, H::RIPEMD160, 20, 20},
    {"user@example.com", MK::HMAC, H::SHA256, 32, 32},
    {"user@example.com", MK::HMAC, H::SHA256, 32, 12},
    {"umac-32@openssh.com", MK::UMAC, H::None, 16, 4},
    {"umac-64@openssh.com", MK::UMAC, H::None, 16, 8},
    {"umac-96@openssh.com", MK::UMAC, H::None, 16, 12},
    {"umac-128@openssh.com", MK::UMAC, H::None, 16, 16},
    {"hmac-sha2-256", MK::HMAC, H::SHA256, 32, 32},
    {"hmac-sha2-512", MK::HMAC, H::SHA512, 64, 64},
    {"aes128-gcm", MK::AEAD, H::None, 16, 16},
    {"aes256-gcm", MK::AEAD, H::None, 16, 16},
    {"chacha20-poly1305@openssh.com", MK::AEAD, H::None, 32, 16},
}};

const std::array<TSSHCompressionInfo, kSSHCompressionAlgorithmCount> kSSHCompressionAlgorithms = {{
    {"none"},
    {"zlib"},
    {"zlib@openssh.com"},
}};

const std::array<TSSHCurveInfo, kSSHCurveCount> kSSHCurves = {{
    {"nistp256", "1.2.840.10045.3.1.7", 32, 256, H::SHA256},
    {"nistp384", "1.3.132.0.34", 48, 384, H::SHA384},
    {"nistp521", "1.3.132.0.35", 66, 521, H::SHA512},
    {"nistk163", "1.3.132.0.1", 21, 163, H::SHA256},
    {"nistp192", "1.2.840.10045.3.1.1", 24, 192, H::SHA256},
    {"nistp224", "1.3.132.0.33", 28, 224, H::SHA256},
    {"nistk233", "1.3.132.0.26", 30, 233, H::SHA256},
    {"nistb233", "1.3.132.0.27", 30, 233, H::SHA256},
    {"nistk283", "1.3.132.0.16", 36, 283, H::SHA384},
    {"nistk409", "1.3.132.0.36", 52, 409, H::SHA512},
    {"nistb409", "1.3.132.0.37", 52, 409, H::SHA512},
    {"nistk571", "1.3.132.0.38", 72, 571, H::SHA512},
    {"curve25519", "1.3.101.110", 32, 255, H::SHA256},
}};

size_t SSHHashSize(TSSHHashAlgorithm hash) {
    switch (hash) {
        case H::MD5: return 16;
        case H::SHA1: return 20;
        case H::RIPEMD160: return 20;
        case H::SHA256: return 32;
        case H::SHA384: return 48;
        case H::SHA512: return 64;
        case H::None: break;
    }
    return 0;
}

namespace {

template <typename Flags>
Flags allOn() {
    Flags f;
    f.fill(true);
    return f;
}

template <typename Index, typename Table>
std::optional<Index> findByName(const Table& table, std::string_view name) {
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].Name == name) return static_cast<Index>(i);
    return std::nullopt;
}

template <typename Table, typename Flags, typename Pred>
std::string joinEnabled(const Table& table, const Flags& flags, Pred extra, bool descending = false) {
    std::string out;
    const size_t n = table.size();
    for (size_t k = 0; k < n; ++k) {
        size_t i = descending ? n - 1 - k : k;
        if (!flags[i] || !extra(i)) continue;
        if (!out.empty()) out += ',';
        out.append(table[i].Name);
    }
    return out;
}

std::vector<uint8_t> asSSHString(const std::string& text) {
    TWireWriter w(text.size() + 4);
    w.WriteString(std::string_view(text));
    return w.Take();
}

const auto kAlways = [](size_t) { return true; };

}  // namespace

TSSHKexFlags DefaultKexFlags() {
    TSSHKexFlags f{};
    for (size_t i = 0; i < f.size(); ++i) f[i] = kSSHKexAlgorithms[i].DefaultEnabled;
    return f;
}
TSSHPublicKeyFlags DefaultPublicKeyFlags() { return allOn<TSSHPublicKeyFlags>(); }
TSSHEncryptionFlags DefaultEncryptionFlags() { return allOn<TSSHEncryptionFlags>(); }
bool IsStandInMac(int index) {
    return index >= 0 && index < kSSHMacAlgorithmCount && kSSHMacAlgorithms[size_t(index)].Name == kSSHStandInName;
}

TSSHMacFlags DefaultMacFlags() {
    TSSHMacFlags f{};
    for (size_t i = 0; i < f.size(); ++i) f[i] = !IsStandInMac(int(i));
    return f;
}
TSSHCompressionFlags DefaultCompressionFlags() { return allOn<TSSHCompressionFlags>(); }

std::optional<TSSHKexAlgorithm> FindKexAlgorithm(std::string_view name) {
    return findByName<TSSHKexAlgorithm>(kSSHKexAlgorithms, name);
}
std::optional<TSSHPublicKeyAlgorithm> FindPublicKeyAlgorithm(std::string_view name) {
    return findByName<TSSHPublicKeyAlgorithm>(kSSHPublicKeyAlgorithms, name);
}
std::optional<TSSHEncryptionAlgorithm> FindEncryptionAlgorithm(std::string_view name) {
    return findByName<TSSHEncryptionAlgorithm>(kSSHEncryptionAlgorithms, name);
}
std::optional<TSSHMacAlgorithm> FindMacAlgorithm(std::string_view name) {
    return findByName<TSSHMacAlgorithm>(kSSHMacAlgorithms, name);
}
std::optional<TSSHCompressionAlgorithm> FindCompressionAlgorithm(std::string_view name) {
    return findByName<TSSHCompressionAlgorithm>(kSSHCompressionAlgorithms, name);
}
std::optional<TSSHCurve> FindCurve(std::string_view curveName) {
    return findByName<TSSHCurve>(kSSHCurves, curveName);
}
std::optional<TSSHCurve> FindCurveByOID(std::string_view oid) {
    for (size_t i = 0; i < kSSHCurves.size(); ++i)
        if (kSSHCurves[i].OID == oid) return static_cast<TSSHCurve>(i);
    return std::nullopt;
}

uint32_t CipherKeySize(int cipher) {
    return cipher >= 0 && cipher < kSSHEncryptionAlgorithmCount ? kSSHEncryptionAlgorithms[cipher].KeySize : 0;
}
uint32_t CipherIVSize(int cipher) {
    return cipher >= 0 && cipher < kSSHEncryptionAlgorithmCount ? kSSHEncryptionAlgorithms[cipher].IVSize : 0;
}
uint32_t CipherBlockSize(int cipher) {
    uint32_t iv = CipherIVSize(cipher);
    return iv < 8 ? 8 : iv;
}
bool CipherIsAEAD(int cipher) { return cipher >= encAES128GCM && cipher <= encChaCha20Poly1305OpenSSH; }
uint32_t MacKeySize(int mac) {
    return mac >= 0 && mac < kSSHMacAlgorithmCount ? kSSHMacAlgorithms[mac].KeySize : 0;
}
uint32_t MacOutSize(int mac) {
    return mac >= 0 && mac < kSSHMacAlgorithmCount ? kSSHMacAlgorithms[mac].OutSize : 0;
}
std::string_view CurveName(int curve) {
    return curve >= 0 && curve < kSSHCurveCount ? kSSHCurves[curve].Name : std::string_view();
}
std::string ECDSAAlgorithmName(int curve) {
    if (curve < 0 || curve >= kSSHCurveCount) return {};
    return "ecdsa-sha2-" + std::string(kSSHCurves[curve].Name);
}

std::optional<TSSHMacAlgorithm> AEADMacForCipher(TSSHEncryptionAlgorithm cipher) {
    switch (cipher) {
        case encAES128GCM:
        case encAES128GCMOpenSSH: return macAES128GCM;
        case encAES256GCM:
        case encAES256GCMOpenSSH: return macAES256GCM;
        case encChaCha20Poly1305:
        case encChaCha20Poly1305OpenSSH: return macChaCha20Poly1305;
        default: return std::nullopt;
    }
}

std::string KexNameList(const TSSHKexFlags& flags) {
    std::string out;
    auto add = [&](size_t i) {
        if (!flags[i]) return;
        if (!out.empty()) out += ',';
        out.append(kSSHKexAlgorithms[i].Name);
    };
    for (TSSHKexAlgorithm i : kSSHKexOfferOrder) add(size_t(i));
    for (size_t i = 0; i < kSSHKexAlgorithms.size(); ++i)
        if (std::find(kSSHKexOfferOrder.begin(), kSSHKexOfferOrder.end(), TSSHKexAlgorithm(i)) ==
            kSSHKexOfferOrder.end())
            add(i);
    return out;
}

std::string PublicKeyNameList(const TSSHPublicKeyFlags& flags, const TSSHHostKeyAvailability& available) {
    std::string out;
    auto add = [&](size_t i) {
        if (!flags[i] || !available || !available(static_cast<TSSHPublicKeyAlgorithm>(i))) return;
        if (!out.empty()) out += ',';
        out.append(kSSHPublicKeyAlgorithms[i].Name);
    };
    // The SHA-2 signatures of an RSA key come right before "ssh-rsa".
    for (size_t i = 0; i < kSSHPublicKeyAlgorithms.size(); ++i) {
        if (i == pkRSASHA256 || i == pkRSASHA512) continue;
        if (i == pkRSA) {
            add(pkRSASHA512);
            add(pkRSASHA256);
        }
        add(i);
    }
    return out;
}

std::string EncryptionNameList(const TSSHEncryptionFlags& flags) {
    return joinEnabled(kSSHEncryptionAlgorithms, flags, kAlways);
}

std::string MacNameList(const TSSHMacFlags& flags) {
    return joinEnabled(kSSHMacAlgorithms, flags, [](size_t i) { return !IsStandInMac(int(i)); });
}

std::string CompressionNameList(const TSSHCompressionFlags& flags, bool forceCompression) {
    return joinEnabled(kSSHCompressionAlgorithms, flags, kAlways, forceCompression);
}

std::vector<uint8_t> BuildKexNameList(const TSSHKexFlags& flags) { return asSSHString(KexNameList(flags)); }
std::vector<uint8_t> BuildPublicKeyNameList(const TSSHPublicKeyFlags& flags,
                                            const TSSHHostKeyAvailability& available) {
    return asSSHString(PublicKeyNameList(flags, available));
}
std::vector<uint8_t> BuildEncryptionNameList(const TSSHEncryptionFlags& flags) {
    return asSSHString(EncryptionNameList(flags));
}
std::vector<uint8_t> BuildMacNameList(const TSSHMacFlags& flags) { return asSSHString(MacNameList(flags)); }
std::vector<uint8_t> BuildCompressionNameList(const TSSHCompressionFlags& flags, bool forceCompression) {
    return asSSHString(CompressionNameList(flags, forceCompression));
}
std::vector<uint8_t> BuildLanguageNameList() { return asSSHString(std::string()); }

const std::string_view kSSHOakleyGroup2PrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
    "FFFFFFFFFFFFFFFF";

const std::string_view kSSHMODPGroup14PrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3D"
    "C2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D"
    "670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9"
    "DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

const std::string_view kSSHMODPGroup16PrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3D"
    "C2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D"
    "670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9"
    "DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64"
    "ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6B"
    "F12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB31"
    "43DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA"
    "2583E9CA2AD44CE8DBBBC2DB04DE8EF92E8EFC141FBECAA6"
    "287C59474E6BC05D99B2964FA090C3A2233BA186515BE7ED"
    "1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199"
    "FFFFFFFFFFFFFFFF";

const std::string_view kSSHMODPGroup18PrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3D"
    "C2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D"
    "670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9"
    "DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64"
    "ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6B"
    "F12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB31"
    "43DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA"
    "2583E9CA2AD44CE8DBBBC2DB04DE8EF92E8EFC141FBECAA6"
    "287C59474E6BC05D99B2964FA090C3A2233BA186515BE7ED"
    "1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934028492"
    "36C3FAB4D27C7026C1D4DCB2602646DEC9751E763DBA37BD"
    "F8FF9406AD9E530EE5DB382F413001AEB06A53ED9027D831"
    "179727B0865A8918DA3EDBEBCF9B14ED44CE6CBACED4BB1B"
    "DB7F1447E6CC254B332051512BD7AF426FB8F401378CD2BF"
    "5983CA01C64B92ECF032EA15D1721D03F482D7CE6E74FEF6"
    "D55E702F46980C82B5A84031900B1C9E59E7C97FBEC7E8F3"
    "23A97A7E36CC88BE0F1D45B7FF585AC54BD407B22B4154AA"
    "CC8F6D7EBF48E1D814CC5ED20F8037E0A79715EEF29BE328"
    "06A1D58BB7C5DA76F550AA3D8A1FBFF0EB19CCB1A313D55C"
    "DA56C9EC2EF29632387FE8D76E3C0468043E8F663F4860EE"
    "12BF2D5B0B7474D6E694F91E6DBE115974A3926F12FEE5E4"
    "38777CB6A932DF8CD8BEC4D073B931BA3BC832B68D9DD300"
    "741FA7BF8AFC47ED2576F6936BA424663AAB639C5AE4F568"
    "3423B4742BF1C978238F16CBE39D652DE3FDB8BEFC848AD9"
    "22222E04A4037C0713EB57A81A23F0C73473FC646CEA306B"
    "4BCBC8862F8385DDFA9D4B7FA2C087E879683303ED5BDD3A"
    "062B3CF5B3A278A66D2A13F83F44F82DDF310EE074AB6A36"
    "4597E899A0255DC164F31CC50846851DF9AB48195DED7EA1"
    "B1D510BD7EE74D73FAF36BC31ECFA268359046F4EB879F92"
    "4009438B481C6CD7889A002ED5EE382BC9190DA6FC026E47"
    "9558E4475677E9AA9E3050E2765694DFC81F56E880B96E71"
    "60C980DD98EDD3DFFFFFFFFFFFFFFFFF";

std::string_view FixedGroupPrimeHex(TSSHFixedGroup group) {
    switch (group) {
        case FG::Oakley2: return kSSHOakleyGroup2PrimeHex;
        case FG::MODP14: return kSSHMODPGroup14PrimeHex;
        case FG::MODP16: return kSSHMODPGroup16PrimeHex;
        case FG::MODP18: return kSSHMODPGroup18PrimeHex;
        case FG::None: break;
    }
    return {};
}

}  // namespace pellbox

#include "ssh/keys/SSHKeys.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "crypto/Ed25519Crypto.h"
#include "crypto/HashFunction.h"
#include "crypto/PublicKeyCrypto.h"
#include "crypto/TextEncoding.h"
#include "ssh/keys/SSHKeyCodec.h"
#include "ssh/keys/SSHKeyFormats.h"

namespace pellbox {

using keycodec::Bytes;
using keycodec::Normalize;
namespace kf = keyformats;

namespace {

// Answers the two-call buffer protocol for `data`.
int fillBuffer(std::span<const uint8_t> data, uint8_t* buffer, size_t& size) {
    if (size < data.size() || (!buffer && !data.empty())) {
        size = data.size();
        return kSSHKeyBufferTooSmall;
    }
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    size = data.size();
    return kSSHKeyOK;
}

// Reads a whole file; false when it cannot be opened or is too large.
bool readFile(const std::filesystem::path& path, Bytes& out, bool& tooLarge) {
    tooLarge = false;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    auto length = in.tellg();
    if (length < 0) return false;
    if (static_cast<uint64_t>(length) > kf::kMaxFileSize) {
        tooLarge = true;
        return true;
    }
    in.seekg(0, std::ios::beg);
    out.resize(static_cast<size_t>(length));
    if (length > 0 && !in.read(reinterpret_cast<char*>(out.data()), length)) return false;
    return true;
}

// Reads a key file: kSSHKeyFileError when it cannot be read, `tooLargeRc`
// when it is larger than any key file.
int readKeyFile(const std::filesystem::path& path, Bytes& out, int tooLargeRc) {
    bool tooLarge = false;
    if (!readFile(path, out, tooLarge)) return kSSHKeyFileError;
    return tooLarge ? tooLargeRc : kSSHKeyOK;
}

// Writes a whole file (created or truncated); private files are made
// readable by the owner only before anything is written into them.
bool writeFile(const std::filesystem::path& path, std::span<const uint8_t> data, bool ownerOnly) {
    {
        std::ofstream create(path, std::ios::binary | std::ios::trunc);
        if (!create) return false;
    }
    if (ownerOnly) {
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, ec);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.flush();
    return static_cast<bool>(out);
}

bool startsWith(std::span<const uint8_t> data, std::string_view prefix) {
    return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view asText(std::span<const uint8_t> data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

std::string SSHFingerprintString(std::span<const uint8_t> digest) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 3);
    for (size_t i = 0; i < digest.size(); ++i) {
        if (i) out += ':';
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

TSSHKey::TSSHKey() = default;
TSSHKey::~TSSHKey() { ClearNumbers(); }

// ---- state helpers ------------------------------------------------------------------

void TSSHKey::ClearNumbers() {
    for (auto* b : {&FKeyBlob, &FRSAPrivateExponent, &FDSSX, &FECCD}) keycodec::Wipe(*b);
    for (auto* b : {&FPublicKeyBlob, &FRSAPublicExponent, &FRSAPublicModulus, &FDSSP, &FDSSQ, &FDSSG, &FDSSY,
                    &FECCQX, &FECCQY, &FEd25519Public, &FSSHKeyBlob})
        b->clear();
}

void TSSHKey::DropKey() {
    ClearNumbers();
    FKeyMaterial.reset();
    FIsPrivate = false;
    FAlgorithm = kSSHKeyAlgorithmNone;
}

int TSSHKey::FinishLoad(int rc, const TParts& parts, TSSHKeyFormat format, bool isPublic) {
    if (rc != kSSHKeyOK) {
        // A failed load leaves no usable key behind.
        DropKey();
        FIsPublic = false;
        return rc;
    }
    FIsPublic = isPublic;
    FKeyFormat = format;
    FComment = parts.Comment;
    FSubject = parts.Subject;
    FHeaders = parts.Headers;
    return kSSHKeyOK;
}

bool TSSHKey::Install(const TParts& parts, bool isPrivate) {
    DropKey();
    if (isPrivate ? !parts.HasPrivate() : !parts.HasPublic()) return false;
    FAlgorithm = parts.Algorithm;
    switch (parts.Algorithm) {
        case kSSHKeyAlgorithmRSA:
            FRSAPublicExponent = Normalize(parts.E);
            FRSAPublicModulus = Normalize(parts.N);
            if (isPrivate) FRSAPrivateExponent = Normalize(parts.D);
            FCurveID = -1;
            break;
        case kSSHKeyAlgorithmDSA:
            FDSSP = Normalize(parts.DsaP);
            FDSSQ = Normalize(parts.DsaQ);
            FDSSG = Normalize(parts.DsaG);
            FDSSY = Normalize(parts.DsaY);
            if (isPrivate) FDSSX = Normalize(parts.DsaX);
            FCurveID = -1;
            break;
        case kSSHKeyAlgorithmEC:
            FCurveID = parts.Curve;
            FECCQX = Normalize(parts.ECQX);
            FECCQY = Normalize(parts.ECQY);
            if (isPrivate) FECCD = Normalize(parts.ECD);
            break;
        case kSSHKeyAlgorithmEd25519:
            FCurveID = -1;
            FEd25519Public = parts.Ed25519Public;
            break;
        default: return false;
    }
    if (isPrivate) FKeyBlob = kf::EncodePrivateDER(parts);
    FSSHKeyBlob = kf::EncodePublicBlob(parts);
    FPublicKeyBlob = kf::EncodeSubjectPublicKeyInfo(parts);
    FIsPrivate = isPrivate;
    RebuildKeyMaterial();
    if (FSSHKeyBlob.empty() || (isPrivate && FKeyBlob.empty())) {
        DropKey();
        return false;
    }
    return true;
}

// The numbers of this key: from the private DER when there is one, else from
// the public number fields.
static bool partsOf(const TSSHKey& key, TSSHKey::TParts& parts) {
    parts = TSSHKey::TParts();
    parts.Comment = key.Comment();
    parts.Subject = key.Subject();
    parts.Headers = key.Headers();
    if (!key.PrivateKeyDER().empty())
        return kf::DecodePrivateDER(key.Algorithm(), key.PrivateKeyDER(), parts) == kSSHKeyOK;
    parts.Algorithm = key.Algorithm();
    switch (key.Algorithm()) {
        case kSSHKeyAlgorithmRSA:
            parts.E = key.RSAPublicExponent();
            parts.N = key.RSAPublicModulus();
            break;
        case kSSHKeyAlgorithmDSA:
            parts.DsaP = key.DSSP();
            parts.DsaQ = key.DSSQ();
            parts.DsaG = key.DSSG();
            parts.DsaY = key.DSSY();
            break;
        case kSSHKeyAlgorithmEC:
            parts.Curve = key.CurveID();
            parts.ECQX = key.ECCQX();
            parts.ECQY = key.ECCQY();
            break;
        case kSSHKeyAlgorithmEd25519:
            parts.Ed25519Public = key.Ed25519PublicKey();
            break;
        default: return false;
    }
    kf::Canonicalize(parts);
    return parts.HasPublic();
}

void TSSHKey::RebuildKeyMaterial() {
    FKeyMaterial.reset();
    TParts parts;
    if (!partsOf(*this, parts)) return;
    try {
        switch (parts.Algorithm) {
            case kSSHKeyAlgorithmRSA: {
                TRSAKeyMaterial m;
                m.N = parts.N, m.E = parts.E, m.D = parts.D, m.P = parts.P, m.Q = parts.Q;
                m.DP = parts.DP, m.DQ = parts.DQ, m.QInv = parts.QInv;
                auto c = std::make_unique<TRSAPublicKeyCrypto>(FCryptoProviderManager);
                c->SetKeyMaterial(m);
                FKeyMaterial = std::move(c);
                break;
            }
            case kSSHKeyAlgorithmDSA: {
                TDSAKeyMaterial m;
                m.P = parts.DsaP, m.Q = parts.DsaQ, m.G = parts.DsaG, m.Y = parts.DsaY, m.X = parts.DsaX;
                auto c = std::make_unique<TDSAPublicKeyCrypto>(FCryptoProviderManager);
                c->SetKeyMaterial(m);
                FKeyMaterial = std::move(c);
                break;
            }
            case kSSHKeyAlgorithmEC: {
                TECKeyMaterial m;
                m.Curve = static_cast<TECCurve>(parts.Curve);
                m.QX = parts.ECQX, m.QY = parts.ECQY, m.D = parts.ECD;
                auto c = std::make_unique<TECDSAPublicKeyCrypto>(FCryptoProviderManager);
                c->SetKeyMaterial(m);
                FKeyMaterial = std::move(c);
                break;
            }
            case kSSHKeyAlgorithmEd25519: {
                TEd25519KeyMaterial m;
                m.Public = parts.Ed25519Public;
                auto c = std::make_unique<TEd25519PublicKeyCrypto>(FCryptoProviderManager);
                c->SetKeyMaterial(m);
                FKeyMaterial = std::move(c);
                break;
            }
            default: break;
        }
        if (FKeyMaterial) FKeyMaterial->SetInputIsHash(true);
    } catch (const EPellboxError&) {
        FKeyMaterial.reset();
    }
}

// ---- generation ---------------------------------------------------------------------

int TSSHKey::Generate(int algorithm, int bits) {
    FHeaders.clear();
    TParts parts;
    switch (algorithm) {
        case kSSHKeyAlgorithmRSA: {
            // Errors of the generator reach the caller.
            TRSAKeyMaterial m = TRSAKeyMaterial::Generate(bits);
            parts.Algorithm = kSSHKeyAlgorithmRSA;
            parts.N = m.N, parts.E = m.E, parts.D = m.D, parts.P = m.P, parts.Q = m.Q;
            parts.DP = m.DP, parts.DQ = m.DQ, parts.QInv = m.QInv;
            break;
        }
        case kSSHKeyAlgorithmDSA: {
            TDSAKeyMaterial m = TDSAKeyMaterial::Generate(bits);
            parts.Algorithm = kSSHKeyAlgorithmDSA;
            parts.DsaP = m.P, parts.DsaQ = m.Q, parts.DsaG = m.G, parts.DsaY = m.Y, parts.DsaX = m.X;
            break;
        }
        case kSSHKeyAlgorithmEC:
            return GenerateEC(bits <= 256 ? curveNISTP256 : bits <= 384 ? curveNISTP384 : curveNISTP521);
        default: return kSSHKeyUnsupportedAlgorithm;
    }
    kf::Canonicalize(parts);
    return Install(parts, true) ? kSSHKeyOK : kSSHKeyWriteError;
}

int TSSHKey::GenerateEC(int curve) {
    FHeaders.clear();
    if (curve < 0 || curve >= kSSHCurveCount) return kSSHKeyUnsupportedAlgorithm;
    TParts parts;
    try {
        TECKeyMaterial m = TECKeyMaterial::Generate(static_cast<TECCurve>(curve));
        parts.Algorithm = kSSHKeyAlgorithmEC;
        parts.Curve = curve;
        parts.ECD = m.D, parts.ECQX = m.QX, parts.ECQY = m.QY;
    } catch (const EPellboxError&) {
        return kSSHKeyWriteError;
    }
    kf::Canonicalize(parts);
    return Install(parts, true) ? kSSHKeyOK : kSSHKeyWriteError;
}

// ---- private-key texts -------------------------------------------------------------

int TSSHKey::LoadPrivateKeyBytes(std::span<const uint8_t> data, std::string_view passphrase) {
    FHeaders.clear();
    FComment.clear();
    FSubject.clear();
    keycodec::Wipe(FKeyBlob);
    keycodec::Wipe(FRSAPrivateExponent);
    keycodec::Wipe(FDSSX);
    keycodec::Wipe(FECCD);
    FKeyMaterial.reset();
    FIsPrivate = false;
    FKeyFormat = TSSHKeyFormat::kfOpenSSH;

    TParts parts;
    TSSHKeyFormat format = TSSHKeyFormat::kfOpenSSH;
    int rc;
    if (data.size() > kf::kMaxFileSize) {
        rc = kSSHKeyInvalidPrivateKey;
    } else if (startsWith(data, "---- B")) {
        rc = kf::ReadIETFPrivate(asText(data), passphrase, parts);
        format = TSSHKeyFormat::kfIETF;
    } else if (data.size() > 23 && startsWith(data, "PuTTY-User-Key-File-2: ")) {
        rc = kf::ReadPuTTY(asText(data), passphrase, parts);
        format = TSSHKeyFormat::kfPuTTY;
    } else if (data.size() > 32 && startsWith(data, "SSH PRIVATE KEY FILE FORMAT 1.1\n")) {
        rc = kf::ReadSSH1Private(data, passphrase, parts);
        format = TSSHKeyFormat::kfSSH1;
    } else {
        rc = kf::ReadPEM(asText(data), passphrase, parts, format);
    }
    if (rc == kSSHKeyOK && !Install(parts, true)) rc = kSSHKeyInvalidPrivateKey;
    // Numbers that do not belong together (a damaged file) are refused
    // rather than used for signing.
    if (rc == kSSHKeyOK && !IsKeyValid()) rc = kSSHKeyInvalidPrivateKey;
    return FinishLoad(rc, parts, format, false);
}

int TSSHKey::LoadPrivateKey(const uint8_t* buffer, size_t size, std::string_view passphrase) {
    if (!buffer && size) return kSSHKeyInvalidPrivateKey;
    return LoadPrivateKeyBytes(std::span<const uint8_t>(buffer, buffer ? size : 0), passphrase);
}

int TSSHKey::LoadPrivateKeyText(std::string_view text, std::string_view passphrase) {
    return LoadPrivateKeyBytes(kf::TextBytes(text), passphrase);
}

int TSSHKey::LoadPrivateKey(const std::filesystem::path& privateKeyFile, std::string_view passphrase) {
    Bytes data;
    if (int rc = readKeyFile(privateKeyFile, data, kSSHKeyInvalidPrivateKey); rc != kSSHKeyOK) return rc;
    int rc = LoadPrivateKeyBytes(data, passphrase);
    keycodec::Wipe(data);
    return rc;
}

int TSSHKey::SavePrivateKeyBytes(Bytes& out, std::string_view passphrase) {
    out.clear();
    if (FKeyBlob.empty()) return kSSHKeyNoPrivateKey;
    TParts parts;
    if (!partsOf(*this, parts)) return kSSHKeyNoPrivateKey;
    std::string text;
    int rc;
    switch (FKeyFormat) {
        case TSSHKeyFormat::kfOpenSSH: rc = kf::WritePEM(parts, passphrase, FKeyProtectionAlgorithm, text); break;
        case TSSHKeyFormat::kfIETF: rc = kf::WriteIETFPrivate(parts, passphrase, text); break;
        case TSSHKeyFormat::kfPuTTY: rc = kf::WritePuTTY(parts, passphrase, text); break;
        case TSSHKeyFormat::kfBinary:
            out = FKeyBlob;
            return kSSHKeyOK;
        case TSSHKeyFormat::kfSSH1: return kf::WriteSSH1Private(parts, passphrase, out);
        case TSSHKeyFormat::kfPKCS8: rc = kf::WritePKCS8(parts, passphrase, text); break;
        default: return kSSHKeyWriteError;
    }
    if (rc == kSSHKeyOK) out.assign(text.begin(), text.end());
    if (!text.empty()) SecureZero(text.data(), text.size());
    return rc;
}

int TSSHKey::SavePrivateKey(uint8_t* buffer, size_t& size, std::string_view passphrase) {
    Bytes out;
    int rc = SavePrivateKeyBytes(out, passphrase);
    if (rc == kSSHKeyOK) rc = fillBuffer(out, buffer, size);
    keycodec::Wipe(out);
    return rc;
}

int TSSHKey::SavePrivateKeyText(std::string& text, std::string_view passphrase) {
    Bytes out;
    int rc = SavePrivateKeyBytes(out, passphrase);
    if (rc == kSSHKeyOK) text.assign(out.begin(), out.end());
    keycodec::Wipe(out);
    return rc;
}

int TSSHKey::SavePrivateKey(const std::filesystem::path& privateKeyFile, std::string_view passphrase) {
    Bytes out;
    int rc = SavePrivateKeyBytes(out, passphrase);
    if (rc == kSSHKeyOK && !writeFile(privateKeyFile, out, true)) rc = kSSHKeyFileError;
    keycodec::Wipe(out);
    return rc;
}

// ---- public-key texts --------------------------------------------------------------

int TSSHKey::LoadPublicKeyBytes(std::span<const uint8_t> data) {
    TParts parts;
    TSSHKeyFormat format = TSSHKeyFormat::kfOpenSSH;
    int rc = data.size() > kf::kMaxFileSize ? kSSHKeyInvalidPublicKey : kf::ReadPublic(asText(data), parts, format);
    if (rc == kSSHKeyOK && !Install(parts, false)) rc = kSSHKeyInvalidPublicKey;
    return FinishLoad(rc, parts, format, true);
}

int TSSHKey::LoadPublicKey(const uint8_t* buffer, size_t size) {
    if (!buffer && size) return kSSHKeyInvalidPublicKey;
    return LoadPublicKeyBytes(std::span<const uint8_t>(buffer, buffer ? size : 0));
}

int TSSHKey::LoadPublicKeyText(std::string_view text) { return LoadPublicKeyBytes(kf::TextBytes(text)); }

int TSSHKey::LoadPublicKey(const std::filesystem::path& publicKeyFile) {
    Bytes data;
    if (int rc = readKeyFile(publicKeyFile, data, kSSHKeyInvalidPublicKey); rc != kSSHKeyOK) return rc;
    return LoadPublicKeyBytes(data);
}

int TSSHKey::SavePublicKeyBytes(Bytes& out, TEOLMarker eol) {
    out.clear();
    TParts parts;
    if (!partsOf(*this, parts)) return kSSHKeyWriteError;
    std::string text;
    switch (FKeyFormat) {
        case TSSHKeyFormat::kfOpenSSH:
        case TSSHKeyFormat::kfPKCS8: text = kf::WriteOpenSSHPublic(parts); break;
        case TSSHKeyFormat::kfIETF:
        case TSSHKeyFormat::kfPuTTY: text = kf::WriteRFC4716Public(parts, kf::EOLText(eol)); break;
        case TSSHKeyFormat::kfSSH1: {
            int rc = kf::WriteSSH1Public(parts, text);
            if (rc != kSSHKeyOK) return rc;
            break;
        }
        default: return kSSHKeyUnsupportedAlgorithm;
    }
    if (text.empty()) return kSSHKeyWriteError;
    out.assign(text.begin(), text.end());
    return kSSHKeyOK;
}

int TSSHKey::SavePublicKey(uint8_t* buffer, size_t& size, TEOLMarker eol) {
    Bytes out;
    int rc = SavePublicKeyBytes(out, eol);
    return rc == kSSHKeyOK ? fillBuffer(out, buffer, size) : rc;
}

int TSSHKey::SavePublicKeyText(std::string& text, TEOLMarker eol) {
    Bytes out;
    int rc = SavePublicKeyBytes(out, eol);
    if (rc == kSSHKeyOK) text.assign(out.begin(), out.end());
    return rc;
}

int TSSHKey::SavePublicKey(const std::filesystem::path& publicKeyFile, TEOLMarker eol) {
    Bytes out;
    int rc = SavePublicKeyBytes(out, eol);
    if (rc == kSSHKeyOK && !writeFile(publicKeyFile, out, false)) rc = kSSHKeyFileError;
    return rc;
}

// ---- blob ----------------------------------------------------------------------------

int TSSHKey::LoadPublicKeyFromBlob(std::string_view algName, const uint8_t* buffer, size_t size) {
    if (!buffer && size) return kSSHKeyInvalidPublicKey;
    TParts parts;
    int rc = kf::DecodePublicBlob(algName, std::span<const uint8_t>(buffer, buffer ? size : 0), parts);
    if (rc != kSSHKeyOK) return rc;
    if (!Install(parts, false)) return kSSHKeyInvalidPublicKey;
    FIsPublic = true;
    return kSSHKeyOK;
}

int TSSHKey::SavePublicKeyToBlob(std::string& algName, uint8_t* buffer, size_t& size) const {
    if (FSSHKeyBlob.empty()) return kSSHKeyWriteError;
    algName = AlgorithmName();
    return fillBuffer(FSSHKeyBlob, buffer, size);
}

std::string TSSHKey::AlgorithmName() const {
    switch (FAlgorithm) {
        case kSSHKeyAlgorithmRSA: return "ssh-rsa";
        case kSSHKeyAlgorithmDSA: return "ssh-dss";
        case kSSHKeyAlgorithmEC: return ECDSAAlgorithmName(FCurveID);
        case kSSHKeyAlgorithmEd25519: return kEd25519AlgorithmName;
        default: return {};
    }
}

// ---- signature ---------------------------------------------------------------------------

TSSHHashAlgorithm TSSHKey::SignatureHashAlgorithm() const {
    if (FAlgorithm == kSSHKeyAlgorithmEC && FCurveID >= 0 && FCurveID < kSSHCurveCount)
        return kSSHCurves[FCurveID].SignatureHash;
    return TSSHHashAlgorithm::SHA1;
}

std::vector<uint8_t> TSSHKey::SignExchangeHash(std::span<const uint8_t> exchangeHash,
                                               std::optional<TSSHHashAlgorithm> rsaHash,
                                               std::string_view rsaName) const {
    if (FKeyBlob.empty()) return {};
    TParts parts;
    if (kf::DecodePrivateDER(FAlgorithm, FKeyBlob, parts) != kSSHKeyOK) return {};
    TSSHHashAlgorithm hash = SignatureHashAlgorithm();
    if (FAlgorithm == kSSHKeyAlgorithmRSA && rsaHash && *rsaHash != TSSHHashAlgorithm::None) hash = *rsaHash;
    return kf::SignExchangeHash(parts, exchangeHash, hash, rsaName);
}

// ---- object operations ---------------------------------------------------------------------

void TSSHKey::SetKeyMaterial(std::unique_ptr<TPublicKeyCrypto> owned) {
    if (!owned) {
        FKeyMaterial.reset();
        return;
    }
    TParts parts;
    if (auto* rsa = dynamic_cast<TRSAPublicKeyCrypto*>(owned.get())) {
        const auto& m = rsa->KeyMaterial();
        parts.Algorithm = kSSHKeyAlgorithmRSA;
        parts.N = m.N, parts.E = m.E, parts.D = m.D, parts.P = m.P, parts.Q = m.Q;
        parts.DP = m.DP, parts.DQ = m.DQ, parts.QInv = m.QInv;
        if (!parts.D.empty() && !parts.P.empty() && !parts.Q.empty() &&
            (parts.DP.empty() || parts.DQ.empty() || parts.QInv.empty()))
            kf::CompleteRSA(parts);
    } else if (auto* dsa = dynamic_cast<TDSAPublicKeyCrypto*>(owned.get())) {
        const auto& m = dsa->KeyMaterial();
        parts.Algorithm = kSSHKeyAlgorithmDSA;
        parts.DsaP = m.P, parts.DsaQ = m.Q, parts.DsaG = m.G, parts.DsaY = m.Y, parts.DsaX = m.X;
    } else if (auto* ec = dynamic_cast<TECDSAPublicKeyCrypto*>(owned.get())) {
        const auto& m = ec->KeyMaterial();
        parts.Algorithm = kSSHKeyAlgorithmEC;
        parts.Curve = static_cast<int>(m.Curve);
        parts.ECD = m.D, parts.ECQX = m.QX, parts.ECQY = m.QY;
    } else if (auto* ed = dynamic_cast<TEd25519PublicKeyCrypto*>(owned.get())) {
        // Only the public half: no file format here carries an Ed25519 private key.
        parts.Algorithm = kSSHKeyAlgorithmEd25519;
        parts.Ed25519Public = ed->KeyMaterial().Public;
    }
    kf::Canonicalize(parts);
    parts.Comment = FComment;
    bool priv = parts.HasPrivate();
    if (Install(parts, priv)) {
        FIsPublic = !priv;
        owned->SetInputIsHash(true);
        FKeyMaterial = std::move(owned);
    }
}

void TSSHKey::Copy(TSSHKey& destination) const {
    TSSHKey* dest = &destination;
    if (dest != this) {
        dest->FAlgorithm = FAlgorithm;
        dest->FKeyBlob = FKeyBlob;
        dest->FPublicKeyBlob = FPublicKeyBlob;
        dest->FIsPrivate = FIsPrivate;
        dest->FIsPublic = FIsPublic;
        dest->FComment = FComment;
        dest->FSubject = FSubject;
        dest->FHeaders = FHeaders;
        dest->FKeyFormat = FKeyFormat;
        dest->FRSAPublicExponent = FRSAPublicExponent;
        dest->FRSAPrivateExponent = FRSAPrivateExponent;
        dest->FRSAPublicModulus = FRSAPublicModulus;
        dest->FDSSP = FDSSP;
        dest->FDSSQ = FDSSQ;
        dest->FDSSG = FDSSG;
        dest->FDSSY = FDSSY;
        dest->FDSSX = FDSSX;
        dest->FCurveID = FCurveID;
        dest->FECCD = FECCD;
        dest->FECCQX = FECCQX;
        dest->FECCQY = FECCQY;
        dest->FEd25519Public = FEd25519Public;
        dest->FSSHKeyBlob = FSSHKeyBlob;
        dest->FKeyProtectionAlgorithm = FKeyProtectionAlgorithm;
        dest->FUsePlatformKeyGeneration = FUsePlatformKeyGeneration;
        dest->FCryptoProviderManager = FCryptoProviderManager;
        // The signing object is rebuilt from the copied numbers (a deep copy).
        if (FKeyMaterial)
            dest->RebuildKeyMaterial();
        else
            dest->FKeyMaterial.reset();
    }
}

std::unique_ptr<TSSHKey> TSSHKey::Clone() const {
    auto out = CreateObjectInstance();
    Copy(*out);
    return out;
}

std::unique_ptr<TSSHKey> TSSHKey::CreateObjectInstance() const { return std::make_unique<TSSHKey>(); }

void TSSHKey::Clear() {
    FAlgorithm = kSSHKeyAlgorithmNone;
    ClearNumbers();
    FIsPrivate = false;
    FIsPublic = false;
    FComment.clear();
    FSubject.clear();
    FHeaders.clear();
    FKeyFormat = TSSHKeyFormat::kfOpenSSH;
}

bool TSSHKey::IsKeyValid() const {
    TParts parts;
    if (!partsOf(*this, parts)) return false;
    try {
        switch (parts.Algorithm) {
            case kSSHKeyAlgorithmRSA: {
                TRSAKeyMaterial m;
                m.N = parts.N, m.E = parts.E, m.D = parts.D, m.P = parts.P, m.Q = parts.Q;
                m.DP = parts.DP, m.DQ = parts.DQ, m.QInv = parts.QInv;
                return m.IsValid();
            }
            case kSSHKeyAlgorithmDSA: {
                TDSAKeyMaterial m;
                m.P = parts.DsaP, m.Q = parts.DsaQ, m.G = parts.DsaG, m.Y = parts.DsaY, m.X = parts.DsaX;
                return m.IsValid();
            }
            case kSSHKeyAlgorithmEC: {
                TECKeyMaterial m;
                m.Curve = static_cast<TECCurve>(parts.Curve);
                m.QX = parts.ECQX, m.QY = parts.ECQY, m.D = parts.ECD;
                return m.IsValid();
            }
            case kSSHKeyAlgorithmEd25519: {
                TEd25519KeyMaterial m;
                m.Public = parts.Ed25519Public;
                return m.IsValid();
            }
            default: return false;
        }
    } catch (const EPellboxError&) {
        return false;
    }
}

int TSSHKey::Bits() const {
    switch (FAlgorithm) {
        case kSSHKeyAlgorithmRSA: return static_cast<int>(keycodec::BitLength(FRSAPublicModulus));
        case kSSHKeyAlgorithmDSA: return static_cast<int>(keycodec::BitLength(FDSSP));
        case kSSHKeyAlgorithmEC:
            return FCurveID >= 0 && FCurveID < kSSHCurveCount ? static_cast<int>(kSSHCurves[FCurveID].Bits) : 0;
        case kSSHKeyAlgorithmEd25519: return FEd25519Public.empty() ? 0 : 256;
        default: return 0;
    }
}

std::vector<uint8_t> TSSHKey::FingerprintMD5() const {
    if (FSSHKeyBlob.empty()) return {};
    return THashFunction::Hash(THashAlgorithm::haMD5, FSSHKeyBlob);
}

std::vector<uint8_t> TSSHKey::FingerprintSHA1() const {
    if (FSSHKeyBlob.empty()) return {};
    return THashFunction::Hash(THashAlgorithm::haSHA1, FSSHKeyBlob);
}

std::vector<uint8_t> TSSHKey::FingerprintSHA256() const {
    if (FSSHKeyBlob.empty()) return {};
    return THashFunction::Hash(THashAlgorithm::haSHA256, FSSHKeyBlob);
}

std::string TSSHKey::FingerprintMD5String() const { return SSHFingerprintString(FingerprintMD5()); }
std::string TSSHKey::FingerprintSHA1String() const { return SSHFingerprintString(FingerprintSHA1()); }

std::string TSSHKey::FingerprintSHA256String() const { return SSHFingerprintSHA256(FSSHKeyBlob); }

std::string SSHFingerprintSHA256(std::span<const uint8_t> blob) {
    if (blob.empty()) return std::string();
    std::string text = Base64Encode(THashFunction::Hash(THashAlgorithm::haSHA256, blob));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return "SHA256:" + text;
}

}  // namespace pellbox

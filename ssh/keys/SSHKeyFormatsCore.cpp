// Key numbers and their binary encodings: private-key DER, public-key info,
// the SSH public-key blob, and the host-key signature.

#include <algorithm>

#include "crypto/BigInteger.h"
#include "crypto/Ed25519Crypto.h"
#include "crypto/HashFunction.h"
#include "crypto/PublicKeyCrypto.h"
#include "ssh/keys/SSHKeyCodec.h"
#include "ssh/keys/SSHKeyFormats.h"
#include "wire/Wire.h"

namespace pellbox {

using namespace keycodec;

TSSHKey::TParts::~TParts() {
    for (auto* b : {&D, &P, &Q, &DP, &DQ, &QInv, &DsaX, &ECD}) Wipe(*b);
}

bool TSSHKey::TParts::HasPublic() const {
    switch (Algorithm) {
        case kSSHKeyAlgorithmRSA: return !N.empty() && !E.empty();
        case kSSHKeyAlgorithmDSA: return !DsaP.empty() && !DsaQ.empty() && !DsaG.empty() && !DsaY.empty();
        case kSSHKeyAlgorithmEC: return Curve >= 0 && Curve < kSSHCurveCount && !ECQX.empty() && !ECQY.empty();
        case kSSHKeyAlgorithmEd25519: return Ed25519Public.size() == TEd25519KeyMaterial::kKeySize;
        default: return false;
    }
}

bool TSSHKey::TParts::HasPrivate() const {
    if (!HasPublic()) return false;
    switch (Algorithm) {
        case kSSHKeyAlgorithmRSA:
            return !D.empty() && !P.empty() && !Q.empty() && !DP.empty() && !DQ.empty() && !QInv.empty();
        case kSSHKeyAlgorithmDSA: return !DsaX.empty();
        case kSSHKeyAlgorithmEC: return !ECD.empty();
        default: return false;
    }
}

namespace keyformats {

namespace {

const char kOIDRSA[] = "1.2.840.113549.1.1.1";
const char kOIDDSA[] = "1.2.840.10040.4.1";
const char kOIDEC[] = "1.2.840.10045.2.1";
const char kOIDEd25519[] = "1.3.101.112";

THashAlgorithm facadeHash(TSSHHashAlgorithm h) {
    switch (h) {
        case TSSHHashAlgorithm::MD5: return THashAlgorithm::haMD5;
        case TSSHHashAlgorithm::SHA256: return THashAlgorithm::haSHA256;
        case TSSHHashAlgorithm::SHA384: return THashAlgorithm::haSHA384;
        case TSSHHashAlgorithm::SHA512: return THashAlgorithm::haSHA512;
        case TSSHHashAlgorithm::RIPEMD160: return THashAlgorithm::haRIPEMD160;
        case TSSHHashAlgorithm::SHA1:
        case TSSHHashAlgorithm::None: break;
    }
    return THashAlgorithm::haSHA1;
}

size_t fieldBytes(int curve) { return curve >= 0 && curve < kSSHCurveCount ? kSSHCurves[curve].FieldBytes : 0; }

}  // namespace

bool CompleteRSA(TParts& parts) {
    try {
        if (parts.P.empty() || parts.Q.empty() || parts.D.empty()) return false;
        TBigInteger one(1), two(2);
        TBigInteger p = TBigInteger::FromBytes(parts.P), q = TBigInteger::FromBytes(parts.Q);
        TBigInteger d = TBigInteger::FromBytes(parts.D);
        if (p.Compare(two) <= 0 || q.Compare(two) <= 0) return false;
        TBigInteger p1 = p.Subtract(one), q1 = q.Subtract(one);
        parts.DP = d.ModPow(one, p1).ToBytes();
        parts.DQ = d.ModPow(one, q1).ToBytes();
        // p is prime: q^-1 = q^(p-2) mod p.
        parts.QInv = q.ModPow(p.Subtract(two), p).ToBytes();
        return !parts.DP.empty() && !parts.DQ.empty() && !parts.QInv.empty();
    } catch (const EPellboxError&) {
        return false;
    }
}

bool CompleteDSA(TParts& parts) {
    if (!parts.DsaY.empty()) return true;
    try {
        if (parts.DsaP.empty() || parts.DsaG.empty() || parts.DsaX.empty()) return false;
        TBigInteger p = TBigInteger::FromBytes(parts.DsaP);
        if (p.IsZero()) return false;
        parts.DsaY = TBigInteger::FromBytes(parts.DsaG).ModPow(TBigInteger::FromBytes(parts.DsaX), p).ToBytes();
        return !parts.DsaY.empty();
    } catch (const EPellboxError&) {
        return false;
    }
}

void Canonicalize(TParts& parts) {
    for (auto* b : {&parts.N, &parts.E, &parts.D, &parts.P, &parts.Q, &parts.DP, &parts.DQ, &parts.QInv, &parts.DsaP,
                    &parts.DsaQ, &parts.DsaG, &parts.DsaY, &parts.DsaX, &parts.ECD}) {
        Bytes s = StripZeros(*b);
        Wipe(*b);
        *b = std::move(s);
    }
    size_t fb = fieldBytes(parts.Curve);
    if (fb) {
        parts.ECQX = PadLeft(StripZeros(parts.ECQX), fb);
        parts.ECQY = PadLeft(StripZeros(parts.ECQY), fb);
    }
}

// ---- private DER ----------------------------------------------------------------

Bytes EncodePrivateDER(const TParts& k) {
    switch (k.Algorithm) {
        case kSSHKeyAlgorithmRSA:
            return DERSequence({SmallInteger(0), Integer(k.N), Integer(k.E), Integer(k.D), Integer(k.P),
                                  Integer(k.Q), Integer(k.DP), Integer(k.DQ), Integer(k.QInv)});
        case kSSHKeyAlgorithmDSA:
            return DERSequence({SmallInteger(0), Integer(k.DsaP), Integer(k.DsaQ), Integer(k.DsaG),
                                  Integer(k.DsaY), Integer(k.DsaX)});
        case kSSHKeyAlgorithmEC: {
            size_t fb = fieldBytes(k.Curve);
            if (!fb) return {};
            Bytes point{0x04};
            Bytes x = PadLeft(k.ECQX, fb), y = PadLeft(k.ECQY, fb);
            point.insert(point.end(), x.begin(), x.end());
            point.insert(point.end(), y.begin(), y.end());
            Bytes d = PadLeft(k.ECD, fb);
            Bytes out = DERSequence({SmallInteger(1), OctetString(d),
                                       DERSequence({ObjectId(kSSHCurves[k.Curve].OID)}, der::CONTEXT0),
                                       DERSequence({BitString(point)}, der::CONTEXT1)});
            Wipe(d);
            return out;
        }
        default: return {};
    }
}

int DecodePrivateDER(int algorithm, std::span<const uint8_t> data, TParts& k) {
    try {
        TDERReader outer(data);
        TDERReader r = outer.ReadSequence();
        k.Algorithm = algorithm;
        switch (algorithm) {
            case kSSHKeyAlgorithmRSA: {
                if (r.ReadSmall() != 0) return kSSHKeyInvalidPrivateKey;
                k.N = r.ReadUnsigned();
                k.E = r.ReadUnsigned();
                k.D = r.ReadUnsigned();
                k.P = r.ReadUnsigned();
                k.Q = r.ReadUnsigned();
                k.DP = r.ReadUnsigned();
                k.DQ = r.ReadUnsigned();
                k.QInv = r.ReadUnsigned();
                if (k.N.size() > kMaxRSABytes) return kSSHKeyInvalidPrivateKey;
                break;
            }
            case kSSHKeyAlgorithmDSA: {
                if (r.ReadSmall() != 0) return kSSHKeyInvalidPrivateKey;
                k.DsaP = r.ReadUnsigned();
                k.DsaQ = r.ReadUnsigned();
                k.DsaG = r.ReadUnsigned();
                k.DsaY = r.ReadUnsigned();
                k.DsaX = r.ReadUnsigned();
                if (k.DsaP.size() > kMaxDSABytes) return kSSHKeyInvalidPrivateKey;
                break;
            }
            case kSSHKeyAlgorithmEC: {
                if (r.ReadSmall() != 1) return kSSHKeyInvalidPrivateKey;
                k.ECD = r.ReadOctetString();
                Bytes point;
                while (!r.AtEnd()) {
                    uint8_t tag = r.PeekTag();
                    if (tag == der::CONTEXT0) {
                        TDERReader params = r.ReadSequence(der::CONTEXT0);
                        auto curve = FindCurveByOID(params.ReadOID());
                        if (!curve) return kSSHKeyInvalidPrivateKey;
                        if (k.Curve >= 0 && k.Curve != *curve) return kSSHKeyInvalidPrivateKey;
                        k.Curve = *curve;
                    } else if (tag == der::CONTEXT1) {
                        TDERReader pub = r.ReadSequence(der::CONTEXT1);
                        point = pub.ReadBitString();
                    } else {
                        return kSSHKeyInvalidPrivateKey;
                    }
                }
                size_t fb = fieldBytes(k.Curve);
                if (!fb) return kSSHKeyInvalidPrivateKey;
                // The public point cannot be recomputed here: it must be present.
                if (point.size() != 2 * fb + 1 || point[0] != 0x04 || k.ECD.size() > fb)
                    return kSSHKeyInvalidPrivateKey;
                k.ECQX.assign(point.begin() + 1, point.begin() + 1 + fb);
                k.ECQY.assign(point.begin() + 1 + fb, point.end());
                break;
            }
            default: return kSSHKeyUnsupportedAlgorithm;
        }
        if (!r.AtEnd() || !outer.AtEnd()) return kSSHKeyInvalidPrivateKey;
        Canonicalize(k);
        return k.HasPrivate() ? kSSHKeyOK : kSSHKeyInvalidPrivateKey;
    } catch (const EWireError&) {
        return kSSHKeyInvalidPrivateKey;
    }
}

Bytes EncodeSubjectPublicKeyInfo(const TParts& k) {
    switch (k.Algorithm) {
        case kSSHKeyAlgorithmRSA: {
            Bytes key = DERSequence({Integer(k.N), Integer(k.E)});
            return DERSequence({DERSequence({ObjectId(kOIDRSA), Null()}), BitString(key)});
        }
        case kSSHKeyAlgorithmDSA: {
            Bytes params = DERSequence({Integer(k.DsaP), Integer(k.DsaQ), Integer(k.DsaG)});
            return DERSequence({DERSequence({ObjectId(kOIDDSA), params}), BitString(Integer(k.DsaY))});
        }
        case kSSHKeyAlgorithmEC: {
            size_t fb = fieldBytes(k.Curve);
            if (!fb || k.Curve == curveCurve25519) return {};
            Bytes point{0x04};
            Bytes x = PadLeft(k.ECQX, fb), y = PadLeft(k.ECQY, fb);
            point.insert(point.end(), x.begin(), x.end());
            point.insert(point.end(), y.begin(), y.end());
            return DERSequence(
                {DERSequence({ObjectId(kOIDEC), ObjectId(kSSHCurves[k.Curve].OID)}), BitString(point)});
        }
        case kSSHKeyAlgorithmEd25519:
            return DERSequence({DERSequence({ObjectId(kOIDEd25519)}), BitString(k.Ed25519Public)});
        default: return {};
    }
}

// ---- SSH public-key blob ----------------------------------------------------------

std::string AlgorithmName(const TParts& k) {
    switch (k.Algorithm) {
        case kSSHKeyAlgorithmRSA: return "ssh-rsa";
        case kSSHKeyAlgorithmDSA: return "ssh-dss";
        case kSSHKeyAlgorithmEC: return ECDSAAlgorithmName(k.Curve);
        case kSSHKeyAlgorithmEd25519: return kEd25519AlgorithmName;
        default: return {};
    }
}

Bytes EncodePublicBlob(const TParts& k) {
    if (!k.HasPublic()) return {};
    TWireWriter w;
    switch (k.Algorithm) {
        case kSSHKeyAlgorithmRSA:
            w.WriteString(std::string_view("ssh-rsa")).WriteMPInt(k.E).WriteMPInt(k.N);
            break;
        case kSSHKeyAlgorithmDSA:
            w.WriteString(std::string_view("ssh-dss"))
                .WriteMPInt(k.DsaP)
                .WriteMPInt(k.DsaQ)
                .WriteMPInt(k.DsaG)
                .WriteMPInt(k.DsaY);
            break;
        case kSSHKeyAlgorithmEC: {
            size_t fb = fieldBytes(k.Curve);
            Bytes point{0x04};
            Bytes x = PadLeft(k.ECQX, fb), y = PadLeft(k.ECQY, fb);
            point.insert(point.end(), x.begin(), x.end());
            point.insert(point.end(), y.begin(), y.end());
            w.WriteString(ECDSAAlgorithmName(k.Curve)).WriteString(CurveName(k.Curve)).WriteString(point);
            break;
        }
        case kSSHKeyAlgorithmEd25519:
            w.WriteString(std::string_view(kEd25519AlgorithmName)).WriteString(k.Ed25519Public);
            break;
        default: return {};
    }
    return w.Take();
}

namespace {

// Curve of an "ecdsa-sha2-..." name; curve 11 answers to both its curve-table
// name and the "nistt571" of the host-key table.
int curveOfAlgorithmName(std::string_view name) {
    constexpr std::string_view prefix = "ecdsa-sha2-";
    if (name.substr(0, prefix.size()) != prefix) return -1;
    auto rest = name.substr(prefix.size());
    if (auto c = FindCurve(rest)) return *c;
    if (rest == "nistt571") return curveNISTK571;
    return -1;
}

}  // namespace

int DecodePublicBlob(std::string_view algName, std::span<const uint8_t> blob, TParts& k) {
    std::string name;
    try {
        TWireReader r(blob);
        name = r.ReadString(64);
        if (!algName.empty() && algName != name) {
            bool known = algName == "ssh-rsa" || algName == "ssh-dss" || algName == kEd25519AlgorithmName ||
                         curveOfAlgorithmName(algName) >= 0;
            return known ? kSSHKeyInvalidPublicKey : kSSHKeyUnsupportedAlgorithm;
        }
        TParts out;
        if (name == "ssh-rsa") {
            out.Algorithm = kSSHKeyAlgorithmRSA;
            out.E = r.ReadMPInt(kMaxRSABytes);
            out.N = r.ReadMPInt(kMaxRSABytes);
        } else if (name == "ssh-dss") {
            out.Algorithm = kSSHKeyAlgorithmDSA;
            out.DsaP = r.ReadMPInt(kMaxDSABytes);
            out.DsaQ = r.ReadMPInt(kMaxDSABytes);
            out.DsaG = r.ReadMPInt(kMaxDSABytes);
            out.DsaY = r.ReadMPInt(kMaxDSABytes);
        } else if (int curve = curveOfAlgorithmName(name); curve >= 0) {
            out.Algorithm = kSSHKeyAlgorithmEC;
            std::string curveName = r.ReadString(64);
            int blobCurve = FindCurve(curveName) ? int(*FindCurve(curveName))
                                                 : (curveName == "nistt571" ? int(curveNISTK571) : -1);
            if (blobCurve != curve) return kSSHKeyInvalidPublicKey;
            out.Curve = curve;
            auto point = r.ReadStringBytes(1024);
            size_t fb = fieldBytes(curve);
            if (point.size() != 2 * fb + 1 || point[0] != 0x04) return kSSHKeyInvalidPublicKey;
            out.ECQX.assign(point.begin() + 1, point.begin() + 1 + fb);
            out.ECQY.assign(point.begin() + 1 + fb, point.end());
        } else if (name == kEd25519AlgorithmName) {
            out.Algorithm = kSSHKeyAlgorithmEd25519;
            auto key = r.ReadStringBytes(TEd25519KeyMaterial::kKeySize);
            if (key.size() != TEd25519KeyMaterial::kKeySize) return kSSHKeyInvalidPublicKey;
            out.Ed25519Public.assign(key.begin(), key.end());
        } else {
            return kSSHKeyUnsupportedAlgorithm;
        }
        if (!r.AtEnd()) return kSSHKeyInvalidPublicKey;
        Canonicalize(out);
        if (!out.HasPublic()) return kSSHKeyInvalidPublicKey;
        k = std::move(out);
        return kSSHKeyOK;
    } catch (const EWireError&) {
        return name.empty() && !algName.empty() && algName != "ssh-rsa" && algName != "ssh-dss" &&
                       algName != kEd25519AlgorithmName && curveOfAlgorithmName(algName) < 0
                   ? kSSHKeyUnsupportedAlgorithm
                   : kSSHKeyInvalidPublicKey;
    }
}

// ---- host-key signature -------------------------------------------------------------

Bytes SignExchangeHash(const TParts& k, std::span<const uint8_t> exchangeHash, TSSHHashAlgorithm hash,
                       std::string_view rsaName) {
    try {
        if (!k.HasPrivate()) return {};
        THashAlgorithm h = facadeHash(hash);
        Bytes digest = THashFunction::Hash(h, exchangeHash);
        TWireWriter w;
        switch (k.Algorithm) {
            case kSSHKeyAlgorithmRSA: {
                TRSAKeyMaterial m;
                m.N = k.N, m.E = k.E, m.D = k.D, m.P = k.P, m.Q = k.Q, m.DP = k.DP, m.DQ = k.DQ, m.QInv = k.QInv;
                TRSAPublicKeyCrypto rsa;
                rsa.SetKeyMaterial(m);
                rsa.SetInputIsHash(true);
                rsa.SetHashAlgorithm(h);
                Bytes sig = rsa.SignDetached(digest);
                if (sig.empty()) return {};
                w.WriteString(rsaName).WriteString(sig);
                break;
            }
            case kSSHKeyAlgorithmDSA: {
                TDSAKeyMaterial m;
                m.P = k.DsaP, m.Q = k.DsaQ, m.G = k.DsaG, m.Y = k.DsaY, m.X = k.DsaX;
                TDSAPublicKeyCrypto dsa;
                dsa.SetKeyMaterial(m);
                dsa.SetInputIsHash(true);
                dsa.SetHashAlgorithm(h);
                Bytes r, s;
                if (!TDSAPublicKeyCrypto::DecodeSignature(dsa.SignDetached(digest), r, s)) return {};
                r = StripZeros(r), s = StripZeros(s);
                if (r.size() > 20 || s.size() > 20) return {};  // "ssh-dss" carries 160-bit r and s only
                Bytes rs = PadLeft(r, 20);
                Bytes sp = PadLeft(s, 20);
                rs.insert(rs.end(), sp.begin(), sp.end());
                w.WriteString(std::string_view("ssh-dss")).WriteString(rs);
                break;
            }
            case kSSHKeyAlgorithmEC: {
                TECKeyMaterial m;
                m.Curve = static_cast<TECCurve>(k.Curve);
                m.QX = k.ECQX, m.QY = k.ECQY, m.D = k.ECD;
                TECDSAPublicKeyCrypto ec;
                ec.SetKeyMaterial(m);
                ec.SetInputIsHash(true);
                ec.SetHashAlgorithm(h);
                Bytes r, s;
                if (!TECDSAPublicKeyCrypto::DecodeSignature(ec.SignDetached(digest), r, s)) return {};
                TWireWriter inner;
                inner.WriteMPInt(r).WriteMPInt(s);
                w.WriteString(ECDSAAlgorithmName(k.Curve)).WriteString(inner.Data());
                break;
            }
            default: return {};
        }
        return w.Take();
    } catch (const EPellboxError&) {
        return {};
    }
}

}  // namespace keyformats

}  // namespace pellbox

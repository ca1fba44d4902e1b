#include "crypto/PublicKeyCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <deque>
#include <vector>

#include "crypto/HashFunction.h"
#include "crypto/OpenSSLSupport.h"

namespace pellbox {

using namespace cryptoimpl;

struct TPublicKeyCrypto::TKeyHandle {
    TEvpPkey Key;
};

namespace {

void Wipe(TBytes& v) {
    SecureZero(v.data(), v.size());
    v.clear();
}

TBn BnFrom(std::span<const uint8_t> bytes) {
    TBn bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!bn) ThrowOpenSSL("BN_bin2bn");
    return bn;
}

TBytes BytesOf(const BIGNUM* bn) {
    TBytes out(static_cast<size_t>(BN_num_bytes(bn)));
    if (!out.empty()) BN_bn2bin(bn, out.data());
    return out;
}

size_t BitLength(const TBytes& bigEndian) {
    size_t i = 0;
    while (i < bigEndian.size() && bigEndian[i] == 0) ++i;
    if (i == bigEndian.size()) return 0;
    size_t bits = (bigEndian.size() - i) * 8;
    for (uint8_t top = bigEndian[i]; (top & 0x80) == 0; top <<= 1) --bits;
    return bits;
}

// Collects parameters for EVP_PKEY_fromdata; keeps the BIGNUMs alive until the
// parameter array is built.
class TParamCollector {
public:
    TParamCollector() : FBld(OSSL_PARAM_BLD_new()) {
        if (!FBld) ThrowOpenSSL("OSSL_PARAM_BLD_new");
    }
    void Bn(const char* name, const TBytes& value) {
        FBns.push_back(BnFrom(value));
        if (OSSL_PARAM_BLD_push_BN(FBld.get(), name, FBns.back().get()) != 1) ThrowOpenSSL("OSSL_PARAM_BLD_push_BN");
    }
    // `value` must be a string constant (the builder keeps the pointer).
    void Utf8(const char* name, const char* value) {
        if (OSSL_PARAM_BLD_push_utf8_string(FBld.get(), name, value, 0) != 1) ThrowOpenSSL("OSSL_PARAM_BLD_push_utf8");
    }
    // The builder keeps the pointer until Build, so the bytes are copied here.
    void Octets(const char* name, const TBytes& value) {
        FOctets.push_back(value);
        if (OSSL_PARAM_BLD_push_octet_string(FBld.get(), name, FOctets.back().data(), FOctets.back().size()) != 1)
            ThrowOpenSSL("OSSL_PARAM_BLD_push_octet_string");
    }
    TParams Build() {
        TParams p(OSSL_PARAM_BLD_to_param(FBld.get()));
        if (!p) ThrowOpenSSL("OSSL_PARAM_BLD_to_param");
        return p;
    }

private:
    TParamBld FBld;
    std::vector<TBn> FBns;
    std::deque<TBytes> FOctets;
};

TEvpPkey FromData(const char* type, int selection, OSSL_PARAM* params) {
    TEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) ThrowOpenSSL("EVP_PKEY_fromdata_init");
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params) != 1)
        ThrowOpenSSL("Invalid key material", TCryptoErrorCode::ceInvalidKey);
    return TEvpPkey(raw);
}

TBytes GetBn(const EVP_PKEY* pkey, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) ThrowOpenSSL("EVP_PKEY_get_bn_param");
    TBn bn(raw);
    return BytesOf(bn.get());
}

bool CheckKey(EVP_PKEY* pkey, bool isPrivate) {
    TEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!ctx) {
        ClearOpenSSLErrors();
        return false;
    }
    int rc = isPrivate ? EVP_PKEY_check(ctx.get()) : EVP_PKEY_public_check(ctx.get());
    ClearOpenSSLErrors();
    return rc == 1;
}

// ---------------------------------------------------------------------------
// Curves

struct TCurveInfo {
    const char* GroupName;  // libcrypto name, or null for the explicit curve
    size_t FieldBytes;
    size_t FieldBits;
};

const TCurveInfo& CurveInfo(TECCurve curve) {
    static const TCurveInfo table[] = {
        {"prime256v1", 32, 256}, {"secp384r1", 48, 384}, {"secp521r1", 66, 521}, {"sect163k1", 21, 163},
        {"prime192v1", 24, 192}, {"secp224r1", 28, 224}, {"sect233k1", 30, 233}, {"sect233r1", 30, 233},
        {"sect283k1", 36, 283},  {"sect409k1", 52, 409}, {"sect409r1", 52, 409}, {"sect571k1", 72, 571},
        {nullptr, 32, 255},
    };
    size_t i = static_cast<size_t>(curve);
    if (i >= sizeof table / sizeof table[0]) throw ECryptoError(TCryptoErrorCode::ceUnsupported, "Unknown curve");
    return table[i];
}

// Curve25519 in short Weierstrass form (Wei25519): y^2 = x^3 + a*x + b over
// p = 2^255 - 19, isomorphic to the Montgomery curve of X25519; ECDSA on it
// uses these explicit domain parameters.
const char* const Wei25519P = "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED";
const char* const Wei25519A = "2AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA984914A144";
const char* const Wei25519B = "7B425ED097B425ED097B425ED097B425ED097B425ED097B4260B5E9C7710C864";
const char* const Wei25519Gx = "2AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAD245A";
const char* const Wei25519Gy = "20AE19A1B8A086B4E01EDD2C7748D14C923D4D7E6D7C61B229E9C5A27ECED3D9";
const char* const Wei25519N = "1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED";

TBytes HexBytes(const char* hex) {
    BIGNUM* raw = nullptr;
    if (BN_hex2bn(&raw, hex) == 0) ThrowOpenSSL("BN_hex2bn");
    TBn bn(raw);
    return BytesOf(bn.get());
}

TBytes PadLeft(const TBytes& v, size_t size) {
    if (v.size() >= size) return v;
    TBytes out(size - v.size(), 0);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

void AddCurveParams(TParamCollector& pc, TECCurve curve) {
    const TCurveInfo& info = CurveInfo(curve);
    if (info.GroupName != nullptr) {
        pc.Utf8(OSSL_PKEY_PARAM_GROUP_NAME, info.GroupName);
        return;
    }
    pc.Utf8(OSSL_PKEY_PARAM_EC_FIELD_TYPE, SN_X9_62_prime_field);
    pc.Bn(OSSL_PKEY_PARAM_EC_P, HexBytes(Wei25519P));
    pc.Bn(OSSL_PKEY_PARAM_EC_A, HexBytes(Wei25519A));
    pc.Bn(OSSL_PKEY_PARAM_EC_B, HexBytes(Wei25519B));
    TBytes g{0x04};
    TBytes gx = PadLeft(HexBytes(Wei25519Gx), 32), gy = PadLeft(HexBytes(Wei25519Gy), 32);
    g.insert(g.end(), gx.begin(), gx.end());
    g.insert(g.end(), gy.begin(), gy.end());
    pc.Octets(OSSL_PKEY_PARAM_EC_GENERATOR, g);
    pc.Bn(OSSL_PKEY_PARAM_EC_ORDER, HexBytes(Wei25519N));
    pc.Bn(OSSL_PKEY_PARAM_EC_COFACTOR, TBytes{8});
}

TEvpPkey BuildEC(const TECKeyMaterial& km, bool withPrivate) {
    if (!km.HasPublic()) throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "EC key has no public point");
    TParamCollector pc;
    AddCurveParams(pc, km.Curve);
    pc.Octets(OSSL_PKEY_PARAM_PUB_KEY, km.PublicPoint());
    if (withPrivate) pc.Bn(OSSL_PKEY_PARAM_PRIV_KEY, km.D);
    TParams params = pc.Build();
    return FromData("EC", withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get());
}

TEvpPkey BuildRSA(const TRSAKeyMaterial& km, bool withPrivate) {
    if (!km.HasPublic()) throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "RSA key has no modulus or exponent");
    TParamCollector pc;
    pc.Bn(OSSL_PKEY_PARAM_RSA_N, km.N);
    pc.Bn(OSSL_PKEY_PARAM_RSA_E, km.E);
    if (withPrivate) {
        pc.Bn(OSSL_PKEY_PARAM_RSA_D, km.D);
        if (!km.P.empty() && !km.Q.empty() && !km.DP.empty() && !km.DQ.empty() && !km.QInv.empty()) {
            pc.Bn(OSSL_PKEY_PARAM_RSA_FACTOR1, km.P);
            pc.Bn(OSSL_PKEY_PARAM_RSA_FACTOR2, km.Q);
            pc.Bn(OSSL_PKEY_PARAM_RSA_EXPONENT1, km.DP);
            pc.Bn(OSSL_PKEY_PARAM_RSA_EXPONENT2, km.DQ);
            pc.Bn(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, km.QInv);
        }
    }
    TParams params = pc.Build();
    return FromData("RSA", withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get());
}

TEvpPkey BuildDSA(const TDSAKeyMaterial& km, bool withPrivate) {
    if (!km.HasPublic()) throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "DSA key is incomplete");
    TParamCollector pc;
    pc.Bn(OSSL_PKEY_PARAM_FFC_P, km.P);
    pc.Bn(OSSL_PKEY_PARAM_FFC_Q, km.Q);
    pc.Bn(OSSL_PKEY_PARAM_FFC_G, km.G);
    pc.Bn(OSSL_PKEY_PARAM_PUB_KEY, km.Y);
    if (withPrivate) pc.Bn(OSSL_PKEY_PARAM_PRIV_KEY, km.X);
    TParams params = pc.Build();
    return FromData("DSA", withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get());
}

// The material makes a key the library accepts: the public part, and the
// private part when present. `build` makes the library key from it.
template <class TKeyMaterialType, class TBuild>
bool CheckMaterial(const TKeyMaterialType& km, TBuild build) {
    try {
        if (!km.HasPublic()) return false;
        TEvpPkey key = build(km, km.HasPrivate());
        return CheckKey(key.get(), km.HasPrivate());
    } catch (const ECryptoError&) {
        return false;
    }
}

// Signs a digest with the key; `md` selects the DigestInfo (RSA) and the
// expected digest length.
TBytes SignDigest(EVP_PKEY* pkey, const TBytes& digest, THashAlgorithm hash, bool rsa) {
    TEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) ThrowOpenSSL("EVP_PKEY_sign_init");
    if (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) ThrowOpenSSL("RSA padding");
    const EVP_MD* md = FetchDigest(hash);
    if (md == nullptr) throw ECryptoError(TCryptoErrorCode::ceUnsupported, "Hash algorithm not available");
    if (EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) ThrowOpenSSL("EVP_PKEY_CTX_set_signature_md");
    size_t len = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) ThrowOpenSSL("EVP_PKEY_sign");
    TBytes sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) ThrowOpenSSL("EVP_PKEY_sign");
    sig.resize(len);
    return sig;
}

bool VerifyDigest(EVP_PKEY* pkey, const TBytes& digest, std::span<const uint8_t> sig, THashAlgorithm hash, bool rsa) {
    TEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1;
    if (ok && rsa) ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1;
    const EVP_MD* md = FetchDigest(hash);
    ok = ok && md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1;
    ok = ok && EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    ClearOpenSSLErrors();
    return ok;
}

bool DecodeDerSignature(std::span<const uint8_t> signature, TBytes& r, TBytes& s) {
    const unsigned char* p = signature.data();
    ECDSA_SIG* raw = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
    if (raw == nullptr) {
        ClearOpenSSLErrors();
        return false;
    }
    std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> sig(raw, ECDSA_SIG_free);
    if (p != signature.data() + signature.size()) return false;  // trailing bytes
    const BIGNUM* br = nullptr;
    const BIGNUM* bs = nullptr;
    ECDSA_SIG_get0(sig.get(), &br, &bs);
    r = BytesOf(br);
    s = BytesOf(bs);
    return true;
}

TBytes EncodeDerSignature(std::span<const uint8_t> r, std::span<const uint8_t> s) {
    std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    if (!sig) ThrowOpenSSL("ECDSA_SIG_new");
    TBn br = BnFrom(r), bs = BnFrom(s);
    if (ECDSA_SIG_set0(sig.get(), br.get(), bs.get()) != 1) ThrowOpenSSL("ECDSA_SIG_set0");
    br.release();
    bs.release();
    int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) ThrowOpenSSL("i2d_ECDSA_SIG");
    TBytes out(static_cast<size_t>(len));
    unsigned char* p = out.data();
    if (i2d_ECDSA_SIG(sig.get(), &p) != len) ThrowOpenSSL("i2d_ECDSA_SIG");
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Key materials

size_t TRSAKeyMaterial::Bits() const { return BitLength(N); }

bool TRSAKeyMaterial::IsValid() const { return CheckMaterial(*this, BuildRSA); }

void TRSAKeyMaterial::Clear() {
    Wipe(D); Wipe(P); Wipe(Q); Wipe(DP); Wipe(DQ); Wipe(QInv);
    N.clear();
    E.clear();
}

TRSAKeyMaterial::~TRSAKeyMaterial() { Clear(); }

TRSAKeyMaterial TRSAKeyMaterial::Generate(int bits) {
    if (bits < 512 || bits > 16384) throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "RSA key size must be 512 to 16384 bits");
    TEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) ThrowOpenSSL("EVP_PKEY_keygen_init");
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1) ThrowOpenSSL("EVP_PKEY_CTX_set_rsa_keygen_bits");
    TBn e = NewBn();
    BN_set_word(e.get(), 65537);
    if (EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1) ThrowOpenSSL("EVP_PKEY_CTX_set1_rsa_keygen_pubexp");
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &raw) != 1) ThrowOpenSSL("RSA key generation");
    TEvpPkey key(raw);
    TRSAKeyMaterial km;
    km.N = GetBn(key.get(), OSSL_PKEY_PARAM_RSA_N);
    km.E = GetBn(key.get(), OSSL_PKEY_PARAM_RSA_E);
    km.D = GetBn(key.get(), OSSL_PKEY_PARAM_RSA_D);
    km.P = GetBn(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    km.Q = GetBn(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    km.DP = GetBn(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
    km.DQ = GetBn(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
    km.QInv = GetBn(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    if (km.Bits() != static_cast<size_t>(bits))
        throw ECryptoError(TCryptoErrorCode::ceGeneral, "Generated RSA modulus has the wrong size");
    return km;
}

size_t TDSAKeyMaterial::Bits() const { return BitLength(P); }

bool TDSAKeyMaterial::IsValid() const { return CheckMaterial(*this, BuildDSA); }

void TDSAKeyMaterial::Clear() {
    Wipe(X);
    P.clear(); Q.clear(); G.clear(); Y.clear();
}

TDSAKeyMaterial::~TDSAKeyMaterial() { Clear(); }

TDSAKeyMaterial TDSAKeyMaterial::Generate(int bits) {
    if (bits < 512 || bits > 4096) throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "DSA key size must be 512 to 4096 bits");
    TEvpPkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1) ThrowOpenSSL("EVP_PKEY_paramgen_init");
    if (EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), bits) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), bits <= 1024 ? 160 : 256) != 1)
        ThrowOpenSSL("DSA parameter sizes");
    EVP_PKEY* rawParams = nullptr;
    if (EVP_PKEY_paramgen(pctx.get(), &rawParams) != 1) ThrowOpenSSL("DSA parameter generation");
    TEvpPkey params(rawParams);
    TEvpPkeyCtx kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1) ThrowOpenSSL("EVP_PKEY_keygen_init");
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(kctx.get(), &raw) != 1) ThrowOpenSSL("DSA key generation");
    TEvpPkey key(raw);
    TDSAKeyMaterial km;
    km.P = GetBn(key.get(), OSSL_PKEY_PARAM_FFC_P);
    km.Q = GetBn(key.get(), OSSL_PKEY_PARAM_FFC_Q);
    km.G = GetBn(key.get(), OSSL_PKEY_PARAM_FFC_G);
    km.Y = GetBn(key.get(), OSSL_PKEY_PARAM_PUB_KEY);
    km.X = GetBn(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    return km;
}

TBytes TECKeyMaterial::PublicPoint() const {
    size_t fs = FieldSize();
    TBytes out;
    out.reserve(1 + 2 * fs);
    out.push_back(0x04);
    TBytes x = PadLeft(QX, fs), y = PadLeft(QY, fs);
    out.insert(out.end(), x.begin(), x.end());
    out.insert(out.end(), y.begin(), y.end());
    return out;
}

bool TECKeyMaterial::SetPublicPoint(std::span<const uint8_t> point) {
    size_t fs = FieldSize();
    if (point.size() != 1 + 2 * fs || point[0] != 0x04) return false;
    QX.assign(point.begin() + 1, point.begin() + 1 + static_cast<std::ptrdiff_t>(fs));
    QY.assign(point.begin() + 1 + static_cast<std::ptrdiff_t>(fs), point.end());
    return true;
}

bool TECKeyMaterial::IsValid() const {
    return CheckMaterial(*this, [](const TECKeyMaterial& km, bool withPrivate) {
        if (km.QX.size() > km.FieldSize() || km.QY.size() > km.FieldSize())
            throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "EC coordinate longer than the field");
        return BuildEC(km, withPrivate);
    });
}

void TECKeyMaterial::Clear() {
    Wipe(D);
    QX.clear();
    QY.clear();
}

TECKeyMaterial::~TECKeyMaterial() { Clear(); }

size_t TECKeyMaterial::FieldSizeOf(TECCurve curve) { return CurveInfo(curve).FieldBytes; }
size_t TECKeyMaterial::FieldBitsOf(TECCurve curve) { return CurveInfo(curve).FieldBits; }

bool TECKeyMaterial::IsCurveSupported(TECCurve curve) {
    try {
        (void)Generate(curve);
        return true;
    } catch (const ECryptoError&) {
        return false;
    }
}

TECKeyMaterial TECKeyMaterial::Generate(TECCurve curve) {
    TParamCollector pc;
    AddCurveParams(pc, curve);
    TParams params = pc.Build();
    TEvpPkey domain = FromData("EC", EVP_PKEY_KEY_PARAMETERS, params.get());
    TEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, domain.get(), nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) ThrowOpenSSL("EVP_PKEY_keygen_init");
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &raw) != 1) ThrowOpenSSL("EC key generation");
    TEvpPkey key(raw);
    TECKeyMaterial km;
    km.Curve = curve;
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) != 1)
        ThrowOpenSSL("EC public point");
    TBytes point(len);
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len) != 1)
        ThrowOpenSSL("EC public point");
    point.resize(len);
    if (!km.SetPublicPoint(point)) throw ECryptoError(TCryptoErrorCode::ceGeneral, "Unexpected EC point encoding");
    km.D = GetBn(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    return km;
}

// ---------------------------------------------------------------------------
// Signature objects

TPublicKeyCrypto::TPublicKeyCrypto(TCustomCryptoProviderManager* manager) : FManager(manager) {}
TPublicKeyCrypto::~TPublicKeyCrypto() = default;

void TPublicKeyCrypto::ResetKey() { FKey.reset(); }

TBytes TPublicKeyCrypto::DigestOf(std::span<const uint8_t> input) const {
    if (!FInputIsHash) return THashFunction::Hash(FHashAlgorithm, input);
    if (input.size() != HashDigestSize(FHashAlgorithm))
        throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "Digest length does not match the hash algorithm");
    return TBytes(input.begin(), input.end());
}

TRSAPublicKeyCrypto::TRSAPublicKeyCrypto(TCustomCryptoProviderManager* manager) : TPublicKeyCrypto(manager) {}
TRSAPublicKeyCrypto::~TRSAPublicKeyCrypto() = default;

void TRSAPublicKeyCrypto::SetKeyMaterial(const TRSAKeyMaterial& keyMaterial) {
    FKeyMaterial = keyMaterial;
    ResetKey();
}

void TRSAPublicKeyCrypto::BuildKey() {
    if (!FKey) FKey = std::make_unique<TKeyHandle>(TKeyHandle{BuildRSA(FKeyMaterial, FKeyMaterial.HasPrivate())});
}

TBytes TRSAPublicKeyCrypto::SignDetached(std::span<const uint8_t> input) {
    if (!FKeyMaterial.HasPrivate()) throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "No private RSA key");
    TBytes digest = DigestOf(input);
    BuildKey();
    return SignDigest(FKey->Key.get(), digest, HashAlgorithm(), true);
}

bool TRSAPublicKeyCrypto::VerifyDetached(std::span<const uint8_t> input, std::span<const uint8_t> signature) {
    try {
        if (!FKeyMaterial.HasPublic()) return false;
        TBytes digest = DigestOf(input);
        BuildKey();
        // Some peers drop leading zero bytes of the signature integer.
        size_t modBytes = (FKeyMaterial.Bits() + 7) / 8;
        if (signature.size() > modBytes || signature.empty()) return false;
        TBytes sig(modBytes - signature.size(), 0);
        sig.insert(sig.end(), signature.begin(), signature.end());
        return VerifyDigest(FKey->Key.get(), digest, sig, HashAlgorithm(), true);
    } catch (const ECryptoError&) {
        return false;
    }
}

namespace {

// What differs between the DER-signature key types.
TEvpPkey BuildPkey(const TDSAKeyMaterial& km, bool withPrivate) { return BuildDSA(km, withPrivate); }
TEvpPkey BuildPkey(const TECKeyMaterial& km, bool withPrivate) { return BuildEC(km, withPrivate); }
const char* NoPrivateKeyText(const TDSAKeyMaterial&) { return "No private DSA key"; }
const char* NoPrivateKeyText(const TECKeyMaterial&) { return "No private EC key"; }

}  // namespace

template <class TKeyMaterialType>
TDerSignaturePublicKeyCrypto<TKeyMaterialType>::TDerSignaturePublicKeyCrypto(TCustomCryptoProviderManager* manager)
    : TPublicKeyCrypto(manager) {}

template <class TKeyMaterialType>
TDerSignaturePublicKeyCrypto<TKeyMaterialType>::~TDerSignaturePublicKeyCrypto() = default;

template <class TKeyMaterialType>
void TDerSignaturePublicKeyCrypto<TKeyMaterialType>::SetKeyMaterial(const TKeyMaterialType& keyMaterial) {
    FKeyMaterial = keyMaterial;
    ResetKey();
}

template <class TKeyMaterialType>
void TDerSignaturePublicKeyCrypto<TKeyMaterialType>::BuildKey() {
    if (!FKey) FKey = std::make_unique<TKeyHandle>(TKeyHandle{BuildPkey(FKeyMaterial, FKeyMaterial.HasPrivate())});
}

template <class TKeyMaterialType>
TBytes TDerSignaturePublicKeyCrypto<TKeyMaterialType>::SignDetached(std::span<const uint8_t> input) {
    if (!FKeyMaterial.HasPrivate()) throw ECryptoError(TCryptoErrorCode::ceInvalidKey, NoPrivateKeyText(FKeyMaterial));
    TBytes digest = DigestOf(input);
    BuildKey();
    return SignDigest(FKey->Key.get(), digest, HashAlgorithm(), false);
}

template <class TKeyMaterialType>
bool TDerSignaturePublicKeyCrypto<TKeyMaterialType>::VerifyDetached(std::span<const uint8_t> input,
                                                                    std::span<const uint8_t> signature) {
    try {
        if (!FKeyMaterial.HasPublic()) return false;
        TBytes r, s;
        if (!DecodeSignature(signature, r, s)) return false;
        TBytes digest = DigestOf(input);
        BuildKey();
        return VerifyDigest(FKey->Key.get(), digest, signature, HashAlgorithm(), false);
    } catch (const ECryptoError&) {
        return false;
    }
}

template <class TKeyMaterialType>
bool TDerSignaturePublicKeyCrypto<TKeyMaterialType>::DecodeSignature(std::span<const uint8_t> signature, TBytes& r,
                                                                     TBytes& s) {
    return DecodeDerSignature(signature, r, s);
}

template <class TKeyMaterialType>
TBytes TDerSignaturePublicKeyCrypto<TKeyMaterialType>::EncodeSignature(std::span<const uint8_t> r,
                                                                       std::span<const uint8_t> s) {
    return EncodeDerSignature(r, s);
}

template class TDerSignaturePublicKeyCrypto<TDSAKeyMaterial>;
template class TDerSignaturePublicKeyCrypto<TECKeyMaterial>;

TDSAPublicKeyCrypto::TDSAPublicKeyCrypto(TCustomCryptoProviderManager* manager)
    : TDerSignaturePublicKeyCrypto(manager) {}
TDSAPublicKeyCrypto::~TDSAPublicKeyCrypto() = default;

TECDSAPublicKeyCrypto::TECDSAPublicKeyCrypto(TCustomCryptoProviderManager* manager)
    : TDerSignaturePublicKeyCrypto(manager) {}
TECDSAPublicKeyCrypto::~TECDSAPublicKeyCrypto() = default;

}  // namespace pellbox

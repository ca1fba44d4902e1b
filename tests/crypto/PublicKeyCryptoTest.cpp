// RSASSA-PKCS1-v1_5, DSA and ECDSA through the facade. RSA signatures are
// checked independently (s^e mod n compared with the EMSA-PKCS1-v1_5 block
// built here from the DigestInfo prefixes of RFC 8017); DSA and ECDSA are
// signed, verified, and must reject tampered signatures and digests.

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>

#include "crypto/Ed25519Crypto.h"
#include "crypto/HashFunction.h"
#include "crypto/PublicKeyCrypto.h"
#include "crypto/TextEncoding.h"
#include "tests/crypto/CryptoTestUtil.h"

namespace pellbox {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

const TRSAKeyMaterial& TestRSAKey() {
    static const TRSAKeyMaterial key = TRSAKeyMaterial::Generate(1024);
    return key;
}

std::vector<uint8_t> PowModE(const TRSAKeyMaterial& key, const std::vector<uint8_t>& sig) {
    std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
    auto bn = [](const std::vector<uint8_t>& v) {
        return std::unique_ptr<BIGNUM, void (*)(BIGNUM*)>(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr),
                                                          BN_free);
    };
    auto s = bn(sig), e = bn(key.E), n = bn(key.N);
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> m(BN_new(), BN_free);
    BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get());
    std::vector<uint8_t> out((key.Bits() + 7) / 8);
    BN_bn2binpad(m.get(), out.data(), static_cast<int>(out.size()));
    return out;
}

struct TRsaCase {
    const char* Name;
    THashAlgorithm Hash;
    const char* DigestInfo;
};

class RsaSignature : public ::testing::TestWithParam<TRsaCase> {};

TEST_P(RsaSignature, Pkcs1v15OverDigestWithDigestInfo) {
    const auto& c = GetParam();
    const auto& key = TestRSAKey();
    auto digest = THashFunction::Hash(c.Hash, Bytes("exchange hash input"));

    TRSAPublicKeyCrypto rsa;
    rsa.SetKeyMaterial(key);
    rsa.SetInputIsHash(true);
    rsa.SetHashAlgorithm(c.Hash);
    auto sig = rsa.SignDetached(digest);
    ASSERT_EQ(sig.size(), 128u);

    // EM = 00 01 FF..FF 00 || DigestInfo || digest.
    auto info = Hex(c.DigestInfo);
    std::vector<uint8_t> em = {0x00, 0x01};
    em.insert(em.end(), 128 - 3 - info.size() - digest.size(), 0xFF);
    em.push_back(0x00);
    em.insert(em.end(), info.begin(), info.end());
    em.insert(em.end(), digest.begin(), digest.end());
    EXPECT_EQ(ToHex(PowModE(key, sig)), ToHex(em));

    // Verification with only the public half.
    TRSAKeyMaterial pub;
    pub.N = key.N;
    pub.E = key.E;
    TRSAPublicKeyCrypto verifier;
    verifier.SetKeyMaterial(pub);
    verifier.SetHashAlgorithm(c.Hash);
    EXPECT_TRUE(verifier.VerifyDetached(digest, sig));
    auto bad = sig;
    bad[40] ^= 0x04;
    EXPECT_FALSE(verifier.VerifyDetached(digest, bad));
    auto badDigest = digest;
    badDigest[0] ^= 1;
    EXPECT_FALSE(verifier.VerifyDetached(badDigest, sig));
    EXPECT_FALSE(verifier.VerifyDetached(digest, std::span<const uint8_t>(sig).first(10)));
    EXPECT_FALSE(verifier.VerifyDetached(digest, {}));
    EXPECT_THROW(verifier.SignDetached(digest), ECryptoError);

    // InputIsHash off: the object hashes the message itself.
    TRSAPublicKeyCrypto hashing;
    hashing.SetKeyMaterial(key);
    hashing.SetInputIsHash(false);
    hashing.SetHashAlgorithm(c.Hash);
    EXPECT_EQ(hashing.SignDetached(Bytes("exchange hash input")), sig);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc8017, RsaSignature,
    ::testing::Values(TRsaCase{"SHA1", THashAlgorithm::haSHA1, "3021300906052b0e03021a05000414"},
                      TRsaCase{"SHA256", THashAlgorithm::haSHA256, "3031300d060960864801650304020105000420"},
                      TRsaCase{"SHA512", THashAlgorithm::haSHA512, "3051300d060960864801650304020305000440"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(RsaKey, GeneratedKeyHasExactSizeAndConsistentNumbers) {
    for (int bits : {1024, 1025, 2048}) {
        auto key = bits == 1024 ? TestRSAKey() : TRSAKeyMaterial::Generate(bits);
        EXPECT_EQ(key.Bits(), static_cast<size_t>(bits));
        EXPECT_EQ(ToHex(key.E), "010001");
        EXPECT_TRUE(key.HasPrivate());
        EXPECT_FALSE(key.P.empty());
        EXPECT_FALSE(key.QInv.empty());
        EXPECT_NE(key.N[0], 0) << "no leading zero bytes";
        EXPECT_TRUE(key.IsValid());
    }
    auto broken = TestRSAKey();
    broken.P.back() ^= 2;  // p no longer divides n
    EXPECT_FALSE(broken.IsValid());
    EXPECT_THROW(TRSAKeyMaterial::Generate(100), ECryptoError);
}

TEST(RsaKey, SignsWithoutCrtValues) {
    auto key = TestRSAKey();
    TRSAKeyMaterial small;
    small.N = key.N;
    small.E = key.E;
    small.D = key.D;
    auto digest = THashFunction::Hash(THashAlgorithm::haSHA1, Bytes("x"));
    TRSAPublicKeyCrypto a, b;
    a.SetKeyMaterial(key);
    b.SetKeyMaterial(small);
    EXPECT_EQ(a.SignDetached(digest), b.SignDetached(digest));
}

TEST(RsaKey, WrongDigestLengthIsRefused) {
    TRSAPublicKeyCrypto rsa;
    rsa.SetKeyMaterial(TestRSAKey());
    rsa.SetHashAlgorithm(THashAlgorithm::haSHA256);
    EXPECT_THROW(rsa.SignDetached(std::vector<uint8_t>(20, 1)), ECryptoError);
    EXPECT_FALSE(rsa.VerifyDetached(std::vector<uint8_t>(20, 1), std::vector<uint8_t>(128, 1)));
}

TEST(RsaKey, VerifiesSignatureWithStrippedLeadingZeros) {
    TRSAPublicKeyCrypto rsa;
    rsa.SetKeyMaterial(TestRSAKey());
    // Search a digest whose signature starts with a zero byte: one in 256 does,
    // so 20,000 tries miss with a probability near e^-78.
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> msg = {uint8_t(i), uint8_t(i >> 8)};
        auto digest = THashFunction::Hash(THashAlgorithm::haSHA1, msg);
        auto sig = rsa.SignDetached(digest);
        if (sig[0] != 0) continue;
        EXPECT_TRUE(rsa.VerifyDetached(digest, std::span<const uint8_t>(sig).subspan(1)));
        return;
    }
    FAIL() << "no signature with a leading zero byte among 20,000 digests";
}

void ExpectSignVerify(TPublicKeyCrypto& signer, TPublicKeyCrypto& verifier, THashAlgorithm hash,
                      bool (*decode)(std::span<const uint8_t>, TBytes&, TBytes&),
                      TBytes (*encode)(std::span<const uint8_t>, std::span<const uint8_t>)) {
    signer.SetHashAlgorithm(hash);
    verifier.SetHashAlgorithm(hash);
    auto digest = THashFunction::Hash(hash, Bytes("signed data"));
    auto sig = signer.SignDetached(digest);
    EXPECT_TRUE(verifier.VerifyDetached(digest, sig));

    TBytes r, s;
    ASSERT_TRUE(decode(sig, r, s));
    EXPECT_FALSE(r.empty());
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(encode(r, s), sig);  // DER round trip

    // Tampered r, tampered s, tampered digest, garbage: all rejected.
    auto r2 = r;
    r2.back() ^= 1;
    EXPECT_FALSE(verifier.VerifyDetached(digest, encode(r2, s)));
    auto s2 = s;
    s2[s2.size() / 2] ^= 0x10;
    EXPECT_FALSE(verifier.VerifyDetached(digest, encode(r, s2)));
    // The first byte: ECDSA keeps only the leftmost bits of a digest longer than the order.
    auto d2 = digest;
    d2.front() ^= 1;
    EXPECT_FALSE(verifier.VerifyDetached(d2, sig));
    auto truncated = sig;
    truncated.pop_back();
    EXPECT_FALSE(verifier.VerifyDetached(digest, truncated));
    auto trailing = sig;
    trailing.push_back(0);
    EXPECT_FALSE(verifier.VerifyDetached(digest, trailing));
    EXPECT_FALSE(verifier.VerifyDetached(digest, Bytes("not DER")));
    TBytes rr, ss;
    EXPECT_FALSE(decode(Bytes("\x30\x03\x02\x01"), rr, ss));
}

TEST(Dsa, GenerateSignVerifyAndRejectTampering) {
    auto key = TDSAKeyMaterial::Generate(1024);
    EXPECT_EQ(key.Bits(), 1024u);
    EXPECT_EQ(key.Q.size(), 20u);
    EXPECT_TRUE(key.IsValid());
    TDSAPublicKeyCrypto signer;
    signer.SetKeyMaterial(key);
    TDSAKeyMaterial pub = key;
    pub.X.clear();
    TDSAPublicKeyCrypto verifier;
    verifier.SetKeyMaterial(pub);
    EXPECT_THROW(verifier.SignDetached(THashFunction::Hash(THashAlgorithm::haSHA1, Bytes("x"))), ECryptoError);
    ExpectSignVerify(signer, verifier, THashAlgorithm::haSHA1, &TDSAPublicKeyCrypto::DecodeSignature,
                     &TDSAPublicKeyCrypto::EncodeSignature);

    auto broken = key;
    broken.Y.back() ^= 1;
    EXPECT_FALSE(broken.IsValid());
}

struct TCurveCase {
    const char* Name;
    TECCurve Curve;
    THashAlgorithm Hash;
    size_t FieldBytes;
};

class Ecdsa : public ::testing::TestWithParam<TCurveCase> {};

TEST_P(Ecdsa, GenerateSignVerifyAndRejectTampering) {
    const auto& c = GetParam();
    auto key = TECKeyMaterial::Generate(c.Curve);
    EXPECT_EQ(key.FieldSize(), c.FieldBytes);
    EXPECT_EQ(key.QX.size(), c.FieldBytes);
    EXPECT_EQ(key.QY.size(), c.FieldBytes);
    EXPECT_TRUE(key.IsValid());
    auto point = key.PublicPoint();
    EXPECT_EQ(point.size(), 1 + 2 * c.FieldBytes);

    TECDSAPublicKeyCrypto signer;
    signer.SetKeyMaterial(key);
    TECKeyMaterial pub;
    pub.Curve = c.Curve;
    ASSERT_TRUE(pub.SetPublicPoint(point));
    TECDSAPublicKeyCrypto verifier;
    verifier.SetKeyMaterial(pub);
    ExpectSignVerify(signer, verifier, c.Hash, &TECDSAPublicKeyCrypto::DecodeSignature,
                     &TECDSAPublicKeyCrypto::EncodeSignature);

    // A point off the curve is refused.
    auto off = pub;
    off.QY.back() ^= 1;
    EXPECT_FALSE(off.IsValid());
    TECDSAPublicKeyCrypto offVerifier;
    offVerifier.SetKeyMaterial(off);
    auto digest = THashFunction::Hash(c.Hash, Bytes("signed data"));
    EXPECT_FALSE(offVerifier.VerifyDetached(digest, signer.SignDetached(digest)));
    // Wrong point encodings.
    EXPECT_FALSE(pub.SetPublicPoint(std::span<const uint8_t>(point).first(point.size() - 1)));
    auto compressed = point;
    compressed[0] = 0x02;
    EXPECT_FALSE(pub.SetPublicPoint(compressed));
}

INSTANTIATE_TEST_SUITE_P(
    AllCurves, Ecdsa,
    ::testing::Values(TCurveCase{"nistp256", TECCurve::ecNISTP256, THashAlgorithm::haSHA256, 32},
                      TCurveCase{"nistp384", TECCurve::ecNISTP384, THashAlgorithm::haSHA384, 48},
                      TCurveCase{"nistp521", TECCurve::ecNISTP521, THashAlgorithm::haSHA512, 66},
                      TCurveCase{"nistk163", TECCurve::ecNISTK163, THashAlgorithm::haSHA256, 21},
                      TCurveCase{"nistp192", TECCurve::ecNISTP192, THashAlgorithm::haSHA256, 24},
                      TCurveCase{"nistp224", TECCurve::ecNISTP224, THashAlgorithm::haSHA256, 28},
                      TCurveCase{"nistk233", TECCurve::ecNISTK233, THashAlgorithm::haSHA256, 30},
                      TCurveCase{"nistb233", TECCurve::ecNISTB233, THashAlgorithm::haSHA256, 30},
                      TCurveCase{"nistk283", TECCurve::ecNISTK283, THashAlgorithm::haSHA384, 36},
                      TCurveCase{"nistk409", TECCurve::ecNISTK409, THashAlgorithm::haSHA512, 52},
                      TCurveCase{"nistb409", TECCurve::ecNISTB409, THashAlgorithm::haSHA512, 52},
                      TCurveCase{"nistk571", TECCurve::ecNISTK571, THashAlgorithm::haSHA512, 72},
                      TCurveCase{"curve25519", TECCurve::ecCurve25519, THashAlgorithm::haSHA256, 32}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(EcKey, P256PublicPointOfKnownScalar) {
    // d = 1 gives the generator of P-256 (SEC 2).
    TECKeyMaterial key;
    key.Curve = TECCurve::ecNISTP256;
    key.D = {1};
    ASSERT_TRUE(key.SetPublicPoint(Hex("04"
                                       "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
                                       "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5")));
    EXPECT_TRUE(key.IsValid());
    key.D = {2};
    EXPECT_FALSE(key.IsValid()) << "private scalar does not match the public point";
}

}  // namespace
}  // namespace pellbox

namespace pellbox {

// ---- Ed25519 ------------------------------------------------------------------------------

// RFC 8032 section 7.1, tests 1 and 2: the signature of the seed's key pair,
// its verification, and refusals of a changed message, signature or key.
TEST(Ed25519, Rfc8032VectorsSignAndVerify) {
    struct Vector {
        const char* Seed;
        const char* Public;
        const char* Message;
        const char* Signature;
    } vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
         "e24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
         "eeb00d291612bb0c00"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.Public);
        TEd25519KeyMaterial pair;
        pair.Private = *HexDecode(v.Seed);
        pair.Public = *HexDecode(v.Public);
        ASSERT_TRUE(pair.IsValid());
        const TBytes message = *HexDecode(v.Message);
        const TBytes expected = *HexDecode(v.Signature);
        TEd25519PublicKeyCrypto signer;
        signer.SetKeyMaterial(pair);
        EXPECT_EQ(signer.SignDetached(message), expected);

        TEd25519KeyMaterial publicOnly;
        publicOnly.Public = pair.Public;
        TEd25519PublicKeyCrypto verifier;
        verifier.SetKeyMaterial(publicOnly);
        EXPECT_TRUE(verifier.VerifyDetached(message, expected));
        EXPECT_THROW(verifier.SignDetached(message), ECryptoError);
        TBytes otherMessage = message;
        otherMessage.push_back(0);
        EXPECT_FALSE(verifier.VerifyDetached(otherMessage, expected));
        TBytes flipped = expected;
        flipped[5] ^= 0x20;
        EXPECT_FALSE(verifier.VerifyDetached(message, flipped));
        EXPECT_FALSE(verifier.VerifyDetached(message, TBytes(expected.begin(), expected.end() - 1)));
        EXPECT_FALSE(verifier.VerifyDetached(message, {}));
    }
    // A seed whose public key is another one is no valid pair; short keys are no keys.
    TEd25519KeyMaterial mismatched;
    mismatched.Private = *HexDecode(vectors[0].Seed);
    mismatched.Public = *HexDecode(vectors[1].Public);
    EXPECT_FALSE(mismatched.IsValid());
    TEd25519KeyMaterial shortKey;
    shortKey.Public = TBytes(31, 1);
    EXPECT_FALSE(shortKey.IsValid());
    TEd25519PublicKeyCrypto none;
    none.SetKeyMaterial(shortKey);
    EXPECT_FALSE(none.VerifyDetached({}, TBytes(64, 0)));
}

}  // namespace pellbox

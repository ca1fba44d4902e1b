// Known-answer tests for hashes (FIPS 180-4, RFC 1321, RIPEMD-160), HMAC
// (RFC 2202, RFC 4231, RFC 2286), UMAC (RFC 4418) and PBKDF2 (RFC 7914).

#include <gtest/gtest.h>

#include "crypto/HashFunction.h"
#include "crypto/PasswordHash.h"
#include "tests/crypto/CryptoTestUtil.h"

namespace pellbox {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Norm;
using testing::Repeat;
using testing::ToHex;

struct THashCase {
    const char* Name;
    THashAlgorithm Algorithm;
    std::vector<uint8_t> Message;
    const char* Digest;
};

const std::string kAbc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

std::vector<THashCase> HashCases() {
    return {
        {"SHA1_abc", THashAlgorithm::haSHA1, Bytes("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA1_448", THashAlgorithm::haSHA1, Bytes(kAbc448), "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"SHA1_million_a", THashAlgorithm::haSHA1, Repeat("a", 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"SHA256_abc", THashAlgorithm::haSHA256, Bytes("abc"),
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA256_448", THashAlgorithm::haSHA256, Bytes(kAbc448),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"SHA256_million_a", THashAlgorithm::haSHA256, Repeat("a", 1000000),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"SHA384_abc", THashAlgorithm::haSHA384, Bytes("abc"),
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"SHA512_abc", THashAlgorithm::haSHA512, Bytes("abc"),
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"MD5_empty", THashAlgorithm::haMD5, Bytes(""), "d41d8cd98f00b204e9800998ecf8427e"},
        {"MD5_abc", THashAlgorithm::haMD5, Bytes("abc"), "900150983cd24fb0d6963f7d28e17f72"},
        {"RIPEMD160_empty", THashAlgorithm::haRIPEMD160, Bytes(""), "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {"RIPEMD160_abc", THashAlgorithm::haRIPEMD160, Bytes("abc"), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    };
}

class HashKAT : public ::testing::TestWithParam<THashCase> {};

TEST_P(HashKAT, OneShotAndStreamingMatchStandard) {
    const auto& c = GetParam();
    EXPECT_EQ(ToHex(THashFunction::Hash(c.Algorithm, c.Message)), Norm(c.Digest));

    // Fed in uneven pieces through one object, twice (Finish restarts it).
    THashFunction h(c.Algorithm);
    EXPECT_EQ(h.OutputSize(), HashDigestSize(c.Algorithm));
    for (int round = 0; round < 2; ++round) {
        size_t pos = 0, step = 1;
        while (pos < c.Message.size()) {
            size_t n = std::min(step, c.Message.size() - pos);
            h.Update(std::span<const uint8_t>(c.Message).subspan(pos, n));
            pos += n;
            step = step * 3 + 1;
        }
        EXPECT_EQ(ToHex(h.Finish()), Norm(c.Digest)) << "round " << round;
    }
}

TEST_P(HashKAT, ResetDropsPartialMessage) {
    const auto& c = GetParam();
    THashFunction h(c.Algorithm);
    h.Update(Bytes("garbage that must not count"));
    h.Reset();
    h.Update(c.Message);
    EXPECT_EQ(ToHex(h.Finish()), Norm(c.Digest));
}

INSTANTIATE_TEST_SUITE_P(Standards, HashKAT, ::testing::ValuesIn(HashCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TMacCase {
    const char* Name;
    TMACAlgorithm Algorithm;
    std::vector<uint8_t> Key;
    std::vector<uint8_t> Message;
    const char* Mac;  // may be a prefix of the full output (RFC 4231 case 5 is truncated)
};

std::vector<TMacCase> MacCases() {
    const auto key0b = Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    const auto hiThere = Bytes("Hi There");
    const auto jefe = Bytes("Jefe");
    const auto wantNothing = Bytes("what do ya want for nothing?");
    const std::vector<uint8_t> keyAA20(20, 0xaa), dataDD50(50, 0xdd), keyAA80(80, 0xaa), keyAA131(131, 0xaa);
    const auto bigKeyMsg = Bytes("Test Using Larger Than Block-Size Key - Hash Key First");
    return {
        // RFC 2202
        {"HMAC_MD5_1", TMACAlgorithm::maHMACMD5, Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hiThere,
         "9294727a3638bb1c13f48ef8158bfc9d"},
        {"HMAC_MD5_2", TMACAlgorithm::maHMACMD5, jefe, wantNothing, "750c783e6ab0b503eaa86e310a5db738"},
        {"HMAC_MD5_6", TMACAlgorithm::maHMACMD5, keyAA80, bigKeyMsg, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"HMAC_SHA1_1", TMACAlgorithm::maHMACSHA1, key0b, hiThere, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"HMAC_SHA1_2", TMACAlgorithm::maHMACSHA1, jefe, wantNothing, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"HMAC_SHA1_3", TMACAlgorithm::maHMACSHA1, keyAA20, dataDD50, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"HMAC_SHA1_6", TMACAlgorithm::maHMACSHA1, keyAA80, bigKeyMsg, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        // RFC 4231
        {"HMAC_SHA256_1", TMACAlgorithm::maHMACSHA256, key0b, hiThere,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"HMAC_SHA256_2", TMACAlgorithm::maHMACSHA256, jefe, wantNothing,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"HMAC_SHA256_6", TMACAlgorithm::maHMACSHA256, keyAA131, bigKeyMsg,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"HMAC_SHA384_1", TMACAlgorithm::maHMACSHA384, key0b, hiThere,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {"HMAC_SHA512_1", TMACAlgorithm::maHMACSHA512, key0b, hiThere,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"HMAC_SHA512_2", TMACAlgorithm::maHMACSHA512, jefe, wantNothing,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        // RFC 2286
        {"HMAC_RIPEMD160_1", TMACAlgorithm::maHMACRIPEMD160, key0b, hiThere, "24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668"},
        {"HMAC_RIPEMD160_2", TMACAlgorithm::maHMACRIPEMD160, jefe, wantNothing,
         "dda6c0213a485a9e24f4742064a7f033b43c4069"},
    };
}

class MacKAT : public ::testing::TestWithParam<TMacCase> {};

TEST_P(MacKAT, MatchesStandardAndRestartsWithSameKey) {
    const auto& c = GetParam();
    THashFunction mac(c.Algorithm, THMACKeyMaterial(c.Key));
    EXPECT_TRUE(mac.IsMAC());
    EXPECT_EQ(mac.OutputSize(), MACOutputSize(c.Algorithm));
    for (int round = 0; round < 3; ++round) {
        if (round == 2) {
            mac.Update(Bytes("partial message dropped by Reset"));
            mac.Reset();
        }
        size_t half = c.Message.size() / 2;
        mac.Update(std::span<const uint8_t>(c.Message).first(half));
        mac.Update(std::span<const uint8_t>(c.Message).subspan(half));
        std::vector<uint8_t> out(mac.OutputSize() + 4, 0xEE);
        EXPECT_EQ(mac.Finish(out), mac.OutputSize());
        EXPECT_EQ(out[mac.OutputSize()], 0xEE) << "wrote past the MAC";
        out.resize(mac.OutputSize());
        EXPECT_EQ(ToHex(out), Norm(c.Mac)) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Standards, MacKAT, ::testing::ValuesIn(MacCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// RFC 4418 section 5 vectors: key "abcdefghijklmnop", nonce "bcdefghi" (an
// 8-byte nonce, the size SSH uses with the sequence number). The RFC lists
// UMAC-32/64/96; UMAC-128 shares UMAC-96's first three hash iterations and its
// pad is the first 16 instead of 12 bytes of the same AES output, so its first
// 12 bytes must equal the UMAC-96 tag.
struct TUmacCase {
    const char* Name;
    std::vector<uint8_t> Message;
    const char* Umac32;
    const char* Umac64;
    const char* Umac96;
};

std::vector<TUmacCase> UmacCases() {
    return {
        {"empty", {}, "113145FB", "6E155FAD26900BE1", "32FEDB100C79AD58F07FF764"},
        {"a3", Repeat("a", 3), "3B91D102", "44B5CB542F220104", "185E4FE905CBA7BD85E4C2DC"},
        {"a1024", Repeat("a", 1 << 10), "599B350B", "26BF2F5D60118BD9", "7A54ABE04AF82D60FB298C3C"},
        {"a32768", Repeat("a", 1 << 15), "58DCF532", "27F8EF643B0D118D", "7B136BD911E4B734286EF2BE"},
        {"abc", Repeat("abc", 1), "ABF3A3A0", "D4D7B9F6BD4FBFCF", "883C3D4B97A61976FFCF2323"},
        {"abc500", Repeat("abc", 500), "ABEB3C8B", "D4CF26DDEFD5C01A", "8824A260C53C66A36C9260A6"},
    };
}

class UmacKAT : public ::testing::TestWithParam<TUmacCase> {};

TEST_P(UmacKAT, MatchesRfc4418) {
    const auto& c = GetParam();
    const auto key = Bytes("abcdefghijklmnop");
    const auto nonce = Bytes("bcdefghi");
    EXPECT_EQ(ToHex(THashFunction::MAC(TMACAlgorithm::maUMAC32, key, c.Message, nonce)), Norm(c.Umac32));
    EXPECT_EQ(ToHex(THashFunction::MAC(TMACAlgorithm::maUMAC64, key, c.Message, nonce)), Norm(c.Umac64));
    EXPECT_EQ(ToHex(THashFunction::MAC(TMACAlgorithm::maUMAC96, key, c.Message, nonce)), Norm(c.Umac96));
    auto tag128 = THashFunction::MAC(TMACAlgorithm::maUMAC128, key, c.Message, nonce);
    ASSERT_EQ(tag128.size(), 16u);
    EXPECT_EQ(ToHex(std::span<const uint8_t>(tag128).first(12)), Norm(c.Umac96));
}

INSTANTIATE_TEST_SUITE_P(Rfc4418, UmacKAT, ::testing::ValuesIn(UmacCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// The SSH packet layer keeps one UMAC object per direction and sets the
// sequence number as the nonce before every packet.
TEST(Umac, PerPacketNonceOnOneObjectEqualsFreshObjects) {
    const auto key = Hex("000102030405060708090a0b0c0d0e0f");
    for (auto alg : {TMACAlgorithm::maUMAC32, TMACAlgorithm::maUMAC64, TMACAlgorithm::maUMAC96,
                     TMACAlgorithm::maUMAC128}) {
        THashFunction mac(alg, THMACKeyMaterial(key));
        for (uint32_t seq : {0u, 1u, 2u, 7u, 3u, 0xFFFFFFFFu}) {
            std::vector<uint8_t> nonce = {0, 0, 0, 0, uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8),
                                          uint8_t(seq)};
            std::vector<uint8_t> packet(100 + seq % 50, static_cast<uint8_t>(seq));
            mac.SetNonce(nonce);
            mac.Update(packet);
            auto got = mac.Finish();
            EXPECT_EQ(got, THashFunction::MAC(alg, key, packet, nonce)) << "seq " << seq;
        }
    }
}

TEST(Umac, ConsecutiveFinishAdvancesNonceAndResetRestartsIt) {
    const auto key = Bytes("abcdefghijklmnop");
    const auto msg = Bytes("abc");
    THashFunction mac(TMACAlgorithm::maUMAC64, THMACKeyMaterial(key, Bytes("bcdefghi")));
    mac.Update(msg);
    EXPECT_EQ(ToHex(mac.Finish()), Norm("D4D7B9F6BD4FBFCF"));
    // Next message uses nonce + 1 ("bcdefghj").
    mac.Update(msg);
    auto second = mac.Finish();
    EXPECT_EQ(second, THashFunction::MAC(TMACAlgorithm::maUMAC64, key, msg, Bytes("bcdefghj")));
    // Reset mid-message keeps the nonce the message was going to use ("bcdefghk").
    mac.Update(Bytes("dropped"));
    mac.Reset();
    mac.Update(msg);
    EXPECT_EQ(mac.Finish(), THashFunction::MAC(TMACAlgorithm::maUMAC64, key, msg, Bytes("bcdefghk")));
}

TEST(Umac, RejectsWrongKeySize) {
    EXPECT_THROW(THashFunction(TMACAlgorithm::maUMAC64, THMACKeyMaterial(Bytes("short"))), ECryptoError);
}

TEST(Hash, FinishIntoSmallBufferThrows) {
    THashFunction h(THashAlgorithm::haSHA256);
    std::vector<uint8_t> small(31);
    EXPECT_THROW(h.Finish(small), ECryptoError);
}

TEST(Hash, HmacWithoutNonceSupportRejectsSetNonce) {
    THashFunction mac(TMACAlgorithm::maHMACSHA1, THMACKeyMaterial(Bytes("k")));
    EXPECT_THROW(mac.SetNonce(Bytes("12345678")), ECryptoError);
}

TEST(Hash, MoveKeepsState) {
    THashFunction a(THashAlgorithm::haSHA1);
    a.Update(Bytes("ab"));
    THashFunction b(std::move(a));
    b.Update(Bytes("c"));
    EXPECT_EQ(ToHex(b.Finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// RFC 7914 section 11 (PBKDF2-HMAC-SHA256).
TEST(PBKDF2, Rfc7914Vectors) {
    EXPECT_EQ(ToHex(PBKDF2HMAC(THashAlgorithm::haSHA256, "passwd", Bytes("salt"), 1, 64)),
              Norm("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                   "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
    EXPECT_EQ(ToHex(PBKDF2HMAC(THashAlgorithm::haSHA256, "Password", Bytes("NaCl"), 80000, 64)),
              Norm("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                   "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"));
}

// RFC 6070 (PBKDF2-HMAC-SHA1).
TEST(PBKDF2, Rfc6070Vector) {
    EXPECT_EQ(ToHex(PBKDF2HMAC(THashAlgorithm::haSHA1, "password", Bytes("salt"), 4096, 20)),
              "4b007901b765489abead49d926f721d065a429c1");
}

TEST(PBKDF2, RejectsZeroIterationsAndLength) {
    EXPECT_THROW(PBKDF2HMAC(THashAlgorithm::haSHA256, "p", Bytes("salt"), 0, 32), ECryptoError);
    EXPECT_THROW(PBKDF2HMAC(THashAlgorithm::haSHA256, "p", Bytes("salt"), 1, 0), ECryptoError);
}

TEST(ConstantTimeEqualTest, ComparesContentAndLength) {
    EXPECT_TRUE(ConstantTimeEqual(Bytes("abc"), Bytes("abc")));
    EXPECT_FALSE(ConstantTimeEqual(Bytes("abc"), Bytes("abd")));
    EXPECT_FALSE(ConstantTimeEqual(Bytes("abc"), Bytes("ab")));
    EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

}  // namespace
}  // namespace pellbox

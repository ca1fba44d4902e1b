// Big integers, X25519 (RFC 7748) and the process-wide random generator.

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>

#include "crypto/BigInteger.h"
#include "crypto/RandomGenerator.h"
#include "crypto/X25519.h"
#include "tests/crypto/CryptoTestUtil.h"

namespace pellbox {
namespace {

using testing::Hex;
using testing::Norm;
using testing::ToHex;

// RFC 2409 Oakley group 2 (the "diffie-hellman-group1-sha1" prime).
const char* kOakley2 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

TEST(BigInteger, HexAndBytesRoundTrip) {
    auto p = TBigInteger::FromHex(kOakley2);
    EXPECT_EQ(p.BitCount(), 1024u);
    EXPECT_EQ(p.ToHex(), kOakley2);
    EXPECT_EQ(TBigInteger::FromBytes(p.ToBytes()), p);
    EXPECT_EQ(TBigInteger::FromHex(" 00 0a bc ").ToHex(), "ABC");
    EXPECT_EQ(TBigInteger::FromHex("0").ToBytes().size(), 0u);
    EXPECT_EQ(ToHex(TBigInteger(0x1234).ToBytes(4)), "00001234");
    EXPECT_THROW(TBigInteger(0x1234).ToBytes(1), ECryptoError);
    EXPECT_THROW(TBigInteger::FromHex("12G4"), ECryptoError);
    EXPECT_THROW(TBigInteger::FromHex(""), ECryptoError);
    EXPECT_EQ(TBigInteger::FromBytes(Hex("0000ff")).ToHex(), "FF");
}

TEST(BigInteger, ArithmeticAndComparison) {
    TBigInteger a(1000), b(1);
    EXPECT_EQ(a.Subtract(b), TBigInteger(999));
    EXPECT_EQ(a.ShiftRight1(), TBigInteger(500));
    EXPECT_EQ(TBigInteger(7).ShiftRight1(), TBigInteger(3));
    EXPECT_EQ(a.Compare(b), 1);
    EXPECT_EQ(b.Compare(a), -1);
    EXPECT_EQ(a.Compare(TBigInteger(1000)), 0);
    EXPECT_THROW(b.Subtract(a), ECryptoError);
    EXPECT_TRUE(TBigInteger().IsZero());
    EXPECT_TRUE(TBigInteger(5).IsOdd());
    // (p - 1) / 2 for a safe prime.
    auto p = TBigInteger::FromHex(kOakley2);
    auto q = p.Subtract(TBigInteger(1)).ShiftRight1();
    EXPECT_EQ(q.BitCount(), 1023u);
}

TEST(BigInteger, ModPow) {
    EXPECT_EQ(TBigInteger(2).ModPow(TBigInteger(10), TBigInteger(1000)), TBigInteger(24));   // even modulus
    EXPECT_EQ(TBigInteger(4).ModPow(TBigInteger(13), TBigInteger(497)), TBigInteger(445));  // odd modulus
    EXPECT_THROW(TBigInteger(2).ModPow(TBigInteger(3), TBigInteger(0)), ECryptoError);
    // Diffie-Hellman agreement in Oakley group 2.
    auto p = TBigInteger::FromHex(kOakley2);
    TBigInteger g(2);
    auto x = TBigInteger::FromHex("1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF");
    auto y = TBigInteger::FromHex("FEDCBA0987654321FEDCBA0987654321FEDCBA0987654321");
    auto e = g.ModPow(x, p), f = g.ModPow(y, p);
    EXPECT_EQ(f.ModPow(x, p), e.ModPow(y, p));
    // Fermat: g^(p-1) = 1 mod p.
    EXPECT_EQ(g.ModPow(p.Subtract(TBigInteger(1)), p), TBigInteger(1));
}

TEST(BigInteger, SizeLimitIs768Words) {
    // 24,576 bits fit; 24,577 bits raise "Number too large".
    std::vector<uint8_t> max(3072, 0xFF);
    EXPECT_EQ(TBigInteger::FromBytes(max).BitCount(), 24576u);
    std::vector<uint8_t> over(3073, 0);
    over[0] = 0x01;
    try {
        TBigInteger::FromBytes(over);
        ADD_FAILURE() << "no error";
    } catch (const ECryptoError& e) {
        EXPECT_STREQ(e.what(), "Number too large");
        EXPECT_EQ(e.CryptoCode(), TCryptoErrorCode::ceNumberTooLarge);
    }
    // Leading zero bytes do not count.
    std::vector<uint8_t> padded(4000, 0);
    padded.back() = 5;
    EXPECT_EQ(TBigInteger::FromBytes(padded), TBigInteger(5));
    std::string hexOver = "1" + std::string(6144, '0');
    EXPECT_THROW(TBigInteger::FromHex(hexOver), ECryptoError);
    EXPECT_EQ(TBigInteger::FromHex(std::string(6144, 'F')).BitCount(), 24576u);
    EXPECT_EQ(TBigInteger::FromHex(std::string(100, '0') + "7"), TBigInteger(7));
}

struct TX25519Case {
    const char* Scalar;
    const char* U;
    const char* Result;
};

TEST(X25519Test, Rfc7748Vectors) {
    const TX25519Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& c : cases) {
        auto s = Hex(c.Scalar), u = Hex(c.U);
        auto r = X25519(std::span<const uint8_t, 32>(s.data(), 32), std::span<const uint8_t, 32>(u.data(), 32));
        EXPECT_EQ(ToHex(r), c.Result);
    }
}

TEST(X25519Test, Rfc7748DiffieHellman) {
    auto a = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto b = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    auto pa = X25519Base(std::span<const uint8_t, 32>(a.data(), 32));
    auto pb = X25519Base(std::span<const uint8_t, 32>(b.data(), 32));
    EXPECT_EQ(ToHex(pa), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(ToHex(pb), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    auto k1 = X25519(std::span<const uint8_t, 32>(a.data(), 32), pb);
    auto k2 = X25519(std::span<const uint8_t, 32>(b.data(), 32), pa);
    EXPECT_EQ(ToHex(k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(k1, k2);
}

TEST(X25519Test, SmallOrderPointIsRefused) {
    auto a = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    std::array<uint8_t, 32> zero{};
    EXPECT_THROW(X25519(std::span<const uint8_t, 32>(a.data(), 32), zero), ECryptoError);
}

TEST(Random, BelowNeverReachesN) {
    auto& rng = TRandomGenerator::Instance();
    std::set<uint32_t> seen;
    for (int i = 0; i < 20000; ++i) {
        uint32_t v = rng.RandomBelow(255);
        ASSERT_LT(v, 255u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 255u) << "all of 0..254 should appear in 20000 draws";
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(RandomBelow(1), 0u);
}

TEST(Random, ZeroGivesFull32BitValue) {
    bool high = false;
    for (int i = 0; i < 200 && !high; ++i) high = RandomBelow(0) > 0x80000000u;
    EXPECT_TRUE(high);
}

TEST(Random, FillsBuffersAndIsSafeAcrossThreads) {
    std::vector<uint8_t> a(64), b(64);
    RandomFill(a);
    RandomFill(b);
    EXPECT_NE(a, b);
    EXPECT_EQ(TRandomGenerator::Instance().Bytes(0).size(), 0u);
    std::vector<std::thread> threads;
    std::array<std::vector<uint8_t>, 4> results;
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&results, t] {
            results[t].resize(32);
            for (int i = 0; i < 200; ++i) RandomFill(results[t]);
        });
    for (auto& t : threads) t.join();
    EXPECT_NE(results[0], results[1]);
}

}  // namespace
}  // namespace pellbox

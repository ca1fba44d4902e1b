// The test client's own cryptography (tests/peer) against published vectors
// where they exist (IDEA, SP 800-38A, FIPS 81, Blowfish), its packet framing
// in both directions for every cipher, and its negotiation rules. The engine
// is checked against this code in the transport tests, so it must be right
// on its own.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/crypto/CryptoTestUtil.h"
#include "tests/peer/SSHPeerCrypto.h"

namespace pellbox {
namespace {

using testing::Hex;
using testing::ToHex;
using namespace peer;

struct TIDEAVector {
    const char* Key;
    const char* Plain;
    const char* Cipher;
};

// Lai's reference vector and NESSIE set 1 vector 0 / set 3 vector 0.
const TIDEAVector kIDEAVectors[] = {
    {"00010002000300040005000600070008", "0000000100020003", "11fbed2b01986de5"},
    {"80000000000000000000000000000000", "0000000000000000", "b1f5f7f87901370f"},
    {"000102030405060708090a0b0c0d0e0f", "0011223344556677", "f526ab9a62c0d258"},
};

TEST(SSHPeerCrypto, IDEAMatchesPublishedVectorsBothWays) {
    for (const auto& v : kIDEAVectors) {
        const auto key = Hex(v.Key), plain = Hex(v.Plain), cipher = Hex(v.Cipher);
        uint8_t out[8], back[8];
        IDEAEncryptBlock(std::span<const uint8_t, 16>(key.data(), 16), plain.data(), out);
        EXPECT_EQ(ToHex(out), v.Cipher) << v.Key;
        IDEADecryptBlock(std::span<const uint8_t, 16>(key.data(), 16), cipher.data(), back);
        EXPECT_EQ(ToHex(back), v.Plain) << v.Key;
    }
}

struct TModeVector {
    const char* Cipher;  // SSH name, run with MAC "none"
    const char* Key;
    const char* IV;
    const char* Plain;
    const char* Expected;
};

// SP 800-38A F.2.1 and F.5.1 (the CTR one carries into the second-last byte),
// FIPS 81 (DES CBC), Eric Young's Blowfish CBC vector, IDEA with a zero IV.
const TModeVector kModeVectors[] = {
    {"aes128-cbc", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
    {"aes128-ctr", "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"},
    {"des-cbc", "0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
     "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    {"blowfish-cbc", "0123456789abcdeff0e1d2c3b4a59687", "fedcba9876543210",
     "37363534333231204e6f77206973207468652074696d6520666f722000000000",
     "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc"},
    {"idea-cbc", "000102030405060708090a0b0c0d0e0f", "0000000000000000", "0011223344556677", "f526ab9a62c0d258"},
};

TEST(SSHPeerCrypto, BlockModesMatchPublishedVectors) {
    for (const auto& v : kModeVectors) {
        const auto key = Hex(v.Key), iv = Hex(v.IV);
        auto data = Hex(v.Plain);
        TPeerPacketCrypto enc(v.Cipher, "none", key, iv, {});
        ASSERT_EQ(0u, enc.MacLength());
        enc.Seal(data.data(), data.size(), 0);
        EXPECT_EQ(ToHex(data), v.Expected) << v.Cipher;
        // Receiving side: first block, then the rest.
        TPeerPacketCrypto dec(v.Cipher, "none", key, iv, {});
        dec.OpenFirstBlock(data.data(), 0);
        ASSERT_TRUE(dec.OpenRest(data.data(), data.size(), 0));
        EXPECT_EQ(ToHex(data), ToHex(Hex(v.Plain))) << v.Cipher;
    }
}

// Every cipher with a MAC of each kind: a framed packet opens on the other
// side, and one flipped bit in the MAC or tag (or in the ciphertext) is refused.
TEST(SSHPeerCrypto, EveryCipherSealsAndOpensAndRefusesFlippedBits) {
    for (const auto& c : PeerCiphers()) {
        for (const char* mac : {"hmac-sha2-256", "umac-64@openssh.com", "hmac-md5-96"}) {
            const auto* m = FindPeerMac(mac);
            const std::vector<uint8_t> key(c.KeySize, 0x11), iv(c.IVSize, 0x22), macKey(m->KeySize, 0x33);
            TPeerPacketCrypto probe(c.Name, mac, key, iv, macKey);
            const size_t unit = probe.Unit();
            const bool aead = probe.IsAEAD();
            // 4 length bytes, padding length, payload, padding: aligned as the packet rules want.
            const size_t len = aead ? 4 + 3 * unit : 4 * unit;
            std::vector<uint8_t> packet(len + probe.MacLength());
            StoreUInt32(packet.data(), uint32_t(len - 4));
            packet[4] = 4;
            for (size_t i = 5; i < len; ++i) packet[i] = uint8_t(i * 13);
            const std::vector<uint8_t> plain(packet.begin(), packet.begin() + long(len));
            for (int flip = 0; flip < 3; ++flip) {
                TPeerPacketCrypto enc(c.Name, mac, key, iv, macKey), dec(c.Name, mac, key, iv, macKey);
                std::vector<uint8_t> p(packet);
                enc.Seal(p.data(), len, 7);
                if (c.Mode != TPeerCipherMode::None && flip == 0) {
                    EXPECT_NE(ToHex(p), ToHex(packet)) << c.Name;
                }
                if (flip == 1 && p.size() > len) p.back() ^= 0x40;
                if (flip == 2) p[len - 1] ^= 0x01;
                dec.OpenFirstBlock(p.data(), 7);
                const bool ok = dec.OpenRest(p.data(), len, 7);
                if (flip == 0) {
                    EXPECT_TRUE(ok) << c.Name << " " << mac;
                    EXPECT_EQ(ToHex(std::span<const uint8_t>(p).first(len)), ToHex(plain)) << c.Name << " " << mac;
                } else if (probe.MacLength() > 0) {
                    EXPECT_FALSE(ok) << c.Name << " " << mac << " flip " << flip;
                }
            }
        }
    }
}

TEST(SSHPeerCrypto, ZlibStreamsCarryPacketsOneByOne) {
    TPeerZlib out(true), in(false);
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> payload(size_t(100 + i * 3000), uint8_t('a' + i));
        const auto packed = out.Compress(payload);
        std::vector<uint8_t> unpacked;
        std::string error;
        ASSERT_TRUE(in.Decompress(packed, unpacked, 1 << 20, error)) << error;
        EXPECT_EQ(payload, unpacked);
    }
    // A stream that does not start with a zlib header is refused.
    TPeerZlib fresh(false);
    std::vector<uint8_t> junk(40, 0xEE), unpacked;
    std::string error;
    EXPECT_FALSE(fresh.Decompress(junk, unpacked, 1 << 20, error));
}

TEST(SSHPeerCrypto, DeriveKeyExtendsWithEarlierOutput) {
    // K2 = HASH(K || H || K1): check the extension rule against a hand-built input.
    std::vector<uint8_t> k;
    AppendMPInt(k, Hex("ff01"));
    EXPECT_EQ(ToHex(k), "0000000300ff01");
    const auto h = Hex("0102030405"), sid = Hex("0a0b");
    const auto key = DeriveKey("SHA1", k, h, 'C', sid, 32);
    ASSERT_EQ(32u, key.size());
    std::vector<uint8_t> first(k);
    first.insert(first.end(), h.begin(), h.end());
    first.push_back('C');
    first.insert(first.end(), sid.begin(), sid.end());
    const auto k1 = Digest("SHA1", first);
    std::vector<uint8_t> second(k);
    second.insert(second.end(), h.begin(), h.end());
    second.insert(second.end(), k1.begin(), k1.end());
    const auto k2 = Digest("SHA1", second);
    EXPECT_EQ(ToHex(std::span<const uint8_t>(key).first(20)), ToHex(k1));
    EXPECT_EQ(ToHex(std::span<const uint8_t>(key).subspan(20)), ToHex(std::span<const uint8_t>(k2).first(12)));
}

TEST(SSHPeerCrypto, NegotiationFollowsClientOrderAndPairsAEADTags) {
    const std::array<std::string, 8> server = {
        "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1", "ssh-rsa",
        "aes128-ctr,aes128-gcm,aes256-gcm@openssh.com,chacha20-poly1305",
        "aes128-ctr,aes128-gcm,aes256-gcm@openssh.com,chacha20-poly1305",
        "hmac-sha1,hmac-sha2-256,aes128-gcm,chacha20-poly1305@openssh.com",
        "hmac-sha1,hmac-sha2-256,aes128-gcm,chacha20-poly1305@openssh.com", "none,zlib", "none,zlib"};
    struct Row {
        std::string Cipher, Mac, WantCipher, WantMac;
    } rows[] = {
        {"aes128-ctr", "hmac-sha2-256,hmac-sha1", "aes128-ctr", "hmac-sha2-256"},
        {"aes256-gcm@openssh.com", "hmac-sha1", "aes256-gcm@openssh.com", "aes256-gcm"},
        {"aes128-ctr", "aes128-gcm,hmac-sha1", "aes128-gcm", "aes128-gcm"},
        {"aes128-ctr", "chacha20-poly1305@openssh.com", "chacha20-poly1305", "chacha20-poly1305@openssh.com"},
        {"x-unknown,aes128-ctr", "y-unknown, hmac-sha1", "aes128-ctr", "hmac-sha1"},
    };
    for (const auto& r : rows) {
        TPeerChoice choice;
        std::string error;
        ASSERT_TRUE(NegotiatePeer({"diffie-hellman-group1-sha1", "ssh-rsa", r.Cipher, r.Cipher, r.Mac, r.Mac, "zlib",
                                   "zlib"},
                                  server, choice, error))
            << error;
        EXPECT_EQ("diffie-hellman-group1-sha1", choice.Kex);
        EXPECT_EQ(r.WantCipher, choice.CipherCS) << r.Cipher << " " << r.Mac;
        EXPECT_EQ(r.WantMac, choice.MacSC) << r.Cipher << " " << r.Mac;
        EXPECT_EQ("zlib", choice.CompCS);
    }
    TPeerChoice choice;
    std::string error;
    EXPECT_FALSE(NegotiatePeer({"ecdh-sha2-nistp256", "ssh-rsa", "aes128-ctr", "aes128-ctr", "hmac-sha1", "hmac-sha1",
                                "none", "none"},
                               server, choice, error));
    EXPECT_EQ("no common key exchange algorithm", error);
}

}  // namespace
}  // namespace pellbox

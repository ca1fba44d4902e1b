// Known-answer and behaviour tests for the symmetric ciphers: SP 800-38A
// (AES CBC/CTR), the test cases of McGrew and Viega's GCM paper, FIPS 81 (DES), SP 800-67
// (3DES), Eric Young's Blowfish vectors, the Twofish paper, Serpent
// (cross-checked against libgcrypt), the IDEA reference vector, RFC 2144
// (CAST-128), RFC 6229 (RC4) and RFC 7539 (ChaCha20-Poly1305).

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "crypto/SymmetricCrypto.h"
#include "tests/crypto/CryptoTestUtil.h"

namespace pellbox {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Norm;
using testing::ToHex;

// Builds a cipher through the factory, loads key and IV, and arms it for one direction. The order
// matters: CbcRejectsPartialBlocksAndWrongIV shows that key and IV sizes are checked at
// InitializeEncryption, so key material has to be set before that call. A null result means the
// factory has no implementation for the pair, and callers assert on it.
std::unique_ptr<TSymmetricCrypto> Make(TSymmetricAlgorithm alg, TSymmetricCryptoMode mode,
                                       const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv, bool encrypt) {
    auto c = TSymmetricCryptoFactory::CreateInstance(alg, mode);
    // Returning early keeps SetKeyMaterial from running on a null instance when the algorithm and
    // mode pair is unsupported.
    if (!c) return nullptr;
    c->SetKeyMaterial(TSymmetricKeyMaterial(key, iv));
    if (encrypt)
        c->InitializeEncryption();
    else
        c->InitializeDecryption();
    return c;
}

// ECB vectors are run as CBC with a zero IV over a single block, which is
// the bare block function.
struct TCipherCase {
    // Used as the gtest parameter name, so each entry needs a distinct name made only of letters,
    // digits and underscores.
    const char* Name;
    TSymmetricAlgorithm Algorithm;
    // Every entry is CBC or CTR. Single-block ECB vectors are also listed as CBC and only differ
    // by their empty IV.
    TSymmetricCryptoMode Mode;
    // Hex key whose byte length picks the variant. For example, all AES cases share saAES and
    // differ only in 16, 24 or 32 key bytes. Upper- and lower-case hex both appear, so Hex has to
    // accept both.
    const char* Key;
    const char* IV;  // empty: single-block ECB vector, run as CBC with zero IV
    // Always a whole number of blocks, because no padding is configured and the ciphertext is
    // compared byte for byte at the same length.
    const char* Plain;
    const char* Cipher;
};

// Four 16-byte blocks shared by all six AES cases. The spaces only group the blocks for reading,
// and Hex is relied on to skip them.
const char* kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

// Builds a fresh vector on each call. ValuesIn copies it once when the suite is instantiated.
std::vector<TCipherCase> CipherCases() {
    using A = TSymmetricAlgorithm;
    using M = TSymmetricCryptoMode;
    // DES_CBC uses three 8-byte blocks (24 bytes), so the chaining is exercised across two block
    // boundaries.
    return {
        // SP 800-38A F.2.1, F.2.3, F.2.5
        {"AES128_CBC", A::saAES, M::cmCBC, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
         kSp800Plain,
         "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
        {"AES192_CBC", A::saAES, M::cmCBC, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "000102030405060708090a0b0c0d0e0f", kSp800Plain,
         "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
        {"AES256_CBC", A::saAES, M::cmCBC, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "000102030405060708090a0b0c0d0e0f", kSp800Plain,
         "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
        // SP 800-38A F.5.1, F.5.3, F.5.5
        {"AES128_CTR", A::saAES, M::cmCTR, "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         kSp800Plain,
         "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
         "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee"},
        {"AES192_CTR", A::saAES, M::cmCTR, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", kSp800Plain,
         "1abc932417521ca24f2b0459fe7e6e0b 090339ec0aa6faefd5ccc2c6f4ce8e94"
         "1e36b26bd1ebc670d1bd1d665620abf7 4f78a7f6d29809585a97daec58c6b050"},
        {"AES256_CTR", A::saAES, M::cmCTR, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", kSp800Plain,
         "601ec313775789a5b7a7f504bbf3d228 f443e3ca4d62b59aca84e990cacaf5c5"
         "2b0930daa23de94ce87017ba2d84988d dfc9c58db67aada613c2dd08457941a6"},
        // FIPS 81 appendix (DES ECB and CBC)
        {"DES_ECB", A::saDES, M::cmCBC, "0123456789abcdef", "", "4e6f772069732074", "3fa40e8a984d4815"},
        {"DES_CBC", A::saDES, M::cmCBC, "0123456789abcdef", "1234567890abcdef",
         "4e6f77206973207468652074696d6520666f7220616c6c20", "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
        // SP 800-67 example (three-key TDEA, ECB)
        {"3DES_ECB_1", A::sa3DES, M::cmCBC, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "",
         "5468652071756663", "A826FD8CE53B855F"},
        {"3DES_ECB_2", A::sa3DES, M::cmCBC, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "",
         "6B2062726F776E20", "CCE21C8112256FE6"},
        {"3DES_ECB_3", A::sa3DES, M::cmCBC, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "",
         "666F78206A756D70", "68D5C05DD9B6B900"},
        // Eric Young's Blowfish vectors
        {"Blowfish_ECB_zero", A::saBlowfish, M::cmCBC, "0000000000000000", "", "0000000000000000", "4EF997456198DD78"},
        {"Blowfish_ECB_ones", A::saBlowfish, M::cmCBC, "FFFFFFFFFFFFFFFF", "", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"Blowfish_CBC", A::saBlowfish, M::cmCBC, "0123456789ABCDEFF0E1D2C3B4A59687", "FEDCBA9876543210",
         "37363534333231204E6F77206973207468652074696D6520666F722000000000",
         "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC"},
        // Twofish paper, "full" test vectors
        {"Twofish128_ECB", A::saTwofish, M::cmCBC, "00000000000000000000000000000000", "",
         "00000000000000000000000000000000", "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
        {"Twofish192_ECB", A::saTwofish, M::cmCBC, "0123456789ABCDEFFEDCBA98765432100011223344556677", "",
         "00000000000000000000000000000000", "CFD1D2E5A9BE9CDF501F13B892BD2248"},
        {"Twofish256_ECB", A::saTwofish, M::cmCBC,
         "0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF", "", "00000000000000000000000000000000",
         "37527BE0052334B89F0CFCCAE87CFA20"},
        // Serpent
        {"Serpent128_ECB", A::saSerpent, M::cmCBC, "00000000000000000000000000000000", "",
         "00000000000000000000000000000000", "3620b17ae6a993d09618b8768266bae9"},
        {"Serpent192_ECB", A::saSerpent, M::cmCBC, "000000000000000000000000000000000000000000000000", "",
         "00000000000000000000000000000000", "a583ef976a292b406bbd5dc8256b0442"},
        {"Serpent256_ECB", A::saSerpent, M::cmCBC, "0000000000000000000000000000000000000000000000000000000000000000",
         "", "00000000000000000000000000000000", "49672ba898d98df95019180445491089"},
        {"Serpent128_ECB_b", A::saSerpent, M::cmCBC, "000102030405060708090a0b0c0d0e0f", "",
         "00112233445566778899aabbccddeeff", "563e2cf8740a27c164804560391e9b27"},
        {"Serpent256_ECB_b", A::saSerpent, M::cmCBC, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "", "00112233445566778899aabbccddeeff", "2868b7a2d28ecd5e4fdefac3c4330074"},
        // IDEA (Lai's reference vector and NESSIE set 1/3 vectors)
        {"IDEA_ECB_ref", A::saIDEA, M::cmCBC, "00010002000300040005000600070008", "", "0000000100020003",
         "11FBED2B01986DE5"},
        {"IDEA_ECB_nessie1", A::saIDEA, M::cmCBC, "80000000000000000000000000000000", "", "0000000000000000",
         "B1F5F7F87901370F"},
        {"IDEA_ECB_nessie3", A::saIDEA, M::cmCBC, "000102030405060708090A0B0C0D0E0F", "", "0011223344556677",
         "F526AB9A62C0D258"},
        // RFC 2144 B.1
        {"CAST128_128", A::saCAST128, M::cmCBC, "0123456712345678234567893456789A", "", "0123456789ABCDEF",
         "238B4FE5847E44B2"},
        {"CAST128_80", A::saCAST128, M::cmCBC, "01234567123456782345", "", "0123456789ABCDEF", "EB6A711A2C02271B"},
        {"CAST128_40", A::saCAST128, M::cmCBC, "0123456712", "", "0123456789ABCDEF", "7AC816D16E9B302E"},
    };
}

class CipherKAT : public ::testing::TestWithParam<TCipherCase> {};

// Makes three checks per vector: a one-shot encryption, a one-shot decryption on a separate
// object, and an in-place encryption fed one block per call.
TEST_P(CipherKAT, EncryptsAndDecryptsToStandard) {
    const auto& c = GetParam();
    auto key = Hex(c.Key);
    auto plain = Hex(c.Plain);
    auto expected = Hex(c.Cipher);
    // The block size comes from the factory's static query, so the zero IV can be built before any
    // instance exists. It is checked against the instance's BlockSize below.
    size_t bs = TSymmetricCryptoFactory::BlockSizeOf(c.Algorithm);
    // An empty IV selects a zero IV of one block. CBC then XORs the first plaintext block with
    // zeros, which leaves the bare block function. For example, DES gets eight zero bytes.
    std::vector<uint8_t> iv = std::strlen(c.IV) != 0 ? Hex(c.IV) : std::vector<uint8_t>(bs, 0);

    auto enc = Make(c.Algorithm, c.Mode, key, iv, true);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->BlockSize(), bs);
    // Output is sized to the plaintext because nothing pads, so CBC and CTR both produce exactly
    // as many bytes as they consume.
    std::vector<uint8_t> out(plain.size());
    enc->EncryptUpdate(plain, out);
    EXPECT_EQ(ToHex(out), ToHex(expected));

    // A second object is needed because each instance is initialised for one direction.
    // UseBeforeInitialisationThrows shows that DecryptUpdate throws on an encryption-armed object.
    auto dec = Make(c.Algorithm, c.Mode, key, iv, false);
    std::vector<uint8_t> back(expected.size());
    dec->DecryptUpdate(expected, back);
    EXPECT_EQ(ToHex(back), ToHex(plain));

    // In place, block by block: chaining and counter carry across calls.
    auto enc2 = Make(c.Algorithm, c.Mode, key, iv, true);
    // The copy is encrypted in place: input and output subspans point at the same bytes.
    std::vector<uint8_t> buf = plain;
    // Steps by whole blocks, so the CBC chaining value or CTR counter must carry from one call to
    // the next. Four SP 800-38A blocks give offsets 0, 16, 32 and 48. A single-block ECB case runs
    // the loop once.
    for (size_t off = 0; off < buf.size(); off += bs)
        enc2->EncryptUpdate(std::span<const uint8_t>(buf).subspan(off, bs), std::span<uint8_t>(buf).subspan(off, bs));
    EXPECT_EQ(ToHex(buf), ToHex(expected));
}

// The lambda turns each case's Name into the test suffix, for example
// Standards/CipherKAT.EncryptsAndDecryptsToStandard/AES128_CBC.
INSTANTIATE_TEST_SUITE_P(Standards, CipherKAT, ::testing::ValuesIn(CipherCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Every block cipher in CBC and CTR: two packets through one object give the
// bytes of their concatenation, decryption inverts it, and CTR counts the
// whole IV block as one big-endian number (checked against the bare block
// function applied to the counter values, with a carry through every byte).
struct TModeCase {
    const char* Name;
    TSymmetricAlgorithm Algorithm;
    // Key length in bytes, one the algorithm accepts. Pattern fills the key, so no vector strings
    // are needed.
    size_t KeySize;
};

// Fourteen entries: three AES, DES, 3DES, Blowfish, three Twofish, three Serpent, IDEA and
// CAST128.
std::vector<TModeCase> ModeCases() {
    using A = TSymmetricAlgorithm;
    return {{"AES128", A::saAES, 16},         {"AES192", A::saAES, 24},         {"AES256", A::saAES, 32},
            {"DES", A::saDES, 8},             {"3DES", A::sa3DES, 24},          {"Blowfish", A::saBlowfish, 16},
            {"Twofish128", A::saTwofish, 16}, {"Twofish192", A::saTwofish, 24}, {"Twofish256", A::saTwofish, 32},
            {"Serpent128", A::saSerpent, 16}, {"Serpent192", A::saSerpent, 24}, {"Serpent256", A::saSerpent, 32},
            {"IDEA", A::saIDEA, 16},          {"CAST128", A::saCAST128, 16}};
}

// Deterministic, non-constant filler. Byte i is (seed + 7*i + i/256) mod 256. Because 7*256 is 0
// mod 256, the i>>8 term is what stops the sequence from repeating every 256 bytes. With seed 1,
// bytes 0 and 1 are 1 and 8, and byte 256 is 2 rather than 1.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

class CipherModes : public ::testing::TestWithParam<TModeCase> {};

// For each algorithm, checks in both modes that splitting the input across calls changes nothing,
// in either direction.
TEST_P(CipherModes, TwoPacketsEqualTheirConcatenation) {
    const auto& c = GetParam();
    size_t bs = TSymmetricCryptoFactory::BlockSizeOf(c.Algorithm);
    auto key = Pattern(c.KeySize, 1);
    // The IV is exactly one block, which CTR also takes as the whole initial counter.
    auto iv = Pattern(bs, 99);
    for (auto mode : {TSymmetricCryptoMode::cmCBC, TSymmetricCryptoMode::cmCTR}) {
        SCOPED_TRACE(mode == TSymmetricCryptoMode::cmCBC ? "CBC" : "CTR");
        // p1 is 5 blocks and p2 is 134 blocks. For AES that is 80 and 2144 bytes; for the 8-byte
        // ciphers it is 40 and 1072 bytes. Both are block-aligned, as CBC requires.
        auto p1 = Pattern(bs * 5, 3), p2 = Pattern(bs * 70 + (bs * 64), 4);  // second one spans several internal chunks
        std::vector<uint8_t> whole = p1;
        whole.insert(whole.end(), p2.begin(), p2.end());

        // This single-call encryption of the concatenation is the reference output.
        auto one = Make(c.Algorithm, mode, key, iv, true);
        std::vector<uint8_t> expected(whole.size());
        one->EncryptUpdate(whole, expected);

        auto two = Make(c.Algorithm, mode, key, iv, true);
        std::vector<uint8_t> got(whole.size());
        // The two calls write into adjacent parts of one buffer, so the second must continue from
        // the state left by the first.
        two->EncryptUpdate(p1, std::span<uint8_t>(got).first(p1.size()));
        two->EncryptUpdate(p2, std::span<uint8_t>(got).subspan(p1.size()));
        EXPECT_EQ(got, expected);
        // Guards against an implementation that copies input to output unchanged, which would also
        // pass the equality check above.
        EXPECT_NE(got, whole);

        // Decrypt in place, split at a different point.
        auto dec = Make(c.Algorithm, mode, key, iv, false);
        // Seventeen blocks differs from p1's five, so decryption is split at a boundary encryption
        // never saw.
        size_t split = bs * 17;
        // Input and output are the same bytes. For CBC the test passes only if each ciphertext
        // block needed for chaining is kept before it is overwritten.
        dec->DecryptUpdate(std::span<const uint8_t>(got).first(split), std::span<uint8_t>(got).first(split));
        dec->DecryptUpdate(std::span<const uint8_t>(got).subspan(split), std::span<uint8_t>(got).subspan(split));
        EXPECT_EQ(got, whole);
    }
}

// Feeds CTR in uneven, mostly non-block-sized pieces. Each call must resume from the unused tail
// of the previous keystream block.
TEST_P(CipherModes, CtrKeepsPartialKeystreamAcrossCalls) {
    const auto& c = GetParam();
    size_t bs = TSymmetricCryptoFactory::BlockSizeOf(c.Algorithm);
    auto key = Pattern(c.KeySize, 5);
    auto iv = Pattern(bs, 6);
    auto data = Pattern(1000, 7);
    auto one = Make(c.Algorithm, TSymmetricCryptoMode::cmCTR, key, iv, true);
    std::vector<uint8_t> expected(data.size());
    one->EncryptUpdate(data, expected);

    auto pieces = Make(c.Algorithm, TSymmetricCryptoMode::cmCTR, key, iv, true);
    std::vector<uint8_t> got(data.size());
    // step runs 1, 4, 7, 10, 13, 3, 6, 9, 12, 15, 5, 8, 11, 14, 4 and so on (step % 13 + 3). That
    // keeps it between 1 and 15, so most calls end mid-block.
    size_t pos = 0, step = 1;
    while (pos < data.size()) {
        // Clips the last piece to whatever remains of the 1000 bytes.
        size_t n = std::min(step, data.size() - pos);
        pieces->EncryptUpdate(std::span<const uint8_t>(data).subspan(pos, n), std::span<uint8_t>(got).subspan(pos, n));
        pos += n;
        step = step % 13 + 3;
    }
    EXPECT_EQ(got, expected);
}

// Proves the counter is the full block read as one big-endian integer, by comparing CTR keystream
// with the bare block function applied to expected counter values.
TEST_P(CipherModes, CtrCountsWholeBlockBigEndian) {
    const auto& c = GetParam();
    size_t bs = TSymmetricCryptoFactory::BlockSizeOf(c.Algorithm);
    auto key = Pattern(c.KeySize, 9);
    // 00 FF FF ... FF FE: the second increment carries through every byte but the first.
    std::vector<uint8_t> iv(bs, 0xFF);
    // With bs 8 the four counters are 00FFFFFFFFFFFFFE, 00FFFFFFFFFFFFFF, 0100000000000000 and
    // 0100000000000001. A counter confined to the low bytes would produce a different third block.
    iv[0] = 0x00;
    iv[bs - 1] = 0xFE;
    std::vector<std::vector<uint8_t>> counters;
    counters.push_back(iv);
    // c2 is iv + 1: only the last byte moves from FE to FF.
    auto c2 = iv;
    c2[bs - 1] = 0xFF;
    counters.push_back(c2);
    // c3 is iv + 2. The carry clears every byte after the first and raises the first byte from 00
    // to 01.
    std::vector<uint8_t> c3(bs, 0);
    c3[0] = 0x01;
    counters.push_back(c3);
    // c4 is iv + 3, showing that counting continues normally after the long carry.
    std::vector<uint8_t> c4 = c3;
    c4[bs - 1] = 0x01;
    counters.push_back(c4);

    auto ctr = Make(c.Algorithm, TSymmetricCryptoMode::cmCTR, key, iv, true);
    // The input is all zeros, so CTR output is the keystream itself: E(counter) XOR 0.
    std::vector<uint8_t> zeros(bs * counters.size(), 0), stream(bs * counters.size());
    ctr->EncryptUpdate(zeros, stream);

    for (size_t i = 0; i < counters.size(); ++i) {
        // The bare block function: CBC with a zero IV over one block.
        auto ecb = Make(c.Algorithm, TSymmetricCryptoMode::cmCBC, key, std::vector<uint8_t>(bs, 0), true);
        std::vector<uint8_t> block(bs);
        ecb->EncryptUpdate(counters[i], block);
        // The streamed message names which counter position diverged.
        EXPECT_EQ(ToHex(std::span<const uint8_t>(stream).subspan(i * bs, bs)), ToHex(block)) << "block " << i;
    }

    // All-ones wraps to zero.
    std::vector<uint8_t> ones(bs, 0xFF);
    // Starting from all-ones, the first keystream block is E(FF..FF). The second is checked
    // against E(00..00), which means the counter wraps modulo 2^(8*bs).
    auto wrap = Make(c.Algorithm, TSymmetricCryptoMode::cmCTR, key, ones, true);
    std::vector<uint8_t> two(bs * 2, 0), ks(bs * 2);
    wrap->EncryptUpdate(two, ks);
    auto ecb = Make(c.Algorithm, TSymmetricCryptoMode::cmCBC, key, std::vector<uint8_t>(bs, 0), true);
    std::vector<uint8_t> zeroBlock(bs, 0), expect(bs);
    ecb->EncryptUpdate(zeroBlock, expect);
    // Only the second block is compared, since that is the one produced after the wrap.
    EXPECT_EQ(ToHex(std::span<const uint8_t>(ks).subspan(bs)), ToHex(expect));
}

TEST_P(CipherModes, CbcRejectsPartialBlocksAndWrongIV) {
    const auto& c = GetParam();
    size_t bs = TSymmetricCryptoFactory::BlockSizeOf(c.Algorithm);
    auto key = Pattern(c.KeySize, 1);
    auto enc = Make(c.Algorithm, TSymmetricCryptoMode::cmCBC, key, Pattern(bs, 2), true);
    // bs + 1 bytes, for example 17 for AES, is not a whole block. The output is the same size, so
    // the throw comes from the partial block and not from a short output buffer.
    std::vector<uint8_t> odd(bs + 1), out(bs + 1);
    EXPECT_THROW(enc->EncryptUpdate(odd, out), ECryptoError);

    // Created without Make, because the throw is expected from InitializeEncryption.
    // SetKeyMaterial itself must accept the bad sizes.
    auto bad = TSymmetricCryptoFactory::CreateInstance(c.Algorithm, TSymmetricCryptoMode::cmCBC);
    // The IV is one byte longer than the block.
    bad->SetKeyMaterial(TSymmetricKeyMaterial(key, Pattern(bs + 1, 2)));
    EXPECT_THROW(bad->InitializeEncryption(), ECryptoError);
    // The same object is reused after the failed initialisation. A 3-byte key is shorter than
    // every KeySize in ModeCases.
    bad->SetKeyMaterial(TSymmetricKeyMaterial(Pattern(3, 1), Pattern(bs, 2)));
    EXPECT_THROW(bad->InitializeEncryption(), ECryptoError);
}

INSTANTIATE_TEST_SUITE_P(AllBlockCiphers, CipherModes, ::testing::ValuesIn(ModeCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Unsupported algorithm and mode pairs give null instead of throwing. The stream ciphers exist
// only under cmDefault or their AEAD mode, and block ciphers need an explicit mode.
TEST(SymmetricFactory, UnknownPairsGiveNothing) {
    using A = TSymmetricAlgorithm;
    using M = TSymmetricCryptoMode;
    EXPECT_EQ(TSymmetricCryptoFactory::CreateInstance(A::saDES, M::cmGCM), nullptr);
    EXPECT_EQ(TSymmetricCryptoFactory::CreateInstance(A::saRC4, M::cmCBC), nullptr);
    EXPECT_EQ(TSymmetricCryptoFactory::CreateInstance(A::saAES, M::cmDefault), nullptr);
    EXPECT_EQ(TSymmetricCryptoFactory::CreateInstance(A::saAES, M::cmAEADChaCha20Poly1305), nullptr);
    // The unique_ptr temporary lives until the end of the full expression, so the raw pointer from
    // get() is still valid for the comparison.
    EXPECT_NE(dynamic_cast<TRC4SymmetricCrypto*>(TSymmetricCryptoFactory::CreateInstance(A::saRC4, M::cmDefault).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<TAEADChaCha20Poly1305SymmetricCrypto*>(
                  TSymmetricCryptoFactory::CreateInstance(A::saChaCha20, M::cmAEADChaCha20Poly1305).get()),
              nullptr);
}

// The lifecycle is: set key material, choose a direction, then update. Breaking any part of that
// order throws.
TEST(SymmetricCrypto, UseBeforeInitialisationThrows) {
    auto c = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmCTR);
    std::vector<uint8_t> in(16), out(16);
    // No key and no initialisation yet, so the update throws.
    EXPECT_THROW(c->EncryptUpdate(in, out), ECryptoError);
    c->SetKeyMaterial(TSymmetricKeyMaterial(Pattern(16, 1), Pattern(16, 2)));
    c->InitializeEncryption();
    // An object armed for encryption refuses DecryptUpdate.
    EXPECT_THROW(c->DecryptUpdate(in, out), ECryptoError);
    std::vector<uint8_t> small(15);
    // An output span of 15 bytes for 16 input bytes is rejected.
    EXPECT_THROW(c->EncryptUpdate(in, small), ECryptoError);
}

TEST(SymmetricCrypto, Pkcs5PaddingRoundTripAndBadPadding) {
    auto key = Pattern(16, 1), iv = Pattern(16, 2);
    // Sizes around the 16-byte boundary. The ciphertext is n/16 + 1 blocks, so 0, 1 and 15 bytes
    // give 16, 16 and 32 give 32, and 100 gives 112. A full block is added even when n is already
    // aligned.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
        auto enc = Make(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmCBC, key, iv, true);
        enc->SetPadding(TSymmetricCipherPadding::cpPKCS5);
        auto data = Pattern(n, 3);
        // Encrypt returns a new vector, unlike EncryptUpdate, which writes into a caller buffer.
        auto ct = enc->Encrypt(data);
        EXPECT_EQ(ct.size(), (n / 16 + 1) * 16);
        auto dec = Make(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmCBC, key, iv, false);
        dec->SetPadding(TSymmetricCipherPadding::cpPKCS5);
        EXPECT_EQ(dec->Decrypt(ct), data);
    }
    // A wrong key almost surely leaves bad padding; a zero last byte certainly does.
    auto enc = Make(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmCBC, key, iv, true);
    std::vector<uint8_t> block(16, 0), ct(16);
    // enc has no padding set, so this is the bare CBC encryption of one zero block. Decrypt on the
    // padded object therefore recovers sixteen zero bytes.
    enc->EncryptUpdate(block, ct);
    auto dec = Make(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmCBC, key, iv, false);
    dec->SetPadding(TSymmetricCipherPadding::cpPKCS5);
    EXPECT_THROW(dec->Decrypt(ct), ECryptoError);
}

// ---------------------------------------------------------------------------
// GCM (test cases 4, 10 and 16 of McGrew and Viega's GCM paper)

struct TGcmCase {
    // Holds the GCM case name and key as hex.
    const char* Name;
    const char* Key;
    // Ciphertext without the tag. The test appends Tag to form what EncryptAEAD writes.
    const char* Cipher;
    const char* Tag;
};

// A 12-byte nonce (24 hex digits), shared by all three key sizes.
const char* kGcmIV = "cafebabefacedbaddecaf888";
// Sixty bytes, so the final GCM block is partial (60 = 3*16 + 12).
const char* kGcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
// Twenty bytes of associated data, also not a multiple of 16.
const char* kGcmAAD = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

std::vector<TGcmCase> GcmCases() {
    return {
        {"AES128", "feffe9928665731c6d6a8f9467308308",
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
         "5bc94fbc3221a5db94fae95ae7121a47"},
        {"AES192", "feffe9928665731c6d6a8f9467308308feffe9928665731c",
         "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c"
         "7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710",
         "2519498e80f1478f37ba55bd6d27618c"},
        {"AES256", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
}

class GcmKAT : public ::testing::TestWithParam<TGcmCase> {};

TEST_P(GcmKAT, EncryptDecryptAndTagFailure) {
    const auto& c = GetParam();
    auto key = Hex(c.Key), plain = Hex(kGcmPlain), aad = Hex(kGcmAAD);
    auto expected = Hex(c.Cipher);
    auto tag = Hex(c.Tag);
    // EncryptAEAD's output layout is ciphertext followed by the 16-byte tag, and expected is built
    // the same way.
    expected.insert(expected.end(), tag.begin(), tag.end());

    auto enc = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmGCM);
    // The 16-byte zero IV in key material is overridden by SetNonce. The expected output depends
    // on kGcmIV, so the nonce must win.
    enc->SetKeyMaterial(TSymmetricKeyMaterial(key, Hex("00000000000000000000000000000000")));
    enc->InitializeEncryption();
    enc->SetNonce(Hex(kGcmIV));
    EXPECT_EQ(enc->TagSize(), 16u);
    // An empty output span asks only for the required size: 60 + 16 = 76.
    EXPECT_EQ(enc->EncryptAEAD(aad, plain, {}), static_cast<int64_t>(plain.size() + 16));
    std::vector<uint8_t> out(plain.size() + 16);
    // Twice with the same nonce: each call is a complete message.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(enc->EncryptAEAD(aad, plain, out), static_cast<int64_t>(out.size()));
        EXPECT_EQ(ToHex(out), ToHex(expected));
    }

    auto dec = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmGCM);
    // dec never calls SetNonce. The vector decrypts only because this IV leads to the same nonce
    // as kGcmIV, which sits in its first 12 bytes.
    dec->SetKeyMaterial(TSymmetricKeyMaterial(key, Hex(std::string(kGcmIV) + "00000000")));  // IV used when no nonce
    dec->InitializeDecryption();
    // The decrypt size query returns the ciphertext length minus the tag: 76 - 16 = 60.
    EXPECT_EQ(dec->DecryptAEAD(aad, expected, {}), static_cast<int64_t>(plain.size()));
    std::vector<uint8_t> back(plain.size());
    ASSERT_EQ(dec->DecryptAEAD(aad, expected, back), static_cast<int64_t>(plain.size()));
    EXPECT_EQ(back, plain);

    // One flipped tag bit: failure, and no plaintext in the output.
    for (size_t bit : {0u, 127u}) {
        auto forged = expected;
        forged[plain.size() + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        // Prefilling with 0xAB shows whether the call wrote anything. The requirement is that the
        // buffer ends up zeroed, not left untouched.
        std::vector<uint8_t> sink(plain.size(), 0xAB);
        // GCM reports failure through a negative return. The ChaCha20-Poly1305 class throws
        // instead.
        EXPECT_LT(dec->DecryptAEAD(aad, forged, sink), 0);
        EXPECT_EQ(sink, std::vector<uint8_t>(plain.size(), 0)) << "plaintext leaked after a tag failure";
    }
    // Changed associated data fails too; the object still works afterwards.
    auto aad2 = aad;
    aad2[0] ^= 1;
    std::vector<uint8_t> sink(plain.size());
    EXPECT_LT(dec->DecryptAEAD(aad2, expected, sink), 0);
    // The same dec object succeeds right after two failures, so a failed check leaves no lasting
    // error state.
    EXPECT_EQ(dec->DecryptAEAD(aad, expected, back), static_cast<int64_t>(plain.size()));
    EXPECT_EQ(back, plain);
    // Shorter than a tag.
    EXPECT_LT(dec->DecryptAEAD(aad, std::span<const uint8_t>(expected).first(10), sink), 0);
}

INSTANTIATE_TEST_SUITE_P(GcmSpec, GcmKAT, ::testing::ValuesIn(GcmCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Encrypts four packets in place on one object pair, changing only the nonce each time.
TEST(Gcm, InPlaceWithSshStyleNonces) {
    // RFC 5647: 4-byte fixed field, 8-byte invocation counter, 4-byte length as AAD.
    auto key = Pattern(16, 1);
    auto enc = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmGCM);
    auto dec = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmGCM);
    // Both sides get the same 16-byte IV, which SetNonce replaces for every packet.
    enc->SetKeyMaterial(TSymmetricKeyMaterial(key, Pattern(16, 2)));
    dec->SetKeyMaterial(TSymmetricKeyMaterial(key, Pattern(16, 2)));
    enc->InitializeEncryption();
    dec->InitializeDecryption();
    for (uint8_t counter = 0; counter < 4; ++counter) {
        auto nonce = Pattern(12, 2);
        // Pattern(12, 2) ends in 79, so the nonces end in 79 to 82 and the counter never overflows
        // the byte.
        nonce[11] = static_cast<uint8_t>(nonce[11] + counter);
        enc->SetNonce(nonce);
        dec->SetNonce(nonce);
        // The packet is 4 bytes of associated data, a 32-byte body, and 16 bytes of room for the
        // tag: 52 bytes.
        std::vector<uint8_t> packet = Pattern(4 + 32 + 16, counter);
        auto original = packet;
        auto body = std::span<uint8_t>(packet).subspan(4);
        // Input and output start at the same byte, so the ciphertext overwrites the body and the
        // tag fills the last 16 bytes. The return is 32 + 16 = 48.
        ASSERT_EQ(enc->EncryptAEAD(std::span<const uint8_t>(packet).first(4), body.first(32), body), 48);
        // Reads all 48 bytes and writes the 32-byte plaintext back over the same place.
        ASSERT_EQ(dec->DecryptAEAD(std::span<const uint8_t>(packet).first(4), body, body.first(32)), 32);
        // Only the first 36 bytes are compared, because the final 16 still hold the tag.
        EXPECT_TRUE(std::equal(original.begin(), original.begin() + 36, packet.begin()));
    }
}

// ---------------------------------------------------------------------------
// RC4 (RFC 6229)

struct TRc4Case {
    const char* Name;
    const char* Key;
    // Keystream bytes 0 to 15, as hex.
    const char* At0;
    // Keystream bytes 1536 to 1551, as hex.
    const char* At1536;
};

class Rc4KAT : public ::testing::TestWithParam<TRc4Case> {};

TEST_P(Rc4KAT, KeystreamWithAndWithoutSkip) {
    const auto& c = GetParam();
    auto key = Hex(c.Key);
    // Encrypting zeros exposes the keystream directly.
    std::vector<uint8_t> zeros(16, 0), out(16);
    // RC4 takes no IV, so an empty one is passed.
    auto plain = Make(TSymmetricAlgorithm::saRC4, TSymmetricCryptoMode::cmDefault, key, {}, true);
    plain->EncryptUpdate(zeros, out);
    EXPECT_EQ(ToHex(out), Norm(c.At0));

    // Created directly, because SetSkipKeystreamBytes exists only on TRC4SymmetricCrypto. Here the
    // skip is set before key material and initialisation.
    auto skip = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saRC4, TSymmetricCryptoMode::cmDefault);
    auto* rc4 = dynamic_cast<TRC4SymmetricCrypto*>(skip.get());
    ASSERT_NE(rc4, nullptr);
    rc4->SetSkipKeystreamBytes(1536);
    // The one-argument key material carries a key only.
    rc4->SetKeyMaterial(TSymmetricKeyMaterial(key));
    rc4->InitializeEncryption();
    rc4->EncryptUpdate(zeros, out);
    EXPECT_EQ(ToHex(out), Norm(c.At1536));

    // Same as running the unskipped stream up to byte 1536.
    auto ref = Make(TSymmetricAlgorithm::saRC4, TSymmetricCryptoMode::cmDefault, key, {}, true);
    // Runs 1552 unskipped bytes and checks the tail. This ties the skip to discarding exactly 1536
    // keystream bytes.
    std::vector<uint8_t> long0(1536 + 16, 0), longOut(long0.size());
    ref->EncryptUpdate(long0, longOut);
    EXPECT_EQ(ToHex(std::span<const uint8_t>(longOut).subspan(1536)), Norm(c.At1536));
}

INSTANTIATE_TEST_SUITE_P(Rfc6229, Rc4KAT,
                         ::testing::Values(TRc4Case{"Key40", "0102030405", "b2396305f03dc027ccc3524a0a1118a8",
                                                    "d8729db41882259bee4f825325f5a130"},
                                           TRc4Case{"Key128", "0102030405060708090a0b0c0d0e0f10",
                                                    "9ac7cc9a609d1ef7b2932899cde41b97",
                                                    "ffa0b514647ec04f6306b892ae661181"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// ChaCha20-Poly1305

const char* kRfc7539Key = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
// The nonce and associated data are 12 bytes each.
const char* kRfc7539Nonce = "070000004041424344454647";
const char* kRfc7539AAD = "50515253c0c1c2c3c4c5c6c7";
// 114 ASCII bytes, not a multiple of the 64-byte ChaCha20 block.
const char* kRfc7539Plain =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
// 114 bytes of ciphertext: three rows of 32 bytes plus 18.
const char* kRfc7539Cipher =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
    "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
    "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
    "3ff4def08e4b7a9de576d26586cec64b6116";
const char* kRfc7539Tag = "1ae10b594f09e26a7e902ecbd0600691";

// Constructs the AEAD class directly, since SetPoly1305Mode is not reached through the factory
// interface. The mode is set before initialisation.
std::unique_ptr<TAEADChaCha20Poly1305SymmetricCrypto> MakeChaCha(const std::vector<uint8_t>& key, bool encrypt,
                                                                 TPoly1305Mode mode) {
    auto c = std::make_unique<TAEADChaCha20Poly1305SymmetricCrypto>();
    c->SetKeyMaterial(TSymmetricKeyMaterial(key));
    c->SetPoly1305Mode(mode);
    if (encrypt)
        c->InitializeEncryption();
    else
        c->InitializeDecryption();
    return c;
}

TEST(ChaCha20Poly1305, Rfc7539AeadVectorInDefaultMode) {
    auto enc = MakeChaCha(Hex(kRfc7539Key), true, TPoly1305Mode::pmDefault);
    enc->SetNonce(Hex(kRfc7539Nonce));
    // Associated data goes in before the single EncryptUpdate. Tag() is read only afterwards.
    enc->SetAssociatedData(Hex(kRfc7539AAD));
    auto plain = Bytes(kRfc7539Plain);
    std::vector<uint8_t> ct(plain.size());
    enc->EncryptUpdate(plain, ct);
    EXPECT_EQ(ToHex(ct), Norm(kRfc7539Cipher));
    EXPECT_EQ(ToHex(enc->Tag()), Norm(kRfc7539Tag));

    auto dec = MakeChaCha(Hex(kRfc7539Key), false, TPoly1305Mode::pmDefault);
    dec->SetNonce(Hex(kRfc7539Nonce));
    dec->SetAssociatedData(Hex(kRfc7539AAD));
    // The expected tag must be supplied before DecryptUpdate, which verifies it and throws on
    // mismatch.
    dec->SetTag(Hex(kRfc7539Tag));
    std::vector<uint8_t> back(ct.size());
    dec->DecryptUpdate(ct, back);
    EXPECT_EQ(back, plain);

    // A flipped tag bit throws and writes nothing.
    auto badTag = Hex(kRfc7539Tag);
    // Flips the top bit of the last tag byte.
    badTag[15] ^= 0x80;
    dec->SetTag(badTag);
    std::vector<uint8_t> sink(ct.size(), 0x5A);
    // try/catch is used instead of EXPECT_THROW so the error code can be inspected.
    try {
        dec->DecryptUpdate(ct, sink);
        ADD_FAILURE() << "tag mismatch not reported";
    } catch (const ECryptoError& e) {
        EXPECT_EQ(e.CryptoCode(), TCryptoErrorCode::ceAuthentication);
    }
    // The 0x5A fill must survive. On a tag failure this class leaves output untouched, whereas GCM
    // zeroes it.
    EXPECT_EQ(sink, std::vector<uint8_t>(ct.size(), 0x5A));
}

// Independent computation with libcrypto's raw ChaCha20 and Poly1305.
std::vector<uint8_t> RawChaCha(const std::vector<uint8_t>& key, uint32_t counter, const std::vector<uint8_t>& nonce,
                               const std::vector<uint8_t>& data) {
    // OpenSSL's EVP_chacha20 IV is a 4-byte little-endian block counter followed by the 12-byte
    // nonce. Counter 1 gives 01 00 00 00.
    uint8_t iv[16];
    // Little-endian: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
    std::memcpy(iv + 4, nonce.data(), 12);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv);
    std::vector<uint8_t> out(data.size());
    int outl = 0;
    // Skipped for empty input. ChaCha20 is a stream cipher, so out already has the input's length.
    if (!data.empty()) EVP_EncryptUpdate(ctx.get(), out.data(), &outl, data.data(), static_cast<int>(data.size()));
    return out;
}

std::vector<uint8_t> RawPoly1305(const std::vector<uint8_t>& key32, const std::vector<uint8_t>& msg) {
    // One-shot Poly1305 through OpenSSL's EVP_MAC interface, with the 32-byte one-time key given
    // at init.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_init(ctx, key32.data(), 32, nullptr);
    EVP_MAC_update(ctx, msg.data(), msg.size());
    std::vector<uint8_t> tag(16);
    size_t len = 0;
    EVP_MAC_final(ctx, tag.data(), &len, 16);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return tag;
}

// chacha20-poly1305@openssh.com: K_2 (first 32 key bytes) encrypts the payload
// from block 1 and gives the Poly1305 key from block 0; K_1 (last 32 bytes)
// encrypts the 4 length bytes from block 0; nonce = sequence number; the tag
// covers encrypted length || encrypted payload, nothing else.
TEST(ChaCha20Poly1305, OpenSSHConstructionMatchesIndependentComputation) {
    // Deterministic 64-byte combined key, split as the comment above describes.
    std::vector<uint8_t> key64 = Pattern(64, 0x31);
    std::vector<uint8_t> mainKey(key64.begin(), key64.begin() + 32), lengthKey(key64.begin() + 32, key64.end());
    // Covers small values, mixed bytes, and the all-ones maximum.
    for (uint32_t seq : {0u, 1u, 7u, 0x01020304u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(seq);
        // Eight zero bytes followed by the sequence number in big-endian order. For example,
        // 0x01020304 ends the nonce with 01 02 03 04.
        std::vector<uint8_t> nonce = {0, 0, 0, 0, 0, 0, 0, 0, uint8_t(seq >> 24), uint8_t(seq >> 16),
                                      uint8_t(seq >> 8), uint8_t(seq)};
        // Big-endian 44, matching the payload length.
        std::vector<uint8_t> lengthField = {0, 0, 0, 44};
        std::vector<uint8_t> payload = Pattern(44, static_cast<uint8_t>(seq));

        // Through the facade, as the packet layer uses it.
        auto lenCipher = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saChaCha20,
                                                                 TSymmetricCryptoMode::cmDefault);
        // Plain ChaCha20 with no IV in key material. The nonce is set after initialisation, and
        // the counter starts at block 0, as refLen with counter 0 confirms.
        lenCipher->SetKeyMaterial(TSymmetricKeyMaterial(lengthKey));
        lenCipher->InitializeEncryption();
        lenCipher->SetNonce(nonce);
        std::vector<uint8_t> encLen(4);
        lenCipher->EncryptUpdate(lengthField, encLen);

        auto enc = MakeChaCha(mainKey, true, TPoly1305Mode::pmOpenSSH);
        enc->SetNonce(nonce);
        // The encrypted length goes in as associated data, which in pmOpenSSH mode is the only
        // extra input to the tag.
        enc->SetAssociatedData(encLen);
        std::vector<uint8_t> encPayload(payload.size());
        enc->EncryptUpdate(payload, encPayload);

        // Independently.
        auto refLen = RawChaCha(lengthKey, 0, nonce, lengthField);
        auto refPayload = RawChaCha(mainKey, 1, nonce, payload);
        // Encrypting 64 zeros at counter 0 yields keystream block 0. Its first 32 bytes are the
        // Poly1305 key.
        auto block0 = RawChaCha(mainKey, 0, nonce, std::vector<uint8_t>(64, 0));
        std::vector<uint8_t> polyKey(block0.begin(), block0.begin() + 32);
        // The MAC input is 4 + 44 = 48 bytes, with no padding and no length fields.
        std::vector<uint8_t> macInput = refLen;
        macInput.insert(macInput.end(), refPayload.begin(), refPayload.end());
        auto refTag = RawPoly1305(polyKey, macInput);

        EXPECT_EQ(ToHex(encLen), ToHex(refLen));
        EXPECT_EQ(ToHex(encPayload), ToHex(refPayload));
        EXPECT_EQ(ToHex(enc->Tag()), ToHex(refTag));

        // Receiving side: length first, then the tag-checked payload.
        auto lenDec = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saChaCha20,
                                                              TSymmetricCryptoMode::cmDefault);
        lenDec->SetKeyMaterial(TSymmetricKeyMaterial(lengthKey));
        lenDec->InitializeDecryption();
        lenDec->SetNonce(nonce);
        std::vector<uint8_t> plainLen(4);
        lenDec->DecryptUpdate(encLen, plainLen);
        EXPECT_EQ(plainLen, lengthField);
        auto dec = MakeChaCha(mainKey, false, TPoly1305Mode::pmOpenSSH);
        dec->SetNonce(nonce);
        dec->SetAssociatedData(encLen);
        // The tag comes from the independent computation, not from enc.
        dec->SetTag(refTag);
        std::vector<uint8_t> back(payload.size());
        dec->DecryptUpdate(encPayload, back);
        EXPECT_EQ(back, payload);

        // A changed encrypted length byte breaks the tag.
        auto badLen = encLen;
        badLen[3] ^= 1;
        // The nonce and tag from before stay set. Only the associated data changes, and that alone
        // breaks verification.
        dec->SetAssociatedData(badLen);
        EXPECT_THROW(dec->DecryptUpdate(encPayload, back), ECryptoError);
    }
}

// Encrypts the same input under all three Poly1305 modes. Keystream and ciphertext must match,
// while every pair of tags must differ.
TEST(ChaCha20Poly1305, ModesDifferOnlyInTag) {
    auto key = Pattern(32, 3);
    auto nonce = Pattern(12, 4);
    auto aad = Pattern(4, 5);
    auto data = Pattern(77, 6);
    std::vector<std::vector<uint8_t>> cts, tags;
    for (auto mode : {TPoly1305Mode::pmDefault, TPoly1305Mode::pmOpenSSH, TPoly1305Mode::pmSSL}) {
        auto enc = MakeChaCha(key, true, mode);
        enc->SetNonce(nonce);
        enc->SetAssociatedData(aad);
        std::vector<uint8_t> ct(data.size());
        enc->EncryptUpdate(data, ct);
        cts.push_back(ct);
        tags.push_back(enc->Tag());
        auto dec = MakeChaCha(key, false, mode);
        dec->SetNonce(nonce);
        dec->SetAssociatedData(aad);
        dec->SetTag(enc->Tag());
        std::vector<uint8_t> back(ct.size());
        dec->DecryptUpdate(ct, back);
        EXPECT_EQ(back, data);
    }
    // Identical ciphertexts show the mode touches only the authenticator.
    EXPECT_EQ(cts[0], cts[1]);
    EXPECT_EQ(cts[1], cts[2]);
    EXPECT_NE(tags[0], tags[1]);
    EXPECT_NE(tags[1], tags[2]);
    EXPECT_NE(tags[0], tags[2]);
    // pmSSL: AAD || len(AAD) || CT || len(CT), no padding.
    auto block0 = RawChaCha(key, 0, nonce, std::vector<uint8_t>(64, 0));
    std::vector<uint8_t> polyKey(block0.begin(), block0.begin() + 32);
    std::vector<uint8_t> m = aad;
    // Both lengths are 8-byte little-endian, 4 and 77, so m is 4 + 8 + 77 + 8 = 97 bytes.
    std::vector<uint8_t> l1 = {4, 0, 0, 0, 0, 0, 0, 0}, l2 = {77, 0, 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), l1.begin(), l1.end());
    m.insert(m.end(), cts[2].begin(), cts[2].end());
    m.insert(m.end(), l2.begin(), l2.end());
    EXPECT_EQ(ToHex(tags[2]), ToHex(RawPoly1305(polyKey, m)));
}

// A 64-byte combined key is rejected just as a 16-byte one is, and the check happens at
// initialisation. The caller has to split combined keys itself.
TEST(ChaCha20Poly1305, KeyMustBe32Bytes) {
    TAEADChaCha20Poly1305SymmetricCrypto c;
    c.SetKeyMaterial(TSymmetricKeyMaterial(Pattern(64, 1)));
    EXPECT_THROW(c.InitializeEncryption(), ECryptoError);
    c.SetKeyMaterial(TSymmetricKeyMaterial(Pattern(16, 1)));
    EXPECT_THROW(c.InitializeEncryption(), ECryptoError);
}

TEST(ChaCha20, RawKeystreamMatchesRfc7539Block) {
    // RFC 7539 2.4.2: key 00..1f, nonce 000000000000004a00000000, counter 1.
    auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    auto c = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saChaCha20, TSymmetricCryptoMode::cmDefault);
    // The 16-byte IV is the little-endian counter 1 followed by the 12-byte nonce, the same layout
    // RawChaCha builds.
    c->SetKeyMaterial(TSymmetricKeyMaterial(key, Hex("01000000 000000000000004a00000000")));
    c->InitializeEncryption();
    auto plain = Bytes("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                       "sunscreen would be it.");
    std::vector<uint8_t> out(plain.size());
    c->EncryptUpdate(plain, out);
    // Block 1 onward of the keystream is checked, so counter 0 must not be consumed first.
    EXPECT_EQ(ToHex(out), Norm("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
                               "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
                               "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
                               "5af90bbf74a35be6b40b8eedf2785e42874d"));
}

}  // namespace
}  // namespace pellbox

namespace pellbox {
namespace {

// Messages with no payload still carry a tag over the associated data.
TEST(Aead, EmptyPayloadRoundTrips) {
    // Four bytes of associated data authenticate an otherwise empty message.
    auto aad = Pattern(4, 9);
    for (auto mode : {TPoly1305Mode::pmDefault, TPoly1305Mode::pmOpenSSH, TPoly1305Mode::pmSSL}) {
        auto enc = MakeChaCha(Pattern(32, 1), true, mode);
        enc->SetNonce(Pattern(12, 2));
        enc->SetAssociatedData(aad);
        std::vector<uint8_t> none;
        // One empty vector serves as both input and output.
        enc->EncryptUpdate(none, none);
        // A full 16-byte tag still results, covering the associated data and the lengths.
        ASSERT_EQ(enc->Tag().size(), 16u);
        auto dec = MakeChaCha(Pattern(32, 1), false, mode);
        dec->SetNonce(Pattern(12, 2));
        dec->SetAssociatedData(aad);
        dec->SetTag(enc->Tag());
        // An empty payload with a matching tag passes.
        EXPECT_NO_THROW(dec->DecryptUpdate(none, none));
        auto bad = enc->Tag();
        bad[0] ^= 1;
        dec->SetTag(bad);
        // An empty payload with a wrong tag still fails.
        EXPECT_THROW(dec->DecryptUpdate(none, none), ECryptoError);
    }
    // No SetNonce here: GCM takes its nonce from the 12-byte IV in key material. The output span
    // only needs room for the tag.
    auto gcm = Make(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmGCM, Pattern(16, 1), Pattern(12, 2), true);
    std::vector<uint8_t> tag(16);
    ASSERT_EQ(gcm->EncryptAEAD(aad, {}, tag), 16);
    auto gdec = Make(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmGCM, Pattern(16, 1), Pattern(12, 2), false);
    // A tag-only input decrypts to zero payload bytes, so an empty output span is enough.
    EXPECT_EQ(gdec->DecryptAEAD(aad, tag, {}), 0);
    tag[3] ^= 1;
    // Flipping one bit in tag byte 3 makes the call return a negative value.
    EXPECT_LT(gdec->DecryptAEAD(aad, tag, {}), 0);
}

}  // namespace
}  // namespace pellbox

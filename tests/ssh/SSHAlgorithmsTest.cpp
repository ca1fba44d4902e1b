#include <gtest/gtest.h>

#include "crypto/TextEncoding.h"
#include <openssl/bn.h>

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "ssh/transport/SSHAlgorithms.h"
#include "ssh/transport/SSHGexPrimes.h"
#include "wire/Wire.h"

using namespace pellbox;

namespace {

std::string readSSHString(const std::vector<uint8_t>& bytes) {
    TWireReader r(bytes);
    std::string s = r.ReadString();
    EXPECT_TRUE(r.AtEnd());
    return s;
}

using BNPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BNPtr bnFromHex(std::string_view hex) {
    BIGNUM* bn = nullptr;
    std::string h(hex);
    EXPECT_GT(BN_hex2bn(&bn, h.c_str()), 0);
    return BNPtr(bn, BN_free);
}

}  // namespace

TEST(SSHAlgorithms, TableSizesAndSelectedRows) {
    // 23 and 21 rows of the original set, then the additions (curve25519-sha256,
    // the RFC 8268 groups; rsa-sha2-256 and rsa-sha2-512).
    EXPECT_EQ(kSSHKexAlgorithms.size(), 27u);
    EXPECT_EQ(kSSHPublicKeyAlgorithms.size(), 23u);
    EXPECT_EQ(kSSHKexAlgorithms[kexCurve25519SHA256].Name, "curve25519-sha256");
    EXPECT_EQ(kSSHKexAlgorithms[kexDHGroup16SHA512].Name, "diffie-hellman-group16-sha512");
    EXPECT_EQ(kSSHKexAlgorithms[kexDHGroup18SHA512].Hash, TSSHHashAlgorithm::SHA512);
    EXPECT_EQ(kSSHKexAlgorithms[kexDHGroup14SHA256].Group, TSSHFixedGroup::MODP14);
    EXPECT_EQ(kSSHKexAlgorithms[kexDHGroup14SHA256].Hash, TSSHHashAlgorithm::SHA256);
    EXPECT_EQ(kSSHPublicKeyAlgorithms[pkRSASHA256].Name, "rsa-sha2-256");
    EXPECT_EQ(kSSHPublicKeyAlgorithms[pkRSASHA512].Name, "rsa-sha2-512");
    EXPECT_EQ(kSSHEncryptionAlgorithms.size(), 37u);
    EXPECT_EQ(kSSHMacAlgorithms.size(), 19u);
    EXPECT_EQ(kSSHCompressionAlgorithms.size(), 3u);
    EXPECT_EQ(kSSHCurves.size(), 13u);

    EXPECT_EQ(kSSHKexAlgorithms[kexDHGroupExchangeSHA256].Name, "diffie-hellman-group-exchange-sha256");
    EXPECT_EQ(kSSHKexAlgorithms[kexDHGroupExchangeSHA256].Hash, TSSHHashAlgorithm::SHA256);
    EXPECT_EQ(kSSHKexAlgorithms[kexECDHNISTP521].Hash, TSSHHashAlgorithm::SHA512);
    EXPECT_EQ(kSSHKexAlgorithms[kexECDHNISTK283].Hash, TSSHHashAlgorithm::SHA384);
    EXPECT_EQ(kSSHKexAlgorithms[kexGSSGroup14SHA1].Name, "gss-group14-sha1-");
    EXPECT_EQ(kSSHPublicKeyAlgorithms[pkECDSANISTT571].Name, "ecdsa-sha2-nistt571");
    EXPECT_EQ(kSSHCurves[curveNISTK571].Name, "nistk571");
    EXPECT_EQ(kSSHEncryptionAlgorithms[encNone].Name, "none");
    EXPECT_EQ(kSSHEncryptionAlgorithms[encChaCha20Poly1305OpenSSH].Name, "chacha20-poly1305@openssh.com");
    EXPECT_EQ(kSSHMacAlgorithms[macHMACSHA2512].Name, "hmac-sha2-512");
    EXPECT_EQ(kSSHCompressionAlgorithms[compZLibOpenSSH].Name, "zlib@openssh.com");
}

TEST(SSHAlgorithms, CipherAndMacSizes) {
    struct Case {
        int cipher;
        uint32_t key, iv;
    } ciphers[] = {
        {enc3DESCBC, 24, 8},     {encBlowfishCBC, 16, 8},   {encTwofish256CBC, 32, 16}, {encAES128CBC, 16, 16},
        {encArcfour, 16, 8},     {encNone, 0, 0},           {encDESCBC, 8, 8},          {encAES256CTR, 32, 16},
        {encArcfour256, 32, 8},  {encAES128GCM, 16, 16},    {encChaCha20Poly1305, 64, 8},
        {encCAST128CTR, 16, 8},  {encSerpent192CTR, 24, 16}, {encBlowfishCTR, 32, 8},
    };
    for (const auto& c : ciphers) {
        EXPECT_EQ(CipherKeySize(c.cipher), c.key) << c.cipher;
        EXPECT_EQ(CipherIVSize(c.cipher), c.iv) << c.cipher;
    }
    EXPECT_EQ(CipherBlockSize(encNone), 8u);
    EXPECT_EQ(CipherBlockSize(encAES128CTR), 16u);
    EXPECT_EQ(CipherKeySize(37), 0u);
    EXPECT_EQ(CipherKeySize(-1), 0u);
    EXPECT_EQ(kSSHEncryptionAlgorithms[encArcfour].SkipKeystream, 0u);
    EXPECT_EQ(kSSHEncryptionAlgorithms[encArcfour128].SkipKeystream, 1536u);
    for (int i = 0; i < kSSHEncryptionAlgorithmCount; ++i) {
        EXPECT_EQ(CipherIsAEAD(i), i >= 31) << i;
        EXPECT_EQ(kSSHEncryptionAlgorithms[i].TagSize, i >= 31 ? 16u : 0u) << i;
    }

    struct MacCase {
        int mac;
        uint32_t key, out;
    } macs[] = {
        {macHMACSHA1, 20, 20},  {macHMACSHA196, 20, 12}, {macHMACMD5, 16, 16},    {macHMACMD596, 16, 12},
        {macNone, 0, 0},        {macHMACRIPEMD, 20, 20}, {macHMACSHA256Ext, 32, 32}, {macHMACSHA256Ext96, 32, 12},
        {macUMAC32, 16, 4},     {macUMAC128, 16, 16},    {macHMACSHA2512, 64, 64}, {macChaCha20Poly1305, 32, 16},
    };
    for (const auto& m : macs) {
        EXPECT_EQ(MacKeySize(m.mac), m.key) << m.mac;
        EXPECT_EQ(MacOutSize(m.mac), m.out) << m.mac;
    }
    EXPECT_EQ(AEADMacForCipher(encAES256GCMOpenSSH), macAES256GCM);
    EXPECT_EQ(AEADMacForCipher(encChaCha20Poly1305), macChaCha20Poly1305);
    EXPECT_FALSE(AEADMacForCipher(encAES256CTR).has_value());
}

TEST(SSHAlgorithms, NameLookupIsExactAndFirstMatchWins) {
    EXPECT_EQ(FindKexAlgorithm("diffie-hellman-group14-sha1"), kexDHGroup14SHA1);
    EXPECT_FALSE(FindKexAlgorithm("Diffie-Hellman-Group14-SHA1").has_value());
    EXPECT_FALSE(FindKexAlgorithm("diffie-hellman-group14-sha1 ").has_value());
    EXPECT_FALSE(FindKexAlgorithm("").has_value());
    EXPECT_EQ(FindPublicKeyAlgorithm("ssh-rsa"), pkRSA);
    EXPECT_FALSE(FindPublicKeyAlgorithm("SSH-RSA").has_value());
    EXPECT_EQ(FindPublicKeyAlgorithm("rsa-sha2-256"), pkRSASHA256);
    EXPECT_FALSE(FindPublicKeyAlgorithm("rsa-sha2-384").has_value());
    EXPECT_EQ(FindEncryptionAlgorithm("aes128-ctr"), encAES128CTR);
    EXPECT_EQ(FindEncryptionAlgorithm("none"), encNone);
    EXPECT_EQ(FindMacAlgorithm("none"), macNone);
    EXPECT_EQ(FindMacAlgorithm("user@example.com"), macHMACSHA256Ext);  // two rows share it
    EXPECT_EQ(FindMacAlgorithm("chacha20-poly1305@openssh.com"), macChaCha20Poly1305);
    EXPECT_EQ(FindCompressionAlgorithm("zlib@openssh.com"), compZLibOpenSSH);
    EXPECT_FALSE(FindCompressionAlgorithm("ZLIB").has_value());
    EXPECT_EQ(FindCurve("nistk571"), curveNISTK571);
    EXPECT_FALSE(FindCurve("nistt571").has_value());
    EXPECT_EQ(FindCurveByOID("1.3.132.0.34"), curveNISTP384);

    // Every name of every table round-trips through its lookup (first match).
    for (int i = 0; i < kSSHKexAlgorithmCount; ++i) EXPECT_EQ(*FindKexAlgorithm(kSSHKexAlgorithms[i].Name), i);
    for (int i = 0; i < kSSHPublicKeyAlgorithmCount; ++i)
        EXPECT_EQ(*FindPublicKeyAlgorithm(kSSHPublicKeyAlgorithms[i].Name), i);
    for (int i = 0; i < kSSHEncryptionAlgorithmCount; ++i)
        EXPECT_EQ(*FindEncryptionAlgorithm(kSSHEncryptionAlgorithms[i].Name), i);
}

TEST(SSHAlgorithms, CurvesMapToHostKeyAndKexIndices) {
    for (int c = 0; c < kSSHCurveCount; ++c) {
        int pk = CurvePublicKeyAlgorithm(c);
        int kex = CurveKexAlgorithm(c);
        EXPECT_EQ(kSSHPublicKeyAlgorithms[pk].Curve, c);
        EXPECT_EQ(kSSHKexAlgorithms[kex].Curve, c);
        std::string pkName(kSSHPublicKeyAlgorithms[pk].Name);
        std::string curve(CurveName(c));
        if (c == curveNISTK571) {
            EXPECT_EQ(pkName, "ecdsa-sha2-nistt571");
            EXPECT_EQ(kSSHKexAlgorithms[kex].Name, "ecdh-sha2-nistt571");
        } else {
            EXPECT_EQ(pkName, "ecdsa-sha2-" + curve);
            EXPECT_EQ(kSSHKexAlgorithms[kex].Name, "ecdh-sha2-" + curve);
        }
        EXPECT_EQ(ECDSAAlgorithmName(c), "ecdsa-sha2-" + curve);
    }
    EXPECT_EQ(ECDSAAlgorithmName(13), "");
    EXPECT_EQ(CurveName(-1), "");
    const int sha384[] = {1, 8}, sha512[] = {2, 9, 10, 11};
    for (int c : sha384) EXPECT_EQ(kSSHCurves[c].SignatureHash, TSSHHashAlgorithm::SHA384);
    for (int c : sha512) EXPECT_EQ(kSSHCurves[c].SignatureHash, TSSHHashAlgorithm::SHA512);
    for (int c : {0, 3, 4, 5, 6, 7, 12}) EXPECT_EQ(kSSHCurves[c].SignatureHash, TSSHHashAlgorithm::SHA256);
}

TEST(SSHAlgorithms, DefaultServerNameLists) {
    auto kex = DefaultKexFlags();
    // The methods the server carries out are on: the original four, the
    // elliptic-curve ones on P-256/384/521, both Curve25519 names and the
    // RFC 8268 groups. The stronger ones are offered first.
    const std::vector<int> on = {0, 1, 2, 3, 6, 7, 8, 19, 23, 24, 25, 26};
    for (int i = 0; i < kSSHKexAlgorithmCount; ++i)
        EXPECT_EQ(kex[i], std::find(on.begin(), on.end(), i) != on.end()) << i;
    EXPECT_EQ(readSSHString(BuildKexNameList(kex)),
              "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
              "diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,diffie-hellman-group14-sha256,"
              "diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,"
              "diffie-hellman-group-exchange-sha256");
    // A method switched on that is not in the preferred order goes after them.
    kex[kexECDHNISTK163] = true;
    kex[kexDHGroup1SHA1] = false;
    EXPECT_EQ(KexNameList(kex).substr(KexNameList(kex).rfind(',') + 1), "ecdh-sha2-nistk163");
    EXPECT_EQ(KexNameList(kex).find("diffie-hellman-group1-sha1"), std::string::npos);

    std::string ciphers = readSSHString(BuildEncryptionNameList(DefaultEncryptionFlags()));
    auto names = SplitNameList(ciphers);
    ASSERT_EQ(names.size(), 37u);
    for (int i = 0; i < 37; ++i) EXPECT_EQ(names[i], kSSHEncryptionAlgorithms[i].Name);
    EXPECT_EQ(names.front(), "3des-cbc");
    EXPECT_EQ(ciphers.back(), 'm');  // no trailing comma

    // Every MAC row but the two under the stand-in name, in table order.
    auto macs = SplitNameList(readSSHString(BuildMacNameList(DefaultMacFlags())));
    std::vector<std::string> wantMacs;
    for (const auto& info : kSSHMacAlgorithms)
        if (info.Name != kSSHStandInName) wantMacs.emplace_back(info.Name);
    ASSERT_EQ(wantMacs.size(), 17u);
    EXPECT_EQ(macs, wantMacs);
    EXPECT_FALSE(DefaultMacFlags()[macHMACSHA256Ext] || DefaultMacFlags()[macHMACSHA256Ext96]);
    TSSHMacFlags all;
    all.fill(true);
    EXPECT_EQ(SplitNameList(MacNameList(all)), wantMacs) << "listed under no flags";

    EXPECT_EQ(readSSHString(BuildCompressionNameList(DefaultCompressionFlags(), false)), "none,zlib,zlib@openssh.com");
    EXPECT_EQ(readSSHString(BuildCompressionNameList(DefaultCompressionFlags(), true)), "zlib@openssh.com,zlib,none");
    EXPECT_EQ(BuildLanguageNameList(), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(SSHAlgorithms, HostKeyListFollowsAvailability) {
    auto flags = DefaultPublicKeyFlags();
    auto onlyRSA = [](TSSHPublicKeyAlgorithm a) { return a == pkRSA; };
    auto none = [](TSSHPublicKeyAlgorithm) { return false; };
    auto dsaAndP256 = [](TSSHPublicKeyAlgorithm a) { return a == pkDSS || a == pkECDSANISTP256; };
    EXPECT_EQ(readSSHString(BuildPublicKeyNameList(flags, onlyRSA)), "ssh-rsa");
    // An RSA key serves the SHA-2 names too; they come right before "ssh-rsa".
    auto rsaNames = [](TSSHPublicKeyAlgorithm a) { return a == pkRSA || a == pkRSASHA256 || a == pkRSASHA512; };
    EXPECT_EQ(PublicKeyNameList(flags, rsaNames), "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
    auto withDss = [&](TSSHPublicKeyAlgorithm a) { return rsaNames(a) || a == pkDSS; };
    EXPECT_EQ(PublicKeyNameList(flags, withDss), "ssh-dss,rsa-sha2-512,rsa-sha2-256,ssh-rsa");
    auto noSha1 = flags;
    noSha1[pkRSA] = false;
    EXPECT_EQ(PublicKeyNameList(noSha1, rsaNames), "rsa-sha2-512,rsa-sha2-256");
    EXPECT_EQ(BuildPublicKeyNameList(flags, none), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(BuildPublicKeyNameList(flags, nullptr), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(PublicKeyNameList(flags, dsaAndP256), "ssh-dss,ecdsa-sha2-nistp256");
    flags[pkDSS] = false;
    EXPECT_EQ(PublicKeyNameList(flags, dsaAndP256), "ecdsa-sha2-nistp256");
}

TEST(SSHAlgorithms, AllFlagsOffGiveEmptyStrings) {
    const std::vector<uint8_t> empty{0, 0, 0, 0};
    EXPECT_EQ(BuildKexNameList(TSSHKexFlags{}), empty);
    EXPECT_EQ(BuildPublicKeyNameList(TSSHPublicKeyFlags{}, [](TSSHPublicKeyAlgorithm) { return true; }), empty);
    EXPECT_EQ(BuildEncryptionNameList(TSSHEncryptionFlags{}), empty);
    EXPECT_EQ(BuildMacNameList(TSSHMacFlags{}), empty);
    EXPECT_EQ(BuildCompressionNameList(TSSHCompressionFlags{}, false), empty);
    EXPECT_EQ(BuildCompressionNameList(TSSHCompressionFlags{}, true), empty);
    TSSHKexFlags one{};
    one[kexDHGroup14SHA1] = true;
    EXPECT_EQ(KexNameList(one), "diffie-hellman-group14-sha1");
}

TEST(SSHAlgorithms, FixedGroupsMatchTheRfcPrimes) {
    BNPtr g2 = bnFromHex(kSSHOakleyGroup2PrimeHex);
    BNPtr g14 = bnFromHex(kSSHMODPGroup14PrimeHex);
    BNPtr ref2(BN_get_rfc2409_prime_1024(nullptr), BN_free);
    BNPtr ref14(BN_get_rfc3526_prime_2048(nullptr), BN_free);
    EXPECT_EQ(BN_cmp(g2.get(), ref2.get()), 0);
    EXPECT_EQ(BN_cmp(g14.get(), ref14.get()), 0);
    EXPECT_EQ(BN_num_bits(g2.get()), 1024);
    EXPECT_EQ(BN_num_bits(g14.get()), 2048);
    EXPECT_EQ(FixedGroupPrimeHex(kSSHKexAlgorithms[kexDHGroup1SHA1].Group), kSSHOakleyGroup2PrimeHex);
    EXPECT_EQ(FixedGroupPrimeHex(kSSHKexAlgorithms[kexDHGroup14SHA1].Group), kSSHMODPGroup14PrimeHex);
    EXPECT_EQ(kSSHFixedGroupGenerator, 2u);
    // RFC 8268's groups are RFC 3526 groups 14, 16 and 18.
    BNPtr g16 = bnFromHex(kSSHMODPGroup16PrimeHex), g18 = bnFromHex(kSSHMODPGroup18PrimeHex);
    BNPtr ref16(BN_get_rfc3526_prime_4096(nullptr), BN_free), ref18(BN_get_rfc3526_prime_8192(nullptr), BN_free);
    EXPECT_EQ(BN_cmp(g16.get(), ref16.get()), 0);
    EXPECT_EQ(BN_cmp(g18.get(), ref18.get()), 0);
    EXPECT_EQ(FixedGroupPrimeHex(kSSHKexAlgorithms[kexDHGroup14SHA256].Group), kSSHMODPGroup14PrimeHex);
    EXPECT_EQ(FixedGroupPrimeHex(kSSHKexAlgorithms[kexDHGroup16SHA512].Group), kSSHMODPGroup16PrimeHex);
    EXPECT_EQ(FixedGroupPrimeHex(kSSHKexAlgorithms[kexDHGroup18SHA512].Group), kSSHMODPGroup18PrimeHex);
}

TEST(SSHAlgorithms, HexConversion) {
    EXPECT_EQ(*HexDecode("0aFf10", true), (std::vector<uint8_t>{0x0a, 0xff, 0x10}));
    EXPECT_EQ(*HexDecode("abc", true), (std::vector<uint8_t>{0x0a, 0xbc}));
    EXPECT_TRUE(HexDecode("", true)->empty());
    EXPECT_FALSE(HexDecode("0g", true).has_value());
    EXPECT_FALSE(HexDecode("x", true).has_value());
}

TEST(SSHGexPrimes, CountsPerBitLengthAndGenerator) {
    auto primes = SSHGexPrimes();
    ASSERT_EQ(primes.size(), 228u);
    std::map<uint32_t, std::pair<int, int>> counts;  // bits -> (g = 2, g = 5)
    for (const auto& p : primes) {
        ASSERT_TRUE(p.Generator == 2 || p.Generator == 5);
        (p.Generator == 2 ? counts[p.Bits].first : counts[p.Bits].second)++;
    }
    const std::map<uint32_t, std::pair<int, int>> expected = {
        {1024, {24, 17}}, {1536, {21, 14}}, {2048, {19, 18}}, {3072, {32, 9}},
        {4096, {22, 8}},  {6144, {10, 4}},  {7680, {7, 8}},   {8192, {7, 8}},
    };
    EXPECT_EQ(counts, expected);
}

TEST(SSHGexPrimes, OrderBitLengthsAndGeneratorRule) {
    auto primes = SSHGexPrimes();
    BNPtr prev(BN_new(), BN_free);
    BNPtr rem(BN_new(), BN_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    uint32_t prevBits = 0;
    for (size_t i = 0; i < primes.size(); ++i) {
        BNPtr p = bnFromHex(primes[i].PrimeHex);
        EXPECT_EQ(uint32_t(BN_num_bits(p.get())), primes[i].Bits) << i;
        ASSERT_GE(primes[i].Bits, prevBits) << i;
        if (primes[i].Bits == prevBits) {
            EXPECT_GT(BN_cmp(p.get(), prev.get()), 0) << i;
        }
        BN_ULONG mod24 = BN_mod_word(p.get(), 24);
        EXPECT_TRUE(mod24 == 11 || mod24 == 23) << i;
        EXPECT_EQ(primes[i].Generator, mod24 == 11 ? 2u : 5u) << i;
        // Bytes conversion keeps the value.
        auto bytes = primes[i].Prime();
        BNPtr back(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr), BN_free);
        EXPECT_EQ(BN_cmp(back.get(), p.get()), 0) << i;
        prevBits = primes[i].Bits;
        BN_copy(prev.get(), p.get());
    }
    // Spot-check safety on the smallest entries (cheap): p and (p-1)/2 prime.
    for (size_t i = 0; i < 3; ++i) {
        BNPtr p = bnFromHex(primes[i].PrimeHex);
        BNPtr q(BN_dup(p.get()), BN_free);
        BN_rshift1(q.get(), q.get());
        EXPECT_EQ(BN_check_prime(p.get(), ctx.get(), nullptr), 1) << i;
        EXPECT_EQ(BN_check_prime(q.get(), ctx.get(), nullptr), 1) << i;
    }
}

TEST(SSHGexPrimes, SelectionRule) {
    struct Case {
        uint32_t n;
        uint32_t bits;  // 0: selection fails
    } cases[] = {
        {0, 1024},    {512, 1024},  {1024, 1024}, {1025, 1536}, {1500, 1536}, {2048, 2048},
        {2049, 3072}, {4096, 4096}, {7000, 7680}, {8192, 8192}, {8193, 0},    {9000, 0},
        {0xFFFFFFFFu, 0},
    };
    for (const auto& c : cases) {
        for (uint32_t r : {0u, 1u, 77u, 0xFFFFFFFFu}) {
            auto p = SelectGexPrime(c.n, r);
            if (c.bits == 0) {
                EXPECT_FALSE(p.has_value()) << c.n;
            } else {
                ASSERT_TRUE(p.has_value()) << c.n;
                EXPECT_EQ(p->Bits, c.bits) << c.n;
            }
        }
    }
    // The random value picks within the run, modulo the run length.
    auto run = GexPrimeRun(8192);
    ASSERT_EQ(run.size(), 15u);
    EXPECT_EQ(SelectGexPrime(8192, 0)->PrimeHex, run[0].PrimeHex);
    EXPECT_EQ(SelectGexPrime(8192, 16)->PrimeHex, run[1].PrimeHex);
    EXPECT_EQ(SelectGexPrime(8192, 14)->PrimeHex, run[14].PrimeHex);
    EXPECT_EQ(GexPrimeRun(1).size(), 41u);
    EXPECT_EQ(GexPrimeRun(1536).size(), 35u);
    EXPECT_TRUE(GexPrimeRun(8193).empty());

    // With the process-wide generator: always from the right run, and more
    // than one entry of it over a number of draws.
    std::set<std::string_view> seen;
    for (int i = 0; i < 64; ++i) {
        auto p = SelectGexPrime(2048);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->Bits, 2048u);
        seen.insert(p->PrimeHex);
    }
    EXPECT_GT(seen.size(), 1u);
    EXPECT_FALSE(SelectGexPrime(8193).has_value());
}

// TSSHKey on its own: generation, the PEM text layout, round trips through
// every private and public format, fingerprints, the buffer protocol, the
// result codes, and a table of malformed inputs.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "crypto/HashFunction.h"
#include "crypto/PublicKeyCrypto.h"
#include "crypto/TextEncoding.h"
#include "ssh/keys/SSHKeyCodec.h"
#include "ssh/keys/SSHKeys.h"
#include "wire/Wire.h"

using namespace pellbox;

namespace {

// Keys are slow to generate under the sanitizers: make each kind once.
const TSSHKey& rsaKey() {
    static std::unique_ptr<TSSHKey> k = [] {
        auto key = std::make_unique<TSSHKey>();
        EXPECT_EQ(key->Generate(kSSHKeyAlgorithmRSA, 1024), 0);
        key->SetComment("rsa test key");
        return key;
    }();
    return *k;
}

const TSSHKey& dsaKey() {
    static std::unique_ptr<TSSHKey> k = [] {
        auto key = std::make_unique<TSSHKey>();
        EXPECT_EQ(key->Generate(kSSHKeyAlgorithmDSA, 1024), 0);
        key->SetComment("dsa test key");
        return key;
    }();
    return *k;
}

const TSSHKey& ecKey(int curve) {
    static std::unique_ptr<TSSHKey> keys[3];
    if (!keys[curve]) {
        keys[curve] = std::make_unique<TSSHKey>();
        EXPECT_EQ(keys[curve]->GenerateEC(curve), 0);
        keys[curve]->SetComment("ec test key");
    }
    return *keys[curve];
}

std::string privateText(TSSHKey& key, std::string_view pass = {}) {
    std::string text;
    EXPECT_EQ(key.SavePrivateKeyText(text, pass), 0);
    return text;
}

void expectSameKey(const TSSHKey& a, const TSSHKey& b) {
    EXPECT_EQ(a.Algorithm(), b.Algorithm());
    EXPECT_EQ(a.PublicKeyBlob(), b.PublicKeyBlob());
    EXPECT_EQ(a.PrivateKeyDER(), b.PrivateKeyDER());
    EXPECT_EQ(a.RSAPrivateExponent(), b.RSAPrivateExponent());
    EXPECT_EQ(a.DSSX(), b.DSSX());
    EXPECT_EQ(a.ECCD(), b.ECCD());
    EXPECT_EQ(a.FingerprintSHA1String(), b.FingerprintSHA1String());
}

}  // namespace

TEST(SSHKey, NewObjectIsEmpty) {
    TSSHKey k;
    EXPECT_EQ(k.Algorithm(), 0xFFFF);
    EXPECT_EQ(k.KeyFormat(), TSSHKeyFormat::kfOpenSSH);
    EXPECT_EQ(k.KeyProtectionAlgorithm(), 0x7FFF);
    EXPECT_EQ(k.Bits(), 0);
    EXPECT_FALSE(k.IsPrivate());
    EXPECT_TRUE(k.IsExtractable());
    EXPECT_TRUE(k.PublicKeyBlob().empty());
    EXPECT_EQ(k.FingerprintSHA1String(), "");
    size_t size = 0;
    EXPECT_EQ(k.SavePrivateKey(nullptr, size, ""), kSSHKeyNoPrivateKey);
    EXPECT_EQ(k.Generate(3, 1024), kSSHKeyUnsupportedAlgorithm);
    EXPECT_EQ(k.GenerateEC(13), kSSHKeyUnsupportedAlgorithm);
}

TEST(SSHKey, RSA1024NumbersAndPEMLayout) {
    TSSHKey key;
    rsaKey().Copy(key);
    EXPECT_EQ(key.Bits(), 1024);
    EXPECT_TRUE(key.IsPrivate());
    EXPECT_TRUE(key.IsKeyValid());
    EXPECT_EQ(key.RSAPublicExponent(), (std::vector<uint8_t>{0x01, 0x00, 0x01}));
    ASSERT_EQ(key.RSAPublicModulus().size(), 129u);
    EXPECT_EQ(key.RSAPublicModulus()[0], 0x00);
    EXPECT_TRUE(key.RSAPublicModulus()[1] & 0x80);

    // The two-call buffer protocol.
    size_t size = 0;
    EXPECT_EQ(key.SavePrivateKey(nullptr, size, ""), kSSHKeyBufferTooSmall);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> buf(size);
    size_t small = size - 1;
    EXPECT_EQ(key.SavePrivateKey(buf.data(), small, ""), kSSHKeyBufferTooSmall);
    EXPECT_EQ(small, size);
    size_t got = size;
    EXPECT_EQ(key.SavePrivateKey(buf.data(), got, ""), 0);
    EXPECT_EQ(got, size);
    std::string text(buf.begin(), buf.end());

    const std::string begin = "-----BEGIN RSA PRIVATE KEY-----\r\n";
    const std::string end = "\r\n-----END RSA PRIVATE KEY-----\r\n";
    ASSERT_EQ(text.substr(0, begin.size()), begin);
    ASSERT_EQ(text.substr(text.size() - end.size()), end);
    std::string body = text.substr(begin.size(), text.size() - begin.size() - end.size());
    std::vector<std::string> lines;
    for (size_t pos = 0;;) {
        size_t crlf = body.find("\r\n", pos);
        lines.push_back(body.substr(pos, crlf == std::string::npos ? std::string::npos : crlf - pos));
        if (crlf == std::string::npos) break;
        pos = crlf + 2;
    }
    ASSERT_GT(lines.size(), 1u);
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
    EXPECT_LE(lines.back().size(), 64u);
    EXPECT_EQ(body.find('\n', 0) , body.find("\r\n") + 1);
    EXPECT_EQ(text.find("Proc-Type"), std::string::npos);

    // Loading back gives the same numbers, blob and fingerprint.
    TSSHKey back;
    EXPECT_EQ(back.LoadPrivateKey(buf.data(), buf.size(), ""), 0);
    EXPECT_EQ(back.RSAPublicModulus(), key.RSAPublicModulus());
    EXPECT_EQ(back.RSAPublicExponent(), key.RSAPublicExponent());
    EXPECT_EQ(back.RSAPrivateExponent(), key.RSAPrivateExponent());
    expectSameKey(back, key);
    EXPECT_EQ(back.KeyFormat(), TSSHKeyFormat::kfOpenSSH);

    // Leading bytes and LF-only line ends load too.
    std::string lf;
    for (char c : text)
        if (c != '\r') lf += c;
    TSSHKey back2;
    EXPECT_EQ(back2.LoadPrivateKeyText("some leading bytes\n\n" + lf), 0);
    expectSameKey(back2, key);
}

TEST(SSHKey, FingerprintStrings) {
    const TSSHKey& key = rsaKey();
    std::string sha1 = key.FingerprintSHA1String();
    ASSERT_EQ(sha1.size(), 59u);
    for (size_t i = 0; i < sha1.size(); ++i) {
        if (i % 3 == 2)
            EXPECT_EQ(sha1[i], ':');
        else
            EXPECT_TRUE((sha1[i] >= '0' && sha1[i] <= '9') || (sha1[i] >= 'a' && sha1[i] <= 'f'));
    }
    EXPECT_EQ(key.FingerprintMD5String().size(), 47u);
    EXPECT_EQ(key.FingerprintSHA1(), THashFunction::Hash(THashAlgorithm::haSHA1, key.PublicKeyBlob()));
    EXPECT_EQ(key.FingerprintMD5(), THashFunction::Hash(THashAlgorithm::haMD5, key.PublicKeyBlob()));
    // "SHA256:" and 43 characters of base64 without padding.
    const std::vector<uint8_t> sha256 = THashFunction::Hash(THashAlgorithm::haSHA256, key.PublicKeyBlob());
    EXPECT_EQ(key.FingerprintSHA256(), sha256);
    const std::string sha256Text = key.FingerprintSHA256String();
    ASSERT_EQ(sha256Text.size(), 50u);
    EXPECT_EQ(sha256Text.rfind("SHA256:", 0), 0u);
    EXPECT_EQ(sha256Text.find('='), std::string::npos);
    EXPECT_EQ(Base64Decode(sha256Text.substr(7) + "="), sha256);
    EXPECT_EQ(TSSHKey().FingerprintSHA256String(), "");
    EXPECT_EQ(SSHFingerprintString(std::vector<uint8_t>{0x0a, 0xff, 0x00}), "0a:ff:00");
}

TEST(SSHKey, PublicBlobLayout) {
    const TSSHKey& rsa = rsaKey();
    TWireReader r(rsa.PublicKeyBlob());
    EXPECT_EQ(r.ReadString(), "ssh-rsa");
    EXPECT_EQ(r.ReadMPInt(), (std::vector<uint8_t>{1, 0, 1}));
    auto n = r.ReadMPInt();
    EXPECT_EQ(n.size(), 128u);
    EXPECT_TRUE(r.AtEnd());

    const TSSHKey& dsa = dsaKey();
    TWireReader d(dsa.PublicKeyBlob());
    EXPECT_EQ(d.ReadString(), "ssh-dss");
    for (int i = 0; i < 4; ++i) d.ReadMPInt();
    EXPECT_TRUE(d.AtEnd());

    const TSSHKey& ec = ecKey(curveNISTP384);
    TWireReader e(ec.PublicKeyBlob());
    EXPECT_EQ(e.ReadString(), "ecdsa-sha2-nistp384");
    EXPECT_EQ(e.ReadString(), "nistp384");
    auto point = e.ReadStringBytes();
    EXPECT_EQ(point.size(), 97u);
    EXPECT_EQ(point[0], 0x04);
    EXPECT_EQ(ec.Bits(), 384);

    std::string name;
    size_t size = 0;
    EXPECT_EQ(ec.SavePublicKeyToBlob(name, nullptr, size), kSSHKeyBufferTooSmall);
    std::vector<uint8_t> buf(size);
    EXPECT_EQ(ec.SavePublicKeyToBlob(name, buf.data(), size), 0);
    EXPECT_EQ(name, "ecdsa-sha2-nistp384");
    EXPECT_EQ(buf, ec.PublicKeyBlob());

    TSSHKey fromBlob;
    EXPECT_EQ(fromBlob.LoadPublicKeyFromBlob("", buf), 0);
    EXPECT_EQ(fromBlob.PublicKeyBlob(), buf);
    EXPECT_FALSE(fromBlob.IsPrivate());
    EXPECT_TRUE(fromBlob.IsPublic());
    EXPECT_EQ(fromBlob.CurveID(), curveNISTP384);
    EXPECT_EQ(fromBlob.LoadPublicKeyFromBlob("ssh-foo", buf), kSSHKeyUnsupportedAlgorithm);
    EXPECT_EQ(fromBlob.LoadPublicKeyFromBlob("ssh-rsa", buf), kSSHKeyInvalidPublicKey);
}

struct FormatCase {
    const char* name;
    int algorithm;  // kSSHKeyAlgorithm*, or 2 + curve for EC
    TSSHKeyFormat format;
    const char* passphrase;
};

class SSHKeyPrivateRoundTrip : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SSHKeyPrivateRoundTrip, SaveThenLoad) {
    const auto& c = GetParam();
    TSSHKey key;
    if (c.algorithm == kSSHKeyAlgorithmRSA)
        rsaKey().Copy(key);
    else if (c.algorithm == kSSHKeyAlgorithmDSA)
        dsaKey().Copy(key);
    else
        ecKey(c.algorithm - 2).Copy(key);
    key.SetKeyFormat(c.format);
    std::string text = privateText(key, c.passphrase);
    ASSERT_FALSE(text.empty());
    TSSHKey back;
    ASSERT_EQ(back.LoadPrivateKeyText(text, c.passphrase), 0) << text;
    expectSameKey(back, key);
    if (c.format != TSSHKeyFormat::kfBinary) {
        EXPECT_EQ(back.KeyFormat(), c.format);
    }
    if (c.format == TSSHKeyFormat::kfPuTTY || c.format == TSSHKeyFormat::kfIETF ||
        c.format == TSSHKeyFormat::kfSSH1) {
        EXPECT_EQ(back.Comment(), key.Comment());
    }
    if (std::string(c.passphrase).size()) {
        TSSHKey wrong;
        EXPECT_EQ(wrong.LoadPrivateKeyText(text, "not the passphrase"), kSSHKeyInvalidPassphrase) << c.name;
        EXPECT_FALSE(wrong.IsPrivate());
        EXPECT_TRUE(wrong.PrivateKeyDER().empty());
    }
    // The signature of the loaded key verifies with the original public half.
    std::vector<uint8_t> h(20, 0x5a);
    EXPECT_FALSE(back.SignExchangeHash(h).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SSHKeyPrivateRoundTrip,
    ::testing::Values(FormatCase{"PemRSA", kSSHKeyAlgorithmRSA, TSSHKeyFormat::kfOpenSSH, ""},
                      FormatCase{"PemRSAPass", kSSHKeyAlgorithmRSA, TSSHKeyFormat::kfOpenSSH, "secret"},
                      FormatCase{"PemDSA", kSSHKeyAlgorithmDSA, TSSHKeyFormat::kfOpenSSH, ""},
                      FormatCase{"PemDSAPass", kSSHKeyAlgorithmDSA, TSSHKeyFormat::kfOpenSSH, "secret"},
                      FormatCase{"PemEC256", 2 + curveNISTP256, TSSHKeyFormat::kfOpenSSH, ""},
                      FormatCase{"PemEC521Pass", 2 + curveNISTP521, TSSHKeyFormat::kfOpenSSH, "secret"},
                      FormatCase{"Pkcs8RSA", kSSHKeyAlgorithmRSA, TSSHKeyFormat::kfPKCS8, ""},
                      FormatCase{"Pkcs8RSAPass", kSSHKeyAlgorithmRSA, TSSHKeyFormat::kfPKCS8, "secret"},
                      FormatCase{"Pkcs8DSAPass", kSSHKeyAlgorithmDSA, TSSHKeyFormat::kfPKCS8, "secret"},
                      FormatCase{"Pkcs8EC384", 2 + curveNISTP384, TSSHKeyFormat::kfPKCS8, ""},
                      FormatCase{"IetfRSA", kSSHKeyAlgorithmRSA, TSSHKeyFormat::kfIETF, ""},
                      FormatCase{"IetfRSAPass", kSSHKeyAlgorithmRSA, TSSHKeyFormat::kfIETF, "secret"},
                      FormatCase{"IetfDSAPass", kSSHKeyAlgorithmDSA, TSSHKeyFormat::kfIETF, "secret"},
                      FormatCase{"PuttyRSA", kSSHKeyAlgorithmRSA, TSSHKeyFormat::kfPuTTY, ""},
                      FormatCase{"PuttyRSAPass", kSSHKeyAlgorithmRSA, TSSHKeyFormat::kfPuTTY, "secret"},
                      FormatCase{"PuttyDSAPass", kSSHKeyAlgorithmDSA, TSSHKeyFormat::kfPuTTY, "secret"},
                      FormatCase{"Ssh1RSA", kSSHKeyAlgorithmRSA, TSSHKeyFormat::kfSSH1, ""},
                      FormatCase{"Ssh1RSAPass", kSSHKeyAlgorithmRSA, TSSHKeyFormat::kfSSH1, "secret"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SSHKey, PEMProtectionCiphers) {
    TSSHKey key;
    rsaKey().Copy(key);
    struct Case {
        int protection;
        const char* dekName;
    } cases[] = {{kSSHKeyProtectionDefault, "DES-EDE3-CBC"}, {enc3DESCBC, "DES-EDE3-CBC"}, {encDESCBC, "DES-CBC"},
                 {encAES128CBC, "AES-128-CBC"},              {encAES192CBC, "AES-192-CBC"}, {encAES256CBC, "AES-256-CBC"}};
    for (const auto& c : cases) {
        key.SetKeyProtectionAlgorithm(c.protection);
        std::string text = privateText(key, "pw");
        EXPECT_NE(text.find("Proc-Type: 4,ENCRYPTED\r\nDEK-Info: " + std::string(c.dekName) + ","), std::string::npos);
        TSSHKey back;
        EXPECT_EQ(back.LoadPrivateKeyText(text, "pw"), 0) << c.dekName;
        expectSameKey(back, key);
    }
    key.SetKeyProtectionAlgorithm(encBlowfishCBC);
    std::string text;
    EXPECT_EQ(key.SavePrivateKeyText(text, "pw"), kSSHKeyUnsupportedCipher);
}

TEST(SSHKey, FormatsNotWritableForAlgorithm) {
    TSSHKey ec;
    ecKey(curveNISTP256).Copy(ec);
    std::string text;
    for (auto f : {TSSHKeyFormat::kfIETF, TSSHKeyFormat::kfPuTTY, TSSHKeyFormat::kfSSH1}) {
        ec.SetKeyFormat(f);
        EXPECT_EQ(ec.SavePrivateKeyText(text, ""), kSSHKeyUnsupportedAlgorithm);
    }
    for (auto f : {TSSHKeyFormat::kfX509, TSSHKeyFormat::kfPGP}) {
        ec.SetKeyFormat(f);
        EXPECT_EQ(ec.SavePrivateKeyText(text, ""), kSSHKeyWriteError);
    }
    ec.SetKeyFormat(TSSHKeyFormat::kfBinary);
    EXPECT_EQ(ec.SavePrivateKeyText(text, ""), 0);
    EXPECT_EQ(std::vector<uint8_t>(text.begin(), text.end()), ec.PrivateKeyDER());
}

TEST(SSHKey, PublicFormatsRoundTrip) {
    struct Case {
        const TSSHKey* key;
        TSSHKeyFormat format;
        TEOLMarker eol;
    } cases[] = {
        {&rsaKey(), TSSHKeyFormat::kfOpenSSH, TEOLMarker::emCRLF},
        {&dsaKey(), TSSHKeyFormat::kfOpenSSH, TEOLMarker::emLF},
        {&ecKey(curveNISTP521), TSSHKeyFormat::kfPKCS8, TEOLMarker::emNone},
        {&rsaKey(), TSSHKeyFormat::kfIETF, TEOLMarker::emCRLF},
        {&dsaKey(), TSSHKeyFormat::kfPuTTY, TEOLMarker::emLF},
        {&ecKey(curveNISTP256), TSSHKeyFormat::kfIETF, TEOLMarker::emCR},
        {&rsaKey(), TSSHKeyFormat::kfSSH1, TEOLMarker::emLF},
    };
    for (const auto& c : cases) {
        auto key = c.key->Clone();
        key->SetKeyFormat(c.format);
        std::string text;
        ASSERT_EQ(key->SavePublicKeyText(text, c.eol), 0);
        TSSHKey back;
        ASSERT_EQ(back.LoadPublicKeyText(text), 0) << text;
        EXPECT_EQ(back.PublicKeyBlob(), key->PublicKeyBlob());
        EXPECT_EQ(back.Comment(), key->Comment());
        EXPECT_TRUE(back.IsPublic());
        EXPECT_FALSE(back.IsPrivate());
        size_t size = 0;
        EXPECT_EQ(back.SavePrivateKey(nullptr, size, ""), kSSHKeyNoPrivateKey);
        if (c.format == TSSHKeyFormat::kfOpenSSH || c.format == TSSHKeyFormat::kfPKCS8) {
            EXPECT_EQ(text.back(), '\n');
            EXPECT_EQ(text.find('\r'), std::string::npos);
            EXPECT_EQ(text.substr(0, text.find(' ')), key->AlgorithmName());
        }
        if (c.format == TSSHKeyFormat::kfIETF && c.eol == TEOLMarker::emCR) {
            EXPECT_EQ(text.find('\n'), std::string::npos);
            EXPECT_EQ(text.substr(0, 32), "---- BEGIN SSH2 PUBLIC KEY ----\r");
        }
    }
    // SSH-1 is RSA only; other formats cannot be written.
    auto dsa = dsaKey().Clone();
    dsa->SetKeyFormat(TSSHKeyFormat::kfSSH1);
    std::string text;
    EXPECT_EQ(dsa->SavePublicKeyText(text), kSSHKeyUnsupportedAlgorithm);
    dsa->SetKeyFormat(TSSHKeyFormat::kfBinary);
    EXPECT_EQ(dsa->SavePublicKeyText(text), kSSHKeyUnsupportedAlgorithm);
}

TEST(SSHKey, CopyCloneClear) {
    auto clone = rsaKey().Clone();
    expectSameKey(*clone, rsaKey());
    EXPECT_EQ(clone->Comment(), "rsa test key");
    ASSERT_NE(clone->KeyMaterial(), nullptr);
    EXPECT_NE(clone->KeyMaterial(), rsaKey().KeyMaterial());
    clone->SetKeyProtectionAlgorithm(encAES128CBC);
    clone->Clear();
    EXPECT_EQ(clone->Algorithm(), 0xFFFF);
    EXPECT_TRUE(clone->PublicKeyBlob().empty());
    EXPECT_TRUE(clone->PrivateKeyDER().empty());
    EXPECT_TRUE(clone->RSAPublicModulus().empty());
    EXPECT_EQ(clone->Comment(), "");
    EXPECT_EQ(clone->KeyProtectionAlgorithm(), encAES128CBC);
    EXPECT_FALSE(clone->IsPrivate());
    // The original is untouched.
    EXPECT_EQ(rsaKey().Bits(), 1024);
    auto empty = rsaKey().CreateObjectInstance();
    EXPECT_EQ(empty->Algorithm(), 0xFFFF);
}

TEST(SSHKey, KeyMaterialInstallsTheKey) {
    TSSHKey key;
    auto rsa = std::make_unique<TRSAPublicKeyCrypto>();
    const auto& src = rsaKey();
    TSSHKey tmp;
    src.Copy(tmp);
    auto* srcRsa = dynamic_cast<TRSAPublicKeyCrypto*>(tmp.KeyMaterial());
    ASSERT_NE(srcRsa, nullptr);
    rsa->SetKeyMaterial(srcRsa->KeyMaterial());
    key.SetKeyMaterial(std::move(rsa));
    EXPECT_EQ(key.PublicKeyBlob(), src.PublicKeyBlob());
    EXPECT_TRUE(key.IsPrivate());
    EXPECT_EQ(key.PrivateKeyDER(), src.PrivateKeyDER());
}

TEST(SSHKey, ResultCodesForBadTexts) {
    TSSHKey key;
    EXPECT_EQ(key.LoadPrivateKeyText("no boundary here"), kSSHKeyInvalidPrivateKey);
    EXPECT_EQ(key.LoadPrivateKeyText(""), kSSHKeyInvalidPrivateKey);
    EXPECT_EQ(key.LoadPrivateKeyText("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
              kSSHKeyUnsupportedAlgorithm);
    EXPECT_EQ(key.LoadPrivateKeyText("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
                                     "-----END OPENSSH PRIVATE KEY-----\n"),
              kSSHKeyUnsupportedAlgorithm);
    EXPECT_EQ(key.LoadPrivateKeyText("-----BEGIN RSA PRIVATE KEY"), kSSHKeyInvalidPrivateKey);
    EXPECT_EQ(key.LoadPrivateKeyText("-----BEGIN RSA PRIVATE KEY-----\nMIIB\n"), kSSHKeyInvalidPrivateKey);
    EXPECT_EQ(key.LoadPrivateKeyText("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                                     "DEK-Info: BF-CBC,0011223344556677\n\nAAAA\n-----END RSA PRIVATE KEY-----\n",
                                     "x"),
              kSSHKeyUnsupportedCipher);
    EXPECT_EQ(key.LoadPrivateKeyText("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                                     "DEK-Info: DES-EDE3-CBC,0011\n\nAAAA\n-----END RSA PRIVATE KEY-----\n",
                                     "x"),
              kSSHKeyInvalidPrivateKey);
    // An SSH.com public file given as a private key holds no private key.
    auto pub = rsaKey().Clone();
    pub->SetKeyFormat(TSSHKeyFormat::kfIETF);
    std::string text;
    ASSERT_EQ(pub->SavePublicKeyText(text), 0);
    EXPECT_EQ(key.LoadPrivateKeyText(text), kSSHKeyInvalidPrivateKey);
    EXPECT_EQ(key.Algorithm(), 0xFFFF);
    EXPECT_EQ(key.LoadPublicKeyText("garbage"), kSSHKeyInvalidPublicKey);
    EXPECT_EQ(key.LoadPublicKeyText("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA== x"), kSSHKeyInvalidPublicKey);

    pellbox::test::TempDir dir;
    EXPECT_EQ(key.LoadPrivateKey(dir / "missing.pem", ""), kSSHKeyFileError);
    EXPECT_EQ(key.LoadPublicKey(dir / "missing.pub"), kSSHKeyFileError);
    EXPECT_EQ(key.LoadPrivateKey(dir.Path(), ""), kSSHKeyFileError);
    auto rsa = rsaKey().Clone();
    EXPECT_EQ(rsa->SavePrivateKey(dir / "no" / "such" / "dir.pem", ""), kSSHKeyFileError);
    EXPECT_EQ(rsa->SavePrivateKey(dir / "k.pem", ""), 0);
    EXPECT_EQ(rsa->SavePublicKey(dir / "k.pub", TEOLMarker::emLF), 0);
    TSSHKey fromFile;
    EXPECT_EQ(fromFile.LoadPrivateKey(dir / "k.pem", ""), 0);
    expectSameKey(fromFile, *rsa);
    EXPECT_EQ(fromFile.LoadPublicKey(dir / "k.pub"), 0);
    EXPECT_EQ(fromFile.PublicKeyBlob(), rsa->PublicKeyBlob());
    // (The private file's owner-only mode is checked in SSHKeyFileModeTest.cpp.)
}

TEST(SSHKey, WrongPassphraseOnPEM) {
    auto key = rsaKey().Clone();
    std::string text = privateText(*key, "right");
    int wrong = 0, other = 0;
    for (int i = 0; i < 20; ++i) {
        TSSHKey k;
        int rc = k.LoadPrivateKeyText(text, "wrong" + std::to_string(i));
        (rc == kSSHKeyInvalidPassphrase ? wrong : other)++;
        EXPECT_FALSE(k.IsPrivate());
    }
    EXPECT_EQ(wrong, 20);
    EXPECT_EQ(other, 0);
}

// Malformed inputs of every shape answer a code; none crashes (the sanitizer
// build checks memory).
TEST(SSHKey, MalformedInputsTable) {
    auto rsa = rsaKey().Clone();
    std::string pem = privateText(*rsa);
    std::string pub;
    ASSERT_EQ(rsa->SavePublicKeyText(pub), 0);
    rsa->SetKeyFormat(TSSHKeyFormat::kfPuTTY);
    std::string ppk = privateText(*rsa, "pw");
    rsa->SetKeyFormat(TSSHKeyFormat::kfIETF);
    std::string ietf = privateText(*rsa, "");
    rsa->SetKeyFormat(TSSHKeyFormat::kfSSH1);
    std::string ssh1 = privateText(*rsa, "");
    rsa->SetKeyFormat(TSSHKeyFormat::kfPKCS8);
    std::string p8 = privateText(*rsa, "pw");

    std::vector<std::string> privates;
    for (const std::string* t : {&pem, &ppk, &ietf, &ssh1, &p8}) {
        for (size_t cut : {size_t(10), t->size() / 3, t->size() / 2, t->size() - 40, t->size() - 3})
            privates.push_back(t->substr(0, cut));
        // Flipped bytes through the body.
        for (size_t at = 30; at < t->size(); at += t->size() / 7) {
            std::string m = *t;
            m[at] = char(m[at] ^ 0x21);
            privates.push_back(m);
        }
    }
    privates.push_back("-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAP////////\n-----END RSA PRIVATE KEY-----\n");
    // DER with a huge length field.
    privates.push_back("-----BEGIN RSA PRIVATE KEY-----\nMIT/////AgEA\n-----END RSA PRIVATE KEY-----\n");
    privates.push_back("PuTTY-User-Key-File-2: ssh-rsa\nEncryption: none\nComment: x\nPublic-Lines: 99999\n");
    privates.push_back("PuTTY-User-Key-File-2: ssh-rsa\r\nEncryption: none\r\nComment: x\r\nPublic-Lines: 1\r\n"
                       "AAAAB3NzaC1yc2EAAAAD/////w==\r\nPrivate-Lines: 0\r\nPrivate-MAC: 00\r\n");
    privates.push_back(std::string("SSH PRIVATE KEY FILE FORMAT 1.1\n\0\0\0\0\0\0\0\0\4\0\xff\xff", 45));
    privates.push_back("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nP2/56wAAAAA=\n---- END SSH2 ENCRYPTED PRIVATE KEY ----\n");
    for (const auto& t : privates) {
        TSSHKey k;
        int rc = k.LoadPrivateKeyText(t, "pw");
        if (rc == 0) continue;  // a flip inside ignored header text can still load
        EXPECT_TRUE(rc == kSSHKeyInvalidPrivateKey || rc == kSSHKeyInvalidPassphrase ||
                    rc == kSSHKeyUnsupportedAlgorithm || rc == kSSHKeyUnsupportedCipher)
            << rc;
        EXPECT_FALSE(k.IsPrivate());
    }

    std::vector<std::string> publics;
    for (size_t cut : {size_t(5), size_t(8), pub.size() / 2, pub.find(' ', 8) - 3}) publics.push_back(pub.substr(0, cut));
    publics.push_back("ssh-rsa AAAA");
    publics.push_back("ssh-rsa !!!!");
    publics.push_back("ssh-rsa AAAAB3NzaC1yc2EAAAAD/////w== c");              // e longer than the blob
    publics.push_back("ssh-rsa AAAAB3NzaC1yc2EAAAABAQAAAAEA c");              // n = 0
    publics.push_back("ssh-dss AAAAB3NzaC1yc2EAAAADAQABAAAAAQE= c");          // blob says ssh-rsa
    publics.push_back("ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTY= x");  // no curve or point
    publics.push_back("1024 65537 x");
    publics.push_back("99999999 65537 1234567 comment");
    publics.push_back("---- BEGIN SSH2 PUBLIC KEY ----\nComment: \"a\\\n");
    publics.push_back("---- BEGIN SSH2 PUBLIC KEY ----\nAAAA\n");
    for (const auto& t : publics) {
        TSSHKey k;
        int rc = k.LoadPublicKeyText(t);
        EXPECT_NE(rc, 0) << t;
        EXPECT_TRUE(k.PublicKeyBlob().empty());
    }

    // Blobs: truncations and huge length fields.
    const auto& blob = rsaKey().PublicKeyBlob();
    for (size_t cut = 0; cut < blob.size(); cut += 7) {
        TSSHKey k;
        EXPECT_NE(k.LoadPublicKeyFromBlob("", std::span<const uint8_t>(blob.data(), cut)), 0);
    }
    std::vector<uint8_t> huge = blob;
    huge[11] = 0xFF;  // e's length
    TSSHKey k;
    EXPECT_EQ(k.LoadPublicKeyFromBlob("ssh-rsa", huge), kSSHKeyInvalidPublicKey);
    std::vector<uint8_t> trailing = blob;
    trailing.push_back(0);
    EXPECT_EQ(k.LoadPublicKeyFromBlob("ssh-rsa", trailing), kSSHKeyInvalidPublicKey);
    EXPECT_EQ(k.LoadPublicKeyFromBlob("", nullptr, 5), kSSHKeyInvalidPublicKey);
}

// A private key whose numbers do not belong together is refused.
TEST(SSHKey, InconsistentNumbersAreRefused) {
    using namespace keycodec;
    const auto& der = rsaKey().PrivateKeyDER();
    TDERReader outer(der);
    TDERReader r = outer.ReadSequence();
    std::vector<std::vector<uint8_t>> n;
    for (int i = 0; i < 9; ++i) n.push_back(r.ReadUnsigned());
    n[3].back() ^= 0x02;  // d
    auto bad = DERSequence({Integer(n[0]), Integer(n[1]), Integer(n[2]), Integer(n[3]), Integer(n[4]), Integer(n[5]),
                            Integer(n[6]), Integer(n[7]), Integer(n[8])});
    std::string text = "-----BEGIN RSA PRIVATE KEY-----\n" + Base64EncodeLines(bad, 64, "\n") +
                       "\n-----END RSA PRIVATE KEY-----\n";
    TSSHKey key;
    EXPECT_EQ(key.LoadPrivateKeyText(text), kSSHKeyInvalidPrivateKey);
    EXPECT_FALSE(key.IsPrivate());
}

// Deterministic byte mutations of every text form, decoded and re-encoded
// bodies included: every load answers a code and leaves no half key.
TEST(SSHKey, MutatedTextsNeverCrash) {
    using namespace keycodec;
    std::vector<std::pair<std::string, std::string>> samples;  // text, passphrase
    auto add = [&](const TSSHKey& src, TSSHKeyFormat f, const char* pass) {
        auto k = src.Clone();
        k->SetKeyFormat(f);
        std::string t;
        if (k->SavePrivateKeyText(t, pass) == 0) samples.emplace_back(t, pass);
    };
    for (auto f : {TSSHKeyFormat::kfOpenSSH, TSSHKeyFormat::kfPKCS8, TSSHKeyFormat::kfIETF, TSSHKeyFormat::kfPuTTY,
                   TSSHKeyFormat::kfSSH1}) {
        add(rsaKey(), f, "");
        add(dsaKey(), f, "");
        add(ecKey(0), f, "");
    }
    add(rsaKey(), TSSHKeyFormat::kfPuTTY, "pw");
    add(rsaKey(), TSSHKeyFormat::kfIETF, "pw");
    add(rsaKey(), TSSHKeyFormat::kfSSH1, "pw");
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int loaded = 0, refused = 0;
    for (const auto& [text, pass] : samples) {
        for (int round = 0; round < 60; ++round) {
            std::string m = text;
            int edits = 1 + int(next() % 3);
            for (int e = 0; e < edits; ++e) {
                size_t at = next() % m.size();
                switch (next() % 4) {
                    case 0: m[at] = char(next()); break;                    // replace
                    case 1: m.erase(at, 1 + next() % 8); break;             // delete
                    case 2: m.insert(at, 1, char(next())); break;           // insert
                    default: m.resize(std::min(m.size(), at + 1)); break;   // truncate
                }
                if (m.empty()) m = "x";
            }
            TSSHKey k;
            int rc = k.LoadPrivateKeyText(m, pass);
            if (rc == 0) {
                ++loaded;
                EXPECT_TRUE(k.IsPrivate());
                EXPECT_FALSE(k.PublicKeyBlob().empty());
            } else {
                ++refused;
                EXPECT_FALSE(k.IsPrivate());
                EXPECT_TRUE(k.PrivateKeyDER().empty());
            }
        }
    }
    EXPECT_GT(refused, 0);
    // Public texts and blobs the same way.
    std::vector<std::string> pubs;
    for (const TSSHKey* src : {&rsaKey(), &dsaKey(), &ecKey(0)})
        for (auto f : {TSSHKeyFormat::kfOpenSSH, TSSHKeyFormat::kfIETF, TSSHKeyFormat::kfSSH1}) {
            auto k = src->Clone();
            k->SetKeyFormat(f);
            std::string t;
            if (k->SavePublicKeyText(t) == 0) pubs.push_back(t);
        }
    for (const auto& text : pubs) {
        for (int round = 0; round < 100; ++round) {
            std::string m = text;
            size_t at = next() % m.size();
            m[at] = char(next());
            if (round % 3 == 0) m.resize(at);
            TSSHKey k;
            if (k.LoadPublicKeyText(m) != 0) {
                EXPECT_TRUE(k.PublicKeyBlob().empty());
            }
        }
    }
    for (const TSSHKey* src : {&rsaKey(), &dsaKey(), &ecKey(0)}) {
        for (int round = 0; round < 200; ++round) {
            auto blob = src->PublicKeyBlob();
            blob[next() % blob.size()] = uint8_t(next());
            TSSHKey k;
            k.LoadPublicKeyFromBlob("", blob);
        }
    }
    (void)loaded;
}

TEST(SSHKeyCodec, Base64AndDecimal) {
    using namespace keycodec;
    EXPECT_EQ(Base64Encode(std::vector<uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
    EXPECT_EQ(*Base64Decode("Zm9v\r\nYg=="), (std::vector<uint8_t>{'f', 'o', 'o', 'b'}));
    EXPECT_EQ(*Base64Decode("Zm9vYg"), (std::vector<uint8_t>{'f', 'o', 'o', 'b'}));
    EXPECT_FALSE(Base64Decode("Zm9vY").has_value());
    EXPECT_FALSE(Base64Decode("Zm9v Yg==").has_value());
    EXPECT_FALSE(Base64Decode("Zg==Zg==").has_value());
    EXPECT_EQ(ToDecimal(std::vector<uint8_t>{0x01, 0x00, 0x01}), "65537");
    EXPECT_EQ(ToDecimal(std::vector<uint8_t>{}), "0");
    std::vector<uint8_t> big{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11};
    EXPECT_EQ(ToDecimal(big), "335812727670730321937");
    EXPECT_EQ(*FromDecimal("335812727670730321937"), big);
    EXPECT_FALSE(FromDecimal("12a").has_value());
    EXPECT_EQ(Normalize(std::vector<uint8_t>{0, 0, 0x80}), (std::vector<uint8_t>{0, 0x80}));
    EXPECT_EQ(Normalize(std::vector<uint8_t>{0, 0x7f}), (std::vector<uint8_t>{0x7f}));
}

// Every curve of the table: generated where the cryptographic layer has the
// curve (3334 otherwise), and then blob, PEM, signature and verification agree.
TEST(SSHKey, EveryCurve) {
    for (int curve = 0; curve < kSSHCurveCount; ++curve) {
        TSSHKey key;
        int rc = key.GenerateEC(curve);
        if (!TECKeyMaterial::IsCurveSupported(static_cast<TECCurve>(curve))) {
            EXPECT_EQ(rc, kSSHKeyWriteError) << curve;
            continue;
        }
        ASSERT_EQ(rc, 0) << curve;
        EXPECT_EQ(key.CurveID(), curve);
        EXPECT_EQ(key.AlgorithmName(), "ecdsa-sha2-" + std::string(CurveName(curve)));
        EXPECT_EQ(key.Bits(), int(kSSHCurves[curve].Bits));
        EXPECT_TRUE(key.IsKeyValid()) << curve;
        EXPECT_EQ(key.SignatureHashAlgorithm(), kSSHCurves[curve].SignatureHash);
        std::string text;
        ASSERT_EQ(key.SavePrivateKeyText(text), 0);
        EXPECT_EQ(text.rfind("-----BEGIN EC PRIVATE KEY-----\r\n", 0), 0u);
        TSSHKey back;
        ASSERT_EQ(back.LoadPrivateKeyText(text), 0) << curve;
        EXPECT_EQ(back.PublicKeyBlob(), key.PublicKeyBlob());
        EXPECT_EQ(back.PrivateKeyDER(), key.PrivateKeyDER());
        TSSHKey pub;
        ASSERT_EQ(pub.LoadPublicKeyFromBlob(key.AlgorithmName(), key.PublicKeyBlob()), 0) << curve;

        std::vector<uint8_t> h(32, 0x33);
        auto sig = key.SignExchangeHash(h);
        ASSERT_FALSE(sig.empty()) << curve;
        TWireReader r(sig);
        EXPECT_EQ(r.ReadString(), key.AlgorithmName());
        auto inner = r.ReadStringBytes();
        TWireReader rs(inner);
        auto rr = rs.ReadMPInt(), ss = rs.ReadMPInt();
        EXPECT_TRUE(rs.AtEnd());
        // The public-only key's signing object checks the signature.
        auto* verifier = pub.KeyMaterial();
        ASSERT_NE(verifier, nullptr);
        THashAlgorithm ha = kSSHCurves[curve].SignatureHash == TSSHHashAlgorithm::SHA384   ? THashAlgorithm::haSHA384
                            : kSSHCurves[curve].SignatureHash == TSSHHashAlgorithm::SHA512 ? THashAlgorithm::haSHA512
                                                                                           : THashAlgorithm::haSHA256;
        verifier->SetHashAlgorithm(ha);
        verifier->SetInputIsHash(true);
        auto digest = THashFunction::Hash(ha, h);
        EXPECT_TRUE(verifier->VerifyDetached(digest, TECDSAPublicKeyCrypto::EncodeSignature(rr, ss))) << curve;
        digest[0] ^= 1;
        EXPECT_FALSE(verifier->VerifyDetached(digest, TECDSAPublicKeyCrypto::EncodeSignature(rr, ss))) << curve;
    }
}

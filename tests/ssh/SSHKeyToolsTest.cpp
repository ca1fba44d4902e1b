// test-platform: posix
// Key files against the real tools, both directions: ssh-keygen, openssl and
// puttygen write keys that TSSHKey reads, and read the keys TSSHKey writes.
// Host-key signatures are checked by openssl on the public key that
// ssh-keygen converts from our public-key line. A missing tool fails the test
// (scripts/deps installs them all).

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "ssh/keys/SSHKeyCodec.h"
#include "ssh/keys/SSHKeys.h"
#include "wire/Wire.h"

using namespace pellbox;
using pellbox::test::TempDir;

namespace {

bool haveTool(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The Debian package that brings a tool.
std::string packageOf(std::string_view tool) {
    if (tool == "ssh-keygen") return "openssh-client";
    if (tool == "puttygen") return "putty-tools";
    return std::string(tool);
}

#define REQUIRE_TOOL(tool)                                                                             \
    ASSERT_TRUE(haveTool(tool)) << tool << " is not installed (Debian package " << packageOf(tool) \
                                << ", which scripts/deps installs)"

// Runs a shell command; returns its exit status and standard output.
int run(const std::string& cmd, std::string* out = nullptr) {
    std::string full = cmd + " 2>/dev/null";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return -1;
    std::string data;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) data.append(buf.data(), n);
    int status = pclose(p);
    if (out) *out = data;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// "type base64" of an OpenSSH public-key line (comment and line end dropped).
std::string keyPart(const std::string& line) {
    size_t first = line.find(' ');
    if (first == std::string::npos) return line;
    size_t second = line.find_first_of(" \r\n", first + 1);
    return line.substr(0, second);
}

std::string ourLine(const TSSHKey& key) {
    auto k = key.Clone();
    k->SetKeyFormat(TSSHKeyFormat::kfOpenSSH);
    std::string line;
    EXPECT_EQ(k->SavePublicKeyText(line), 0);
    return line;
}

std::unique_ptr<TSSHKey> generated(int algorithm, int bits) {
    auto k = std::make_unique<TSSHKey>();
    EXPECT_EQ(k->Generate(algorithm, bits), 0);
    return k;
}

const TSSHKey& ourRSA() {
    static auto k = generated(kSSHKeyAlgorithmRSA, 1024);
    return *k;
}
const TSSHKey& ourDSA() {
    static auto k = generated(kSSHKeyAlgorithmDSA, 1024);
    return *k;
}

}  // namespace

TEST(SSHKeyTools, OurRSAKeyReadBySSHKeygenAndOpenSSL) {
    REQUIRE_TOOL("ssh-keygen");
    REQUIRE_TOOL("openssl");
    TempDir dir;
    auto key = ourRSA().Clone();
    key->SetComment("pellbox host key");
    ASSERT_EQ(key->SavePrivateKey(dir / "host.pem", ""), 0);

    std::string line;
    ASSERT_EQ(run("ssh-keygen -y -f " + q(dir / "host.pem"), &line), 0);
    EXPECT_EQ(keyPart(line), keyPart(ourLine(*key)));

    std::string md5, sha1;
    ASSERT_EQ(run("ssh-keygen -l -E md5 -f " + q(dir / "host.pem"), &md5), 0);
    EXPECT_NE(md5.find("1024 MD5:" + key->FingerprintMD5String() + " "), std::string::npos) << md5;
    ASSERT_EQ(run("ssh-keygen -l -E sha1 -f " + q(dir / "host.pem"), &sha1), 0);
    std::string b64 = keycodec::Base64Encode(key->FingerprintSHA1());
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    EXPECT_NE(sha1.find("SHA1:" + b64 + " "), std::string::npos) << sha1;
    std::string sha256;
    ASSERT_EQ(run("ssh-keygen -l -E sha256 -f " + q(dir / "host.pem"), &sha256), 0);
    EXPECT_NE(sha256.find("1024 " + key->FingerprintSHA256String() + " "), std::string::npos) << sha256;

    // openssl reads the PEM text and derives the same public key.
    std::string spki;
    ASSERT_EQ(run("openssl pkey -in " + q(dir / "host.pem") + " -pubout -outform DER", &spki), 0);
    EXPECT_EQ(std::vector<uint8_t>(spki.begin(), spki.end()), key->PublicKeyInfo());
    EXPECT_EQ(run("openssl rsa -check -noout -in " + q(dir / "host.pem")), 0);
}

struct KeygenCase {
    const char* name;
    const char* type;
    int bits;
    const char* passphrase;
};

class SSHKeyFromSSHKeygen : public ::testing::TestWithParam<KeygenCase> {};

TEST_P(SSHKeyFromSSHKeygen, LoadsPEMAndMatchesPublicLine) {
    REQUIRE_TOOL("ssh-keygen");
    const auto& c = GetParam();
    TempDir dir;
    auto path = dir / "key";
    ASSERT_EQ(run(std::string("ssh-keygen -q -m PEM -t ") + c.type + " -b " + std::to_string(c.bits) + " -N '" +
                  c.passphrase + "' -C 'from keygen' -f " + q(path)),
              0);
    TSSHKey key;
    ASSERT_EQ(key.LoadPrivateKey(path, c.passphrase), 0);
    EXPECT_TRUE(key.IsPrivate());
    EXPECT_TRUE(key.IsKeyValid());
    EXPECT_EQ(keyPart(ourLine(key)), keyPart(readFile(dir / "key.pub")));
    if (*c.passphrase) {
        TSSHKey wrong;
        EXPECT_EQ(wrong.LoadPrivateKey(path, "wrong passphrase"), kSSHKeyInvalidPassphrase);
    }
    // Our public line is what ssh-keygen prints for the key.
    TSSHKey pub;
    ASSERT_EQ(pub.LoadPublicKey(dir / "key.pub"), 0);
    EXPECT_EQ(pub.PublicKeyBlob(), key.PublicKeyBlob());
    EXPECT_EQ(pub.Comment(), "from keygen");
}

INSTANTIATE_TEST_SUITE_P(Keys, SSHKeyFromSSHKeygen,
                         ::testing::Values(KeygenCase{"rsa", "rsa", 2048, ""},
                                           KeygenCase{"rsaPass", "rsa", 1024, "secret pass"},
                                           KeygenCase{"dsa", "dsa", 1024, ""},
                                           KeygenCase{"dsaPass", "dsa", 1024, "secret"},
                                           KeygenCase{"p256", "ecdsa", 256, ""},
                                           KeygenCase{"p256Pass", "ecdsa", 256, "secret"},
                                           KeygenCase{"p384", "ecdsa", 384, ""},
                                           KeygenCase{"p384Pass", "ecdsa", 384, "secret"},
                                           KeygenCase{"p521", "ecdsa", 521, ""},
                                           KeygenCase{"p521Pass", "ecdsa", 521, "secret"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OpenSSLCase {
    const char* name;
    const char* genpkey;   // arguments of openssl genpkey
    const char* protect;   // cipher argument, or ""
};

class SSHKeyFromOpenSSL : public ::testing::TestWithParam<OpenSSLCase> {};

TEST_P(SSHKeyFromOpenSSL, LoadsPKCS8) {
    REQUIRE_TOOL("openssl");
    const auto& c = GetParam();
    TempDir dir;
    auto path = dir / "key.pem";
    std::string cmd = std::string("openssl genpkey ") + c.genpkey + " -out " + q(path);
    if (*c.protect) cmd += std::string(" ") + c.protect + " -pass pass:secret";
    ASSERT_EQ(run(cmd), 0) << cmd;
    std::string spki;
    ASSERT_EQ(run("openssl pkey -in " + q(path) + " -passin pass:secret -pubout -outform DER", &spki), 0);
    TSSHKey key;
    ASSERT_EQ(key.LoadPrivateKey(path, *c.protect ? "secret" : ""), 0) << readFile(path);
    EXPECT_EQ(key.KeyFormat(), TSSHKeyFormat::kfPKCS8);
    EXPECT_EQ(std::vector<uint8_t>(spki.begin(), spki.end()), key.PublicKeyInfo());
    EXPECT_TRUE(key.IsKeyValid());
    if (*c.protect) {
        TSSHKey wrong;
        EXPECT_EQ(wrong.LoadPrivateKey(path, "not it"), kSSHKeyInvalidPassphrase);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SSHKeyFromOpenSSL,
    ::testing::Values(OpenSSLCase{"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", ""},
                      OpenSSLCase{"rsaAES256", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", "-aes-256-cbc"},
                      OpenSSLCase{"rsa3DES", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", "-des3"},
                      OpenSSLCase{"ecP256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", ""},
                      OpenSSLCase{"ecP384AES128", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", "-aes-128-cbc"},
                      OpenSSLCase{"ecP521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521", "-aes-192-cbc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SSHKeyTools, DSAFromOpenSSLAndLegacyPEMs) {
    REQUIRE_TOOL("openssl");
    TempDir dir;
    ASSERT_EQ(run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " +
                  q(dir / "params.pem")),
              0);
    ASSERT_EQ(run("openssl genpkey -paramfile " + q(dir / "params.pem") + " -out " + q(dir / "dsa.pem")), 0);
    ASSERT_EQ(run("openssl genpkey -paramfile " + q(dir / "params.pem") + " -aes256 -pass pass:pw -out " +
                  q(dir / "dsaenc.pem")),
              0);
    // The traditional "RSA PRIVATE KEY" form with several DEK-Info ciphers.
    ASSERT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + q(dir / "rsa8.pem")), 0);
    struct Case {
        std::string file;
        std::string pass;
    } cases[] = {{"dsa.pem", ""}, {"dsaenc.pem", "pw"}};
    for (const auto& c : cases) {
        std::string spki;
        ASSERT_EQ(run("openssl pkey -in " + q(dir / c.file) + " -passin pass:pw -pubout -outform DER", &spki), 0);
        TSSHKey key;
        ASSERT_EQ(key.LoadPrivateKey(dir / c.file, c.pass), 0) << c.file;
        EXPECT_EQ(key.Algorithm(), kSSHKeyAlgorithmDSA);
        EXPECT_EQ(std::vector<uint8_t>(spki.begin(), spki.end()), key.PublicKeyInfo());
    }
    for (const char* cipher : {"-des", "-des3", "-aes128", "-aes192", "-aes256"}) {
        auto out = dir / (std::string("trad") + cipher + ".pem");
        // Single DES lives in OpenSSL's legacy provider.
        const std::string providers = " -provider legacy -provider default ";
        ASSERT_EQ(run("openssl rsa" + providers + "-traditional -in " + q(dir / "rsa8.pem") + " " + cipher +
                      " -passout pass:secret -out " + q(out)),
                  0)
            << cipher;
        ASSERT_NE(readFile(out).find("DEK-Info: "), std::string::npos) << cipher;
        std::string spki;
        ASSERT_EQ(run("openssl pkey" + providers + "-in " + q(out) + " -passin pass:secret -pubout -outform DER", &spki),
                  0);
        TSSHKey key;
        ASSERT_EQ(key.LoadPrivateKey(out, "secret"), 0) << cipher;
        EXPECT_EQ(key.KeyFormat(), TSSHKeyFormat::kfOpenSSH);
        EXPECT_EQ(std::vector<uint8_t>(spki.begin(), spki.end()), key.PublicKeyInfo()) << cipher;
    }
}

// Older PKCS#8 encryption schemes (PBES1 and the PKCS#12 schemes) written by
// openssl pkcs8 -v1.
TEST(SSHKeyTools, LegacyPKCS8Schemes) {
    REQUIRE_TOOL("openssl");
    TempDir dir;
    ASSERT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + q(dir / "plain.pem")), 0);
    std::string spki;
    ASSERT_EQ(run("openssl pkey -in " + q(dir / "plain.pem") + " -pubout -outform DER", &spki), 0);
    for (const char* scheme : {"PBE-SHA1-3DES", "PBE-SHA1-2DES", "PBE-MD5-DES", "PBE-SHA1-DES"}) {
        for (const char* pass : {"secret", "p\xc3\xa4ss \xe2\x82\xac"}) {
            auto out = dir / (std::string(scheme) + ".pem");
            writeFile(dir / "pass", pass);
            ASSERT_EQ(run(std::string("openssl pkcs8 -provider legacy -provider default -topk8 -v1 ") + scheme + " -in " +
                          q(dir / "plain.pem") + " -passout file:" + q(dir / "pass") + " -out " + q(out)),
                      0)
                << scheme;
            TSSHKey key;
            ASSERT_EQ(key.LoadPrivateKey(out, pass), 0) << scheme;
            EXPECT_EQ(std::vector<uint8_t>(spki.begin(), spki.end()), key.PublicKeyInfo()) << scheme;
            TSSHKey wrong;
            EXPECT_EQ(wrong.LoadPrivateKey(out, "wrong"), kSSHKeyInvalidPassphrase) << scheme;
        }
    }
}

TEST(SSHKeyTools, OurPKCS8AndPEMReadByOpenSSL) {
    REQUIRE_TOOL("openssl");
    TempDir dir;
    std::unique_ptr<TSSHKey> ec = std::make_unique<TSSHKey>();
    ASSERT_EQ(ec->GenerateEC(curveNISTP256), 0);
    struct Case {
        const TSSHKey* key;
        TSSHKeyFormat format;
        int protection;
        const char* pass;
    } cases[] = {
        {&ourRSA(), TSSHKeyFormat::kfPKCS8, kSSHKeyProtectionDefault, ""},
        {&ourRSA(), TSSHKeyFormat::kfPKCS8, kSSHKeyProtectionDefault, "secret"},
        {&ourDSA(), TSSHKeyFormat::kfPKCS8, kSSHKeyProtectionDefault, "secret"},
        {ec.get(), TSSHKeyFormat::kfPKCS8, kSSHKeyProtectionDefault, ""},
        {ec.get(), TSSHKeyFormat::kfPKCS8, kSSHKeyProtectionDefault, "secret"},
        {&ourRSA(), TSSHKeyFormat::kfOpenSSH, kSSHKeyProtectionDefault, "secret"},
        {&ourRSA(), TSSHKeyFormat::kfOpenSSH, encAES256CBC, "secret"},
        {&ourDSA(), TSSHKeyFormat::kfOpenSSH, encDESCBC, "secret"},
        {ec.get(), TSSHKeyFormat::kfOpenSSH, encAES128CBC, "secret"},
        {ec.get(), TSSHKeyFormat::kfOpenSSH, kSSHKeyProtectionDefault, ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto key = c.key->Clone();
        key->SetKeyFormat(c.format);
        key->SetKeyProtectionAlgorithm(c.protection);
        auto path = dir / ("k" + std::to_string(i++) + ".pem");
        ASSERT_EQ(key->SavePrivateKey(path, c.pass), 0);
        std::string spki;
        ASSERT_EQ(run("openssl pkey -provider legacy -provider default -in " + q(path) + " -passin 'pass:" + c.pass +
                          "' -pubout -outform DER",
                      &spki),
                  0)
            << readFile(path);
        EXPECT_EQ(std::vector<uint8_t>(spki.begin(), spki.end()), key->PublicKeyInfo()) << i;
        if (c.format == TSSHKeyFormat::kfPKCS8) {
            std::string text = readFile(path);
            EXPECT_EQ(text.rfind(*c.pass ? "-----BEGIN ENCRYPTED PRIVATE KEY-----" : "-----BEGIN PRIVATE KEY-----", 0),
                      0u);
        }
    }
}

TEST(SSHKeyTools, RFC4716ReadBySSHKeygen) {
    REQUIRE_TOOL("ssh-keygen");
    TempDir dir;
    std::unique_ptr<TSSHKey> ec = std::make_unique<TSSHKey>();
    ASSERT_EQ(ec->GenerateEC(curveNISTP384), 0);
    const TSSHKey* keys[] = {&ourRSA(), &ourDSA(), ec.get()};
    for (const TSSHKey* k : keys) {
        auto key = k->Clone();
        key->SetKeyFormat(TSSHKeyFormat::kfIETF);
        key->SetComment("A comment long enough to be wrapped over more than one header line of the file");
        ASSERT_EQ(key->SavePublicKey(dir / "key.rfc", TEOLMarker::emLF), 0);
        std::string line;
        ASSERT_EQ(run("ssh-keygen -i -m RFC4716 -f " + q(dir / "key.rfc"), &line), 0) << readFile(dir / "key.rfc");
        EXPECT_EQ(keyPart(line), keyPart(ourLine(*key)));
        // And ssh-keygen's own RFC 4716 export loads.
        writeFile(dir / "key.pub", ourLine(*key));
        std::string exported;
        ASSERT_EQ(run("ssh-keygen -e -m RFC4716 -f " + q(dir / "key.pub"), &exported), 0);
        TSSHKey back;
        ASSERT_EQ(back.LoadPublicKeyText(exported), 0) << exported;
        EXPECT_EQ(back.PublicKeyBlob(), key->PublicKeyBlob());
    }
}

TEST(SSHKeyTools, PuTTYFilesBothWays) {
    REQUIRE_TOOL("puttygen");
    TempDir dir;
    writeFile(dir / "pass", "secret");
    writeFile(dir / "empty", "");
    struct Gen {
        const char* type;
        const char* passFile;
    } gens[] = {{"rsa", "pass"}, {"rsa", "empty"}, {"dsa", "pass"}, {"ecdsa", "empty"}};
    for (const auto& g : gens) {
        auto ppk = dir / (std::string(g.type) + g.passFile + ".ppk");
        std::string bits = std::string(g.type) == "ecdsa" ? "256" : "1024";
        ASSERT_EQ(run(std::string("puttygen -t ") + g.type + " -b " + bits + " -C 'putty made' --ppk-param version=2 " +
                      "--new-passphrase " + q(dir / g.passFile) + " -o " + q(ppk)),
                  0);
        std::string line;
        ASSERT_EQ(run("puttygen " + q(ppk) + " --old-passphrase " + q(dir / g.passFile) +
                          " -O public-openssh -o /dev/stdout",
                      &line),
                  0);
        TSSHKey key;
        std::string pass = readFile(dir / g.passFile);
        ASSERT_EQ(key.LoadPrivateKey(ppk, pass), 0) << g.type;
        EXPECT_EQ(key.KeyFormat(), TSSHKeyFormat::kfPuTTY);
        EXPECT_EQ(key.Comment(), "putty made");
        EXPECT_EQ(keyPart(line), keyPart(ourLine(key)));
        EXPECT_TRUE(key.IsKeyValid());
        if (!pass.empty()) {
            TSSHKey wrong;
            EXPECT_EQ(wrong.LoadPrivateKey(ppk, "nope"), kSSHKeyInvalidPassphrase);
        }
    }

    // Our PuTTY, SSH.com and SSH-1 files are read by puttygen.
    struct Ours {
        const TSSHKey* key;
        TSSHKeyFormat format;
        const char* passFile;
        const char* output;
    } ours[] = {
        {&ourRSA(), TSSHKeyFormat::kfPuTTY, "pass", "public-openssh"},
        {&ourRSA(), TSSHKeyFormat::kfPuTTY, "empty", "public-openssh"},
        {&ourDSA(), TSSHKeyFormat::kfPuTTY, "pass", "public-openssh"},
        {&ourRSA(), TSSHKeyFormat::kfIETF, "pass", "public-openssh"},
        {&ourRSA(), TSSHKeyFormat::kfIETF, "empty", "public-openssh"},
        {&ourDSA(), TSSHKeyFormat::kfIETF, "pass", "public-openssh"},
        {&ourRSA(), TSSHKeyFormat::kfSSH1, "pass", "public"},
        {&ourRSA(), TSSHKeyFormat::kfSSH1, "empty", "public"},
    };
    int i = 0;
    for (const auto& o : ours) {
        auto key = o.key->Clone();
        key->SetKeyFormat(o.format);
        key->SetComment("ours");
        auto path = dir / ("ours" + std::to_string(i++));
        ASSERT_EQ(key->SavePrivateKey(path, readFile(dir / o.passFile)), 0);
        std::string out;
        ASSERT_EQ(run("puttygen " + q(path) + " --old-passphrase " + q(dir / o.passFile) + " -O " + o.output +
                          " -o /dev/stdout",
                      &out),
                  0)
            << i << "\n"
            << readFile(path);
        std::string expected;
        if (o.format == TSSHKeyFormat::kfSSH1) {
            ASSERT_EQ(key->SavePublicKeyText(expected), 0);  // the SSH-1 line
            EXPECT_EQ(out.substr(0, out.find_first_of("\r\n")), expected.substr(0, expected.find('\n'))) << i;
        } else {
            EXPECT_EQ(keyPart(out), keyPart(ourLine(*key))) << i;
        }
        // puttygen also accepts the private half: it converts it to PEM,
        // which we load back to the same key (SSH-1 keys have no PEM form).
        if (o.format == TSSHKeyFormat::kfSSH1) continue;
        auto pem = dir / ("conv" + std::to_string(i));
        ASSERT_EQ(run("puttygen " + q(path) + " --old-passphrase " + q(dir / o.passFile) +
                      " -O private-openssh --new-passphrase " + q(dir / "empty") + " -o " + q(pem)),
                  0);
        TSSHKey conv;
        ASSERT_EQ(conv.LoadPrivateKey(pem, ""), 0) << i;
        EXPECT_EQ(conv.PrivateKeyDER(), key->PrivateKeyDER()) << i;
    }

    // puttygen's SSH.com and SSH-1 files load.
    ASSERT_EQ(run("puttygen -t rsa1 -b 1024 -C 'ssh1 key' --new-passphrase " + q(dir / "pass") + " -o " +
                  q(dir / "k1.key")),
              0);
    std::string ssh1line;
    ASSERT_EQ(run("puttygen " + q(dir / "k1.key") + " --old-passphrase " + q(dir / "pass") + " -O public -o /dev/stdout",
                  &ssh1line),
              0);
    TSSHKey k1;
    ASSERT_EQ(k1.LoadPrivateKey(dir / "k1.key", "secret"), 0);
    EXPECT_EQ(k1.KeyFormat(), TSSHKeyFormat::kfSSH1);
    EXPECT_EQ(k1.Comment(), "ssh1 key");
    std::string ours1;
    ASSERT_EQ(k1.SavePublicKeyText(ours1), 0);
    EXPECT_EQ(ssh1line.substr(0, ssh1line.find_first_of("\r\n")), ours1.substr(0, ours1.find('\n')));
    TSSHKey fromLine;
    ASSERT_EQ(fromLine.LoadPublicKeyText(ssh1line), 0);
    EXPECT_EQ(fromLine.PublicKeyBlob(), k1.PublicKeyBlob());

    for (const char* type : {"rsa", "dsa"}) {
        auto ppk = dir / (std::string(type) + "pass.ppk");
        auto com = dir / (std::string(type) + ".ssh2");
        ASSERT_EQ(run("puttygen " + q(ppk) + " --old-passphrase " + q(dir / "pass") +
                      " -O private-sshcom --new-passphrase " + q(dir / "pass") + " -o " + q(com)),
                  0);
        TSSHKey fromPpk, fromCom;
        ASSERT_EQ(fromPpk.LoadPrivateKey(ppk, "secret"), 0);
        ASSERT_EQ(fromCom.LoadPrivateKey(com, "secret"), 0) << type;
        EXPECT_EQ(fromCom.KeyFormat(), TSSHKeyFormat::kfIETF);
        EXPECT_EQ(fromCom.PrivateKeyDER(), fromPpk.PrivateKeyDER()) << type;
        EXPECT_EQ(fromCom.Comment(), "putty made");
        TSSHKey wrong;
        EXPECT_EQ(wrong.LoadPrivateKey(com, "nope"), kSSHKeyInvalidPassphrase);
    }
}

// The host-key signature verifies through openssl, on the public key that
// ssh-keygen converts from our public-key line.
TEST(SSHKeyTools, HostKeySignatureVerifiesWithOpenSSL) {
    REQUIRE_TOOL("ssh-keygen");
    REQUIRE_TOOL("openssl");
    TempDir dir;
    std::unique_ptr<TSSHKey> keys[5];
    keys[0] = ourRSA().Clone();
    keys[1] = ourDSA().Clone();
    for (int c = 0; c < 3; ++c) {
        keys[2 + c] = std::make_unique<TSSHKey>();
        ASSERT_EQ(keys[2 + c]->GenerateEC(c), 0);
    }
    const char* digests[] = {"sha1", "sha1", "sha256", "sha384", "sha512"};
    std::vector<uint8_t> h(32);
    for (size_t i = 0; i < h.size(); ++i) h[i] = uint8_t(i * 7 + 3);
    writeFile(dir / "h", std::string(h.begin(), h.end()));
    for (int i = 0; i < 5; ++i) {
        const TSSHKey& key = *keys[i];
        auto blob = key.SignExchangeHash(h);
        ASSERT_FALSE(blob.empty()) << i;
        TWireReader r(blob);
        EXPECT_EQ(r.ReadString(), key.AlgorithmName());
        auto sigField = r.ReadStringBytes();
        EXPECT_TRUE(r.AtEnd());
        std::vector<uint8_t> sig;
        if (key.Algorithm() == kSSHKeyAlgorithmRSA) {
            sig.assign(sigField.begin(), sigField.end());
            EXPECT_EQ(sig.size(), 128u);
        } else {
            std::vector<uint8_t> rr, ss;
            if (key.Algorithm() == kSSHKeyAlgorithmDSA) {
                ASSERT_EQ(sigField.size(), 40u);
                rr.assign(sigField.begin(), sigField.begin() + 20);
                ss.assign(sigField.begin() + 20, sigField.end());
            } else {
                TWireReader rs(sigField);
                rr = rs.ReadMPInt();
                ss = rs.ReadMPInt();
                EXPECT_TRUE(rs.AtEnd());
            }
            sig = keycodec::DERSequence({keycodec::Integer(rr), keycodec::Integer(ss)});
        }
        writeFile(dir / "sig", std::string(sig.begin(), sig.end()));
        writeFile(dir / "key.pub", ourLine(key));
        std::string pem;
        ASSERT_EQ(run("ssh-keygen -e -m PKCS8 -f " + q(dir / "key.pub"), &pem), 0);
        writeFile(dir / "key.pem", pem);
        std::string cmd = "openssl dgst -" + std::string(digests[i]) + " -verify " + q(dir / "key.pem") +
                          " -signature " + q(dir / "sig") + " " + q(dir / "h");
        std::string out;
        EXPECT_EQ(run(cmd, &out), 0) << i << " " << out;
        // A flipped byte of the hash does not verify.
        auto h2 = h;
        h2[0] ^= 1;
        writeFile(dir / "h2", std::string(h2.begin(), h2.end()));
        cmd = "openssl dgst -" + std::string(digests[i]) + " -verify " + q(dir / "key.pem") + " -signature " +
              q(dir / "sig") + " " + q(dir / "h2");
        EXPECT_NE(run(cmd), 0) << i;
    }
    // SHA-256 inner hash for RSA when asked.
    auto blob = keys[0]->SignExchangeHash(h, TSSHHashAlgorithm::SHA256);
    TWireReader r(blob);
    r.ReadString();
    auto sigField = r.ReadStringBytes();
    writeFile(dir / "sig", std::string(sigField.begin(), sigField.end()));
    writeFile(dir / "key.pub", ourLine(*keys[0]));
    std::string pem;
    ASSERT_EQ(run("ssh-keygen -e -m PKCS8 -f " + q(dir / "key.pub"), &pem), 0);
    writeFile(dir / "key.pem", pem);
    EXPECT_EQ(run("openssl dgst -sha256 -verify " + q(dir / "key.pem") + " -signature " + q(dir / "sig") + " " +
                  q(dir / "h")),
              0);
}

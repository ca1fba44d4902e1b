// The list of keys that may log in, read from authorized_keys text: the key
// types taken, their fingerprints against ssh-keygen -lf of the same lines, and
// every kind of line that is skipped with its line number and reason.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/TextEncoding.h"
#include "ssh/keys/SSHAuthorizedKeys.h"
#include "ssh/keys/SSHKeys.h"
#include "wire/Wire.h"

using namespace pellbox;

namespace {

// Made by ssh-keygen; the fingerprints are what ssh-keygen -lf prints for them.
const std::string kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHvkWf6xllyD1K8hEWSeeBB4xLGGZxlV3R01UGBG0F5P";
const char kEd25519Fingerprint[] = "SHA256:1qTbbyZHnGHEd5rAv8g4yto6YjasBZ4dlNLyXF2vKxA";
const std::string kP384 =
    "ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBOAzLMs7/F4WHliTyvCSxp6AmRKklrotn/RQqxQW"
    "Aq2tzNNwSBldc7G9tn85fN/mhL9fM5yUf8iPbhwwkI2hUFpt80+mIbRODOt7DhVFkEqG/QDqz39tuGvRVclwjtNbZg==";
const char kP384Fingerprint[] = "SHA256:7pFrdBiO2UkguDxX5jjiU2VtBl9SfOnbGON931IwNW8";
const std::string kP521 =
    "ecdsa-sha2-nistp521 AAAAE2VjZHNhLXNoYTItbmlzdHA1MjEAAAAIbmlzdHA1MjEAAACFBAG1954AkchLcGkdpKaCqhgPVHf7UWgKApfh4Zsj2F9"
    "/Ex9PLYU80lRskHTcuP5FMZ79Rw51xccdWwYrkSSGztfpIAElOIZo+Fp90KwVQ2uCyi+RK/5yK6ApOIYAqkL+Qj69Mn+FI9koc89CZGIAlY9B9MPctP"
    "n1Dy4aRN7j3/SvLBqwug==";
const char kP521Fingerprint[] = "SHA256:Wo792QBpJM/msoxeUJCfm663JRNJCvoAZD6p0iOcW+k";
const std::string kRsa1024 =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDF/epIe9GQZoR4aLM3sM0c7c5Bgh8b6tsWW477D1G2+fHR9TVzWFYcYQd6bR1JjlhlHCRQ5BjHj"
    "UEC6VvKTV+GSJFVYUvvUJ49ZwpS7cSLhGut4t0VeYWZZVmS1RzT22SKztdUPzfuHaP/kFfQhyWa52eete+4MhFxlj1MYhtRMw==";
const char kRsa1024Fingerprint[] = "SHA256:2+DaxEcZxHoUs3y+Ch/8XSAq931t6UsF2OspOzUIm6o";
const std::string kDsa =
    "ssh-dss AAAAB3NzaC1kc3MAAACBAJUqcPaNvVIZYNQRR08rHx9Mswzyr33rp3mRHRhRhnwLM10TnWZjUt6l93yBW7yKsF1YzDyzQHvJBMTfWgsaiI"
    "XvbalzQJlzpZcevF5xnxCHPzruAZsnrFzCNkq/OIdgSsfC6mEjGHD9ZwZe1jYjtaMJSXFwrrAHDJdagllF4wHhAAAAFQCWcgmtCSN+MjqeLpjfhHNbl"
    "Ivi1wAAAIA17rI7LTY+b/uGqpYK3xeogvAFtrCNlmaVMHMoKafiTgZi9fZ5hTzvj9LYQIDTWoYY7WQKsDEqOOXnPRpsvA4bE7zXP3qwbszIX0i3TcLZ"
    "notD4gR7bqIYIUAKsDb34t0Uzz6KzsUtEgPGQMsGr/u+RDIUeq0TiF5C/DCMoV2WcAAAAIA8T9XBElgfRPbsMPe97on42Z5Dou8r6YBnPMRxeaLsnPq"
    "boQK6kXftfYgcUvetmqKcBHMVCvwgoUtaH4p29y0E+ovlKMhY9PYm/G7RByuyLmVketEvnoLlmw5SSQVgclqJkGCc02PLlYPHjFgpNAuED4meJrMRXdR"
    "NnXPotOeD0w==";

// The data part of a key line.
std::string DataOf(const std::string& line) { return line.substr(line.find(' ') + 1); }

std::string Rsa768Line() {
    TSSHKey key;
    EXPECT_EQ(key.Generate(kSSHKeyAlgorithmRSA, 768), kSSHKeyOK);
    std::string text;
    EXPECT_EQ(key.SavePublicKeyText(text), kSSHKeyOK);
    return text.substr(0, text.find('\n'));
}

}  // namespace

TEST(SSHAuthorizedKeys, TheSupportedTypesWithTheirFingerprintsAndComments) {
    const std::string text = "# my keys\r\n\n   \n" + kEd25519 + " anna@laptop\r\n\t" + kP384 + "  p384 key  \n" +
                             kP521 + "\n" + kRsa1024 + " rsa with  two blanks";
    std::vector<TAuthorizedKeysProblem> problems;
    const TAuthorizedKeys keys = TAuthorizedKeys::Parse(text, &problems);
    EXPECT_TRUE(problems.empty());
    struct Want {
        const char* Algorithm;
        const char* Fingerprint;
        const char* Comment;
        int Line;
    };
    const Want want[] = {
        {"ssh-ed25519", kEd25519Fingerprint, "anna@laptop", 4},
        {"ecdsa-sha2-nistp384", kP384Fingerprint, "p384 key", 5},
        {"ecdsa-sha2-nistp521", kP521Fingerprint, "", 6},
        {"ssh-rsa", kRsa1024Fingerprint, "rsa with  two blanks", 7},
    };
    ASSERT_EQ(keys.Count(), std::size(want));
    for (size_t i = 0; i < keys.Count(); ++i) {
        const TAuthorizedKey& k = keys.Keys()[i];
        SCOPED_TRACE(k.Algorithm);
        EXPECT_EQ(k.Algorithm, want[i].Algorithm);
        EXPECT_EQ(k.Fingerprint, want[i].Fingerprint);
        EXPECT_EQ(k.Comment, want[i].Comment);
        EXPECT_EQ(k.Line, want[i].Line);
        EXPECT_EQ(keys.Find(k.Blob), &k);
        // The blob is the key a client names: the same bytes as the line's base64.
        TSSHKey key;
        ASSERT_EQ(key.LoadPublicKeyFromBlob("", k.Blob), kSSHKeyOK);
        EXPECT_EQ(key.FingerprintSHA256String(), want[i].Fingerprint);
        EXPECT_EQ(key.AlgorithmName(), want[i].Algorithm);
    }
    EXPECT_EQ(keys.Find(std::vector<uint8_t>{1, 2, 3}), nullptr);
    EXPECT_TRUE(TAuthorizedKeys::Parse("").Empty());
}

// Every line that cannot be used is reported with its number and what is wrong,
// and the lines around it are still read; nothing crashes.
TEST(SSHAuthorizedKeys, UnusableLinesAreReportedAndSkipped) {
    std::string ed25519Data = DataOf(kEd25519);
    std::string truncated = ed25519Data.substr(0, ed25519Data.size() - 8);
    struct Row {
        std::string Line;
        std::string Reason;  // a part of the reason
    };
    const Row rows[] = {
        {"no-pty,from=\"10.0.0.1\" " + kEd25519 + " with options", "options before the key type"},
        {"command=\"echo hi\" " + kEd25519, "options before the key type"},
        {kDsa + " dsa", "the key type \"ssh-dss\" is not supported"},
        {"sk-ssh-ed25519@openssh.com AAAA x", "the key type \"sk-ssh-ed25519@openssh.com\" is not supported"},
        {"ecdsa-sha2-nistp192 AAAA", "the key type \"ecdsa-sha2-nistp192\" is not supported"},
        {"hello world", "not a public key line (it starts with \"hello\")"},
        {"ssh-ed25519", "the key data after ssh-ed25519 is missing"},
        {"ssh-ed25519 not*base64!", "the key data is not valid base64"},
        {"ssh-ed25519 " + truncated, "not a valid ssh-ed25519 key"},
        {"ssh-rsa " + ed25519Data, "the key data holds a ssh-ed25519 key, not ssh-rsa"},
        {"ecdsa-sha2-nistp521 " + DataOf(kP384), "holds a ecdsa-sha2-nistp384 key, not ecdsa-sha2-nistp521"},
        {Rsa768Line(), "the RSA key has 768 bits; at least 1024 are needed"},
        {kEd25519 + " the same again", "the same key as line 1"},
        {std::string(TAuthorizedKeys::kMaxLineLength + 1, 'x'), "longer than"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Line.substr(0, 60));
        const std::string text = kEd25519 + " first\n" + row.Line + "\n" + kP384 + " last\n";
        std::vector<TAuthorizedKeysProblem> problems;
        const TAuthorizedKeys keys = TAuthorizedKeys::Parse(text, &problems);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].Line, 2);
        EXPECT_NE(problems[0].Reason.find(row.Reason), std::string::npos) << problems[0].Reason;
        ASSERT_EQ(keys.Count(), 2u);
        EXPECT_EQ(keys.Keys()[0].Comment, "first");
        EXPECT_EQ(keys.Keys()[1].Comment, "last");
    }
}

TEST(SSHAuthorizedKeys, TheListIsBounded) {
    std::string text;
    for (size_t i = 0; i <= TAuthorizedKeys::kMaxKeys + 1; ++i) {
        // Distinct Ed25519 keys (the library takes any 32 bytes as one).
        std::vector<uint8_t> raw(32, 0);
        raw[0] = uint8_t(i), raw[1] = uint8_t(i >> 8);
        TWireWriter w;
        w.WriteString("ssh-ed25519").WriteString(raw);
        text += "ssh-ed25519 " + Base64Encode(w.Data()) + "\n";
    }
    std::vector<TAuthorizedKeysProblem> problems;
    const TAuthorizedKeys keys = TAuthorizedKeys::Parse(text, &problems);
    EXPECT_EQ(keys.Count(), TAuthorizedKeys::kMaxKeys);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].Reason.find("more than 1000 keys"), std::string::npos) << problems[0].Reason;
    EXPECT_EQ(problems[0].Line, int(TAuthorizedKeys::kMaxKeys) + 1);
}

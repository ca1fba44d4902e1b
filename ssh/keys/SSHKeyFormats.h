#pragma once
// Internal interface between TSSHKey and its file-format readers and writers.
// A key travels between them as TSSHKey::TParts: every number of the key as
// unsigned big-endian bytes without leading zeros (EC coordinates padded to
// the field size), plus the text fields some formats carry.
//
// Readers answer the result codes of SSHKeys.h and throw nothing; writers
// answer kSSHKeyOK or a code.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/keys/SSHKeys.h"

namespace pellbox {

struct TSSHKey::TParts {
    int Algorithm = kSSHKeyAlgorithmNone;
    // RSA: public n, e; private d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p.
    std::vector<uint8_t> N, E, D, P, Q, DP, DQ, QInv;
    // DSA: public p, q, g, y; private x.
    std::vector<uint8_t> DsaP, DsaQ, DsaG, DsaY, DsaX;
    // EC: curve index, private scalar, public coordinates.
    int Curve = -1;
    std::vector<uint8_t> ECD, ECQX, ECQY;
    // Ed25519: the 32-byte public key (public keys only: no file format here
    // carries an Ed25519 private key).
    std::vector<uint8_t> Ed25519Public;

    std::string Comment;
    std::string Subject;
    std::vector<std::string> Headers;

    TParts() = default;
    TParts(const TParts&) = default;
    TParts& operator=(const TParts&) = default;
    ~TParts();

    bool HasPrivate() const;
    bool HasPublic() const;
};

namespace keyformats {

using TParts = TSSHKey::TParts;
using Bytes = std::vector<uint8_t>;

// Upper bounds on the numbers accepted from files and blobs.
inline constexpr size_t kMaxRSABytes = 16384 / 8 + 1;
inline constexpr size_t kMaxDSABytes = 8192 / 8 + 1;
inline constexpr size_t kMaxFileSize = 1024 * 1024;

// Fills DP, DQ and QInv from N, E, D, P, Q (P and Q prime). False when the
// numbers are inconsistent.
bool CompleteRSA(TParts& parts);
// Fills DsaY from p, g, x when it is missing.
bool CompleteDSA(TParts& parts);
// Normalised copies of the numbers (no leading zeros; EC coordinates padded).
void Canonicalize(TParts& parts);

// The private key as DER: PKCS#1 RSAPrivateKey, SEQUENCE {0, p, q, g, y, x},
// or SEC 1 ECPrivateKey (with the curve and the public point).
Bytes EncodePrivateDER(const TParts& parts);
// Reads one of those structures for `algorithm`.
int DecodePrivateDER(int algorithm, std::span<const uint8_t> der, TParts& parts);
// X.509 SubjectPublicKeyInfo of the public half (empty when not encodable).
Bytes EncodeSubjectPublicKeyInfo(const TParts& parts);

// SSH public-key blob (RFC 4253 section 6.6, RFC 5656 section 3.1).
Bytes EncodePublicBlob(const TParts& parts);
std::string AlgorithmName(const TParts& parts);
// Parses a blob; algName (when not empty) must equal the blob's own name.
// 3333 for an unknown name, 3329 for an unparseable blob.
int DecodePublicBlob(std::string_view algName, std::span<const uint8_t> blob, TParts& parts);

// Signature blob over an exchange hash (see TSSHKey::SignExchangeHash).
Bytes SignExchangeHash(const TParts& parts, std::span<const uint8_t> exchangeHash, TSSHHashAlgorithm hash,
                       std::string_view rsaName = "ssh-rsa");

// ---- private-key formats -------------------------------------------------------
// PEM and PKCS#8 (kfOpenSSH / kfPKCS8). `format` is set to the format read.
int ReadPEM(std::string_view text, std::string_view passphrase, TParts& parts, TSSHKeyFormat& format);
int WritePEM(const TParts& parts, std::string_view passphrase, int protection, std::string& out);
int WritePKCS8(const TParts& parts, std::string_view passphrase, std::string& out);
// PKCS#8 DER: PrivateKeyInfo, or EncryptedPrivateKeyInfo when `encrypted`.
int ReadPKCS8(std::span<const uint8_t> der, bool encrypted, std::string_view passphrase, TParts& parts);

int ReadPuTTY(std::string_view text, std::string_view passphrase, TParts& parts);
int WritePuTTY(const TParts& parts, std::string_view passphrase, std::string& out);

// SSH.com private-key file. 3330 when the armour holds no private key.
int ReadIETFPrivate(std::string_view text, std::string_view passphrase, TParts& parts);
int WriteIETFPrivate(const TParts& parts, std::string_view passphrase, std::string& out);

int ReadSSH1Private(std::span<const uint8_t> data, std::string_view passphrase, TParts& parts);
int WriteSSH1Private(const TParts& parts, std::string_view passphrase, Bytes& out);

// ---- public-key formats --------------------------------------------------------
// OpenSSH line, RFC 4716 file or SSH-1 line; sets format.
int ReadPublic(std::string_view text, TParts& parts, TSSHKeyFormat& format);
std::string WriteOpenSSHPublic(const TParts& parts);
std::string WriteRFC4716Public(const TParts& parts, std::string_view eol);
int WriteSSH1Public(const TParts& parts, std::string& out);

// The armour of the SSH.com formats ("---- BEGIN SSH2 <kind> ----"): its kind,
// header lines (continuations joined), Subject and Comment (quotes removed)
// and the decoded body. 3330 / 3329 (`failCode`) when damaged.
struct TSSHComArmour {
    std::string Kind;
    std::vector<std::string> Headers;
    std::string Subject;
    std::string Comment;
    Bytes Body;
};
int ParseSSHComArmour(std::string_view text, int failCode, TSSHComArmour& out);
// Writes the armour; header lines longer than 64 characters are continued
// with a backslash; the body in base64 lines of 64.
std::string WriteSSHComArmour(std::string_view kind, const std::vector<std::string>& headerLines,
                              std::span<const uint8_t> body, std::string_view eol);
// Header lines of a key: Subject, Comment (quoted) and the other headers.
std::vector<std::string> SSHComHeaders(const TParts& parts);

// Line-end text of an EOL marker (emNone gives CR LF).
std::string_view EOLText(TEOLMarker eol);
// Passphrase as bytes.
inline std::span<const uint8_t> PassBytes(std::string_view passphrase) {
    return {reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size()};
}
inline std::span<const uint8_t> TextBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace keyformats

}  // namespace pellbox

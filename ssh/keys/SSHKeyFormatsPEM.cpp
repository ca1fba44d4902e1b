// PEM private-key texts ("RSA/DSA/EC PRIVATE KEY", optionally protected with
// the Proc-Type/DEK-Info headers) and PKCS#8 ("PRIVATE KEY", "ENCRYPTED
// PRIVATE KEY" with PBES2 or PBES1).

#include <algorithm>

#include "crypto/BigInteger.h"
#include "crypto/HashFunction.h"
#include "crypto/PasswordHash.h"
#include "crypto/RandomGenerator.h"
#include "ssh/keys/SSHKeyCodec.h"
#include "ssh/keys/SSHKeyFormats.h"

namespace pellbox::keyformats {

using namespace keycodec;

namespace {

// Reads and writes PEM private keys in two families. The first is per-algorithm DER under
// "RSA/DSA/EC PRIVATE KEY" labels, optionally encrypted via Proc-Type/DEK-Info headers with a key
// from DeriveLegacyKey. The second is PKCS#8 PrivateKeyInfo, plain or inside
// EncryptedPrivateKeyInfo. ReadPEM finds the label, parses optional DEK-Info, Base64-decodes and
// decrypts, then calls DecodePrivateDER or ReadPKCS8. ReadPKCS8 derives its key through PBKDF2,
// pbkdf1 or pkcs12KDF depending on the algorithm OID, then CBC-decrypts, unpads and calls
// readPrivateKeyInfo. After a decryption, parse failures are reported as a wrong passphrase.
const char kOIDRSA[] = "1.2.840.113549.1.1.1";
const char kOIDDSA[] = "1.2.840.10040.4.1";
const char kOIDEC[] = "1.2.840.10045.2.1";
const char kOIDPBES2[] = "1.2.840.113549.1.5.13";
const char kOIDPBKDF2[] = "1.2.840.113549.1.5.12";
const char kOIDPBEMD5DES[] = "1.2.840.113549.1.5.3";
const char kOIDPBESHA1DES[] = "1.2.840.113549.1.5.10";
const char kOIDDES3CBC[] = "1.2.840.113549.3.7";
const char kOIDPKCS12SHA3DES[] = "1.2.840.113549.1.12.1.3";
const char kOIDPKCS12SHA2DES[] = "1.2.840.113549.1.12.1.4";

// Upper bound on PBKDF2 iterations accepted from a file.
constexpr uint32_t kMaxIterations = 4'000'000;
// The iteration count written into new PKCS#8 files; the reader accepts anything from 1 up to
// kMaxIterations.
constexpr uint32_t kWriteIterations = 2048;

// One DEK-Info cipher name with its key and block sizes. When CFB is set, decryption uses CFB,
// which needs neither block alignment nor padding.
struct TPEMCipher {
    const char* Name;
    TSymmetricAlgorithm Algorithm;
    size_t KeySize;
    size_t BlockSize;
    bool CFB;
};

// WritePEM only ever selects the CBC entries; the CFB entry is used only for reading.
const TPEMCipher kPEMCiphers[] = {
    {"DES-CBC", TSymmetricAlgorithm::saDES, 8, 8, false},
    {"DES-EDE3-CBC", TSymmetricAlgorithm::sa3DES, 24, 8, false},
    {"DES-EDE3-CFB", TSymmetricAlgorithm::sa3DES, 24, 8, true},
    {"AES-128-CBC", TSymmetricAlgorithm::saAES, 16, 16, false},
    {"AES-192-CBC", TSymmetricAlgorithm::saAES, 24, 16, false},
    {"AES-256-CBC", TSymmetricAlgorithm::saAES, 32, 16, false},
};

// Matches the name exactly and case-sensitively, and returns null for unknown names.
const TPEMCipher* findPEMCipher(std::string_view name) {
    for (const auto& c : kPEMCiphers)
        if (name == c.Name) return &c;
    return nullptr;
}

// Maps a PBES2 encryption-scheme OID to its cipher. BlockSize is also the exact IV length that
// ReadPKCS8 requires.
struct TPBES2Cipher {
    const char* OID;
    TSymmetricAlgorithm Algorithm;
    size_t KeySize;
    size_t BlockSize;
};

const TPBES2Cipher kPBES2Ciphers[] = {
    {"1.3.14.3.2.7", TSymmetricAlgorithm::saDES, 8, 8},
    {kOIDDES3CBC, TSymmetricAlgorithm::sa3DES, 24, 8},
    {"2.16.840.1.101.3.4.1.2", TSymmetricAlgorithm::saAES, 16, 16},
    {"2.16.840.1.101.3.4.1.22", TSymmetricAlgorithm::saAES, 24, 16},
    {"2.16.840.1.101.3.4.1.42", TSymmetricAlgorithm::saAES, 32, 16},
};

// Maps a PBKDF2 PRF OID to its hash. When a file names no PRF, ReadPKCS8 keeps SHA-1.
struct TPRF {
    const char* OID;
    THashAlgorithm Hash;
};

const TPRF kPRFs[] = {
    {"1.2.840.113549.2.7", THashAlgorithm::haSHA1},
    {"1.2.840.113549.2.9", THashAlgorithm::haSHA256},
    {"1.2.840.113549.2.10", THashAlgorithm::haSHA384},
    {"1.2.840.113549.2.11", THashAlgorithm::haSHA512},
};

// An empty label tells WritePEM that the algorithm cannot be written.
std::string pemLabel(int algorithm) {
    switch (algorithm) {
        case kSSHKeyAlgorithmRSA: return "RSA PRIVATE KEY";
        case kSSHKeyAlgorithmDSA: return "DSA PRIVATE KEY";
        case kSSHKeyAlgorithmEC: return "EC PRIVATE KEY";
        default: return {};
    }
}

// headers must carry their own closing blank line. Lines end in CR LF, and the markers use five
// dashes, unlike the SSH.com armour's four.
std::string armour(const std::string& label, const std::string& headers, std::span<const uint8_t> body) {
    std::string out = "-----BEGIN " + label + "-----\r\n";
    out += headers;
    out += Base64EncodeLines(body, 64, "\r\n");
    out += "\r\n-----END " + label + "-----\r\n";
    return out;
}

// A passphrase-derived key and the body decrypted with it; false on a
// malformed input length.
struct TDecrypted {
    // Code is kSSHKeyOK or an error code, and Data is meaningful only when Code is OK.
    int Code = kSSHKeyOK;
    Bytes Data;
};

// The key is derived from the passphrase with the IV as salt. For CBC, a body that is empty or not
// block-aligned is reported as a bad file. Bad padding is reported as a wrong passphrase, since a
// wrong key usually spoils the padding. Exceptions also count as a bad file.
TDecrypted decryptPEMBody(const TPEMCipher& cipher, std::span<const uint8_t> iv, std::string_view passphrase,
                          std::span<const uint8_t> body) {
    TDecrypted out;
    Bytes key = DeriveLegacyKey(passphrase, iv, cipher.KeySize);
    try {
        if (cipher.CFB) {
            out.Data = CFBDecrypt(cipher.Algorithm, key, iv, body);
        } else {
            if (body.empty() || body.size() % cipher.BlockSize) {
                out.Code = kSSHKeyInvalidPrivateKey;
            } else {
                out.Data = CBCDecrypt(cipher.Algorithm, key, iv, body);
                if (!UnpadPKCS5(out.Data, cipher.BlockSize)) out.Code = kSSHKeyInvalidPassphrase;
            }
        }
    } catch (const EPellboxError&) {
        out.Code = kSSHKeyInvalidPrivateKey;
    }
    // The try block has no return, so the key is wiped on every path.
    Wipe(key);
    return out;
}

// PrivateKeyInfo of the key.
Bytes privateKeyInfo(const TParts& k) {
    // Builds version 0, an algorithm identifier and the inner key in an OCTET STRING. RSA gets
    // NULL parameters, DSA gets (p, q, g) with x alone as an INTEGER, and EC gets the curve OID.
    // Curve25519 and other algorithms return empty, which WritePKCS8 reports as unsupported.
    switch (k.Algorithm) {
        case kSSHKeyAlgorithmRSA:
            return DERSequence({SmallInteger(0), DERSequence({ObjectId(kOIDRSA), Null()}),
                                  OctetString(EncodePrivateDER(k))});
        case kSSHKeyAlgorithmDSA:
            return DERSequence(
                {SmallInteger(0),
                 DERSequence({ObjectId(kOIDDSA), DERSequence({Integer(k.DsaP), Integer(k.DsaQ), Integer(k.DsaG)})}),
                 OctetString(Integer(k.DsaX))});
        case kSSHKeyAlgorithmEC:
            if (k.Curve == curveCurve25519) return {};
            return DERSequence({SmallInteger(0),
                                  DERSequence({ObjectId(kOIDEC), ObjectId(kSSHCurves[k.Curve].OID)}),
                                  OctetString(EncodePrivateDER(k))});
        default: return {};
    }
}

// Accepts versions 0 and 1. The DSA and EC branches assign k only on success, while RSA hands k
// straight to DecodePrivateDER. Only EWireError is caught here.
int readPrivateKeyInfo(std::span<const uint8_t> data, TParts& k) {
    try {
        TDERReader outer(data);
        TDERReader r = outer.ReadSequence();
        uint32_t version = r.ReadSmall();
        if (version > 1) return kSSHKeyInvalidPrivateKey;
        TDERReader alg = r.ReadSequence();
        std::string oid = alg.ReadOID();
        Bytes key = r.ReadOctetString();
        // Attributes [0] and the public key [1] of version 2 may follow.
        if (oid == kOIDRSA) {
            return DecodePrivateDER(kSSHKeyAlgorithmRSA, key, k);
        }
        if (oid == kOIDDSA) {
            TDERReader params = alg.ReadSequence();
            TParts out;
            out.Algorithm = kSSHKeyAlgorithmDSA;
            out.DsaP = params.ReadUnsigned();
            out.DsaQ = params.ReadUnsigned();
            out.DsaG = params.ReadUnsigned();
            TDERReader x(key);
            out.DsaX = x.ReadUnsigned();
            Wipe(key);
            // x must fill the OCTET STRING exactly, p is capped at kMaxDSABytes, and CompleteDSA
            // must accept the parts.
            if (!x.AtEnd() || out.DsaP.size() > kMaxDSABytes || !CompleteDSA(out)) return kSSHKeyInvalidPrivateKey;
            Canonicalize(out);
            if (!out.HasPrivate()) return kSSHKeyInvalidPrivateKey;
            k = std::move(out);
            return kSSHKeyOK;
        }
        if (oid == kOIDEC) {
            // The curve comes from the algorithm parameters and is set on out before
            // DecodePrivateDER sees it. An unknown curve OID makes the file invalid.
            auto curve = FindCurveByOID(alg.ReadOID());
            if (!curve) return kSSHKeyInvalidPrivateKey;
            TParts out;
            out.Curve = *curve;
            int rc = DecodePrivateDER(kSSHKeyAlgorithmEC, key, out);
            Wipe(key);
            if (rc == kSSHKeyOK) k = std::move(out);
            return rc;
        }
        return kSSHKeyUnsupportedAlgorithm;
    } catch (const EWireError&) {
        return kSSHKeyInvalidPrivateKey;
    }
}

// PBKDF1 (PKCS#5 v1.5): T1 = H(P || S), Ti = H(Ti-1); key = first 8, IV = next 8.
void pbkdf1(THashAlgorithm hash, std::string_view passphrase, std::span<const uint8_t> salt, uint32_t iterations,
            Bytes& key, Bytes& iv) {
    // The same hasher object is fed again after each Finish. With iterations = 1 only T1 is used.
    THashFunction h(hash);
    h.Update(PassBytes(passphrase));
    h.Update(salt);
    Bytes t = h.Finish();
    for (uint32_t i = 1; i < iterations; ++i) {
        h.Update(t);
        t = h.Finish();
    }
    // Bytes 0-7 become the key and bytes 8-15 the IV. Both MD5 (16 bytes) and SHA-1 (20 bytes)
    // supply at least 16.
    key.assign(t.begin(), t.begin() + 8);
    iv.assign(t.begin() + 8, t.begin() + 16);
    Wipe(t);
}

// The passphrase as a BMPString with its terminating zero (UTF-8 decoded;
// bytes that are not valid UTF-8 count as Latin-1).
Bytes bmpPassword(std::string_view passphrase) {
    // Produces big-endian UTF-16: "é" (C3 A9) becomes 00 E9, and U+1F600 becomes the surrogate
    // pair D8 3D DE 00.
    Bytes out;
    size_t i = 0;
    auto put = [&](uint32_t cp) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            uint32_t hi = 0xD800 + (cp >> 10), lo = 0xDC00 + (cp & 0x3FF);
            out.push_back(uint8_t(hi >> 8)), out.push_back(uint8_t(hi));
            out.push_back(uint8_t(lo >> 8)), out.push_back(uint8_t(lo));
        } else {
            out.push_back(uint8_t(cp >> 8)), out.push_back(uint8_t(cp));
        }
    };
    while (i < passphrase.size()) {
        uint8_t c = uint8_t(passphrase[i]);
        // The length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives
        // 3 and 11110xxx gives 4. Any other lead byte, such as a stray continuation byte, gives 0.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = len > 0 && i + len <= passphrase.size();
        for (size_t k = 1; ok && k < len; ++k) {
            uint8_t cc = uint8_t(passphrase[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = cp << 6 | (cc & 0x3F);
        }
        // On a bad or truncated sequence, only the lead byte is emitted as a Latin-1 code point
        // and scanning resumes one byte later. A lone E9 therefore gives 00 E9.
        if (!ok) {
            put(c);
            ++i;
        } else {
            put(cp);
            i += len;
        }
    }
    // The two-byte terminator means even an empty passphrase yields 00 00, so pkcs12KDF never
    // receives an empty password.
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Key derivation of PKCS#12 (RFC 7292 appendix B.2) with SHA-1.
Bytes pkcs12KDF(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint8_t id, uint32_t iterations,
                size_t length) {
    // u is the SHA-1 output size and v its block size. repeatTo extends its input to a multiple of
    // 64 bytes, so an 8-byte salt becomes 64 bytes, and an empty input stays empty.
    constexpr size_t u = 20, v = 64;
    auto repeatTo = [](std::span<const uint8_t> src) {
        Bytes out;
        if (src.empty()) return out;
        size_t n = v * ((src.size() + v - 1) / v);
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) out.push_back(src[i % src.size()]);
        return out;
    };
    // D is 64 copies of the purpose byte; the callers pass 1 for the key and 2 for the IV.
    Bytes d(v, id);
    Bytes in = repeatTo(salt);
    Bytes p = repeatTo(password);
    in.insert(in.end(), p.begin(), p.end());
    Wipe(p);
    Bytes out;
    // Each round hashes D||I, rehashes the result iterations-1 times and appends up to 20 bytes. A
    // 24-byte key takes 20 bytes from the first round and 4 from the second.
    while (out.size() < length) {
        THashFunction sha(THashAlgorithm::haSHA1);
        sha.Update(d);
        sha.Update(in);
        Bytes a = sha.Finish();
        for (uint32_t i = 1; i < iterations; ++i) {
            sha.Update(a);
            a = sha.Finish();
        }
        out.insert(out.end(), a.begin(), a.begin() + std::min(u, length - out.size()));
        if (out.size() >= length) break;
        // I_j = (I_j + B + 1) mod 2^(8v), B = A repeated to v bytes.
        for (size_t j = 0; j < in.size(); j += v) {
            unsigned carry = 1;
            for (size_t k = v; k-- > 0;) {
                unsigned sum = unsigned(in[j + k]) + a[k % u] + carry;
                in[j + k] = uint8_t(sum);
                carry = sum >> 8;
            }
        }
        Wipe(a);
    }
    Wipe(in);
    return out;
}

}  // namespace

// An unencrypted body goes straight to readPrivateKeyInfo. Otherwise the key and IV are derived,
// then the body is CBC-decrypted, unpadded and parsed.
int ReadPKCS8(std::span<const uint8_t> data, bool encrypted, std::string_view passphrase, TParts& k) {
    if (!encrypted) return readPrivateKeyInfo(data, k);
    Bytes key, iv, plain;
    TSymmetricAlgorithm algorithm{};
    size_t blockSize = 0;
    Bytes cipherText;
    try {
        TDERReader outer(data);
        TDERReader r = outer.ReadSequence();
        TDERReader alg = r.ReadSequence();
        std::string oid = alg.ReadOID();
        cipherText = r.ReadOctetString();
        // PBES2 parameters are a key-derivation sequence followed by an encryption-scheme
        // sequence.
        if (oid == kOIDPBES2) {
            TDERReader params = alg.ReadSequence();
            TDERReader kdf = params.ReadSequence();
            if (kdf.ReadOID() != kOIDPBKDF2) return kSSHKeyUnsupportedCipher;
            TDERReader kp = kdf.ReadSequence();
            Bytes salt = kp.ReadOctetString();
            uint32_t iterations = kp.ReadSmall();
            uint32_t keyLength = 0;
            THashAlgorithm prf = THashAlgorithm::haSHA1;
            // The optional key length is recognised by peeking for an INTEGER tag; anything left
            // after it must be the PRF sequence.
            if (!kp.AtEnd() && kp.PeekTag() == der::INTEGER) keyLength = kp.ReadSmall();
            if (!kp.AtEnd()) {
                TDERReader prfAlg = kp.ReadSequence();
                std::string prfOID = prfAlg.ReadOID();
                auto it = std::find_if(std::begin(kPRFs), std::end(kPRFs),
                                       [&](const TPRF& p) { return prfOID == p.OID; });
                if (it == std::end(kPRFs)) return kSSHKeyUnsupportedCipher;
                prf = it->Hash;
            }
            TDERReader enc = params.ReadSequence();
            std::string encOID = enc.ReadOID();
            auto cit = std::find_if(std::begin(kPBES2Ciphers), std::end(kPBES2Ciphers),
                                    [&](const TPBES2Cipher& c) { return encOID == c.OID; });
            if (cit == std::end(kPBES2Ciphers)) return kSSHKeyUnsupportedCipher;
            iv = enc.ReadOctetString();
            // The IV must equal the block size, and a stated key length must match the cipher.
            if (iv.size() != cit->BlockSize || (keyLength && keyLength != cit->KeySize)) return kSSHKeyInvalidPrivateKey;
            // Bounding the iteration count stops a file from demanding unbounded work; an empty
            // salt is rejected.
            if (iterations == 0 || iterations > kMaxIterations || salt.empty()) return kSSHKeyInvalidPrivateKey;
            key = PBKDF2HMAC(prf, PassBytes(passphrase), salt, iterations, cit->KeySize);
            algorithm = cit->Algorithm;
            blockSize = cit->BlockSize;
        } else if (oid == kOIDPBEMD5DES || oid == kOIDPBESHA1DES) {
            TDERReader params = alg.ReadSequence();
            Bytes salt = params.ReadOctetString();
            uint32_t iterations = params.ReadSmall();
            // PBES1 requires an 8-byte salt. Single DES takes its key and IV from one pbkdf1
            // output.
            if (salt.size() != 8 || iterations == 0 || iterations > kMaxIterations) return kSSHKeyInvalidPrivateKey;
            pbkdf1(oid == kOIDPBEMD5DES ? THashAlgorithm::haMD5 : THashAlgorithm::haSHA1, passphrase, salt,
                   iterations, key, iv);
            algorithm = TSymmetricAlgorithm::saDES;
            blockSize = 8;
        } else if (oid == kOIDPKCS12SHA3DES || oid == kOIDPKCS12SHA2DES) {
            TDERReader params = alg.ReadSequence();
            Bytes salt = params.ReadOctetString();
            uint32_t iterations = params.ReadSmall();
            // The salt is capped at 1024 bytes because repeatTo and the hashing scale with its
            // length.
            if (iterations == 0 || iterations > kMaxIterations || salt.size() > 1024) return kSSHKeyInvalidPrivateKey;
            Bytes password = bmpPassword(passphrase);
            key = pkcs12KDF(password, salt, 1, iterations, oid == kOIDPKCS12SHA3DES ? 24 : 16);
            if (key.size() == 16) key.insert(key.end(), key.begin(), key.begin() + 8);  // two-key: k1 k2 k1
            iv = pkcs12KDF(password, salt, 2, iterations, 8);
            Wipe(password);
            algorithm = TSymmetricAlgorithm::sa3DES;
            blockSize = 8;
        } else {
            return kSSHKeyUnsupportedCipher;
        }
        // CBC needs a non-empty, block-aligned ciphertext.
        if (cipherText.empty() || cipherText.size() % blockSize) return kSSHKeyInvalidPrivateKey;
        plain = CBCDecrypt(algorithm, key, iv, cipherText);
    } catch (const EPellboxError&) {
        Wipe(key);
        return kSSHKeyInvalidPrivateKey;
    }
    Wipe(key);
    // Bad padding after decryption is reported as a wrong passphrase.
    if (!UnpadPKCS5(plain, blockSize)) {
        Wipe(plain);
        return kSSHKeyInvalidPassphrase;
    }
    int rc = readPrivateKeyInfo(plain, k);
    Wipe(plain);
    // Garbage that happened to end in valid padding: the passphrase was wrong.
    return rc == kSSHKeyInvalidPrivateKey ? kSSHKeyInvalidPassphrase : rc;
}

// The first "-----BEGIN " anywhere in the text is used, so leading text is skipped. format is set
// only on success, and the per-algorithm labels are reported as kfOpenSSH.
int ReadPEM(std::string_view text, std::string_view passphrase, TParts& k, TSSHKeyFormat& format) {
    constexpr std::string_view begin = "-----BEGIN ";
    size_t b = text.find(begin);
    if (b == std::string_view::npos) return kSSHKeyInvalidPrivateKey;
    size_t labelStart = b + begin.size();
    size_t labelEnd = text.find("-----", labelStart);
    if (labelEnd == std::string_view::npos) return kSSHKeyInvalidPrivateKey;
    std::string_view label = text.substr(labelStart, labelEnd - labelStart);
    bool pkcs8 = label == "PRIVATE KEY", pkcs8Encrypted = label == "ENCRYPTED PRIVATE KEY";
    int algorithm = label == "RSA PRIVATE KEY"   ? kSSHKeyAlgorithmRSA
                    : label == "DSA PRIVATE KEY" ? kSSHKeyAlgorithmDSA
                    : label == "EC PRIVATE KEY"  ? kSSHKeyAlgorithmEC
                                                 : kSSHKeyAlgorithmNone;
    if (!pkcs8 && !pkcs8Encrypted && algorithm == kSSHKeyAlgorithmNone) return kSSHKeyUnsupportedAlgorithm;

    // Skips the five closing dashes of the begin line and any whitespace that follows.
    size_t pos = labelEnd + 5;
    while (pos < text.size() && (text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r' || text[pos] == ' '))
        ++pos;
    std::string_view rest = text.substr(pos);

    const TPEMCipher* cipher = nullptr;
    Bytes iv;
    // Encryption headers are expected only when the body starts with "Proc-Type". The header block
    // ends at a blank line, and the separators are tried in the listed order.
    if (rest.substr(0, 9) == "Proc-Type") {
        size_t end = std::string_view::npos, skip = 0;
        for (std::string_view sep : {std::string_view("\r\r\n\r\r\n"), std::string_view("\n\n"),
                                     std::string_view("\r\n\r\n")}) {
            end = rest.find(sep);
            if (end != std::string_view::npos) {
                skip = sep.size();
                break;
            }
        }
        if (end == std::string_view::npos) return kSSHKeyInvalidPrivateKey;
        std::string_view headers = rest.substr(0, end);
        rest = rest.substr(end + skip);
        size_t dek = headers.find("DEK-Info:");
        if (dek == std::string_view::npos) return kSSHKeyInvalidPrivateKey;
        // The value runs to the end of its line and is trimmed. In "AES-128-CBC,00112233...", the
        // name precedes the comma and the hex IV follows; the IV must decode to BlockSize bytes,
        // which is 32 hex digits for AES.
        std::string_view value = headers.substr(dek + 9);
        value = value.substr(0, value.find_first_of("\r\n"));
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        size_t comma = value.find(',');
        if (comma == std::string_view::npos) return kSSHKeyInvalidPrivateKey;
        cipher = findPEMCipher(value.substr(0, comma));
        if (!cipher) return kSSHKeyUnsupportedCipher;
        auto ivBytes = HexDecode(value.substr(comma + 1));
        if (!ivBytes || ivBytes->size() != cipher->BlockSize) return kSSHKeyInvalidPrivateKey;
        iv = std::move(*ivBytes);
    }

    // The body ends where a line starts with the end marker. The CR form covers CR-only line
    // endings.
    size_t bodyEnd = rest.find("\n-----END ");
    if (bodyEnd == std::string_view::npos) bodyEnd = rest.find("\r-----END ");
    if (bodyEnd == std::string_view::npos) return kSSHKeyInvalidPrivateKey;
    // The explicit length 3 keeps the NUL in the set of ignored characters; CR and LF are ignored
    // too.
    auto body = Base64Decode(rest.substr(0, bodyEnd), std::string_view("\r\n\0", 3));
    if (!body || body->empty()) return kSSHKeyInvalidPrivateKey;

    bool decrypted = false;
    if (cipher) {
        TDecrypted d = decryptPEMBody(*cipher, iv, passphrase, *body);
        Wipe(*body);
        if (d.Code != kSSHKeyOK) return d.Code;
        *body = std::move(d.Data);
        decrypted = true;
    }

    int rc;
    if (pkcs8 || pkcs8Encrypted) {
        rc = ReadPKCS8(*body, pkcs8Encrypted, passphrase, k);
        if (rc == kSSHKeyOK) format = TSSHKeyFormat::kfPKCS8;
    } else {
        rc = DecodePrivateDER(algorithm, *body, k);
        if (rc == kSSHKeyOK) format = TSSHKeyFormat::kfOpenSSH;
    }
    Wipe(*body);
    // After legacy decryption, a body that fails to parse most likely came from a wrong
    // passphrase.
    if (decrypted && rc == kSSHKeyInvalidPrivateKey) rc = kSSHKeyInvalidPassphrase;
    return rc;
}

// protection is consulted only when a passphrase is given. The default is DES-EDE3-CBC, and an
// unknown protection value wipes the body and fails.
int WritePEM(const TParts& k, std::string_view passphrase, int protection, std::string& out) {
    std::string label = pemLabel(k.Algorithm);
    if (label.empty()) return kSSHKeyUnsupportedAlgorithm;
    Bytes body = EncodePrivateDER(k);
    if (body.empty()) return kSSHKeyWriteError;
    std::string headers;
    if (!passphrase.empty()) {
        const char* name = nullptr;
        switch (protection) {
            case kSSHKeyProtectionDefault:
            case enc3DESCBC: name = "DES-EDE3-CBC"; break;
            case encDESCBC: name = "DES-CBC"; break;
            case encAES128CBC: name = "AES-128-CBC"; break;
            case encAES192CBC: name = "AES-192-CBC"; break;
            case encAES256CBC: name = "AES-256-CBC"; break;
            default: Wipe(body); return kSSHKeyUnsupportedCipher;
        }
        // Every name the switch can pick is in kPEMCiphers, so the lookup cannot return null here.
        const TPEMCipher* cipher = findPEMCipher(name);
        Bytes iv(cipher->BlockSize);
        RandomFill(iv);
        Bytes key = DeriveLegacyKey(passphrase, iv, cipher->KeySize);
        // PKCS#5 padding is what decryptPEMBody strips and checks on reading.
        Bytes padded = PadPKCS5(body, cipher->BlockSize);
        Wipe(body);
        body = CBCEncrypt(cipher->Algorithm, key, iv, padded);
        Wipe(key);
        Wipe(padded);
        // The trailing blank line is the header separator that ReadPEM searches for.
        headers = "Proc-Type: 4,ENCRYPTED\r\nDEK-Info: " + std::string(name) + "," + HexEncode(iv, true) + "\r\n\r\n";
    }
    out = armour(label, headers, body);
    Wipe(body);
    return kSSHKeyOK;
}

// Writes plain "PRIVATE KEY" for an empty passphrase. Otherwise it writes PBES2 with a random
// 8-byte salt and IV and a 24-byte key from PBKDF2.
int WritePKCS8(const TParts& k, std::string_view passphrase, std::string& out) {
    Bytes info = privateKeyInfo(k);
    if (info.empty()) return kSSHKeyUnsupportedAlgorithm;
    if (passphrase.empty()) {
        out = armour("PRIVATE KEY", "", info);
        Wipe(info);
        return kSSHKeyOK;
    }
    // PBES2: PBKDF2 with HMAC-SHA-256, Triple DES in CBC mode.
    Bytes salt(8), iv(8);
    RandomFill(salt);
    RandomFill(iv);
    Bytes key = PBKDF2HMAC(THashAlgorithm::haSHA256, PassBytes(passphrase), salt, kWriteIterations, 24);
    Bytes padded = PadPKCS5(info, 8);
    Wipe(info);
    Bytes encrypted = CBCEncrypt(TSymmetricAlgorithm::sa3DES, key, iv, padded);
    Wipe(key);
    Wipe(padded);
    // The key length is left out, and the PRF OID is the HMAC-SHA-256 entry of kPRFs, so ReadPKCS8
    // can read the file back.
    Bytes kdf = DERSequence(
        {ObjectId(kOIDPBKDF2),
         DERSequence({OctetString(salt), SmallInteger(kWriteIterations),
                        DERSequence({ObjectId("1.2.840.113549.2.9"), Null()})})});
    Bytes scheme = DERSequence({ObjectId(kOIDDES3CBC), OctetString(iv)});
    // The algorithm identifier and the ciphertext together form the EncryptedPrivateKeyInfo
    // sequence.
    Bytes epki = DERSequence({DERSequence({ObjectId(kOIDPBES2), DERSequence({kdf, scheme})}),
                                OctetString(encrypted)});
    out = armour("ENCRYPTED PRIVATE KEY", "", epki);
    return kSSHKeyOK;
}

}  // namespace pellbox::keyformats

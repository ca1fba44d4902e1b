// The SSH.com formats: the "---- BEGIN SSH2 ... ----" armour shared by the
// RFC 4716 public-key file and the SSH.com private-key file, and the private
// key body (magic 3F6FF9EB, key type, cipher, key numbers).

#include <algorithm>

#include "crypto/HashFunction.h"
#include "crypto/RandomGenerator.h"
#include "ssh/keys/SSHKeyCodec.h"
#include "ssh/keys/SSHKeyFormats.h"
#include "wire/Wire.h"

namespace pellbox::keyformats {

using namespace keycodec;

namespace {

// Reads and writes SSH.com-style key text. ParseSSHComArmour splits the "---- BEGIN/END ----"
// lines into a kind, header lines and a Base64-decoded body, and WriteSSHComArmour reverses this
// by wrapping long headers with trailing backslashes. ReadIETFPrivate checks the private body's
// magic word and declared length, reads the key-type and cipher names, and decrypts with a key
// from sshcomKey when the cipher is 3des-cbc. It then decodes the RSA or DSA numbers with
// readSSHComMP. WriteIETFPrivate builds the same layout in reverse, and SSHComHeaders carries the
// comment, subject and extra headers from the key parts into the armour.
constexpr uint32_t kSSHComMagic = 0x3F6FF9EB;
const char kRSAKeyType[] = "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}";
const char kDSAKeyType[] = "dl-modp{sign{dsa-nist-sha1},dh{plain}}";
const char kPrivateKind[] = "SSH2 ENCRYPTED PRIVATE KEY";

// A CR LF pair counts as one break, so "a\r\nb" gives {"a","b"}, while "a\n\nb" gives an empty
// line between them. A trailing break adds no empty last line, because the loop stops once pos
// reaches the end.
std::vector<std::string_view> splitLines(std::string_view text) {
    // Lines end in CR LF, LF or CR.
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

// Strips only spaces and tabs, from both ends, and returns an owned copy.
std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// SSH.com multiple-precision integer: uint32 bit count, then the bytes.
Bytes readSSHComMP(TWireReader& r, size_t maxBytes) {
    // The bit count is rounded up to whole bytes, so 1023 bits gives 128 bytes. The size is
    // checked against maxBytes before anything is read, so an oversized count throws instead of
    // allocating.
    uint32_t bits = r.ReadUInt32();
    size_t bytes = (size_t(bits) + 7) / 8;
    if (bytes > maxBytes) throw EWireError("Number too long");
    auto b = r.ReadBytes(bytes);
    return StripZeros(b);
}

void writeSSHComMP(TWireWriter& w, std::span<const uint8_t> number) {
    Bytes n = StripZeros(number);
    // The bit length is taken after stripping, so {00 01 00} is written as 9 bits followed by the
    // two bytes {01 00}.
    w.WriteUInt32(static_cast<uint32_t>(BitLength(n)));
    w.WriteBytes(n);
}

// 3DES key of the SSH.com file: MD5(P) || MD5(P || MD5(P)), first 24 bytes.
Bytes sshcomKey(std::string_view passphrase) {
    Bytes h1 = THashFunction::Hash(THashAlgorithm::haMD5, PassBytes(passphrase));
    THashFunction md5(THashAlgorithm::haMD5);
    md5.Update(PassBytes(passphrase));
    md5.Update(h1);
    Bytes h2 = md5.Finish();
    Bytes key = h1;
    // The 16 bytes of h1 plus the first 8 bytes of h2 give the 24 bytes that 3DES takes.
    key.insert(key.end(), h2.begin(), h2.begin() + 8);
    // Only the returned key survives; the caller must wipe it.
    Wipe(h1);
    Wipe(h2);
    return key;
}

}  // namespace

// Returns failCode for every structural failure, so each caller can pick its own error kind. On
// success, out holds Kind, raw Headers, Comment, Subject and Body. Headers is appended to rather
// than cleared, so pass a fresh object.
int ParseSSHComArmour(std::string_view text, int failCode, TSSHComArmour& out) {
    auto lines = splitLines(text);
    if (lines.empty()) return failCode;
    constexpr std::string_view beginPrefix = "---- BEGIN ", suffix = " ----";
    std::string_view first = lines[0];
    // The size test runs before the suffix substr, so a line shorter than both markers cannot
    // underflow. "---- BEGIN X ----" yields the kind "X".
    if (first.substr(0, beginPrefix.size()) != beginPrefix || first.size() < beginPrefix.size() + suffix.size() ||
        first.substr(first.size() - suffix.size()) != suffix)
        return failCode;
    out.Kind = std::string(first.substr(beginPrefix.size(), first.size() - beginPrefix.size() - suffix.size()));
    // The end marker must repeat the begin kind exactly.
    std::string endLine = "---- END " + out.Kind + " ----";

    size_t i = 1;
    // Header lines: "Tag: value", continued while a line ends in a backslash.
    // The continuation lines are joined first: a long tag may put the colon
    // on a later physical line. (Base64 body lines hold neither.)
    while (i < lines.size()) {
        std::string_view line = lines[i];
        // The header block ends at the end marker or at a line with no colon and no trailing
        // backslash, which makes the first Base64 line the start of the body.
        if (line == endLine || (line.find(':') == std::string_view::npos && (line.empty() || line.back() != '\\')))
            break;
        std::string header(line);
        ++i;
        // Each trailing backslash is dropped and the next physical line appended, so "Comm\"
        // followed by "ent: x" becomes "Comment: x". Running out of lines mid-continuation fails.
        while (!header.empty() && header.back() == '\\') {
            header.pop_back();
            if (i >= lines.size()) return failCode;
            header += lines[i++];
            // The 64 KiB cap bounds memory when continuations never end.
            if (header.size() > 64 * 1024) return failCode;
        }
        const size_t colon = header.find(':');
        if (colon == std::string::npos || header.size() > 64 * 1024) return failCode;
        out.Headers.push_back(header);
        std::string tag = header.substr(0, colon);
        std::string value = trim(std::string_view(header).substr(colon + 1));
        // One pair of surrounding double quotes is removed, so Comment: "my key" stores my key.
        // Tags other than Comment and Subject survive only in Headers.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (tag == "Comment")
            out.Comment = value;
        else if (tag == "Subject")
            out.Subject = value;
    }
    std::string body;
    bool ended = false;
    for (; i < lines.size(); ++i) {
        if (lines[i] == endLine) {
            ended = true;
            break;
        }
        // Body lines lose surrounding spaces and tabs and are joined before a single decode.
        body += trim(lines[i]);
    }
    if (!ended) return failCode;
    auto bytes = Base64Decode(body, "");
    if (!bytes || bytes->empty()) return failCode;
    out.Body = std::move(*bytes);
    return kSSHKeyOK;
}

// Each header is cut into 64-character pieces, and every piece but the last gets a backslash. A
// 130-character header gives 64+"\", 64+"\" and then 2 characters, which the parser's joining
// undoes.
std::string WriteSSHComArmour(std::string_view kind, const std::vector<std::string>& headerLines,
                              std::span<const uint8_t> body, std::string_view eol) {
    std::string out = "---- BEGIN " + std::string(kind) + " ----" + std::string(eol);
    for (const auto& h : headerLines) {
        for (size_t pos = 0; pos < h.size(); pos += 64) {
            out.append(h, pos, 64);
            if (pos + 64 < h.size()) out += '\\';
            out += eol;
        }
    }
    out += Base64EncodeLines(body, 64, eol);
    // Base64EncodeLines ends without a line break here, so one is added before the end marker.
    out += eol;
    out += "---- END " + std::string(kind) + " ----" + std::string(eol);
    return out;
}

// Subject comes first, then Comment in quotes, then the other stored headers. Stored Subject and
// Comment lines are skipped so they are not duplicated. Headers containing CR or LF are skipped
// because they would split into several armour lines.
std::vector<std::string> SSHComHeaders(const TParts& parts) {
    std::vector<std::string> lines;
    if (!parts.Subject.empty()) lines.push_back("Subject: " + parts.Subject);
    if (!parts.Comment.empty()) lines.push_back("Comment: \"" + parts.Comment + "\"");
    for (const auto& h : parts.Headers) {
        auto tag = h.substr(0, h.find(':'));
        if (tag != "Subject" && tag != "Comment" && h.find('\n') == std::string::npos &&
            h.find('\r') == std::string::npos)
            lines.push_back(h);
    }
    return lines;
}

// k is replaced only on success. Failures after a 3DES decryption are reported as a wrong
// passphrase, because a wrong key turns the plaintext into garbage.
int ReadIETFPrivate(std::string_view text, std::string_view passphrase, TParts& k) {
    TSSHComArmour armour;
    int rc = ParseSSHComArmour(text, kSSHKeyInvalidPrivateKey, armour);
    if (rc != kSSHKeyOK) return rc;
    if (armour.Kind != kPrivateKind) return kSSHKeyInvalidPrivateKey;
    Bytes plain;
    bool encrypted = false;
    try {
        TWireReader r(armour.Body);
        if (r.ReadUInt32() != kSSHComMagic) return kSSHKeyInvalidPrivateKey;
        uint32_t total = r.ReadUInt32();
        // The declared total must not exceed the decoded body size.
        if (total > armour.Body.size()) return kSSHKeyInvalidPrivateKey;
        std::string keyType = r.ReadString(1024);
        std::string cipher = r.ReadString(64);
        auto data = r.ReadStringBytes(kMaxFileSize);
        if (cipher == "none") {
            plain.assign(data.begin(), data.end());
        } else if (cipher == "3des-cbc") {
            // CBC decryption needs whole 8-byte blocks.
            if (data.empty() || data.size() % 8) return kSSHKeyInvalidPrivateKey;
            Bytes key = sshcomKey(passphrase);
            // The IV is all zeros, matching what WriteIETFPrivate uses.
            Bytes iv(8, 0);
            plain = CBCDecrypt(TSymmetricAlgorithm::sa3DES, key, iv, data);
            Wipe(key);
            encrypted = true;
        } else {
            return kSSHKeyUnsupportedCipher;
        }
        const int bad = encrypted ? kSSHKeyInvalidPassphrase : kSSHKeyInvalidPrivateKey;
        TWireReader p(plain);
        // The plaintext starts with the length of the key numbers. Padding may follow, so len only
        // has to fit in what remains.
        uint32_t len = p.ReadUInt32();
        if (len > p.Remaining()) {
            Wipe(plain);
            return bad;
        }
        TWireReader kr(p.ReadBytes(len));
        TParts out;
        // The key type is matched by prefix only, so any "if-modn{sign{rsa..." string selects RSA.
        if (keyType.rfind("if-modn{sign{rsa", 0) == 0) {
            out.Algorithm = kSSHKeyAlgorithmRSA;
            out.E = readSSHComMP(kr, kMaxRSABytes);
            out.D = readSSHComMP(kr, kMaxRSABytes);
            out.N = readSSHComMP(kr, kMaxRSABytes);
            Bytes u = readSSHComMP(kr, kMaxRSABytes);
            // The file's u value is read only to move past it, and it is wiped rather than stored.
            Wipe(u);
            // SSH.com keeps u = p^-1 mod q; our q^-1 mod p needs them swapped.
            out.Q = readSSHComMP(kr, kMaxRSABytes);
            out.P = readSSHComMP(kr, kMaxRSABytes);
            if (!CompleteRSA(out)) {
                Wipe(plain);
                return bad;
            }
        } else if (keyType.rfind("dl-modp{sign{dsa", 0) == 0) {
            out.Algorithm = kSSHKeyAlgorithmDSA;
            if (kr.ReadUInt32() != 0) {
                Wipe(plain);
                return kSSHKeyUnsupportedAlgorithm;  // predefined parameter sets
            }
            // The SSH.com order is p, g, q, y, x, not the p, q, g order used in PKCS#8.
            out.DsaP = readSSHComMP(kr, kMaxDSABytes);
            out.DsaG = readSSHComMP(kr, kMaxDSABytes);
            out.DsaQ = readSSHComMP(kr, kMaxDSABytes);
            out.DsaY = readSSHComMP(kr, kMaxDSABytes);
            out.DsaX = readSSHComMP(kr, kMaxDSABytes);
        } else {
            Wipe(plain);
            return kSSHKeyUnsupportedAlgorithm;
        }
        Wipe(plain);
        Canonicalize(out);
        // A key that decodes but has no private part is also treated as bad.
        if (!out.HasPrivate()) return bad;
        // The armour's comment, subject and raw headers are kept, so writing the key again can
        // reproduce them.
        out.Comment = armour.Comment;
        out.Subject = armour.Subject;
        out.Headers = armour.Headers;
        k = std::move(out);
        return kSSHKeyOK;
    } catch (const EPellboxError&) {
        Wipe(plain);
        return encrypted ? kSSHKeyInvalidPassphrase : kSSHKeyInvalidPrivateKey;
    }
}

int WriteIETFPrivate(const TParts& k, std::string_view passphrase, std::string& out) {
    TWireWriter keyData;
    const char* keyType;
    if (k.Algorithm == kSSHKeyAlgorithmRSA) {
        keyType = kRSAKeyType;
        writeSSHComMP(keyData, k.E);
        writeSSHComMP(keyData, k.D);
        writeSSHComMP(keyData, k.N);
        writeSSHComMP(keyData, k.QInv);  // u = p'^-1 mod q' with p' = Q, q' = P
        writeSSHComMP(keyData, k.Q);
        writeSSHComMP(keyData, k.P);
    } else if (k.Algorithm == kSSHKeyAlgorithmDSA) {
        keyType = kDSAKeyType;
        // The zero word marks explicit DSA parameters, which is the only form ReadIETFPrivate
        // accepts.
        keyData.WriteUInt32(0);
        writeSSHComMP(keyData, k.DsaP);
        writeSSHComMP(keyData, k.DsaG);
        writeSSHComMP(keyData, k.DsaQ);
        writeSSHComMP(keyData, k.DsaY);
        writeSSHComMP(keyData, k.DsaX);
    } else {
        return kSSHKeyUnsupportedAlgorithm;
    }
    Bytes inner = keyData.Take();
    TWireWriter plainW;
    // The length prefix lets the reader find the end of the numbers despite the padding added
    // below.
    plainW.WriteUInt32(static_cast<uint32_t>(inner.size())).WriteBytes(inner);
    Wipe(inner);
    Bytes plain = plainW.Take();
    Bytes data;
    std::string cipher = "none";
    if (!passphrase.empty()) {
        cipher = "3des-cbc";
        // The padding brings the plaintext to a whole number of blocks: 37 bytes get 3 random
        // bytes to reach 40, and an aligned size gets none.
        size_t pad = (8 - plain.size() % 8) % 8;
        Bytes padding(pad);
        RandomFill(padding);
        plain.insert(plain.end(), padding.begin(), padding.end());
        Bytes key = sshcomKey(passphrase);
        Bytes iv(8, 0);
        data = CBCEncrypt(TSymmetricAlgorithm::sa3DES, key, iv, plain);
        Wipe(key);
    } else {
        // An empty passphrase writes the cipher "none" with the plaintext as is.
        data = plain;
    }
    Wipe(plain);
    TWireWriter body;
    // The total length is written as 0 first, because it covers the whole blob and is only known
    // after Take.
    body.WriteUInt32(kSSHComMagic).WriteUInt32(0).WriteString(std::string_view(keyType)).WriteString(cipher);
    body.WriteString(data);
    Wipe(data);
    Bytes blob = body.Take();
    // Offset 4 is the slot just after the 4-byte magic, patched big-endian with the final blob
    // size.
    PutUInt32BE(blob.data() + 4, static_cast<uint32_t>(blob.size()));
    out = WriteSSHComArmour(kPrivateKind, SSHComHeaders(k), blob, "\r\n");
    Wipe(blob);
    return kSSHKeyOK;
}

}  // namespace pellbox::keyformats

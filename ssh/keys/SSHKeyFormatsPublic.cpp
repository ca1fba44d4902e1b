// Public-key texts (OpenSSH line, RFC 4716 file, SSH-1 line) and the SSH-1
// private-key file.

#include <algorithm>

#include "crypto/HashFunction.h"
#include "crypto/RandomGenerator.h"
#include "ssh/keys/SSHKeyCodec.h"
#include "ssh/keys/SSHKeyFormats.h"
#include "wire/Wire.h"

namespace pellbox::keyformats {

using namespace keycodec;

namespace {

constexpr std::string_view kSSH1Magic("SSH PRIVATE KEY FILE FORMAT 1.1\n\0", 33);
constexpr uint8_t kSSH1CipherNone = 0;
constexpr uint8_t kSSH1Cipher3DES = 3;

// SSH-1 multiple-precision integer: uint16 bit count, then the bytes.
Bytes readMP1(TWireReader& r) {
    uint8_t hi = r.ReadByte(), lo = r.ReadByte();
    size_t bits = size_t(hi) << 8 | lo;
    return StripZeros(r.ReadBytes((bits + 7) / 8));
}

bool writeMP1(TWireWriter& w, std::span<const uint8_t> number) {
    Bytes n = StripZeros(number);
    size_t bits = BitLength(n);
    if (bits > 0xFFFF) return false;
    w.WriteByte(uint8_t(bits >> 8)).WriteByte(uint8_t(bits));
    w.WriteBytes(n);
    return true;
}

// SSH-1 "3DES": three DES-CBC passes (encrypt k1, decrypt k2, encrypt k3) with
// k1 = k3 = MD5(P)[0..8], k2 = MD5(P)[8..16], zero IVs.
Bytes ssh1TripleDES(std::string_view passphrase, std::span<const uint8_t> data, bool encrypt) {
    Bytes key = THashFunction::Hash(THashAlgorithm::haMD5, PassBytes(passphrase));
    std::span<const uint8_t> k1(key.data(), 8), k2(key.data() + 8, 8);
    Bytes iv(8, 0);
    Bytes out;
    if (encrypt) {
        Bytes a = CBCEncrypt(TSymmetricAlgorithm::saDES, k1, iv, data);
        Bytes b = CBCDecrypt(TSymmetricAlgorithm::saDES, k2, iv, a);
        out = CBCEncrypt(TSymmetricAlgorithm::saDES, k1, iv, b);
        Wipe(a);
        Wipe(b);
    } else {
        Bytes a = CBCDecrypt(TSymmetricAlgorithm::saDES, k1, iv, data);
        Bytes b = CBCEncrypt(TSymmetricAlgorithm::saDES, k2, iv, a);
        out = CBCDecrypt(TSymmetricAlgorithm::saDES, k1, iv, b);
        Wipe(a);
        Wipe(b);
    }
    Wipe(key);
    return out;
}

std::string_view firstLine(std::string_view text) {
    size_t end = text.find_first_of("\r\n");
    return end == std::string_view::npos ? text : text.substr(0, end);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "bits e n [comment]".
int readSSH1PublicLine(std::string_view line, TParts& k) {
    std::string_view fields[3];
    size_t pos = 0;
    for (auto& f : fields) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        size_t start = pos;
        while (pos < line.size() && isDigit(line[pos])) ++pos;
        f = line.substr(start, pos - start);
        if (f.empty() || (pos < line.size() && line[pos] != ' ')) return kSSHKeyInvalidPublicKey;
    }
    auto bits = FromDecimal(fields[0], 6);
    auto e = FromDecimal(fields[1], 5000);
    auto n = FromDecimal(fields[2], 5000);
    if (!bits || !e || !n) return kSSHKeyInvalidPublicKey;
    TParts out;
    out.Algorithm = kSSHKeyAlgorithmRSA;
    out.E = *e;
    out.N = *n;
    if (out.N.size() > kMaxRSABytes || !out.HasPublic()) return kSSHKeyInvalidPublicKey;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    out.Comment = std::string(line.substr(pos));
    k = std::move(out);
    return kSSHKeyOK;
}

}  // namespace

std::string_view EOLText(TEOLMarker eol) {
    switch (eol) {
        case TEOLMarker::emCR: return "\r";
        case TEOLMarker::emLF: return "\n";
        case TEOLMarker::emCRLF:
        case TEOLMarker::emNone: break;
    }
    return "\r\n";
}

// ---- public texts ----------------------------------------------------------------

int ReadPublic(std::string_view text, TParts& k, TSSHKeyFormat& format) {
    if (text.substr(0, 6) == "---- B") {
        TSSHComArmour armour;
        int rc = ParseSSHComArmour(text, kSSHKeyInvalidPublicKey, armour);
        if (rc != kSSHKeyOK) return rc;
        if (armour.Kind != "SSH2 PUBLIC KEY") return kSSHKeyInvalidPublicKey;
        TParts out;
        rc = DecodePublicBlob("", armour.Body, out);
        if (rc != kSSHKeyOK) return kSSHKeyInvalidPublicKey;
        out.Comment = armour.Comment;
        out.Subject = armour.Subject;
        out.Headers = armour.Headers;
        k = std::move(out);
        format = TSSHKeyFormat::kfIETF;
        return kSSHKeyOK;
    }
    std::string_view line = firstLine(text);
    if (!line.empty() && isDigit(line[0])) {
        int rc = readSSH1PublicLine(line, k);
        if (rc == kSSHKeyOK) format = TSSHKeyFormat::kfSSH1;
        return rc;
    }
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return kSSHKeyInvalidPublicKey;
    std::string_view name = line.substr(0, blank);
    bool known = name == "ssh-rsa" || name == "ssh-dss" || name == kEd25519AlgorithmName;
    if (!known && name.substr(0, 11) == "ecdsa-sha2-")
        known = FindCurve(name.substr(11)).has_value() || name.substr(11) == "nistt571";
    if (!known) return kSSHKeyInvalidPublicKey;
    std::string_view rest = line.substr(blank + 1);
    size_t end = rest.find(' ');
    std::string_view b64 = rest.substr(0, end);
    auto blob = Base64Decode(b64, "");
    if (!blob) return kSSHKeyInvalidPublicKey;
    TParts out;
    if (DecodePublicBlob(name, *blob, out) != kSSHKeyOK) return kSSHKeyInvalidPublicKey;
    if (end != std::string_view::npos) out.Comment = std::string(rest.substr(end + 1));
    k = std::move(out);
    format = TSSHKeyFormat::kfOpenSSH;
    return kSSHKeyOK;
}

std::string WriteOpenSSHPublic(const TParts& k) {
    Bytes blob = EncodePublicBlob(k);
    if (blob.empty()) return {};
    std::string out = AlgorithmName(k) + " " + Base64Encode(blob);
    std::string comment = k.Comment.substr(0, k.Comment.find_first_of("\r\n"));
    if (!comment.empty()) out += " " + comment;
    out += "\n";
    return out;
}

std::string WriteRFC4716Public(const TParts& k, std::string_view eol) {
    Bytes blob = EncodePublicBlob(k);
    if (blob.empty()) return {};
    return WriteSSHComArmour("SSH2 PUBLIC KEY", SSHComHeaders(k), blob, eol);
}

int WriteSSH1Public(const TParts& k, std::string& out) {
    if (k.Algorithm != kSSHKeyAlgorithmRSA) return kSSHKeyUnsupportedAlgorithm;
    out = std::to_string(BitLength(k.N)) + " " + ToDecimal(k.E) + " " + ToDecimal(k.N);
    std::string comment = k.Comment.substr(0, k.Comment.find_first_of("\r\n"));
    if (!comment.empty()) out += " " + comment;
    out += "\n";
    return kSSHKeyOK;
}

// ---- SSH-1 private file -----------------------------------------------------------

int ReadSSH1Private(std::span<const uint8_t> data, std::string_view passphrase, TParts& k) {
    Bytes plain;
    bool encrypted = false;
    try {
        TWireReader r(data);
        auto magic = r.ReadBytes(kSSH1Magic.size());
        if (!std::equal(magic.begin(), magic.end(), kSSH1Magic.begin())) return kSSHKeyInvalidPrivateKey;
        uint8_t cipher = r.ReadByte();
        r.ReadUInt32();  // reserved
        r.ReadUInt32();  // bits
        TParts out;
        out.Algorithm = kSSHKeyAlgorithmRSA;
        out.N = readMP1(r);
        out.E = readMP1(r);
        out.Comment = r.ReadString(64 * 1024);
        auto rest = r.ReadRest();
        if (cipher == kSSH1CipherNone) {
            plain.assign(rest.begin(), rest.end());
        } else if (cipher == kSSH1Cipher3DES) {
            if (rest.empty() || rest.size() % 8) return kSSHKeyInvalidPrivateKey;
            plain = ssh1TripleDES(passphrase, rest, false);
            encrypted = true;
        } else {
            return kSSHKeyUnsupportedCipher;
        }
        TWireReader p(plain);
        uint8_t c1 = p.ReadByte(), c2 = p.ReadByte(), c3 = p.ReadByte(), c4 = p.ReadByte();
        if (c1 != c3 || c2 != c4) {
            Wipe(plain);
            return encrypted ? kSSHKeyInvalidPassphrase : kSSHKeyInvalidPrivateKey;
        }
        out.D = readMP1(p);
        Bytes u = readMP1(p);
        Wipe(u);
        // Stored as d, q^-1 mod p, q, p.
        out.Q = readMP1(p);
        out.P = readMP1(p);
        Wipe(plain);
        if (out.N.size() > kMaxRSABytes || !CompleteRSA(out)) return kSSHKeyInvalidPrivateKey;
        Canonicalize(out);
        if (!out.HasPrivate()) return kSSHKeyInvalidPrivateKey;
        k = std::move(out);
        return kSSHKeyOK;
    } catch (const EPellboxError&) {
        Wipe(plain);
        return kSSHKeyInvalidPrivateKey;
    }
}

int WriteSSH1Private(const TParts& k, std::string_view passphrase, Bytes& out) {
    if (k.Algorithm != kSSHKeyAlgorithmRSA) return kSSHKeyUnsupportedAlgorithm;
    TWireWriter priv;
    uint8_t check[2];
    RandomFill(check);
    priv.WriteByte(check[0]).WriteByte(check[1]).WriteByte(check[0]).WriteByte(check[1]);
    if (!writeMP1(priv, k.D) || !writeMP1(priv, k.QInv) || !writeMP1(priv, k.Q) || !writeMP1(priv, k.P))
        return kSSHKeyWriteError;
    Bytes plain = priv.Take();
    plain.resize((plain.size() + 7) / 8 * 8, 0);
    Bytes body;
    uint8_t cipher = kSSH1CipherNone;
    if (!passphrase.empty()) {
        cipher = kSSH1Cipher3DES;
        body = ssh1TripleDES(passphrase, plain, true);
    } else {
        body = plain;
    }
    Wipe(plain);
    TWireWriter w;
    w.WriteBytes(TextBytes(kSSH1Magic)).WriteByte(cipher).WriteUInt32(0);
    w.WriteUInt32(static_cast<uint32_t>(BitLength(k.N)));
    if (!writeMP1(w, k.N) || !writeMP1(w, k.E)) return kSSHKeyWriteError;
    w.WriteString(std::string_view(k.Comment)).WriteBytes(body);
    Wipe(body);
    out = w.Take();
    return kSSHKeyOK;
}

}  // namespace pellbox::keyformats

// PuTTY private-key file, version 2 ("PuTTY-User-Key-File-2").

#include <algorithm>
#include <cctype>

#include "crypto/HashFunction.h"
#include "crypto/PasswordHash.h"
#include "crypto/RandomGenerator.h"
#include "ssh/keys/SSHKeyCodec.h"
#include "ssh/keys/SSHKeyFormats.h"
#include "wire/Wire.h"

namespace pellbox::keyformats {

using namespace keycodec;

namespace {

constexpr size_t kMaxLines = 4096;

// AES-256 key of an encrypted file: SHA-1(0,0,0,0 || P) || SHA-1(0,0,0,1 || P).
Bytes puttyCipherKey(std::string_view passphrase) {
    Bytes key;
    for (uint8_t seq = 0; seq < 2; ++seq) {
        THashFunction sha(THashAlgorithm::haSHA1);
        const uint8_t counter[4] = {0, 0, 0, seq};
        sha.Update(counter);
        sha.Update(PassBytes(passphrase));
        Bytes d = sha.Finish();
        key.insert(key.end(), d.begin(), d.end());
        Wipe(d);
    }
    key.resize(32);
    return key;
}

Bytes puttyMac(std::string_view algorithm, std::string_view encryption, std::string_view comment,
               std::span<const uint8_t> publicBlob, std::span<const uint8_t> privateBlob, std::string_view passphrase) {
    THashFunction sha(THashAlgorithm::haSHA1);
    sha.Update(TextBytes("putty-private-key-file-mac-key"));
    sha.Update(PassBytes(passphrase));
    Bytes macKey = sha.Finish();
    TWireWriter data;
    data.WriteString(algorithm).WriteString(encryption).WriteString(comment);
    data.WriteString(publicBlob).WriteString(privateBlob);
    Bytes mac = THashFunction::MAC(TMACAlgorithm::maHMACSHA1, macKey, data.Data());
    Wipe(macKey);
    Bytes d = data.Take();
    Wipe(d);
    return mac;
}

struct TLineReader {
    std::string_view Text;
    size_t Pos = 0;
    bool Next(std::string_view& line) {
        if (Pos >= Text.size()) return false;
        size_t nl = Text.find('\n', Pos);
        line = Text.substr(Pos, nl == std::string_view::npos ? std::string_view::npos : nl - Pos);
        Pos = nl == std::string_view::npos ? Text.size() : nl + 1;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return true;
    }
    // "Key: value" with the expected key.
    bool Field(std::string_view key, std::string_view& value) {
        std::string_view line;
        if (!Next(line)) return false;
        if (line.size() < key.size() + 2 || line.substr(0, key.size()) != key || line.substr(key.size(), 2) != ": ")
            return false;
        value = line.substr(key.size() + 2);
        return true;
    }
    bool Count(std::string_view key, size_t& n) {
        std::string_view v;
        if (!Field(key, v) || v.empty() || v.size() > 5) return false;
        n = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + size_t(c - '0');
        }
        return n <= kMaxLines;
    }
    bool Base64Lines(size_t n, Bytes& out) {
        std::string text;
        for (size_t i = 0; i < n; ++i) {
            std::string_view line;
            if (!Next(line)) return false;
            text.append(line);
        }
        auto b = Base64Decode(text, "");
        if (!b) return false;
        out = std::move(*b);
        return true;
    }
};

}  // namespace

int ReadPuTTY(std::string_view text, std::string_view passphrase, TParts& k) {
    TLineReader r{text};
    std::string_view algorithm, encryption, comment, macHex;
    size_t publicLines = 0, privateLines = 0;
    Bytes publicBlob, privateBlob;
    if (!r.Field("PuTTY-User-Key-File-2", algorithm) || !r.Field("Encryption", encryption) ||
        !r.Field("Comment", comment) || !r.Count("Public-Lines", publicLines) ||
        !r.Base64Lines(publicLines, publicBlob) || !r.Count("Private-Lines", privateLines) ||
        !r.Base64Lines(privateLines, privateBlob) || !r.Field("Private-MAC", macHex))
        return kSSHKeyInvalidPrivateKey;

    bool encrypted;
    if (encryption == "none") {
        encrypted = false;
    } else if (encryption == "aes256-cbc") {
        encrypted = true;
    } else {
        return kSSHKeyUnsupportedCipher;
    }
    TParts out;
    int rc = DecodePublicBlob(algorithm, publicBlob, out);
    if (rc != kSSHKeyOK) return rc == kSSHKeyUnsupportedAlgorithm ? rc : kSSHKeyInvalidPrivateKey;

    std::string_view usedPassphrase = encrypted ? passphrase : std::string_view();
    if (encrypted) {
        if (privateBlob.empty() || privateBlob.size() % 16) return kSSHKeyInvalidPrivateKey;
        Bytes key = puttyCipherKey(passphrase);
        Bytes iv(16, 0);
        try {
            Bytes plain = CBCDecrypt(TSymmetricAlgorithm::saAES, key, iv, privateBlob);
            Wipe(privateBlob);
            privateBlob = std::move(plain);
        } catch (const EPellboxError&) {
            Wipe(key);
            return kSSHKeyInvalidPrivateKey;
        }
        Wipe(key);
    }
    Bytes mac = puttyMac(algorithm, encryption, comment, publicBlob, privateBlob, usedPassphrase);
    std::string expected = HexEncode(mac, false);
    std::string given(macHex);
    std::transform(given.begin(), given.end(), given.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (!ConstantTimeEqual(TextBytes(expected), TextBytes(given))) {
        Wipe(privateBlob);
        return encrypted ? kSSHKeyInvalidPassphrase : kSSHKeyInvalidPrivateKey;
    }

    try {
        TWireReader p(privateBlob);
        switch (out.Algorithm) {
            case kSSHKeyAlgorithmRSA:
                out.D = p.ReadMPInt(kMaxRSABytes);
                out.P = p.ReadMPInt(kMaxRSABytes);
                out.Q = p.ReadMPInt(kMaxRSABytes);
                out.QInv = p.ReadMPInt(kMaxRSABytes);
                if (!CompleteRSA(out)) throw EWireError("Inconsistent RSA key");
                break;
            case kSSHKeyAlgorithmDSA: out.DsaX = p.ReadMPInt(kMaxDSABytes); break;
            case kSSHKeyAlgorithmEC: out.ECD = p.ReadMPInt(1024); break;
            default: throw EWireError("Unknown key");
        }
    } catch (const EWireError&) {
        Wipe(privateBlob);
        return kSSHKeyInvalidPrivateKey;
    }
    Wipe(privateBlob);
    Canonicalize(out);
    if (!out.HasPrivate()) return kSSHKeyInvalidPrivateKey;
    out.Comment = std::string(comment);
    k = std::move(out);
    return kSSHKeyOK;
}

int WritePuTTY(const TParts& k, std::string_view passphrase, std::string& out) {
    TWireWriter priv;
    if (k.Algorithm == kSSHKeyAlgorithmRSA)
        priv.WriteMPInt(k.D).WriteMPInt(k.P).WriteMPInt(k.Q).WriteMPInt(k.QInv);
    else if (k.Algorithm == kSSHKeyAlgorithmDSA)
        priv.WriteMPInt(k.DsaX);
    else
        return kSSHKeyUnsupportedAlgorithm;
    if (k.Comment.find_first_of("\r\n") != std::string::npos) return kSSHKeyWriteError;
    std::string algorithm = AlgorithmName(k);
    Bytes publicBlob = EncodePublicBlob(k);
    Bytes privateBlob = priv.Take();
    std::string encryption = passphrase.empty() ? "none" : "aes256-cbc";
    if (!passphrase.empty()) {
        size_t pad = (16 - privateBlob.size() % 16) % 16;
        Bytes padding(pad);
        RandomFill(padding);
        privateBlob.insert(privateBlob.end(), padding.begin(), padding.end());
    }
    Bytes mac = puttyMac(algorithm, encryption, k.Comment, publicBlob, privateBlob, passphrase);
    if (!passphrase.empty()) {
        Bytes key = puttyCipherKey(passphrase);
        Bytes iv(16, 0);
        Bytes enc = CBCEncrypt(TSymmetricAlgorithm::saAES, key, iv, privateBlob);
        Wipe(key);
        Wipe(privateBlob);
        privateBlob = std::move(enc);
    }
    // Lines of 64 base64 characters.
    auto lineCount = [](size_t bytes) { return ((bytes + 2) / 3 * 4 + 63) / 64; };
    size_t publicLines = lineCount(publicBlob.size()), privateLines = lineCount(privateBlob.size());
    std::string pub = Base64EncodeLines(publicBlob, 64, "\r\n");
    std::string prv = Base64EncodeLines(privateBlob, 64, "\r\n");
    Wipe(privateBlob);
    out = "PuTTY-User-Key-File-2: " + algorithm + "\r\n";
    out += "Encryption: " + encryption + "\r\n";
    out += "Comment: " + k.Comment + "\r\n";
    out += "Public-Lines: " + std::to_string(publicLines) + "\r\n";
    out += pub + "\r\n";
    out += "Private-Lines: " + std::to_string(privateLines) + "\r\n";
    out += prv + "\r\n";
    out += "Private-MAC: " + HexEncode(mac, false) + "\r\n";
    SecureZero(prv.data(), prv.size());
    return kSSHKeyOK;
}

}  // namespace pellbox::keyformats

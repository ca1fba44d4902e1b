#include "ssh/keys/SSHKeyCodec.h"

#include <algorithm>

#include "crypto/HashFunction.h"
#include "crypto/SymmetricCrypto.h"

namespace pellbox::keycodec {

namespace {

[[noreturn]] void fail(const char* what) { throw EWireError(std::string("Malformed DER: ") + what); }

}  // namespace

// ---- numbers ------------------------------------------------------------------

Bytes StripZeros(std::span<const uint8_t> number) {
    size_t i = 0;
    while (i < number.size() && number[i] == 0) ++i;
    return Bytes(number.begin() + i, number.end());
}

Bytes Normalize(std::span<const uint8_t> number) {
    Bytes out = StripZeros(number);
    if (!out.empty() && (out[0] & 0x80)) out.insert(out.begin(), 0);
    return out;
}

Bytes PadLeft(std::span<const uint8_t> number, size_t size) {
    Bytes out(number.begin(), number.end());
    if (out.size() < size) out.insert(out.begin(), size - out.size(), 0);
    return out;
}

size_t BitLength(std::span<const uint8_t> number) {
    size_t i = 0;
    while (i < number.size() && number[i] == 0) ++i;
    if (i == number.size()) return 0;
    size_t bits = (number.size() - i) * 8;
    for (uint8_t top = number[i]; !(top & 0x80); top <<= 1) --bits;
    return bits;
}

std::string ToDecimal(std::span<const uint8_t> number) {
    Bytes n = StripZeros(number);
    if (n.empty()) return "0";
    std::string digits;
    // Repeated division by 10^9 over the big-endian bytes.
    while (!n.empty()) {
        uint64_t rem = 0;
        Bytes q;
        q.reserve(n.size());
        for (uint8_t b : n) {
            uint64_t cur = rem << 8 | b;
            uint8_t d = uint8_t(cur / 1000000000u);
            rem = cur % 1000000000u;
            if (!q.empty() || d) q.push_back(d);
        }
        // Note: cur < 2^8 * 10^9 so the quotient digit fits a byte.
        std::string chunk = std::to_string(rem);
        if (!q.empty()) chunk.insert(0, 9 - chunk.size(), '0');
        digits.insert(0, chunk);
        n = std::move(q);
    }
    return digits;
}

std::optional<Bytes> FromDecimal(std::string_view text, size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits) return std::nullopt;
    Bytes n;  // little-endian during the build
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint32_t carry = uint32_t(c - '0');
        for (auto& b : n) {
            uint32_t v = uint32_t(b) * 10 + carry;
            b = uint8_t(v);
            carry = v >> 8;
        }
        while (carry) {
            n.push_back(uint8_t(carry));
            carry >>= 8;
        }
    }
    std::reverse(n.begin(), n.end());
    return StripZeros(n);
}

// ---- DER reader -----------------------------------------------------------------

uint8_t TDERReader::PeekTag() const {
    if (AtEnd()) fail("unexpected end");
    return FData[FPos];
}

std::span<const uint8_t> TDERReader::ReadElement(uint8_t tag) {
    if (FData.size() - FPos < 2) fail("truncated element");
    if (FData[FPos] != tag) fail("unexpected tag");
    size_t pos = FPos + 1;
    size_t len = FData[pos++];
    if (len & 0x80) {
        size_t n = len & 0x7F;
        if (n == 0 || n > 4) fail("unsupported length");
        if (FData.size() - pos < n) fail("truncated length");
        len = 0;
        for (size_t i = 0; i < n; ++i) len = len << 8 | FData[pos++];
        if (len < 0x80) fail("non-minimal length");
    }
    if (len > FData.size() - pos) fail("element longer than its container");
    auto out = FData.subspan(pos, len);
    FPos = pos + len;
    return out;
}

TDERReader TDERReader::ReadSequence(uint8_t tag) { return TDERReader(ReadElement(tag)); }

Bytes TDERReader::ReadUnsigned() {
    auto c = ReadElement(der::INTEGER);
    if (c.empty()) fail("empty integer");
    if (c[0] & 0x80) fail("negative integer");
    return StripZeros(c);
}

uint32_t TDERReader::ReadSmall() {
    Bytes v = ReadUnsigned();
    if (v.size() > 4) fail("integer too large");
    uint32_t out = 0;
    for (uint8_t b : v) out = out << 8 | b;
    return out;
}

std::string TDERReader::ReadOID() {
    auto c = ReadElement(der::OID);
    if (c.empty() || c.size() > 64) fail("bad object identifier");
    std::string out;
    uint64_t value = 0;
    bool first = true;
    for (size_t i = 0; i < c.size(); ++i) {
        if (value > (uint64_t(1) << 50)) fail("object identifier component too large");
        value = value << 7 | (c[i] & 0x7F);
        if (c[i] & 0x80) {
            if (i + 1 == c.size()) fail("truncated object identifier");
            continue;
        }
        if (first) {
            uint64_t a = value < 80 ? value / 40 : 2;
            out += std::to_string(a);
            out += '.';
            out += std::to_string(value - a * 40);
            first = false;
        } else {
            out += '.';
            out += std::to_string(value);
        }
        value = 0;
    }
    return out;
}

Bytes TDERReader::ReadOctetString() {
    auto c = ReadElement(der::OCTET_STRING);
    return Bytes(c.begin(), c.end());
}

Bytes TDERReader::ReadBitString() {
    auto c = ReadElement(der::BIT_STRING);
    if (c.empty() || c[0] != 0) fail("bit string with unused bits");
    return Bytes(c.begin() + 1, c.end());
}

void TDERReader::ReadNull() {
    if (!ReadElement(der::NULL_TAG).empty()) fail("non-empty NULL");
}

// ---- DER builders -------------------------------------------------------------

Bytes Element(uint8_t tag, std::span<const uint8_t> contents) {
    Bytes out;
    out.reserve(contents.size() + 6);
    out.push_back(tag);
    size_t len = contents.size();
    if (len < 0x80) {
        out.push_back(uint8_t(len));
    } else {
        uint8_t tmp[4];
        int n = 0;
        for (size_t v = len; v; v >>= 8) tmp[n++] = uint8_t(v);
        out.push_back(uint8_t(0x80 | n));
        while (n) out.push_back(tmp[--n]);
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes Integer(std::span<const uint8_t> magnitude) {
    Bytes v = Normalize(magnitude);
    if (v.empty()) v.push_back(0);
    return Element(der::INTEGER, v);
}

Bytes SmallInteger(uint32_t value) {
    uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    return Integer(b);
}

Bytes ObjectId(std::string_view dotted) {
    std::vector<uint64_t> parts;
    uint64_t cur = 0;
    for (char c : dotted) {
        if (c == '.') {
            parts.push_back(cur);
            cur = 0;
        } else {
            cur = cur * 10 + uint64_t(c - '0');
        }
    }
    parts.push_back(cur);
    Bytes body;
    auto put = [&](uint64_t v) {
        uint8_t tmp[10];
        int n = 0;
        do {
            tmp[n++] = uint8_t(v & 0x7F);
            v >>= 7;
        } while (v);
        while (n > 1) body.push_back(uint8_t(tmp[--n] | 0x80));
        body.push_back(tmp[0]);
    };
    put(parts[0] * 40 + (parts.size() > 1 ? parts[1] : 0));
    for (size_t i = 2; i < parts.size(); ++i) put(parts[i]);
    return Element(der::OID, body);
}

Bytes OctetString(std::span<const uint8_t> data) { return Element(der::OCTET_STRING, data); }

Bytes BitString(std::span<const uint8_t> data) {
    Bytes body;
    body.reserve(data.size() + 1);
    body.push_back(0);
    body.insert(body.end(), data.begin(), data.end());
    return Element(der::BIT_STRING, body);
}

Bytes Null() { return Bytes{der::NULL_TAG, 0}; }

Bytes DERSequence(std::initializer_list<std::span<const uint8_t>> parts, uint8_t tag) {
    Bytes body;
    for (auto p : parts) body.insert(body.end(), p.begin(), p.end());
    return Element(tag, body);
}

// ---- ciphers ------------------------------------------------------------------

namespace {

std::unique_ptr<TSymmetricCrypto> makeCBC(TSymmetricAlgorithm algorithm, std::span<const uint8_t> key,
                                          std::span<const uint8_t> iv, bool encrypt) {
    auto c = TSymmetricCryptoFactory::CreateInstance(algorithm, TSymmetricCryptoMode::cmCBC);
    if (!c) throw ECryptoError(TCryptoErrorCode::ceUnsupported, "Cipher not available");
    c->SetKeyMaterial(TSymmetricKeyMaterial(key, iv));
    c->SetPadding(TSymmetricCipherPadding::cpNone);
    if (encrypt)
        c->InitializeEncryption();
    else
        c->InitializeDecryption();
    return c;
}

}  // namespace

Bytes CBCEncrypt(TSymmetricAlgorithm algorithm, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                 std::span<const uint8_t> data) {
    auto c = makeCBC(algorithm, key, iv, true);
    if (data.size() % c->BlockSize()) throw EWireError("Data is not a whole number of cipher blocks");
    Bytes out(data.size());
    if (!data.empty()) c->EncryptUpdate(data, out);
    return out;
}

Bytes CBCDecrypt(TSymmetricAlgorithm algorithm, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                 std::span<const uint8_t> data) {
    auto c = makeCBC(algorithm, key, iv, false);
    if (data.size() % c->BlockSize()) throw EWireError("Data is not a whole number of cipher blocks");
    Bytes out(data.size());
    if (!data.empty()) c->DecryptUpdate(data, out);
    return out;
}

Bytes CFBDecrypt(TSymmetricAlgorithm algorithm, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                 std::span<const uint8_t> data) {
    // CBC encryption of (X xor chain) with the running chain gives E(X); so
    // feeding X = C[i-1] xor O[i-1] yields E(C[i-1]), the CFB keystream block.
    auto c = makeCBC(algorithm, key, iv, true);
    const size_t bs = c->BlockSize();
    if (iv.size() != bs) throw EWireError("IV is not one cipher block");
    Bytes out(data.size());
    Bytes prevCipher(iv.begin(), iv.end());  // C[-1] = IV
    Bytes prevOut(iv.begin(), iv.end());     // the CBC chain starts as the IV
    Bytes in(bs), ks(bs);
    for (size_t off = 0; off < data.size(); off += bs) {
        for (size_t i = 0; i < bs; ++i) in[i] = prevCipher[i] ^ prevOut[i];
        c->EncryptUpdate(in, ks);
        size_t n = std::min(bs, data.size() - off);
        for (size_t i = 0; i < n; ++i) out[off + i] = data[off + i] ^ ks[i];
        prevOut = ks;
        if (n == bs) prevCipher.assign(data.begin() + off, data.begin() + off + bs);
    }
    return out;
}

Bytes PadPKCS5(std::span<const uint8_t> data, size_t block) {
    Bytes out(data.begin(), data.end());
    size_t pad = block - data.size() % block;
    out.insert(out.end(), pad, uint8_t(pad));
    return out;
}

bool UnpadPKCS5(Bytes& data, size_t block) {
    if (data.empty() || data.size() % block) return false;
    uint8_t pad = data.back();
    if (pad == 0 || pad > block) return false;
    for (size_t i = data.size() - pad; i < data.size(); ++i)
        if (data[i] != pad) return false;
    data.resize(data.size() - pad);
    return true;
}

Bytes DeriveLegacyKey(std::string_view passphrase, std::span<const uint8_t> salt, size_t keyLength) {
    Bytes key;
    Bytes prev;
    auto pass = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size());
    while (key.size() < keyLength) {
        THashFunction md5(THashAlgorithm::haMD5);
        md5.Update(prev);
        md5.Update(pass);
        md5.Update(salt.first(std::min<size_t>(8, salt.size())));
        prev = md5.Finish();
        key.insert(key.end(), prev.begin(), prev.end());
    }
    key.resize(keyLength);
    Wipe(prev);
    return key;
}

void Wipe(Bytes& data) {
    if (!data.empty()) SecureZero(data.data(), data.size());
    data.clear();
}

}  // namespace pellbox::keycodec

#include "crypto/TextEncoding.h"

namespace pellbox {

namespace {

using Bytes = std::vector<uint8_t>;

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- base64 -------------------------------------------------------------------

std::string Base64Encode(std::span<const uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = data.size() - i;
    if (rest == 1) {
        uint32_t v = uint32_t(data[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string Base64EncodeLines(std::span<const uint8_t> data, size_t lineLength, std::string_view eol) {
    std::string b = Base64Encode(data);
    std::string out;
    out.reserve(b.size() + b.size() / lineLength * eol.size() + 2);
    for (size_t i = 0; i < b.size(); i += lineLength) {
        if (i) out += eol;
        out.append(b, i, lineLength);
    }
    return out;
}

std::optional<Bytes> Base64Decode(std::string_view text, std::string_view ignore) {
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    int count = 0;  // sextets in acc
    int padding = 0;
    for (char ch : text) {
        if (ignore.find(ch) != std::string_view::npos) continue;
        if (ch == '=') {
            ++padding;
            continue;
        }
        if (padding) return std::nullopt;  // data after padding
        int v = base64Value(static_cast<unsigned char>(ch));
        if (v < 0) return std::nullopt;
        acc = acc << 6 | uint32_t(v);
        if (++count == 4) {
            out.push_back(uint8_t(acc >> 16));
            out.push_back(uint8_t(acc >> 8));
            out.push_back(uint8_t(acc));
            acc = 0;
            count = 0;
        }
    }
    if (count == 1) return std::nullopt;
    if (padding && (padding > 2 || count + padding != 4)) return std::nullopt;
    if (count == 2) {
        if (acc & 0x0F) return std::nullopt;
        out.push_back(uint8_t(acc >> 4));
    } else if (count == 3) {
        if (acc & 0x03) return std::nullopt;
        out.push_back(uint8_t(acc >> 10));
        out.push_back(uint8_t(acc >> 2));
    }
    return out;
}

// ---- hex ----------------------------------------------------------------------

std::string HexEncode(std::span<const uint8_t> data, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::optional<Bytes> HexDecode(std::string_view text, bool allowOddLength) {
    if (text.size() % 2 && !allowOddLength) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2 + 1);
    size_t i = 0;
    if (text.size() % 2) {
        const int v = hexValue(text[0]);
        if (v < 0) return std::nullopt;
        out.push_back(uint8_t(v));
        i = 1;
    }
    for (; i < text.size(); i += 2) {
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return out;
}

}  // namespace pellbox

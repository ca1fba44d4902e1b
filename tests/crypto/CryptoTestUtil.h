#pragma once
// Helpers shared by the crypto tests.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellbox::testing {

inline std::vector<uint8_t> Hex(std::string_view text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else throw std::invalid_argument("bad hex in test vector");
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex length in test vector");
    return out;
}

inline std::string ToHex(std::span<const uint8_t> data) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : data) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

inline std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// text repeated `times` times. Every test process builds its parameter tables
// (the million-byte hash inputs among them), so this copies in doubling runs
// instead of byte by byte.
inline std::vector<uint8_t> Repeat(std::string_view text, size_t times) {
    std::vector<uint8_t> out(text.size() * times);
    if (out.empty()) return out;
    std::memcpy(out.data(), text.data(), text.size());
    for (size_t filled = text.size(); filled < out.size();) {
        const size_t n = std::min(filled, out.size() - filled);
        std::memcpy(out.data() + filled, out.data(), n);
        filled += n;
    }
    return out;
}

// Lower-case hex of the expected value, whitespace removed, for comparisons.
inline std::string Norm(std::string_view hex) { return ToHex(Hex(hex)); }

}  // namespace pellbox::testing

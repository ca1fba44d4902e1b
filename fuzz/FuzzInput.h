#pragma once
// The fuzzer's bytes read as a stream of choices: each read takes what it
// needs from the front, and an input that has run out answers zeros, so a
// harness never reads past the end and every input is a valid script.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pellbox::fuzz {

struct TInput {
    const uint8_t* Data;
    size_t Size;
    size_t Pos = 0;
    bool More() const { return Pos < Size; }
    uint8_t Byte() { return Pos < Size ? Data[Pos++] : 0; }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
        return v;
    }
    std::string Bytes(size_t n) {
        n = std::min(n, Size - Pos);
        std::string out(reinterpret_cast<const char*>(Data + Pos), n);
        Pos += n;
        return out;
    }
    std::vector<uint8_t> Take(size_t n) {
        n = std::min(n, Size - Pos);
        std::vector<uint8_t> out(Data + Pos, Data + Pos + n);
        Pos += n;
        return out;
    }
    // A short text: one of the choices, or (rarely) raw bytes.
    std::string Text(std::span<const char* const> choices) {
        const uint8_t b = Byte();
        if (b < 0xF0) return choices[b % choices.size()];
        return Bytes(Byte() % 64);
    }
};

}  // namespace pellbox::fuzz

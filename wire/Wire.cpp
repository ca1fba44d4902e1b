#include "wire/Wire.h"

#include <stdexcept>

namespace pellbox {

void TWireReader::Need(size_t n, const char* what) const {
    if (n > Remaining())
        throw EWireError(std::string("Truncated ") + what + ": need " + std::to_string(n) + " bytes, " +
                         std::to_string(Remaining()) + " left");
}

uint8_t TWireReader::ReadByte() {
    Need(1, "byte");
    return FData[FPos++];
}

bool TWireReader::ReadBoolean() { return ReadByte() != 0; }

uint32_t TWireReader::ReadUInt32() {
    Need(4, "uint32");
    uint32_t v = GetUInt32BE(FData.data() + FPos);
    FPos += 4;
    return v;
}

uint64_t TWireReader::ReadUInt64() {
    uint64_t hi = ReadUInt32();
    return (hi << 32) | ReadUInt32();
}

std::span<const uint8_t> TWireReader::ReadBytes(size_t n) {
    Need(n, "data");
    auto out = FData.subspan(FPos, n);
    FPos += n;
    return out;
}

std::span<const uint8_t> TWireReader::ReadStringBytes(size_t maxLen) {
    size_t start = FPos;
    uint32_t len = ReadUInt32();
    if (len > maxLen) {
        FPos = start;
        throw EWireError("String of " + std::to_string(len) + " bytes exceeds the limit of " +
                         std::to_string(maxLen));
    }
    if (len > Remaining()) {
        size_t left = Remaining();
        FPos = start;
        throw EWireError("Truncated string: need " + std::to_string(len) + " bytes, " + std::to_string(left) +
                         " left");
    }
    return ReadBytes(len);
}

std::string TWireReader::ReadString(size_t maxLen) {
    auto b = ReadStringBytes(maxLen);
    return std::string(b.begin(), b.end());
}

std::vector<uint8_t> TWireReader::ReadMPInt(size_t maxBytes) {
    auto b = ReadStringBytes(maxBytes);
    if (!b.empty() && (b[0] & 0x80)) throw EWireError("Negative mpint");
    size_t i = 0;
    while (i < b.size() && b[i] == 0) ++i;
    return std::vector<uint8_t>(b.begin() + i, b.end());
}

std::vector<std::string> TWireReader::ReadNameList(size_t maxLen) {
    std::string text = ReadString(maxLen);
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) throw EWireError("Name-list holds a non-printable character");
    auto names = SplitNameList(text);
    for (const auto& n : names)
        if (n.empty()) throw EWireError("Name-list holds an empty name");
    return names;
}

std::span<const uint8_t> TWireReader::ReadRest() { return ReadBytes(Remaining()); }

void TWireReader::ExpectEnd(const char* what) const {
    if (!AtEnd())
        throw EWireError(std::to_string(Remaining()) + " unexpected bytes at the end of the " + what);
}

TWireWriter& TWireWriter::PatchUInt32(size_t offset, uint32_t v) {
    if (offset > FData.size() || FData.size() - offset < 4) throw std::out_of_range("PatchUInt32 past the end");
    PutUInt32BE(FData.data() + offset, v);
    return *this;
}

TWireWriter& TWireWriter::WriteByte(uint8_t v) {
    FData.push_back(v);
    return *this;
}

TWireWriter& TWireWriter::WriteBoolean(bool v) { return WriteByte(v ? 1 : 0); }

TWireWriter& TWireWriter::WriteUInt32(uint32_t v) {
    uint8_t b[4];
    PutUInt32BE(b, v);
    FData.insert(FData.end(), b, b + 4);
    return *this;
}

TWireWriter& TWireWriter::WriteUInt64(uint64_t v) {
    WriteUInt32(uint32_t(v >> 32));
    return WriteUInt32(uint32_t(v));
}

TWireWriter& TWireWriter::WriteBytes(std::span<const uint8_t> bytes) {
    FData.insert(FData.end(), bytes.begin(), bytes.end());
    return *this;
}

TWireWriter& TWireWriter::WriteString(std::span<const uint8_t> bytes) {
    WriteUInt32(uint32_t(bytes.size()));
    return WriteBytes(bytes);
}

TWireWriter& TWireWriter::WriteString(std::string_view text) {
    return WriteString(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TWireWriter& TWireWriter::WriteMPInt(std::span<const uint8_t> magnitude) {
    size_t i = 0;
    while (i < magnitude.size() && magnitude[i] == 0) ++i;
    auto m = magnitude.subspan(i);
    bool pad = !m.empty() && (m[0] & 0x80);
    WriteUInt32(uint32_t(m.size() + (pad ? 1 : 0)));
    if (pad) WriteByte(0);
    return WriteBytes(m);
}

TWireWriter& TWireWriter::WriteNameList(const std::vector<std::string>& names) {
    return WriteString(JoinNameList(names));
}

std::string JoinNameList(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ',';
        out += names[i];
    }
    return out;
}

std::vector<std::string> SplitNameList(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace pellbox

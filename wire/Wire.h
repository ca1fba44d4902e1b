#pragma once
// Bounds-checked reading and writing of the wire primitives that SSH (RFC 4251
// section 5) and SFTP share: byte, boolean, uint32, uint64, string, mpint and
// name-list. Every read from the network or from a key file goes through
// TWireReader; a short or over-long field throws EWireError and never reads past
// the buffer. Both protocol engines build on this library and on nothing else of
// each other.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/PellboxError.h"

namespace pellbox {

// Raised by TWireReader when a field does not fit the remaining bytes or its limit.
class EWireError : public EPellboxError {
public:
    explicit EWireError(const std::string& text) : EPellboxError(0, text) {}
};

class TWireReader {
public:
    // Largest string accepted when the caller gives no tighter limit.
    static constexpr size_t kDefaultMaxString = 256 * 1024;

    explicit TWireReader(std::span<const uint8_t> data) : FData(data) {}

    uint8_t ReadByte();
    bool ReadBoolean();
    uint32_t ReadUInt32();
    uint64_t ReadUInt64();
    // Exactly n raw bytes.
    std::span<const uint8_t> ReadBytes(size_t n);
    // A string field (uint32 length + bytes); throws when longer than maxLen.
    std::span<const uint8_t> ReadStringBytes(size_t maxLen = kDefaultMaxString);
    std::string ReadString(size_t maxLen = kDefaultMaxString);
    // An mpint: returns the magnitude as big-endian bytes without leading zeros
    // (empty for zero). Negative values throw; maxBytes limits the field length.
    std::vector<uint8_t> ReadMPInt(size_t maxBytes = 8192 / 8 + 1);
    // A name-list: comma-separated US-ASCII names; empty names are rejected.
    std::vector<std::string> ReadNameList(size_t maxLen = 64 * 1024);
    // Everything not read yet.
    std::span<const uint8_t> ReadRest();

    // Every field of a message has been read: anything left over is a malformed
    // message (throws EWireError naming `what`).
    void ExpectEnd(const char* what = "message") const;

    size_t Remaining() const { return FData.size() - FPos; }
    size_t Position() const { return FPos; }
    bool AtEnd() const { return FPos == FData.size(); }

private:
    void Need(size_t n, const char* what) const;

    std::span<const uint8_t> FData;
    size_t FPos = 0;
};

class TWireWriter {
public:
    TWireWriter() = default;
    explicit TWireWriter(size_t reserve) { FData.reserve(reserve); }

    TWireWriter& WriteByte(uint8_t v);
    TWireWriter& WriteBoolean(bool v);
    TWireWriter& WriteUInt32(uint32_t v);
    TWireWriter& WriteUInt64(uint64_t v);
    TWireWriter& WriteBytes(std::span<const uint8_t> bytes);
    TWireWriter& WriteString(std::span<const uint8_t> bytes);
    TWireWriter& WriteString(std::string_view text);
    // Writes an unsigned magnitude (big-endian, leading zeros allowed) as an mpint:
    // leading zeros stripped, a zero byte prepended when the top bit is set.
    TWireWriter& WriteMPInt(std::span<const uint8_t> magnitude);
    TWireWriter& WriteNameList(const std::vector<std::string>& names);

    // Overwrites 4 bytes already written at `offset` (a length field written
    // before its contents were known).
    TWireWriter& PatchUInt32(size_t offset, uint32_t v);
    // Empties the buffer and keeps its capacity, so one writer serves many messages.
    void Clear() { FData.clear(); }

    const std::vector<uint8_t>& Data() const { return FData; }
    std::vector<uint8_t>& Buffer() { return FData; }
    std::vector<uint8_t> Take() { return std::move(FData); }
    size_t Size() const { return FData.size(); }

private:
    std::vector<uint8_t> FData;
};

// Big-endian helpers for code that frames packets by hand.
inline uint32_t GetUInt32BE(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void PutUInt32BE(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Joins names with commas (the name-list text form).
std::string JoinNameList(const std::vector<std::string>& names);
// Splits a name-list text at commas; an empty text gives no names.
std::vector<std::string> SplitNameList(std::string_view text);

}  // namespace pellbox

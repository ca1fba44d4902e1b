#pragma once
// The SFTP flavour of the wire primitives. TSftpReader reads requests through
// the project's one bounds-checked reader (wire/Wire.h) with the SFTP rules: a
// short field or a string over 32768 bytes is "Invalid size" (ESFTPError), and
// a missing boolean byte reads as false. TSftpWriter builds replies either in
// place in a fixed buffer (the engine's send buffer: no allocation, an
// overflow is reported instead of written) or in a growing byte vector. The
// text helpers convert names between the program's UTF-8 text and wire bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/SftpCommon.h"
#include "wire/Wire.h"

namespace pellbox {

// A request that the engine answers with its own status code and message
// (for example a name that is not valid in the client's encoding).
class ESFTPStatusError : public ESFTPError {
public:
    ESFTPStatusError(int status, const std::string& text) : ESFTPError(status, text) {}
};

// ---- Text of names ------------------------------------------------------------------------

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at
// most U+10FFFF).
bool IsValidUtf8(std::string_view bytes);
// One character per byte (ISO 8859-1) into UTF-8 text.
std::string Latin1ToText(std::span<const uint8_t> bytes);
// UTF-8 text to one byte per character: characters above U+00FF become '?',
// bytes that are not UTF-8 are taken as they are.
std::string TextToLatin1(std::string_view text);

// How names travel: UTF-8 (this platform's code page for names, so also version
// 3 without UseUTF8) or, for a remote charset of the Latin-1 family, one byte
// per character.
class TSftpNameCodec {
public:
    // Latin-1 names ("iso-8859-1", "latin1", "windows-1252", ...) select one byte
    // per character; any other non-empty name and the empty one select UTF-8.
    void SetRemoteCharset(const std::string& charset);
    bool Latin1() const { return FLatin1; }

    // Wire bytes to text. Throws ESFTPStatusError (status 4, "Invalid file name
    // encoding") for bytes that are not valid UTF-8 when names are UTF-8.
    std::string Decode(std::span<const uint8_t> bytes) const;
    // Text to wire bytes: as they are for UTF-8, converted for Latin-1.
    bool NeedsConversion() const { return FLatin1; }
    std::string Encode(std::string_view text) const { return FLatin1 ? TextToLatin1(text) : std::string(text); }

private:
    bool FLatin1 = false;
};

// ---- Reader -----------------------------------------------------------------------------------

class TSftpReader {
public:
    explicit TSftpReader(std::span<const uint8_t> data) : FReader(data) {}

    uint8_t ReadByte();
    // A missing byte reads as false.
    bool ReadBoolean();
    uint32_t ReadUInt32();
    uint64_t ReadUInt64();
    int64_t ReadInt64() { return static_cast<int64_t>(ReadUInt64()); }
    std::span<const uint8_t> ReadBytes(size_t n);
    // A string of at most 32768 bytes.
    std::span<const uint8_t> ReadStringBytes();
    std::vector<uint8_t> ReadStringVector();
    // A string converted as a name.
    std::string ReadName(const TSftpNameCodec& codec);
    // A string read one character per byte.
    std::string ReadLatin1();
    std::span<const uint8_t> ReadRest() { return FReader.ReadRest(); }

    size_t Remaining() const { return FReader.Remaining(); }
    size_t Position() const { return FReader.Position(); }
    bool AtEnd() const { return FReader.AtEnd(); }

private:
    TWireReader FReader;
};

// ---- Writer -----------------------------------------------------------------------------------

class TSftpWriter {
public:
    // Writes into `buffer` from offset `start`; never grows, never allocates.
    explicit TSftpWriter(std::span<uint8_t> buffer, size_t start = 0)
        : FData(buffer.data()), FCapacity(buffer.size()), FPos(start) {}
    // Appends to `out` (which grows as needed).
    explicit TSftpWriter(std::vector<uint8_t>& out) : FGrow(&out), FPos(out.size()) { Sync(); }

    TSftpWriter& WriteByte(uint8_t v);
    TSftpWriter& WriteBoolean(bool v) { return WriteByte(v ? 1 : 0); }
    TSftpWriter& WriteUInt16(uint16_t v);
    TSftpWriter& WriteUInt32(uint32_t v);
    TSftpWriter& WriteUInt64(uint64_t v);
    TSftpWriter& WriteBytes(std::span<const uint8_t> bytes);
    TSftpWriter& WriteString(std::span<const uint8_t> bytes);
    TSftpWriter& WriteString(std::string_view text);
    // A name or message converted through `codec`.
    TSftpWriter& WriteName(std::string_view text, const TSftpNameCodec& codec);
    // A text written one byte per character.
    TSftpWriter& WriteLatin1(std::string_view text) { return WriteString(TextToLatin1(text)); }
    // Overwrites 4 bytes already written at `offset`.
    void PatchUInt32(size_t offset, uint32_t v);
    // Makes room for `n` bytes at the current position and returns them (empty
    // on overflow); the position is not moved (see Skip).
    std::span<uint8_t> Room(size_t n);
    void Skip(size_t n) { FPos += n; }

    size_t Position() const { return FPos; }
    // Moves back to an earlier position (dropping what was written after it) and
    // clears the overflow flag.
    void Rewind(size_t pos);
    // A write did not fit the fixed buffer; nothing of it was written.
    bool Overflow() const { return FOverflow; }

private:
    bool Ensure(size_t n);
    void Sync();

    std::vector<uint8_t>* FGrow = nullptr;
    uint8_t* FData = nullptr;
    size_t FCapacity = 0;
    size_t FPos = 0;
    bool FOverflow = false;
};

}  // namespace pellbox

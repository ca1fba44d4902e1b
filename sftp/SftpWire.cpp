#include "sftp/SftpWire.h"

#include <algorithm>
#include <cstring>

namespace pellbox {

// ---- Text -----------------------------------------------------------------------------------

bool IsValidUtf8(std::string_view bytes) {
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        const uint8_t c = uint8_t(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            const uint8_t cc = uint8_t(bytes[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string Latin1ToText(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) {
        if (b < 0x80) {
            out.push_back(char(b));
        } else {
            out.push_back(char(0xC0 | (b >> 6)));
            out.push_back(char(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

std::string TextToLatin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const uint8_t c = uint8_t(text[i]);
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (len > 1 && (text.size() - i < len || !IsValidUtf8(text.substr(i, len)))) len = 1;
        if (len == 1) {
            out.push_back(char(c));
        } else if (len == 2 && c <= 0xC3) {
            out.push_back(char(((c & 0x1F) << 6) | (uint8_t(text[i + 1]) & 0x3F)));
        } else {
            out.push_back('?');
        }
        i += len;
    }
    return out;
}

void TSftpNameCodec::SetRemoteCharset(const std::string& charset) {
    std::string lower;
    for (char c : charset) lower.push_back(char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    static const char* const latin1Names[] = {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1",
                                              "latin-1",    "l1",        "cp1252",     "windows-1252"};
    FLatin1 = std::any_of(std::begin(latin1Names), std::end(latin1Names),
                          [&](const char* n) { return lower == n; });
}

std::string TSftpNameCodec::Decode(std::span<const uint8_t> bytes) const {
    if (FLatin1) return Latin1ToText(bytes);
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!IsValidUtf8(view)) throw ESFTPStatusError(SSH_FX_FAILURE, sftpmsg::kInvalidNameEncoding);
    return std::string(view);
}

// ---- Reader -----------------------------------------------------------------------------------

namespace {
[[noreturn]] void InvalidSize() { throw ESFTPError(sftpmsg::kInvalidSize); }
}  // namespace

uint8_t TSftpReader::ReadByte() {
    if (FReader.Remaining() < 1) InvalidSize();
    return FReader.ReadByte();
}

bool TSftpReader::ReadBoolean() { return FReader.Remaining() >= 1 && FReader.ReadBoolean(); }

uint32_t TSftpReader::ReadUInt32() {
    if (FReader.Remaining() < 4) InvalidSize();
    return FReader.ReadUInt32();
}

uint64_t TSftpReader::ReadUInt64() {
    if (FReader.Remaining() < 8) InvalidSize();
    return FReader.ReadUInt64();
}

std::span<const uint8_t> TSftpReader::ReadBytes(size_t n) {
    if (FReader.Remaining() < n) InvalidSize();
    return FReader.ReadBytes(n);
}

std::span<const uint8_t> TSftpReader::ReadStringBytes() {
    try {
        return FReader.ReadStringBytes(sftplimits::kMaxString);
    } catch (const EWireError&) {
        InvalidSize();
    }
}

std::vector<uint8_t> TSftpReader::ReadStringVector() {
    auto b = ReadStringBytes();
    return std::vector<uint8_t>(b.begin(), b.end());
}

std::string TSftpReader::ReadName(const TSftpNameCodec& codec) { return codec.Decode(ReadStringBytes()); }

std::string TSftpReader::ReadLatin1() { return Latin1ToText(ReadStringBytes()); }

// ---- Writer -----------------------------------------------------------------------------------

void TSftpWriter::Sync() {
    FData = FGrow->data();
    FCapacity = FGrow->size();
}

bool TSftpWriter::Ensure(size_t n) {
    if (FOverflow) return false;
    if (FCapacity - FPos >= n) return true;
    if (FGrow) {
        FGrow->resize(FPos + n);
        Sync();
        return true;
    }
    FOverflow = true;
    return false;
}

TSftpWriter& TSftpWriter::WriteByte(uint8_t v) {
    if (Ensure(1)) FData[FPos++] = v;
    return *this;
}

TSftpWriter& TSftpWriter::WriteUInt16(uint16_t v) {
    if (Ensure(2)) {
        FData[FPos++] = uint8_t(v >> 8);
        FData[FPos++] = uint8_t(v);
    }
    return *this;
}

TSftpWriter& TSftpWriter::WriteUInt32(uint32_t v) {
    if (Ensure(4)) {
        PutUInt32BE(FData + FPos, v);
        FPos += 4;
    }
    return *this;
}

TSftpWriter& TSftpWriter::WriteUInt64(uint64_t v) {
    if (Ensure(8)) {
        PutUInt32BE(FData + FPos, uint32_t(v >> 32));
        PutUInt32BE(FData + FPos + 4, uint32_t(v));
        FPos += 8;
    }
    return *this;
}

TSftpWriter& TSftpWriter::WriteBytes(std::span<const uint8_t> bytes) {
    if (bytes.empty() || !Ensure(bytes.size())) return *this;
    std::memcpy(FData + FPos, bytes.data(), bytes.size());
    FPos += bytes.size();
    return *this;
}

TSftpWriter& TSftpWriter::WriteString(std::span<const uint8_t> bytes) {
    if (bytes.size() > UINT32_MAX || !Ensure(4 + bytes.size())) {
        FOverflow = true;
        return *this;
    }
    WriteUInt32(uint32_t(bytes.size()));
    return WriteBytes(bytes);
}

TSftpWriter& TSftpWriter::WriteString(std::string_view text) {
    return WriteString(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TSftpWriter& TSftpWriter::WriteName(std::string_view text, const TSftpNameCodec& codec) {
    if (codec.NeedsConversion()) return WriteString(codec.Encode(text));
    return WriteString(text);
}

void TSftpWriter::PatchUInt32(size_t offset, uint32_t v) {
    if (offset + 4 <= FPos) PutUInt32BE(FData + offset, v);
}

std::span<uint8_t> TSftpWriter::Room(size_t n) {
    if (!Ensure(n)) return {};
    return std::span<uint8_t>(FData + FPos, n);
}

void TSftpWriter::Rewind(size_t pos) {
    if (pos <= FPos) FPos = pos;
    if (FGrow) {
        FGrow->resize(FPos);
        Sync();
    }
    FOverflow = false;
}

}  // namespace pellbox

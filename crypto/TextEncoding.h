#pragma once
// Base64 (the standard alphabet of RFC 4648, "=" padding) and hexadecimal
// text of bytes: key files, the settings file's password hash, the fixed
// Diffie-Hellman primes. The one codec of each kind in the program.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellbox {

std::string Base64Encode(std::span<const uint8_t> data);
// Splits the encoding into lines of `lineLength` characters joined by `eol`
// (no line end after the last line).
std::string Base64EncodeLines(std::span<const uint8_t> data, size_t lineLength, std::string_view eol);
// Decodes; characters listed in `ignore` are skipped, any other non-alphabet
// character fails. Padding is optional at the very end; bits left over in the
// last character must be zero. nullopt on failure.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text,
                                                 std::string_view ignore = std::string_view("\r\n", 2));

std::string HexEncode(std::span<const uint8_t> data, bool upper);
// Hex digits of either case; an odd count (a leading nibble) only when allowed.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text, bool allowOddLength = false);

}  // namespace pellbox

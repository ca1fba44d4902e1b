#pragma once
// Encoding helpers of the key-file formats: base64, a small bounds-checked DER
// reader and writer, decimal text of big numbers, number normalisation and
// the cipher helpers the protected key files use. Every reader throws
// EWireError on malformed input and never reads past its buffer.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/CryptoCommon.h"
#include "crypto/TextEncoding.h"
#include "wire/Wire.h"

namespace pellbox {

namespace keycodec {

using Bytes = std::vector<uint8_t>;

// ---- base64 and hexadecimal: the program's one codec of each ----------------

using pellbox::Base64Decode;
using pellbox::Base64Encode;
using pellbox::Base64EncodeLines;
using pellbox::HexDecode;
using pellbox::HexEncode;

// ---- numbers ----------------------------------------------------------------

// Leading zero bytes removed; a 0x00 put in front when the top bit is set (the
// body of an SSH mpint). Zero gives an empty string.
Bytes Normalize(std::span<const uint8_t> number);
// Leading zero bytes removed.
Bytes StripZeros(std::span<const uint8_t> number);
// Left-padded with zeros to `size` bytes (unchanged when already longer).
Bytes PadLeft(std::span<const uint8_t> number, size_t size);
// Bit length of an unsigned big-endian number.
size_t BitLength(std::span<const uint8_t> number);
// Decimal text of an unsigned big-endian number, and back (digits only;
// nullopt for other characters, empty text or more than maxDigits digits).
std::string ToDecimal(std::span<const uint8_t> number);
std::optional<Bytes> FromDecimal(std::string_view text, size_t maxDigits = 5000);

// ---- DER --------------------------------------------------------------------

namespace der {
constexpr uint8_t INTEGER = 0x02;
constexpr uint8_t BIT_STRING = 0x03;
constexpr uint8_t OCTET_STRING = 0x04;
constexpr uint8_t NULL_TAG = 0x05;
constexpr uint8_t OID = 0x06;
constexpr uint8_t SEQUENCE = 0x30;
constexpr uint8_t CONTEXT0 = 0xA0;
constexpr uint8_t CONTEXT1 = 0xA1;
}  // namespace der

class TDERReader {
public:
    explicit TDERReader(std::span<const uint8_t> data) : FData(data) {}

    bool AtEnd() const { return FPos == FData.size(); }
    // Tag of the next element; throws at the end.
    uint8_t PeekTag() const;
    // The contents of the next element, which must carry `tag`.
    std::span<const uint8_t> ReadElement(uint8_t tag);
    // A reader over the contents of the next SEQUENCE (or other constructed tag).
    TDERReader ReadSequence(uint8_t tag = der::SEQUENCE);
    // A non-negative INTEGER as big-endian magnitude without leading zeros.
    Bytes ReadUnsigned();
    // An INTEGER that must fit 32 bits and be non-negative.
    uint32_t ReadSmall();
    // An OBJECT IDENTIFIER in dotted form.
    std::string ReadOID();
    Bytes ReadOctetString();
    // A BIT STRING with no unused bits.
    Bytes ReadBitString();
    void ReadNull();
    // Everything not read yet.
    std::span<const uint8_t> Rest() const { return FData.subspan(FPos); }

private:
    std::span<const uint8_t> FData;
    size_t FPos = 0;
};

// Builders: each returns one complete element.
Bytes Element(uint8_t tag, std::span<const uint8_t> contents);
Bytes Integer(std::span<const uint8_t> magnitude);  // unsigned value, big-endian
Bytes SmallInteger(uint32_t value);
Bytes ObjectId(std::string_view dotted);
Bytes OctetString(std::span<const uint8_t> data);
Bytes BitString(std::span<const uint8_t> data);
Bytes Null();
// Concatenates elements into one constructed element.
Bytes DERSequence(std::initializer_list<std::span<const uint8_t>> parts, uint8_t tag = der::SEQUENCE);

// ---- ciphers of protected key files ------------------------------------------

// Whole-message CBC of the facade; decryption keeps the padding in place.
Bytes CBCEncrypt(TSymmetricAlgorithm algorithm, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                 std::span<const uint8_t> data);
Bytes CBCDecrypt(TSymmetricAlgorithm algorithm, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                 std::span<const uint8_t> data);
// Full-block CFB (as OpenSSL's DES-EDE3-CFB), built on the facade's CBC.
Bytes CFBDecrypt(TSymmetricAlgorithm algorithm, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                 std::span<const uint8_t> data);
// PKCS#5 padding to `block`, and its check (false when malformed; `data`
// unchanged then).
Bytes PadPKCS5(std::span<const uint8_t> data, size_t block);
bool UnpadPKCS5(Bytes& data, size_t block);

// OpenSSL's legacy key derivation (EVP_BytesToKey with MD5, one round).
Bytes DeriveLegacyKey(std::string_view passphrase, std::span<const uint8_t> salt, size_t keyLength);

// Wipes a byte string.
void Wipe(Bytes& data);

}  // namespace keycodec

}  // namespace pellbox

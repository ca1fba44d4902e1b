#pragma once
// The client side's own SSH cryptography, for the in-process test client and
// the session fuzz harness: the RFC 4251 encodings that feed the exchange hash,
// Diffie-Hellman arithmetic, the "ssh-rsa" signature check, key derivation
// (RFC 4253 section 7.2), every cipher and MAC the server offers and zlib
// compression. It calls OpenSSL, Nettle and zlib directly and shares no code
// with crypto/, wire/ or ssh/, so a fault in the engine's packet protection or
// key derivation shows up as a failed exchange instead of cancelling out.
//
// Where the libraries differ from the engine's choice, the other library is
// used: AES-GCM and ChaCha20 come from Nettle, the HMACs from OpenSSL's
// one-shot HMAC, the block modes (CBC, CTR) are written here over raw block
// functions, and IDEA (in neither library as installed) is written here from
// its published definition and checked against the published vectors.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellbox::peer {

namespace detail {
class TCipherState;
}

using TBytes = std::vector<uint8_t>;

class EPeerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- Encodings (RFC 4251 section 5) --------------------------------------------

void AppendByte(TBytes& out, uint8_t v);
void AppendUInt32(TBytes& out, uint32_t v);
void AppendString(TBytes& out, std::span<const uint8_t> s);
void AppendString(TBytes& out, std::string_view s);
void AppendBoolean(TBytes& out, bool v);
// mpint of a non-negative number given as big-endian magnitude: leading zero
// bytes dropped, one zero byte put in front when the top bit is set.
void AppendMPInt(TBytes& out, std::span<const uint8_t> magnitude);
uint32_t LoadUInt32(const uint8_t* p);
void StoreUInt32(uint8_t* p, uint32_t v);

// Reads the same encodings; every short or over-long field throws EPeerError.
class TPeerReader {
public:
    explicit TPeerReader(std::span<const uint8_t> data) : FData(data) {}
    uint8_t ReadByte();
    uint32_t ReadUInt32();
    bool ReadBoolean() { return ReadByte() != 0; }
    std::span<const uint8_t> ReadBytes(size_t n);
    TBytes ReadString();
    std::string ReadText();
    // The magnitude of a non-negative mpint (negative ones throw).
    TBytes ReadMPInt();
    bool AtEnd() const { return FPos == FData.size(); }
    size_t Left() const { return FData.size() - FPos; }

private:
    std::span<const uint8_t> FData;
    size_t FPos = 0;
};

// ---- Hashes, key derivation -----------------------------------------------------

// hash: "SHA1", "SHA256", "SHA384", "SHA512" (OpenSSL EVP names).
TBytes Digest(std::string_view hash, std::span<const uint8_t> data);
// RFC 4253 section 7.2: K1 = HASH(K || H || letter || session_id), then
// K(n+1) = HASH(K || H || K1 || ... || Kn) until `length` bytes; kMpint is K
// already encoded as mpint (with its length field).
TBytes DeriveKey(std::string_view hash, std::span<const uint8_t> kMpint, std::span<const uint8_t> h, char letter,
                 std::span<const uint8_t> sessionId, size_t length);

// ---- Diffie-Hellman and the host-key signature -----------------------------------

// The fixed groups: "diffie-hellman-group1-sha1" (RFC 2409 Oakley group 2),
// "diffie-hellman-group14-sha1" and "diffie-hellman-group14-sha256" (RFC 3526
// group 14), "diffie-hellman-group16-sha512" and "diffie-hellman-group18-sha512"
// (RFC 3526 groups 16 and 18), generator 2; numbers as big-endian magnitudes.
// Throws for any other name.
void FixedGroup(std::string_view kexName, TBytes& p, TBytes& g);
// base^exponent mod modulus, all big-endian magnitudes.
TBytes ModPow(std::span<const uint8_t> base, std::span<const uint8_t> exponent, std::span<const uint8_t> modulus);
// True when signatureBlob is a valid signature named signatureName over h by
// the "ssh-rsa" key in hostKeyBlob: RSASSA-PKCS1-v1_5 with SHA-1 for
// "ssh-rsa", SHA-256 for "rsa-sha2-256", SHA-512 for "rsa-sha2-512" (RFC 8332).
bool VerifySSHRSA(std::span<const uint8_t> hostKeyBlob, std::span<const uint8_t> signatureBlob,
                  std::span<const uint8_t> h, std::string_view signatureName = "ssh-rsa");

// One ephemeral key of an elliptic-curve exchange: "X25519" (RFC 7748 via
// libcrypto's X25519) or a NIST curve by libcrypto group name ("prime256v1",
// "secp384r1", "secp521r1"; points uncompressed).
class TPeerECDH {
public:
    explicit TPeerECDH(std::string_view curve);
    ~TPeerECDH();
    TPeerECDH(const TPeerECDH&) = delete;
    TPeerECDH& operator=(const TPeerECDH&) = delete;
    const TBytes& Public() const { return FPublic; }
    // The shared secret with the other side's public value (X25519: 32 bytes;
    // NIST: the x coordinate, field length). Throws EPeerError on failure.
    TBytes Agree(std::span<const uint8_t> otherPublic) const;

private:
    std::string FCurve;
    void* FKey = nullptr;  // EVP_PKEY
    TBytes FPublic;
};

// ---- Algorithm tables of the peer -----------------------------------------------

enum class TPeerCipherMode { None, CBC, CTR, Stream, GCM, ChaCha };
enum class TPeerBlock { None, AES, TripleDES, DES, Blowfish, Twofish, Serpent, IDEA, CAST128, RC4, ChaCha20 };

struct TPeerCipherInfo {
    std::string_view Name;
    TPeerBlock Block;
    TPeerCipherMode Mode;
    size_t KeySize;
    size_t IVSize;   // also the block size that aligns packets (at least 8)
    size_t Skip;     // RC4 keystream bytes dropped (RFC 4345)
    bool OpenSSHForm;  // GCM: counter from the IV (RFC 5647); ChaCha20: OpenSSH's tag
};

enum class TPeerMacKind { None, HMAC, UMAC, AEAD };

struct TPeerMacInfo {
    std::string_view Name;
    TPeerMacKind Kind;
    std::string_view Hash;  // HMAC: EVP digest name
    size_t KeySize;
    size_t OutSize;
};

struct TPeerKexInfo {
    std::string_view Name;
    std::string_view Hash;   // exchange hash and key derivation
    bool GroupExchange;
    std::string_view Curve;  // elliptic-curve methods: TPeerECDH's curve name; empty for DH
};

const TPeerCipherInfo* FindPeerCipher(std::string_view name);
const TPeerMacInfo* FindPeerMac(std::string_view name);
const TPeerKexInfo* FindPeerKex(std::string_view name);
std::span<const TPeerCipherInfo> PeerCiphers();
std::span<const TPeerMacInfo> PeerMacs();

// The algorithms of one exchange, by wire name.
struct TPeerChoice {
    std::string Kex, HostKey, CipherCS, CipherSC, MacCS, MacSC, CompCS, CompSC;
};

// Client-side negotiation (RFC 4253 section 7.1) over the first eight name
// lists of both KEXINIT messages: per family the first client name that the
// server lists too. With an AEAD cipher the direction's MAC is the cipher's
// own tag; a MAC that names an AEAD tag ("aes128-gcm", "aes256-gcm",
// "chacha20-poly1305@openssh.com") brings its cipher ("aes128-gcm",
// "aes256-gcm", "chacha20-poly1305"), as this server pairs them. False with
// error set when a family has no common name.
bool NegotiatePeer(const std::array<std::string, 8>& client, const std::array<std::string, 8>& server,
                   TPeerChoice& choice, std::string& error);
std::vector<std::string> SplitNames(std::string_view list);

// ---- Packet protection, one direction ------------------------------------------

class TPeerPacketCrypto {
public:
    // cipher and mac are wire names; mac is ignored for AEAD ciphers. Throws
    // EPeerError for unknown names or wrong key sizes.
    TPeerPacketCrypto(std::string_view cipher, std::string_view mac, std::span<const uint8_t> key,
                      std::span<const uint8_t> iv, std::span<const uint8_t> macKey);
    ~TPeerPacketCrypto();
    TPeerPacketCrypto(const TPeerPacketCrypto&) = delete;
    TPeerPacketCrypto& operator=(const TPeerPacketCrypto&) = delete;

    bool IsAEAD() const;
    // Alignment unit: the larger of 8 and the cipher's block size.
    size_t Unit() const { return FUnit; }
    // First read of a packet: 4 bytes for AEAD ciphers, the unit otherwise.
    size_t FirstBlockSize() const { return IsAEAD() ? 4 : FUnit; }
    size_t MacLength() const { return FMacLength; }

    // packet holds packetLen bytes (length field first); encrypts in place and
    // writes MacLength() bytes of MAC or tag at packet + packetLen.
    void Seal(uint8_t* packet, size_t packetLen, uint32_t sequenceNumber);
    // Makes the FirstBlockSize() bytes at block readable.
    void OpenFirstBlock(uint8_t* block, uint32_t sequenceNumber);
    // packet holds packetLen bytes (first block opened) and the MAC or tag;
    // decrypts the rest in place. False when the MAC or tag does not match.
    bool OpenRest(uint8_t* packet, size_t packetLen, uint32_t sequenceNumber);

private:
    void ComputeMac(const uint8_t* packet, size_t packetLen, uint32_t sequenceNumber, uint8_t* out) const;

    const TPeerCipherInfo* FCipher;
    const TPeerMacInfo* FMac;
    size_t FUnit = 8;
    size_t FMacLength = 0;
    TBytes FMacKey;
    std::unique_ptr<detail::TCipherState> FState;
};

// ---- Compression ------------------------------------------------------------------

// One zlib stream (RFC 1950) in one direction; every packet is flushed on its own.
class TPeerZlib {
public:
    explicit TPeerZlib(bool deflate, int level = 6);
    ~TPeerZlib();
    TPeerZlib(const TPeerZlib&) = delete;
    TPeerZlib& operator=(const TPeerZlib&) = delete;
    TBytes Compress(std::span<const uint8_t> in);
    // False with error set when the data are not a valid continuation of the
    // stream or would exceed limit bytes.
    bool Decompress(std::span<const uint8_t> in, TBytes& out, size_t limit, std::string& error);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    bool FDeflate;
};

// ---- Raw primitives (exposed for their own known-answer tests) -------------------

// IDEA on one 8-byte block with a 16-byte key.
void IDEAEncryptBlock(std::span<const uint8_t, 16> key, const uint8_t* in, uint8_t* out);
void IDEADecryptBlock(std::span<const uint8_t, 16> key, const uint8_t* in, uint8_t* out);

// Random bytes from OpenSSL's generator.
void RandomBytes(std::span<uint8_t> out);

}  // namespace pellbox::peer

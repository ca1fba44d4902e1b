#pragma once
// The closed set of SSH algorithms this engine knows, in five families (key
// exchange, host key, cipher, MAC, compression). Every algorithm has a fixed
// index (its place in its family's table), a wire name and, where it applies,
// fixed sizes. Sessions store negotiated algorithms as these indices and keep
// one enable flag per index and family.
//
// Also here: the elliptic-curve table used in key blobs, the two fixed
// Diffie-Hellman groups, and the name-list builders for SSH_MSG_KEXINIT.
// The group-exchange primes live in SSHGexPrimes.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellbox {

// ---------------------------------------------------------------------------
// Index types. Plain (unscoped) enums with an int base so that the indices can
// key flag arrays directly; the members carry a family prefix.

enum TSSHKexAlgorithm : int {
    kexDHGroupExchangeSHA1 = 0,
    kexDHGroup1SHA1 = 1,
    kexDHGroup14SHA1 = 2,
    kexDHGroupExchangeSHA256 = 3,
    kexRSA1024SHA1 = 4,
    kexRSA2048SHA256 = 5,
    kexECDHNISTP256 = 6,
    kexECDHNISTP384 = 7,
    kexECDHNISTP521 = 8,
    kexECDHNISTK163 = 9,
    kexECDHNISTP192 = 10,
    kexECDHNISTP224 = 11,
    kexECDHNISTK233 = 12,
    kexECDHNISTB233 = 13,
    kexECDHNISTK283 = 14,
    kexECDHNISTK409 = 15,
    kexECDHNISTB409 = 16,
    kexECDHNISTT571 = 17,
    kexECDHCurve25519 = 18,
    kexCurve25519SHA256LibSSH = 19,
    kexGSSGexSHA1 = 20,
    kexGSSGroup1SHA1 = 21,
    kexGSSGroup14SHA1 = 22,
    // Additions beyond the original table set (RFC 8731, RFC 8268).
    kexCurve25519SHA256 = 23,
    kexDHGroup16SHA512 = 24,
    kexDHGroup18SHA512 = 25,
    kexDHGroup14SHA256 = 26,
};
inline constexpr int kSSHKexAlgorithmCount = 27;

enum TSSHPublicKeyAlgorithm : int {
    pkDSS = 0,
    pkRSA = 1,
    pkX509SignRSA = 2,
    pkX509SignDSS = 3,
    pkSPKISignRSA = 4,
    pkSPKISignDSS = 5,
    pkPGPSignRSA = 6,
    pkPGPSignDSS = 7,
    pkECDSANISTP256 = 8,
    pkECDSANISTP384 = 9,
    pkECDSANISTP521 = 10,
    pkECDSANISTK163 = 11,
    pkECDSANISTP192 = 12,
    pkECDSANISTP224 = 13,
    pkECDSANISTK233 = 14,
    pkECDSANISTB233 = 15,
    pkECDSANISTK283 = 16,
    pkECDSANISTK409 = 17,
    pkECDSANISTB409 = 18,
    pkECDSANISTT571 = 19,
    pkECDSACurve25519 = 20,
    // Additions beyond the original table set: RSA signatures with SHA-2
    // (RFC 8332), served by the same RSA key as "ssh-rsa".
    pkRSASHA256 = 21,
    pkRSASHA512 = 22,
};
inline constexpr int kSSHPublicKeyAlgorithmCount = 23;
// The first EC host-key index; curve c serves host-key index pkECDSAFirst + c.
inline constexpr int kSSHPublicKeyECDSAFirst = pkECDSANISTP256;

enum TSSHEncryptionAlgorithm : int {
    enc3DESCBC = 0,
    encBlowfishCBC = 1,
    encTwofish256CBC = 2,
    encTwofish192CBC = 3,
    encTwofish128CBC = 4,
    encAES256CBC = 5,
    encAES192CBC = 6,
    encAES128CBC = 7,
    encSerpent256CBC = 8,
    encSerpent192CBC = 9,
    encSerpent128CBC = 10,
    encArcfour = 11,
    encIDEACBC = 12,
    encCAST128CBC = 13,
    encNone = 14,
    encDESCBC = 15,
    encAES128CTR = 16,
    encAES192CTR = 17,
    encAES256CTR = 18,
    enc3DESCTR = 19,
    encBlowfishCTR = 20,
    encTwofish128CTR = 21,
    encTwofish192CTR = 22,
    encTwofish256CTR = 23,
    encSerpent128CTR = 24,
    encSerpent192CTR = 25,
    encSerpent256CTR = 26,
    encIDEACTR = 27,
    encCAST128CTR = 28,
    encArcfour128 = 29,
    encArcfour256 = 30,
    encAES128GCM = 31,
    encAES256GCM = 32,
    encAES128GCMOpenSSH = 33,
    encAES256GCMOpenSSH = 34,
    encChaCha20Poly1305 = 35,
    encChaCha20Poly1305OpenSSH = 36,
};
inline constexpr int kSSHEncryptionAlgorithmCount = 37;

enum TSSHMacAlgorithm : int {
    macHMACSHA1 = 0,
    macHMACSHA196 = 1,
    macHMACMD5 = 2,
    macHMACMD596 = 3,
    macNone = 4,
    macHMACRIPEMD160 = 5,
    macHMACRIPEMD = 6,
    macHMACRIPEMD160OpenSSH = 7,
    macHMACSHA256Ext = 8,
    macHMACSHA256Ext96 = 9,
    macUMAC32 = 10,
    macUMAC64 = 11,
    macUMAC96 = 12,
    macUMAC128 = 13,
    macHMACSHA2256 = 14,
    macHMACSHA2512 = 15,
    macAES128GCM = 16,
    macAES256GCM = 17,
    macChaCha20Poly1305 = 18,
};
inline constexpr int kSSHMacAlgorithmCount = 19;

enum TSSHCompressionAlgorithm : int {
    compNone = 0,
    compZLib = 1,
    compZLibOpenSSH = 2,
};
inline constexpr int kSSHCompressionAlgorithmCount = 3;

// Curve indices (the key's CurveID; -1 means no curve).
enum TSSHCurve : int {
    curveNISTP256 = 0,
    curveNISTP384 = 1,
    curveNISTP521 = 2,
    curveNISTK163 = 3,
    curveNISTP192 = 4,
    curveNISTP224 = 5,
    curveNISTK233 = 6,
    curveNISTB233 = 7,
    curveNISTK283 = 8,
    curveNISTK409 = 9,
    curveNISTB409 = 10,
    curveNISTK571 = 11,
    curveCurve25519 = 12,
};
inline constexpr int kSSHCurveCount = 13;

// ---------------------------------------------------------------------------
// Descriptive kinds the tables refer to. The engine maps them onto the
// cryptographic layer's objects.

enum class TSSHHashAlgorithm { None, MD5, SHA1, SHA256, SHA384, SHA512, RIPEMD160 };

// Digest length in bytes (0 for None).
size_t SSHHashSize(TSSHHashAlgorithm hash);

enum class TSSHKexMethod {
    DHGroupExchange,  // RFC 4419
    DHFixedGroup,     // RFC 4253 group1 / group14
    RSA,              // RFC 4432
    ECDH,             // RFC 5656
    Curve25519,       // RFC 8731
    GSS,              // RFC 4462
};

enum class TSSHCipherPrimitive { None, DES, TripleDES, Blowfish, Twofish, AES, Serpent, RC4, IDEA, CAST128, ChaCha20 };

enum class TSSHCipherMode {
    None,           // "none"
    CBC,            // cipher block chaining
    CTR,            // whole block as one big-endian counter (RFC 4344)
    Stream,         // RC4
    GCM,            // AES-GCM, 16-byte tag
    ChaCha20Poly1305,
};

enum class TSSHMacKind { None, HMAC, UMAC, AEAD };

// The fixed group of a DHFixedGroup method (MODP16 and MODP18: RFC 3526's
// 4096-bit and 8192-bit groups, for RFC 8268).
enum class TSSHFixedGroup { None, Oakley2, MODP14, MODP16, MODP18 };

// ---------------------------------------------------------------------------
// Table rows.

struct TSSHKexInfo {
    std::string_view Name;
    TSSHHashAlgorithm Hash;  // exchange hash and key-derivation hash
    TSSHKexMethod Method;
    TSSHFixedGroup Group;    // DHFixedGroup only
    int Curve;               // ECDH: curve index; otherwise -1
    bool DefaultEnabled;
};

struct TSSHPublicKeyInfo {
    std::string_view Name;
    int Curve;  // EC entries: curve index; otherwise -1
};

struct TSSHEncryptionInfo {
    std::string_view Name;
    TSSHCipherPrimitive Primitive;
    TSSHCipherMode Mode;
    uint32_t KeySize;      // key bytes produced by key derivation
    uint32_t IVSize;       // IV bytes produced by key derivation; also the block size
    uint32_t SkipKeystream;  // RC4: keystream bytes discarded after keying
    uint32_t TagSize;      // AEAD tag bytes, 0 for the others
    bool OpenSSHPoly1305;  // ChaCha20-Poly1305 tag computed the OpenSSH way
};

struct TSSHMacInfo {
    std::string_view Name;
    TSSHMacKind Kind;
    TSSHHashAlgorithm Hash;  // HMAC only
    uint32_t KeySize;        // key bytes produced by key derivation
    uint32_t OutSize;        // MAC bytes sent after a packet
};

struct TSSHCompressionInfo {
    std::string_view Name;
};

struct TSSHCurveInfo {
    std::string_view Name;          // as written in key blobs ("nistp256")
    std::string_view OID;           // dotted object identifier of the named curve
    uint32_t FieldBytes;            // length of one point coordinate in bytes
    uint32_t Bits;                  // field size in bits
    TSSHHashAlgorithm SignatureHash;  // hash of host-key signatures on this curve
};

// Tables indexed by the algorithm index.
extern const std::array<TSSHKexInfo, kSSHKexAlgorithmCount> kSSHKexAlgorithms;
extern const std::array<TSSHPublicKeyInfo, kSSHPublicKeyAlgorithmCount> kSSHPublicKeyAlgorithms;
extern const std::array<TSSHEncryptionInfo, kSSHEncryptionAlgorithmCount> kSSHEncryptionAlgorithms;
extern const std::array<TSSHMacInfo, kSSHMacAlgorithmCount> kSSHMacAlgorithms;
extern const std::array<TSSHCompressionInfo, kSSHCompressionAlgorithmCount> kSSHCompressionAlgorithms;
extern const std::array<TSSHCurveInfo, kSSHCurveCount> kSSHCurves;

// ---------------------------------------------------------------------------
// Per-family enable flags of one session.

using TSSHKexFlags = std::array<bool, kSSHKexAlgorithmCount>;
using TSSHPublicKeyFlags = std::array<bool, kSSHPublicKeyAlgorithmCount>;
using TSSHEncryptionFlags = std::array<bool, kSSHEncryptionAlgorithmCount>;
using TSSHMacFlags = std::array<bool, kSSHMacAlgorithmCount>;
using TSSHCompressionFlags = std::array<bool, kSSHCompressionAlgorithmCount>;

// Rows of the tables whose vendor name is lost keep their place (the indices
// are fixed) under this stand-in, which is no real algorithm's name. Such a
// row is never offered and never negotiated: the stand-in never goes on the
// wire, and a peer that names it gets nothing.
inline constexpr std::string_view kSSHStandInName = "user@example.com";
bool IsStandInMac(int index);

// Defaults of a server session: the key exchanges the server carries out on
// (0 to 3, the elliptic-curve methods on P-256, P-384 and P-521, both
// Curve25519 names and the RFC 8268 groups) and the rest off; every host-key,
// cipher, MAC and compression algorithm on, except the MAC rows under the
// stand-in name.
TSSHKexFlags DefaultKexFlags();
TSSHPublicKeyFlags DefaultPublicKeyFlags();
TSSHEncryptionFlags DefaultEncryptionFlags();
TSSHMacFlags DefaultMacFlags();
TSSHCompressionFlags DefaultCompressionFlags();

// ---------------------------------------------------------------------------
// Name lookup: exact, case-sensitive; the first equal entry wins.

std::optional<TSSHKexAlgorithm> FindKexAlgorithm(std::string_view name);
std::optional<TSSHPublicKeyAlgorithm> FindPublicKeyAlgorithm(std::string_view name);
std::optional<TSSHEncryptionAlgorithm> FindEncryptionAlgorithm(std::string_view name);
std::optional<TSSHMacAlgorithm> FindMacAlgorithm(std::string_view name);
std::optional<TSSHCompressionAlgorithm> FindCompressionAlgorithm(std::string_view name);
// Curve by its blob name ("nistp256"); nullopt when unknown.
std::optional<TSSHCurve> FindCurve(std::string_view curveName);
// Curve by its dotted object identifier; nullopt when unknown.
std::optional<TSSHCurve> FindCurveByOID(std::string_view oid);

// ---------------------------------------------------------------------------
// Size and name queries (an index outside the table gives 0 or an empty name).

uint32_t CipherKeySize(int cipher);
uint32_t CipherIVSize(int cipher);
// Packet alignment of a cipher: its block size, at least 8.
uint32_t CipherBlockSize(int cipher);
bool CipherIsAEAD(int cipher);
uint32_t MacKeySize(int mac);
uint32_t MacOutSize(int mac);
std::string_view CurveName(int curve);
// "ecdsa-sha2-" + curve name, or empty for an unknown curve.
std::string ECDSAAlgorithmName(int curve);
// Curve index -> host-key index / key-exchange index.
inline int CurvePublicKeyAlgorithm(int curve) { return pkECDSANISTP256 + curve; }
inline int CurveKexAlgorithm(int curve) { return kexECDHNISTP256 + curve; }
// The AEAD pseudo-MAC that goes with an AEAD cipher, or nullopt.
std::optional<TSSHMacAlgorithm> AEADMacForCipher(TSSHEncryptionAlgorithm cipher);

// ---------------------------------------------------------------------------
// Server name-lists for SSH_MSG_KEXINIT. The *NameList functions return the
// comma-joined text; the Build* functions return it as an SSH string (uint32
// length, then the bytes). Names are the enabled ones in ascending index order,
// except that the key-exchange list puts the stronger methods first (see
// kSSHKexOfferOrder) and the host-key list puts "rsa-sha2-512" and
// "rsa-sha2-256" right before "ssh-rsa". Negotiation itself follows the
// client's order.

// Tells whether a stored key can serve a host-key algorithm (see
// SSHKeyStorage.h: HostKeyAvailable).
using TSSHHostKeyAvailability = std::function<bool(TSSHPublicKeyAlgorithm)>;

// Key exchanges listed first, in this order, when enabled; every other enabled
// method follows in ascending index order.
extern const std::array<TSSHKexAlgorithm, 12> kSSHKexOfferOrder;

std::string KexNameList(const TSSHKexFlags& flags);
// Only enabled algorithms for which `available` answers true are listed.
std::string PublicKeyNameList(const TSSHPublicKeyFlags& flags, const TSSHHostKeyAvailability& available);
std::string EncryptionNameList(const TSSHEncryptionFlags& flags);
// Stand-in rows are left out whatever their flags say.
std::string MacNameList(const TSSHMacFlags& flags);
// Descending index order when forceCompression is set.
std::string CompressionNameList(const TSSHCompressionFlags& flags, bool forceCompression);

std::vector<uint8_t> BuildKexNameList(const TSSHKexFlags& flags);
std::vector<uint8_t> BuildPublicKeyNameList(const TSSHPublicKeyFlags& flags,
                                            const TSSHHostKeyAvailability& available);
// Client-to-server and server-to-client lists are identical.
std::vector<uint8_t> BuildEncryptionNameList(const TSSHEncryptionFlags& flags);
std::vector<uint8_t> BuildMacNameList(const TSSHMacFlags& flags);
std::vector<uint8_t> BuildCompressionNameList(const TSSHCompressionFlags& flags, bool forceCompression);
// The language lists are always empty: an SSH string of length 0.
std::vector<uint8_t> BuildLanguageNameList();

// ---------------------------------------------------------------------------
// Fixed Diffie-Hellman groups (generator 2 for both).

// 1024-bit MODP group of RFC 2409 (Oakley group 2), hexadecimal text.
extern const std::string_view kSSHOakleyGroup2PrimeHex;
// 2048-bit MODP group 14 of RFC 3526, hexadecimal text.
extern const std::string_view kSSHMODPGroup14PrimeHex;
// 4096-bit group 16 and 8192-bit group 18 of RFC 3526, hexadecimal text.
extern const std::string_view kSSHMODPGroup16PrimeHex;
extern const std::string_view kSSHMODPGroup18PrimeHex;
inline constexpr uint32_t kSSHFixedGroupGenerator = 2;

// Hex text of a fixed group's prime; empty for TSSHFixedGroup::None.
std::string_view FixedGroupPrimeHex(TSSHFixedGroup group);


}  // namespace pellbox

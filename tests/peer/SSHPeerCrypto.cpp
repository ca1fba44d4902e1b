/*
 * Provides the SSH cryptography of one side of a connection: wire encodings and a bounds-checked
 * reader, hashing and key derivation, finite-field and elliptic-curve key agreement, RSA host-key
 * signature checks, algorithm tables with name negotiation, and per-direction packet protection
 * and zlib compression. Typical flow: NegotiatePeer picks names from the two KEXINIT-style lists,
 * DeriveKey stretches the exchange result into keys, and one TPeerPacketCrypto per direction is
 * built from a cipher name, a MAC name and those keys. Outgoing packets go through Seal; incoming
 * ones go through OpenFirstBlock and then OpenRest, in that order, once per packet. Cipher modes
 * are TCipherState subclasses over TBlockFn block functions, which come from Nettle or from the
 * local IDEA code. Failures are thrown as EPeerError.
 */
#include "tests/peer/SSHPeerCrypto.h"

#include <nettle/arcfour.h>
#include <nettle/blowfish.h>
#include <nettle/chacha.h>
#include <nettle/des.h>
#include <nettle/gcm.h>
#include <nettle/nettle-meta.h>
#include <nettle/umac.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace pellbox::peer {

// ---- Encodings -------------------------------------------------------------------------

void AppendByte(TBytes& out, uint8_t v) { out.push_back(v); }

// Big-endian, most significant byte first: 0x01020304 is appended as 01 02 03 04.
void AppendUInt32(TBytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// SSH string form: a 4-byte length, then the raw bytes, with no terminator. An empty span appends
// just 00 00 00 00.
void AppendString(TBytes& out, std::span<const uint8_t> s) {
    AppendUInt32(out, uint32_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

void AppendString(TBytes& out, std::string_view s) {
    AppendString(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

void AppendBoolean(TBytes& out, bool v) { out.push_back(v ? 1 : 0); }

// The input is an unsigned big-endian magnitude. Leading zero bytes are dropped, and a zero byte
// is prepended when the top bit is set so the value is not read as negative. Example: {00,80,01}
// gives digits {80,01}, pad is true, and the output is 00 00 00 03 00 80 01. An empty or all-zero
// magnitude writes a bare length of 0, which is how SSH encodes zero.
void AppendMPInt(TBytes& out, std::span<const uint8_t> magnitude) {
    size_t first = 0;
    while (first < magnitude.size() && magnitude[first] == 0) ++first;
    const auto digits = magnitude.subspan(first);
    const bool pad = !digits.empty() && (digits[0] & 0x80) != 0;
    AppendUInt32(out, uint32_t(digits.size() + (pad ? 1 : 0)));
    if (pad) out.push_back(0);
    out.insert(out.end(), digits.begin(), digits.end());
}

// Reads 4 bytes big-endian. The caller must guarantee that 4 bytes are readable at p.
uint32_t LoadUInt32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void StoreUInt32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// An empty reader throws from ReadBytes, so indexing [0] is reached only when one byte exists.
uint8_t TPeerReader::ReadByte() { return ReadBytes(1)[0]; }

uint32_t TPeerReader::ReadUInt32() { return LoadUInt32(ReadBytes(4).data()); }

// The bounds check comes before slicing, so a throw leaves FPos unchanged. The returned span views
// FData and lives only as long as that buffer does.
std::span<const uint8_t> TPeerReader::ReadBytes(size_t n) {
    if (n > Left()) throw EPeerError("peer reader: field runs past the message end");
    auto s = FData.subspan(FPos, n);
    FPos += n;
    return s;
}

// The length prefix is checked against the remaining bytes before any copy, so a bogus length such
// as 0xFFFFFFFF throws instead of allocating.
TBytes TPeerReader::ReadString() {
    const uint32_t n = ReadUInt32();
    auto s = ReadBytes(n);
    return TBytes(s.begin(), s.end());
}

std::string TPeerReader::ReadText() {
    const auto b = ReadString();
    return std::string(b.begin(), b.end());
}

// The inverse of AppendMPInt: a leading 1 bit is rejected, and leading zeros are stripped.
// Example: 00 00 00 02 00 80 returns {80}. A zero-length mpint returns an empty vector.
TBytes TPeerReader::ReadMPInt() {
    TBytes b = ReadString();
    if (!b.empty() && (b[0] & 0x80) != 0) throw EPeerError("peer reader: negative mpint");
    size_t first = 0;
    while (first < b.size() && b[first] == 0) ++first;
    return TBytes(b.begin() + long(first), b.end());
}

// ---- Hashes and key derivation --------------------------------------------------------

TBytes Digest(std::string_view hash, std::span<const uint8_t> data) {
    // The hash is looked up by its OpenSSL name, such as "SHA256" from kKex. The buffer is sized
    // to the digest size and then trimmed to the length actually written.
    const std::string name(hash);
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    if (!md) throw EPeerError("peer: unknown digest " + name);
    TBytes out(size_t(EVP_MD_get_size(md)));
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
        throw EPeerError("peer: digest failed");
    out.resize(len);
    return out;
}

// Key stretching per the SSH rule: K1 = HASH(K || H || letter || session_id), and each further
// block is HASH(K || H || everything so far). The result is truncated to length. kMpint is
// appended exactly as given, so the caller passes the already encoded mpint. Example: with SHA1
// and length 40, the first digest gives 20 bytes, one loop pass adds 20 more, and resize keeps 40.
// A length of 0 returns empty without hashing.
TBytes DeriveKey(std::string_view hash, std::span<const uint8_t> kMpint, std::span<const uint8_t> h, char letter,
                 std::span<const uint8_t> sessionId, size_t length) {
    TBytes key;
    if (length == 0) return key;
    TBytes in(kMpint.begin(), kMpint.end());
    in.insert(in.end(), h.begin(), h.end());
    in.push_back(uint8_t(letter));
    in.insert(in.end(), sessionId.begin(), sessionId.end());
    key = Digest(hash, in);
    while (key.size() < length) {
        TBytes more(kMpint.begin(), kMpint.end());
        more.insert(more.end(), h.begin(), h.end());
        more.insert(more.end(), key.begin(), key.end());
        const TBytes next = Digest(hash, more);
        key.insert(key.end(), next.begin(), next.end());
    }
    key.resize(length);
    return key;
}

// ---- Big numbers and RSA --------------------------------------------------------------

namespace {

// Deleter so TBN owns a BIGNUM and frees it on every exit path, including throws.
struct TBNFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using TBN = std::unique_ptr<BIGNUM, TBNFree>;

// Big-endian unsigned bytes to BIGNUM. An empty span yields zero.
TBN ToBN(std::span<const uint8_t> bytes) {
    TBN b(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr));
    if (!b) throw EPeerError("peer: BN_bin2bn failed");
    return b;
}

// Minimal big-endian bytes with no sign byte. Zero gives an empty vector, which AppendMPInt turns
// into a zero mpint.
TBytes FromBN(const BIGNUM* b) {
    TBytes out(size_t(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

}  // namespace

// Fills p with the well-known fixed prime that the key-exchange name implies, as a minimal
// big-endian magnitude, and sets the generator to 2. The group-exchange names and the curve names
// are not handled here and throw.
void FixedGroup(std::string_view kexName, TBytes& p, TBytes& g) {
    TBN prime(BN_new());
    if (kexName == "diffie-hellman-group1-sha1")
        BN_get_rfc2409_prime_1024(prime.get());
    else if (kexName == "diffie-hellman-group14-sha1" || kexName == "diffie-hellman-group14-sha256")
        BN_get_rfc3526_prime_2048(prime.get());
    else if (kexName == "diffie-hellman-group16-sha512")
        BN_get_rfc3526_prime_4096(prime.get());
    else if (kexName == "diffie-hellman-group18-sha512")
        BN_get_rfc3526_prime_8192(prime.get());
    else
        throw EPeerError("peer: no fixed group for " + std::string(kexName));
    p = FromBN(prime.get());
    g = {2};
}

// Computes base^exponent mod modulus and returns a minimal big-endian magnitude; a zero result
// comes back empty. A zero modulus is rejected before BN_mod_exp is called. Serves both for the
// public value g^x mod p and for the shared secret f^x mod p.
TBytes ModPow(std::span<const uint8_t> base, std::span<const uint8_t> exponent, std::span<const uint8_t> modulus) {
    TBN b = ToBN(base), e = ToBN(exponent), m = ToBN(modulus), r(BN_new());
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    if (!r || !ctx || BN_is_zero(m.get()) || BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx.get()) != 1)
        throw EPeerError("peer: modular exponentiation failed");
    return FromBN(r.get());
}

// Maps the signature name to its digest; an unknown name returns false. The host key blob is
// parsed as string "ssh-rsa", mpint e, mpint n, in that order, and the signature blob as the name,
// then the raw signature string. Name mismatches return false, but truncated or malformed blobs
// throw from TPeerReader rather than returning false.
bool VerifySSHRSA(std::span<const uint8_t> hostKeyBlob, std::span<const uint8_t> signatureBlob,
                  std::span<const uint8_t> h, std::string_view signatureName) {
    const EVP_MD* digest = signatureName == "ssh-rsa"        ? EVP_sha1()
                           : signatureName == "rsa-sha2-256" ? EVP_sha256()
                           : signatureName == "rsa-sha2-512" ? EVP_sha512()
                                                             : nullptr;
    if (!digest) return false;
    TPeerReader kr(hostKeyBlob);
    if (kr.ReadText() != "ssh-rsa") return false;
    const TBytes e = kr.ReadMPInt(), n = kr.ReadMPInt();
    TPeerReader sr(signatureBlob);
    if (sr.ReadText() != signatureName) return false;
    const TBytes sig = sr.ReadString();

    // n and e become an OpenSSL public key through a parameter list, so the RSA key is built
    // without the deprecated RSA structure.
    TBN bn = ToBN(n), be = ToBN(e);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
        throw EPeerError("peer: RSA parameters");
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
        EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        throw EPeerError("peer: RSA key");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, digest, nullptr, key.get()) != 1)
        throw EPeerError("peer: RSA verify setup");
    // h is the message, not a precomputed hash: EVP_DigestVerify hashes it with the chosen digest
    // before checking the PKCS#1 signature.
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(), h.data(), h.size()) == 1;
}

// ---- Elliptic-curve exchange -------------------------------------------------------

TPeerECDH::TPeerECDH(std::string_view curve) : FCurve(curve) {
    // FCurve is either "X25519" or an OpenSSL group name such as "prime256v1" from kKex. FKey owns
    // the generated private key until the destructor frees it.
    EVP_PKEY* key = nullptr;
    if (FCurve == "X25519") {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
        if (!key) throw EPeerError("peer: X25519 key generation");
        FKey = key;
        // An X25519 public value is exactly the raw 32 bytes, with no point prefix.
        FPublic.resize(32);
        size_t len = FPublic.size();
        if (EVP_PKEY_get_raw_public_key(key, FPublic.data(), &len) != 1 || len != 32)
            throw EPeerError("peer: X25519 public value");
        return;
    }
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", FCurve.c_str());
    if (!key) throw EPeerError("peer: EC key generation on " + FCurve);
    FKey = key;
    // The uncompressed point through the EC_POINT layer, not the provider's encoding.
    size_t len = 0;
    // The first call only asks for the size, and the second fills the buffer.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) != 1)
        throw EPeerError("peer: EC public point");
    FPublic.resize(len);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, FPublic.data(), FPublic.size(), &len) != 1 ||
        FPublic.empty() || FPublic[0] != 0x04)
        throw EPeerError("peer: EC public point is not uncompressed");
}

// FKey is held untyped and is cast back to the OpenSSL key type for freeing.
TPeerECDH::~TPeerECDH() { EVP_PKEY_free(static_cast<EVP_PKEY*>(FKey)); }

// Loads the other side's public value as a key of the same type: raw 32 bytes for X25519, or the
// group name plus the octet-encoded point for the EC curves. It then derives the shared secret
// with the own private key. Any load failure on either path ends in the same throw.
TBytes TPeerECDH::Agree(std::span<const uint8_t> otherPublic) const {
    EVP_PKEY* other = nullptr;
    if (FCurve == "X25519") {
        other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, otherPublic.data(), otherPublic.size());
    } else {
        std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
        if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, FCurve.c_str(), 0) != 1 ||
            OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, otherPublic.data(),
                                             otherPublic.size()) != 1)
            throw EPeerError("peer: EC parameters");
        std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                       OSSL_PARAM_free);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
            EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
        if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
            EVP_PKEY_fromdata(pctx.get(), &other, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
            other = nullptr;
    }
    if (!other) throw EPeerError("peer: the other side's public value does not load");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> otherKey(other, EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(FKey), nullptr), EVP_PKEY_CTX_free);
    // As with the public point, the first derive call only reports the secret length.
    size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        throw EPeerError("peer: key agreement");
    TBytes secret(len);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) throw EPeerError("peer: key agreement");
    secret.resize(len);
    return secret;
}

// ---- Tables -------------------------------------------------------------------------------

namespace {

using B = TPeerBlock;
using M = TPeerCipherMode;

// Columns in order: name, block function, mode, key size, IV size, bytes of keystream to skip, and
// whether the "@openssh.com" behaviour applies. Lookups stop at the first matching name. The
// ChaCha entries take 64 key bytes, which TChaChaState splits into two 32-byte keys; for stream
// and ChaCha entries the IV size only affects the first-block unit in TPeerPacketCrypto.
constexpr TPeerCipherInfo kCiphers[] = {
    {"3des-cbc", B::TripleDES, M::CBC, 24, 8, 0, false},
    {"blowfish-cbc", B::Blowfish, M::CBC, 16, 8, 0, false},
    {"twofish256-cbc", B::Twofish, M::CBC, 32, 16, 0, false},
    {"twofish192-cbc", B::Twofish, M::CBC, 24, 16, 0, false},
    {"twofish128-cbc", B::Twofish, M::CBC, 16, 16, 0, false},
    {"aes256-cbc", B::AES, M::CBC, 32, 16, 0, false},
    {"aes192-cbc", B::AES, M::CBC, 24, 16, 0, false},
    {"aes128-cbc", B::AES, M::CBC, 16, 16, 0, false},
    {"serpent256-cbc", B::Serpent, M::CBC, 32, 16, 0, false},
    {"serpent192-cbc", B::Serpent, M::CBC, 24, 16, 0, false},
    {"serpent128-cbc", B::Serpent, M::CBC, 16, 16, 0, false},
    {"arcfour", B::RC4, M::Stream, 16, 8, 0, false},
    {"idea-cbc", B::IDEA, M::CBC, 16, 8, 0, false},
    {"cast128-cbc", B::CAST128, M::CBC, 16, 8, 0, false},
    {"none", B::None, M::None, 0, 0, 0, false},
    {"des-cbc", B::DES, M::CBC, 8, 8, 0, false},
    {"aes128-ctr", B::AES, M::CTR, 16, 16, 0, false},
    {"aes192-ctr", B::AES, M::CTR, 24, 16, 0, false},
    {"aes256-ctr", B::AES, M::CTR, 32, 16, 0, false},
    {"3des-ctr", B::TripleDES, M::CTR, 24, 8, 0, false},
    {"blowfish-ctr", B::Blowfish, M::CTR, 32, 8, 0, false},  // RFC 4344: 256-bit key
    {"twofish128-ctr", B::Twofish, M::CTR, 16, 16, 0, false},
    {"twofish192-ctr", B::Twofish, M::CTR, 24, 16, 0, false},
    {"twofish256-ctr", B::Twofish, M::CTR, 32, 16, 0, false},
    {"serpent128-ctr", B::Serpent, M::CTR, 16, 16, 0, false},
    {"serpent192-ctr", B::Serpent, M::CTR, 24, 16, 0, false},
    {"serpent256-ctr", B::Serpent, M::CTR, 32, 16, 0, false},
    {"idea-ctr", B::IDEA, M::CTR, 16, 8, 0, false},
    {"cast128-ctr", B::CAST128, M::CTR, 16, 8, 0, false},
    {"arcfour128", B::RC4, M::Stream, 16, 8, 1536, false},
    {"arcfour256", B::RC4, M::Stream, 32, 8, 1536, false},
    {"aes128-gcm", B::AES, M::GCM, 16, 16, 0, false},
    {"aes256-gcm", B::AES, M::GCM, 32, 16, 0, false},
    {"aes128-gcm@openssh.com", B::AES, M::GCM, 16, 16, 0, true},
    {"aes256-gcm@openssh.com", B::AES, M::GCM, 32, 16, 0, true},
    {"chacha20-poly1305", B::ChaCha20, M::ChaCha, 64, 8, 0, false},
    {"chacha20-poly1305@openssh.com", B::ChaCha20, M::ChaCha, 64, 8, 0, true},
};

using K = TPeerMacKind;

// Columns: name, kind, OpenSSL hash name, key size, and output length. The "-96" forms keep the
// full-size key but send only 12 bytes. UMAC entries use a 16-byte key, and the output length
// picks the Nettle variant. AEAD entries exist so negotiation can name a tag; TPeerPacketCrypto
// refuses them as a stand-alone MAC.
constexpr TPeerMacInfo kMacs[] = {
    {"hmac-sha1", K::HMAC, "SHA1", 20, 20},
    {"hmac-sha1-96", K::HMAC, "SHA1", 20, 12},
    {"hmac-md5", K::HMAC, "MD5", 16, 16},
    {"hmac-md5-96", K::HMAC, "MD5", 16, 12},
    {"none", K::None, "", 0, 0},
    {"hmac-ripemd160", K::HMAC, "RIPEMD160", 20, 20},
    {"hmac-ripemd", K::HMAC, "RIPEMD160", 20, 20},
    {"hmac-ripemd160@openssh.com", K::HMAC, "RIPEMD160", 20, 20},
    {"user@example.com", K::HMAC, "SHA256", 32, 32},
    {"umac-32@openssh.com", K::UMAC, "", 16, 4},
    {"umac-64@openssh.com", K::UMAC, "", 16, 8},
    {"umac-96@openssh.com", K::UMAC, "", 16, 12},
    {"umac-128@openssh.com", K::UMAC, "", 16, 16},
    {"hmac-sha2-256", K::HMAC, "SHA256", 32, 32},
    {"hmac-sha2-512", K::HMAC, "SHA512", 64, 64},
    {"aes128-gcm", K::AEAD, "", 16, 16},
    {"aes256-gcm", K::AEAD, "", 16, 16},
    {"chacha20-poly1305@openssh.com", K::AEAD, "", 32, 16},
};

// Columns: name, hash for Digest and DeriveKey, a flag set exactly on the group-exchange names
// (which FixedGroup does not know), and the curve for TPeerECDH. An empty curve means finite-field
// Diffie-Hellman.
constexpr TPeerKexInfo kKex[] = {
    {"diffie-hellman-group-exchange-sha1", "SHA1", true, ""},
    {"diffie-hellman-group1-sha1", "SHA1", false, ""},
    {"diffie-hellman-group14-sha1", "SHA1", false, ""},
    {"diffie-hellman-group-exchange-sha256", "SHA256", true, ""},
    {"diffie-hellman-group14-sha256", "SHA256", false, ""},
    {"diffie-hellman-group16-sha512", "SHA512", false, ""},
    {"diffie-hellman-group18-sha512", "SHA512", false, ""},
    {"curve25519-sha256", "SHA256", false, "X25519"},
    {"curve25519-sha256@libssh.org", "SHA256", false, "X25519"},
    {"ecdh-sha2-nistp256", "SHA256", false, "prime256v1"},
    {"ecdh-sha2-nistp384", "SHA384", false, "secp384r1"},
    {"ecdh-sha2-nistp521", "SHA512", false, "secp521r1"},
};

// A linear scan in table order. The returned pointer points into a static table, so it stays valid
// for the whole program; nullptr means the name is unknown.
template <typename T, size_t N>
const T* FindIn(const T (&table)[N], std::string_view name) {
    for (const auto& entry : table)
        if (entry.Name == name) return &entry;
    return nullptr;
}

}  // namespace

const TPeerCipherInfo* FindPeerCipher(std::string_view name) { return FindIn(kCiphers, name); }
const TPeerMacInfo* FindPeerMac(std::string_view name) { return FindIn(kMacs, name); }
const TPeerKexInfo* FindPeerKex(std::string_view name) { return FindIn(kKex, name); }
// Whole tables in declaration order.
std::span<const TPeerCipherInfo> PeerCiphers() { return kCiphers; }
std::span<const TPeerMacInfo> PeerMacs() { return kMacs; }

// Splits a comma list, trims spaces (not tabs), and drops empty items. The <= bound lets the last
// item, which has no trailing comma, be processed; then start becomes size + 1 and the loop ends.
// Example: "a, b,,c " gives {a, b, c}. An empty list gives an empty vector.
std::vector<std::string> SplitNames(std::string_view list) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view name = list.substr(start, comma - start);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (!name.empty()) names.emplace_back(name);
        start = comma + 1;
    }
    return names;
}

// For each of the eight families, picks the first name in the client's list that the server also
// offers, so client preference wins. Example: client "aes256-ctr,aes128-ctr" and server
// "aes128-ctr,aes256-ctr" give aes256-ctr. choice is written only on success.
bool NegotiatePeer(const std::array<std::string, 8>& client, const std::array<std::string, 8>& server,
                   TPeerChoice& choice, std::string& error) {
    static const char* const families[8] = {"key exchange", "host key", "cipher c2s", "cipher s2c",
                                            "MAC c2s",      "MAC s2c",  "compression c2s", "compression s2c"};
    std::array<std::string, 8> picked;
    for (size_t f = 0; f < 8; ++f) {
        const auto offered = SplitNames(server[f]);
        for (const auto& name : SplitNames(client[f]))
            if (std::find(offered.begin(), offered.end(), name) != offered.end()) {
                picked[f] = name;
                break;
            }
    }
    // AEAD ciphers bring their tag, and an AEAD tag chosen as MAC brings its cipher.
    for (size_t dir = 0; dir < 2; ++dir) {
        std::string& cipher = picked[2 + dir];
        std::string& mac = picked[4 + dir];
        const TPeerCipherInfo* c = FindPeerCipher(cipher);
        if (c && (c->Mode == M::GCM || c->Mode == M::ChaCha)) {
            mac = c->Mode == M::ChaCha ? "chacha20-poly1305@openssh.com" : c->KeySize == 16 ? "aes128-gcm" : "aes256-gcm";
        } else if (mac == "aes128-gcm" || mac == "aes256-gcm") {
            cipher = mac;
        } else if (mac == "chacha20-poly1305@openssh.com") {
            cipher = "chacha20-poly1305";
        }
    }
    for (size_t f = 0; f < 8; ++f) {
        // Without a common client-to-server compression name, that direction stays uncompressed.
        if (picked[f].empty() && f == 6) picked[f] = "none";
        // Every other family, server-to-client compression included, must have a match, and the
        // first empty family sets the error text. Example: "no common cipher c2s algorithm".
        if (picked[f].empty()) {
            error = std::string("no common ") + families[f] + " algorithm";
            return false;
        }
    }
    // The order is the same as the families array.
    choice = {picked[0], picked[1], picked[2], picked[3], picked[4], picked[5], picked[6], picked[7]};
    return true;
}

// ---- IDEA (Lai and Massey; 8 rounds and an output transformation) ----------------------

namespace {

using TIDEAKeys = std::array<uint16_t, 52>;

// Multiplication modulo 2^16 + 1, with 0 standing for 2^16.
uint16_t IdeaMul(uint16_t a, uint16_t b) {
    // Example: IdeaMul(0, 2) works as 65536 * 2 = 131072, and 131072 mod 65537 = 65535.
    const uint64_t x = a ? a : 0x10000u, y = b ? b : 0x10000u;
    return uint16_t(x * y % 0x10001u);  // 2^16 comes out as 0
}

// 0 stands for 65536, which is congruent to -1 and is its own inverse: the result 65536 truncates
// back to 0. An input of 1 returns 1.
uint16_t IdeaInverse(uint16_t a) {
    // a^(p-2) mod p with p = 65537 (Fermat).
    uint64_t result = 1, base = a ? a : 0x10000u;
    for (uint32_t e = 0x10001u - 2; e != 0; e >>= 1) {
        if (e & 1) result = result * base % 0x10001u;
        base = base * base % 0x10001u;
    }
    return uint16_t(result);
}

// The 16-byte key is held as two big-endian 64-bit halves, hi and lo. Each group of eight 16-bit
// subkeys is read left to right, and the whole key is rotated before subkeys 8, 16, …, 48. That
// yields 52 subkeys: six for each of the eight rounds and four for the output step.
TIDEAKeys IdeaEncryptionKeys(std::span<const uint8_t, 16> key) {
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) {
        hi = hi << 8 | key[size_t(i)];
        lo = lo << 8 | key[size_t(i) + 8];
    }
    TIDEAKeys k{};
    for (size_t i = 0; i < 52; ++i) {
        if (i > 0 && i % 8 == 0) {  // the 128-bit key rotated left by 25 bits
            // The rotation crosses the two halves: the top 25 bits of lo move into the bottom of
            // hi, and the top 25 bits of hi move into the bottom of lo.
            const uint64_t h = hi << 25 | lo >> 39, l = lo << 25 | hi >> 39;
            hi = h;
            lo = l;
        }
        const size_t w = i % 8;
        // Words 0..3 come from hi and 4..7 from lo. For example, w = 0 takes hi >> 48, the top 16
        // bits.
        k[i] = uint16_t((w < 4 ? hi >> (48 - 16 * w) : lo >> (48 - 16 * (w - 4))) & 0xFFFF);
    }
    return k;
}

// Runs the schedule backwards. Multiplicative subkeys are replaced by inverses modulo 65537 and
// additive ones by negatives modulo 65536, while the two MA-layer keys of each round are copied as
// is. In the middle rounds the two additive keys trade places (50 - 6r before 49 - 6r) to match
// the x2/x3 swap at the end of each encryption round. neg(0) truncates to 0.
TIDEAKeys IdeaDecryptionKeys(const TIDEAKeys& k) {
    TIDEAKeys d{};
    auto neg = [](uint16_t v) { return uint16_t(0x10000u - v); };
    d[0] = IdeaInverse(k[48]);
    d[1] = neg(k[49]);
    d[2] = neg(k[50]);
    d[3] = IdeaInverse(k[51]);
    for (size_t r = 1; r < 8; ++r) {
        d[6 * r - 2] = k[52 - 6 * r];
        d[6 * r - 1] = k[53 - 6 * r];
        d[6 * r + 0] = IdeaInverse(k[48 - 6 * r]);
        d[6 * r + 1] = neg(k[50 - 6 * r]);
        d[6 * r + 2] = neg(k[49 - 6 * r]);
        d[6 * r + 3] = IdeaInverse(k[51 - 6 * r]);
    }
    d[46] = k[4];
    d[47] = k[5];
    d[48] = IdeaInverse(k[0]);
    d[49] = neg(k[1]);
    d[50] = neg(k[2]);
    d[51] = IdeaInverse(k[3]);
    return d;
}

// Eight rounds with six subkeys each, z[0..5]: key mixing, then the multiply-add layer on x1^x3
// and x2^x4. x2 and x3 are swapped at the end of every round. The same code decrypts when it is
// given IdeaDecryptionKeys.
void IdeaCrypt(const TIDEAKeys& k, const uint8_t* in, uint8_t* out) {
    uint16_t x1 = uint16_t(in[0] << 8 | in[1]), x2 = uint16_t(in[2] << 8 | in[3]);
    uint16_t x3 = uint16_t(in[4] << 8 | in[5]), x4 = uint16_t(in[6] << 8 | in[7]);
    for (size_t r = 0; r < 8; ++r) {
        const uint16_t* z = &k[6 * r];
        x1 = IdeaMul(x1, z[0]);
        x2 = uint16_t(x2 + z[1]);
        x3 = uint16_t(x3 + z[2]);
        x4 = IdeaMul(x4, z[3]);
        const uint16_t t0 = IdeaMul(uint16_t(x1 ^ x3), z[4]);
        const uint16_t t1 = IdeaMul(uint16_t((x2 ^ x4) + t0), z[5]);
        const uint16_t t2 = uint16_t(t0 + t1);
        x1 ^= t1;
        x4 ^= t2;
        const uint16_t a = uint16_t(x2 ^ t2);
        x2 = uint16_t(x3 ^ t1);
        x3 = a;
    }
    // Taking x3 before x2 undoes the swap of the last round before the final four subkeys are
    // applied.
    const uint16_t y[4] = {IdeaMul(x1, k[48]), uint16_t(x3 + k[49]), uint16_t(x2 + k[50]), IdeaMul(x4, k[51])};
    for (int i = 0; i < 4; ++i) {
        out[2 * i] = uint8_t(y[i] >> 8);
        out[2 * i + 1] = uint8_t(y[i]);
    }
}

}  // namespace

// Each call rebuilds the key schedule. TIDEABlock keeps both schedules to avoid that per block.
void IDEAEncryptBlock(std::span<const uint8_t, 16> key, const uint8_t* in, uint8_t* out) {
    IdeaCrypt(IdeaEncryptionKeys(key), in, out);
}

void IDEADecryptBlock(std::span<const uint8_t, 16> key, const uint8_t* in, uint8_t* out) {
    IdeaCrypt(IdeaDecryptionKeys(IdeaEncryptionKeys(key)), in, out);
}

// ---- Raw block functions ----------------------------------------------------------------

namespace {

// A single-block transform. in and out each point to Size() bytes, and the mode classes own one of
// these and call it once per block.
class TBlockFn {
public:
    virtual ~TBlockFn() = default;
    virtual size_t Size() const = 0;
    virtual void Encrypt(const uint8_t* in, uint8_t* out) = 0;
    virtual void Decrypt(const uint8_t* in, uint8_t* out) = 0;
};

// A Nettle cipher described by its meta structure (fixed key size).
class TNettleMetaBlock final : public TBlockFn {
public:
    // Nettle contexts are opaque and sized by context_size, so they are stored in 64-bit words,
    // rounded up: 13 bytes take 2 words. Encryption and decryption get separate contexts because
    // Nettle keys them separately. The key length must equal the cipher's fixed key_size.
    TNettleMetaBlock(const nettle_cipher* c, std::span<const uint8_t> key)
        : FCipher(c), FEnc(Words(c)), FDec(Words(c)) {
        if (key.size() != c->key_size) throw EPeerError("peer: wrong key size for " + std::string(c->name));
        c->set_encrypt_key(FEnc.data(), key.data());
        c->set_decrypt_key(FDec.data(), key.data());
    }
    size_t Size() const override { return FCipher->block_size; }
    // Nettle takes (context, length, destination, source), so out comes before in.
    void Encrypt(const uint8_t* in, uint8_t* out) override { FCipher->encrypt(FEnc.data(), Size(), out, in); }
    void Decrypt(const uint8_t* in, uint8_t* out) override { FCipher->decrypt(FDec.data(), Size(), out, in); }

private:
    static size_t Words(const nettle_cipher* c) { return (c->context_size + 7) / 8; }
    const nettle_cipher* FCipher;
    std::vector<uint64_t> FEnc, FDec;  // context storage, aligned for Nettle's word arrays
};

class TDESBlock final : public TBlockFn {
public:
    // Exactly 8 key bytes.
    explicit TDESBlock(std::span<const uint8_t> key) {
        if (key.size() != DES_KEY_SIZE) throw EPeerError("peer: DES key size");
        des_set_key(&FCtx, key.data());  // weak keys are set up all the same
    }
    size_t Size() const override { return DES_BLOCK_SIZE; }
    void Encrypt(const uint8_t* in, uint8_t* out) override { des_encrypt(&FCtx, DES_BLOCK_SIZE, out, in); }
    void Decrypt(const uint8_t* in, uint8_t* out) override { des_decrypt(&FCtx, DES_BLOCK_SIZE, out, in); }

private:
    des_ctx FCtx{};
};

class TDES3Block final : public TBlockFn {
public:
    // Exactly 24 key bytes, used as three DES keys.
    explicit TDES3Block(std::span<const uint8_t> key) {
        if (key.size() != DES3_KEY_SIZE) throw EPeerError("peer: 3DES key size");
        des3_set_key(&FCtx, key.data());
    }
    size_t Size() const override { return DES3_BLOCK_SIZE; }
    void Encrypt(const uint8_t* in, uint8_t* out) override { des3_encrypt(&FCtx, DES3_BLOCK_SIZE, out, in); }
    void Decrypt(const uint8_t* in, uint8_t* out) override { des3_decrypt(&FCtx, DES3_BLOCK_SIZE, out, in); }

private:
    des3_ctx FCtx{};
};

class TBlowfishBlock final : public TBlockFn {
public:
    // Blowfish takes a variable-length key; the table uses 16 or 32 bytes. Any result other than 1
    // from the key setup throws.
    explicit TBlowfishBlock(std::span<const uint8_t> key) {
        if (blowfish_set_key(&FCtx, key.size(), key.data()) != 1) throw EPeerError("peer: weak Blowfish key");
    }
    size_t Size() const override { return BLOWFISH_BLOCK_SIZE; }
    void Encrypt(const uint8_t* in, uint8_t* out) override { blowfish_encrypt(&FCtx, BLOWFISH_BLOCK_SIZE, out, in); }
    void Decrypt(const uint8_t* in, uint8_t* out) override { blowfish_decrypt(&FCtx, BLOWFISH_BLOCK_SIZE, out, in); }

private:
    blowfish_ctx FCtx{};
};

class TIDEABlock final : public TBlockFn {
public:
    // Both schedules are computed once here, so Encrypt and Decrypt do no key work.
    explicit TIDEABlock(std::span<const uint8_t> key) {
        if (key.size() != 16) throw EPeerError("peer: IDEA key size");
        FEnc = IdeaEncryptionKeys(std::span<const uint8_t, 16>(key.data(), 16));
        FDec = IdeaDecryptionKeys(FEnc);
    }
    size_t Size() const override { return 8; }
    void Encrypt(const uint8_t* in, uint8_t* out) override { IdeaCrypt(FEnc, in, out); }
    void Decrypt(const uint8_t* in, uint8_t* out) override { IdeaCrypt(FDec, in, out); }

private:
    TIDEAKeys FEnc{}, FDec{};
};

// AES, Twofish and Serpent pick their Nettle variant by key length (16, 24 or 32); any other
// length throws. CAST128 goes straight to the fixed-size check in TNettleMetaBlock. RC4, ChaCha20
// and None are not block functions and reach the default throw.
std::unique_ptr<TBlockFn> MakeBlock(TPeerBlock block, std::span<const uint8_t> key) {
    auto meta = [&](const nettle_cipher* c16, const nettle_cipher* c24, const nettle_cipher* c32) {
        const nettle_cipher* c = key.size() == 16 ? c16 : key.size() == 24 ? c24 : key.size() == 32 ? c32 : nullptr;
        if (!c) throw EPeerError("peer: unsupported key size");
        return std::make_unique<TNettleMetaBlock>(c, key);
    };
    switch (block) {
        case B::AES: return meta(&nettle_aes128, &nettle_aes192, &nettle_aes256);
        case B::Twofish: return meta(&nettle_twofish128, &nettle_twofish192, &nettle_twofish256);
        case B::Serpent: return meta(&nettle_serpent128, &nettle_serpent192, &nettle_serpent256);
        case B::CAST128: return std::make_unique<TNettleMetaBlock>(&nettle_cast128, key);
        case B::DES: return std::make_unique<TDESBlock>(key);
        case B::TripleDES: return std::make_unique<TDES3Block>(key);
        case B::Blowfish: return std::make_unique<TBlowfishBlock>(key);
        case B::IDEA: return std::make_unique<TIDEABlock>(key);
        default: throw EPeerError("peer: not a block cipher");
    }
}

// Writes 8 bytes big-endian, filling from the last byte as v shifts right.
void PutUInt64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

// A comparison whose timing does not depend on where the bytes differ, used for every tag and MAC
// check.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

}  // namespace

// ---- Cipher states ----------------------------------------------------------------------

namespace detail {

// The base class is also the complete "none" cipher: Crypt leaves bytes unchanged and IsAEAD is
// false. Subclasses override either Crypt or the three AEAD methods.
class TCipherState {
public:
    virtual ~TCipherState() = default;
    virtual bool IsAEAD() const { return false; }
    // Non-AEAD: continues the stream over n bytes in place.
    virtual void Crypt(uint8_t* /*p*/, size_t /*n*/, bool /*encrypt*/) {}
    // AEAD: a packet of len bytes (length field first) and its 16-byte tag.
    virtual void SealAEAD(uint8_t* /*packet*/, size_t /*len*/, uint32_t /*seq*/, uint8_t* /*tag*/) {}
    // AEAD only: decrypts the 4 length bytes in place so the caller can learn the packet size
    // before the rest arrives.
    virtual void OpenLength(uint8_t* /*first4*/, uint32_t /*seq*/) {}
    virtual bool OpenAEAD(uint8_t* /*packet*/, size_t /*len*/, uint32_t /*seq*/, const uint8_t* /*tag*/) {
        return false;
    }
};

}  // namespace detail

namespace {

using detail::TCipherState;

// FChain holds the previous ciphertext block and starts as the first block of the IV. It persists
// across calls, so successive packets chain into one continuous CBC stream.
class TCBCState final : public TCipherState {
public:
    TCBCState(std::unique_ptr<TBlockFn> block, std::span<const uint8_t> iv) : FBlock(std::move(block)) {
        if (iv.size() < FBlock->Size()) throw EPeerError("peer: CBC IV too short");
        FChain.assign(iv.begin(), iv.begin() + long(FBlock->Size()));
    }
    void Crypt(uint8_t* p, size_t n, bool encrypt) override {
        const size_t bs = FBlock->Size();
        if (n % bs != 0) throw EPeerError("peer: CBC data not a whole number of blocks");
        std::vector<uint8_t> tmp(bs);
        for (size_t off = 0; off < n; off += bs) {
            uint8_t* b = p + off;
            if (encrypt) {
                for (size_t i = 0; i < bs; ++i) tmp[i] = b[i] ^ FChain[i];
                FBlock->Encrypt(tmp.data(), b);
                // The next block chains on the ciphertext just written.
                std::memcpy(FChain.data(), b, bs);
            } else {
                FBlock->Decrypt(b, tmp.data());
                for (size_t i = 0; i < bs; ++i) tmp[i] ^= FChain[i];
                // The ciphertext is saved before b is overwritten, because the work is done in
                // place.
                std::memcpy(FChain.data(), b, bs);
                std::memcpy(b, tmp.data(), bs);
            }
        }
    }

private:
    std::unique_ptr<TBlockFn> FBlock;
    std::vector<uint8_t> FChain;
};

// CTR as RFC 4344 wants it: the whole block is one big-endian counter.
class TCTRState final : public TCipherState {
public:
    // Setting FUsed to the block size forces a fresh keystream block on the first byte. Leftover
    // keystream bytes carry over to the next call, so calls need not be block-aligned.
    TCTRState(std::unique_ptr<TBlockFn> block, std::span<const uint8_t> iv) : FBlock(std::move(block)) {
        if (iv.size() < FBlock->Size()) throw EPeerError("peer: CTR IV too short");
        FCounter.assign(iv.begin(), iv.begin() + long(FBlock->Size()));
        FStream.resize(FBlock->Size());
        FUsed = FStream.size();
    }
    void Crypt(uint8_t* p, size_t n, bool) override {
        for (size_t i = 0; i < n; ++i) {
            if (FUsed == FStream.size()) {
                FBlock->Encrypt(FCounter.data(), FStream.data());
                // The whole block is one big-endian counter with carry: …00 FF becomes …01 00, and
                // all FF wraps to all 00.
                for (size_t k = FCounter.size(); k-- > 0;)
                    if (++FCounter[k] != 0) break;
                FUsed = 0;
            }
            p[i] ^= FStream[FUsed++];
        }
    }

private:
    std::unique_ptr<TBlockFn> FBlock;
    std::vector<uint8_t> FCounter, FStream;
    size_t FUsed;
};

class TRC4State final : public TCipherState {
public:
    // skip keystream bytes are thrown away after keying: 1536 for arcfour128 and arcfour256, none
    // for arcfour. The encrypt flag is ignored because RC4 is symmetric.
    TRC4State(std::span<const uint8_t> key, size_t skip) {
        arcfour_set_key(&FCtx, key.size(), key.data());
        std::vector<uint8_t> drop(skip);
        if (skip) arcfour_crypt(&FCtx, skip, drop.data(), drop.data());
    }
    void Crypt(uint8_t* p, size_t n, bool) override { arcfour_crypt(&FCtx, n, p, p); }

private:
    arcfour_ctx FCtx{};
};

// AES-GCM over Nettle: nonce = IV bytes 0..3 || 64-bit invocation counter. The
// "@openssh.com" form starts the counter at IV bytes 4..11 (RFC 5647), the
// plain names at zero; both count up by one per packet.
class TGCMState final : public TCipherState {
public:
    // Only 16- and 32-byte keys are accepted. FFixed keeps IV bytes 0..3, and with counterFromIV,
    // bytes 4..11 seed the counter big-endian.
    TGCMState(std::span<const uint8_t> key, std::span<const uint8_t> iv, bool counterFromIV) {
        if (iv.size() < 12) throw EPeerError("peer: GCM IV too short");
        F256 = key.size() == 32;
        if (F256)
            gcm_aes256_set_key(&F256Ctx, key.data());
        else if (key.size() == 16)
            gcm_aes128_set_key(&F128Ctx, key.data());
        else
            throw EPeerError("peer: GCM key size");
        std::memcpy(FFixed, iv.data(), 4);
        FCounter = 0;
        if (counterFromIV)
            for (size_t i = 4; i < 12; ++i) FCounter = FCounter << 8 | iv[i];
    }
    bool IsAEAD() const override { return true; }
    // The 4-byte length is authenticated as AAD but left in clear; the rest is encrypted in place,
    // and the 16-byte tag is written to tag. seq is unused because the nonce comes from the
    // internal counter, so each packet must be sealed once and in order.
    void SealAEAD(uint8_t* packet, size_t len, uint32_t, uint8_t* tag) override {
        Start(packet);
        if (F256) {
            gcm_aes256_encrypt(&F256Ctx, len - 4, packet + 4, packet + 4);
            gcm_aes256_digest(&F256Ctx, 16, tag);
        } else {
            gcm_aes128_encrypt(&F128Ctx, len - 4, packet + 4, packet + 4);
            gcm_aes128_digest(&F128Ctx, 16, tag);
        }
    }
    // The payload is decrypted in place before the tags are compared. On a false return the buffer
    // therefore holds decrypted bytes, and the counter has still advanced.
    bool OpenAEAD(uint8_t* packet, size_t len, uint32_t, const uint8_t* tag) override {
        Start(packet);
        uint8_t want[16];
        if (F256) {
            gcm_aes256_decrypt(&F256Ctx, len - 4, packet + 4, packet + 4);
            gcm_aes256_digest(&F256Ctx, 16, want);
        } else {
            gcm_aes128_decrypt(&F128Ctx, len - 4, packet + 4, packet + 4);
            gcm_aes128_digest(&F128Ctx, 16, want);
        }
        return SameBytes(want, tag, 16);
    }

private:
    // nonce = FFixed || counter as 8 big-endian bytes, and the counter is then incremented.
    // Example: if IV bytes 4..11 end in 05 with counterFromIV, the first packet uses …05 and the
    // second …06. The length field is fed as AAD before any encryption or decryption.
    void Start(const uint8_t* packet) {
        uint8_t nonce[12];
        std::memcpy(nonce, FFixed, 4);
        PutUInt64(nonce + 4, FCounter++);
        if (F256) {
            gcm_aes256_set_iv(&F256Ctx, 12, nonce);
            gcm_aes256_update(&F256Ctx, 4, packet);
        } else {
            gcm_aes128_set_iv(&F128Ctx, 12, nonce);
            gcm_aes128_update(&F128Ctx, 4, packet);
        }
    }

    bool F256 = false;
    gcm_aes128_ctx F128Ctx{};
    gcm_aes256_ctx F256Ctx{};
    uint8_t FFixed[4]{};
    uint64_t FCounter = 0;
};

// ChaCha20-Poly1305 in the OpenSSH construction: key bytes 0..31 encrypt the
// packet from block 1 and give the Poly1305 key (block 0), bytes 32..63 encrypt
// the 4 length bytes; the 64-bit ChaCha nonce is the sequence number
// (big-endian). The OpenSSH form authenticates encrypted length || ciphertext;
// the plain "chacha20-poly1305" uses the RFC 7539 section 2.8 layout (padded
// parts and their little-endian lengths) with the encrypted length as AAD.
class TChaChaState final : public TCipherState {
public:
    // Bytes 0..31 become FMain and bytes 32..63 FHeader.
    TChaChaState(std::span<const uint8_t> key, bool openSSHTag) : FOpenSSHTag(openSSHTag) {
        if (key.size() != 64) throw EPeerError("peer: ChaCha20-Poly1305 needs 64 key bytes");
        std::memcpy(FMain, key.data(), 32);
        std::memcpy(FHeader, key.data() + 32, 32);
    }
    bool IsAEAD() const override { return true; }
    // The length is encrypted with FHeader at block 0, and the payload with FMain from block 1.
    // The tag is computed last because it covers the encrypted bytes.
    void SealAEAD(uint8_t* packet, size_t len, uint32_t seq, uint8_t* tag) override {
        Stream(FHeader, seq, 0, packet, 4);
        Stream(FMain, seq, 1, packet + 4, len - 4);
        Tag(packet, len, seq, tag);
    }
    // The encrypted length is kept because the tag covers it. The plaintext length then replaces
    // it in the caller's buffer.
    void OpenLength(uint8_t* first4, uint32_t seq) override {
        std::memcpy(FEncryptedLength, first4, 4);
        Stream(FHeader, seq, 0, first4, 4);
    }
    // OpenLength must have run for this packet with the same seq, since its saved bytes are
    // restored for the tag computation and the plain length is put back afterwards. The payload is
    // decrypted only after the tag matches, so on a false return it stays encrypted.
    bool OpenAEAD(uint8_t* packet, size_t len, uint32_t seq, const uint8_t* tag) override {
        uint8_t plainLength[4];
        std::memcpy(plainLength, packet, 4);
        std::memcpy(packet, FEncryptedLength, 4);
        uint8_t want[16];
        Tag(packet, len, seq, want);
        std::memcpy(packet, plainLength, 4);
        if (!SameBytes(want, tag, 16)) return false;
        Stream(FMain, seq, 1, packet + 4, len - 4);
        return true;
    }

private:
    // A fresh context on every call. The 64-bit nonce is seq big-endian (upper 4 bytes zero), and
    // the block counter is little-endian. Payload data starts at block 1, so it never reuses the
    // block-0 keystream that becomes the Poly1305 key.
    static void Stream(const uint8_t* key, uint32_t seq, uint64_t block, uint8_t* data, size_t n) {
        chacha_ctx ctx;
        chacha_set_key(&ctx, key);
        uint8_t nonce[8];
        PutUInt64(nonce, seq);
        chacha_set_nonce(&ctx, nonce);
        uint8_t counter[8];
        for (int i = 0; i < 8; ++i) counter[i] = uint8_t(block >> (8 * i));  // little-endian block number
        chacha_set_counter(&ctx, counter);
        chacha_crypt(&ctx, n, data, data);
    }
    // packet holds the encrypted length and the ciphertext.
    void Tag(const uint8_t* packet, size_t len, uint32_t seq, uint8_t* out) const {
        // The Poly1305 key is the first 32 bytes of FMain keystream at block 0 for this seq.
        uint8_t polyKey[32] = {};
        Stream(FMain, seq, 0, polyKey, 32);
        TBytes data;
        if (FOpenSSHTag) {
            data.assign(packet, packet + len);
        } else {
            // Each part is zero-padded to a multiple of 16, followed by the two lengths as 64-bit
            // little-endian. Example: len 36 gives 4 + 12 padding, 32 + 0 padding and 16 length
            // bytes, 64 bytes in all.
            auto padded = [&data](const uint8_t* p, size_t n) {
                data.insert(data.end(), p, p + n);
                data.resize(data.size() + (16 - n % 16) % 16, 0);
            };
            padded(packet, 4);
            padded(packet + 4, len - 4);
            for (uint64_t n : {uint64_t(4), uint64_t(len - 4)})
                for (int i = 0; i < 8; ++i) data.push_back(uint8_t(n >> (8 * i)));
        }
        size_t outLen = 0;
        // A one-shot Poly1305 through OpenSSL's MAC interface, keyed by polyKey, with a required
        // 16-byte output.
        if (!EVP_Q_mac(nullptr, "POLY1305", nullptr, nullptr, nullptr, polyKey, sizeof polyKey, data.data(),
                       data.size(), out, 16, &outLen) ||
            outLen != 16)
            throw EPeerError("peer: Poly1305 failed");
    }

    bool FOpenSSHTag;
    uint8_t FMain[32]{}, FHeader[32]{};
    uint8_t FEncryptedLength[4]{};
};

}  // namespace

// ---- Packet protection --------------------------------------------------------------------

TPeerPacketCrypto::TPeerPacketCrypto(std::string_view cipher, std::string_view mac, std::span<const uint8_t> key,
                                     std::span<const uint8_t> iv, std::span<const uint8_t> macKey)
    : FCipher(FindPeerCipher(cipher)), FMac(FindPeerMac(mac)) {
    // The key length must equal the table's key size exactly.
    if (!FCipher) throw EPeerError("peer: unknown cipher " + std::string(cipher));
    if (key.size() != FCipher->KeySize) throw EPeerError("peer: wrong key size for " + std::string(cipher));
    // FUnit is the number of bytes OpenFirstBlock decrypts: 16 for AES-CBC, 8 for 3DES, and 8 for
    // "none", whose IV size of 0 is raised to 8.
    FUnit = std::max<size_t>(8, FCipher->IVSize);
    switch (FCipher->Mode) {
        case M::None: FState = std::make_unique<TCipherState>(); break;
        case M::CBC: FState = std::make_unique<TCBCState>(MakeBlock(FCipher->Block, key), iv); break;
        case M::CTR: FState = std::make_unique<TCTRState>(MakeBlock(FCipher->Block, key), iv); break;
        case M::Stream: FState = std::make_unique<TRC4State>(key, FCipher->Skip); break;
        case M::GCM: FState = std::make_unique<TGCMState>(key, iv, FCipher->OpenSSHForm); break;
        case M::ChaCha: FState = std::make_unique<TChaChaState>(key, FCipher->OpenSSHForm); break;
    }
    // For AEAD ciphers the MAC name and key are ignored, and the 16-byte tag takes the MAC's
    // place.
    if (FState->IsAEAD()) {
        FMac = nullptr;
        FMacLength = 16;
        return;
    }
    // A non-AEAD cipher needs a known non-AEAD MAC ("none" included) and a key of its exact size.
    // The key is copied and wiped in the destructor.
    if (!FMac || FMac->Kind == TPeerMacKind::AEAD) throw EPeerError("peer: unusable MAC " + std::string(mac));
    if (macKey.size() != FMac->KeySize) throw EPeerError("peer: wrong MAC key size for " + std::string(mac));
    FMacKey.assign(macKey.begin(), macKey.end());
    FMacLength = FMac->OutSize;
}

// Overwrites the copied MAC key before the vector releases it.
TPeerPacketCrypto::~TPeerPacketCrypto() { OPENSSL_cleanse(FMacKey.data(), FMacKey.size()); }

bool TPeerPacketCrypto::IsAEAD() const { return FState->IsAEAD(); }

// Used only on the non-AEAD path, where FMac is set. "none" writes nothing, which fits its output
// length of 0.
void TPeerPacketCrypto::ComputeMac(const uint8_t* packet, size_t packetLen, uint32_t seq, uint8_t* out) const {
    if (FMac->Kind == TPeerMacKind::None) return;
    // The UMAC nonce is the sequence number as 8 big-endian bytes, and the MAC covers only the
    // packet with no sequence prefix. The output length picks the variant, with 16 falling to the
    // default case.
    if (FMac->Kind == TPeerMacKind::UMAC) {
        uint8_t nonce[8];
        PutUInt64(nonce, seq);
        const uint8_t* key = FMacKey.data();
        switch (FMac->OutSize) {
            case 4: {
                umac32_ctx c;
                umac32_set_key(&c, key);
                umac32_set_nonce(&c, 8, nonce);
                umac32_update(&c, packetLen, packet);
                umac32_digest(&c, 4, out);
                break;
            }
            case 8: {
                umac64_ctx c;
                umac64_set_key(&c, key);
                umac64_set_nonce(&c, 8, nonce);
                umac64_update(&c, packetLen, packet);
                umac64_digest(&c, 8, out);
                break;
            }
            case 12: {
                umac96_ctx c;
                umac96_set_key(&c, key);
                umac96_set_nonce(&c, 8, nonce);
                umac96_update(&c, packetLen, packet);
                umac96_digest(&c, 12, out);
                break;
            }
            default: {
                umac128_ctx c;
                umac128_set_key(&c, key);
                umac128_set_nonce(&c, 8, nonce);
                umac128_update(&c, packetLen, packet);
                umac128_digest(&c, 16, out);
                break;
            }
        }
        return;
    }
    // HMAC input is seq as 4 big-endian bytes followed by the plaintext packet.
    TBytes data(4 + packetLen);
    StoreUInt32(data.data(), seq);
    std::memcpy(data.data() + 4, packet, packetLen);
    const std::string name(FMac->Hash);
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    uint8_t full[EVP_MAX_MD_SIZE];
    unsigned int fullLen = 0;
    if (!md || !HMAC(md, FMacKey.data(), int(FMacKey.size()), data.data(), data.size(), full, &fullLen) ||
        fullLen < FMac->OutSize)
        throw EPeerError("peer: HMAC failed");
    // Truncation for the short forms: hmac-sha1-96 keeps the first 12 of 20 bytes.
    std::memcpy(out, full, FMac->OutSize);
}

// packet holds packetLen plaintext bytes, length field first. The buffer needs room for the MAC or
// tag right after them. Without AEAD, the MAC is computed over the plaintext before it is
// encrypted in place.
void TPeerPacketCrypto::Seal(uint8_t* packet, size_t packetLen, uint32_t sequenceNumber) {
    if (FState->IsAEAD()) {
        FState->SealAEAD(packet, packetLen, sequenceNumber, packet + packetLen);
        return;
    }
    ComputeMac(packet, packetLen, sequenceNumber, packet + packetLen);
    FState->Crypt(packet, packetLen, true);
}

// block must hold FUnit bytes on the non-AEAD path or 4 on the AEAD path. Decrypting here advances
// the CBC/CTR/RC4 state, so OpenRest resumes at byte FUnit.
void TPeerPacketCrypto::OpenFirstBlock(uint8_t* block, uint32_t sequenceNumber) {
    if (FState->IsAEAD())
        FState->OpenLength(block, sequenceNumber);
    else
        FState->Crypt(block, FUnit, false);
}

// Expects the first FUnit bytes already decrypted by OpenFirstBlock for the same packet. The MAC
// is checked over the full plaintext. With the "none" MAC, FMacLength is 0 and the check always
// passes. want holds up to 64 bytes, the SHA-512 size.
bool TPeerPacketCrypto::OpenRest(uint8_t* packet, size_t packetLen, uint32_t sequenceNumber) {
    if (FState->IsAEAD()) return FState->OpenAEAD(packet, packetLen, sequenceNumber, packet + packetLen);
    if (packetLen < FUnit) return false;
    FState->Crypt(packet + FUnit, packetLen - FUnit, false);
    uint8_t want[64];
    ComputeMac(packet, packetLen, sequenceNumber, want);
    return SameBytes(want, packet + packetLen, FMacLength);
}

// ---- Compression ---------------------------------------------------------------------------

struct TPeerZlib::TImpl {
    // Keeps the zlib type out of the header.
    z_stream Stream{};
};

// Each object is one direction, deflating or inflating. The stream persists across calls, so the
// compression context spans packets.
TPeerZlib::TPeerZlib(bool deflate, int level) : FImpl(std::make_unique<TImpl>()), FDeflate(deflate) {
    const int rc = deflate ? deflateInit(&FImpl->Stream, level) : inflateInit(&FImpl->Stream);
    if (rc != Z_OK) throw EPeerError("peer: zlib init failed");
}

TPeerZlib::~TPeerZlib() {
    if (FDeflate)
        deflateEnd(&FImpl->Stream);
    else
        inflateEnd(&FImpl->Stream);
}

// Z_PARTIAL_FLUSH makes each call's output decodable on its own by the receiver while keeping the
// shared history. The loop repeats while a 4096-byte chunk came back completely full, because more
// output may be pending.
TBytes TPeerZlib::Compress(std::span<const uint8_t> in) {
    z_stream& z = FImpl->Stream;
    TBytes out;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    uint8_t chunk[4096];
    do {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        if (deflate(&z, Z_PARTIAL_FLUSH) != Z_OK) throw EPeerError("peer: deflate failed");
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    } while (z.avail_out == 0);
    return out;
}

// The stream persists across packets, and out is cleared first. The limit is checked after each
// 4096-byte chunk, so inflation stops within one chunk of going over.
bool TPeerZlib::Decompress(std::span<const uint8_t> in, TBytes& out, size_t limit, std::string& error) {
    z_stream& z = FImpl->Stream;
    out.clear();
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    uint8_t chunk[4096];
    while (true) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
        if (out.size() > limit) {
            error = "inflated payload over the limit";
            return false;
        }
        // Z_BUF_ERROR with no input left means inflate made no progress for lack of input. Any
        // other code apart from Z_OK, Z_STREAM_END included, is reported by its number.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) return true;  // all input used, nothing more to give
        if (rc != Z_OK) {
            error = "inflate returned " + std::to_string(rc);
            return false;
        }
        // All input is used and the chunk was not filled, so nothing is pending.
        if (z.avail_in == 0 && z.avail_out != 0) return true;
    }
}

// An empty span makes no library call.
void RandomBytes(std::span<uint8_t> out) {
    if (!out.empty() && RAND_bytes(out.data(), int(out.size())) != 1) throw EPeerError("peer: RAND_bytes failed");
}

}  // namespace pellbox::peer

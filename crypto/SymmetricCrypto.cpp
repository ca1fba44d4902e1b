/*
 * Implements the symmetric ciphers behind one base object. The base checks state, direction and
 * buffer sizes, then hands the work to a subclass's DoInitialize, DoEncrypt, DoDecrypt or the AEAD
 * variants. AES in CBC, CTR and GCM runs through libcrypto, and other block ciphers run through a
 * raw block engine with this file's CBC/CTR code. Raw ChaCha20, ChaCha20-Poly1305 (libcrypto
 * cipher plus Poly1305 MAC) and RC4 (nettle) cover the rest. The order of calls is SetKeyMaterial,
 * then optionally SetNonce or SetTagSize, then InitializeEncryption or InitializeDecryption, then
 * updates. Encrypt and Decrypt wrap one update with PKCS#5 padding, and the factory picks the
 * subclass.
 */
#include "crypto/SymmetricCrypto.h"

#include <nettle/arcfour.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "crypto/BlockCiphers.h"
#include "crypto/OpenSSLSupport.h"

namespace pellbox {

using namespace cryptoimpl;

// ---------------------------------------------------------------------------
// Key material

TSymmetricKeyMaterial::TSymmetricKeyMaterial(std::span<const uint8_t> key, std::span<const uint8_t> iv)
    : FKey(key.begin(), key.end()), FIV(iv.begin(), iv.end()) {}

// Wipes the key and IV bytes before the vectors release their memory.
TSymmetricKeyMaterial::~TSymmetricKeyMaterial() {
    SecureZero(FKey.data(), FKey.size());
    SecureZero(FIV.data(), FIV.size());
}

// ---------------------------------------------------------------------------
// Base object

TSymmetricCrypto::TSymmetricCrypto(TSymmetricAlgorithm algorithm, TSymmetricCryptoMode mode, size_t blockSize,
                                   TCustomCryptoProviderManager* manager)
    : FAlgorithm(algorithm), FMode(mode), FBlockSize(blockSize), FManager(manager) {}

TSymmetricCrypto::~TSymmetricCrypto() = default;

// Setting new key material drops the initialised state. The next update then throws ceInvalidState
// until InitializeEncryption or InitializeDecryption runs again with the new key.
void TSymmetricCrypto::SetKeyMaterial(const TSymmetricKeyMaterial& keyMaterial) {
    FKeyMaterial = keyMaterial;
    FInitialized = false;
}

// GCM accepts 12 to 16 bytes and ChaCha20-Poly1305 accepts only 16. Other modes store the value
// unchecked. EncryptAEAD and DecryptAEAD use FTagSize to size and split off the tag.
void TSymmetricCrypto::SetTagSize(size_t size) {
    if (FMode == TSymmetricCryptoMode::cmGCM) {
        if (size < 12 || size > 16) throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "GCM tag size must be 12 to 16");
    } else if (FMode == TSymmetricCryptoMode::cmAEADChaCha20Poly1305) {
        if (size != 16) throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "Poly1305 tag size is 16");
    }
    FTagSize = size;
}

// The nonce is stored here; GCM and ChaCha20-Poly1305 read it at the start of each message, raw
// ChaCha20 at initialisation.
void TSymmetricCrypto::SetNonce(std::span<const uint8_t> nonce) { FNonce.assign(nonce.begin(), nonce.end()); }

// FInitialized is cleared before DoInitialize, so a subclass that throws leaves the object
// uninitialised rather than still marked ready for the old direction.
void TSymmetricCrypto::InitializeFor(bool encrypt) {
    FInitialized = false;
    DoInitialize(encrypt);
    FEncrypting = encrypt;
    FInitialized = true;
}

void TSymmetricCrypto::InitializeEncryption() { InitializeFor(true); }

void TSymmetricCrypto::InitializeDecryption() { InitializeFor(false); }

// An object initialised for one direction refuses updates in the other, so switching direction
// needs a new Initialize call.
inline void TSymmetricCrypto::CheckInitializedFor(bool encrypt) const {
    if (!FInitialized || FEncrypting != encrypt)
        throw ECryptoError(TCryptoErrorCode::ceInvalidState, encrypt ? "Cipher not initialised for encryption"
                                                                     : "Cipher not initialised for decryption");
}

// Returns whether the subclass should run. Empty input is skipped except for ChaCha20-Poly1305,
// where an empty message must still produce a tag. Only CBC demands whole blocks; CTR and the
// stream ciphers take any length.
inline bool TSymmetricCrypto::CheckUpdate(bool encrypt, std::span<const uint8_t> in, std::span<uint8_t> out) const {
    CheckInitializedFor(encrypt);
    if (out.size() < in.size()) throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "Output buffer too small");
    if (in.empty()) return FMode == TSymmetricCryptoMode::cmAEADChaCha20Poly1305;
    if (FBlockSize > 1 && FMode == TSymmetricCryptoMode::cmCBC && in.size() % FBlockSize != 0)
        throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "Data is not a multiple of the block size");
    return true;
}

void TSymmetricCrypto::EncryptUpdate(std::span<const uint8_t> in, std::span<uint8_t> out) {
    // out is cut to in.size(), so subclasses always see spans of equal length.
    if (CheckUpdate(true, in, out)) DoEncrypt(in, out.first(in.size()));
}

void TSymmetricCrypto::DecryptUpdate(std::span<const uint8_t> in, std::span<uint8_t> out) {
    if (CheckUpdate(false, in, out)) DoDecrypt(in, out.first(in.size()));
}

// An empty out is a size query: 100 bytes of plaintext with a 16-byte tag return 116 without
// touching the cipher. Otherwise out receives the ciphertext followed by the tag.
int64_t TSymmetricCrypto::EncryptAEAD(std::span<const uint8_t> associatedData, std::span<const uint8_t> plaintext,
                                      std::span<uint8_t> out) {
    if (FMode != TSymmetricCryptoMode::cmGCM)
        throw ECryptoError(TCryptoErrorCode::ceInvalidState, "EncryptAEAD needs GCM mode");
    int64_t needed = static_cast<int64_t>(plaintext.size() + FTagSize);
    if (out.empty()) return needed;
    CheckInitializedFor(true);
    if (out.size() < static_cast<size_t>(needed))
        throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "Output buffer too small");
    return DoEncryptAEAD(associatedData, plaintext, out);
}

int64_t TSymmetricCrypto::DecryptAEAD(std::span<const uint8_t> associatedData, std::span<const uint8_t> input,
                                      std::span<uint8_t> out) {
    if (FMode != TSymmetricCryptoMode::cmGCM)
        throw ECryptoError(TCryptoErrorCode::ceInvalidState, "DecryptAEAD needs GCM mode");
    // Input shorter than the tag cannot be a message, so it gets the same -1 as a failed tag
    // check.
    if (input.size() < FTagSize) return -1;
    int64_t needed = static_cast<int64_t>(input.size() - FTagSize);
    // When the input is only a tag, needed is 0, and an empty out goes on to verify the tag
    // instead of being taken as a size query.
    if (out.empty() && needed != 0) return needed;
    CheckInitializedFor(false);
    if (out.size() < static_cast<size_t>(needed))
        throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "Output buffer too small");
    return DoDecryptAEAD(associatedData, input, out);
}

// EncryptAEAD and DecryptAEAD already reject modes other than GCM. These defaults throw for a
// subclass that does not override them.
int64_t TSymmetricCrypto::DoEncryptAEAD(std::span<const uint8_t>, std::span<const uint8_t>, std::span<uint8_t>) {
    throw ECryptoError(TCryptoErrorCode::ceUnsupported, "Not an AEAD cipher");
}

int64_t TSymmetricCrypto::DoDecryptAEAD(std::span<const uint8_t>, std::span<const uint8_t>, std::span<uint8_t>) {
    throw ECryptoError(TCryptoErrorCode::ceUnsupported, "Not an AEAD cipher");
}

// Padding always adds 1 to FBlockSize bytes. With 16-byte blocks, 13 bytes get three bytes of
// 0x03, while 16 bytes get a full block of 0x10 and become 32. The padded copy is then encrypted
// in place.
std::vector<uint8_t> TSymmetricCrypto::Encrypt(std::span<const uint8_t> plaintext) {
    std::vector<uint8_t> data(plaintext.begin(), plaintext.end());
    if (FPadding == TSymmetricCipherPadding::cpPKCS5 && FBlockSize > 1) {
        size_t pad = FBlockSize - data.size() % FBlockSize;
        data.insert(data.end(), pad, static_cast<uint8_t>(pad));
    }
    EncryptUpdate(data, data);
    return data;
}

// The whole ciphertext goes through one DecryptUpdate before the padding is checked. For CBC, a
// length that is not a whole number of blocks already throws in CheckUpdate.
std::vector<uint8_t> TSymmetricCrypto::Decrypt(std::span<const uint8_t> ciphertext) {
    std::vector<uint8_t> data(ciphertext.size());
    DecryptUpdate(ciphertext, data);
    if (FPadding == TSymmetricCipherPadding::cpPKCS5 && FBlockSize > 1) {
        // Checked without early exit so that the position of a bad byte is not told.
        size_t n = data.size();
        unsigned bad = (n == 0 || n % FBlockSize != 0) ? 1u : 0u;
        // For example, 32 bytes ending in 0x04 pass only if the last four bytes all equal 4, and
        // 28 bytes are returned. A final byte of 0 or one above the block size is rejected.
        size_t pad = n == 0 ? 0 : data[n - 1];
        bad |= (pad == 0 || pad > FBlockSize) ? 1u : 0u;
        if (!bad) {
            for (size_t i = 0; i < pad; ++i) bad |= data[n - 1 - i] ^ static_cast<uint8_t>(pad);
        }
        if (bad) {
            // The decrypted bytes are wiped before the throw, so no plaintext of a badly padded
            // message is left in memory.
            SecureZero(data.data(), data.size());
            throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "Invalid padding");
        }
        data.resize(n - pad);
    }
    return data;
}

// ---------------------------------------------------------------------------
// Implementations

namespace {

// Maps mode and key length to a libcrypto cipher name. Other key lengths or modes give nullptr,
// which the callers report as ceInvalidKey.
const char* AESName(TSymmetricCryptoMode mode, size_t keySize) {
    switch (mode) {
        case TSymmetricCryptoMode::cmCBC:
            return keySize == 16 ? "AES-128-CBC" : keySize == 24 ? "AES-192-CBC" : keySize == 32 ? "AES-256-CBC" : nullptr;
        case TSymmetricCryptoMode::cmCTR:
            return keySize == 16 ? "AES-128-CTR" : keySize == 24 ? "AES-192-CTR" : keySize == 32 ? "AES-256-CTR" : nullptr;
        case TSymmetricCryptoMode::cmGCM:
            return keySize == 16 ? "AES-128-GCM" : keySize == 24 ? "AES-192-GCM" : keySize == 32 ? "AES-256-GCM" : nullptr;
        default: return nullptr;
    }
}

// EVP length arguments are int, so a longer span throws instead of being silently truncated.
inline int ToInt(size_t n) {
    if (n > static_cast<size_t>(INT_MAX)) throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "Data too long");
    return static_cast<int>(n);
}

// Runs all of `in` through the cipher context into `out`; false when the
// update fails or gives back a different number of bytes.
inline bool CipherAll(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, uint8_t* out) {
    int outl = 0;
    // A count different from in.size() would mean libcrypto held data back, and the callers treat
    // that as failure.
    return EVP_CipherUpdate(ctx, out, &outl, in.data(), ToInt(in.size())) == 1 && static_cast<size_t>(outl) == in.size();
}

// AES in CBC or CTR through libcrypto; the context lives as long as the object,
// so chaining value and counter carry over between calls.
class TEvpAESCrypto final : public TSymmetricCrypto {
public:
    TEvpAESCrypto(TSymmetricCryptoMode mode, TCustomCryptoProviderManager* manager)
        : TSymmetricCrypto(TSymmetricAlgorithm::saAES, mode, 16, manager), FCtx(EVP_CIPHER_CTX_new()) {
        if (!FCtx) ThrowOpenSSL("EVP_CIPHER_CTX_new");
    }

protected:
    void DoInitialize(bool encrypt) override {
        const auto& km = KeyMaterial();
        const char* name = AESName(Mode(), km.Key().size());
        if (name == nullptr) throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "AES key must be 16, 24 or 32 bytes");
        // CBC and CTR both take a 16-byte IV; for CTR it is the first counter block.
        if (km.IV().size() != 16) throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "AES IV must be 16 bytes");
        const EVP_CIPHER* cipher = FetchCipher(name);
        if (cipher == nullptr) ThrowOpenSSL("AES not available", TCryptoErrorCode::ceUnsupported);
        // Each initialisation loads key, IV and direction again, so it restarts the CBC chain or
        // the CTR counter from the key material's IV.
        if (EVP_CipherInit_ex2(FCtx.get(), cipher, km.Key().data(), km.IV().data(), encrypt ? 1 : 0, nullptr) != 1)
            ThrowOpenSSL("EVP_CipherInit_ex2");
        // Padding is done by Encrypt and Decrypt. If libcrypto's own padding were on, a decrypting
        // update would hold back the last block, and CipherAll would fail on the short count.
        EVP_CIPHER_CTX_set_padding(FCtx.get(), 0);
    }
    // CBC and CTR both run through the context, which already knows the direction from
    // DoInitialize.
    void DoEncrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override { Run(in, out); }
    void DoDecrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override { Run(in, out); }

private:
    void Run(std::span<const uint8_t> in, std::span<uint8_t> out) {
        if (!CipherAll(FCtx.get(), in, out.data())) ThrowOpenSSL("EVP_CipherUpdate");
    }
    TEvpCipherCtx FCtx;
};

// AES-GCM: the key schedule is made once; every message sets its nonce.
class TEvpGCMCrypto final : public TSymmetricCrypto {
public:
    explicit TEvpGCMCrypto(TCustomCryptoProviderManager* manager)
        : TSymmetricCrypto(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmGCM, 16, manager),
          FCtx(EVP_CIPHER_CTX_new()) {
        if (!FCtx) ThrowOpenSSL("EVP_CIPHER_CTX_new");
    }

protected:
    void DoInitialize(bool encrypt) override {
        const auto& km = KeyMaterial();
        const char* name = AESName(TSymmetricCryptoMode::cmGCM, km.Key().size());
        if (name == nullptr) throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "AES key must be 16, 24 or 32 bytes");
        const EVP_CIPHER* cipher = FetchCipher(name);
        if (cipher == nullptr) ThrowOpenSSL("AES-GCM not available", TCryptoErrorCode::ceUnsupported);
        // Only the key schedule and direction are set here. No IV is given, because Start loads a
        // nonce for every message.
        if (EVP_CipherInit_ex2(FCtx.get(), cipher, km.Key().data(), nullptr, encrypt ? 1 : 0, nullptr) != 1)
            ThrowOpenSSL("EVP_CipherInit_ex2");
    }
    // GCM works only on whole messages through EncryptAEAD and DecryptAEAD, so streaming updates
    // are refused.
    void DoEncrypt(std::span<const uint8_t>, std::span<uint8_t>) override {
        throw ECryptoError(TCryptoErrorCode::ceInvalidState, "GCM encrypts with EncryptAEAD");
    }
    void DoDecrypt(std::span<const uint8_t>, std::span<uint8_t>) override {
        throw ECryptoError(TCryptoErrorCode::ceInvalidState, "GCM decrypts with DecryptAEAD");
    }

    int64_t DoEncryptAEAD(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                          std::span<uint8_t> out) override {
        // Start loads the nonce and feeds the associated data before any plaintext, which is the
        // order GCM requires.
        Start(ad);
        if (!plaintext.empty() && !CipherAll(FCtx.get(), plaintext, out.data())) ThrowOpenSSL("EVP_CipherUpdate");
        int finl = 0;
        // For GCM the final step writes no bytes, and the tag is then read into the space right
        // after the ciphertext. A 100-byte plaintext fills out[0..99] and the 16-byte tag fills
        // out[100..115].
        if (EVP_CipherFinal_ex(FCtx.get(), out.data() + plaintext.size(), &finl) != 1) ThrowOpenSSL("EVP_CipherFinal_ex");
        if (EVP_CIPHER_CTX_ctrl(FCtx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(FTagSize),
                                out.data() + plaintext.size()) != 1)
            ThrowOpenSSL("GCM tag");
        return static_cast<int64_t>(plaintext.size() + FTagSize);
    }

    int64_t DoDecryptAEAD(std::span<const uint8_t> ad, std::span<const uint8_t> input, std::span<uint8_t> out) override {
        // DecryptAEAD has already checked that input.size() >= FTagSize, so n cannot wrap.
        size_t n = input.size() - FTagSize;
        // Copy the tag first: input and out may be the same buffer.
        uint8_t tag[16];
        std::memcpy(tag, input.data() + n, FTagSize);
        Start(ad);
        bool ok = true;
        if (n != 0 && !CipherAll(FCtx.get(), input.first(n), out.data())) ok = false;
        // The expected tag must be set before EVP_CipherFinal_ex, because that call is where
        // libcrypto compares it.
        if (ok && EVP_CIPHER_CTX_ctrl(FCtx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(FTagSize), tag) != 1)
            ok = false;
        int finl = 0;
        if (ok && EVP_CipherFinal_ex(FCtx.get(), out.data() + n, &finl) != 1) ok = false;
        if (!ok) {
            // No plaintext of a forged message is left behind.
            if (n != 0) SecureZero(out.data(), n);
            // A failed check leaves errors in libcrypto's queue. Clearing them keeps a later,
            // unrelated call from reporting them.
            ClearOpenSSLErrors();
            return -1;
        }
        return static_cast<int64_t>(n);
    }

private:
    // An explicit nonce takes priority and must be 12 bytes. Without one, the key material IV is
    // used and must hold at least 12 bytes.
    void Start(std::span<const uint8_t> ad) {
        const uint8_t* nonce = FNonce.data();
        if (FNonce.empty()) {
            if (KeyMaterial().IV().size() < 12)
                throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "GCM needs a 12-byte nonce");
            nonce = KeyMaterial().IV().data();
        } else if (FNonce.size() != 12) {
            throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "GCM needs a 12-byte nonce");
        }
        // Passing no cipher and no key, with direction -1, keeps the key schedule and direction.
        // Only the nonce is loaded, which starts a fresh GCM message.
        if (EVP_CipherInit_ex2(FCtx.get(), nullptr, nullptr, nonce, -1, nullptr) != 1) ThrowOpenSSL("GCM nonce");
        int outl = 0;
        // An update with a null output buffer is how libcrypto takes associated data.
        if (!ad.empty() && EVP_CipherUpdate(FCtx.get(), nullptr, &outl, ad.data(), ToInt(ad.size())) != 1)
            ThrowOpenSSL("GCM associated data");
    }
    TEvpCipherCtx FCtx;
};

// CBC and CTR over a raw block engine. CTR treats the whole IV block as one
// big-endian counter and keeps unused keystream for the next call.
class TBlockModeCrypto final : public TSymmetricCrypto {
public:
    TBlockModeCrypto(TSymmetricAlgorithm algorithm, TSymmetricCryptoMode mode, std::unique_ptr<TBlockEngine> engine,
                     TCustomCryptoProviderManager* manager)
        : TSymmetricCrypto(algorithm, mode, engine->BlockSize(), manager), FEngine(std::move(engine)) {}
    ~TBlockModeCrypto() override {
        // Wipes the chaining value or counter, the unused keystream, and the scratch copies of
        // ciphertext.
        SecureZero(FIV, sizeof FIV);
        SecureZero(FKeystream, sizeof FKeystream);
        SecureZero(FScratch, sizeof FScratch);
    }

protected:
    // The direction is unused here: CBC picks EncryptBlocks or DecryptBlocks on each call, and CTR
    // only encrypts. This resets the chaining value or counter to the IV and drops any unused
    // keystream.
    void DoInitialize(bool) override {
        const auto& km = KeyMaterial();
        size_t bs = BlockSize();
        if (km.IV().size() != bs)
            throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "IV must be one cipher block long");
        FEngine->SetKey(km.Key());
        std::memcpy(FIV, km.IV().data(), bs);
        FKeystreamPos = FKeystreamLen = 0;
    }

    void DoEncrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override {
        if (Mode() == TSymmetricCryptoMode::cmCTR) return Ctr(in, out);
        size_t bs = BlockSize();
        const uint8_t* src = in.data();
        uint8_t* dst = out.data();
        // FIV holds the previous ciphertext block, starting with the IV. Each block of plaintext
        // is XORed in, encrypted in place and copied out. Every block is read before it is
        // written, so in and out may be the same buffer.
        for (size_t off = 0; off < in.size(); off += bs) {
            for (size_t i = 0; i < bs; ++i) FIV[i] ^= src[off + i];
            FEngine->EncryptBlocks(bs, FIV, FIV);
            std::memcpy(dst + off, FIV, bs);
        }
    }

    void DoDecrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override {
        if (Mode() == TSymmetricCryptoMode::cmCTR) return Ctr(in, out);
        size_t bs = BlockSize();
        const uint8_t* src = in.data();
        uint8_t* dst = out.data();
        // Chunks through a scratch copy so that in-place decryption works and
        // the engine can process several blocks per call.
        for (size_t off = 0; off < in.size();) {
            // n is a whole number of blocks because CheckUpdate refused other CBC lengths. With
            // 16-byte blocks, 1040 bytes go through as chunks of 512, 512 and 16.
            size_t n = std::min(sizeof FScratch, in.size() - off);
            std::memcpy(FScratch, src + off, n);
            FEngine->DecryptBlocks(n, dst + off, FScratch);
            // The chunk's first block is XORed with the chaining value carried over from the
            // previous chunk or call. Each later block is XORed with the ciphertext block before
            // it, kept in scratch.
            for (size_t i = 0; i < bs; ++i) dst[off + i] ^= FIV[i];
            for (size_t i = bs; i < n; ++i) dst[off + i] ^= FScratch[i - bs];
            // The chunk's last ciphertext block becomes the chaining value for the next chunk or
            // call.
            std::memcpy(FIV, FScratch + n - bs, bs);
            off += n;
        }
    }

private:
    // FIV is the next counter block, and FKeystream between FKeystreamPos and FKeystreamLen is
    // keystream not yet used.
    void Ctr(std::span<const uint8_t> in, std::span<uint8_t> out) {
        size_t bs = BlockSize();
        const uint8_t* src = in.data();
        uint8_t* dst = out.data();
        size_t len = in.size();
        while (len != 0) {
            if (FKeystreamPos == FKeystreamLen) {
                // Counter blocks for as much as is wanted, up to the buffer size.
                size_t blocks = std::min(sizeof FKeystream / bs, (len + bs - 1) / bs);
                // Example: with 16-byte blocks, len 20 and nothing buffered, blocks = min(32, 2) =
                // 2. That makes 32 bytes of keystream, uses 20 and keeps 12 for the next call.
                for (size_t b = 0; b < blocks; ++b) {
                    std::memcpy(FKeystream + b * bs, FIV, bs);
                    // Adds one to the whole block as a big-endian number, carrying leftwards from
                    // the last byte; a block of all 0xFF bytes wraps to zero.
                    for (size_t i = bs; i-- > 0;)
                        if (++FIV[i] != 0) break;
                }
                // All the counter blocks are encrypted in place in a single engine call.
                FEngine->EncryptBlocks(blocks * bs, FKeystream, FKeystream);
                FKeystreamPos = 0;
                FKeystreamLen = blocks * bs;
            }
            size_t n = std::min(len, FKeystreamLen - FKeystreamPos);
            const uint8_t* ks = FKeystream + FKeystreamPos;
            for (size_t i = 0; i < n; ++i) dst[i] = src[i] ^ ks[i];
            FKeystreamPos += n;
            src += n;
            dst += n;
            len -= n;
        }
    }

    std::unique_ptr<TBlockEngine> FEngine;
    uint8_t FIV[16] = {};
    uint8_t FKeystream[512] = {};
    uint8_t FScratch[512] = {};
    size_t FKeystreamPos = 0;
    size_t FKeystreamLen = 0;
};

// Raw ChaCha20 keystream (RFC 7539 block function): the SSH length cipher.
class TChaCha20Crypto final : public TSymmetricCrypto {
public:
    explicit TChaCha20Crypto(TCustomCryptoProviderManager* manager)
        : TSymmetricCrypto(TSymmetricAlgorithm::saChaCha20, TSymmetricCryptoMode::cmDefault, 1, manager),
          FCtx(EVP_CIPHER_CTX_new()) {
        if (!FCtx) ThrowOpenSSL("EVP_CIPHER_CTX_new");
    }
    void SetNonce(std::span<const uint8_t> nonce) override {
        if (nonce.size() != 12) throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "ChaCha20 nonce must be 12 bytes");
        TSymmetricCrypto::SetNonce(nonce);
        // On an initialised object, a new nonce restarts the keystream at counter zero without
        // running DoInitialize again. Before initialisation, the nonce is only stored for
        // DoInitialize to use.
        if (IsInitialized()) Restart();
    }

protected:
    void DoInitialize(bool encrypt) override {
        const auto& km = KeyMaterial();
        if (km.Key().size() != 32) throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "ChaCha20 key must be 32 bytes");
        const EVP_CIPHER* cipher = FetchCipher("ChaCha20");
        if (cipher == nullptr) ThrowOpenSSL("ChaCha20 not available", TCryptoErrorCode::ceUnsupported);
        // FIV is libcrypto's 16-byte ChaCha20 IV: a 4-byte little-endian block counter followed by
        // a 12-byte nonce. An explicit nonce takes priority. A 16-byte IV sets counter and nonce,
        // and a 12-byte IV is the nonce with counter 0. An 8-byte IV fills the last eight bytes,
        // and an empty IV leaves everything zero.
        std::memset(FIV, 0, sizeof FIV);
        if (!FNonce.empty()) {
            std::memcpy(FIV + 4, FNonce.data(), 12);
        } else if (km.IV().size() == 16) {
            std::memcpy(FIV, km.IV().data(), 16);
        } else if (km.IV().size() == 12) {
            std::memcpy(FIV + 4, km.IV().data(), 12);
        } else if (km.IV().size() == 8) {
            std::memcpy(FIV + 8, km.IV().data(), 8);
        } else if (!km.IV().empty()) {
            throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "ChaCha20 IV must be 8, 12 or 16 bytes");
        }
        if (EVP_CipherInit_ex2(FCtx.get(), cipher, km.Key().data(), FIV, encrypt ? 1 : 0, nullptr) != 1)
            ThrowOpenSSL("EVP_CipherInit_ex2");
    }
    void DoEncrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override { Run(in, out); }
    void DoDecrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override { Run(in, out); }

private:
    void Restart() {
        // Sets the counter back to zero and loads the new nonce; direction -1 keeps the key and
        // the direction.
        std::memset(FIV, 0, 4);
        std::memcpy(FIV + 4, FNonce.data(), 12);
        if (EVP_CipherInit_ex2(FCtx.get(), nullptr, nullptr, FIV, -1, nullptr) != 1) ThrowOpenSSL("ChaCha20 nonce");
    }
    void Run(std::span<const uint8_t> in, std::span<uint8_t> out) {
        if (!CipherAll(FCtx.get(), in, out.data())) ThrowOpenSSL("EVP_CipherUpdate");
    }
    TEvpCipherCtx FCtx;
    uint8_t FIV[16] = {};
};

}  // namespace

// ---------------------------------------------------------------------------
// ChaCha20-Poly1305

struct TAEADChaCha20Poly1305SymmetricCrypto::TImpl {
    // IV holds the counter and nonce for the message, and Block0 holds the block-0 keystream only
    // until it has keyed Poly1305.
    TEvpCipherCtx Cipher{EVP_CIPHER_CTX_new()};
    TEvpMacCtx Poly;
    uint8_t IV[16] = {};
    uint8_t Block0[64] = {};
    ~TImpl() {
        SecureZero(Block0, sizeof Block0);
    }
};

TAEADChaCha20Poly1305SymmetricCrypto::TAEADChaCha20Poly1305SymmetricCrypto(TCustomCryptoProviderManager* manager)
    : TSymmetricCrypto(TSymmetricAlgorithm::saChaCha20, TSymmetricCryptoMode::cmAEADChaCha20Poly1305, 1, manager),
      FImpl(std::make_unique<TImpl>()) {
    if (!FImpl->Cipher) ThrowOpenSSL("EVP_CIPHER_CTX_new");
    // The Poly1305 MAC is fetched and bound to a context once, here; StartChaChaMessage gives it a
    // key for each message.
    EVP_MAC* poly = FetchMac("POLY1305");
    if (poly == nullptr) ThrowOpenSSL("Poly1305 not available", TCryptoErrorCode::ceUnsupported);
    FImpl->Poly.reset(EVP_MAC_CTX_new(poly));
    if (!FImpl->Poly) ThrowOpenSSL("EVP_MAC_CTX_new");
}

TAEADChaCha20Poly1305SymmetricCrypto::~TAEADChaCha20Poly1305SymmetricCrypto() = default;

// The direction is ignored and the context is always set up to encrypt, because ChaCha20 XORs the
// same keystream either way. The nonce is loaded per message in StartChaChaMessage.
void TAEADChaCha20Poly1305SymmetricCrypto::DoInitialize(bool) {
    const auto& km = KeyMaterial();
    if (km.Key().size() != 32)
        throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "ChaCha20-Poly1305 key must be 32 bytes");
    const EVP_CIPHER* cipher = FetchCipher("ChaCha20");
    if (cipher == nullptr) ThrowOpenSSL("ChaCha20 not available", TCryptoErrorCode::ceUnsupported);
    std::memset(FImpl->IV, 0, sizeof FImpl->IV);
    if (EVP_CipherInit_ex2(FImpl->Cipher.get(), cipher, km.Key().data(), FImpl->IV, 1, nullptr) != 1)
        ThrowOpenSSL("EVP_CipherInit_ex2");
}

// Starts the message: ChaCha20 at block 0 with the nonce, Poly1305 keyed
// from block 0's first 32 bytes; the stream is then at block 1.
static void StartChaChaMessage(TAEADChaCha20Poly1305SymmetricCrypto::TImpl& impl, const std::vector<uint8_t>& nonce,
                               const TSymmetricKeyMaterial& km) {
    // Zeroing the counter bytes makes every message start at block 0. The nonce is FNonce if it
    // has 12 bytes; otherwise, when FNonce is empty, a 12-byte key material IV is used.
    std::memset(impl.IV, 0, 4);
    if (nonce.size() == 12)
        std::memcpy(impl.IV + 4, nonce.data(), 12);
    else if (nonce.empty() && km.IV().size() == 12)
        std::memcpy(impl.IV + 4, km.IV().data(), 12);
    else
        throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "ChaCha20-Poly1305 nonce must be 12 bytes");
    if (EVP_CipherInit_ex2(impl.Cipher.get(), nullptr, nullptr, impl.IV, -1, nullptr) != 1)
        ThrowOpenSSL("ChaCha20 nonce");
    static const uint8_t zeros[64] = {};
    int outl = 0;
    // Encrypting 64 zero bytes yields the block-0 keystream itself.
    if (EVP_CipherUpdate(impl.Cipher.get(), impl.Block0, &outl, zeros, 64) != 1 || outl != 64)
        ThrowOpenSSL("ChaCha20 block 0");
    if (EVP_MAC_init(impl.Poly.get(), impl.Block0, 32, nullptr) != 1) ThrowOpenSSL("Poly1305 key");
    // Only the first 32 bytes key Poly1305. Block 0 never encrypts data, which is why the data
    // starts at block 1.
    SecureZero(impl.Block0, sizeof impl.Block0);
}

// The tag input is assembled with as few Poly1305 calls as possible: small
// pieces (associated data with its padding, the trailing padding and lengths)
// go through a stack buffer, the ciphertext is passed in place.
void TAEADChaCha20Poly1305SymmetricCrypto::ComputeTag(std::span<const uint8_t> ciphertext, uint8_t* tag) {
    // The tag covers the member FAssociatedData and the ciphertext passed in. The three modes
    // differ only in how these are laid out for Poly1305.
    EVP_MAC_CTX* mac = FImpl->Poly.get();
    auto update = [mac](const uint8_t* p, size_t n) {
        if (n != 0 && EVP_MAC_update(mac, p, n) != 1) ThrowOpenSSL("Poly1305 update");
    };
    auto putLE64 = [](uint64_t v, uint8_t* out) {
        for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    const size_t aadLen = FAssociatedData.size();
    uint8_t small[96];
    switch (FPoly1305Mode) {
        case TPoly1305Mode::pmDefault: {
            // pmDefault pads the associated data and the ciphertext to 16 bytes each, then appends
            // both lengths as little-endian 64-bit values. Example with 13 bytes of AD and 100
            // bytes of ciphertext: a 16-byte AD block (3 zeros), then 100 bytes of ciphertext,
            // then 12 zeros plus 16 length bytes in one 28-byte update.
            size_t aadPadded = (aadLen + 15) / 16 * 16;
            // Padded associated data of up to 96 bytes goes through the stack buffer; longer data
            // goes in place, followed by the zeros.
            if (aadPadded <= sizeof small) {
                std::memset(small, 0, aadPadded);
                if (aadLen != 0) std::memcpy(small, FAssociatedData.data(), aadLen);
                update(small, aadPadded);
            } else {
                static const uint8_t zeros[16] = {};
                update(FAssociatedData.data(), aadLen);
                update(zeros, aadPadded - aadLen);
            }
            update(ciphertext.data(), ciphertext.size());
            size_t ctPad = (16 - ciphertext.size() % 16) % 16;
            // ctPad is at most 15, so the padding and the lengths fit in 31 bytes of small.
            std::memset(small, 0, ctPad);
            putLE64(aadLen, small + ctPad);
            putLE64(ciphertext.size(), small + ctPad + 8);
            update(small, ctPad + 16);
            break;
        }
        case TPoly1305Mode::pmOpenSSH:
            // pmOpenSSH feeds the associated data and the ciphertext only, with no padding and no
            // lengths.
            update(FAssociatedData.data(), aadLen);
            update(ciphertext.data(), ciphertext.size());
            break;
        case TPoly1305Mode::pmSSL:
            // pmSSL feeds the associated data, its little-endian 64-bit length, the ciphertext,
            // then its length, all without padding.
            if (aadLen + 8 <= sizeof small) {
                if (aadLen != 0) std::memcpy(small, FAssociatedData.data(), aadLen);
                putLE64(aadLen, small + aadLen);
                update(small, aadLen + 8);
            } else {
                uint8_t len[8];
                putLE64(aadLen, len);
                update(FAssociatedData.data(), aadLen);
                update(len, 8);
            }
            update(ciphertext.data(), ciphertext.size());
            putLE64(ciphertext.size(), small);
            update(small, 8);
            break;
    }
    size_t outl = 0;
    // StartChaChaMessage gives the MAC a fresh key for each message, so one context serves every
    // call.
    if (EVP_MAC_final(mac, tag, &outl, 16) != 1 || outl != 16) ThrowOpenSSL("Poly1305 final");
}

void TAEADChaCha20Poly1305SymmetricCrypto::DoEncrypt(std::span<const uint8_t> in, std::span<uint8_t> out) {
    // Each call is a whole message: the stream restarts at block 0 with the nonce, and the tag is
    // left in FTag for the caller.
    StartChaChaMessage(*FImpl, FNonce, KeyMaterial());
    if (!in.empty() && !CipherAll(FImpl->Cipher.get(), in, out.data())) ThrowOpenSSL("ChaCha20 encrypt");
    FTag.resize(16);
    // The tag is computed over out, which now holds the ciphertext.
    ComputeTag(out, FTag.data());
}

void TAEADChaCha20Poly1305SymmetricCrypto::DoDecrypt(std::span<const uint8_t> in, std::span<uint8_t> out) {
    // FTag must already hold the expected 16-byte tag of the message.
    if (FTag.size() != 16) throw ECryptoError(TCryptoErrorCode::ceInvalidState, "Expected tag not set");
    StartChaChaMessage(*FImpl, FNonce, KeyMaterial());
    uint8_t computed[16];
    // The tag is computed over the ciphertext before decrypting, because in and out may be the
    // same buffer. On a mismatch the call throws and out is left unchanged.
    ComputeTag(in, computed);
    if (CRYPTO_memcmp(computed, FTag.data(), 16) != 0)
        throw ECryptoError(TCryptoErrorCode::ceAuthentication, "Authentication tag mismatch");
    if (!in.empty() && !CipherAll(FImpl->Cipher.get(), in, out.data())) ThrowOpenSSL("ChaCha20 decrypt");
}

// ---------------------------------------------------------------------------
// RC4

struct TRC4SymmetricCrypto::TImpl {
    arcfour_ctx Ctx{};
    // Wipes the RC4 state when the object is destroyed.
    ~TImpl() { SecureZero(&Ctx, sizeof Ctx); }
};

TRC4SymmetricCrypto::TRC4SymmetricCrypto(TCustomCryptoProviderManager* manager)
    : TSymmetricCrypto(TSymmetricAlgorithm::saRC4, TSymmetricCryptoMode::cmDefault, 1, manager),
      FImpl(std::make_unique<TImpl>()) {}

TRC4SymmetricCrypto::~TRC4SymmetricCrypto() = default;

void TRC4SymmetricCrypto::DoInitialize(bool) {
    const auto& key = KeyMaterial().Key();
    // The bounds are nettle's constants; the message states them as 1 to 256 bytes.
    if (key.size() < ARCFOUR_MIN_KEY_SIZE || key.size() > ARCFOUR_MAX_KEY_SIZE)
        throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "RC4 key must be 1 to 256 bytes");
    arcfour_set_key(&FImpl->Ctx, key.size(), key.data());
    uint8_t discard[256];
    // Drops the first FSkipKeystreamBytes bytes of keystream by encrypting zeros. A skip of 1536
    // bytes runs as six 256-byte passes, and 0 skips nothing.
    for (size_t left = FSkipKeystreamBytes; left != 0;) {
        size_t n = std::min(left, sizeof discard);
        std::memset(discard, 0, n);
        arcfour_crypt(&FImpl->Ctx, n, discard, discard);
        left -= n;
    }
    SecureZero(discard, sizeof discard);
}

void TRC4SymmetricCrypto::DoEncrypt(std::span<const uint8_t> in, std::span<uint8_t> out) {
    // RC4 only XORs keystream, so encryption and decryption are the same call, and the state
    // carries on from one call to the next.
    arcfour_crypt(&FImpl->Ctx, in.size(), out.data(), in.data());
}

void TRC4SymmetricCrypto::DoDecrypt(std::span<const uint8_t> in, std::span<uint8_t> out) {
    arcfour_crypt(&FImpl->Ctx, in.size(), out.data(), in.data());
}

// ---------------------------------------------------------------------------
// Factory

size_t TSymmetricCryptoFactory::BlockSizeOf(TSymmetricAlgorithm algorithm) {
    // Block sizes are in bytes; 1 marks the stream ciphers, and a value not listed gives 0.
    switch (algorithm) {
        case TSymmetricAlgorithm::saAES:
        case TSymmetricAlgorithm::saTwofish:
        case TSymmetricAlgorithm::saSerpent: return 16;
        case TSymmetricAlgorithm::saDES:
        case TSymmetricAlgorithm::sa3DES:
        case TSymmetricAlgorithm::saBlowfish:
        case TSymmetricAlgorithm::saIDEA:
        case TSymmetricAlgorithm::saCAST128: return 8;
        case TSymmetricAlgorithm::saRC4:
        case TSymmetricAlgorithm::saChaCha20: return 1;
    }
    return 0;
}

bool TSymmetricCryptoFactory::IsSupported(TSymmetricAlgorithm algorithm, TSymmetricCryptoMode mode) {
    // Stream ciphers are supported only in cmDefault, and any block cipher in CBC or CTR. GCM is
    // supported only for AES, and ChaCha20-Poly1305 only for ChaCha20.
    switch (mode) {
        case TSymmetricCryptoMode::cmDefault:
            return algorithm == TSymmetricAlgorithm::saRC4 || algorithm == TSymmetricAlgorithm::saChaCha20;
        case TSymmetricCryptoMode::cmCBC:
        case TSymmetricCryptoMode::cmCTR:
            return BlockSizeOf(algorithm) > 1;
        case TSymmetricCryptoMode::cmGCM:
            return algorithm == TSymmetricAlgorithm::saAES;
        case TSymmetricCryptoMode::cmAEADChaCha20Poly1305:
            return algorithm == TSymmetricAlgorithm::saChaCha20;
    }
    return false;
}

std::unique_ptr<TSymmetricCrypto> TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm algorithm,
                                                                          TSymmetricCryptoMode mode,
                                                                          TCustomCryptoProviderManager* manager) {
    // An unsupported pair gives nullptr rather than an exception.
    if (!IsSupported(algorithm, mode)) return nullptr;
    switch (mode) {
        case TSymmetricCryptoMode::cmDefault:
            if (algorithm == TSymmetricAlgorithm::saRC4) return std::make_unique<TRC4SymmetricCrypto>(manager);
            // ChaCha20 in cmDefault is the raw keystream with no tag.
            return std::make_unique<TChaCha20Crypto>(manager);
        case TSymmetricCryptoMode::cmGCM:
            return std::make_unique<TEvpGCMCrypto>(manager);
        case TSymmetricCryptoMode::cmAEADChaCha20Poly1305:
            return std::make_unique<TAEADChaCha20Poly1305SymmetricCrypto>(manager);
        case TSymmetricCryptoMode::cmCBC:
        case TSymmetricCryptoMode::cmCTR:
            // AES in CBC or CTR runs through libcrypto; other block ciphers get a block engine
            // from CreateBlockEngine driven by this file's CBC and CTR code.
            if (algorithm == TSymmetricAlgorithm::saAES) return std::make_unique<TEvpAESCrypto>(mode, manager);
            return std::make_unique<TBlockModeCrypto>(algorithm, mode, CreateBlockEngine(algorithm), manager);
    }
    return nullptr;
}

}  // namespace pellbox

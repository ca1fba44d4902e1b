#pragma once
// Symmetric cipher objects and their factory.
//
//   auto c = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saAES,
//                                                   TSymmetricCryptoMode::cmCTR);
//   c->SetKeyMaterial(TSymmetricKeyMaterial(key, iv));
//   c->InitializeEncryption();
//   c->EncryptUpdate(packet, packet);     // in place; state carries on to the next call
//
// CBC keeps its chaining value and CTR its counter across calls for the life of
// the key set (until the next Initialize*). EncryptUpdate/DecryptUpdate take
// whole blocks for CBC (Padding cpNone); CTR and stream ciphers take any length.
// In and out may be the same buffer; partial overlap is not allowed.
//
// GCM (AES): set the Nonce (12 bytes; the IV of the key material is used when no
// nonce was set), then EncryptAEAD / DecryptAEAD, one call per message.
//
// ChaCha20-Poly1305: set Nonce (12 bytes), Poly1305Mode and AssociatedData; one
// EncryptUpdate call is one message and Tag() then holds its tag. For
// decryption SetTag first; DecryptUpdate checks the tag before it writes any
// plaintext and throws ECryptoError(ceAuthentication) on a mismatch.
//
// Raw ChaCha20 (cmDefault): SetNonce (12 bytes) restarts the keystream at
// block counter 0 with that nonce; a 16-byte IV in the key material is
// counter (4 bytes little-endian) followed by the nonce, as in RFC 7539.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/CryptoCommon.h"

namespace pellbox {

// Key and IV bytes of a cipher. Wipes its bytes when destroyed.
class TSymmetricKeyMaterial {
public:
    TSymmetricKeyMaterial() = default;
    TSymmetricKeyMaterial(std::span<const uint8_t> key, std::span<const uint8_t> iv = {});
    TSymmetricKeyMaterial(const TSymmetricKeyMaterial&) = default;
    TSymmetricKeyMaterial& operator=(const TSymmetricKeyMaterial&) = default;
    ~TSymmetricKeyMaterial();

    const std::vector<uint8_t>& Key() const { return FKey; }
    void SetKey(std::span<const uint8_t> key) { FKey.assign(key.begin(), key.end()); }
    const std::vector<uint8_t>& IV() const { return FIV; }
    void SetIV(std::span<const uint8_t> iv) { FIV.assign(iv.begin(), iv.end()); }

private:
    std::vector<uint8_t> FKey;
    std::vector<uint8_t> FIV;
};

class TSymmetricCrypto {
public:
    virtual ~TSymmetricCrypto();
    TSymmetricCrypto(const TSymmetricCrypto&) = delete;
    TSymmetricCrypto& operator=(const TSymmetricCrypto&) = delete;

    TSymmetricAlgorithm Algorithm() const { return FAlgorithm; }
    TSymmetricCryptoMode Mode() const { return FMode; }
    // Block size in bytes (1 for stream ciphers and ChaCha20).
    size_t BlockSize() const { return FBlockSize; }
    TCustomCryptoProviderManager* CryptoProviderManager() const { return FManager; }
    void SetCryptoProviderManager(TCustomCryptoProviderManager* manager) { FManager = manager; }

    const TSymmetricKeyMaterial& KeyMaterial() const { return FKeyMaterial; }
    void SetKeyMaterial(const TSymmetricKeyMaterial& keyMaterial);

    TSymmetricCipherPadding Padding() const { return FPadding; }
    void SetPadding(TSymmetricCipherPadding padding) { FPadding = padding; }

    // Tag length of GCM and ChaCha20-Poly1305 (16; GCM accepts 12 to 16).
    size_t TagSize() const { return FTagSize; }
    void SetTagSize(size_t size);

    const std::vector<uint8_t>& Nonce() const { return FNonce; }
    virtual void SetNonce(std::span<const uint8_t> nonce);
    const std::vector<uint8_t>& AssociatedData() const { return FAssociatedData; }
    void SetAssociatedData(std::span<const uint8_t> data) { FAssociatedData.assign(data.begin(), data.end()); }

    // Key schedule and IV from KeyMaterial; throws ECryptoError(ceInvalidKey)
    // for a key or IV of the wrong size.
    void InitializeEncryption();
    void InitializeDecryption();
    bool IsEncrypting() const { return FEncrypting; }
    bool IsInitialized() const { return FInitialized; }

    // in.size() bytes in, the same number out (out.size() >= in.size()).
    void EncryptUpdate(std::span<const uint8_t> in, std::span<uint8_t> out);
    void DecryptUpdate(std::span<const uint8_t> in, std::span<uint8_t> out);

    // GCM. Output: ciphertext followed by TagSize() tag bytes. With an empty
    // out span only the needed size is returned. Returns the bytes written.
    int64_t EncryptAEAD(std::span<const uint8_t> associatedData, std::span<const uint8_t> plaintext,
                        std::span<uint8_t> out);
    // GCM. Input: ciphertext followed by the tag. Returns the plaintext size,
    // or a negative value when the tag does not match (out is then left
    // zeroed, so no plaintext of a forged message is left). With an empty out
    // span only the needed size is returned.
    int64_t DecryptAEAD(std::span<const uint8_t> associatedData, std::span<const uint8_t> input,
                        std::span<uint8_t> out);

    // One-shot helpers for whole messages (key files): apply Padding, then
    // EncryptUpdate / DecryptUpdate. Decrypt throws ECryptoError(ceInvalidInput)
    // for bad PKCS#5 padding.
    std::vector<uint8_t> Encrypt(std::span<const uint8_t> plaintext);
    std::vector<uint8_t> Decrypt(std::span<const uint8_t> ciphertext);

protected:
    TSymmetricCrypto(TSymmetricAlgorithm algorithm, TSymmetricCryptoMode mode, size_t blockSize,
                     TCustomCryptoProviderManager* manager);

    // Implementations: key schedule for the current key material and direction.
    virtual void DoInitialize(bool encrypt) = 0;
    virtual void DoEncrypt(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
    virtual void DoDecrypt(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
    virtual int64_t DoEncryptAEAD(std::span<const uint8_t> associatedData, std::span<const uint8_t> plaintext,
                                  std::span<uint8_t> out);
    virtual int64_t DoDecryptAEAD(std::span<const uint8_t> associatedData, std::span<const uint8_t> input,
                                  std::span<uint8_t> out);

    std::vector<uint8_t> FNonce;
    std::vector<uint8_t> FAssociatedData;
    size_t FTagSize = 16;

private:
    void InitializeFor(bool encrypt);
    // Throws ECryptoError(ceInvalidState) unless initialised for this direction.
    void CheckInitializedFor(bool encrypt) const;
    // Checks the arguments of EncryptUpdate/DecryptUpdate; false when the
    // call has nothing to do.
    bool CheckUpdate(bool encrypt, std::span<const uint8_t> in, std::span<uint8_t> out) const;

    TSymmetricAlgorithm FAlgorithm;
    TSymmetricCryptoMode FMode;
    size_t FBlockSize;
    TCustomCryptoProviderManager* FManager;
    TSymmetricKeyMaterial FKeyMaterial;
    TSymmetricCipherPadding FPadding = TSymmetricCipherPadding::cpNone;
    bool FEncrypting = false;
    bool FInitialized = false;
};

// ChaCha20 with Poly1305 (RFC 7539); the key is exactly 32 bytes. The
// Poly1305 key is the first 32 bytes of ChaCha20 block 0 for the nonce, and
// the payload is encrypted from block counter 1.
class TAEADChaCha20Poly1305SymmetricCrypto : public TSymmetricCrypto {
public:
    explicit TAEADChaCha20Poly1305SymmetricCrypto(TCustomCryptoProviderManager* manager = nullptr);
    ~TAEADChaCha20Poly1305SymmetricCrypto() override;

    TPoly1305Mode Poly1305Mode() const { return FPoly1305Mode; }
    void SetPoly1305Mode(TPoly1305Mode mode) { FPoly1305Mode = mode; }
    // Tag of the last EncryptUpdate, or the expected tag for the next DecryptUpdate.
    const std::vector<uint8_t>& Tag() const { return FTag; }
    void SetTag(std::span<const uint8_t> tag) { FTag.assign(tag.begin(), tag.end()); }

    struct TImpl;

protected:
    void DoInitialize(bool encrypt) override;
    void DoEncrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override;
    void DoDecrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override;

private:
    void ComputeTag(std::span<const uint8_t> ciphertext, uint8_t* tag);
    std::unique_ptr<TImpl> FImpl;
    TPoly1305Mode FPoly1305Mode = TPoly1305Mode::pmDefault;
    std::vector<uint8_t> FTag;
};

// RC4 (ARCFOUR), optionally discarding the first SkipKeystreamBytes bytes of
// keystream after every initialisation (1536 for RFC 4345).
class TRC4SymmetricCrypto : public TSymmetricCrypto {
public:
    explicit TRC4SymmetricCrypto(TCustomCryptoProviderManager* manager = nullptr);
    ~TRC4SymmetricCrypto() override;

    size_t SkipKeystreamBytes() const { return FSkipKeystreamBytes; }
    void SetSkipKeystreamBytes(size_t count) { FSkipKeystreamBytes = count; }

    struct TImpl;

protected:
    void DoInitialize(bool encrypt) override;
    void DoEncrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override;
    void DoDecrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override;

private:
    std::unique_ptr<TImpl> FImpl;
    size_t FSkipKeystreamBytes = 0;
};

class TSymmetricCryptoFactory {
public:
    // A new cipher object for the pair, or null when the pair is unknown
    // (for example GCM with anything but AES, or RC4 in CBC mode).
    static std::unique_ptr<TSymmetricCrypto> CreateInstance(TSymmetricAlgorithm algorithm, TSymmetricCryptoMode mode,
                                                            TCustomCryptoProviderManager* manager = nullptr);
    static bool IsSupported(TSymmetricAlgorithm algorithm, TSymmetricCryptoMode mode);
    // Block size of the algorithm in bytes (1 for stream ciphers).
    static size_t BlockSizeOf(TSymmetricAlgorithm algorithm);
};

}  // namespace pellbox

#include "crypto/BlockCiphers.h"

#include <nettle/blowfish.h>
#include <nettle/cast128.h>
#include <nettle/des.h>
#include <nettle/serpent.h>
#include <nettle/twofish.h>

#include "crypto/IDEA.h"

namespace pellbox::cryptoimpl {

namespace {

[[noreturn]] void BadKey(const char* cipher) {
    throw ECryptoError(TCryptoErrorCode::ceInvalidKey, std::string("Invalid key size for ") + cipher);
}

// Adapts one nettle cipher: its context, key setup and block functions.
template <typename Ctx, size_t Block>
class TNettleEngine : public TBlockEngine {
public:
    ~TNettleEngine() override { SecureZero(&FCtx, sizeof FCtx); }
    size_t BlockSize() const override { return Block; }

protected:
    Ctx FCtx{};
};

class TDESEngine final : public TNettleEngine<des_ctx, DES_BLOCK_SIZE> {
public:
    void SetKey(std::span<const uint8_t> key) override {
        if (key.size() != DES_KEY_SIZE) BadKey("DES");
        // The result only flags the four weak keys; the schedule is set either way.
        (void)des_set_key(&FCtx, key.data());
    }
    void EncryptBlocks(size_t n, uint8_t* d, const uint8_t* s) const override { des_encrypt(&FCtx, n, d, s); }
    void DecryptBlocks(size_t n, uint8_t* d, const uint8_t* s) const override { des_decrypt(&FCtx, n, d, s); }
};

class T3DESEngine final : public TNettleEngine<des3_ctx, DES3_BLOCK_SIZE> {
public:
    void SetKey(std::span<const uint8_t> key) override {
        if (key.size() != DES3_KEY_SIZE) BadKey("3DES");
        (void)des3_set_key(&FCtx, key.data());
    }
    void EncryptBlocks(size_t n, uint8_t* d, const uint8_t* s) const override { des3_encrypt(&FCtx, n, d, s); }
    void DecryptBlocks(size_t n, uint8_t* d, const uint8_t* s) const override { des3_decrypt(&FCtx, n, d, s); }
};

class TBlowfishEngine final : public TNettleEngine<blowfish_ctx, BLOWFISH_BLOCK_SIZE> {
public:
    void SetKey(std::span<const uint8_t> key) override {
        if (key.size() < BLOWFISH_MIN_KEY_SIZE || key.size() > BLOWFISH_MAX_KEY_SIZE) BadKey("Blowfish");
        // Weak keys (repeated S-box entries) are only flagged, not refused.
        (void)blowfish_set_key(&FCtx, key.size(), key.data());
    }
    void EncryptBlocks(size_t n, uint8_t* d, const uint8_t* s) const override { blowfish_encrypt(&FCtx, n, d, s); }
    void DecryptBlocks(size_t n, uint8_t* d, const uint8_t* s) const override { blowfish_decrypt(&FCtx, n, d, s); }
};

class TTwofishEngine final : public TNettleEngine<twofish_ctx, TWOFISH_BLOCK_SIZE> {
public:
    void SetKey(std::span<const uint8_t> key) override {
        if (key.size() != 16 && key.size() != 24 && key.size() != 32) BadKey("Twofish");
        twofish_set_key(&FCtx, key.size(), key.data());
    }
    void EncryptBlocks(size_t n, uint8_t* d, const uint8_t* s) const override { twofish_encrypt(&FCtx, n, d, s); }
    void DecryptBlocks(size_t n, uint8_t* d, const uint8_t* s) const override { twofish_decrypt(&FCtx, n, d, s); }
};

class TSerpentEngine final : public TNettleEngine<serpent_ctx, SERPENT_BLOCK_SIZE> {
public:
    void SetKey(std::span<const uint8_t> key) override {
        if (key.size() != 16 && key.size() != 24 && key.size() != 32) BadKey("Serpent");
        serpent_set_key(&FCtx, key.size(), key.data());
    }
    void EncryptBlocks(size_t n, uint8_t* d, const uint8_t* s) const override { serpent_encrypt(&FCtx, n, d, s); }
    void DecryptBlocks(size_t n, uint8_t* d, const uint8_t* s) const override { serpent_decrypt(&FCtx, n, d, s); }
};

class TCAST128Engine final : public TNettleEngine<cast128_ctx, CAST128_BLOCK_SIZE> {
public:
    void SetKey(std::span<const uint8_t> key) override {
        if (key.size() < CAST5_MIN_KEY_SIZE || key.size() > CAST5_MAX_KEY_SIZE) BadKey("CAST-128");
        cast5_set_key(&FCtx, key.size(), key.data());
    }
    void EncryptBlocks(size_t n, uint8_t* d, const uint8_t* s) const override { cast128_encrypt(&FCtx, n, d, s); }
    void DecryptBlocks(size_t n, uint8_t* d, const uint8_t* s) const override { cast128_decrypt(&FCtx, n, d, s); }
};

class TIDEAEngine final : public TNettleEngine<TIDEAContext, IDEABlockSize> {
public:
    void SetKey(std::span<const uint8_t> key) override {
        if (key.size() != IDEAKeySize) BadKey("IDEA");
        IDEASetKey(FCtx, key.data());
    }
    void EncryptBlocks(size_t n, uint8_t* d, const uint8_t* s) const override { IDEAEncrypt(FCtx, n, d, s); }
    void DecryptBlocks(size_t n, uint8_t* d, const uint8_t* s) const override { IDEADecrypt(FCtx, n, d, s); }
};

}  // namespace

std::unique_ptr<TBlockEngine> CreateBlockEngine(TSymmetricAlgorithm algorithm) {
    switch (algorithm) {
        case TSymmetricAlgorithm::saDES: return std::make_unique<TDESEngine>();
        case TSymmetricAlgorithm::sa3DES: return std::make_unique<T3DESEngine>();
        case TSymmetricAlgorithm::saBlowfish: return std::make_unique<TBlowfishEngine>();
        case TSymmetricAlgorithm::saTwofish: return std::make_unique<TTwofishEngine>();
        case TSymmetricAlgorithm::saSerpent: return std::make_unique<TSerpentEngine>();
        case TSymmetricAlgorithm::saIDEA: return std::make_unique<TIDEAEngine>();
        case TSymmetricAlgorithm::saCAST128: return std::make_unique<TCAST128Engine>();
        default: return nullptr;
    }
}

}  // namespace pellbox::cryptoimpl

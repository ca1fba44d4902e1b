#include "crypto/HashFunction.h"

#include <nettle/hmac.h>
#include <nettle/ripemd160.h>
#include <nettle/umac.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>

#include "crypto/OpenSSLSupport.h"

namespace pellbox {

using namespace cryptoimpl;

THMACKeyMaterial::THMACKeyMaterial(std::span<const uint8_t> key, std::span<const uint8_t> nonce)
    : FKey(key.begin(), key.end()), FNonce(nonce.begin(), nonce.end()) {}

THMACKeyMaterial::~THMACKeyMaterial() {
    SecureZero(FKey.data(), FKey.size());
    SecureZero(FNonce.data(), FNonce.size());
}

// One implementation per family; all keep their library state alive between
// messages so that a packet costs no allocation of ours.
struct THashFunction::TImpl {
    virtual ~TImpl() = default;
    virtual void Update(std::span<const uint8_t> data) = 0;
    virtual void Finish(uint8_t* out) = 0;  // then ready for the next message
    virtual void Reset() = 0;
    virtual void SetNonce(std::span<const uint8_t>) {
        throw ECryptoError(TCryptoErrorCode::ceInvalidState, "Only UMAC takes a nonce");
    }
};

namespace {

class TEvpDigest final : public THashFunction::TImpl {
public:
    explicit TEvpDigest(const EVP_MD* md) : FMd(md), FCtx(EVP_MD_CTX_new()) {
        if (!FCtx) ThrowOpenSSL("EVP_MD_CTX_new");
        Reset();
    }
    void Update(std::span<const uint8_t> data) override {
        if (!data.empty() && EVP_DigestUpdate(FCtx.get(), data.data(), data.size()) != 1)
            ThrowOpenSSL("EVP_DigestUpdate");
    }
    void Finish(uint8_t* out) override {
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(FCtx.get(), out, &len) != 1) ThrowOpenSSL("EVP_DigestFinal_ex");
        Reset();
    }
    void Reset() override {
        if (EVP_DigestInit_ex2(FCtx.get(), FMd, nullptr) != 1) ThrowOpenSSL("EVP_DigestInit_ex2");
    }

private:
    const EVP_MD* FMd;
    TEvpMdCtx FCtx;
};

class TNettleRipemd160 final : public THashFunction::TImpl {
public:
    TNettleRipemd160() { Reset(); }
    ~TNettleRipemd160() override { SecureZero(&FCtx, sizeof FCtx); }
    void Update(std::span<const uint8_t> data) override { ripemd160_update(&FCtx, data.size(), data.data()); }
    void Finish(uint8_t* out) override { ripemd160_digest(&FCtx, RIPEMD160_DIGEST_SIZE, out); }
    void Reset() override { ripemd160_init(&FCtx); }

private:
    ripemd160_ctx FCtx;
};

class TEvpHmac final : public THashFunction::TImpl {
public:
    TEvpHmac(EVP_MAC* mac, const char* digestName, std::span<const uint8_t> key) : FCtx(EVP_MAC_CTX_new(mac)) {
        if (!FCtx) ThrowOpenSSL("EVP_MAC_CTX_new");
        OSSL_PARAM params[2];
        params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0);
        params[1] = OSSL_PARAM_construct_end();
        // An empty key is legal for HMAC; libcrypto wants a non-null pointer.
        static const uint8_t emptyKey[1] = {0};
        const uint8_t* k = key.empty() ? emptyKey : key.data();
        if (EVP_MAC_init(FCtx.get(), k, key.size(), params) != 1) ThrowOpenSSL("EVP_MAC_init");
        FOutSize = EVP_MAC_CTX_get_mac_size(FCtx.get());
    }
    void Update(std::span<const uint8_t> data) override {
        if (!data.empty() && EVP_MAC_update(FCtx.get(), data.data(), data.size()) != 1)
            ThrowOpenSSL("EVP_MAC_update");
    }
    void Finish(uint8_t* out) override {
        size_t len = 0;
        if (EVP_MAC_final(FCtx.get(), out, &len, FOutSize) != 1) ThrowOpenSSL("EVP_MAC_final");
        Reset();
    }
    void Reset() override {
        // A null key restarts with the key already set.
        if (EVP_MAC_init(FCtx.get(), nullptr, 0, nullptr) != 1) ThrowOpenSSL("EVP_MAC_init");
    }

private:
    TEvpMacCtx FCtx;
    size_t FOutSize = 0;
};

class TNettleHmacRipemd160 final : public THashFunction::TImpl {
public:
    explicit TNettleHmacRipemd160(std::span<const uint8_t> key) {
        hmac_ripemd160_set_key(&FCtx, key.size(), key.data());
    }
    ~TNettleHmacRipemd160() override { SecureZero(&FCtx, sizeof FCtx); }
    void Update(std::span<const uint8_t> data) override { hmac_ripemd160_update(&FCtx, data.size(), data.data()); }
    void Finish(uint8_t* out) override { hmac_ripemd160_digest(&FCtx, RIPEMD160_DIGEST_SIZE, out); }
    void Reset() override {
        // Digest leaves the context ready for a new message; a reset mid-message
        // finishes into scratch and discards it.
        uint8_t scratch[RIPEMD160_DIGEST_SIZE];
        hmac_ripemd160_digest(&FCtx, sizeof scratch, scratch);
        SecureZero(scratch, sizeof scratch);
    }

private:
    hmac_ripemd160_ctx FCtx;
};

// UMAC over nettle's implementation. The nonce set last is kept so that
// Reset can restart the message with it.
template <typename Ctx, void (*KeyFn)(Ctx*, const uint8_t*), void (*NonceFn)(Ctx*, size_t, const uint8_t*),
          void (*UpdateFn)(Ctx*, size_t, const uint8_t*), void (*DigestFn)(Ctx*, size_t, uint8_t*), size_t OutSize>
class TNettleUmac final : public THashFunction::TImpl {
public:
    TNettleUmac(std::span<const uint8_t> key, std::span<const uint8_t> nonce) {
        if (key.size() != UMAC_KEY_SIZE)
            throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "UMAC needs a 16-byte key");
        std::memcpy(FKey, key.data(), UMAC_KEY_SIZE);
        KeyFn(&FCtx, FKey);
        SetNonceBytes(nonce);
    }
    ~TNettleUmac() override {
        SecureZero(&FCtx, sizeof FCtx);
        SecureZero(FKey, sizeof FKey);
    }
    void Update(std::span<const uint8_t> data) override { UpdateFn(&FCtx, data.size(), data.data()); }
    void Finish(uint8_t* out) override {
        DigestFn(&FCtx, OutSize, out);
        // nettle moves on to nonce + 1 (big-endian); keep our copy in step so
        // that Reset restarts with the nonce the next message would use.
        for (size_t i = FNonceLen; i-- > 0;)
            if (++FNonce[i] != 0) break;
    }
    void Reset() override {
        KeyFn(&FCtx, FKey);
        NonceFn(&FCtx, FNonceLen, FNonce);
    }
    void SetNonce(std::span<const uint8_t> nonce) override { SetNonceBytes(nonce); }

private:
    void SetNonceBytes(std::span<const uint8_t> nonce) {
        if (nonce.empty()) {
            // The nonce of a fresh key: 16 zero bytes.
            std::memset(FNonce, 0, sizeof FNonce);
            FNonceLen = UMAC_MAX_NONCE_SIZE;
        } else {
            if (nonce.size() > UMAC_MAX_NONCE_SIZE)
                throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "UMAC nonce longer than 16 bytes");
            std::memcpy(FNonce, nonce.data(), nonce.size());
            FNonceLen = nonce.size();
        }
        NonceFn(&FCtx, FNonceLen, FNonce);
    }

    Ctx FCtx;
    uint8_t FKey[UMAC_KEY_SIZE];
    uint8_t FNonce[UMAC_MAX_NONCE_SIZE] = {};
    size_t FNonceLen = 0;
};

using TUmac32 = TNettleUmac<umac32_ctx, umac32_set_key, umac32_set_nonce, umac32_update, umac32_digest, 4>;
using TUmac64 = TNettleUmac<umac64_ctx, umac64_set_key, umac64_set_nonce, umac64_update, umac64_digest, 8>;
using TUmac96 = TNettleUmac<umac96_ctx, umac96_set_key, umac96_set_nonce, umac96_update, umac96_digest, 12>;
using TUmac128 = TNettleUmac<umac128_ctx, umac128_set_key, umac128_set_nonce, umac128_update, umac128_digest, 16>;

THashAlgorithm HmacHash(TMACAlgorithm algorithm) {
    switch (algorithm) {
        case TMACAlgorithm::maHMACSHA1: return THashAlgorithm::haSHA1;
        case TMACAlgorithm::maHMACSHA256: return THashAlgorithm::haSHA256;
        case TMACAlgorithm::maHMACSHA384: return THashAlgorithm::haSHA384;
        case TMACAlgorithm::maHMACSHA512: return THashAlgorithm::haSHA512;
        case TMACAlgorithm::maHMACMD5: return THashAlgorithm::haMD5;
        case TMACAlgorithm::maHMACRIPEMD160: return THashAlgorithm::haRIPEMD160;
        default: break;
    }
    throw ECryptoError(TCryptoErrorCode::ceUnsupported, "Not an HMAC algorithm");
}

}  // namespace

THashFunction::THashFunction(THashAlgorithm algorithm, TCustomCryptoProviderManager* manager)
    : FIsMAC(false), FHash(algorithm), FOutputSize(HashDigestSize(algorithm)), FManager(manager) {
    const EVP_MD* md = FetchDigest(algorithm);
    if (md != nullptr)
        FImpl = std::make_unique<TEvpDigest>(md);
    else if (algorithm == THashAlgorithm::haRIPEMD160)
        FImpl = std::make_unique<TNettleRipemd160>();
    else
        throw ECryptoError(TCryptoErrorCode::ceUnsupported, "Hash algorithm not available");
}

THashFunction::THashFunction(TMACAlgorithm algorithm, const THMACKeyMaterial& keyMaterial,
                             TCustomCryptoProviderManager* manager)
    : FIsMAC(true), FMAC(algorithm), FOutputSize(MACOutputSize(algorithm)), FManager(manager) {
    const auto& key = keyMaterial.Key();
    const auto& nonce = keyMaterial.Nonce();
    switch (algorithm) {
        case TMACAlgorithm::maUMAC32: FImpl = std::make_unique<TUmac32>(key, nonce); return;
        case TMACAlgorithm::maUMAC64: FImpl = std::make_unique<TUmac64>(key, nonce); return;
        case TMACAlgorithm::maUMAC96: FImpl = std::make_unique<TUmac96>(key, nonce); return;
        case TMACAlgorithm::maUMAC128: FImpl = std::make_unique<TUmac128>(key, nonce); return;
        default: break;
    }
    THashAlgorithm hash = HmacHash(algorithm);
    FHash = hash;
    EVP_MAC* mac = FetchMac("HMAC");
    if (mac != nullptr && FetchDigest(hash) != nullptr) {
        FImpl = std::make_unique<TEvpHmac>(mac, DigestName(hash), key);
    } else if (hash == THashAlgorithm::haRIPEMD160) {
        FImpl = std::make_unique<TNettleHmacRipemd160>(key);
    } else {
        throw ECryptoError(TCryptoErrorCode::ceUnsupported, "MAC algorithm not available");
    }
}

THashFunction::~THashFunction() = default;
THashFunction::THashFunction(THashFunction&&) noexcept = default;
THashFunction& THashFunction::operator=(THashFunction&&) noexcept = default;

void THashFunction::Update(std::span<const uint8_t> data) {
    if (!FImpl) throw ECryptoError(TCryptoErrorCode::ceInvalidState, "Hash object was moved from");
    FImpl->Update(data);
}

std::vector<uint8_t> THashFunction::Finish() {
    std::vector<uint8_t> out(FOutputSize);
    Finish(out);
    return out;
}

size_t THashFunction::Finish(std::span<uint8_t> out) {
    if (!FImpl) throw ECryptoError(TCryptoErrorCode::ceInvalidState, "Hash object was moved from");
    if (out.size() < FOutputSize)
        throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "Digest buffer too small");
    FImpl->Finish(out.data());
    return FOutputSize;
}

void THashFunction::Reset() {
    if (!FImpl) throw ECryptoError(TCryptoErrorCode::ceInvalidState, "Hash object was moved from");
    FImpl->Reset();
}

void THashFunction::SetNonce(std::span<const uint8_t> nonce) {
    if (!FImpl) throw ECryptoError(TCryptoErrorCode::ceInvalidState, "Hash object was moved from");
    FImpl->SetNonce(nonce);
}

std::vector<uint8_t> THashFunction::Hash(THashAlgorithm algorithm, std::span<const uint8_t> data) {
    THashFunction h(algorithm);
    h.Update(data);
    return h.Finish();
}

std::vector<uint8_t> THashFunction::MAC(TMACAlgorithm algorithm, std::span<const uint8_t> key,
                                        std::span<const uint8_t> data, std::span<const uint8_t> nonce) {
    THashFunction h(algorithm, THMACKeyMaterial(key, nonce));
    h.Update(data);
    return h.Finish();
}

}  // namespace pellbox

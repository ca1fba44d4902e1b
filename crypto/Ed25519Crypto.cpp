#include "crypto/Ed25519Crypto.h"

#include <openssl/evp.h>

#include "crypto/OpenSSLSupport.h"

namespace pellbox {

using namespace cryptoimpl;

namespace {

TEvpPkey BuildEd25519(const TEd25519KeyMaterial& km, bool withPrivate) {
    EVP_PKEY* raw = withPrivate
                        ? EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, km.Private.data(), km.Private.size())
                        : EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, km.Public.data(), km.Public.size());
    if (raw == nullptr) ThrowOpenSSL("Ed25519 key", TCryptoErrorCode::ceInvalidKey);
    return TEvpPkey(raw);
}

TBytes RawKey(EVP_PKEY* key, bool isPrivate) {
    TBytes out(TEd25519KeyMaterial::kKeySize);
    size_t len = out.size();
    const int rc = isPrivate ? EVP_PKEY_get_raw_private_key(key, out.data(), &len)
                             : EVP_PKEY_get_raw_public_key(key, out.data(), &len);
    if (rc != 1 || len != out.size()) ThrowOpenSSL("Ed25519 raw key");
    return out;
}

}  // namespace

struct TEd25519PublicKeyCrypto::THandle {
    TEvpPkey Key;
};

bool TEd25519KeyMaterial::IsValid() const {
    try {
        if (!HasPublic()) return false;
        if (!HasPrivate()) {
            BuildEd25519(*this, false);
            return true;
        }
        // The seed determines the public key: they must agree.
        TEvpPkey key = BuildEd25519(*this, true);
        return RawKey(key.get(), false) == Public;
    } catch (const ECryptoError&) {
        return false;
    }
}

void TEd25519KeyMaterial::Clear() {
    SecureZero(Private.data(), Private.size());
    Private.clear();
    Public.clear();
}

TEd25519KeyMaterial::~TEd25519KeyMaterial() { Clear(); }

TEd25519PublicKeyCrypto::TEd25519PublicKeyCrypto(TCustomCryptoProviderManager* manager)
    : TPublicKeyCrypto(manager) {}
TEd25519PublicKeyCrypto::~TEd25519PublicKeyCrypto() = default;

void TEd25519PublicKeyCrypto::SetKeyMaterial(const TEd25519KeyMaterial& keyMaterial) {
    FKeyMaterial = keyMaterial;
    FHandle.reset();
}

TEd25519PublicKeyCrypto::THandle& TEd25519PublicKeyCrypto::Handle() {
    if (!FHandle) FHandle = std::make_unique<THandle>(THandle{BuildEd25519(FKeyMaterial, FKeyMaterial.HasPrivate())});
    return *FHandle;
}

TBytes TEd25519PublicKeyCrypto::SignDetached(std::span<const uint8_t> message) {
    if (!FKeyMaterial.HasPrivate()) throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "No private Ed25519 key");
    TEvpMdCtx ctx(EVP_MD_CTX_new());
    // Pure Ed25519: no digest of our own.
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, Handle().Key.get(), nullptr) != 1)
        ThrowOpenSSL("EVP_DigestSignInit_ex");
    TBytes signature(TEd25519KeyMaterial::kSignatureSize);
    size_t len = signature.size();
    if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 ||
        len != signature.size())
        ThrowOpenSSL("Ed25519 signing");
    return signature;
}

bool TEd25519PublicKeyCrypto::VerifyDetached(std::span<const uint8_t> message, std::span<const uint8_t> signature) {
    try {
        if (!FKeyMaterial.HasPublic() || signature.size() != TEd25519KeyMaterial::kSignatureSize) return false;
        TEvpMdCtx ctx(EVP_MD_CTX_new());
        bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, Handle().Key.get(),
                                                 nullptr) == 1;
        ok = ok && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
        ClearOpenSSLErrors();
        return ok;
    } catch (const ECryptoError&) {
        ClearOpenSSLErrors();
        return false;
    }
}

}  // namespace pellbox

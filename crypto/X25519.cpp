#include "crypto/X25519.h"

#include <openssl/evp.h>

#include "crypto/OpenSSLSupport.h"

namespace pellbox {

using namespace cryptoimpl;

namespace {

TEvpPkey PrivateKey(std::span<const uint8_t, 32> scalar) {
    TEvpPkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, scalar.data(), scalar.size()));
    if (!key) ThrowOpenSSL("X25519 private key", TCryptoErrorCode::ceInvalidKey);
    return key;
}

}  // namespace

TX25519Value X25519(std::span<const uint8_t, 32> scalar, std::span<const uint8_t, 32> u) {
    TEvpPkey priv = PrivateKey(scalar);
    TEvpPkey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, u.data(), u.size()));
    if (!peer) ThrowOpenSSL("X25519 public value", TCryptoErrorCode::ceInvalidInput);
    TEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) ThrowOpenSSL("EVP_PKEY_derive_init");
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) ThrowOpenSSL("X25519 peer", TCryptoErrorCode::ceInvalidInput);
    TX25519Value out{};
    size_t len = out.size();
    // libcrypto refuses an all-zero result (a small-order u).
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
        ThrowOpenSSL("X25519 result is invalid", TCryptoErrorCode::ceInvalidInput);
    return out;
}

TX25519Value X25519Base(std::span<const uint8_t, 32> scalar) {
    TEvpPkey priv = PrivateKey(scalar);
    TX25519Value out{};
    size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len) != 1 || len != out.size())
        ThrowOpenSSL("X25519 public value");
    return out;
}

}  // namespace pellbox

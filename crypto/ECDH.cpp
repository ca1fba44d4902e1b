#include "crypto/ECDH.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "crypto/OpenSSLSupport.h"

namespace pellbox {

using namespace cryptoimpl;

namespace {

struct TCurveInfo {
    const char* GroupName;
    size_t FieldBytes;
};

const TCurveInfo* InfoOf(TECCurve curve) {
    static const TCurveInfo p256{"prime256v1", 32}, p384{"secp384r1", 48}, p521{"secp521r1", 66};
    switch (curve) {
        case TECCurve::ecNISTP256: return &p256;
        case TECCurve::ecNISTP384: return &p384;
        case TECCurve::ecNISTP521: return &p521;
        default: return nullptr;
    }
}

}  // namespace

struct TECDHKeyPair::TImpl {
    TEvpPkey Key;
};

bool TECDHKeyPair::IsCurveSupported(TECCurve curve) { return InfoOf(curve) != nullptr; }

TECDHKeyPair::TECDHKeyPair(TECCurve curve) : FCurve(curve), FImpl(std::make_unique<TImpl>()) {
    const TCurveInfo* info = InfoOf(curve);
    if (!info) throw ECryptoError(TCryptoErrorCode::ceInvalidKey, "ECDH: unsupported curve");
    TEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) ThrowOpenSSL("ECDH key generation");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(info->GroupName), 0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                         const_cast<char*>("uncompressed"), 0),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1)
        ThrowOpenSSL("ECDH key generation");
    FImpl->Key.reset(raw);
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) != 1)
        ThrowOpenSSL("ECDH public point");
    FPublic.resize(len);
    if (EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, FPublic.data(), FPublic.size(),
                                        &len) != 1 ||
        len != 1 + 2 * info->FieldBytes || FPublic[0] != 0x04)
        ThrowOpenSSL("ECDH public point");
}

TECDHKeyPair::~TECDHKeyPair() = default;

size_t TECDHKeyPair::FieldBytes() const { return InfoOf(FCurve)->FieldBytes; }

TSecureBytes TECDHKeyPair::Agree(std::span<const uint8_t> peerPoint) const {
    const TCurveInfo* info = InfoOf(FCurve);
    // Only the uncompressed form of a finite point: 0x04, then X and Y.
    if (peerPoint.size() != 1 + 2 * info->FieldBytes || peerPoint[0] != 0x04)
        throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "ECDH: malformed public point");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(info->GroupName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(peerPoint.data()),
                                          peerPoint.size()),
        OSSL_PARAM_construct_end(),
    };
    TEvpPkeyCtx fromCtx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!fromCtx || EVP_PKEY_fromdata_init(fromCtx.get()) != 1 ||
        EVP_PKEY_fromdata(fromCtx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
        ThrowOpenSSL("ECDH: public point is not on the curve", TCryptoErrorCode::ceInvalidInput);
    TEvpPkey peer(raw);
    // A full public-key check: on the curve, not infinity, of the group's order.
    TEvpPkeyCtx checkCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    if (!checkCtx || EVP_PKEY_public_check(checkCtx.get()) != 1)
        ThrowOpenSSL("ECDH: public point is invalid", TCryptoErrorCode::ceInvalidInput);

    TEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, FImpl->Key.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) ThrowOpenSSL("ECDH derive");
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        ThrowOpenSSL("ECDH peer", TCryptoErrorCode::ceInvalidInput);
    size_t len = 0;
    if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) ThrowOpenSSL("ECDH derive");
    TSecureBytes secret(len);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != info->FieldBytes)
        ThrowOpenSSL("ECDH derive", TCryptoErrorCode::ceInvalidInput);
    return secret;
}

}  // namespace pellbox

#pragma once
// Internal to the crypto folder: owning handles for libcrypto objects, the
// process-wide cache of fetched algorithms and the error helper.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>

#include "crypto/CryptoCommon.h"

namespace pellbox::cryptoimpl {

struct TEvpMdCtxFree { void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); } };
struct TEvpMacCtxFree { void operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); } };
struct TEvpCipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); } };
struct TEvpPkeyFree { void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); } };
struct TEvpPkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); } };
struct TBnFree { void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); } };
struct TBnCtxFree { void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); } };
struct TParamBldFree { void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); } };
struct TParamFree { void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); } };

using TEvpMdCtx = std::unique_ptr<EVP_MD_CTX, TEvpMdCtxFree>;
using TEvpMacCtx = std::unique_ptr<EVP_MAC_CTX, TEvpMacCtxFree>;
using TEvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TEvpCipherCtxFree>;
using TEvpPkey = std::unique_ptr<EVP_PKEY, TEvpPkeyFree>;
using TEvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, TEvpPkeyCtxFree>;
using TBn = std::unique_ptr<BIGNUM, TBnFree>;
using TBnCtx = std::unique_ptr<BN_CTX, TBnCtxFree>;
using TParamBld = std::unique_ptr<OSSL_PARAM_BLD, TParamBldFree>;
using TParams = std::unique_ptr<OSSL_PARAM, TParamFree>;

// Throws ECryptoError with `what` and the first queued libcrypto error
// (the error queue is cleared). Never includes key bytes.
[[noreturn]] void ThrowOpenSSL(const char* what, TCryptoErrorCode code = TCryptoErrorCode::ceGeneral);
// Drops whatever libcrypto queued for this thread.
void ClearOpenSSLErrors() noexcept;

// Fetched once per process and kept for its lifetime; null when the
// library does not provide the algorithm.
const EVP_MD* FetchDigest(THashAlgorithm algorithm);
const EVP_CIPHER* FetchCipher(const char* name);
EVP_MAC* FetchMac(const char* name);
// libcrypto's name of a hash ("SHA1", "SHA256", ...).
const char* DigestName(THashAlgorithm algorithm);

inline TBn NewBn() {
    TBn bn(BN_new());
    if (!bn) ThrowOpenSSL("BN_new");
    return bn;
}

}  // namespace pellbox::cryptoimpl

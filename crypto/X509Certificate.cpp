#include "crypto/X509Certificate.h"

#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <memory>

#include "crypto/OpenSSLSupport.h"

namespace pellbox {

namespace {

struct TX509Free { void operator()(X509* p) const noexcept { X509_free(p); } };

bool NumberParam(const EVP_PKEY* key, const char* name, TBytes& out) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1 || raw == nullptr) return false;
    cryptoimpl::TBn bn(raw);
    out.resize(size_t(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return !out.empty();
}

}  // namespace

bool ReadCertificatePublicKey(std::span<const uint8_t> der, TCertificatePublicKey& key) {
    key = TCertificatePublicKey{};
    if (der.empty() || der.size() > 64 * 1024) return false;
    const unsigned char* p = der.data();
    std::unique_ptr<X509, TX509Free> cert(d2i_X509(nullptr, &p, long(der.size())));
    if (!cert || p != der.data() + der.size()) {
        cryptoimpl::ClearOpenSSLErrors();
        return false;
    }
    const EVP_PKEY* pkey = X509_get0_pubkey(cert.get());
    bool ok = false;
    if (pkey != nullptr && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA) {
        ok = NumberParam(pkey, OSSL_PKEY_PARAM_RSA_N, key.RSA.N) && NumberParam(pkey, OSSL_PKEY_PARAM_RSA_E, key.RSA.E);
        if (ok) key.Kind = TCertificatePublicKey::TKind::RSA;
    } else if (pkey != nullptr && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_DSA) {
        ok = NumberParam(pkey, OSSL_PKEY_PARAM_FFC_P, key.DSA.P) && NumberParam(pkey, OSSL_PKEY_PARAM_FFC_Q, key.DSA.Q) &&
             NumberParam(pkey, OSSL_PKEY_PARAM_FFC_G, key.DSA.G) && NumberParam(pkey, OSSL_PKEY_PARAM_PUB_KEY, key.DSA.Y);
        if (ok) key.Kind = TCertificatePublicKey::TKind::DSA;
    }
    cryptoimpl::ClearOpenSSLErrors();
    if (!ok) key = TCertificatePublicKey{};
    return ok;
}

}  // namespace pellbox

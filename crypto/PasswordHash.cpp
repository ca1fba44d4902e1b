#include "crypto/PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

#include "crypto/OpenSSLSupport.h"

namespace pellbox {

using namespace cryptoimpl;

std::vector<uint8_t> PBKDF2HMAC(THashAlgorithm hash, std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                uint32_t iterations, size_t length) {
    if (iterations == 0 || iterations > static_cast<uint32_t>(INT_MAX) || length == 0 ||
        length > static_cast<size_t>(INT_MAX) || password.size() > static_cast<size_t>(INT_MAX) ||
        salt.size() > static_cast<size_t>(INT_MAX))
        throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "Invalid PBKDF2 parameters");
    const EVP_MD* md = FetchDigest(hash);
    if (md == nullptr) throw ECryptoError(TCryptoErrorCode::ceUnsupported, "Hash algorithm not available");
    std::vector<uint8_t> out(length);
    static const uint8_t empty[1] = {0};
    const char* pass = reinterpret_cast<const char*>(password.empty() ? empty : password.data());
    const uint8_t* s = salt.empty() ? empty : salt.data();
    if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), s, static_cast<int>(salt.size()),
                          static_cast<int>(iterations), md, static_cast<int>(length), out.data()) != 1)
        ThrowOpenSSL("PBKDF2");
    return out;
}

std::vector<uint8_t> PBKDF2HMAC(THashAlgorithm hash, std::string_view password, std::span<const uint8_t> salt,
                                uint32_t iterations, size_t length) {
    return PBKDF2HMAC(hash, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()),
                      salt, iterations, length);
}

}  // namespace pellbox

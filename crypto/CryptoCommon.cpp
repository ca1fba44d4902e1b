#include "crypto/CryptoCommon.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "crypto/OpenSSLSupport.h"

namespace pellbox {

size_t HashDigestSize(THashAlgorithm algorithm) {
    switch (algorithm) {
        case THashAlgorithm::haSHA1: return 20;
        case THashAlgorithm::haSHA256: return 32;
        case THashAlgorithm::haSHA384: return 48;
        case THashAlgorithm::haSHA512: return 64;
        case THashAlgorithm::haMD5: return 16;
        case THashAlgorithm::haRIPEMD160: return 20;
    }
    throw ECryptoError(TCryptoErrorCode::ceUnsupported, "Unknown hash algorithm");
}

size_t MACOutputSize(TMACAlgorithm algorithm) {
    switch (algorithm) {
        case TMACAlgorithm::maHMACSHA1: return 20;
        case TMACAlgorithm::maHMACSHA256: return 32;
        case TMACAlgorithm::maHMACSHA384: return 48;
        case TMACAlgorithm::maHMACSHA512: return 64;
        case TMACAlgorithm::maHMACMD5: return 16;
        case TMACAlgorithm::maHMACRIPEMD160: return 20;
        case TMACAlgorithm::maUMAC32: return 4;
        case TMACAlgorithm::maUMAC64: return 8;
        case TMACAlgorithm::maUMAC96: return 12;
        case TMACAlgorithm::maUMAC128: return 16;
    }
    throw ECryptoError(TCryptoErrorCode::ceUnsupported, "Unknown MAC algorithm");
}

void SecureZero(void* data, size_t size) noexcept {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace cryptoimpl {

void ClearOpenSSLErrors() noexcept { ERR_clear_error(); }

void ThrowOpenSSL(const char* what, TCryptoErrorCode code) {
    unsigned long err = ERR_get_error();
    std::string text = what;
    if (err != 0) {
        char buf[256];
        ERR_error_string_n(err, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    throw ECryptoError(code, text);
}

const char* DigestName(THashAlgorithm algorithm) {
    switch (algorithm) {
        case THashAlgorithm::haSHA1: return "SHA1";
        case THashAlgorithm::haSHA256: return "SHA256";
        case THashAlgorithm::haSHA384: return "SHA384";
        case THashAlgorithm::haSHA512: return "SHA512";
        case THashAlgorithm::haMD5: return "MD5";
        case THashAlgorithm::haRIPEMD160: return "RIPEMD160";
    }
    return "";
}

namespace {

// Fetched objects live until process exit; libcrypto frees its providers then.
struct TFetchCache {
    std::mutex Lock;
    std::array<EVP_MD*, 6> Digests{};
    std::array<bool, 6> DigestTried{};
};

TFetchCache& Cache() {
    static TFetchCache* cache = new TFetchCache();  // never destroyed: used from atexit paths
    return *cache;
}

}  // namespace

const EVP_MD* FetchDigest(THashAlgorithm algorithm) {
    auto& c = Cache();
    size_t i = static_cast<size_t>(algorithm);
    if (i >= c.Digests.size()) return nullptr;
    std::lock_guard<std::mutex> guard(c.Lock);
    if (!c.DigestTried[i]) {
        c.DigestTried[i] = true;
        c.Digests[i] = EVP_MD_fetch(nullptr, DigestName(algorithm), nullptr);
        if (c.Digests[i] == nullptr) ERR_clear_error();
    }
    return c.Digests[i];
}

const EVP_CIPHER* FetchCipher(const char* name) {
    static std::mutex lock;
    static std::array<std::pair<std::string, EVP_CIPHER*>, 16>* table =
        new std::array<std::pair<std::string, EVP_CIPHER*>, 16>();
    std::lock_guard<std::mutex> guard(lock);
    for (auto& entry : *table) {
        if (entry.first == name) return entry.second;
        if (entry.first.empty()) {
            EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
            if (cipher == nullptr) {
                ERR_clear_error();
                return nullptr;
            }
            entry.first = name;
            entry.second = cipher;
            return cipher;
        }
    }
    // Table full (never with the fixed set of names we use): fall back to
    // libcrypto's implicit fetch.
    return EVP_get_cipherbyname(name);
}

EVP_MAC* FetchMac(const char* name) {
    static std::mutex lock;
    static EVP_MAC* hmac = nullptr;
    static EVP_MAC* poly = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    std::string_view wanted(name);
    EVP_MAC** slot = nullptr;
    if (wanted == "HMAC") slot = &hmac;
    else if (wanted == "POLY1305") slot = &poly;
    else return nullptr;
    if (*slot == nullptr) {
        *slot = EVP_MAC_fetch(nullptr, name, nullptr);
        if (*slot == nullptr) ERR_clear_error();
    }
    return *slot;
}

}  // namespace cryptoimpl
}  // namespace pellbox

#include "config/PasswordHash.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "crypto/PasswordHash.h"
#include "crypto/RandomGenerator.h"
#include "crypto/TextEncoding.h"

namespace pellbox {

namespace {

constexpr const char* kPrefix = "$pbkdf2-sha256$";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// A stored count above this would make every login hang; such text is refused.
constexpr unsigned long kMaxIterations = 20000000;

// The hash text carries its salt and digest in base64 without padding.
std::string Base64NoPad(const std::vector<uint8_t>& in) {
    std::string out = Base64Encode(in);
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

bool DecodeBase64NoPad(const std::string& in, std::vector<uint8_t>& out) {
    if (in.find('=') != std::string::npos) return false;
    auto decoded = Base64Decode(in, {});
    if (!decoded) return false;
    out = std::move(*decoded);
    return true;
}

std::atomic<unsigned> gIterations{kPasswordHashIterations};

std::vector<uint8_t> Derive(std::string_view password, const std::vector<uint8_t>& salt, uint32_t iterations) {
    return PBKDF2HMAC(THashAlgorithm::haSHA256, password, salt, iterations, kHashBytes);
}

}  // namespace

unsigned PasswordHashIterations() { return gIterations.load(std::memory_order_relaxed); }

void SetPasswordHashIterations(unsigned iterations) {
    gIterations.store(iterations == 0 ? kPasswordHashIterations : iterations, std::memory_order_relaxed);
}

std::string MakePasswordHash(std::string_view password) { return MakePasswordHash(password, PasswordHashIterations()); }

std::string MakePasswordHash(std::string_view password, unsigned iterations) {
    std::vector<uint8_t> salt(kSaltBytes);
    RandomFill(salt);
    std::vector<uint8_t> hash = Derive(password, salt, iterations);
    return std::string(kPrefix) + std::to_string(iterations) + "$" + Base64NoPad(salt) + "$" + Base64NoPad(hash);
}

namespace {

struct TParsedHash {
    uint32_t Iterations = 0;
    std::vector<uint8_t> Salt;
    std::vector<uint8_t> Expected;
};

// The parts of a stored hash text; false for anything VerifyPasswordHash refuses
// without hashing.
bool ParseHash(const std::string& storedHash, TParsedHash& out) {
    if (storedHash.rfind(kPrefix, 0) != 0) return false;
    std::string rest = storedHash.substr(std::char_traits<char>::length(kPrefix));
    size_t d1 = rest.find('$');
    if (d1 == std::string::npos) return false;
    size_t d2 = rest.find('$', d1 + 1);
    if (d2 == std::string::npos || rest.find('$', d2 + 1) != std::string::npos) return false;
    std::string iterText = rest.substr(0, d1);
    if (iterText.empty() || iterText.size() > 9 || iterText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long iterations = std::stoul(iterText);
    if (iterations == 0 || iterations > kMaxIterations) return false;
    if (!DecodeBase64NoPad(rest.substr(d1 + 1, d2 - d1 - 1), out.Salt) || out.Salt.empty()) return false;
    if (!DecodeBase64NoPad(rest.substr(d2 + 1), out.Expected) || out.Expected.size() != kHashBytes) return false;
    out.Iterations = uint32_t(iterations);
    return true;
}

bool Matches(std::string_view password, const TParsedHash& hash) {
    try {
        return ConstantTimeEqual(Derive(password, hash.Salt, hash.Iterations), hash.Expected);
    } catch (const EPellboxError&) {
        return false;
    }
}

}  // namespace

bool VerifyPasswordHash(std::string_view password, const std::string& storedHash) {
    TParsedHash hash;
    return ParseHash(storedHash, hash) && Matches(password, hash);
}

bool VerifyDummyPasswordHash(std::string_view password, const std::string& storedHash) {
    TParsedHash hash;
    if (!ParseHash(storedHash, hash)) return false;
    // A fixed salt and a digest no password is expected to meet (PBKDF2 output
    // is uniform: 2^-256 for any one password).
    std::fill(hash.Salt.begin(), hash.Salt.end(), uint8_t(0x5A));
    std::fill(hash.Expected.begin(), hash.Expected.end(), uint8_t(0xA5));
    Matches(password, hash);
    return false;
}

}  // namespace pellbox

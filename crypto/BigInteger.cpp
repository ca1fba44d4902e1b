#include "crypto/BigInteger.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cctype>
#include <string>

#include "crypto/OpenSSLSupport.h"

namespace pellbox {

using namespace cryptoimpl;

struct TBigInteger::TImpl {
    TBn Value;
};

namespace {

[[noreturn]] void TooLarge() { throw ECryptoError(TCryptoErrorCode::ceNumberTooLarge, "Number too large"); }

std::unique_ptr<TBigInteger::TImpl> Wrap(TBn bn) {
    if (static_cast<size_t>(BN_num_bits(bn.get())) > TBigInteger::MaxBits) TooLarge();
    auto impl = std::make_unique<TBigInteger::TImpl>();
    impl->Value = std::move(bn);
    return impl;
}

}  // namespace

TBigInteger::TBigInteger() : TBigInteger(0u) {}

TBigInteger::TBigInteger(uint32_t value) : FImpl(std::make_unique<TImpl>()) {
    FImpl->Value = NewBn();
    if (BN_set_word(FImpl->Value.get(), value) != 1) ThrowOpenSSL("BN_set_word");
}

TBigInteger::TBigInteger(std::unique_ptr<TImpl> impl) : FImpl(std::move(impl)) {}

TBigInteger::TBigInteger(const TBigInteger& other) : FImpl(std::make_unique<TImpl>()) {
    FImpl->Value.reset(BN_dup(other.FImpl->Value.get()));
    if (!FImpl->Value) ThrowOpenSSL("BN_dup");
}

TBigInteger::TBigInteger(TBigInteger&& other) noexcept : FImpl(std::move(other.FImpl)) {}

TBigInteger& TBigInteger::operator=(const TBigInteger& other) {
    if (this != &other) {
        TBigInteger copy(other);
        FImpl = std::move(copy.FImpl);
    }
    return *this;
}

TBigInteger& TBigInteger::operator=(TBigInteger&& other) noexcept {
    FImpl = std::move(other.FImpl);
    return *this;
}

TBigInteger::~TBigInteger() = default;  // BN_clear_free wipes

static const BIGNUM* ValueOf(const std::unique_ptr<TBigInteger::TImpl>& impl) {
    if (!impl || !impl->Value) throw ECryptoError(TCryptoErrorCode::ceInvalidState, "Big integer was moved from");
    return impl->Value.get();
}

TBigInteger TBigInteger::FromHex(std::string_view hex) {
    std::string digits;
    digits.reserve(hex.size());
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "Invalid hexadecimal number");
        digits.push_back(c);
    }
    if (digits.empty()) throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "Invalid hexadecimal number");
    // Leading zeros do not count against the limit.
    size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return TBigInteger();
    if ((digits.size() - first) * 4 > MaxBits + 3) TooLarge();
    BIGNUM* raw = nullptr;
    if (BN_hex2bn(&raw, digits.c_str() + first) == 0) ThrowOpenSSL("BN_hex2bn", TCryptoErrorCode::ceInvalidInput);
    return TBigInteger(Wrap(TBn(raw)));
}

TBigInteger TBigInteger::FromBytes(std::span<const uint8_t> bigEndian) {
    size_t i = 0;
    while (i < bigEndian.size() && bigEndian[i] == 0) ++i;
    if (bigEndian.size() - i > MaxBits / 8) TooLarge();
    TBn bn(BN_bin2bn(bigEndian.data() + i, static_cast<int>(bigEndian.size() - i), nullptr));
    if (!bn) ThrowOpenSSL("BN_bin2bn");
    return TBigInteger(Wrap(std::move(bn)));
}

std::vector<uint8_t> TBigInteger::ToBytes() const {
    const BIGNUM* v = ValueOf(FImpl);
    std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(v)));
    if (!out.empty()) BN_bn2bin(v, out.data());
    return out;
}

std::vector<uint8_t> TBigInteger::ToBytes(size_t size) const {
    const BIGNUM* v = ValueOf(FImpl);
    if (static_cast<size_t>(BN_num_bytes(v)) > size)
        throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "Number does not fit the requested size");
    std::vector<uint8_t> out(size);
    if (size != 0 && BN_bn2binpad(v, out.data(), static_cast<int>(size)) < 0) ThrowOpenSSL("BN_bn2binpad");
    return out;
}

std::string TBigInteger::ToHex() const {
    char* raw = BN_bn2hex(ValueOf(FImpl));
    if (raw == nullptr) ThrowOpenSSL("BN_bn2hex");
    std::string s(raw);
    OPENSSL_free(raw);
    size_t first = s.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : s.substr(first);
}

size_t TBigInteger::BitCount() const { return static_cast<size_t>(BN_num_bits(ValueOf(FImpl))); }
bool TBigInteger::IsZero() const { return BN_is_zero(ValueOf(FImpl)) != 0; }
bool TBigInteger::IsOdd() const { return BN_is_odd(ValueOf(FImpl)) != 0; }

TBigInteger TBigInteger::Subtract(const TBigInteger& other) const {
    if (Compare(other) < 0) throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "Subtraction result would be negative");
    TBn r = NewBn();
    if (BN_sub(r.get(), ValueOf(FImpl), ValueOf(other.FImpl)) != 1) ThrowOpenSSL("BN_sub");
    return TBigInteger(Wrap(std::move(r)));
}

TBigInteger TBigInteger::ShiftRight1() const {
    TBn r = NewBn();
    if (BN_rshift1(r.get(), ValueOf(FImpl)) != 1) ThrowOpenSSL("BN_rshift1");
    return TBigInteger(Wrap(std::move(r)));
}

int TBigInteger::Compare(const TBigInteger& other) const {
    int c = BN_cmp(ValueOf(FImpl), ValueOf(other.FImpl));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TBigInteger TBigInteger::ModPow(const TBigInteger& exponent, const TBigInteger& modulus) const {
    const BIGNUM* m = ValueOf(modulus.FImpl);
    if (BN_is_zero(m)) throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "Modulus is zero");
    TBnCtx ctx(BN_CTX_new());
    if (!ctx) ThrowOpenSSL("BN_CTX_new");
    TBn r = NewBn();
    int ok;
    if (BN_is_odd(m)) {
        // The exponent is a secret (DH private value): constant-time path.
        ok = BN_mod_exp_mont_consttime(r.get(), ValueOf(FImpl), ValueOf(exponent.FImpl), m, ctx.get(), nullptr);
    } else {
        ok = BN_mod_exp(r.get(), ValueOf(FImpl), ValueOf(exponent.FImpl), m, ctx.get());
    }
    if (ok != 1) ThrowOpenSSL("Modular exponentiation");
    return TBigInteger(Wrap(std::move(r)));
}

}  // namespace pellbox

#include "crypto/IDEA.h"

namespace pellbox::cryptoimpl {

namespace {

// Multiplication modulo 2^16 + 1, where the word 0 stands for 2^16.
inline uint16_t Mul(uint16_t a, uint16_t b) {
    if (a == 0) return static_cast<uint16_t>(1 - b);
    if (b == 0) return static_cast<uint16_t>(1 - a);
    uint32_t p = static_cast<uint32_t>(a) * b;
    uint16_t lo = static_cast<uint16_t>(p);
    uint16_t hi = static_cast<uint16_t>(p >> 16);
    return static_cast<uint16_t>(lo - hi + (lo < hi ? 1 : 0));
}

// Multiplicative inverse modulo 2^16 + 1 (0 and 1 are their own inverses).
uint16_t MulInverse(uint16_t x) {
    if (x <= 1) return x;
    // x^(p-2) mod p with p = 65537.
    uint64_t result = 1;
    uint64_t base = x;
    uint32_t e = 65535;
    while (e != 0) {
        if (e & 1) result = (result * base) % 65537;
        base = (base * base) % 65537;
        e >>= 1;
    }
    return static_cast<uint16_t>(result);
}

inline uint16_t AddInverse(uint16_t x) { return static_cast<uint16_t>(0u - x); }

void CryptBlocks(const uint16_t* k, size_t length, uint8_t* dst, const uint8_t* src) {
    for (size_t off = 0; off + IDEABlockSize <= length; off += IDEABlockSize) {
        const uint8_t* in = src + off;
        uint16_t x1 = static_cast<uint16_t>(in[0] << 8 | in[1]);
        uint16_t x2 = static_cast<uint16_t>(in[2] << 8 | in[3]);
        uint16_t x3 = static_cast<uint16_t>(in[4] << 8 | in[5]);
        uint16_t x4 = static_cast<uint16_t>(in[6] << 8 | in[7]);
        const uint16_t* rk = k;
        for (int round = 0; round < 8; ++round, rk += 6) {
            uint16_t a = Mul(x1, rk[0]);
            uint16_t b = static_cast<uint16_t>(x2 + rk[1]);
            uint16_t c = static_cast<uint16_t>(x3 + rk[2]);
            uint16_t d = Mul(x4, rk[3]);
            uint16_t e = Mul(static_cast<uint16_t>(a ^ c), rk[4]);
            uint16_t f = Mul(static_cast<uint16_t>((b ^ d) + e), rk[5]);
            e = static_cast<uint16_t>(e + f);
            x1 = static_cast<uint16_t>(a ^ f);
            x4 = static_cast<uint16_t>(d ^ e);
            x2 = static_cast<uint16_t>(c ^ f);  // the middle words swap places
            x3 = static_cast<uint16_t>(b ^ e);
        }
        // Output transformation; it undoes the last round's swap.
        uint16_t y1 = Mul(x1, rk[0]);
        uint16_t y2 = static_cast<uint16_t>(x3 + rk[1]);
        uint16_t y3 = static_cast<uint16_t>(x2 + rk[2]);
        uint16_t y4 = Mul(x4, rk[3]);
        uint8_t* out = dst + off;
        out[0] = static_cast<uint8_t>(y1 >> 8); out[1] = static_cast<uint8_t>(y1);
        out[2] = static_cast<uint8_t>(y2 >> 8); out[3] = static_cast<uint8_t>(y2);
        out[4] = static_cast<uint8_t>(y3 >> 8); out[5] = static_cast<uint8_t>(y3);
        out[6] = static_cast<uint8_t>(y4 >> 8); out[7] = static_cast<uint8_t>(y4);
    }
}

}  // namespace

void IDEASetKey(TIDEAContext& ctx, const uint8_t key[IDEAKeySize]) {
    // The 128-bit key, rotated left by 25 bits after every 8 subkeys.
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = hi << 8 | key[i];
    for (int i = 8; i < 16; ++i) lo = lo << 8 | key[i];
    uint16_t* ek = ctx.EncryptKey;
    for (int n = 0; n < 52;) {
        for (int w = 0; w < 8 && n < 52; ++w, ++n) {
            uint64_t half = w < 4 ? hi : lo;
            ek[n] = static_cast<uint16_t>(half >> (48 - 16 * (w % 4)));
        }
        uint64_t newHi = hi << 25 | lo >> 39;
        uint64_t newLo = lo << 25 | hi >> 39;
        hi = newHi;
        lo = newLo;
    }
    hi = lo = 0;

    // Decryption subkeys: inverses in reverse order; the additive keys of
    // the inner rounds trade places because of the middle-word swap.
    uint16_t* dk = ctx.DecryptKey;
    dk[0] = MulInverse(ek[48]);
    dk[1] = AddInverse(ek[49]);
    dk[2] = AddInverse(ek[50]);
    dk[3] = MulInverse(ek[51]);
    for (int r = 1; r < 8; ++r) {
        int s = 48 - 6 * r;  // start of encryption round 8-r's subkeys
        dk[6 * r - 2] = ek[s + 4];
        dk[6 * r - 1] = ek[s + 5];
        dk[6 * r + 0] = MulInverse(ek[s]);
        dk[6 * r + 1] = AddInverse(ek[s + 2]);
        dk[6 * r + 2] = AddInverse(ek[s + 1]);
        dk[6 * r + 3] = MulInverse(ek[s + 3]);
    }
    dk[46] = ek[4];
    dk[47] = ek[5];
    dk[48] = MulInverse(ek[0]);
    dk[49] = AddInverse(ek[1]);
    dk[50] = AddInverse(ek[2]);
    dk[51] = MulInverse(ek[3]);
}

void IDEAEncrypt(const TIDEAContext& ctx, size_t length, uint8_t* dst, const uint8_t* src) {
    CryptBlocks(ctx.EncryptKey, length, dst, src);
}

void IDEADecrypt(const TIDEAContext& ctx, size_t length, uint8_t* dst, const uint8_t* src) {
    CryptBlocks(ctx.DecryptKey, length, dst, src);
}

}  // namespace pellbox::cryptoimpl

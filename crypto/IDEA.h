#pragma once
// Internal to the crypto folder: the IDEA block cipher (Lai and Massey;
// 64-bit block, 128-bit key, 8.5 rounds), written here because the
// libraries we link do not carry it.

#include <cstddef>
#include <cstdint>

namespace pellbox::cryptoimpl {

struct TIDEAContext {
    uint16_t EncryptKey[52];
    uint16_t DecryptKey[52];
};

constexpr size_t IDEABlockSize = 8;
constexpr size_t IDEAKeySize = 16;

void IDEASetKey(TIDEAContext& ctx, const uint8_t key[IDEAKeySize]);
// `length` is a multiple of 8; dst may equal src.
void IDEAEncrypt(const TIDEAContext& ctx, size_t length, uint8_t* dst, const uint8_t* src);
void IDEADecrypt(const TIDEAContext& ctx, size_t length, uint8_t* dst, const uint8_t* src);

}  // namespace pellbox::cryptoimpl

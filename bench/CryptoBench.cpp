// links: crypto
// Throughput of every SSH cipher and MAC through the crypto facade, one
// 32 KiB packet per iteration, used the way the packet layer uses them:
// one long-lived object per direction, per-packet nonce/sequence handling.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "crypto/HashFunction.h"
#include "crypto/SymmetricCrypto.h"

namespace {

using namespace pellbox;

constexpr size_t kPacket = 32768;

enum class TKind { kBlock, kRC4, kRC4Skip, kGCM, kChaCha };

struct TCipherEntry {
    const char* WireName;
    TSymmetricAlgorithm Algorithm;
    TSymmetricCryptoMode Mode;
    size_t KeySize;
    size_t IVSize;
    TKind Kind;
};

const TCipherEntry kCiphers[] = {
    {"3des-cbc", TSymmetricAlgorithm::sa3DES, TSymmetricCryptoMode::cmCBC, 24, 8, TKind::kBlock},
    {"blowfish-cbc", TSymmetricAlgorithm::saBlowfish, TSymmetricCryptoMode::cmCBC, 16, 8, TKind::kBlock},
    {"twofish256-cbc", TSymmetricAlgorithm::saTwofish, TSymmetricCryptoMode::cmCBC, 32, 16, TKind::kBlock},
    {"twofish192-cbc", TSymmetricAlgorithm::saTwofish, TSymmetricCryptoMode::cmCBC, 24, 16, TKind::kBlock},
    {"twofish128-cbc", TSymmetricAlgorithm::saTwofish, TSymmetricCryptoMode::cmCBC, 16, 16, TKind::kBlock},
    {"aes256-cbc", TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmCBC, 32, 16, TKind::kBlock},
    {"aes192-cbc", TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmCBC, 24, 16, TKind::kBlock},
    {"aes128-cbc", TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmCBC, 16, 16, TKind::kBlock},
    {"serpent256-cbc", TSymmetricAlgorithm::saSerpent, TSymmetricCryptoMode::cmCBC, 32, 16, TKind::kBlock},
    {"serpent192-cbc", TSymmetricAlgorithm::saSerpent, TSymmetricCryptoMode::cmCBC, 24, 16, TKind::kBlock},
    {"serpent128-cbc", TSymmetricAlgorithm::saSerpent, TSymmetricCryptoMode::cmCBC, 16, 16, TKind::kBlock},
    {"arcfour", TSymmetricAlgorithm::saRC4, TSymmetricCryptoMode::cmDefault, 16, 8, TKind::kRC4},
    {"idea-cbc", TSymmetricAlgorithm::saIDEA, TSymmetricCryptoMode::cmCBC, 16, 8, TKind::kBlock},
    {"cast128-cbc", TSymmetricAlgorithm::saCAST128, TSymmetricCryptoMode::cmCBC, 16, 8, TKind::kBlock},
    {"des-cbc", TSymmetricAlgorithm::saDES, TSymmetricCryptoMode::cmCBC, 8, 8, TKind::kBlock},
    {"aes128-ctr", TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmCTR, 16, 16, TKind::kBlock},
    {"aes192-ctr", TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmCTR, 24, 16, TKind::kBlock},
    {"aes256-ctr", TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmCTR, 32, 16, TKind::kBlock},
    {"3des-ctr", TSymmetricAlgorithm::sa3DES, TSymmetricCryptoMode::cmCTR, 24, 8, TKind::kBlock},
    {"blowfish-ctr", TSymmetricAlgorithm::saBlowfish, TSymmetricCryptoMode::cmCTR, 16, 8, TKind::kBlock},
    {"twofish128-ctr", TSymmetricAlgorithm::saTwofish, TSymmetricCryptoMode::cmCTR, 16, 16, TKind::kBlock},
    {"twofish192-ctr", TSymmetricAlgorithm::saTwofish, TSymmetricCryptoMode::cmCTR, 24, 16, TKind::kBlock},
    {"twofish256-ctr", TSymmetricAlgorithm::saTwofish, TSymmetricCryptoMode::cmCTR, 32, 16, TKind::kBlock},
    {"serpent128-ctr", TSymmetricAlgorithm::saSerpent, TSymmetricCryptoMode::cmCTR, 16, 16, TKind::kBlock},
    {"serpent192-ctr", TSymmetricAlgorithm::saSerpent, TSymmetricCryptoMode::cmCTR, 24, 16, TKind::kBlock},
    {"serpent256-ctr", TSymmetricAlgorithm::saSerpent, TSymmetricCryptoMode::cmCTR, 32, 16, TKind::kBlock},
    {"idea-ctr", TSymmetricAlgorithm::saIDEA, TSymmetricCryptoMode::cmCTR, 16, 8, TKind::kBlock},
    {"cast128-ctr", TSymmetricAlgorithm::saCAST128, TSymmetricCryptoMode::cmCTR, 16, 8, TKind::kBlock},
    {"arcfour128", TSymmetricAlgorithm::saRC4, TSymmetricCryptoMode::cmDefault, 16, 8, TKind::kRC4Skip},
    {"arcfour256", TSymmetricAlgorithm::saRC4, TSymmetricCryptoMode::cmDefault, 32, 8, TKind::kRC4Skip},
    {"aes128-gcm", TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmGCM, 16, 16, TKind::kGCM},
    {"aes256-gcm", TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmGCM, 32, 16, TKind::kGCM},
    {"aes128-gcm@openssh.com", TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmGCM, 16, 16, TKind::kGCM},
    {"aes256-gcm@openssh.com", TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmGCM, 32, 16, TKind::kGCM},
    {"chacha20-poly1305", TSymmetricAlgorithm::saChaCha20, TSymmetricCryptoMode::cmAEADChaCha20Poly1305, 64, 8,
     TKind::kChaCha},
    {"chacha20-poly1305@openssh.com", TSymmetricAlgorithm::saChaCha20, TSymmetricCryptoMode::cmAEADChaCha20Poly1305,
     64, 8, TKind::kChaCha},
};

std::vector<uint8_t> Filled(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

// A packet buffer laid out as a packet engine should lay out its buffers:
// the encrypted part after the 4 length bytes starts on a 64-byte boundary
// (vector loads of the AEAD ciphers then never straddle cache lines).
class TPacketBuffer {
public:
    TPacketBuffer() : FStorage(Filled(kPacket + 16 + 128, 3)) {
        auto addr = reinterpret_cast<uintptr_t>(FStorage.data()) + 4;
        FStart = FStorage.data() + (((addr + 63) & ~uintptr_t(63)) - addr);
    }
    std::span<uint8_t> Bytes() { return {FStart, kPacket + 16}; }

private:
    std::vector<uint8_t> FStorage;
    uint8_t* FStart;
};

void BM_Cipher(benchmark::State& state, const TCipherEntry* e) {
    auto key = Filled(e->KeySize, 1);
    auto iv = Filled(e->IVSize, 2);
    TPacketBuffer buffer;
    std::span<uint8_t> packet = buffer.Bytes();
    uint32_t seq = 0;

    if (e->Kind == TKind::kChaCha) {
        // Payload cipher on the first key half, length cipher on the second.
        std::vector<uint8_t> k1(key.begin(), key.begin() + 32), k2(key.begin() + 32, key.end());
        TAEADChaCha20Poly1305SymmetricCrypto payload;
        payload.SetKeyMaterial(TSymmetricKeyMaterial(k1));
        payload.SetPoly1305Mode(std::string(e->WireName).find('@') != std::string::npos ? TPoly1305Mode::pmOpenSSH
                                                                                         : TPoly1305Mode::pmDefault);
        payload.InitializeEncryption();
        auto length = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saChaCha20,
                                                              TSymmetricCryptoMode::cmDefault);
        length->SetKeyMaterial(TSymmetricKeyMaterial(k2));
        length->InitializeEncryption();
        uint8_t nonce[12] = {};
        for (auto _ : state) {
            nonce[8] = static_cast<uint8_t>(seq >> 24);
            nonce[9] = static_cast<uint8_t>(seq >> 16);
            nonce[10] = static_cast<uint8_t>(seq >> 8);
            nonce[11] = static_cast<uint8_t>(seq);
            ++seq;
            length->SetNonce(nonce);
            length->EncryptUpdate(packet.first(4), packet.first(4));
            payload.SetNonce(nonce);
            payload.SetAssociatedData(packet.first(4));
            auto body = packet.subspan(4, kPacket - 4);
            payload.EncryptUpdate(body, body);
            benchmark::DoNotOptimize(payload.Tag().data());
        }
    } else if (e->Kind == TKind::kGCM) {
        auto c = TSymmetricCryptoFactory::CreateInstance(e->Algorithm, e->Mode);
        c->SetKeyMaterial(TSymmetricKeyMaterial(key, iv));
        c->InitializeEncryption();
        std::vector<uint8_t> nonce(iv.begin(), iv.begin() + 12);
        for (auto _ : state) {
            nonce[11] = static_cast<uint8_t>(++seq);
            c->SetNonce(nonce);
            auto body = packet.subspan(4, kPacket - 4 + 16);
            c->EncryptAEAD(packet.first(4), body.first(kPacket - 4), body);
            benchmark::DoNotOptimize(packet.data());
        }
    } else {
        auto c = TSymmetricCryptoFactory::CreateInstance(e->Algorithm, e->Mode);
        if (e->Kind == TKind::kRC4Skip) dynamic_cast<TRC4SymmetricCrypto&>(*c).SetSkipKeystreamBytes(1536);
        c->SetKeyMaterial(TSymmetricKeyMaterial(key, e->Kind == TKind::kBlock ? iv : std::vector<uint8_t>{}));
        c->InitializeEncryption();
        auto data = packet.first(kPacket);
        for (auto _ : state) {
            c->EncryptUpdate(data, data);
            benchmark::DoNotOptimize(packet.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPacket));
}

struct TMacEntry {
    const char* WireName;
    TMACAlgorithm Algorithm;
    size_t KeySize;
};

// The AEAD pseudo-MACs ("aes128-gcm", "aes256-gcm", "chacha20-poly1305@openssh.com")
// are measured as part of their ciphers above.
const TMacEntry kMacs[] = {
    {"hmac-sha1", TMACAlgorithm::maHMACSHA1, 20},
    {"hmac-sha1-96", TMACAlgorithm::maHMACSHA1, 20},
    {"hmac-md5", TMACAlgorithm::maHMACMD5, 16},
    {"hmac-md5-96", TMACAlgorithm::maHMACMD5, 16},
    {"hmac-ripemd160", TMACAlgorithm::maHMACRIPEMD160, 20},
    {"hmac-ripemd", TMACAlgorithm::maHMACRIPEMD160, 20},
    {"hmac-ripemd160@openssh.com", TMACAlgorithm::maHMACRIPEMD160, 20},
    {"user@example.com", TMACAlgorithm::maHMACSHA256, 32},
    {"umac-32@openssh.com", TMACAlgorithm::maUMAC32, 16},
    {"umac-64@openssh.com", TMACAlgorithm::maUMAC64, 16},
    {"umac-96@openssh.com", TMACAlgorithm::maUMAC96, 16},
    {"umac-128@openssh.com", TMACAlgorithm::maUMAC128, 16},
    {"hmac-sha2-256", TMACAlgorithm::maHMACSHA256, 32},
    {"hmac-sha2-512", TMACAlgorithm::maHMACSHA512, 64},
};

void BM_Mac(benchmark::State& state, const TMacEntry* e) {
    THashFunction mac(e->Algorithm, THMACKeyMaterial(Filled(e->KeySize, 7)));
    bool umac = e->Algorithm == TMACAlgorithm::maUMAC32 || e->Algorithm == TMACAlgorithm::maUMAC64 ||
                e->Algorithm == TMACAlgorithm::maUMAC96 || e->Algorithm == TMACAlgorithm::maUMAC128;
    auto packet = Filled(kPacket, 8);
    uint8_t out[64];
    uint8_t seqBytes[8] = {};
    uint32_t seq = 0;
    for (auto _ : state) {
        ++seq;
        seqBytes[4] = static_cast<uint8_t>(seq >> 24);
        seqBytes[5] = static_cast<uint8_t>(seq >> 16);
        seqBytes[6] = static_cast<uint8_t>(seq >> 8);
        seqBytes[7] = static_cast<uint8_t>(seq);
        if (umac) {
            mac.SetNonce(seqBytes);
        } else {
            mac.Update(std::span<const uint8_t>(seqBytes + 4, 4));
        }
        mac.Update(packet);
        mac.Finish(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPacket));
}

// Yardsticks in the same process: libcrypto's EVP update loop on an aligned
// buffer without per-packet nonce, tag or length work, which is what
// `openssl speed -evp <cipher> -bytes 32768` measures.
void BM_Reference(benchmark::State& state, const char* evpName) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, evpName, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    auto key = Filled(32, 1);
    auto iv = Filled(16, 2);
    EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.data(), nullptr);
    alignas(64) static uint8_t buffer[kPacket];
    int outl = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, buffer, &outl, buffer, static_cast<int>(kPacket));
        benchmark::DoNotOptimize(buffer);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPacket));
}

int RegisterAll() {
    benchmark::RegisterBenchmark("BM_Reference/openssl-evp-aes-128-gcm", BM_Reference, "AES-128-GCM");
    benchmark::RegisterBenchmark("BM_Reference/openssl-evp-chacha20-poly1305", BM_Reference, "ChaCha20-Poly1305");
    for (const auto& e : kCiphers)
        benchmark::RegisterBenchmark((std::string("BM_Cipher/") + e.WireName).c_str(), BM_Cipher, &e);
    for (const auto& e : kMacs)
        benchmark::RegisterBenchmark((std::string("BM_Mac/") + e.WireName).c_str(), BM_Mac, &e);
    return 0;
}

const int kRegistered = RegisterAll();

}  // namespace

BENCHMARK_MAIN();

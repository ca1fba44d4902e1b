#pragma once
// Hash and MAC objects.
//
//   THashFunction sha(THashAlgorithm::haSHA256);
//   sha.Update(data);
//   std::vector<uint8_t> digest = sha.Finish();   // object is ready for the next message
//
//   THashFunction mac(TMACAlgorithm::maHMACSHA1, THMACKeyMaterial(key));
//   mac.Update(seq); mac.Update(packet);
//   mac.Finish(outSpan);                          // no allocation on this path
//
// UMAC takes its 8-byte nonce from the key material and SetNonce; the SSH
// packet layer sets the nonce (sequence number) before every packet.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/CryptoCommon.h"

namespace pellbox {

// Key (and, for UMAC, nonce) of a MAC. Wipes its bytes when destroyed.
class THMACKeyMaterial {
public:
    THMACKeyMaterial() = default;
    explicit THMACKeyMaterial(std::span<const uint8_t> key, std::span<const uint8_t> nonce = {});
    THMACKeyMaterial(const THMACKeyMaterial& other) = default;
    THMACKeyMaterial& operator=(const THMACKeyMaterial& other) = default;
    ~THMACKeyMaterial();

    const std::vector<uint8_t>& Key() const { return FKey; }
    void SetKey(std::span<const uint8_t> key) { FKey.assign(key.begin(), key.end()); }
    const std::vector<uint8_t>& Nonce() const { return FNonce; }
    void SetNonce(std::span<const uint8_t> nonce) { FNonce.assign(nonce.begin(), nonce.end()); }

private:
    std::vector<uint8_t> FKey;
    std::vector<uint8_t> FNonce;
};

class THashFunction {
public:
    // A plain hash.
    explicit THashFunction(THashAlgorithm algorithm, TCustomCryptoProviderManager* manager = nullptr);
    // A keyed MAC. HMAC accepts any key length; UMAC needs a 16-byte key and
    // takes an 8-byte nonce (absent: all zero).
    THashFunction(TMACAlgorithm algorithm, const THMACKeyMaterial& keyMaterial,
                  TCustomCryptoProviderManager* manager = nullptr);
    ~THashFunction();
    THashFunction(THashFunction&&) noexcept;
    THashFunction& operator=(THashFunction&&) noexcept;
    THashFunction(const THashFunction&) = delete;
    THashFunction& operator=(const THashFunction&) = delete;

    bool IsMAC() const { return FIsMAC; }
    THashAlgorithm HashAlgorithm() const { return FHash; }  // meaningful when !IsMAC()
    TMACAlgorithm MACAlgorithm() const { return FMAC; }     // meaningful when IsMAC()
    size_t OutputSize() const { return FOutputSize; }
    TCustomCryptoProviderManager* CryptoProviderManager() const { return FManager; }

    void Update(std::span<const uint8_t> data);
    // Digest or full-length MAC; the object then starts a new message with the same key.
    std::vector<uint8_t> Finish();
    // Same, writing into out (at least OutputSize() bytes); returns OutputSize().
    size_t Finish(std::span<uint8_t> out);
    // Drops the message so far and starts again with the same key and nonce.
    void Reset();
    // UMAC only: the nonce of the next message (1 to 16 bytes; SSH uses 8).
    void SetNonce(std::span<const uint8_t> nonce);

    // One-shot helpers.
    static std::vector<uint8_t> Hash(THashAlgorithm algorithm, std::span<const uint8_t> data);
    static std::vector<uint8_t> MAC(TMACAlgorithm algorithm, std::span<const uint8_t> key,
                                    std::span<const uint8_t> data, std::span<const uint8_t> nonce = {});

    struct TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
    bool FIsMAC = false;
    THashAlgorithm FHash = THashAlgorithm::haSHA1;
    TMACAlgorithm FMAC = TMACAlgorithm::maHMACSHA1;
    size_t FOutputSize = 0;
    TCustomCryptoProviderManager* FManager = nullptr;
};

}  // namespace pellbox

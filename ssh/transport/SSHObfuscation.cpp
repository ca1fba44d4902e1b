#include "ssh/transport/SSHObfuscation.h"

#include <cstring>

#include "crypto/HashFunction.h"
#include "crypto/SymmetricCrypto.h"
#include "wire/Wire.h"

namespace pellbox {

TSSHObfuscation::TSSHObfuscation(std::string password) : FPassword(std::move(password)) {}

TSSHObfuscation::~TSSHObfuscation() = default;

void TSSHObfuscation::DeriveKey(std::span<const uint8_t> seed, const std::string& password, const char* label,
                                uint8_t key[16]) {
    THashFunction sha(THashAlgorithm::haSHA1);
    sha.Update(seed);
    sha.Update({reinterpret_cast<const uint8_t*>(password.data()), password.size()});
    sha.Update({reinterpret_cast<const uint8_t*>(label), std::strlen(label)});
    uint8_t h[20];
    sha.Finish(h);
    for (int i = 0; i < kHashIterations; ++i) {
        sha.Update(h);
        sha.Finish(h);
    }
    std::memcpy(key, h, 16);
}

bool TSSHObfuscation::AcceptHeader(std::span<const uint8_t> header) {
    if (header.size() < kHeaderLength) {
        FState = TState::Failed;
        return false;
    }
    auto seed = header.first(kSeedLength);
    uint8_t key[16];
    auto makeStream = [&](const char* label, bool encrypt) {
        DeriveKey(seed, FPassword, label, key);
        auto rc4 = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saRC4, TSymmetricCryptoMode::cmDefault);
        rc4->SetKeyMaterial(TSymmetricKeyMaterial(std::span<const uint8_t>(key, 16)));
        if (encrypt)
            rc4->InitializeEncryption();
        else
            rc4->InitializeDecryption();
        return rc4;
    };
    FReceive = makeStream("client_to_server", false);
    FSend = makeStream("server_to_client", true);
    uint8_t rest[8];
    FReceive->DecryptUpdate(header.subspan(kSeedLength, 8), rest);
    const uint32_t magic = GetUInt32BE(rest);
    const uint32_t padding = GetUInt32BE(rest + 4);
    if (magic != kMagic || padding > kMaxPadding) {
        FState = TState::Failed;
        FReceive.reset();
        FSend.reset();
        return false;
    }
    FPadding = padding;
    FState = padding == 0 ? TState::Running : TState::Padding;
    return true;
}

void TSSHObfuscation::EncryptOutgoing(std::span<uint8_t> bytes) {
    if (FSend) FSend->EncryptUpdate(bytes, bytes);
}

void TSSHObfuscation::DecryptIncoming(std::span<uint8_t> bytes) {
    if (FReceive) FReceive->DecryptUpdate(bytes, bytes);
}

}  // namespace pellbox

// The host-key side of the server component: the fallback storage and the
// choice of storage for each new connection.

#include "server/SimpleSSHServer.h"
#include "ssh/keys/SSHKeyStorage.h"
#include "ssh/keys/SSHKeys.h"

namespace pellbox {

namespace {

constexpr int kFallbackKeyAlgorithmDSA = 1;
constexpr int kFallbackKeyBits = 1024;

}  // namespace

void TSimpleSSHServer::EnsureHostKey() {
    if ((FKeyStorage != nullptr && FKeyStorage->Count() > 0) || FInternalKeyStorage) return;
    auto storage = std::make_shared<TSSHMemoryKeyStorage>();
    TSSHKey key;
    if (key.Generate(kFallbackKeyAlgorithmDSA, kFallbackKeyBits) == 0) storage->Add(&key);
    FInternalKeyStorage = std::move(storage);
}

TSSHCustomKeyStorage* TSimpleSSHServer::SessionKeyStorage() const {
    if (FKeyStorage != nullptr && FKeyStorage->Count() > 0) return FKeyStorage;
    return FInternalKeyStorage.get();
}

std::unique_ptr<ISSHHostKeyProvider> TSimpleSSHServer::CreateHostKeyProvider() const {
    return std::make_unique<TSSHKeyStorageHostKeyProvider>(SessionKeyStorage());
}

}  // namespace pellbox

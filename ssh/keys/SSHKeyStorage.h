#pragma once
// Key storages: thread-safe lists of SSH keys that supply the host keys of the
// key exchange. TSSHCustomKeyStorage is the interface; TSSHMemoryKeyStorage
// keeps its own copies of the keys in memory.
//
// Lock: one reader/writer lock per storage. Add, Remove and Clear take it for
// writing, Count and Keys for reading; IndexOf and host-key selection call
// Count and Keys one at a time and hold no lock across a scan. Keys in a
// storage are only read once stored. The lock is a leaf: nothing else is
// locked while it is held.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "crypto/CryptoCommon.h"
#include "ssh/transport/SSHAlgorithms.h"
#include "ssh/keys/SSHHostKeyProvider.h"
#include "ssh/keys/SSHKeys.h"

namespace pellbox {

class TSSHCustomKeyStorage {
public:
    TSSHCustomKeyStorage() = default;
    TSSHCustomKeyStorage(const TSSHCustomKeyStorage&) = delete;
    TSSHCustomKeyStorage& operator=(const TSSHCustomKeyStorage&) = delete;
    // Tells every registered party that the storage goes away.
    virtual ~TSSHCustomKeyStorage();

    virtual int Count() const = 0;
    // The stored key itself (not a copy); null for an index outside the list.
    virtual TSSHKey* Keys(int index) const = 0;
    // Appends a copy of key (null is ignored); the caller keeps its key.
    virtual void Add(const TSSHKey* key) = 0;
    void Add(const TSSHKey& key) { Add(&key); }
    // Deletes the key at index; an index outside the list does nothing.
    virtual void Remove(int index) = 0;
    virtual void Clear() = 0;
    // First stored key whose MD5 and SHA-1 fingerprints equal key's; -1 if none.
    virtual int IndexOf(const TSSHKey* key) const = 0;
    int IndexOf(const TSSHKey& key) const { return IndexOf(&key); }
    // Reads count bytes (0: the rest of the stream), loads every non-empty
    // line as a public key and adds those that load. 0, or the result code of
    // the last line that failed.
    virtual int LoadPublic(std::istream& stream, size_t count) = 0;
    // The same for a file; 3331 when it cannot be opened.
    virtual int LoadPublic(const std::filesystem::path& fileName) = 0;
    // Writes every key as one OpenSSH public-key line; answers 0.
    virtual int SavePublic(std::ostream& stream) = 0;
    // The same into a file (created or truncated); 3331 when it cannot be created.
    virtual int SavePublic(const std::filesystem::path& fileName) = 0;

    TCustomCryptoProviderManager* CryptoProviderManager() const { return FCryptoProviderManager; }
    void SetCryptoProviderManager(TCustomCryptoProviderManager* manager) { FCryptoProviderManager = manager; }

    // Free notification: `onFree` runs when the storage is destroyed, so that
    // holders of a pointer to it can forget it; it must not call back into the
    // storage (its keys are already gone). `owner` identifies the registration
    // for RemoveFreeNotification.
    void FreeNotification(const void* owner, std::function<void()> onFree);
    void RemoveFreeNotification(const void* owner);

protected:
    // Guards the key list of the implementation.
    mutable std::shared_mutex FLock;

private:
    TCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
    std::mutex FNotifyLock;  // guards FNotify only
    std::vector<std::pair<const void*, std::function<void()>>> FNotify;
};

class TSSHMemoryKeyStorage : public TSSHCustomKeyStorage {
public:
    TSSHMemoryKeyStorage() = default;
    ~TSSHMemoryKeyStorage() override;

    int Count() const override;
    TSSHKey* Keys(int index) const override;
    using TSSHCustomKeyStorage::Add;
    void Add(const TSSHKey* key) override;
    void Remove(int index) override;
    void Clear() override;
    using TSSHCustomKeyStorage::IndexOf;
    int IndexOf(const TSSHKey* key) const override;
    int LoadPublic(std::istream& stream, size_t count) override;
    int LoadPublic(const std::filesystem::path& fileName) override;
    int SavePublic(std::ostream& stream) override;
    int SavePublic(const std::filesystem::path& fileName) override;

private:
    void AddOwned(std::unique_ptr<TSSHKey> key);
    std::vector<std::unique_ptr<TSSHKey>> FList;
};

// ---- host-key selection -----------------------------------------------------------

// Storage position of the first key that serves the host-key algorithm index
// (an RSA key serves "ssh-rsa", "rsa-sha2-256" and "rsa-sha2-512", a DSA key "ssh-dss", an EC key the
// "ecdsa-sha2-" name of its curve); -1 without a storage or a match.
int SelectHostKey(const TSSHCustomKeyStorage* storage, int publicKeyAlgorithm);
// The host-key availability test of the KEXINIT offer.
bool HostKeyAvailable(const TSSHCustomKeyStorage* storage, int publicKeyAlgorithm);
// Host-key name-list (SSH string) of the offer: enabled and available names.
std::vector<uint8_t> BuildPublicKeyNameList(const TSSHPublicKeyFlags& flags, const TSSHCustomKeyStorage* storage);

// The engine's view of a storage (find, blob, sign). The storage must outlive
// the provider, or the provider must be told through SetStorage(nullptr).
class TSSHKeyStorageHostKeyProvider : public ISSHHostKeyProvider {
public:
    explicit TSSHKeyStorageHostKeyProvider(const TSSHCustomKeyStorage* storage = nullptr) : FStorage(storage) {}
    void SetStorage(const TSSHCustomKeyStorage* storage) { FStorage = storage; }
    const TSSHCustomKeyStorage* Storage() const { return FStorage; }

    int FindHostKey(int publicKeyAlgorithm) const override;
    bool HostKeyBlob(int position, std::vector<uint8_t>& blob) const override;
    bool SignExchangeHash(int position, int publicKeyAlgorithm, std::span<const uint8_t> exchangeHash,
                          TSSHKexHash kexHash, bool useKexHashForInnerHash,
                          std::vector<uint8_t>& signatureBlob) const override;

private:
    const TSSHCustomKeyStorage* FStorage;
};

}  // namespace pellbox

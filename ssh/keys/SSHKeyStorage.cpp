#include "ssh/keys/SSHKeyStorage.h"

#include <fstream>
#include <istream>
#include <iterator>
#include <ostream>
#include <string>

namespace pellbox {

namespace {

// Upper bound on what LoadPublic reads from one stream.
constexpr size_t kMaxPublicKeyListSize = 16 * 1024 * 1024;

TSSHHashAlgorithm hashOfKex(TSSHKexHash h) {
    switch (h) {
        case TSSHKexHash::khSHA256: return TSSHHashAlgorithm::SHA256;
        case TSSHKexHash::khSHA384: return TSSHHashAlgorithm::SHA384;
        case TSSHKexHash::khSHA512: return TSSHHashAlgorithm::SHA512;
        case TSSHKexHash::khSHA1: break;
    }
    return TSSHHashAlgorithm::SHA1;
}

bool serves(const TSSHKey& key, int publicKeyAlgorithm) {
    switch (key.Algorithm()) {
        case kSSHKeyAlgorithmRSA:
            return publicKeyAlgorithm == pkRSA || publicKeyAlgorithm == pkRSASHA256 ||
                   publicKeyAlgorithm == pkRSASHA512;
        case kSSHKeyAlgorithmDSA: return publicKeyAlgorithm == pkDSS;
        case kSSHKeyAlgorithmEC:
            return key.CurveID() >= 0 && key.CurveID() < kSSHCurveCount &&
                   publicKeyAlgorithm == CurvePublicKeyAlgorithm(key.CurveID());
        default: return false;
    }
    // Certificate keys ("x509v3-sign-rsa", "x509v3-sign-dss") are not kept by
    // this program's key objects, so those names are never served.
}

}  // namespace

// ---- TSSHCustomKeyStorage ---------------------------------------------------------------

TSSHCustomKeyStorage::~TSSHCustomKeyStorage() {
    std::vector<std::pair<const void*, std::function<void()>>> notify;
    {
        std::lock_guard<std::mutex> guard(FNotifyLock);
        notify.swap(FNotify);
    }
    for (auto& n : notify)
        if (n.second) n.second();
}

void TSSHCustomKeyStorage::FreeNotification(const void* owner, std::function<void()> onFree) {
    std::lock_guard<std::mutex> guard(FNotifyLock);
    for (auto& n : FNotify)
        if (n.first == owner) {
            n.second = std::move(onFree);
            return;
        }
    FNotify.emplace_back(owner, std::move(onFree));
}

void TSSHCustomKeyStorage::RemoveFreeNotification(const void* owner) {
    std::lock_guard<std::mutex> guard(FNotifyLock);
    std::erase_if(FNotify, [&](const auto& n) { return n.first == owner; });
}

// ---- TSSHMemoryKeyStorage -----------------------------------------------------------------

TSSHMemoryKeyStorage::~TSSHMemoryKeyStorage() { Clear(); }

int TSSHMemoryKeyStorage::Count() const {
    std::shared_lock<std::shared_mutex> guard(FLock);
    return static_cast<int>(FList.size());
}

TSSHKey* TSSHMemoryKeyStorage::Keys(int index) const {
    std::shared_lock<std::shared_mutex> guard(FLock);
    if (index < 0 || static_cast<size_t>(index) >= FList.size()) return nullptr;
    return FList[static_cast<size_t>(index)].get();
}

void TSSHMemoryKeyStorage::AddOwned(std::unique_ptr<TSSHKey> key) {
    std::unique_lock<std::shared_mutex> guard(FLock);
    FList.push_back(std::move(key));
}

void TSSHMemoryKeyStorage::Add(const TSSHKey* key) {
    if (!key) return;
    auto copy = key->CreateObjectInstance();
    key->Copy(*copy);
    AddOwned(std::move(copy));
}

void TSSHMemoryKeyStorage::Remove(int index) {
    std::unique_ptr<TSSHKey> removed;
    std::unique_lock<std::shared_mutex> guard(FLock);
    if (index < 0 || static_cast<size_t>(index) >= FList.size()) return;
    removed = std::move(FList[static_cast<size_t>(index)]);
    FList.erase(FList.begin() + index);
}

void TSSHMemoryKeyStorage::Clear() {
    std::unique_lock<std::shared_mutex> guard(FLock);
    for (auto& key : FList) key.reset();  // first to last
    FList.clear();
}

int TSSHMemoryKeyStorage::IndexOf(const TSSHKey* key) const {
    if (!key) return -1;
    auto md5 = key->FingerprintMD5();
    auto sha1 = key->FingerprintSHA1();
    if (md5.empty()) return -1;
    for (int i = 0, n = Count(); i < n; ++i) {
        const TSSHKey* stored = Keys(i);
        if (stored && stored->FingerprintMD5() == md5 && stored->FingerprintSHA1() == sha1) return i;
    }
    return -1;
}

int TSSHMemoryKeyStorage::LoadPublic(std::istream& stream, size_t count) {
    std::string data;
    if (count == 0) {
        char buffer[8192];
        while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0) {
            data.append(buffer, static_cast<size_t>(stream.gcount()));
            if (data.size() > kMaxPublicKeyListSize) return kSSHKeyInvalidPublicKey;
        }
    } else {
        if (count > kMaxPublicKeyListSize) return kSSHKeyInvalidPublicKey;
        data.resize(count);
        stream.read(data.data(), static_cast<std::streamsize>(count));
        data.resize(static_cast<size_t>(stream.gcount()));
    }
    int result = kSSHKeyOK;
    size_t pos = 0;
    while (pos <= data.size()) {
        size_t end = data.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = data.size();
        std::string_view line(data.data() + pos, end - pos);
        if (!line.empty()) {
            auto key = std::make_unique<TSSHKey>();
            key->SetCryptoProviderManager(CryptoProviderManager());
            int rc = key->LoadPublicKeyText(line);
            if (rc == kSSHKeyOK)
                AddOwned(std::move(key));
            else
                result = rc;
        }
        pos = end + 1;
    }
    return result;
}

int TSSHMemoryKeyStorage::LoadPublic(const std::filesystem::path& fileName) {
    std::error_code ec;
    if (std::filesystem::is_directory(fileName, ec)) return kSSHKeyFileError;
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return kSSHKeyFileError;
    return LoadPublic(in, 0);
}

int TSSHMemoryKeyStorage::SavePublic(std::ostream& stream) {
    for (int i = 0, n = Count(); i < n; ++i) {
        const TSSHKey* key = Keys(i);
        if (!key) continue;
        auto clone = key->Clone();
        clone->SetKeyFormat(TSSHKeyFormat::kfOpenSSH);
        std::string line;
        if (clone->SavePublicKeyText(line, TEOLMarker::emLF) == kSSHKeyOK)
            stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    return kSSHKeyOK;
}

int TSSHMemoryKeyStorage::SavePublic(const std::filesystem::path& fileName) {
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    if (!out) return kSSHKeyFileError;
    SavePublic(out);
    out.flush();
    return out ? kSSHKeyOK : kSSHKeyFileError;
}

// ---- selection ------------------------------------------------------------------------

int SelectHostKey(const TSSHCustomKeyStorage* storage, int publicKeyAlgorithm) {
    if (!storage) return -1;
    for (int i = 0, n = storage->Count(); i < n; ++i) {
        const TSSHKey* key = storage->Keys(i);
        if (key && serves(*key, publicKeyAlgorithm)) return i;
    }
    return -1;
}

bool HostKeyAvailable(const TSSHCustomKeyStorage* storage, int publicKeyAlgorithm) {
    return SelectHostKey(storage, publicKeyAlgorithm) >= 0;
}

std::vector<uint8_t> BuildPublicKeyNameList(const TSSHPublicKeyFlags& flags, const TSSHCustomKeyStorage* storage) {
    return BuildPublicKeyNameList(flags, [storage](TSSHPublicKeyAlgorithm a) { return HostKeyAvailable(storage, a); });
}

int TSSHKeyStorageHostKeyProvider::FindHostKey(int publicKeyAlgorithm) const {
    return SelectHostKey(FStorage, publicKeyAlgorithm);
}

bool TSSHKeyStorageHostKeyProvider::HostKeyBlob(int position, std::vector<uint8_t>& blob) const {
    const TSSHKey* key = FStorage ? FStorage->Keys(position) : nullptr;
    if (!key || key->PublicKeyBlob().empty()) return false;
    blob = key->PublicKeyBlob();
    return true;
}

bool TSSHKeyStorageHostKeyProvider::SignExchangeHash(int position, int publicKeyAlgorithm,
                                                     std::span<const uint8_t> exchangeHash, TSSHKexHash kexHash,
                                                     bool useKexHashForInnerHash,
                                                     std::vector<uint8_t>& signatureBlob) const {
    const TSSHKey* key = FStorage ? FStorage->Keys(position) : nullptr;
    if (!key || !serves(*key, publicKeyAlgorithm)) return false;
    if (publicKeyAlgorithm == pkRSASHA256 || publicKeyAlgorithm == pkRSASHA512) {
        const bool sha512 = publicKeyAlgorithm == pkRSASHA512;
        signatureBlob = key->SignExchangeHash(exchangeHash, sha512 ? TSSHHashAlgorithm::SHA512 : TSSHHashAlgorithm::SHA256,
                                              sha512 ? "rsa-sha2-512" : "rsa-sha2-256");
        return !signatureBlob.empty();
    }
    std::optional<TSSHHashAlgorithm> rsaHash;
    if (useKexHashForInnerHash) rsaHash = hashOfKex(kexHash);
    signatureBlob = key->SignExchangeHash(exchangeHash, rsaHash);
    return !signatureBlob.empty();
}

}  // namespace pellbox

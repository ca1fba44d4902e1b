// TSSHMemoryKeyStorage: copies on add, lookups, public-key lists, host-key
// selection and the engine-facing provider.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>

#include "common/TempDir.h"
#include "crypto/HashFunction.h"
#include "ssh/keys/SSHKeyStorage.h"
#include "wire/Wire.h"

using namespace pellbox;

namespace {

std::unique_ptr<TSSHKey> makeKey(int algorithm, int bits, const char* comment) {
    auto k = std::make_unique<TSSHKey>();
    EXPECT_EQ(k->Generate(algorithm, bits), 0);
    k->SetComment(comment);
    return k;
}

const TSSHKey& sharedRSA() {
    static auto k = makeKey(kSSHKeyAlgorithmRSA, 1024, "host rsa");
    return *k;
}

const TSSHKey& sharedDSA() {
    static auto k = makeKey(kSSHKeyAlgorithmDSA, 1024, "host dsa");
    return *k;
}

}  // namespace

TEST(SSHKeyStorage, AddKeepsACopy) {
    TSSHMemoryKeyStorage storage;
    std::string fingerprint;
    {
        auto key = sharedRSA().Clone();
        fingerprint = key->FingerprintSHA1String();
        storage.Add(key.get());
        EXPECT_NE(storage.Keys(0), key.get());
        key->Clear();  // the caller's key changes or goes away
    }
    ASSERT_EQ(storage.Count(), 1);
    ASSERT_NE(storage.Keys(0), nullptr);
    EXPECT_EQ(storage.Keys(0)->FingerprintSHA1String(), fingerprint);
    EXPECT_TRUE(storage.Keys(0)->IsPrivate());
    std::vector<uint8_t> h(20, 1);
    EXPECT_FALSE(storage.Keys(0)->SignExchangeHash(h).empty());
    storage.Add(static_cast<const TSSHKey*>(nullptr));
    EXPECT_EQ(storage.Count(), 1);
}

TEST(SSHKeyStorage, IndexRangeAndRemove) {
    TSSHMemoryKeyStorage storage;
    storage.Add(sharedRSA());
    storage.Add(sharedDSA());
    EXPECT_EQ(storage.Keys(storage.Count()), nullptr);
    EXPECT_EQ(storage.Keys(-1), nullptr);
    storage.Remove(storage.Count());
    storage.Remove(-1);
    EXPECT_EQ(storage.Count(), 2);
    EXPECT_EQ(storage.IndexOf(sharedRSA()), 0);
    EXPECT_EQ(storage.IndexOf(sharedDSA()), 1);
    TSSHKey other;
    EXPECT_EQ(storage.IndexOf(other), -1);
    EXPECT_EQ(storage.IndexOf(static_cast<const TSSHKey*>(nullptr)), -1);
    // A public-only copy of a stored key has the same fingerprints.
    TSSHKey pub;
    ASSERT_EQ(pub.LoadPublicKeyFromBlob("", sharedDSA().PublicKeyBlob()), 0);
    EXPECT_EQ(storage.IndexOf(pub), 1);
    storage.Remove(0);
    EXPECT_EQ(storage.Count(), 1);
    EXPECT_EQ(storage.IndexOf(sharedDSA()), 0);
    storage.Clear();
    EXPECT_EQ(storage.Count(), 0);
}

TEST(SSHKeyStorage, HostKeySelection) {
    EXPECT_EQ(SelectHostKey(nullptr, pkRSA), -1);
    TSSHMemoryKeyStorage storage;
    EXPECT_EQ(SelectHostKey(&storage, pkRSA), -1);
    auto flags = DefaultPublicKeyFlags();
    EXPECT_EQ(BuildPublicKeyNameList(flags, &storage), (std::vector<uint8_t>{0, 0, 0, 0}));

    storage.Add(sharedDSA());
    storage.Add(sharedRSA());
    EXPECT_EQ(SelectHostKey(&storage, pkRSA), 1);
    EXPECT_EQ(SelectHostKey(&storage, pkDSS), 0);
    EXPECT_EQ(SelectHostKey(&storage, pkECDSANISTP256), -1);
    EXPECT_EQ(SelectHostKey(&storage, pkX509SignRSA), -1);
    EXPECT_TRUE(HostKeyAvailable(&storage, pkRSA));
    EXPECT_FALSE(HostKeyAvailable(&storage, pkPGPSignRSA));
    auto list = BuildPublicKeyNameList(flags, &storage);
    TWireReader r(list);
    EXPECT_EQ(r.ReadString(), "ssh-dss,rsa-sha2-512,rsa-sha2-256,ssh-rsa");

    TSSHMemoryKeyStorage onlyRSA;
    onlyRSA.Add(sharedRSA());
    auto list2 = BuildPublicKeyNameList(flags, &onlyRSA);
    TWireReader r2(list2);
    EXPECT_EQ(r2.ReadString(), "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
    EXPECT_EQ(SelectHostKey(&onlyRSA, pkRSASHA256), 0);
    EXPECT_EQ(SelectHostKey(&onlyRSA, pkRSASHA512), 0);

    auto ec = std::make_unique<TSSHKey>();
    ASSERT_EQ(ec->GenerateEC(curveNISTP384), 0);
    storage.Add(ec.get());
    EXPECT_EQ(SelectHostKey(&storage, pkECDSANISTP384), 2);
    EXPECT_EQ(SelectHostKey(&storage, pkECDSANISTP256), -1);
}

TEST(SSHKeyStorage, ProviderFindsBlobsAndSigns) {
    TSSHMemoryKeyStorage storage;
    storage.Add(sharedDSA());
    storage.Add(sharedRSA());
    TSSHKeyStorageHostKeyProvider provider(&storage);
    int pos = provider.FindHostKey(pkRSA);
    ASSERT_EQ(pos, 1);
    std::vector<uint8_t> blob;
    ASSERT_TRUE(provider.HostKeyBlob(pos, blob));
    EXPECT_EQ(blob, sharedRSA().PublicKeyBlob());
    EXPECT_FALSE(provider.HostKeyBlob(5, blob));

    std::vector<uint8_t> h(32, 0x42), sig;
    ASSERT_TRUE(provider.SignExchangeHash(pos, pkRSA, h, TSSHKexHash::khSHA256, false, sig));
    TWireReader r(sig);
    EXPECT_EQ(r.ReadString(), "ssh-rsa");
    EXPECT_EQ(r.ReadStringBytes().size(), 128u);
    EXPECT_TRUE(r.AtEnd());
    EXPECT_FALSE(provider.SignExchangeHash(7, pkRSA, h, TSSHKexHash::khSHA1, false, sig));
    // The same RSA key signs under the SHA-2 names with that hash; the DSA key
    // serves none of the RSA names.
    for (int alg : {int(pkRSASHA256), int(pkRSASHA512)}) {
        ASSERT_TRUE(provider.SignExchangeHash(pos, alg, h, TSSHKexHash::khSHA1, false, sig));
        TWireReader s(sig);
        EXPECT_EQ(s.ReadString(), alg == pkRSASHA256 ? "rsa-sha2-256" : "rsa-sha2-512");
        EXPECT_EQ(s.ReadStringBytes().size(), 128u);
    }
    EXPECT_FALSE(provider.SignExchangeHash(0, pkRSASHA256, h, TSSHKexHash::khSHA1, false, sig));

    ASSERT_TRUE(provider.SignExchangeHash(0, pkDSS, h, TSSHKexHash::khSHA1, false, sig));
    TWireReader d(sig);
    EXPECT_EQ(d.ReadString(), "ssh-dss");
    EXPECT_EQ(d.ReadStringBytes().size(), 40u);

    provider.SetStorage(nullptr);
    EXPECT_EQ(provider.FindHostKey(pkRSA), -1);
}

TEST(SSHKeyStorage, SavePublicThenLoadPublic) {
    TSSHMemoryKeyStorage storage;
    storage.Add(sharedDSA());
    storage.Add(sharedRSA());
    auto ec = std::make_unique<TSSHKey>();
    ASSERT_EQ(ec->GenerateEC(curveNISTP256), 0);
    ec->SetComment("third key, with blanks");
    ec->SetKeyFormat(TSSHKeyFormat::kfIETF);  // saved as a line all the same
    storage.Add(ec.get());

    std::stringstream stream;
    EXPECT_EQ(storage.SavePublic(stream), 0);
    std::string text = stream.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_EQ(text.rfind("ssh-dss ", 0), 0u);

    TSSHMemoryKeyStorage loaded;
    EXPECT_EQ(loaded.LoadPublic(stream, 0), 0);
    ASSERT_EQ(loaded.Count(), 3);
    const char* comments[] = {"host dsa", "host rsa", "third key, with blanks"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(loaded.Keys(i)->PublicKeyBlob(), storage.Keys(i)->PublicKeyBlob());
        EXPECT_EQ(loaded.Keys(i)->Comment(), comments[i]);
        EXPECT_FALSE(loaded.Keys(i)->IsPrivate());
    }

    // A count limits what is read; a bad line is skipped and reported.
    std::stringstream partial(text);
    TSSHMemoryKeyStorage first;
    EXPECT_EQ(first.LoadPublic(partial, text.find('\n') + 1), 0);
    EXPECT_EQ(first.Count(), 1);
    std::stringstream mixed("garbage line\r\n" + text + "\r\n\r\nssh-rsa AAAA broken\n");
    TSSHMemoryKeyStorage some;
    EXPECT_EQ(some.LoadPublic(mixed, 0), kSSHKeyInvalidPublicKey);
    EXPECT_EQ(some.Count(), 3);

    pellbox::test::TempDir dir;
    EXPECT_EQ(storage.SavePublic(dir / "keys.pub"), 0);
    TSSHMemoryKeyStorage fromFile;
    EXPECT_EQ(fromFile.LoadPublic(dir / "keys.pub"), 0);
    EXPECT_EQ(fromFile.Count(), 3);
    EXPECT_EQ(fromFile.LoadPublic(dir / "missing.pub"), kSSHKeyFileError);
    EXPECT_EQ(storage.SavePublic(dir / "no" / "dir" / "keys.pub"), kSSHKeyFileError);
}

TEST(SSHKeyStorage, FreeNotificationAndConcurrentReaders) {
    bool freed = false;
    {
        TSSHMemoryKeyStorage storage;
        storage.FreeNotification(&freed, [&] { freed = true; });
        int other = 0;
        storage.FreeNotification(&other, [&] { other = 1; });
        storage.RemoveFreeNotification(&other);
        storage.Add(sharedRSA());
        // Several session threads read and sign at once.
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 5; ++i) {
                    int pos = SelectHostKey(&storage, pkRSA);
                    std::vector<uint8_t> h(20, uint8_t(i));
                    if (pos == 0 && !storage.Keys(pos)->SignExchangeHash(h).empty()) ++ok;
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), 20);
        EXPECT_FALSE(freed);
        EXPECT_EQ(other, 0);
    }
    EXPECT_TRUE(freed);
}

// The engine's host keys from a key storage: offer, signature, absence and the
// storage going away.

#include <gtest/gtest.h>

#include <memory>

#include "SSHTransportTestUtil.h"
#include "ssh/keys/SSHKeyStorage.h"
#include "ssh/keys/SSHKeys.h"

namespace pellbox {
namespace {

// Reads the server's identification line, sends a client one, then takes the first packet as
// KEXINIT and returns its host-key algorithm name-list; returns "<no KEXINIT>" when no packet can
// be read.
std::string OfferedHostKeys(TSSHTestClient& client) {
    client.ReadIdentification();
    client.Send(std::string("SSH-2.0-C\r\n"));
    std::vector<uint8_t> msg;
    if (!client.ReadPacket(msg)) return "<no KEXINIT>";
    TWireReader r(msg);
    // Skips the message code byte, the 16-byte cookie and the key-exchange name-list; the string
    // that follows is the host-key list.
    r.ReadByte();
    r.ReadBytes(16);
    r.ReadString();
    return r.ReadString();
}

const TSSHKey& SharedRSAKey() {
    // Built on the first call only, so every test here signs with one and the same RSA key.
    static const std::unique_ptr<TSSHKey> key = [] {
        auto k = std::make_unique<TSSHKey>();
        EXPECT_EQ(0, k->Generate(0, 1024));
        return k;
    }();
    return *key;
}

TEST(SSHTransportKeyStorage, RSAKeyFromStorageSignsTheExchange) {
    TSSHMemoryKeyStorage storage;
    storage.Add(SharedRSAKey());
    TSSHServer server;
    server.SetKeyStorage(&storage);
    EXPECT_EQ(&storage, server.KeyStorage());
    TSSHTestClient client(server);
    server.Open();
    ASSERT_TRUE(client.Handshake({})) << client.Error;  // verifies the ssh-rsa signature
    EXPECT_EQ(pkRSA, server.PublicKeyAlgorithm());
}

TEST(SSHTransportKeyStorage, OfferFollowsTheStoredKeys) {
    TSSHMemoryKeyStorage empty;
    {
        TSSHServer server;
        server.SetKeyStorage(&empty);
        TSSHTestClient client(server);
        server.Open();
        // An empty storage gives an empty host-key offer rather than a fallback list.
        EXPECT_EQ("", OfferedHostKeys(client));
    }
    TSSHMemoryKeyStorage storage;
    TSSHKey dsa;
    ASSERT_EQ(0, dsa.Generate(1, 1024));
    storage.Add(dsa);
    storage.Add(SharedRSAKey());
    TSSHServer server;
    server.SetKeyStorage(&storage);
    TSSHTestClient client(server);
    server.Open();
    // The offer follows storage order: the DSA key was added first, and the one RSA key yields
    // three signature names.
    EXPECT_EQ("ssh-dss,rsa-sha2-512,rsa-sha2-256,ssh-rsa", OfferedHostKeys(client));
}

TEST(SSHTransportKeyStorage, StorageGoingAwayLeavesNoKeys) {
    auto storage = std::make_unique<TSSHMemoryKeyStorage>();
    storage->Add(SharedRSAKey());
    TSSHServer server;
    server.SetKeyStorage(storage.get());
    // Destroying the storage while the server still refers to it clears the server's reference, as
    // the next line checks.
    storage.reset();
    EXPECT_EQ(nullptr, server.KeyStorage());
    std::vector<int> errors;
    server.OnError = [&](TSSHClass&, int code) { errors.push_back(code); };
    TSSHTestClient client(server);
    server.Open();
    EXPECT_EQ("", OfferedHostKeys(client));
    // With nothing to agree on for the host key, the client's KEXINIT ends the connection: a
    // protocol-error disconnect and exactly one error report.
    client.SendKexInit({});
    uint32_t reason = 0;
    std::string text;
    ASSERT_TRUE(client.ExpectDisconnect(reason, text));
    EXPECT_EQ(sshdisconnect::PROTOCOL_ERROR, reason);
    EXPECT_EQ((std::vector<int>{ssherr::MALFORMED_OR_NO_ALGORITHM}), errors);
}

TEST(SSHTransportKeyStorage, ReplacingTheStorage) {
    TSSHMemoryKeyStorage a, b;
    a.Add(SharedRSAKey());
    {
        TSSHServer server;
        server.SetKeyStorage(&a);
        // Only the last storage set stays attached; the storage replaced before it must be
        // released by the server.
        server.SetKeyStorage(&b);
        EXPECT_EQ(&b, server.KeyStorage());
    }
    // The engine is gone; destroying the storages must not call back into it.
}

}  // namespace
}  // namespace pellbox

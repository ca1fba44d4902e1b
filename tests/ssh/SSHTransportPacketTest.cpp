// Packet protection forms checked against the cipher and MAC objects used
// directly: GCM nonce schemes, ChaCha20-Poly1305 key split and nonce, MAC input
// with sequence number or UMAC nonce; and the obfuscated handshake.

#include <gtest/gtest.h>

#include <cstring>

#include "SSHTransportTestUtil.h"
#include "crypto/HashFunction.h"
#include "crypto/SymmetricCrypto.h"
#include "ssh/transport/SSHAlgorithms.h"
#include "ssh/transport/SSHObfuscation.h"
#include "ssh/transport/SSHPacketCrypto.h"

namespace pellbox {
namespace {

// Bytes count up from start and wrap at 256; for example, Seq(4, 254) gives 254, 255, 0, 1.
std::vector<uint8_t> Seq(size_t n, uint8_t start) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(start + i);
    return v;
}

// A 32-byte packet: length 28, padding 6, payload of 21 bytes.
std::vector<uint8_t> SamplePacket(size_t extra) {
    // The extra zero bytes after the first 32 leave room for the tag or MAC that Seal writes after
    // the packet.
    std::vector<uint8_t> p(32 + extra, 0);
    // 28 is 32 minus the 4-byte length field, and the 21 payload bytes are 28 minus the
    // padding-length byte minus 6 padding bytes.
    PutUInt32BE(p.data(), 28);
    p[4] = 6;
    for (size_t i = 5; i < 32; ++i) p[i] = uint8_t(i);
    return p;
}

TEST(SSHTransportPacketForms, GcmNonceSchemes) {
    const auto key = Seq(16, 1), iv = Seq(16, 100);
    for (bool openssh : {true, false}) {
        const int cipher = openssh ? encAES128GCMOpenSSH : encAES128GCM;
        TSSHPacketCrypto sealer(cipher, macAES128GCM, true, key, iv, {});
        // The OpenSSH form takes its nonce from the first 12 IV bytes, while the RFC form keeps IV
        // bytes 0..3 and starts counter bytes 4..11 at zero.
        std::vector<uint8_t> nonce(iv.begin(), iv.begin() + 12);
        if (!openssh) std::fill(nonce.begin() + 4, nonce.end(), 0);
        for (int packet = 0; packet < 3; ++packet) {
            auto p = SamplePacket(16);
            const auto plain = p;
            // Sequence numbers 7, 8 and 9 are passed in, yet the expected nonce only advances once
            // per packet, so the GCM forms must not mix the sequence number into the nonce.
            sealer.Seal(p.data(), 32, uint32_t(packet + 7));
            auto gcm = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmGCM);
            gcm->SetKeyMaterial(TSymmetricKeyMaterial(key, std::span(iv).first(12)));
            gcm->InitializeEncryption();
            gcm->SetNonce(nonce);
            std::vector<uint8_t> expected(28 + 16);
            // The 4-byte length is the AAD and the other 28 bytes are encrypted; expected holds 28
            // ciphertext bytes plus the 16-byte tag, and is compared from offset 4.
            gcm->EncryptAEAD(std::span(plain).first(4), std::span(plain).subspan(4, 28), expected);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), p.begin() + 4))
                << (openssh ? "openssh" : "rfc") << " packet " << packet;
            EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 4, p.begin())) << "length stays in clear";
            // The invocation counter (nonce bytes 4..11) advances by one per packet.
            for (int i = 11; i >= 4; --i)
                if (++nonce[size_t(i)] != 0) break;
        }
    }
}

TEST(SSHTransportPacketForms, GcmCounterWraps) {
    auto iv = Seq(16, 0);
    // With counter bytes at 0xFF, the first packet uses the counter 2^64 - 1 and the second wraps
    // it to zero, so the sealer and the opener must wrap alike for all three round trips to open.
    std::fill(iv.begin() + 4, iv.begin() + 12, 0xFF);  // counter at 2^64 - 1
    const auto key = Seq(16, 9);
    TSSHPacketCrypto sealer(encAES128GCMOpenSSH, macAES128GCM, true, key, iv, {});
    TSSHPacketCrypto opener(encAES128GCMOpenSSH, macAES128GCM, false, key, iv, {});
    for (int i = 0; i < 3; ++i) {
        auto p = SamplePacket(16);
        const auto plain = p;
        sealer.Seal(p.data(), 32, 0);
        // OpenFirstBlock decrypts the start of the packet and OpenRest decrypts the rest and
        // checks the tag; a false result means the two sides used different nonces.
        opener.OpenFirstBlock(p.data(), 0);
        ASSERT_TRUE(opener.OpenRest(p.data(), 32, 0));
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 32, p.begin()));
    }
}

TEST(SSHTransportPacketForms, ChaChaKeySplitAndSequenceNonce) {
    // The 64-byte key is split: bytes 0..31 key the payload AEAD and bytes 32..63 key the length
    // cipher, as the checks below rebuild.
    const auto key = Seq(64, 3);
    for (bool openssh : {true, false}) {
        const int cipher = openssh ? encChaCha20Poly1305OpenSSH : encChaCha20Poly1305;
        // The IV argument plays no part in the expected values below; the nonce is built from the
        // sequence number alone.
        TSSHPacketCrypto sealer(cipher, macChaCha20Poly1305, true, key, Seq(8, 0), {});
        const uint32_t seq = 0x01020304;
        auto p = SamplePacket(16);
        const auto plain = p;
        sealer.Seal(p.data(), 32, seq);
        // The nonce is 8 zero bytes followed by the sequence number in big-endian order, so
        // 0x01020304 becomes 1, 2, 3, 4 in the last four bytes.
        uint8_t nonce[12] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
        // Length: raw ChaCha20 keyed with the second half, block counter 0.
        auto lengthCipher =
            TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saChaCha20, TSymmetricCryptoMode::cmDefault);
        lengthCipher->SetKeyMaterial(TSymmetricKeyMaterial(std::span(key).subspan(32, 32)));
        lengthCipher->InitializeEncryption();
        lengthCipher->SetNonce(nonce);
        uint8_t len[4];
        lengthCipher->EncryptUpdate(std::span(plain).first(4), len);
        // The first 4 packet bytes must be the length encrypted alone, so a reader can learn the
        // packet size before it checks the tag.
        EXPECT_EQ(0, std::memcmp(len, p.data(), 4));
        // Payload and tag: the AEAD keyed with the first half, the encrypted length as AAD.
        TAEADChaCha20Poly1305SymmetricCrypto aead;
        aead.SetPoly1305Mode(openssh ? TPoly1305Mode::pmOpenSSH : TPoly1305Mode::pmDefault);
        aead.SetKeyMaterial(TSymmetricKeyMaterial(std::span(key).first(32)));
        aead.InitializeEncryption();
        aead.SetNonce(nonce);
        aead.SetAssociatedData(std::span(len, 4));
        std::vector<uint8_t> body(28);
        aead.EncryptUpdate(std::span(plain).subspan(4, 28), body);
        EXPECT_TRUE(std::equal(body.begin(), body.end(), p.begin() + 4));
        // The tag is written straight after the 32 packet bytes; the openssh flag only changes the
        // Poly1305 mode, while the key split and the nonce stay the same.
        EXPECT_TRUE(std::equal(aead.Tag().begin(), aead.Tag().end(), p.begin() + 32));
    }
}

TEST(SSHTransportPacketForms, MacInputs) {
    const auto key = Seq(64, 7);
    const uint32_t seq = 0xA0B0C0D0;
    struct Row {
        int Mac;
        TMACAlgorithm Algorithm;
        bool Umac;
        size_t Out;
    } rows[] = {{macHMACSHA1, TMACAlgorithm::maHMACSHA1, false, 20},
                {macHMACSHA196, TMACAlgorithm::maHMACSHA1, false, 12},
                {macHMACSHA2512, TMACAlgorithm::maHMACSHA512, false, 64},
                {macHMACRIPEMD160, TMACAlgorithm::maHMACRIPEMD160, false, 20},
                {macUMAC32, TMACAlgorithm::maUMAC32, true, 4},
                {macUMAC128, TMACAlgorithm::maUMAC128, true, 16}};
    for (const auto& row : rows) {
        // Each row uses only the first MacKeySize bytes of the shared 64-byte key.
        const auto macKey = std::span(key).first(MacKeySize(row.Mac));
        TSSHPacketCrypto sealer(encNone, row.Mac, true, {}, {}, macKey);
        auto p = SamplePacket(64);
        sealer.Seal(p.data(), 32, seq);
        std::vector<uint8_t> expected;
        if (row.Umac) {
            // For UMAC the sequence number is not part of the MAC input; it becomes the 8-byte
            // nonce instead, as four zero bytes followed by 0xA0B0C0D0.
            const uint8_t nonce[8] = {0, 0, 0, 0, 0xA0, 0xB0, 0xC0, 0xD0};
            expected = THashFunction::MAC(row.Algorithm, macKey, std::span(p).first(32), nonce);
        } else {
            // For HMAC the input is the sequence number in big-endian order followed by the 32
            // packet bytes, which encNone leaves unencrypted.
            std::vector<uint8_t> input = {0xA0, 0xB0, 0xC0, 0xD0};
            input.insert(input.end(), p.begin(), p.begin() + 32);
            expected = THashFunction::MAC(row.Algorithm, macKey, input);
        }
        ASSERT_GE(expected.size(), row.Out);
        EXPECT_EQ(row.Out, sealer.MacLength());
        // Only the first row.Out bytes are compared; for example, hmac-sha1-96 keeps 12 of
        // HMAC-SHA1's 20 bytes.
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + long(row.Out), p.begin() + 32)) << row.Mac;
    }
}

TEST(SSHTransportPacketForms, CbcAndCtrStateCarriesAcrossPackets) {
    // Sealing two packets one after the other must give the same bytes as sealing their 64-byte
    // concatenation in one call, so CBC chaining and CTR counters carry over between Seal calls
    // instead of restarting.
    for (int cipher : {encAES128CBC, encAES128CTR, encBlowfishCBC, enc3DESCTR}) {
        const auto key = Seq(CipherKeySize(cipher), 1), iv = Seq(CipherIVSize(cipher), 50);
        TSSHPacketCrypto sealer(cipher, macNone, true, key, iv, {});
        auto a = SamplePacket(0), b = SamplePacket(0);
        std::vector<uint8_t> both = a;
        both.insert(both.end(), b.begin(), b.end());
        // With macNone, the sequence numbers 0 and 1 do not change the output, so the comparison
        // depends on cipher state alone.
        sealer.Seal(a.data(), 32, 0);
        sealer.Seal(b.data(), 32, 1);
        TSSHPacketCrypto whole(cipher, macNone, true, key, iv, {});
        whole.Seal(both.data(), 64, 0);
        EXPECT_TRUE(std::equal(a.begin(), a.end(), both.begin())) << cipher;
        EXPECT_TRUE(std::equal(b.begin(), b.end(), both.begin() + 32)) << cipher;
    }
}

// ---- Obfuscated handshake ------------------------------------------------------------------

struct TObfuscatedPeer {
    std::unique_ptr<TSymmetricCrypto> Out, In;
    explicit TObfuscatedPeer(const std::vector<uint8_t>& seed) {
        uint8_t key[16];
        TSSHObfuscation::DeriveKey(seed, "", "client_to_server", key);
        Out = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saRC4, TSymmetricCryptoMode::cmDefault);
        Out->SetKeyMaterial(TSymmetricKeyMaterial(std::span<const uint8_t>(key, 16)));
        Out->InitializeEncryption();
        TSSHObfuscation::DeriveKey(seed, "", "server_to_client", key);
        In = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saRC4, TSymmetricCryptoMode::cmDefault);
        In->SetKeyMaterial(TSymmetricKeyMaterial(std::span<const uint8_t>(key, 16)));
        In->InitializeDecryption();
    }
    // Encrypt and Decrypt continue their RC4 streams from call to call, so they must be called in
    // the order the bytes travel.
    std::vector<uint8_t> Encrypt(std::vector<uint8_t> v) {
        Out->EncryptUpdate(v, v);
        return v;
    }
    std::vector<uint8_t> Decrypt(std::vector<uint8_t> v) {
        In->DecryptUpdate(v, v);
        return v;
    }
};

TEST(SSHTransportObfuscation, HandshakeThenIdentificationAndKexInit) {
    TSSHServer server;
    TTestRSAHostKey key(TTestRSAHostKey::SharedKey());
    server.SetHostKeyProvider(&key);
    server.SetObfuscateHandshake(true);
    TSSHTestClient client(server);
    server.Open();
    EXPECT_TRUE(client.Pending().empty()) << "nothing before the client's header";
    const auto seed = Seq(16, 42);
    TObfuscatedPeer peer(seed);
    // The header is a 4-byte magic, a 4-byte padding length of 5, and then five padding bytes of
    // 0xEE; the 16-byte seed goes before it unencrypted.
    std::vector<uint8_t> header(8 + 5, 0xEE);
    PutUInt32BE(header.data(), TSSHObfuscation::kMagic);
    PutUInt32BE(header.data() + 4, 5);  // five padding bytes
    std::vector<uint8_t> wire = seed;
    const auto enc = peer.Encrypt(header);
    wire.insert(wire.end(), enc.begin(), enc.end());
    client.Send(wire);
    // The server's identification line arrives under the server_to_client stream; Pending is
    // cleared so the next read holds only the packets that follow.
    const auto ident = peer.Decrypt(client.Pending());
    client.Pending().clear();
    EXPECT_EQ("SSH-2.0-Quorvex_me_Pellbox\r\n", std::string(ident.begin(), ident.end()));
    const std::string line = "SSH-2.0-Obfuscated\r\n";
    // The client's identification line continues the same outgoing RC4 stream, after the header
    // bytes.
    client.Send(peer.Encrypt({line.begin(), line.end()}));
    const auto kexinit = peer.Decrypt(client.Pending());
    ASSERT_GT(kexinit.size(), 6u);
    // A packet's length field does not count itself, so the whole packet is that value plus 4;
    // byte 5 comes after the padding-length byte and holds the message code.
    EXPECT_EQ(kexinit.size(), GetUInt32BE(kexinit.data()) + 4);
    EXPECT_EQ(sshmsg::KEXINIT, kexinit[5]);
    // The software name is the part of the client's line after "SSH-2.0-".
    EXPECT_EQ("Obfuscated", server.ClientSoftwareName());
}

TEST(SSHTransportObfuscation, BadMagicMeansSilence) {
    TSSHServer server;
    server.SetObfuscateHandshake(true);
    TSSHTestClient client(server);
    server.Open();
    const auto seed = Seq(16, 1);
    TObfuscatedPeer peer(seed);
    std::vector<uint8_t> header(8, 0);
    // A wrong magic value must make the server send nothing and stay open, not disconnect.
    PutUInt32BE(header.data(), 0x12345678);
    std::vector<uint8_t> wire = seed;
    const auto enc = peer.Encrypt(header);
    wire.insert(wire.end(), enc.begin(), enc.end());
    // 100 trailing bytes show that input arriving after the bad header is also read and dropped.
    wire.resize(wire.size() + 100, 'S');
    client.Send(wire);
    EXPECT_TRUE(client.Pending().empty());
    EXPECT_TRUE(server.Active());
    EXPECT_EQ(0u, client.QueuedForServer()) << "input is read and dropped";
}

}  // namespace
}  // namespace pellbox

namespace pellbox {
namespace {

// One sealed IGNORE packet with a payload of `size` bytes.
std::vector<uint8_t> IgnorePacket(TEngineUnderTest& t, size_t size) {
    std::vector<uint8_t> payload(size, 1);
    // Only the first byte carries the message code; the rest is filler, so the payload is `size`
    // bytes in all.
    payload[0] = sshmsg::IGNORE;
    return t.Client.BuildPacket(payload);
}

TEST(SSHTransportReads, EngineAsksForExactlyTheBytesOfThePacket) {
    TEngineUnderTest t;
    TClientOptions o;
    o.CipherCS = o.CipherSC = "aes256-ctr";
    o.MacCS = o.MacSC = "hmac-sha2-256";
    ASSERT_TRUE(t.Handshake(o));
    std::vector<uint8_t> wire;
    // Three packets of different payload sizes are sent back to back, so a read that runs past one
    // packet would take bytes of the next.
    for (size_t size : {10u, 300u, 7u}) {
        std::vector<uint8_t> payload(size, 9);
        payload[0] = sshmsg::IGNORE;
        auto p = t.Client.BuildPacket(payload);
        wire.insert(wire.end(), p.begin(), p.end());
    }
    std::vector<size_t> asked;
    size_t pos = 0;
    // Each request's buffer size is recorded, and OnReceive never gives more than what is asked or
    // what is left.
    t.Server.OnReceive = [&](TSSHClass&, std::span<uint8_t> buf, size_t& written) {
        if (pos == wire.size()) {
            written = 0;  // the socket is empty: not a request for packet bytes
            return;
        }
        asked.push_back(buf.size());
        written = std::min(buf.size(), wire.size() - pos);
        std::memcpy(buf.data(), wire.data() + pos, written);
        pos += written;
    };
    int seen = 0;
    t.Server.OnSpecialMessageReceived = [&](TSSHClass&, int, std::span<const uint8_t>) { ++seen; };
    while (pos < wire.size() && t.Server.Active()) t.Server.DataAvailable();
    EXPECT_EQ(3, seen);
    // Each packet: its first 16-byte block, then the rest with the 32-byte MAC.
    ASSERT_EQ(6u, asked.size());
    size_t total = 0;
    for (size_t i = 0; i < asked.size(); ++i) {
        // The even entries are first-block reads; the odd entries are the rest of the packet plus
        // its MAC, sized from the length found in the decrypted first block.
        if (i % 2 == 0) {
            EXPECT_EQ(16u, asked[i]);
        }
        total += asked[i];
    }
    EXPECT_EQ(wire.size(), total) << "no read crosses a packet boundary";
}

// What is missing of a packet that has begun to arrive (the session
// acknowledges at once when only a small rest is missing).
TEST(SSHTransportReads, WhatIsMissingOfAPacketIsKnownWhileItArrives) {
    TEngineUnderTest t;
    ASSERT_TRUE(t.Handshake());
    const auto wire = IgnorePacket(t, 40);
    size_t pos = 0, arrived = 0;
    // OnReceive hands out bytes only up to `arrived`, so each DataAvailable call sees part of the
    // packet.
    t.Server.OnReceive = [&](TSSHClass&, std::span<uint8_t> buf, size_t& written) {
        written = std::min(buf.size(), arrived - pos);
        std::memcpy(buf.data(), wire.data() + pos, written);
        pos += written;
    };
    int seen = 0;
    t.Server.OnSpecialMessageReceived = [&](TSSHClass&, int, std::span<const uint8_t>) { ++seen; };
    // Before any byte of a packet has arrived, nothing counts as missing.
    EXPECT_EQ(t.Server.MissingPacketBytes(), 0u);
    arrived = 4;  // the length field alone, as some clients write it
    t.Server.DataAvailable();
    // Once the length field is known, the rest of the packet counts as missing.
    EXPECT_GT(t.Server.MissingPacketBytes(), 0u);
    arrived = wire.size() - 1;
    t.Server.DataAvailable();
    // With one byte of the sealed packet still to come, exactly 1 is reported.
    EXPECT_EQ(t.Server.MissingPacketBytes(), 1u);
    arrived = wire.size();
    t.Server.DataAvailable();
    // After the whole packet, the count returns to zero and the IGNORE message is delivered once.
    EXPECT_EQ(t.Server.MissingPacketBytes(), 0u);
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(t.Errors.empty());
}

TEST(SSHTransportReads, BytesTrickleInOneAtATime) {
    TEngineUnderTest t;
    ASSERT_TRUE(t.Handshake());
    const auto wire = IgnorePacket(t, 1000);
    size_t pos = 0;
    t.Server.OnReceive = [&](TSSHClass&, std::span<uint8_t> buf, size_t& written) {
        // At most one byte per call, and 0 once the packet is used up.
        written = pos < wire.size() ? 1 : 0;
        if (written) buf[0] = wire[pos++];
    };
    int seen = 0;
    t.Server.OnSpecialMessageReceived = [&](TSSHClass&, int, std::span<const uint8_t> p) {
        ++seen;
        // The delivered message is the whole 1000-byte payload, code byte included.
        EXPECT_EQ(1000u, p.size());
    };
    // The five calls beyond the packet's length get no bytes and must not deliver a second message
    // or report an error.
    for (size_t i = 0; i < wire.size() + 5; ++i) t.Server.DataAvailable();
    EXPECT_EQ(1, seen);
    EXPECT_TRUE(t.Errors.empty());
}

}  // namespace
}  // namespace pellbox

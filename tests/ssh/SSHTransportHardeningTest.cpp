// Wire-level tests of the transport's defences: one KEXINIT per exchange,
// corrupt lengths under CBC answered only after a fixed amount of input, the
// padding rule, trailing bytes after a message's last field, "none" ciphers
// off by default, and nothing processed after a bad identification line.

#include <gtest/gtest.h>

#include <cstring>

#include "SSHTransportTestUtil.h"
#include "ssh/transport/SSHAlgorithms.h"

using namespace pellbox;

namespace {

// The server's KEXINIT after the identification lines.
void ReadServerKexInit(TEngineUnderTest& t) {
    // The server sends its KEXINIT straight after the identification lines, so once this returns
    // the client's next packet is the first one the server reads in the key exchange.
    t.ExchangeIdentification();
    std::vector<uint8_t> msg;
    ASSERT_TRUE(t.Client.ReadMessage(msg));
    ASSERT_EQ(sshmsg::KEXINIT, msg[0]);
}

TClientOptions With(const char* cipher, const char* mac) {
    TClientOptions o;
    // Both directions get the same names; a comma-separated preference list such as
    // "none,aes128-ctr" is passed through unchanged.
    o.CipherCS = o.CipherSC = cipher;
    o.MacCS = o.MacSC = mac;
    return o;
}

}  // namespace

// ---- Key exchange -------------------------------------------------------------------------

TEST(SSHTransportHardening, SecondKexInitDuringAnExchangeIsAProtocolError) {
    TEngineUnderTest t;
    int raised = 0;
    t.Server.OnKexInitReceived = [&](TSSHClass&, const std::vector<std::string>&) { ++raised; };
    ReadServerKexInit(t);
    TClientOptions o;
    // The first KEXINIT starts the exchange and must raise no error, so the disconnect that
    // follows can only come from the repeat.
    t.Client.SendKexInit(o);
    EXPECT_TRUE(t.Errors.empty());
    t.Client.SendKexInit(o);
    t.ExpectDisconnect(ssherr::INVALID_PACKET, sshdisconnect::PROTOCOL_ERROR, "Invalid packet");
    EXPECT_EQ(1, raised);  // negotiated and logged once
}

TEST(SSHTransportHardening, ReExchangeAfterNewKeysIsStillServed) {
    TEngineUnderTest t;
    int raised = 0;
    t.Server.OnKexInitReceived = [&](TSSHClass&, const std::vector<std::string>&) { ++raised; };
    ASSERT_TRUE(t.Handshake());
    ASSERT_TRUE(t.Client.ReExchange(TClientOptions{})) << t.Client.Error;
    ASSERT_TRUE(t.Client.ReExchange(TClientOptions{})) << t.Client.Error;
    // One exchange from Handshake plus one per ReExchange: 1 + 2 = 3, showing that a KEXINIT after
    // NEWKEYS opens a new exchange rather than counting as a duplicate.
    EXPECT_EQ(3, raised);
    EXPECT_TRUE(t.Errors.empty());
}

// ---- Corrupt packet lengths ------------------------------------------------------------------

// Under CBC a length that cannot be right is not answered until as many bytes
// as the largest packet have arrived; then the connection fails as a bad MAC.
TEST(SSHTransportHardening, CorruptLengthUnderCbcIsAnsweredOnlyAfterTheDiscardBound) {
    // The cases are a huge length, a length that is not a multiple of the 16-byte AES block
    // (1003), and a length too small to hold a packet.
    for (const uint32_t badLength : {0xFFFFFF00u, 1000u + 3u /* not a multiple of the block */, 2u}) {
        SCOPED_TRACE(badLength);
        TEngineUnderTest t;
        ASSERT_TRUE(t.Handshake(With("aes128-cbc", "hmac-sha1")));
        // Starting with nothing pending means the check before the last byte sees only replies
        // caused by this packet.
        ASSERT_TRUE(t.Client.Pending().empty()) << t.Client.Pending().size();
        const uint8_t ignore[] = {sshmsg::IGNORE, 0, 0, 0, 0};
        TPacketFaults faults;
        faults.PacketLength = badLength;
        auto packet = t.Client.BuildPacket(ignore, faults);
        // Only the first block is sent, which is enough for the server to decrypt the length field
        // and find it impossible.
        packet.resize(16);  // the first block only
        t.Client.Send(packet);
        size_t sent = 16;
        const std::vector<uint8_t> filler(4096, 0x41);
        // Filler goes out in 4096-byte chunks while a whole chunk still fits below the bound; the
        // final partial send brings the total to kCorruptPacketDiscard - 1.
        while (sent + filler.size() < TSSHClass::kCorruptPacketDiscard) {
            t.Client.Send(filler);
            sent += filler.size();
        }
        t.Client.Send(std::span<const uint8_t>(filler.data(), TSSHClass::kCorruptPacketDiscard - sent - 1));
        EXPECT_TRUE(t.Server.Active());
        EXPECT_TRUE(t.Errors.empty());
        EXPECT_TRUE(t.Client.Pending().empty()) << "the server answered early";
        // This byte makes the total reach kCorruptPacketDiscard exactly, which is the point where
        // the MAC failure must be reported.
        t.Client.Send(std::span<const uint8_t>(filler.data(), 1));
        t.ExpectDisconnect(ssherr::INVALID_MAC, sshdisconnect::MAC_ERROR, "Invalid MAC");
    }
}

TEST(SSHTransportHardening, CorruptLengthUnderCounterModeEndsTheConnectionAtOnce) {
    for (const char* cipher : {"aes128-ctr", "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
        SCOPED_TRACE(cipher);
        TEngineUnderTest t;
        ASSERT_TRUE(t.Handshake(With(cipher, "hmac-sha1")));
        const uint8_t ignore[] = {sshmsg::IGNORE, 0, 0, 0, 0};
        TPacketFaults faults;
        // A length far beyond any allowed packet size; without CBC's block chaining, the test
        // expects the refusal after just the first 16 bytes.
        faults.PacketLength = 0x7FFFFFF0u;
        auto packet = t.Client.BuildPacket(ignore, faults);
        packet.resize(16);
        t.Client.Send(packet);
        t.ExpectDisconnect(ssherr::INVALID_PACKET_SIZE, sshdisconnect::PROTOCOL_ERROR, "Invalid packet size");
    }
}

// ---- Padding --------------------------------------------------------------------------------

struct TPaddingCase {
    const char* Cipher;       // nullptr: before encryption
    // The padding bytes actually appended to the packet.
    size_t PayloadSize;       // chosen so that the faulty packet is still aligned
    size_t PaddingBytes;
    // The value written into the padding-length field, which may differ from PaddingBytes to claim
    // more padding than the packet holds.
    uint8_t PaddingLengthByte;
};

TEST(SSHTransportHardening, PaddingBelowFourOrBeyondThePacketIsRefused) {
    const TPaddingCase cases[] = {
        {nullptr, 8, 3, 3},                                // 5 + 8 + 3 = 16
        {"aes128-ctr", 8, 3, 3},                           // unit 16
        {"aes128-cbc", 24, 3, 3},                          // 5 + 24 + 3 = 32
        {"aes128-gcm@openssh.com", 12, 3, 3},              // 1 + 12 + 3 = 16
        {"chacha20-poly1305@openssh.com", 4, 3, 3},        // 1 + 4 + 3 = 8
        {nullptr, 3, 8, 200},                              // a padding longer than the packet
        {"aes128-ctr", 11, 16, 255},
        {"aes128-gcm@openssh.com", 11, 4, 100},
    };
    // The first five cases send only three bytes of padding and claim three. The last three claim
    // 200, 255 or 100 bytes, more than their packets contain.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Cipher ? c.Cipher : "unencrypted") + " padding byte " +
                     std::to_string(c.PaddingLengthByte));
        TEngineUnderTest t;
        // Unencrypted cases skip the handshake, so the faulty packet is framed in the clear during
        // the initial exchange.
        if (c.Cipher)
            ASSERT_TRUE(t.Handshake(With(c.Cipher, "hmac-sha1")));
        else
            ReadServerKexInit(t);
        std::vector<uint8_t> payload(c.PayloadSize, 0);
        payload[0] = sshmsg::IGNORE;
        TPacketFaults faults;
        faults.Padding = c.PaddingBytes;
        faults.PaddingLengthByte = c.PaddingLengthByte;
        t.Client.Send(t.Client.BuildPacket(payload, faults));
        // The error code is the packet-size one, but the disconnect text names padding.
        t.ExpectDisconnect(ssherr::INVALID_PACKET_SIZE, sshdisconnect::PROTOCOL_ERROR, "Invalid padding");
    }
}

TEST(SSHTransportHardening, FourBytesOfPaddingAreEnough) {
    TEngineUnderTest t;
    ASSERT_TRUE(t.Handshake(With("aes128-ctr", "hmac-sha1")));
    int ignores = 0;
    // IGNORE messages reach this callback, so a count of one shows the packet with minimal padding
    // was accepted and parsed.
    t.Server.OnSpecialMessageReceived = [&](TSSHClass&, int, std::span<const uint8_t>) { ++ignores; };
    std::vector<uint8_t> payload(7, 0);  // 5 + 7 + 4 = 16
    payload[0] = sshmsg::IGNORE;
    TPacketFaults faults;
    faults.Padding = 4;
    t.Client.Send(t.Client.BuildPacket(payload, faults));
    EXPECT_EQ(1, ignores);
    EXPECT_TRUE(t.Errors.empty());
}

// ---- Trailing bytes ---------------------------------------------------------------------------

namespace {

std::vector<uint8_t> WithTrailingByte(std::vector<uint8_t> payload) {
    payload.push_back(0);
    return payload;
}

}  // namespace

TEST(SSHTransportHardening, TrailingBytesAfterTheLastFieldAreRefused) {
    struct Row {
        const char* Name;
        std::vector<uint8_t> Payload;
    };
    TWireWriter service;
    // Each message is complete and well formed before WithTrailingByte appends one zero byte, so
    // the only fault is the extra byte.
    service.WriteByte(sshmsg::SERVICE_REQUEST).WriteString("ssh-userauth");
    TWireWriter disconnect;
    disconnect.WriteByte(sshmsg::DISCONNECT).WriteUInt32(11).WriteString("bye").WriteString("");
    TWireWriter debug;
    debug.WriteByte(sshmsg::DEBUG).WriteBoolean(false).WriteString("note").WriteString("");
    const Row rows[] = {
        {"service request", WithTrailingByte(service.Data())},
        {"disconnect", WithTrailingByte(disconnect.Data())},
        {"debug", WithTrailingByte(debug.Data())},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TEngineUnderTest t;
        ASSERT_TRUE(t.Handshake());
        // SendPacket frames the payload with the keys from the handshake, so the server decrypts
        // and verifies it before parsing the fields.
        t.Client.SendPacket(row.Payload);
        t.ExpectDisconnect(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, "Invalid packet");
    }
}

TEST(SSHTransportHardening, TrailingBytesInKeyExchangeMessagesAreRefused) {
    {
        TEngineUnderTest t;
        ReadServerKexInit(t);
        // A well-formed client KEXINIT with one byte more.
        TWireWriter w;
        // The fields are the type, a 16-byte cookie, ten name lists, the first-packet-follows
        // boolean and a reserved uint32. Only the final byte is extra.
        w.WriteByte(sshmsg::KEXINIT);
        w.WriteBytes(std::vector<uint8_t>(16, 1));
        for (const char* list : {"diffie-hellman-group14-sha1", "ssh-rsa", "aes128-ctr", "aes128-ctr", "hmac-sha1",
                                 "hmac-sha1", "none", "none", "", ""})
            w.WriteString(list);
        w.WriteBoolean(false).WriteUInt32(0).WriteByte(0);
        t.Client.SendPacket(w.Data());
        t.ExpectDisconnect(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, "Invalid packet");
    }
    {
        TEngineUnderTest t;
        ReadServerKexInit(t);
        // The client KEXINIT is sent first so the server is waiting for key-exchange messages when
        // the DH init arrives.
        t.Client.SendKexInit(TClientOptions{});
        TWireWriter w;
        const uint8_t e[] = {2};
        // The mpint e = 2 is followed by one surplus byte.
        w.WriteByte(sshmsg::KEXDH_INIT).WriteMPInt(e).WriteByte(0);
        t.Client.SendPacket(w.Data());
        t.ExpectDisconnect(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, "Invalid packet");
    }
}

// ---- "none" cipher and MAC --------------------------------------------------------------------

TEST(SSHTransportHardening, NoneCipherAndMacAreNeitherOfferedNorAcceptedByDefault) {
    for (const auto& [cipher, mac] : {std::pair{"none", "hmac-sha1"}, std::pair{"aes128-ctr", "none"}}) {
        SCOPED_TRACE(std::string(cipher) + "/" + mac);
        TEngineUnderTest t;
        // Turning "none" off explicitly makes the test independent of the engine's default
        // setting.
        t.Server.SetAllowNoneEncryption(false);
        t.ExchangeIdentification();
        std::vector<uint8_t> msg;
        ASSERT_TRUE(t.Client.ReadMessage(msg));
        TWireReader r(msg);
        // This skips the message type and the 16-byte cookie so that the ten name lists can be
        // read in order.
        r.ReadByte();
        r.ReadBytes(16);
        std::vector<std::vector<std::string>> lists;
        for (int i = 0; i < 10; ++i) lists.push_back(r.ReadNameList());
        // Lists 2 to 5 are the encryption and MAC lists for both directions; "none" must not
        // appear in any of them.
        for (int i = 2; i <= 5; ++i)
            for (const auto& name : lists[size_t(i)]) EXPECT_NE("none", name) << "list " << i;
        // The client offers only "none" for one algorithm category, leaving nothing in common with
        // the server, so negotiation must fail.
        t.Client.SendKexInit(With(cipher, mac));
        t.ExpectDisconnect(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, "Invalid packet");
    }
    TEngineUnderTest t;
    t.Server.SetAllowNoneEncryption(false);
    // "none" is the client's first choice, but since the server does not offer it, negotiation
    // falls through to the next shared name in each list.
    ASSERT_TRUE(t.Handshake(With("none,aes128-ctr", "none,hmac-sha1")));
    EXPECT_EQ(encAES128CTR, t.Server.EncryptionAlgorithmClientToServer());
    EXPECT_EQ(macHMACSHA1, t.Server.MacAlgorithmClientToServer());
}

// ---- Identification -----------------------------------------------------------------------------

TEST(SSHTransportHardening, NothingIsProcessedAfterABadIdentificationLine) {
    // The cases are an unsupported major version, an SSH-1 version, and a line with no
    // software-version part.
    for (const char* line : {"SSH-3.0-x\r\n", "SSH-1.5-old\r\n", "SSH-2.0\r\n"}) {
        SCOPED_TRACE(line);
        TEngineUnderTest t;
        int kexInits = 0;
        t.Server.OnKexInitReceived = [&](TSSHClass&, const std::vector<std::string>&) { ++kexInits; };
        // The client reads the server's identification first, so everything it reads after this
        // point is a reply to the bad line.
        t.Client.ReadIdentification();
        // The line and a whole KEXINIT packet in one write.
        std::string text(line);
        std::vector<uint8_t> bytes(text.begin(), text.end());
        TWireWriter w;
        w.WriteByte(sshmsg::KEXINIT).WriteBytes(std::vector<uint8_t>(16, 0));
        for (int i = 0; i < 10; ++i) w.WriteString("none");
        w.WriteBoolean(false).WriteUInt32(0);
        auto packet = t.Client.BuildPacket(w.Data());  // unencrypted framing
        bytes.insert(bytes.end(), packet.begin(), packet.end());
        // Sending the line and the packet in one write puts the packet bytes in the same input
        // buffer as the bad line, which tests that the server stops parsing at the line.
        t.Client.Send(bytes);
        ASSERT_EQ(1u, t.Errors.size());
        EXPECT_EQ(0, kexInits);
        EXPECT_TRUE(t.Client.Pending().empty()) << "the server answered a peer that does not speak SSH-2";
        // Resending the packet on its own must neither reach the KEXINIT handler nor add a second
        // error, showing that the connection stays stopped.
        t.Client.Send(packet);
        EXPECT_EQ(0, kexInits);
        EXPECT_EQ(1u, t.Errors.size());
    }
}

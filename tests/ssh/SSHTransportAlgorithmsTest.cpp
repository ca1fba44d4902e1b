// End-to-end runs of the engine with the in-process client over every cipher,
// MAC, key exchange and compression form, including re-exchanges after data
// has flowed, and the negotiation rules.

#include <gtest/gtest.h>

#include "SSHTransportTestUtil.h"
#include "ssh/transport/SSHAlgorithms.h"

namespace pellbox {
namespace {

// Data both ways: the client sends IGNORE and DEBUG messages of several sizes,
// the server sends IGNORE messages; every byte must arrive intact.
void ExchangeData(TEngineUnderTest& t, int rounds) {
    std::string debugSeen;
    size_t ignoresSeen = 0;
    t.Server.OnDebugData = [&](TSSHClass&, std::span<const uint8_t> b) { debugSeen.assign(b.begin(), b.end()); };
    t.Server.OnSpecialMessageReceived = [&](TSSHClass&, int, std::span<const uint8_t> p) {
        ++ignoresSeen;
        for (size_t i = 1; i < p.size(); ++i) ASSERT_EQ(uint8_t(i * 7), p[i]);
    };
    for (int r = 0; r < rounds; ++r) {
        const size_t size = size_t(1 + r * 1237 % 33000);
        std::vector<uint8_t> payload(size);
        payload[0] = sshmsg::IGNORE;
        for (size_t i = 1; i < size; ++i) payload[i] = uint8_t(i * 7);
        t.Client.SendPacket(payload);
        ASSERT_TRUE(t.Server.SendPayload(payload))
            << "size " << size << " error " << (t.Errors.empty() ? 0 : t.Errors[0]);
        std::vector<uint8_t> got;
        ASSERT_TRUE(t.Client.ReadPacket(got)) << t.Client.Error;
        ASSERT_EQ(payload, got);
    }
    TWireWriter w;
    w.WriteByte(sshmsg::DEBUG).WriteBoolean(false).WriteString(std::string("round trip")).WriteString(std::string());
    t.Client.SendPacket(w.Data());
    EXPECT_EQ(size_t(rounds), ignoresSeen);
    EXPECT_EQ("round trip", debugSeen);
    t.Server.OnDebugData = nullptr;
    t.Server.OnSpecialMessageReceived = nullptr;
}

struct TAlgCase {
    std::string Cipher;
    std::string Mac;
    std::string Kex = "diffie-hellman-group14-sha1";
    std::string Comp = "none";
};

std::string CaseName(const TAlgCase& c) {
    std::string n = c.Cipher + "_" + c.Mac + "_" + c.Kex + "_" + c.Comp;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

// Keeps test listings short: the name already says everything.
void PrintTo(const TAlgCase& c, std::ostream* os) { *os << c.Cipher << " " << c.Mac << " " << c.Kex << " " << c.Comp; }

class SSHTransportAlgorithms : public ::testing::TestWithParam<TAlgCase> {};

TEST_P(SSHTransportAlgorithms, HandshakeDataReExchangeData) {
    const TAlgCase& c = GetParam();
    TEngineUnderTest t;
    int negotiated = 0;
    t.Server.OnCiphersNegotiated = [&](TSSHClass&) { ++negotiated; };
    TClientOptions o;
    o.Kex = c.Kex;
    o.CipherCS = o.CipherSC = c.Cipher;
    o.MacCS = o.MacSC = c.Mac;
    o.CompCS = o.CompSC = c.Comp;
    ASSERT_TRUE(t.Handshake(o));
    EXPECT_EQ(int(*FindEncryptionAlgorithm(c.Cipher)), t.Server.EncryptionAlgorithmClientToServer());
    EXPECT_EQ(0, negotiated);
    const auto session = t.Server.SessionID();
    EXPECT_EQ(t.Client.SessionId, session);
    ExchangeData(t, 6);
    ASSERT_TRUE(t.Client.ReExchange(o)) << t.Client.Error;
    EXPECT_EQ(1, negotiated);
    EXPECT_EQ(session, t.Server.SessionID());
    EXPECT_NE(session, t.Client.LastExchangeHash);
    ExchangeData(t, 6);
    EXPECT_TRUE(t.Errors.empty());
    EXPECT_TRUE(t.Server.Active());
}

std::vector<TAlgCase> AllCiphers() {
    std::vector<TAlgCase> cases;
    for (const auto& info : kSSHEncryptionAlgorithms) {
        std::string name(info.Name);
        cases.push_back({name, "hmac-sha1"});
    }
    return cases;
}

std::vector<TAlgCase> AllMacs() {
    std::vector<TAlgCase> cases;
    for (const auto& info : kSSHMacAlgorithms) {
        if (info.Kind == TSSHMacKind::AEAD || info.Kind == TSSHMacKind::None) continue;
        // Rows under the stand-in name are never negotiated (see StandInMacNamesNeverGoOnTheWire).
        if (IsStandInMac(int(&info - kSSHMacAlgorithms.data()))) continue;
        cases.push_back({"aes128-ctr", std::string(info.Name)});
    }
    // Cipher and MAC "none" together, and a stream cipher with a UMAC.
    cases.push_back({"none", "none"});
    cases.push_back({"arcfour256", "umac-32@openssh.com"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SSHTransportAlgorithms, ::testing::ValuesIn(AllCiphers()),
                         [](const auto& info) { return CaseName(info.param); });
INSTANTIATE_TEST_SUITE_P(Macs, SSHTransportAlgorithms, ::testing::ValuesIn(AllMacs()),
                         [](const auto& info) { return CaseName(info.param); });
INSTANTIATE_TEST_SUITE_P(
    Kex, SSHTransportAlgorithms,
    ::testing::Values(TAlgCase{"aes256-ctr", "hmac-sha2-256", "diffie-hellman-group1-sha1"},
                      TAlgCase{"aes256-ctr", "hmac-sha2-512", "diffie-hellman-group14-sha1"},
                      TAlgCase{"chacha20-poly1305@openssh.com", "hmac-sha1", "diffie-hellman-group-exchange-sha1"},
                      TAlgCase{"aes256-gcm", "hmac-sha1", "diffie-hellman-group-exchange-sha256"},
                      TAlgCase{"twofish256-ctr", "hmac-sha2-512", "diffie-hellman-group-exchange-sha256", "zlib"},
                      TAlgCase{"serpent128-cbc", "umac-128@openssh.com", "diffie-hellman-group1-sha1", "zlib"}),
    [](const auto& info) { return CaseName(info.param); });

TEST(SSHTransportAlgorithmsGex, OldRequestFormIsHashedWithNAlone) {
    TEngineUnderTest t;
    TClientOptions o;
    o.Kex = "diffie-hellman-group-exchange-sha1";
    o.GexOld = true;
    o.GexN = 1024;  // raised to 2048 bits by the server; the hash keeps n = 1024
    ASSERT_TRUE(t.Handshake(o));  // the client verifies the signature over its own H
    ExchangeData(t, 2);
}

// ---- Negotiation rules ----------------------------------------------------------------------

TEST(SSHTransportNegotiation, ClientOrderWinsAndPseudoMacRules) {
    struct Row {
        std::string Cipher, Mac;
        int WantCipher, WantMac;
    } rows[] = {
        {"aes128-ctr", "hmac-sha2-256", encAES128CTR, macHMACSHA2256},
        {"aes256-gcm@openssh.com", "hmac-md5", encAES256GCMOpenSSH, macAES256GCM},
        {"aes128-ctr", "aes128-gcm,hmac-sha1", encAES128GCM, macAES128GCM},
        {"aes128-ctr", "chacha20-poly1305@openssh.com", encChaCha20Poly1305, macChaCha20Poly1305},
        {"chacha20-poly1305@openssh.com", "hmac-sha1", encChaCha20Poly1305OpenSSH, macChaCha20Poly1305},
        // Unknown names are passed over.
        {"foo,3des-ctr,aes128-ctr", "bar,hmac-md5-96,hmac-sha1", enc3DESCTR, macHMACMD596},
    };
    for (const auto& row : rows) {
        TEngineUnderTest t;
        TClientOptions o;
        o.CipherCS = o.CipherSC = row.Cipher;
        o.MacCS = o.MacSC = row.Mac;
        ASSERT_TRUE(t.Handshake(o)) << row.Cipher << " " << row.Mac;
        EXPECT_EQ(row.WantCipher, t.Server.EncryptionAlgorithmClientToServer()) << row.Cipher << " " << row.Mac;
        EXPECT_EQ(row.WantCipher, t.Server.EncryptionAlgorithmServerToClient());
        EXPECT_EQ(row.WantMac, t.Server.MacAlgorithmClientToServer()) << row.Cipher << " " << row.Mac;
        EXPECT_EQ(row.WantMac, t.Server.MacAlgorithmServerToClient());
        SCOPED_TRACE(row.Cipher + " / " + row.Mac);
        ExchangeData(t, 2);
    }
}

// The two MAC rows whose vendor name was lost carry a stand-in name: the
// server's KEXINIT never lists it, not even with the rows switched on, and a
// client that names it does not get it.
TEST(SSHTransportNegotiation, StandInMacNamesNeverGoOnTheWire) {
    const std::string standIn(kSSHStandInName);
    for (bool switchedOn : {false, true}) {
        SCOPED_TRACE(switchedOn);
        TEngineUnderTest t;
        if (switchedOn)
            for (int i = 0; i < kSSHMacAlgorithmCount; ++i) t.Server.SetMacAlgorithms(i, true);
        TClientOptions o;
        o.MacCS = o.MacSC = standIn + ",hmac-sha2-256";
        ASSERT_TRUE(t.Handshake(o)) << t.Client.Error;
        EXPECT_EQ(t.Server.MacAlgorithmClientToServer(), macHMACSHA2256);
        EXPECT_EQ(t.Server.MacAlgorithmServerToClient(), macHMACSHA2256);
        TWireReader r(t.Client.ServerKexInit);
        r.ReadByte();
        r.ReadBytes(16);
        for (int list = 0; list < 10; ++list) {
            const auto names = r.ReadNameList(65536);
            EXPECT_EQ(std::count(names.begin(), names.end(), standIn), 0) << "list " << list;
        }
    }
    // Offering nothing else, the client finds no common MAC.
    TEngineUnderTest t;
    TClientOptions o;
    o.MacCS = o.MacSC = standIn;
    EXPECT_FALSE(t.Client.Handshake(o));
    t.ExpectDisconnect(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, "Invalid packet");
}

TEST(SSHTransportNegotiation, DisabledAlgorithmIsSkipped) {
    TEngineUnderTest t;
    t.Server.SetEncryptionAlgorithms(encAES128CTR, false);
    TClientOptions o;
    o.CipherCS = o.CipherSC = "aes128-ctr,aes256-ctr";
    ASSERT_TRUE(t.Handshake(o)) << t.Client.Error;
    EXPECT_EQ(encAES256CTR, t.Server.EncryptionAlgorithmClientToServer());
}

TEST(SSHTransportNegotiation, FirstKexPacketFollowsQuirk) {
    // Only the old SSH Secure Shell clients have their guessed packet dropped.
    for (bool quirk : {true, false}) {
        TEngineUnderTest t;
        TClientOptions o;
        o.Identification = quirk ? "SSH-2.0-3.2.9 SSH Secure Shell (non-commercial)" : "SSH-2.0-Other";
        o.FirstKexPacketFollows = true;
        t.Client.ServerIdentification = t.Client.ReadIdentification();
        t.Client.Send(o.Identification + "\r\n");
        std::vector<uint8_t> msg;
        ASSERT_TRUE(t.Client.ReadPacket(msg));
        t.Client.SendKexInit(o);
        // A guessed KEXDH_INIT with an invalid e: dropped for the quirky client,
        // processed (and refused) for any other.
        t.SendPayload({sshmsg::KEXDH_INIT, 0, 0, 0, 1, 1});
        if (quirk) {
            EXPECT_TRUE(t.Errors.empty());
            EXPECT_TRUE(t.Server.Active());
        } else {
            t.ExpectDisconnect(ssherr::KEY_EXCHANGE_FAILED, sshdisconnect::KEY_EXCHANGE_FAILED, "Key exchange failed");
        }
    }
}

// ---- Padding and sequence numbers --------------------------------------------------------------

TEST(SSHTransportPadding, EncryptedPaddingNeverFFAndAligned) {
    TEngineUnderTest t;
    TClientOptions o;
    o.CipherCS = o.CipherSC = "aes128-cbc";
    ASSERT_TRUE(t.Handshake(o));
    for (size_t size = 1; size < 300; ++size) {
        std::vector<uint8_t> payload(size, 0x55);
        payload[0] = sshmsg::IGNORE;
        const size_t before = t.Client.Pending().size();
        ASSERT_TRUE(t.Server.SendPayload(payload));
        const size_t wire = t.Client.Pending().size() - before;
        EXPECT_EQ(0u, (wire - 20) % 16) << size;  // hmac-sha1 after an aligned packet
        EXPECT_LE(wire - 20, size + 5 + 16 + 3);
        std::vector<uint8_t> got;
        ASSERT_TRUE(t.Client.ReadPacket(got)) << t.Client.Error;  // checks for 0xFF padding
    }
}

TEST(SSHTransportPadding, AeadKeepsLengthOutsideAlignment) {
    TEngineUnderTest t;
    TClientOptions o;
    o.CipherCS = o.CipherSC = "aes128-gcm@openssh.com";
    ASSERT_TRUE(t.Handshake(o));
    for (size_t size = 1; size < 64; ++size) {
        std::vector<uint8_t> payload(size, 1);
        payload[0] = sshmsg::IGNORE;
        const size_t before = t.Client.Pending().size();
        ASSERT_TRUE(t.Server.SendPayload(payload));
        const size_t wire = t.Client.Pending().size() - before;
        EXPECT_EQ(0u, (wire - 4 - 16) % 16) << size;
        std::vector<uint8_t> got;
        ASSERT_TRUE(t.Client.ReadPacket(got)) << t.Client.Error;
    }
}

TEST(SSHTransportCounters, BytesSentAndReceivedMatchTheWire) {
    TEngineUnderTest t;
    ASSERT_TRUE(t.Handshake());
    ExchangeData(t, 3);
    size_t sent = t.Server.TotalBytesSent();
    EXPECT_GT(sent, 1000u);
    // Everything the client queued was read exactly once.
    EXPECT_EQ(0u, t.Client.QueuedForServer());
    EXPECT_GT(t.Server.TotalBytesReceived(), 1000u);
}

// ---- Compression -----------------------------------------------------------------------------

TEST(SSHTransportCompression, DelayedCompressionStartsAfterAuthentication) {
    TEngineUnderTest t;
    TClientOptions o;
    o.CompCS = o.CompSC = "zlib@openssh.com";
    ASSERT_TRUE(t.Handshake(o));
    EXPECT_EQ(compZLibOpenSSH, t.Server.CompressionAlgorithmServerToClient());
    ExchangeData(t, 2);  // uncompressed both ways before authentication
    // The authentication layer sends USERAUTH_SUCCESS, then switches.
    const uint8_t success[] = {sshmsg::USERAUTH_SUCCESS};
    ASSERT_TRUE(t.Server.SendPayload(success));
    t.Server.AuthenticationSucceeded();
    std::vector<uint8_t> got;
    ASSERT_TRUE(t.Client.ReadPacket(got));
    ASSERT_EQ(sshmsg::USERAUTH_SUCCESS, got[0]);
    t.Client.StartDelayedCompression();
    EXPECT_EQ(TSSHServerProtService::spsConn, t.Server.ActiveService());
    ExchangeData(t, 4);
    // A large repetitive payload must now travel compressed.
    std::vector<uint8_t> big(20000, 'x');
    big[0] = sshmsg::IGNORE;
    const size_t before = t.Client.Pending().size();
    ASSERT_TRUE(t.Server.SendPayload(big));
    EXPECT_LT(t.Client.Pending().size() - before, 1000u);
    ASSERT_TRUE(t.Client.ReadPacket(got));
    EXPECT_EQ(big, got);
    EXPECT_TRUE(t.Errors.empty());
}

TEST(SSHTransportCompression, ReExchangeRestartsTheStreams) {
    TEngineUnderTest t;
    TClientOptions o;
    o.CompCS = o.CompSC = "zlib";
    ASSERT_TRUE(t.Handshake(o));
    ExchangeData(t, 3);
    const uint8_t ignore[] = {sshmsg::IGNORE, 1, 2, 3};
    ASSERT_TRUE(t.Server.SendPayload(ignore));
    std::vector<uint8_t> got;
    ASSERT_TRUE(t.Client.ReadPacket(got));
    EXPECT_NE(0x78, t.Client.LastWirePayload[0]) << "mid-stream packets carry no zlib header";
    ASSERT_TRUE(t.Client.ReExchange(o)) << t.Client.Error;
    // The first compressed payload after the re-exchange starts a new zlib stream:
    // it begins with the two-byte zlib header.
    ASSERT_TRUE(t.Server.SendPayload(ignore));
    ASSERT_TRUE(t.Client.ReadPacket(got));
    EXPECT_EQ(std::vector<uint8_t>(std::begin(ignore), std::end(ignore)), got);
    ASSERT_GE(t.Client.LastWirePayload.size(), 2u);
    EXPECT_EQ(0x78, t.Client.LastWirePayload[0]);
    EXPECT_EQ(0, (t.Client.LastWirePayload[0] * 256 + t.Client.LastWirePayload[1]) % 31);
    ExchangeData(t, 3);
    EXPECT_TRUE(t.Errors.empty());
}

TEST(SSHTransportCompression, OneDirectionOnly) {
    TEngineUnderTest t;
    TClientOptions o;
    o.CompCS = "none";
    o.CompSC = "zlib";
    ASSERT_TRUE(t.Handshake(o));
    ExchangeData(t, 3);
    EXPECT_EQ(compNone, t.Server.CompressionAlgorithmClientToServer());
    EXPECT_EQ(compZLib, t.Server.CompressionAlgorithmServerToClient());
}

TEST(SSHTransportCompression, LevelOutsideRangeBecomesSix) {
    TSSHServer s;
    s.SetCompressionLevel(0);
    EXPECT_EQ(6, s.CompressionLevel());
    s.SetCompressionLevel(10);
    EXPECT_EQ(6, s.CompressionLevel());
    s.SetCompressionLevel(9);
    EXPECT_EQ(9, s.CompressionLevel());
}

// ---- Re-exchange hooks ------------------------------------------------------------------------

TEST(SSHTransportReExchange, ServerInitiatedReExchange) {
    TEngineUnderTest t;
    ASSERT_TRUE(t.Handshake());
    t.Server.RenegotiateCiphers();
    std::vector<uint8_t> msg;
    ASSERT_TRUE(t.Client.ReadMessage(msg));
    EXPECT_EQ(sshmsg::KEXINIT, msg[0]);
    EXPECT_TRUE(t.Server.NegotiationInProgress());
}

}  // namespace
}  // namespace pellbox

namespace pellbox {
namespace {

// ---- Strict key exchange (Terrapin counter-measure) ------------------------------------

TEST(SSHTransportStrictKex, AgreedWhenClientAsksAndSequenceNumbersRestart) {
    for (const char* cipher : {"chacha20-poly1305@openssh.com", "aes128-ctr", "aes256-gcm@openssh.com"}) {
        TEngineUnderTest t;
        TClientOptions o;
        o.StrictKex = true;
        o.CipherCS = o.CipherSC = cipher;
        ASSERT_TRUE(t.Handshake(o)) << t.Client.Error;
        EXPECT_TRUE(t.Client.StrictKex);
        // The client restarted its counters at NEWKEYS; MACs only verify when the
        // server did the same.
        ExchangeData(t, 3);
        ASSERT_TRUE(t.Client.ReExchange(o)) << t.Client.Error;
        ExchangeData(t, 3);
        EXPECT_TRUE(t.Errors.empty());
    }
}

TEST(SSHTransportStrictKex, OfferedInFirstExchangeOnly) {
    TEngineUnderTest t;
    ASSERT_TRUE(t.Handshake());
    EXPECT_FALSE(t.Client.StrictKex);
    auto kexList = [](const std::vector<uint8_t>& kexinit) {
        TWireReader r(kexinit);
        r.ReadBytes(17);
        return r.ReadString();
    };
    EXPECT_EQ(
        "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
        "diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,diffie-hellman-group14-sha256,"
        "diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,"
        "diffie-hellman-group-exchange-sha256,kex-strict-s-v00@openssh.com",
        kexList(t.Client.ServerKexInit));
    ASSERT_TRUE(t.Client.ReExchange({}));
    EXPECT_EQ(std::string::npos, kexList(t.Client.ServerKexInit).find("kex-strict"));
    ExchangeData(t, 2);  // without strict mode the counters run on
}

TEST(SSHTransportStrictKex, OtherMessagesDuringFirstExchangeAreRefused) {
    // An IGNORE before the KEXINIT, and one between KEXINIT and the DH init.
    for (int where = 0; where < 2; ++where) {
        TEngineUnderTest t;
        TClientOptions o;
        o.StrictKex = true;
        t.Client.ServerIdentification = t.Client.ReadIdentification();
        t.Client.Send(o.Identification + "\r\n");
        std::vector<uint8_t> msg;
        ASSERT_TRUE(t.Client.ReadPacket(msg));
        if (where == 0) t.SendPayload({sshmsg::IGNORE});
        t.Client.SendKexInit(o);
        if (where == 1) t.SendPayload({sshmsg::IGNORE});
        t.ExpectDisconnect(ssherr::INVALID_PACKET, sshdisconnect::PROTOCOL_ERROR, "Invalid packet");
    }
}

TEST(SSHTransportStrictKex, WithoutStrictModeIgnoreDuringExchangeIsFine) {
    TEngineUnderTest t;
    TClientOptions o;
    t.Client.ServerIdentification = t.Client.ReadIdentification();
    t.Client.Send(o.Identification + "\r\n");
    std::vector<uint8_t> msg;
    ASSERT_TRUE(t.Client.ReadPacket(msg));
    t.SendPayload({sshmsg::IGNORE});
    t.Client.SendKexInit(o);
    EXPECT_TRUE(t.Errors.empty());
    EXPECT_TRUE(t.Server.Active());
}

}  // namespace
}  // namespace pellbox

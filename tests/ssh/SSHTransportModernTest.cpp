// Elliptic-curve and SHA-2 key exchanges, RSA SHA-2 host-key signatures and the
// server's SSH_MSG_EXT_INFO, against the in-process test client whose side of
// every exchange is computed with OpenSSL directly (tests/peer).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SSHTransportTestUtil.h"
#include "tests/peer/SSHPeerCrypto.h"

namespace pellbox {

namespace {

// Sends a service request and expects the server's answer: both directions
// then work under the keys the exchange produced.
// firstPacket: the accept must be the very next packet (no EXT_INFO before it).
void ExpectServiceAccept(TEngineUnderTest& t, bool firstPacket = false) {
    t.RequestService("ssh-userauth");
    std::vector<uint8_t> msg;
    ASSERT_TRUE(firstPacket ? t.Client.ReadPacket(msg) : t.Client.ReadMessage(msg)) << t.Client.Error;
    EXPECT_EQ(sshmsg::SERVICE_ACCEPT, msg[0]);
    EXPECT_TRUE(t.Errors.empty());
}

struct TModernCase {
    const char* Kex;
    const char* HostKey;
    int WantKex;
    int WantHostKey;
};

class SSHTransportModernKex : public ::testing::TestWithParam<TModernCase> {};

TEST_P(SSHTransportModernKex, ExchangeHashAndKeysAgreeWithThePeer) {
    const TModernCase& c = GetParam();
    TEngineUnderTest t;
    TClientOptions o;
    o.Kex = c.Kex;
    o.HostKey = c.HostKey;
    o.CipherCS = o.CipherSC = "aes256-ctr";
    o.MacCS = o.MacSC = "hmac-sha2-256";
    ASSERT_TRUE(t.Handshake(o));
    EXPECT_EQ(c.WantKex, t.Server.KexAlgorithm());
    EXPECT_EQ(c.WantHostKey, t.Server.PublicKeyAlgorithm());
    EXPECT_EQ(c.HostKey, t.Client.NegotiatedHostKey);
    // The client computed H and K itself; the engine's session identifier is
    // the same H, and the keys derived from K carry traffic both ways.
    ASSERT_FALSE(t.Client.LastExchangeHash.empty());
    EXPECT_EQ(t.Client.LastExchangeHash, t.Server.SessionID());
    EXPECT_EQ(SSHHashSize(kSSHKexAlgorithms[size_t(c.WantKex)].Hash), t.Server.SessionID().size());
    ExpectServiceAccept(t);
    // A re-exchange with the same method keeps the session identifier.
    const auto sessionId = t.Server.SessionID();
    ASSERT_TRUE(t.Client.ReExchange(o)) << t.Client.Error;
    EXPECT_EQ(sessionId, t.Server.SessionID());
    EXPECT_NE(t.Client.LastExchangeHash, sessionId);
    ExpectServiceAccept(t);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SSHTransportModernKex,
    ::testing::Values(TModernCase{"curve25519-sha256", "rsa-sha2-512", kexCurve25519SHA256, pkRSASHA512},
                      TModernCase{"curve25519-sha256@libssh.org", "rsa-sha2-256", kexCurve25519SHA256LibSSH,
                                  pkRSASHA256},
                      TModernCase{"ecdh-sha2-nistp256", "rsa-sha2-512", kexECDHNISTP256, pkRSASHA512},
                      TModernCase{"ecdh-sha2-nistp384", "rsa-sha2-256", kexECDHNISTP384, pkRSASHA256},
                      TModernCase{"ecdh-sha2-nistp521", "ssh-rsa", kexECDHNISTP521, pkRSA},
                      TModernCase{"diffie-hellman-group14-sha256", "rsa-sha2-512", kexDHGroup14SHA256, pkRSASHA512},
                      TModernCase{"diffie-hellman-group16-sha512", "rsa-sha2-256", kexDHGroup16SHA512, pkRSASHA256},
                      TModernCase{"diffie-hellman-group18-sha512", "rsa-sha2-512", kexDHGroup18SHA512, pkRSASHA512},
                      TModernCase{"diffie-hellman-group-exchange-sha256", "rsa-sha2-512",
                                  kexDHGroupExchangeSHA256, pkRSASHA512}),
    [](const auto& info) {
        std::string name = std::string(info.param.Kex) + "_" + info.param.HostKey;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// ---- Client public values that must end the exchange ------------------------------------

struct TBadPublicCase {
    const char* Name;
    const char* Kex;
    // Makes Q_C from a valid public value of the method's curve.
    std::vector<uint8_t> (*Make)(const std::vector<uint8_t>& valid);
    bool Valid;
};

std::vector<uint8_t> Same(const std::vector<uint8_t>& v) { return v; }
std::vector<uint8_t> DropLast(const std::vector<uint8_t>& v) { return {v.begin(), v.end() - 1}; }
std::vector<uint8_t> AddByte(const std::vector<uint8_t>& v) {
    auto out = v;
    out.push_back(0);
    return out;
}
std::vector<uint8_t> Empty(const std::vector<uint8_t>&) { return {}; }
std::vector<uint8_t> AllZero(const std::vector<uint8_t>& v) { return std::vector<uint8_t>(v.size(), 0); }
// u = 1: a point of small order on Curve25519; the shared secret is all zero.
std::vector<uint8_t> SmallOrderOne(const std::vector<uint8_t>&) {
    std::vector<uint8_t> u(32, 0);
    u[0] = 1;
    return u;
}
// The order-8 point of RFC 7748's small-order list (also gives an all-zero result).
std::vector<uint8_t> SmallOrderEight(const std::vector<uint8_t>&) {
    const uint8_t u[32] = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                           0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                           0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
    return {u, u + 32};
}
// The last byte of Y changed: the point is no longer on the curve.
std::vector<uint8_t> OffCurve(const std::vector<uint8_t>& v) {
    auto out = v;
    out.back() ^= 0x01;
    return out;
}
// Compressed form (0x02/0x03 || X): refused, only the uncompressed form counts.
std::vector<uint8_t> Compressed(const std::vector<uint8_t>& v) {
    const size_t field = (v.size() - 1) / 2;
    std::vector<uint8_t> out(v.begin(), v.begin() + long(1 + field));
    out[0] = uint8_t(0x02 | (v.back() & 1));
    return out;
}
// The point at infinity in its one-byte encoding.
std::vector<uint8_t> Infinity(const std::vector<uint8_t>&) { return {0x00}; }
// 0x04 followed by zeros: (0, 0) is not on any of the curves.
std::vector<uint8_t> ZeroPoint(const std::vector<uint8_t>& v) {
    std::vector<uint8_t> out(v.size(), 0);
    out[0] = 0x04;
    return out;
}
// A valid point of another curve (P-384 into a P-256 exchange).
std::vector<uint8_t> OtherCurve(const std::vector<uint8_t>&) { return peer::TPeerECDH("secp384r1").Public(); }

class SSHTransportBadPublicValue : public ::testing::TestWithParam<TBadPublicCase> {};

TEST_P(SSHTransportBadPublicValue, Row) {
    const TBadPublicCase& c = GetParam();
    TEngineUnderTest t;
    TClientOptions o;
    o.Kex = c.Kex;
    t.Client.ReadIdentification();
    t.Client.Send(o.Identification + "\r\n");
    std::vector<uint8_t> msg;
    ASSERT_TRUE(t.Client.ReadPacket(msg));
    t.Client.SendKexInit(o);
    const std::string curve(peer::FindPeerKex(c.Kex)->Curve);
    peer::TPeerECDH ours(curve);
    TWireWriter w;
    w.WriteByte(sshmsg::KEX_ECDH_INIT).WriteString(c.Make(ours.Public()));
    t.Client.SendPacket(w.Data());
    if (c.Valid) {
        ASSERT_TRUE(t.Client.ReadMessage(msg));
        EXPECT_EQ(sshmsg::KEX_ECDH_REPLY, msg[0]);
        EXPECT_TRUE(t.Errors.empty());
    } else {
        t.ExpectDisconnect(ssherr::KEY_EXCHANGE_FAILED, sshdisconnect::KEY_EXCHANGE_FAILED, "Key exchange failed");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SSHTransportBadPublicValue,
    ::testing::Values(TBadPublicCase{"x25519_valid", "curve25519-sha256", &Same, true},
                      TBadPublicCase{"x25519_31_bytes", "curve25519-sha256", &DropLast, false},
                      TBadPublicCase{"x25519_33_bytes", "curve25519-sha256", &AddByte, false},
                      TBadPublicCase{"x25519_empty", "curve25519-sha256@libssh.org", &Empty, false},
                      TBadPublicCase{"x25519_zero_result", "curve25519-sha256", &AllZero, false},
                      TBadPublicCase{"x25519_small_order_1", "curve25519-sha256@libssh.org", &SmallOrderOne, false},
                      TBadPublicCase{"x25519_small_order_8", "curve25519-sha256", &SmallOrderEight, false},
                      TBadPublicCase{"p256_valid", "ecdh-sha2-nistp256", &Same, true},
                      TBadPublicCase{"p256_off_curve", "ecdh-sha2-nistp256", &OffCurve, false},
                      TBadPublicCase{"p256_compressed", "ecdh-sha2-nistp256", &Compressed, false},
                      TBadPublicCase{"p256_infinity", "ecdh-sha2-nistp256", &Infinity, false},
                      TBadPublicCase{"p256_zero_point", "ecdh-sha2-nistp256", &ZeroPoint, false},
                      TBadPublicCase{"p256_short", "ecdh-sha2-nistp256", &DropLast, false},
                      TBadPublicCase{"p256_long", "ecdh-sha2-nistp256", &AddByte, false},
                      TBadPublicCase{"p256_other_curve", "ecdh-sha2-nistp256", &OtherCurve, false},
                      TBadPublicCase{"p256_empty", "ecdh-sha2-nistp256", &Empty, false},
                      TBadPublicCase{"p384_valid", "ecdh-sha2-nistp384", &Same, true},
                      TBadPublicCase{"p384_off_curve", "ecdh-sha2-nistp384", &OffCurve, false},
                      TBadPublicCase{"p521_valid", "ecdh-sha2-nistp521", &Same, true},
                      TBadPublicCase{"p521_off_curve", "ecdh-sha2-nistp521", &OffCurve, false},
                      TBadPublicCase{"p521_zero_point", "ecdh-sha2-nistp521", &ZeroPoint, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SSHTransportModern, SecondECDHInitIsAProtocolError) {
    TEngineUnderTest t;
    TClientOptions o;
    o.Kex = "curve25519-sha256";
    t.Client.ReadIdentification();
    t.Client.Send(o.Identification + "\r\n");
    std::vector<uint8_t> msg;
    ASSERT_TRUE(t.Client.ReadPacket(msg));
    t.Client.SendKexInit(o);
    peer::TPeerECDH ours("X25519");
    TWireWriter w;
    w.WriteByte(sshmsg::KEX_ECDH_INIT).WriteString(ours.Public());
    t.Client.SendPacket(w.Data());
    ASSERT_TRUE(t.Client.ReadMessage(msg));
    ASSERT_EQ(sshmsg::KEX_ECDH_REPLY, msg[0]);
    t.Client.SendPacket(w.Data());
    t.ExpectDisconnect(ssherr::INVALID_PACKET, sshdisconnect::PROTOCOL_ERROR, "Invalid packet");
}

// ---- SSH_MSG_EXT_INFO --------------------------------------------------------------------

TEST(SSHTransportExtInfo, SentOnceAfterTheFirstNewKeysWhenAsked) {
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict key exchange" : "plain");
        TEngineUnderTest t;
        TClientOptions o;
        o.Kex = "curve25519-sha256";
        o.HostKey = "rsa-sha2-512";
        o.ExtInfo = true;
        o.StrictKex = strict;
        ASSERT_TRUE(t.Handshake(o));
        EXPECT_EQ(strict, t.Client.StrictKex);
        // RFC 8308: uint32 count, then name and value strings.
        TWireReader r(t.Client.ExtInfo);
        EXPECT_EQ(sshmsg::EXT_INFO, r.ReadByte());
        EXPECT_EQ(1u, r.ReadUInt32());
        EXPECT_EQ("server-sig-algs", r.ReadString());
        const auto algs = SplitNameList(r.ReadString());
        EXPECT_TRUE(r.AtEnd());
        for (const char* name : {"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa", "ecdsa-sha2-nistp256"})
            EXPECT_NE(std::find(algs.begin(), algs.end(), name), algs.end()) << name;
        // Counted like any packet: the connection goes on (MACs cover the sequence numbers).
        ExpectServiceAccept(t);
        // Not again after a re-exchange, even though the client asks again.
        ASSERT_TRUE(t.Client.ReExchange(o)) << t.Client.Error;
        ExpectServiceAccept(t);
    }
}

TEST(SSHTransportExtInfo, NotSentWithoutTheClientsMarker) {
    TEngineUnderTest t;
    TClientOptions o;
    o.Kex = "curve25519-sha256";
    ASSERT_TRUE(t.Handshake(o));
    EXPECT_TRUE(t.Client.ExtInfo.empty());
    // The first packet after NEWKEYS is the answer to our request.
    ExpectServiceAccept(t, true);
}

TEST(SSHTransportExtInfo, MarkerInALaterKexInitIsIgnored) {
    TEngineUnderTest t;
    TClientOptions o;
    ASSERT_TRUE(t.Handshake(o));
    o.Kex = "ecdh-sha2-nistp256,ext-info-c";
    ASSERT_TRUE(t.Client.ReExchange(o)) << t.Client.Error;
    ExpectServiceAccept(t, true);
}

// ---- What the server offers ---------------------------------------------------------------

TEST(SSHTransportModern, ServerKexInitOffersTheNewMethodsFirst) {
    TEngineUnderTest t;
    ASSERT_TRUE(t.Handshake());
    TWireReader r(t.Client.ServerKexInit);
    r.ReadBytes(17);
    EXPECT_EQ(r.ReadString(),
              "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
              "ecdh-sha2-nistp521,diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,"
              "diffie-hellman-group14-sha256,diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1,"
              "diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha256,kex-strict-s-v00@openssh.com");
    EXPECT_EQ(r.ReadString(), "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
}

TEST(SSHTransportModern, SwitchedOffMethodsAreNeitherOfferedNorAccepted) {
    TEngineUnderTest t;
    t.Server.SetKexAlgorithms(kexCurve25519SHA256, false);
    t.Server.SetPublicKeyAlgorithms(pkRSASHA512, false);
    TClientOptions o;
    o.Kex = "curve25519-sha256,ecdh-sha2-nistp384";
    o.HostKey = "rsa-sha2-512,rsa-sha2-256";
    ASSERT_TRUE(t.Handshake(o));
    EXPECT_EQ(kexECDHNISTP384, t.Server.KexAlgorithm());
    EXPECT_EQ(pkRSASHA256, t.Server.PublicKeyAlgorithm());
    TWireReader r(t.Client.ServerKexInit);
    r.ReadBytes(17);
    EXPECT_EQ(0u, r.ReadString().rfind("curve25519-sha256@libssh.org,", 0));
    EXPECT_EQ(r.ReadString(), "rsa-sha2-256,ssh-rsa");
}

}  // namespace

}  // namespace pellbox

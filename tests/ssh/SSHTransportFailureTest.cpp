// Failure rows of the transport: each case feeds the engine bytes and checks
// the error code, the disconnect reason and text on the wire, and the close.

#include <gtest/gtest.h>

#include <cstring>

#include "SSHTransportTestUtil.h"
#include "crypto/BigInteger.h"
#include "ssh/transport/SSHAlgorithms.h"

namespace pellbox {
namespace {

// ---- Identification ---------------------------------------------------------------------

TEST(SSHTransportIdentification, ServerSendsItsLineFirst) {
    TEngineUnderTest t;
    EXPECT_EQ("SSH-2.0-Quorvex_me_Pellbox", t.Client.ReadIdentification());
    EXPECT_TRUE(t.Client.Pending().empty());
}

TEST(SSHTransportIdentification, SoftwareNameCutAtSpaceAndDash) {
    TSSHServer server;
    std::string sent;
    server.OnSend = [&](TSSHClass&, std::span<const uint8_t> b) { sent.append(b.begin(), b.end()); };
    server.SetSoftwareName("My Server-1.0");
    server.Open();
    EXPECT_EQ("SSH-2.0-My\r\n", sent);
    sent.clear();
    server.SetSoftwareName("Abc-9 x");
    server.Open();
    EXPECT_EQ("SSH-2.0-Abc\r\n", sent);
    sent.clear();
    server.SetSoftwareName(std::string(400, 'z'));
    server.Open();
    EXPECT_EQ(253u + 2u, sent.size());
}

struct TIdentCase {
    const char* Name;
    std::string Bytes;
    int Error;          // 0: none
    bool Closed;        // engine closed (no message)
    bool KexInitSent;   // server answered with KEXINIT
};

class SSHTransportIdentRows : public ::testing::TestWithParam<TIdentCase> {};

TEST_P(SSHTransportIdentRows, Row) {
    const TIdentCase& c = GetParam();
    TEngineUnderTest t;
    t.Client.ReadIdentification();
    t.Client.Send(c.Bytes);
    if (c.Error) {
        ASSERT_EQ(1u, t.Errors.size());
        EXPECT_EQ(c.Error, t.Errors[0]);
    } else {
        EXPECT_TRUE(t.Errors.empty());
    }
    EXPECT_EQ(c.Closed ? 1 : 0, t.Closed);
    std::vector<uint8_t> msg;
    bool got = t.Client.ReadPacket(msg);
    EXPECT_EQ(c.KexInitSent, got);
    if (got) {
        EXPECT_EQ(sshmsg::KEXINIT, msg[0]);
    }
    if (!c.KexInitSent) {
        EXPECT_TRUE(t.Client.Pending().empty()) << "no bytes may follow";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SSHTransportIdentRows,
    ::testing::Values(TIdentCase{"crlf", "SSH-2.0-Client_1\r\n", 0, false, true},
                      TIdentCase{"lf_only", "SSH-2.0-Client_1\n", 0, false, true},
                      TIdentCase{"v199", "SSH-1.99-Client_1\r\n", 0, false, true},
                      TIdentCase{"v15", "SSH-1.5-Client_1\r\n", 2, false, false},
                      TIdentCase{"v20x", "SSH-2.01-Client\r\n", 2, false, false},
                      TIdentCase{"too_short", "SSH-2.0\r\n", 1, false, false},
                      TIdentCase{"no_dash", "SSH-2.0Client\r\n", 1, false, false},
                      TIdentCase{"no_ssh_prefix", "GET / HTTP/1.0\r\n", 1, false, false},
                      TIdentCase{"four_bytes_no_ssh", "abcd", 1, true, false},
                      TIdentCase{"three_bytes_wait", "abc", 0, false, false},
                      TIdentCase{"255_without_lf", "SSH-" + std::string(251, 'a'), 1, true, false},
                      TIdentCase{"254_without_lf_waits", "SSH-" + std::string(250, 'a'), 0, false, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SSHTransportIdentification, ClientSoftwareNameAndVersionString) {
    TEngineUnderTest t;
    t.Client.ReadIdentification();
    t.Client.Send(std::string("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"));
    EXPECT_EQ("OpenSSH_9.2p1 Debian-2", t.Server.ClientSoftwareName());
}

TEST(SSHTransportIdentification, PacketInSameReadAsLineNeedsNoFurtherRead) {
    TEngineUnderTest t;
    t.Client.ReadIdentification();
    int ignores = 0;
    t.Server.OnSpecialMessageReceived = [&](TSSHClass&, int code, std::span<const uint8_t> payload) {
        EXPECT_EQ(2, code);
        EXPECT_EQ(4u, payload.size());
        ++ignores;
    };
    std::string line = "SSH-2.0-C\r\n";
    std::vector<uint8_t> bytes(line.begin(), line.end());
    const uint8_t ignore[] = {sshmsg::IGNORE, 1, 2, 3};
    auto packet = t.Client.BuildPacket(ignore);
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    ASSERT_LT(bytes.size(), 255u);
    // Queue without pumping: the first read brings everything, any later one
    // finds the socket empty.
    t.Server.OnReceive = [&, done = false](TSSHClass&, std::span<uint8_t> buf, size_t& written) mutable {
        written = 0;
        if (done) return;
        done = true;
        ASSERT_GE(buf.size(), bytes.size());
        std::memcpy(buf.data(), bytes.data(), bytes.size());
        written = bytes.size();
    };
    t.Server.DataAvailable();
    EXPECT_EQ(1, ignores);
    EXPECT_EQ(bytes.size(), t.Server.TotalBytesReceived());
}

// ---- Packet-level failures before encryption --------------------------------------------

TEST(SSHTransportPackets, LengthAboveLimitIsRefused) {
    TEngineUnderTest t;
    t.ExchangeIdentification();
    std::vector<uint8_t> msg;
    ASSERT_TRUE(t.Client.ReadPacket(msg));
    // 263,172 - 4 + 8 ... the bytes still wanted after the first 8 are length + 4 - 8.
    uint8_t header[8] = {0, 0x04, 0x04, 0x04 + 0, 4, 0, 0, 0};
    PutUInt32BE(header, 263167 + 4 + 1);
    t.Client.Send(header);
    t.ExpectDisconnect(ssherr::INVALID_PACKET_SIZE, sshdisconnect::PROTOCOL_ERROR, "Invalid packet size");
}

TEST(SSHTransportPackets, LengthAtLimitIsAccepted) {
    TEngineUnderTest t;
    t.ExchangeIdentification();
    uint8_t header[8] = {0, 0, 0, 0, 4, 0, 0, 0};
    PutUInt32BE(header, 263167 + 4);
    t.Client.Send(header);
    EXPECT_TRUE(t.Errors.empty());
    EXPECT_TRUE(t.Server.Active());
}

TEST(SSHTransportPackets, UnencryptedPacketsCarryZeroPadding) {
    TEngineUnderTest t;
    t.ExchangeIdentification();
    std::vector<uint8_t> msg;
    ASSERT_TRUE(t.Client.ReadPacket(msg)) << t.Client.Error;  // ReadPacket checks the zero padding
}

struct TMessageCase {
    const char* Name;
    std::vector<uint8_t> Payload;
    bool AfterService;  // ssh-userauth accepted first
    int Error;
    uint32_t Reason;
    const char* Text;
};

class SSHTransportMessageRows : public ::testing::TestWithParam<TMessageCase> {};

TEST_P(SSHTransportMessageRows, Row) {
    const TMessageCase& c = GetParam();
    TEngineUnderTest t;
    ASSERT_TRUE(t.Handshake());
    if (c.AfterService) {
        t.RequestService("ssh-userauth");
        std::vector<uint8_t> msg;
        ASSERT_TRUE(t.Client.ReadMessage(msg));
        ASSERT_EQ(sshmsg::SERVICE_ACCEPT, msg[0]);
    }
    t.Client.SendPacket(c.Payload);
    t.ExpectDisconnect(c.Error, c.Reason, c.Text);
}

std::vector<uint8_t> ServiceRequest(const std::string& name) {
    TWireWriter w;
    w.WriteByte(sshmsg::SERVICE_REQUEST).WriteString(name);
    return w.Take();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SSHTransportMessageRows,
    ::testing::Values(
        TMessageCase{"unknown_7", {7, 0}, false, 3, 2, "Invalid packet"},
        TMessageCase{"unknown_200", {200}, false, 3, 2, "Invalid packet"},
        TMessageCase{"unknown_service_accept", {6, 0, 0, 0, 0}, false, 3, 2, "Invalid packet"},
        TMessageCase{"userauth_before_service", {50, 0, 0, 0, 0}, false, 102, 2, "Premature use of 'ssh-userauth'"},
        TMessageCase{"userauth_60_before_service", {60}, false, 102, 2, "Premature use of 'ssh-userauth'"},
        TMessageCase{"userauth_52_from_client", {52}, true, 3, 2, "Invalid packet"},
        TMessageCase{"channel_open_before_service", {90, 0, 0, 0, 0}, false, 102, 2,
                     "Premature use of 'ssh-connection'"},
        TMessageCase{"channel_open_before_auth", {90, 0, 0, 0, 0}, true, 102, 2, "Premature use of 'ssh-connection'"},
        TMessageCase{"global_request_127", {127}, true, 102, 2, "Premature use of 'ssh-connection'"},
        TMessageCase{"service_connection", ServiceRequest("ssh-connection"), false, 107, 7, "Bad service id"},
        TMessageCase{"service_truncated", {5, 0, 0, 0, 9, 'a'}, false, 6, 2, "Invalid packet"},
        TMessageCase{"disconnect_truncated", {1, 0, 0}, false, 6, 2, "Invalid packet"},
        TMessageCase{"debug_truncated", {4, 1, 0, 0, 0, 20, 'x'}, false, 6, 2, "Invalid packet"},
        TMessageCase{"kex_31_from_client", {31, 0, 0, 0, 0}, false, 6, 3, "Key exchange failed"},
        TMessageCase{"kex_30_outside_exchange", {30, 0, 0, 0, 1, 5}, false, 3, 2, "Invalid packet"},
        TMessageCase{"kex_32_outside_exchange", {32, 0, 0, 0, 1, 5}, false, 3, 2, "Invalid packet"},
        TMessageCase{"newkeys_outside_exchange", {21}, false, 3, 2, "Invalid packet"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SSHTransportMessages, ServiceAcceptAndIgnoredInfoResponse) {
    TEngineUnderTest t;
    ASSERT_TRUE(t.Handshake());
    t.RequestService("ssh-userauth");
    std::vector<uint8_t> msg;
    ASSERT_TRUE(t.Client.ReadMessage(msg));
    TWireReader r(msg);
    EXPECT_EQ(sshmsg::SERVICE_ACCEPT, r.ReadByte());
    EXPECT_EQ("ssh-userauth", r.ReadString());
    EXPECT_EQ(TSSHServerProtService::spsAuth, t.Server.ActiveService());
    // 61 without a keyboard-interactive exchange is ignored.
    t.SendPayload({61, 0, 0, 0, 0});
    EXPECT_TRUE(t.Errors.empty());
    EXPECT_TRUE(t.Server.Active());
}

TEST(SSHTransportMessages, ServiceRequestBeforeKeyExchangeIsRefused) {
    TEngineUnderTest t;
    t.ExchangeIdentification();
    std::vector<uint8_t> msg;
    ASSERT_TRUE(t.Client.ReadPacket(msg));
    t.RequestService("ssh-userauth");
    t.ExpectDisconnect(ssherr::INVALID_PACKET, sshdisconnect::PROTOCOL_ERROR, "Invalid packet");
}

TEST(SSHTransportMessages, PeerDisconnectRaisesReasonCode) {
    struct {
        uint32_t Reason;
        int Error;
    } rows[] = {{11, 111}, {2, 102}, {15, 115}, {4, 110}, {10, 110}, {99, 110}};
    for (const auto& row : rows) {
        TEngineUnderTest t;
        ASSERT_TRUE(t.Handshake());
        TWireWriter w;
        w.WriteByte(sshmsg::DISCONNECT).WriteUInt32(row.Reason).WriteString(std::string("bye \xC3\xA9")).WriteString(
            std::string_view());
        const size_t before = t.Client.Pending().size();
        t.Client.SendPacket(w.Data());
        ASSERT_EQ(1u, t.Errors.size());
        EXPECT_EQ(row.Error, t.Errors[0]);
        EXPECT_EQ(1, t.Closed);
        EXPECT_EQ("bye \xC3\xA9", t.Server.ClientCloseReason());
        EXPECT_EQ(before, t.Client.Pending().size()) << "nothing is sent";
    }
}

TEST(SSHTransportMessages, IgnoreDebugAndUnimplementedAreAccepted) {
    TEngineUnderTest t;
    std::vector<int> special;
    std::string debugText;
    t.Server.OnSpecialMessageReceived = [&](TSSHClass&, int code, std::span<const uint8_t>) { special.push_back(code); };
    t.Server.OnDebugData = [&](TSSHClass&, std::span<const uint8_t> b) { debugText.assign(b.begin(), b.end()); };
    ASSERT_TRUE(t.Handshake());
    std::vector<uint8_t> big(40000, 0x41);
    big[0] = sshmsg::IGNORE;
    t.Client.SendPacket(big);
    t.SendPayload({3, 0, 0, 0, 7});
    TWireWriter w;
    w.WriteByte(sshmsg::DEBUG).WriteBoolean(true).WriteString(std::string("hello")).WriteString(std::string("en"));
    t.Client.SendPacket(w.Data());
    EXPECT_TRUE(t.Errors.empty());
    EXPECT_EQ((std::vector<int>{2, 3}), special);
    EXPECT_EQ("hello", debugText);
}

// ---- Key-exchange failures --------------------------------------------------------------

struct TKexInitCase {
    const char* Name;
    TClientOptions Options;
};

TClientOptions With(void (*change)(TClientOptions&)) {
    TClientOptions o;
    change(o);
    return o;
}

class SSHTransportNoCommonAlgorithm : public ::testing::TestWithParam<TKexInitCase> {};

TEST_P(SSHTransportNoCommonAlgorithm, Row) {
    TEngineUnderTest t;
    t.Client.ReadIdentification();
    t.Client.Send(GetParam().Options.Identification + "\r\n");
    std::vector<uint8_t> msg;
    ASSERT_TRUE(t.Client.ReadPacket(msg));
    t.Client.SendKexInit(GetParam().Options);
    t.ExpectDisconnect(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, "Invalid packet");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SSHTransportNoCommonAlgorithm,
    ::testing::Values(TKexInitCase{"kex_ecdh_k163_only",
                                   With([](TClientOptions& o) { o.Kex = "ecdh-sha2-nistk163"; })},
                      TKexInitCase{"kex_case_differs",
                                   With([](TClientOptions& o) { o.Kex = "Diffie-Hellman-Group14-SHA1"; })},
                      TKexInitCase{"hostkey_dss", With([](TClientOptions& o) { o.HostKey = "ssh-dss"; })},
                      TKexInitCase{"cipher_cs", With([](TClientOptions& o) { o.CipherCS = "rijndael128-cbc"; })},
                      TKexInitCase{"cipher_sc", With([](TClientOptions& o) { o.CipherSC = ""; })},
                      TKexInitCase{"mac_cs", With([](TClientOptions& o) { o.MacCS = "hmac-sha3"; })},
                      TKexInitCase{"comp_sc", With([](TClientOptions& o) { o.CompSC = "lz4"; })}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SSHTransportKex, UnknownClientToServerCompressionMeansNone) {
    TEngineUnderTest t;
    TClientOptions o;
    o.CompCS = "lz4,foo";
    o.CompSC = "none";
    // The test client would pick "none" for an unknown name too.
    ASSERT_TRUE(t.Handshake(o));
    EXPECT_EQ(-1, t.Server.CompressionAlgorithmClientToServer());
}

TEST(SSHTransportKex, MalformedKexInit) {
    const std::vector<std::vector<uint8_t>> payloads = {
        {20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},        // 16 bytes
        {20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0},  // list cut short
        [] {
            std::vector<uint8_t> v(17, 0);
            v[0] = 20;
            for (int i = 0; i < 10; ++i) v.insert(v.end(), {0, 0, 0, 0});
            return v;  // no first_kex_packet_follows byte
        }(),
        [] {
            std::vector<uint8_t> v(17, 0);
            v[0] = 20;
            v.insert(v.end(), {0, 0, 0x80, 1});  // a list longer than 32,768 bytes
            v.resize(v.size() + 32769, 'a');
            return v;
        }(),
    };
    for (const auto& payload : payloads) {
        TEngineUnderTest t;
        t.ExchangeIdentification();
        std::vector<uint8_t> msg;
        ASSERT_TRUE(t.Client.ReadPacket(msg));
        t.Client.SendPacket(payload);
        t.ExpectDisconnect(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, "Invalid packet");
    }
}

TEST(SSHTransportKex, KexInitEventSeesTenLists) {
    TEngineUnderTest t;
    std::vector<std::string> lines;
    t.Server.OnKexInitReceived = [&](TSSHClass&, const std::vector<std::string>& l) { lines = l; };
    TClientOptions o;
    o.Kex = "gss-group14-sha1-,diffie-hellman-group14-sha1";
    ASSERT_TRUE(t.Handshake(o)) << t.Client.Error;
    ASSERT_EQ(10u, lines.size());
    EXPECT_EQ(o.Kex, lines[0]);
    EXPECT_EQ("ssh-rsa", lines[1]);
    EXPECT_EQ("", lines[8]);
    EXPECT_EQ("", lines[9]);
    EXPECT_EQ(kexDHGroup14SHA1, t.Server.KexAlgorithm());
}

struct TBadECase {
    const char* Name;
    const char* Kex;
    int Offset;  // e = Offset (>=0) or p + Offset (<0 means p - |Offset|), see below
    bool FromP;
    bool Valid;
};

class SSHTransportPublicValueRange : public ::testing::TestWithParam<TBadECase> {};

TEST_P(SSHTransportPublicValueRange, Row) {
    const TBadECase& c = GetParam();
    TEngineUnderTest t;
    TClientOptions o;
    o.Kex = c.Kex;
    t.Client.ReadIdentification();
    t.Client.Send(o.Identification + "\r\n");
    std::vector<uint8_t> msg;
    ASSERT_TRUE(t.Client.ReadPacket(msg));
    t.Client.SendKexInit(o);
    TBigInteger p;
    const bool gex = std::string(c.Kex).find("exchange") != std::string::npos;
    if (gex) {
        TWireWriter w;
        w.WriteByte(sshmsg::KEX_DH_GEX_REQUEST).WriteUInt32(1024).WriteUInt32(1024).WriteUInt32(8192);
        t.Client.SendPacket(w.Data());
        ASSERT_TRUE(t.Client.ReadMessage(msg));
        ASSERT_EQ(sshmsg::KEX_DH_GEX_GROUP, msg[0]);
        TWireReader r(msg);
        r.ReadByte();
        p = TBigInteger::FromBytes(r.ReadMPInt(2000));
    } else {
        p = TBigInteger::FromHex(FixedGroupPrimeHex(kSSHKexAlgorithms[*FindKexAlgorithm(c.Kex)].Group));
    }
    TBigInteger e;
    if (!c.FromP)
        e = TBigInteger(uint32_t(c.Offset));
    else if (c.Offset <= 0)
        e = p.Subtract(TBigInteger(uint32_t(-c.Offset)));
    else {
        // p + offset: add through bytes (p is odd, so p + 1 only changes the low byte chain).
        auto bytes = p.ToBytes();
        int carry = c.Offset;
        for (size_t i = bytes.size(); i-- > 0 && carry;) {
            int v = bytes[i] + carry;
            bytes[i] = uint8_t(v & 0xFF);
            carry = v >> 8;
        }
        e = TBigInteger::FromBytes(bytes);
    }
    TWireWriter w;
    w.WriteByte(gex ? sshmsg::KEX_DH_GEX_INIT : sshmsg::KEXDH_INIT).WriteMPInt(e.ToBytes());
    t.Client.SendPacket(w.Data());
    if (c.Valid) {
        ASSERT_TRUE(t.Client.ReadMessage(msg));
        EXPECT_EQ(gex ? sshmsg::KEX_DH_GEX_REPLY : sshmsg::KEXDH_REPLY, msg[0]);
        EXPECT_TRUE(t.Errors.empty());
    } else {
        t.ExpectDisconnect(ssherr::KEY_EXCHANGE_FAILED, sshdisconnect::KEY_EXCHANGE_FAILED, "Key exchange failed");
    }
}

#define BAD_E_ROWS(kexname, tag)                                                   \
    TBadECase{tag "_zero", kexname, 0, false, false},                              \
        TBadECase{tag "_one", kexname, 1, false, false},                           \
        TBadECase{tag "_two", kexname, 2, false, true},                            \
        TBadECase{tag "_p_minus_2", kexname, -2, true, true},                      \
        TBadECase{tag "_p_minus_1", kexname, -1, true, false},                     \
        TBadECase{tag "_p", kexname, 0, true, false}, TBadECase { tag "_p_plus_2", kexname, 2, true, false }

INSTANTIATE_TEST_SUITE_P(Rows, SSHTransportPublicValueRange,
                         ::testing::Values(BAD_E_ROWS("diffie-hellman-group1-sha1", "group1"),
                                           BAD_E_ROWS("diffie-hellman-group14-sha1", "group14"),
                                           BAD_E_ROWS("diffie-hellman-group-exchange-sha256", "gex256")),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(SSHTransportKex, PublicValueTooLargeForArithmeticFails) {
    TEngineUnderTest t;
    TClientOptions o;
    o.Kex = "diffie-hellman-group-exchange-sha1";
    t.Client.ReadIdentification();
    t.Client.Send(o.Identification + "\r\n");
    std::vector<uint8_t> msg;
    ASSERT_TRUE(t.Client.ReadPacket(msg));
    t.Client.SendKexInit(o);
    TWireWriter w;
    w.WriteByte(sshmsg::KEX_DH_GEX_REQUEST_OLD).WriteUInt32(1024);
    t.Client.SendPacket(w.Data());
    ASSERT_TRUE(t.Client.ReadMessage(msg));
    std::vector<uint8_t> huge(4000, 0x11);  // 32,000 bits: above the big-integer limit
    TWireWriter init;
    init.WriteByte(sshmsg::KEX_DH_GEX_INIT).WriteMPInt(huge);
    t.Client.SendPacket(init.Data());
    t.ExpectDisconnect(ssherr::KEY_EXCHANGE_FAILED, sshdisconnect::KEY_EXCHANGE_FAILED, "Key exchange failed");
}

struct TGexSizeCase {
    uint32_t N;
    size_t Bits;  // 0: refused
    bool Old;
    uint32_t Min = 1024;
    uint32_t Max = 8192;
};

class SSHTransportGexSizes : public ::testing::TestWithParam<TGexSizeCase> {};

TEST_P(SSHTransportGexSizes, Row) {
    const auto& c = GetParam();
    TEngineUnderTest t;
    TClientOptions o;
    o.Kex = "diffie-hellman-group-exchange-sha256";
    t.Client.ReadIdentification();
    t.Client.Send(o.Identification + "\r\n");
    std::vector<uint8_t> msg;
    ASSERT_TRUE(t.Client.ReadPacket(msg));
    t.Client.SendKexInit(o);
    TWireWriter w;
    if (c.Old)
        w.WriteByte(sshmsg::KEX_DH_GEX_REQUEST_OLD).WriteUInt32(c.N);
    else
        w.WriteByte(sshmsg::KEX_DH_GEX_REQUEST).WriteUInt32(c.Min).WriteUInt32(c.N).WriteUInt32(c.Max);
    t.Client.SendPacket(w.Data());
    if (c.Bits == 0) {
        t.ExpectDisconnect(ssherr::KEY_EXCHANGE_FAILED, sshdisconnect::KEY_EXCHANGE_FAILED, "Key exchange failed");
        return;
    }
    ASSERT_TRUE(t.Client.ReadMessage(msg));
    TWireReader r(msg);
    ASSERT_EQ(sshmsg::KEX_DH_GEX_GROUP, r.ReadByte());
    EXPECT_EQ(c.Bits, TBigInteger::FromBytes(r.ReadMPInt(2000)).BitCount());
}

INSTANTIATE_TEST_SUITE_P(Rows, SSHTransportGexSizes,
                         // No group under 2048 bits (RFC 8270): smaller wishes are raised
                         // when the maximum allows it, a maximum under 2048 is refused.
                         ::testing::Values(TGexSizeCase{2048, 2048, false}, TGexSizeCase{3000, 3072, false},
                                           TGexSizeCase{1024, 2048, true}, TGexSizeCase{8192, 8192, false},
                                           TGexSizeCase{8193, 0, false}, TGexSizeCase{9000, 0, true},
                                           TGexSizeCase{1024, 2048, false}, TGexSizeCase{1536, 2048, false, 512, 2048},
                                           TGexSizeCase{1024, 0, false, 1024, 1536},
                                           TGexSizeCase{1024, 0, false, 1024, 2047}),
                         [](const auto& info) {
                             return "n" + std::to_string(info.param.N) + "_min" + std::to_string(info.param.Min) +
                                    "_max" + std::to_string(info.param.Max) + (info.param.Old ? "_old" : "");
                         });

TEST(SSHTransportKex, NoHostKeyFailsTheExchange) {
    TEngineUnderTest t;
    t.Server.SetHostKeyProvider(nullptr);
    t.Client.ReadIdentification();
    TClientOptions o;
    t.Client.Send(o.Identification + "\r\n");
    std::vector<uint8_t> msg;
    ASSERT_TRUE(t.Client.ReadPacket(msg));
    // Without keys the offer has an empty host-key list and nothing matches.
    TWireReader r(msg);
    r.ReadByte();
    r.ReadBytes(16);
    r.ReadString();
    EXPECT_EQ("", r.ReadString());
    t.Client.SendKexInit(o);
    t.ExpectDisconnect(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, "Invalid packet");
}

// ---- MAC and compression failures on an encrypted connection -------------------------------

class SSHTransportFlippedMac : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(SSHTransportFlippedMac, Row) {
    TEngineUnderTest t;
    TClientOptions o;
    o.CipherCS = o.CipherSC = GetParam().first;
    o.MacCS = o.MacSC = GetParam().second;
    ASSERT_TRUE(t.Handshake(o));
    const uint8_t ignore[] = {sshmsg::IGNORE, 0, 0, 0, 3, 'a', 'b', 'c'};
    auto packet = t.Client.BuildPacket(ignore);
    packet.back() ^= 0x10;
    t.Client.Send(packet);
    t.ExpectDisconnect(ssherr::INVALID_MAC, sshdisconnect::MAC_ERROR, "Invalid MAC");
}

INSTANTIATE_TEST_SUITE_P(Rows, SSHTransportFlippedMac,
                         ::testing::Values(std::pair{"aes128-ctr", "hmac-sha1"}, std::pair{"aes128-cbc", "hmac-md5-96"},
                                           std::pair{"aes128-ctr", "umac-64@openssh.com"},
                                           std::pair{"aes128-gcm@openssh.com", "hmac-sha1"},
                                           std::pair{"chacha20-poly1305@openssh.com", "hmac-sha1"},
                                           std::pair{"none", "hmac-sha2-256"}),
                         [](const auto& info) {
                             std::string n = std::string(info.param.first) + "_" + info.param.second;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(SSHTransportCompression, CorruptedDataEndsConnection) {
    TEngineUnderTest t;
    TClientOptions o;
    o.CompCS = o.CompSC = "zlib";
    ASSERT_TRUE(t.Handshake(o));
    const uint8_t junk[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56};
    t.Client.Send(t.Client.BuildPacket(junk, false));
    t.ExpectDisconnect(ssherr::COMPRESSION_FAILED, sshdisconnect::COMPRESSION_ERROR, "Decompression failed");
}

TEST(SSHTransportCompression, InflateBeyondBoundEndsConnection) {
    TEngineUnderTest t;
    TClientOptions o;
    o.CompCS = o.CompSC = "zlib";
    ASSERT_TRUE(t.Handshake(o));
    std::vector<uint8_t> big(256 * 1024 + 1, 0);
    big[0] = sshmsg::IGNORE;
    auto packet = t.Client.BuildPacket(big);
    EXPECT_LT(packet.size(), 2000u);  // a small packet on the wire
    t.Client.Send(packet);
    t.ExpectDisconnect(ssherr::COMPRESSION_FAILED, sshdisconnect::COMPRESSION_ERROR, "Decompression failed");
}

TEST(SSHTransportCompression, InflateAtBoundIsAccepted) {
    TEngineUnderTest t;
    TClientOptions o;
    o.CompCS = o.CompSC = "zlib";
    ASSERT_TRUE(t.Handshake(o));
    std::vector<uint8_t> big(256 * 1024, 0);
    big[0] = sshmsg::IGNORE;
    t.Client.SendPacket(big);
    EXPECT_TRUE(t.Errors.empty());
    EXPECT_TRUE(t.Server.Active());
}

}  // namespace
}  // namespace pellbox

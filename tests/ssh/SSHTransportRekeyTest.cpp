// Re-exchanges the server starts by itself: after its byte limit in either
// direction and after its time limit (through the owner's clock), with the
// client answering mid-stream; data held meanwhile arrives afterwards under the
// new keys, the session identifier stays.

#include <gtest/gtest.h>

#include "SSHSessionTestUtil.h"

namespace pellbox {
namespace {

constexpr uint64_t kLimit = 64 * 1024;

std::vector<uint8_t> Ignore(size_t size) {
    std::vector<uint8_t> payload(size, 0x5C);
    payload[0] = sshmsg::IGNORE;
    return payload;
}

struct TRekeyUnderTest : TSessionUnderTest {
    int Negotiated = 0;
    int64_t Clock = 1000;  // the owner's clock, in milliseconds

    TRekeyUnderTest() {
        Server.OnCiphersNegotiated = [this](TSSHClass&) { ++Negotiated; };
        Server.OnQueryTime = [this](TSSHClass&, int64_t& ms) { ms = Clock; };
    }
};

TEST(SSHTransportRekey, TheServerStartsOneAfterItsLimitOfBytesReceived) {
    TRekeyUnderTest t;
    t.Server.SetRekeyBytes(kLimit);
    t.Server.SetRekeySeconds(0);
    ASSERT_TRUE(t.Handshake());
    const auto session = t.Server.SessionID();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Just under the limit: nothing happens.
        const uint64_t base = t.Server.TotalBytesReceived();
        while (t.Server.TotalBytesReceived() - base + 20000 < kLimit) t.Client.SendPacket(Ignore(16000));
        EXPECT_TRUE(t.NothingPending());
        EXPECT_FALSE(t.Server.NegotiationInProgress());
        t.Client.SendPacket(Ignore(30000));
        ASSERT_TRUE(t.Server.NegotiationInProgress()) << "the limit was passed";
        ASSERT_TRUE(t.Client.AnswerReExchange({})) << t.Client.Error;
        EXPECT_EQ(t.Negotiated, round);
        EXPECT_EQ(t.Server.SessionID(), session);
        EXPECT_NE(t.Client.LastExchangeHash, session);
    }
    EXPECT_TRUE(t.Errors.empty());
}

// Channel data past the limit waits for the new keys: the KEXINIT goes out
// first, and the data follows the exchange intact and in order.
TEST(SSHTransportRekey, DataSentPastTheLimitFollowsTheNewKeys) {
    TRekeyUnderTest t;
    t.Server.SetRekeyBytes(kLimit);
    t.Login();
    const uint32_t ch = t.OpenSession(7, 1 << 24, 32768);
    auto channel = t.Server.Connection().FindChannel(ch);
    ASSERT_NE(channel, nullptr);
    std::vector<uint8_t> sent;
    std::vector<uint8_t> received;
    int exchanges = 0;
    for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> chunk(30000);
        for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = uint8_t(k * 13 + size_t(i));
        channel->SendData(chunk);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        std::vector<uint8_t> msg;
        while (t.Client.ReadMessage(msg)) {
            if (msg[0] == sshmsg::KEXINIT) {
                EXPECT_TRUE(t.Server.NegotiationInProgress());
                ASSERT_TRUE(t.Client.AnswerReExchange({}, msg)) << t.Client.Error;
                ++exchanges;
                continue;
            }
            ASSERT_EQ(msg[0], sshmsg::CHANNEL_DATA);
            TWireReader r(msg);
            r.ReadByte();
            r.ReadUInt32();
            const auto data = r.ReadStringBytes(65536);
            received.insert(received.end(), data.begin(), data.end());
        }
    }
    // Three packets of 30,000 bytes pass 64 KiB: the fourth, the seventh wait.
    EXPECT_EQ(exchanges, 2);
    EXPECT_EQ(t.Negotiated, exchanges);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
    EXPECT_TRUE(t.Errors.empty());
}

TEST(SSHTransportRekey, TheServerStartsOneWhenItsTimeIsUp) {
    TRekeyUnderTest t;
    t.Server.SetRekeyBytes(0);
    t.Server.SetRekeySeconds(60);
    EXPECT_EQ(t.Server.RekeyIfDue(), -1) << "nothing before the first exchange";
    ASSERT_TRUE(t.Handshake());
    EXPECT_EQ(t.Server.RekeyIfDue(), 60000);
    t.Clock += 59999;
    EXPECT_EQ(t.Server.RekeyIfDue(), 1);
    EXPECT_TRUE(t.NothingPending());
    t.Clock += 1;
    EXPECT_EQ(t.Server.RekeyIfDue(), -1);
    ASSERT_TRUE(t.Server.NegotiationInProgress());
    EXPECT_EQ(t.Server.RekeyIfDue(), -1) << "none due while one runs";
    t.Clock += 5000;  // the client takes its time to answer
    ASSERT_TRUE(t.Client.AnswerReExchange({})) << t.Client.Error;
    EXPECT_EQ(t.Negotiated, 1);
    EXPECT_EQ(t.Server.RekeyIfDue(), 60000) << "counted from the end of the exchange";

    // A re-exchange the client starts restarts the count too.
    t.Clock += 30000;
    ASSERT_TRUE(t.Client.ReExchange({})) << t.Client.Error;
    EXPECT_EQ(t.Server.RekeyIfDue(), 60000);
    EXPECT_TRUE(t.Errors.empty());
}

TEST(SSHTransportRekey, LimitsOffOrNoClock) {
    struct Row {
        const char* Name;
        uint64_t Bytes;
        uint32_t Seconds;
        bool Clock;
    } rows[] = {
        {"both limits off", 0, 0, true},
        {"no clock", 0, 60, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TRekeyUnderTest t;
        t.Server.SetRekeyBytes(row.Bytes);
        t.Server.SetRekeySeconds(row.Seconds);
        if (!row.Clock) t.Server.OnQueryTime = nullptr;
        ASSERT_TRUE(t.Handshake());
        t.Clock += 24 * 3600 * 1000;
        for (int i = 0; i < 10; ++i) t.Client.SendPacket(Ignore(30000));
        EXPECT_EQ(t.Server.RekeyIfDue(), -1);
        EXPECT_FALSE(t.Server.NegotiationInProgress());
        EXPECT_TRUE(t.NothingPending());
    }
    // The defaults: 1 GiB and one hour.
    TSSHServer s;
    EXPECT_EQ(s.RekeyBytes(), uint64_t(1) << 30);
    EXPECT_EQ(s.RekeySeconds(), 3600u);
}

}  // namespace
}  // namespace pellbox

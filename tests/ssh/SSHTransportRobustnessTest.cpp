// The engine under concurrent senders and under random input.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "SSHTransportTestUtil.h"

namespace pellbox {
namespace {

TEST(SSHTransportRobustness, SendersOnOtherThreadsKeepPacketsIntact) {
    TEngineUnderTest t;
    TClientOptions o;
    o.CipherCS = o.CipherSC = "aes128-ctr";
    ASSERT_TRUE(t.Handshake(o));
    // Two threads send through the engine while this thread feeds it client
    // packets; the client's shared queues are touched only under the engine lock.
    std::atomic<bool> go{false};
    auto sender = [&](uint8_t tag) {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 300; ++i) {
            std::vector<uint8_t> p(50 + i % 97, tag);
            p[0] = sshmsg::IGNORE;
            ASSERT_TRUE(t.Server.SendPayload(p));
        }
    };
    std::thread a(sender, uint8_t(0xA1)), b(sender, uint8_t(0xB2));
    go = true;
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> p(10 + i, uint8_t(i));
        p[0] = sshmsg::IGNORE;
        std::lock_guard<std::recursive_mutex> lock(t.Server.Lock());  // the client's queue is shared
        t.Client.SendPacket(p);
    }
    a.join();
    b.join();
    EXPECT_TRUE(t.Errors.empty());
    int countA = 0, countB = 0;
    std::vector<uint8_t> msg;
    while (t.Client.ReadPacket(msg)) {
        ASSERT_GE(msg.size(), 2u);
        for (size_t i = 1; i < msg.size(); ++i) ASSERT_EQ(msg[1], msg[i]);
        (msg[1] == 0xA1 ? countA : countB)++;
    }
    EXPECT_TRUE(t.Client.Error.empty()) << t.Client.Error;
    EXPECT_EQ(300, countA);
    EXPECT_EQ(300, countB);
}

TEST(SSHTransportRobustness, RandomInputNeverCrashes) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        TEngineUnderTest t;
        t.Client.ReadIdentification();
        std::vector<uint8_t> bytes;
        if (round % 3 != 0) {
            const std::string line = "SSH-2.0-Fuzz\r\n";
            bytes.assign(line.begin(), line.end());
        }
        const size_t n = rng() % 2000;
        for (size_t i = 0; i < n; ++i) bytes.push_back(uint8_t(rng()));
        // Occasionally a plausible packet header.
        if (round % 5 == 1 && bytes.size() > 30) PutUInt32BE(bytes.data() + 14, uint32_t(rng() % 64));
        t.Client.Send(bytes);
        // Either still waiting for more bytes, or ended with one error.
        if (!t.Server.Active()) {
            EXPECT_EQ(1, t.Closed);
        }
        EXPECT_LE(t.Errors.size(), 2u);
    }
}

TEST(SSHTransportRobustness, RandomPacketsAfterKeyExchange) {
    std::mt19937 rng(777);
    for (int round = 0; round < 60; ++round) {
        TEngineUnderTest t;
        TClientOptions o;
        o.CompCS = o.CompSC = round % 2 ? "zlib" : "none";
        ASSERT_TRUE(t.Handshake(o));
        for (int k = 0; k < 20 && t.Server.Active(); ++k) {
            std::vector<uint8_t> p(1 + rng() % 300);
            for (auto& b : p) b = uint8_t(rng());
            t.Client.SendPacket(p);
        }
        if (!t.Server.Active()) {
            EXPECT_EQ(1, t.Closed);
            ASSERT_FALSE(t.Errors.empty());
        }
    }
}

}  // namespace
}  // namespace pellbox

// test-platform: posix
// The round trip the system measured on a connection, which sets the pace of
// channel data on short paths. Linux tells it; under wine the request is
// refused, which the server takes as "not known" (no pacing).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/LoopbackClient.h"
#include "server/Socket.h"

using namespace pellbox;

TEST(Socket, AConnectionTellsItsRoundTripASocketWithoutOneDoesNot) {
    TSocket listener;
    listener.SetListenAddress("127.0.0.1");
    listener.SetListenPort(0);
    ASSERT_EQ(listener.Bind(), 0);
    ASSERT_EQ(listener.Listen(), 0);
    testtools::TLoopbackClient client(listener.BoundPort());
    ASSERT_TRUE(client.Connected);
    std::unique_ptr<TSocket> conn;
    ASSERT_EQ(listener.Accept(5000, conn), 0);
    ASSERT_NE(conn, nullptr);
    // Some data both ways, so that the system has measured the loopback path.
    ASSERT_TRUE(client.SendAll(std::vector<uint8_t>(1000, 'a')));
    size_t sent = 0;
    ASSERT_EQ(conn->Send(std::vector<uint8_t>(1000, 'b'), sent), 0);

    uint32_t us = 0;
    ASSERT_TRUE(conn->MinimumRoundTrip(us));
    EXPECT_GT(us, 0u);
    EXPECT_LT(us, 100000u);  // a loopback round trip is far below 100 ms

    uint32_t none = 7;
    EXPECT_FALSE(TSocket().MinimumRoundTrip(none));
    EXPECT_EQ(none, 0u);
}

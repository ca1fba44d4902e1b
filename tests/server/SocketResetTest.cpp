// test-platform: posix
// A forced close on data the server never read resets the peer. Checked on
// Linux only: under wine the peer of an abortive close sees a plain end of
// the stream, whatever the program asks for.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/LoopbackClient.h"
#include "server/Socket.h"

using namespace pellbox;

TEST(Socket, ForcedCloseOnUnreadDataResetsThePeer) {
    TSocket listener;
    listener.SetListenAddress("127.0.0.1");
    listener.SetListenPort(0);
    ASSERT_EQ(listener.Bind(), 0);
    ASSERT_EQ(listener.Listen(), 0);
    testtools::TLoopbackClient c(listener.BoundPort());
    std::unique_ptr<TSocket> conn;
    ASSERT_EQ(listener.Accept(5000, conn), 0);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(c.SendAll(std::vector<uint8_t>(10, 7)));
    ASSERT_TRUE(conn->CanReceive(5000));
    conn->Close(true);
    EXPECT_EQ(conn->State(), TSocketState::issNotASocket);
    EXPECT_EQ(c.ReadError(), sys::kErrConnReset);
}

// test-platform: posix
// What the socket layer does where only Linux shows it:
// - a forced close on data the server never read resets the peer (under wine
//   the peer of an abortive close sees a plain end of the stream, whatever the
//   program asks for);
// - a connection tells the round trip the system measured, which sets the
//   pace of channel data on short paths (under wine the request is refused,
//   which the server takes as "not known": no pacing), and acknowledges on
//   request (Windows has no such request).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/LoopbackClient.h"
#include "server/Socket.h"

using namespace pellbox;

namespace {

// A listener on a free loopback port, a plain client and the accepted end.
struct TConnectedPair {
    TSocket Listener;
    std::unique_ptr<testtools::TLoopbackClient> Client;
    std::unique_ptr<TSocket> Accepted;

    TConnectedPair() {
        Listener.SetListenAddress("127.0.0.1");
        Listener.SetListenPort(0);
        EXPECT_EQ(Listener.Bind(), 0);
        EXPECT_EQ(Listener.Listen(), 0);
        Client = std::make_unique<testtools::TLoopbackClient>(Listener.BoundPort());
        EXPECT_TRUE(Client->Connected);
        EXPECT_EQ(Listener.Accept(5000, Accepted), 0);
    }
};

}  // namespace

TEST(Socket, ForcedCloseOnUnreadDataResetsThePeer) {
    TConnectedPair p;
    ASSERT_NE(p.Accepted, nullptr);
    ASSERT_TRUE(p.Client->SendAll(std::vector<uint8_t>(10, 7)));
    ASSERT_TRUE(p.Accepted->CanReceive(5000));
    p.Accepted->Close(true);
    EXPECT_EQ(p.Accepted->State(), TSocketState::issNotASocket);
    EXPECT_EQ(p.Client->ReadError(), sys::kErrConnReset);
}

TEST(Socket, AConnectionTellsItsRoundTripAndAcknowledgesOnRequest) {
    TConnectedPair p;
    ASSERT_NE(p.Accepted, nullptr);
    // Some data both ways, so that the system has measured the loopback path.
    ASSERT_TRUE(p.Client->SendAll(std::vector<uint8_t>(1000, 'a')));
    size_t sent = 0;
    ASSERT_EQ(p.Accepted->Send(std::vector<uint8_t>(1000, 'b'), sent), 0);

    uint32_t us = 0;
    ASSERT_TRUE(p.Accepted->MinimumRoundTrip(us));
    EXPECT_GT(us, 0u);
    EXPECT_LT(us, 100000u);  // a loopback round trip is far below 100 ms

    EXPECT_TRUE(p.Accepted->AcknowledgeNow());

    uint32_t none = 7;
    EXPECT_FALSE(TSocket().MinimumRoundTrip(none));
    EXPECT_EQ(none, 0u);
    EXPECT_FALSE(TSocket().AcknowledgeNow());
}

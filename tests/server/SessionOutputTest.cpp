// test-platform: posix
// The session's output queue over a real loopback socket: bytes go straight
// out while the peer reads, wait in the queue while it does not, leave in order
// once it reads again, and past the limit the queue gives the connection up.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "server/SessionOutput.h"
#include "server/Socket.h"

using namespace pellbox;

namespace {

// A connected pair: our TSocket (accepted, non-blocking) and a plain peer with
// small buffers, so that the socket fills after a little data.
struct TPair {
    std::unique_ptr<TSocket> Server;
    int Peer = -1;

    TPair() {
        TSocket listener;
        listener.SetListenAddress("127.0.0.1");
        EXPECT_EQ(0, listener.Bind());
        EXPECT_EQ(0, listener.Listen());
        Peer = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(Peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(listener.BoundPort()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(Peer, reinterpret_cast<sockaddr*>(&a), sizeof a));
        EXPECT_EQ(0, listener.Accept(5000, Server));
    }
    ~TPair() {
        if (Peer >= 0) ::close(Peer);
    }
    std::vector<uint8_t> ReadAvailable(size_t atMost) {
        std::vector<uint8_t> out(atMost);
        const ssize_t n = ::recv(Peer, out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? size_t(n) : 0);
        return out;
    }
};

std::vector<uint8_t> Pattern(size_t n, size_t start) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t((start + i) * 131 + 7);
    return v;
}

}  // namespace

TEST(SessionOutput, QueuesWhatThePeerDoesNotReadAndDeliversItInOrder) {
    TPair pair;
    ASSERT_TRUE(pair.Server);
    TSessionOutput out(4 * 1024 * 1024);
    out.SetSocket(pair.Server.get());

    bool first = false;
    const auto small = Pattern(100, 0);
    EXPECT_EQ(TSessionOutput::TResult::Sent, out.Write(small, first));
    EXPECT_FALSE(first);

    // Write until the socket is full: the first byte that cannot go out starts the queue.
    size_t written = small.size();
    int queuedCalls = 0, firstCount = 0;
    while (queuedCalls < 5) {
        const auto chunk = Pattern(16384, written);
        const auto r = out.Write(chunk, first);
        ASSERT_NE(TSessionOutput::TResult::Failed, r);
        written += chunk.size();
        if (r == TSessionOutput::TResult::Queued) ++queuedCalls;
        if (first) ++firstCount;
    }
    EXPECT_EQ(1, firstCount) << "only the first queued write tells the queue started";
    EXPECT_GT(out.Pending(), 0u);

    // The peer reads everything; flushing on the way delivers the rest in order.
    std::vector<uint8_t> got;
    while (got.size() < written) {
        out.Flush();
        auto part = pair.ReadAvailable(65536);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(0u, out.Pending());
    std::vector<uint8_t> want = small;
    for (size_t at = small.size(); at < written; at += 16384) {
        auto chunk = Pattern(16384, at);
        want.insert(want.end(), chunk.begin(), chunk.end());
    }
    EXPECT_TRUE(got == want);
}

TEST(SessionOutput, PastItsLimitTheQueueGivesUp) {
    TPair pair;
    ASSERT_TRUE(pair.Server);
    TSessionOutput out(64 * 1024);
    out.SetSocket(pair.Server.get());
    bool first = false;
    TSessionOutput::TResult r = TSessionOutput::TResult::Sent;
    size_t total = 0;
    while (r != TSessionOutput::TResult::Failed && total < 64 * 1024 * 1024) {
        r = out.Write(Pattern(8192, total), first);
        total += 8192;
    }
    EXPECT_EQ(TSessionOutput::TResult::Failed, r);
    EXPECT_LE(out.Pending(), 64u * 1024);
}

TEST(SessionOutput, AClosedSocketFails) {
    TPair pair;
    ASSERT_TRUE(pair.Server);
    TSessionOutput out;
    out.SetSocket(pair.Server.get());
    out.WithSocket([](TSocket* s) { s->Close(true); });
    bool first = false;
    EXPECT_EQ(TSessionOutput::TResult::Failed, out.Write(Pattern(10, 0), first));
}

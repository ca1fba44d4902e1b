#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "common/LoopbackClient.h"
#include "server/Socket.h"

using namespace pellbox;

namespace {

// A plain loopback client, independent of the layer under test.
class Client : public testtools::TLoopbackClient {
public:
    using TLoopbackClient::TLoopbackClient;
    void SendAll(const std::vector<uint8_t>& data) { ASSERT_TRUE(TLoopbackClient::SendAll(data)); }
};

std::unique_ptr<TSocket> MakeListener(const std::string& address, int port) {
    auto s = std::make_unique<TSocket>();
    s->SetListenAddress(address);
    s->SetListenPort(port);
    EXPECT_EQ(s->Bind(), 0);
    EXPECT_EQ(s->Listen(), 0);
    return s;
}

std::unique_ptr<TSocket> AcceptOne(TSocket& listener) {
    std::unique_ptr<TSocket> conn;
    EXPECT_EQ(listener.Accept(5000, conn), 0);
    EXPECT_NE(conn, nullptr);
    return conn;
}

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

}  // namespace

TEST(Socket, BindListenAcceptRecordsBothEnds) {
    auto listener = MakeListener("127.0.0.1", 0);
    EXPECT_EQ(listener->State(), TSocketState::issListening);
    EXPECT_EQ(listener->BoundAddress(), "127.0.0.1");
    ASSERT_GT(listener->BoundPort(), 0);

    Client c(listener->BoundPort());
    ASSERT_TRUE(c.Connected);
    auto conn = AcceptOne(*listener);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->State(), TSocketState::issConnected);
    EXPECT_EQ(conn->RemoteAddress(), "127.0.0.1");
    EXPECT_GT(conn->RemotePort(), 0);
    EXPECT_EQ(conn->BoundAddress(), "127.0.0.1");
    EXPECT_EQ(conn->BoundPort(), listener->BoundPort());
}

TEST(Socket, AnyAddressBindsAllIPv4Interfaces) {
    for (const char* address : {"", "0.0.0.0"}) {
        auto listener = MakeListener(address, 0);
        EXPECT_EQ(listener->BoundAddress(), "0.0.0.0") << address;
        Client c(listener->BoundPort());
        EXPECT_TRUE(c.Connected);
    }
}

TEST(Socket, SmallReceiveKeepsTheRestBuffered) {
    auto listener = MakeListener("127.0.0.1", 0);
    Client c(listener->BoundPort());
    auto conn = AcceptOne(*listener);
    ASSERT_NE(conn, nullptr);
    const auto data = Pattern(100);
    c.SendAll(data);
    c.ShutdownWrite();

    ASSERT_TRUE(conn->CanReceive(5000));
    std::vector<uint8_t> got(1000);
    size_t n = 0;
    ASSERT_EQ(conn->Receive(std::span(got.data(), 4), n), 0);
    ASSERT_EQ(n, 4u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 4, data.begin()));

    const uint64_t waitsBefore = sys::WaitCallsOnThisThread();
    EXPECT_TRUE(conn->CanReceive(0));
    EXPECT_EQ(sys::WaitCallsOnThisThread(), waitsBefore) << "buffered bytes must not ask the system";

    ASSERT_EQ(conn->Receive(got, n), 0);
    ASSERT_EQ(n, 96u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 96, data.begin() + 4));

    // The peer has closed its side: success with no bytes.
    ASSERT_TRUE(conn->CanReceive(5000));
    ASSERT_EQ(conn->Receive(got, n), 0);
    EXPECT_EQ(n, 0u);
}

TEST(Socket, LargeReceivesAndSendsCarryEveryByte) {
    auto listener = MakeListener("127.0.0.1", 0);
    Client c(listener->BoundPort());
    auto conn = AcceptOne(*listener);
    ASSERT_NE(conn, nullptr);
    const auto data = Pattern(200000);
    std::thread writer([&] {
        c.SendAll(data);
        c.ShutdownWrite();
    });
    std::vector<uint8_t> got;
    // Alternate requests above and below the buffer size.
    const size_t sizes[] = {30000, 5, 16384, 16385, 1};
    for (size_t i = 0;; ++i) {
        ASSERT_TRUE(conn->CanReceive(5000));
        std::vector<uint8_t> part(sizes[i % 5]);
        size_t n = 0;
        ASSERT_EQ(conn->Receive(part, n), 0);
        if (n == 0) break;
        got.insert(got.end(), part.begin(), part.begin() + static_cast<long>(n));
    }
    writer.join();
    EXPECT_EQ(got, data);

    // Server to client, including partial sends.
    std::vector<uint8_t> back;
    std::thread reader([&] { back = c.ReadToEnd(); });
    size_t off = 0;
    while (off < data.size()) {
        ASSERT_TRUE(conn->CanSend(5000));
        size_t sent = 0;
        ASSERT_EQ(conn->Send(std::span(data).subspan(off), sent), 0);
        off += sent;
    }
    conn->Close(false);
    reader.join();
    EXPECT_EQ(back, data);
}

TEST(Socket, AcceptWithNothingPendingAnswersNoSocketAndNoError) {
    auto listener = MakeListener("127.0.0.1", 0);
    std::unique_ptr<TSocket> conn;
    EXPECT_EQ(listener->Accept(1, conn), 0);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(listener->State(), TSocketState::issListening);
}

// With no descriptor left for an accept, queued connections are closed
// rather than left waiting: the clients see the end of the connection, and
// only as many as asked for go; the rest are still there to accept.
TEST(Socket, RefusePendingClosesQueuedConnections) {
    auto listener = MakeListener("127.0.0.1", 0);
    Client a(listener->BoundPort()), b(listener->BoundPort()), c(listener->BoundPort());
    ASSERT_TRUE(a.Connected && b.Connected && c.Connected);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all three queued
    EXPECT_EQ(listener->RefusePending(2), 2);
    EXPECT_TRUE(a.ReadToEnd().empty());
    EXPECT_TRUE(b.ReadToEnd().empty());
    auto kept = AcceptOne(*listener);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(listener->RefusePending(5), 0);  // none left: no wait either
    kept->Close(true);
    EXPECT_TRUE(c.ReadToEnd().empty());
}

TEST(Socket, WakerEndsWaitsAtOnce) {
    auto listener = MakeListener("127.0.0.1", 0);
    Client c(listener->BoundPort());
    auto conn = AcceptOne(*listener);
    ASSERT_NE(conn, nullptr);

    TSocketWaker waker;
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        waker.Signal();
    });
    EXPECT_FALSE(conn->CanReceive(-1, &waker));
    std::unique_ptr<TSocket> none;
    EXPECT_EQ(listener->Accept(-1, none, &waker), 0);  // still signalled
    EXPECT_EQ(none, nullptr);
    signaller.join();

    waker.Reset();
    EXPECT_FALSE(conn->CanReceive(1, &waker));
}

TEST(Socket, CloseTwiceDoesNothingTheSecondTime) {
    auto listener = MakeListener("127.0.0.1", 0);
    Client c(listener->BoundPort());
    auto conn = AcceptOne(*listener);
    ASSERT_NE(conn, nullptr);
    conn->Close(false);
    EXPECT_EQ(conn->State(), TSocketState::issNotASocket);
    EXPECT_EQ(c.ReadToEnd().size(), 0u);  // the peer sees the end of the stream
    conn->Close(false);
    conn->Close(true);
    EXPECT_EQ(conn->State(), TSocketState::issNotASocket);
    EXPECT_EQ(conn->RemoteAddress(), "127.0.0.1");  // recorded at accept

    listener->Close(true);
    listener->Close(false);
    EXPECT_EQ(listener->State(), TSocketState::issNotASocket);
}

TEST(Socket, PortRangeSearchSkipsTakenPorts) {
    auto taken = MakeListener("127.0.0.1", 0);
    const int p = taken->BoundPort();
    ASSERT_LT(p, 65530);

    TSocket s;
    s.SetListenAddress("127.0.0.1");
    s.SetListenPortRangeFrom(p);
    s.SetListenPortRangeTo(p + 5);
    ASSERT_EQ(s.Bind(), 0);
    EXPECT_GT(s.BoundPort(), p);
    EXPECT_LE(s.BoundPort(), p + 5);
    EXPECT_EQ(s.State(), TSocketState::issBound);
}

TEST(Socket, PortRangeOfOneTakenPortFails) {
    auto taken = MakeListener("127.0.0.1", 0);
    TSocket s;
    s.SetListenAddress("127.0.0.1");
    s.SetListenPortRangeFrom(taken->BoundPort());
    s.SetListenPortRangeTo(taken->BoundPort());
    EXPECT_EQ(s.Bind(), sys::kErrAddrInUse);
}

TEST(Socket, FixedTakenPortFailsWithoutRetry) {
    auto taken = MakeListener("127.0.0.1", 0);
    const int p = taken->BoundPort();
    TSocket s;
    s.SetListenAddress("127.0.0.1");
    s.SetListenPort(p);
    s.SetListenPortRangeFrom(p);  // a range does not matter when the port is fixed
    s.SetListenPortRangeTo(p + 10);
    EXPECT_EQ(s.Bind(), 10048);
    EXPECT_NE(s.State(), TSocketState::issBound);
    EXPECT_EQ(s.BoundPort(), 0);
    EXPECT_EQ(SocketErrorText(10048), "Address already in use");

    // The socket can still bind elsewhere afterwards.
    s.SetListenPort(0);
    s.SetListenPortRangeFrom(0);
    EXPECT_EQ(s.Bind(), 0);
}

TEST(Socket, InvalidAddressRaises) {
    for (const char* address : {"no-such-host.invalid", "::1", "300.1.2.3.4"}) {
        TSocket s;
        s.SetListenAddress(address);
        try {
            s.Bind();
            ADD_FAILURE() << address << " was accepted";
        } catch (const ESocketError& e) {
            EXPECT_EQ(e.Code(), 96260) << address;
            EXPECT_STREQ(e.what(), "Invalid address");
        }
        EXPECT_EQ(s.State(), TSocketState::issNotASocket);
    }
}

TEST(Socket, IPv6AddressNeedsUseIPv6) {
    ASSERT_TRUE(sys::IPv6Available()) << "this system has no IPv6: the IPv6 binding cannot be tested";
    TSocket s;
    s.SetUseIPv6(true);
    s.SetListenAddress("::1");
    const int err = s.Bind();
    ASSERT_NE(err, sys::kErrAddrNotAvail) << "this system has no IPv6 loopback address ::1";
    ASSERT_EQ(err, 0);
    EXPECT_EQ(s.BoundAddress(), "::1");
}

TEST(Socket, EmptyAddressWithIPv6BindsTheIPv6AnyAddress) {
    ASSERT_TRUE(sys::IPv6Available()) << "this system has no IPv6: the IPv6 binding cannot be tested";
    TSocket s;
    s.SetUseIPv6(true);
    ASSERT_EQ(s.Bind(), 0);
    EXPECT_EQ(s.BoundAddress(), "::");
    EXPECT_GT(s.BoundPort(), 0);
}

TEST(Socket, WrongStateRaisesWithStateAndOperation) {
    auto listener = MakeListener("127.0.0.1", 0);
    TSocket fresh;
    TSocket bound;
    bound.SetListenAddress("127.0.0.1");
    ASSERT_EQ(bound.Bind(), 0);

    std::vector<uint8_t> buf(8);
    size_t n = 0;
    std::unique_ptr<TSocket> out;
    struct Case {
        const char* expected;
        std::function<void()> call;
    } cases[] = {
        {"Wrong socket state 0 in Listen", [&] { fresh.Listen(); }},
        {"Wrong socket state 0 in Accept", [&] { fresh.Accept(1, out); }},
        {"Wrong socket state 3 in Accept", [&] { bound.Accept(1, out); }},
        {"Wrong socket state 0 in Receive", [&] { fresh.Receive(buf, n); }},
        {"Wrong socket state 0 in Send", [&] { fresh.Send(buf, n); }},
        {"Wrong socket state 0 in CanReceive", [&] { fresh.CanReceive(0); }},
        {"Wrong socket state 0 in CanSend", [&] { fresh.CanSend(0); }},
        {"Wrong socket state 5 in Bind", [&] { listener->Bind(); }},
        {"Wrong socket state 5 in Receive", [&] { listener->Receive(buf, n); }},
        {"Wrong socket state 3 in Bind", [&] { bound.Bind(); }},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error for: " << c.expected;
        } catch (const ESocketError& e) {
            EXPECT_EQ(e.Code(), 96258);
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
}

TEST(Socket, ErrorNumbersFollowTheWindowsSocketNumbering) {
    EXPECT_EQ(SocketErrorText(10061), "Connection refused");
    EXPECT_EQ(SocketErrorText(10054), "Connection reset by peer");
    EXPECT_EQ(SocketErrorText(10060), "Connection timed out");
    EXPECT_EQ(SocketErrorText(10013), "Permission denied");
    EXPECT_EQ(SocketErrorText(0), "Success");
}

TEST(Socket, AcceptedSocketsTakeTheFixedBufferSizes) {
    auto listener = std::make_unique<TSocket>();
    listener->SetListenAddress("127.0.0.1");
    TSocketSettings settings;
    settings.SendBufferSize = 65536;
    listener->ApplySettings(settings);
    EXPECT_EQ(listener->Settings().SendBufferSize, 65536);
    EXPECT_EQ(listener->Settings().MinBufferSize, 8192);
    EXPECT_EQ(listener->Settings().MaxBufferSize, 524288);
    ASSERT_EQ(listener->Bind(), 0);
    ASSERT_EQ(listener->Listen(), 0);
    Client c(listener->BoundPort());
    auto conn = AcceptOne(*listener);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->State(), TSocketState::issConnected);
}

// Small packets (a key-exchange reply, a login answer) go out at once: the
// accepted socket has Nagle's algorithm off unless the settings ask for it.
TEST(Socket, AcceptedSocketsSendWithoutNagleUnlessAskedTo) {
    for (bool useNagle : {false, true}) {
        SCOPED_TRACE(useNagle ? "UseNagle" : "default");
        auto listener = std::make_unique<TSocket>();
        listener->SetListenAddress("127.0.0.1");
        TSocketSettings settings;
        EXPECT_FALSE(settings.UseNagle);
        settings.UseNagle = useNagle;
        listener->ApplySettings(settings);
        ASSERT_EQ(listener->Bind(), 0);
        ASSERT_EQ(listener->Listen(), 0);
        Client c(listener->BoundPort());
        auto conn = AcceptOne(*listener);
        ASSERT_NE(conn, nullptr);
        bool noDelay = false;
        ASSERT_TRUE(testtools::ReadNoDelay(conn->Handle(), noDelay));
        EXPECT_EQ(noDelay, !useNagle);
    }
}

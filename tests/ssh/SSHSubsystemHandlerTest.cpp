// The subsystem handler bound to a real channel of an engine under test: the
// input spool and its order, consumption and our window, waiting for input,
// end of file, the backlog check, close, and the thread's refusal of
// asynchronous handlers.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

#include "SSHSessionTestUtil.h"
#include "ssh/SSHHandlers.h"

using namespace pellbox;

namespace {

class TProbeHandler : public TCustomSSHSubsystemHandler {
public:
    using TCustomSSHSubsystemHandler::TCustomSSHSubsystemHandler;
    TSSHSubsystemHandlerType HandlerType() const override { return TSSHSubsystemHandlerType::shtSynchronous; }
    using TCustomSSHSubsystemHandler::EOFReceived;
    using TCustomSSHSubsystemHandler::ReceiveFromSpool;
    using TCustomSSHSubsystemHandler::SendBacklogged;
    using TCustomSSHSubsystemHandler::SendToChannel;
    using TCustomSSHSubsystemHandler::SpoolLength;
};

class TAsyncHandler : public TCustomSSHSubsystemHandler {
public:
    using TCustomSSHSubsystemHandler::TCustomSSHSubsystemHandler;
};

// A synchronous handler whose loop fails with the exception it is given.
class TFailingHandler : public TCustomSSHSubsystemHandler {
public:
    TFailingHandler(std::shared_ptr<TSSHTunnelConnection> connection, std::function<void()> fail)
        : TCustomSSHSubsystemHandler(std::move(connection)), FFail(std::move(fail)) {}
    TSSHSubsystemHandlerType HandlerType() const override { return TSSHSubsystemHandlerType::shtSynchronous; }

protected:
    void RunLoop() override { FFail(); }

private:
    std::function<void()> FFail;
};

struct THandlerUnderTest : TSessionUnderTest {
    uint32_t Channel = 0;
    std::unique_ptr<TProbeHandler> Handler;

    explicit THandlerUnderTest(uint32_t window = 1 << 20) {
        Server.AllowedSubsystems() = {"probe"};
        Server.OnOpenSubsystem = [this](TSSHServer&, TSSHServerTunnelConnection* c, const std::string&) {
            auto channel = std::static_pointer_cast<TSSHTunnelConnection>(c->shared_from_this());
            Handler = TCustomSSHSubsystemHandler::CreateDelayed<TProbeHandler>(channel);
        };
        Login();
        Channel = OpenSession(7, window);
        ChannelRequest(Channel, "subsystem", true, Strings({"probe"}));
        EXPECT_EQ(Next()[0], sshmsg::CHANNEL_SUCCESS);
        EXPECT_TRUE(Handler);
    }
};

}  // namespace

TEST(SSHSubsystemHandler, SpoolKeepsArrivalOrderAndReportsConsumption) {
    THandlerUnderTest t;
    std::vector<uint8_t> sent;
    for (size_t n : {10u, 20u, 30u}) {
        std::vector<uint8_t> part(n);
        for (size_t i = 0; i < n; ++i) part[i] = uint8_t(sent.size() + i);
        sent.insert(sent.end(), part.begin(), part.end());
        t.ChannelData(t.Channel, part);
    }
    EXPECT_EQ(t.Handler->SpoolLength(), 60u);
    EXPECT_TRUE(t.Handler->WaitForInputData(100)) << "at once while the spool holds bytes";
    std::vector<uint8_t> got(25);
    EXPECT_EQ(t.Handler->ReceiveFromSpool(got.data(), 25), 25u);
    EXPECT_EQ(t.Handler->SpoolLength(), 35u);
    std::vector<uint8_t> rest(100);
    EXPECT_EQ(t.Handler->ReceiveFromSpool(rest.data(), rest.size()), 35u);
    got.insert(got.end(), rest.begin(), rest.begin() + 35);
    EXPECT_EQ(got, sent);
    // The arrivals left the activity event set: one wait takes it, the next one
    // finds nothing and times out.
    t.Handler->WaitForInputData(0);
    EXPECT_FALSE(t.Handler->WaitForInputData(50)) << "empty spool, nothing arriving";
    auto channel = t.Server.Connection().FindChannel(t.Channel);
    EXPECT_EQ(channel->LocalWindowSize(), TSSHTunnelConnection::kLocalWindowSize - 60)
        << "consumed bytes below one step are not reported yet";
}

TEST(SSHSubsystemHandler, UnconsumedInputNeverExceedsTheWindow) {
    THandlerUnderTest t;
    const std::vector<uint8_t> chunk(32768, 3);
    for (uint32_t i = 0; i < TSSHTunnelConnection::kLocalWindowSize / 32768; ++i) t.ChannelData(t.Channel, chunk);
    EXPECT_EQ(t.Handler->SpoolLength(), TSSHTunnelConnection::kLocalWindowSize);
    EXPECT_TRUE(t.NothingPending()) << "no window adjust while nothing is consumed";
    t.ChannelData(t.Channel, chunk);  // one packet beyond the window
    uint32_t reason = 0;
    std::string text;
    ASSERT_TRUE(t.Client.ExpectDisconnect(reason, text));
    EXPECT_EQ(text, "Channel window exceeded");
}

TEST(SSHSubsystemHandler, EndOfFileClosesTheChannelByDefault) {
    THandlerUnderTest t;
    t.ChannelMessage(sshmsg::CHANNEL_EOF, t.Channel);
    EXPECT_EQ(t.Next()[0], sshmsg::CHANNEL_CLOSE);
    EXPECT_TRUE(t.Handler->EOFReceived());
}

TEST(SSHSubsystemHandler, AfterTheCloseNothingIsSent) {
    THandlerUnderTest t;
    t.ChannelMessage(sshmsg::CHANNEL_CLOSE, t.Channel);
    EXPECT_EQ(t.Next()[0], sshmsg::CHANNEL_CLOSE);
    EXPECT_FALSE(t.Handler->Connected());
    t.Handler->SendToChannel(std::vector<uint8_t>(5, 'x'));
    EXPECT_TRUE(t.NothingPending());
}

TEST(SSHSubsystemHandler, BacklogCountsWhatWaitsForThePeer) {
    // Any byte the peer's window holds back is backlog: a loop that went on
    // would only have its output copied into the channel's queue.
    for (size_t queued : {size_t(1), TCustomSSHSubsystemHandler::kMaxBacklog + 1}) {
        THandlerUnderTest t(/*window*/ 0);
        EXPECT_FALSE(t.Handler->SendBacklogged());
        t.Handler->SendToChannel(std::vector<uint8_t>(queued, 'x'));
        EXPECT_TRUE(t.Handler->SendBacklogged()) << queued;
        t.WindowAdjust(t.Channel, 0x7FFFFFFF);
        EXPECT_FALSE(t.Handler->SendBacklogged()) << queued;
    }
}

// Output held while a key re-exchange runs is backlog; when the new keys are
// in force and the held data leaves, the waiting loop is woken (not left to
// its next timeout).
TEST(SSHSubsystemHandler, DataHeldDuringAReExchangeWakesTheLoopWhenItLeaves) {
    THandlerUnderTest t;
    t.Server.SetRekeyBytes(t.Server.TotalBytesReceived() + 1000);
    std::vector<uint8_t> ignore(2000, 0x5C);
    ignore[0] = sshmsg::IGNORE;
    t.Client.SendPacket(ignore);
    ASSERT_TRUE(t.Server.NegotiationInProgress());
    std::vector<uint8_t> kexinit;
    ASSERT_TRUE(t.Client.ReadMessage(kexinit));
    ASSERT_EQ(kexinit[0], sshmsg::KEXINIT);
    t.Handler->WaitForInputData(0);  // whatever woke it before
    t.Handler->SendToChannel(std::vector<uint8_t>(1000, 'h'));
    EXPECT_TRUE(t.Handler->SendBacklogged());
    EXPECT_FALSE(t.Handler->WaitForInputData(0));
    ASSERT_TRUE(t.Client.AnswerReExchange({}, kexinit)) << t.Client.Error;
    EXPECT_FALSE(t.Handler->SendBacklogged());
    EXPECT_TRUE(t.Handler->WaitForInputData(0)) << "the loop was not woken";
}

TEST(SSHSubsystemHandler, OnlySynchronousHandlersRunOnAThread) {
    THandlerUnderTest t;
    auto channel = t.Server.Connection().FindChannel(t.Channel);
    auto async = TCustomSSHSubsystemHandler::CreateDelayed<TAsyncHandler>(channel);
    try {
        TSSHSubsystemThread thread(std::move(async), true);
        FAIL() << "an asynchronous handler was accepted";
    } catch (const ESSHSubsystemHandlerError& e) {
        EXPECT_STREQ(e.what(), "Handler must be synchronous");
    }
}

// Whatever leaves the handler's loop (out of memory, a program error,
// something that is no exception class at all) ends the thread's work, never
// the process: the thread reports its end, failed and with what.
TEST(SSHSubsystemHandler, AFailureLeavesTheThreadAsAReportedEnd) {
    struct Case {
        std::function<void()> Fail;
        bool Failed;
        const char* Text;
    } const cases[] = {
        {[] { throw std::bad_alloc(); }, true, "out of memory (std::bad_alloc)"},
        {[] { throw std::out_of_range("vector index"); }, true, "vector index"},
        {[] { throw 42; }, true, "unknown error"},
        {[] {}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        THandlerUnderTest t;
        auto channel = t.Server.Connection().FindChannel(t.Channel);
        TSSHSubsystemThread thread(TCustomSSHSubsystemHandler::CreateDelayed<TFailingHandler>(channel, c.Fail), true);
        std::atomic<int> ends{0};
        thread.OnTerminateSubsystem = [&](TSSHSubsystemThread& ended) {
            EXPECT_EQ(ended.Failed(), c.Failed);
            ++ends;
        };
        thread.Start();
        thread.WaitFor();
        EXPECT_EQ(ends.load(), 1);
        EXPECT_TRUE(thread.Finished());
        EXPECT_EQ(thread.Failed(), c.Failed);
        EXPECT_EQ(thread.FailureText(), c.Text);
    }
}

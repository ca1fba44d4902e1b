// What connections and their handles may hold: the process's descriptors
// (with a reserve for newcomers), each connection's handles and memory; and
// the SFTP bridge refusing what goes beyond with a failure status.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/ConnectionBudget.h"
#include "server/DescriptorBudget.h"
#include "server/SftpBridgeTestHarness.h"

using namespace pellbox;
using namespace pellbox::test;
namespace pkt = pellbox::sftptest::pkt;

namespace {

constexpr uint32_t kFailure = 4;

// How many times take() succeeds before the first refusal (at most `cap`).
template <class F>
int CountTaken(F take, int cap = 100000) {
    int n = 0;
    while (n < cap && take()) ++n;
    return n;
}

}  // namespace

TEST(DescriptorBudget, FiguresFollowTheLimitAndKeepAReserveForNewcomers) {
    struct Case {
        int64_t Limit, InUse;
        int64_t Base, Reserve;  // expected
        int Connections;        // connections that fit when nothing else is held
    } const cases[] = {
        // base = in use + min(64, limit/8); reserve = min(64, limit/8)
        {1024, 10, 74, 64, 475},
        {64, 10, 18, 8, 23},
        {4096, 12, 76, 64, 2010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Limit);
        TDescriptorBudget budget;
        budget.Configure(c.Limit, c.InUse);
        EXPECT_EQ(budget.Base(), c.Base);
        EXPECT_EQ(budget.Reserve(), c.Reserve);
        EXPECT_EQ(CountTaken([&] { return budget.TakeConnection(); }), c.Connections);
        budget.Release(budget.Held());

        ASSERT_TRUE(budget.TakeConnection());
        // One connection's listings: everything but the base, the reserve and
        // the connection itself.
        int64_t mine = 0;
        const int listings = CountTaken([&] {
            if (!budget.TakeHandle(TDescriptorBudget::kPerListing, mine)) return false;
            mine += TDescriptorBudget::kPerListing;
            return true;
        });
        EXPECT_EQ(listings, (c.Limit - c.Base - c.Reserve - TDescriptorBudget::kPerConnection) / 2);
        // Handles are out now; a newcomer still gets in and gets its first listing.
        EXPECT_FALSE(budget.TakeHandle(TDescriptorBudget::kPerFile, mine));
        ASSERT_TRUE(budget.TakeConnection());
        EXPECT_TRUE(budget.TakeHandle(TDescriptorBudget::kPerListing, 0));
        EXPECT_TRUE(budget.TakeHandle(TDescriptorBudget::kPerListing, 2));
        EXPECT_FALSE(budget.TakeHandle(TDescriptorBudget::kPerFile, 4)) << "only its first handles use the reserve";
    }
    TDescriptorBudget unlimited;
    unlimited.Configure(0, 10);
    EXPECT_EQ(CountTaken([&] { return unlimited.TakeHandle(2, 0) && unlimited.TakeConnection(); }, 5000), 5000);
}

TEST(ConnectionBudget, RefusesBeyondItsHandlesMemoryAndTheServersDescriptors) {
    TDescriptorBudget descriptors;
    descriptors.Configure(1024, 10);
    TConnectionBudgetSettings settings;
    settings.MaxHandles = 5;
    settings.MaxMemoryBytes = 100000;
    auto budget = std::make_shared<TConnectionBudget>(&descriptors, settings);
    std::vector<TConnectionBudget::TCharge> charges(6);
    std::string refusal;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(budget->Take(1, 1000, charges[i], refusal)) << refusal;
    EXPECT_FALSE(budget->Take(1, 1000, charges[5], refusal));
    EXPECT_EQ(refusal, "Too many open handles: a connection may hold 5 at once");
    EXPECT_FALSE(charges[5].Held());
    EXPECT_EQ(descriptors.Held(), 5);

    // A charge goes back when it is reset or destroyed, also after a move.
    charges[0].Reset();
    TConnectionBudget::TCharge moved = std::move(charges[1]);
    EXPECT_EQ(budget->Handles(), 4);
    EXPECT_FALSE(budget->Take(1, 99000, charges[0], refusal));
    EXPECT_EQ(refusal, "Out of memory for this connection: its open handles may hold 100000 bytes");
    ASSERT_TRUE(budget->Take(1, 1000, charges[0], refusal));
    moved = TConnectionBudget::TCharge();
    EXPECT_EQ(budget->Handles(), 4);
    EXPECT_EQ(budget->Bytes(), 4000);
    charges.clear();
    EXPECT_EQ(budget->Handles(), 0);
    EXPECT_EQ(budget->Bytes(), 0);
    EXPECT_EQ(descriptors.Held(), 0);

    // The server's descriptors run out before the connection's handles do.
    TDescriptorBudget few;
    few.Configure(64, 10);  // 36 for handles beside one connection
    ASSERT_TRUE(few.TakeConnection());
    auto big = std::make_shared<TConnectionBudget>(&few, TConnectionBudgetSettings{});
    std::vector<TConnectionBudget::TCharge> held(40);
    const int taken = CountTaken([&, i = 0]() mutable { return i < 40 && big->Take(2, 1, held[i++], refusal); });
    EXPECT_EQ(taken, 18);
    EXPECT_EQ(refusal, "Too many open files: the server keeps its last descriptors for new logins");
}

// ---------------------------------------------------------------------------
// Through the bridge

namespace {

class BridgeBudget : public ::testing::Test {
protected:
    BridgeBudget() {
        for (int i = 0; i < 8; ++i) f.Put("f" + std::to_string(i), "x");
        std::filesystem::create_directories(f.Root() / "d");
    }
    TBridgeFixture f;
};

}  // namespace

// 128 handles for the whole connection, whichever of its channels holds them;
// the one beyond is refused with a failure status that says why, and closing
// any handle makes room again.
TEST_F(BridgeBudget, TheHandlesOfAllChannelsOfAConnectionShareOneBudget) {
    TBridgeChannel& a = f.NewChannel(3);
    TBridgeChannel& b = f.NewChannel(6);
    std::vector<std::vector<uint8_t>> handlesA, handlesB;
    for (int i = 0; i < 64; ++i) {
        auto r = a.Client.OpenDir("/d");
        ASSERT_EQ(r.Type, pkt::Handle) << i << " " << r.Message;
        handlesA.push_back(r.Handle);
    }
    for (int i = 0; i < 64; ++i) {
        auto r = (i % 2 == 0) ? b.OpenRead("/f" + std::to_string(i % 8)) : b.Client.OpenDir("/");
        ASSERT_EQ(r.Type, pkt::Handle) << i << " " << r.Message;
        handlesB.push_back(r.Handle);
    }
    EXPECT_EQ(f.Session->Budget().Handles(), 128);
    for (auto* channel : {&a, &b}) {
        for (const auto& reply : {channel->Client.OpenDir("/d"), channel->OpenRead("/f0")}) {
            EXPECT_TRUE(reply.IsStatus(kFailure)) << int(reply.Type);
            EXPECT_EQ(reply.Message, "Too many open handles: a connection may hold 128 at once");
        }
    }
    EXPECT_TRUE(b.Client.Close(handlesB.back()).Ok());
    handlesB.pop_back();
    auto again = a.Client.OpenDir("/d");
    ASSERT_EQ(again.Type, pkt::Handle);
    EXPECT_FALSE(a.Client.OpenDir("/d").Ok());
    // A channel that ends gives its handles back.
    f.Channels[0]->End();
    EXPECT_EQ(f.Session->Budget().Handles(), 63);
    f.Channels[1]->End();
    EXPECT_EQ(f.Session->Budget().Handles(), 0);
}

// Handles that fail to open hold nothing afterwards.
TEST_F(BridgeBudget, FailedOpensHoldNothing) {
    TBridgeChannel& c = f.NewChannel(3);
    for (int i = 0; i < 300; ++i) {
        EXPECT_FALSE(c.Client.OpenDir("/missing").Ok());
        EXPECT_FALSE(c.OpenRead("/missing").Ok());
    }
    EXPECT_EQ(f.Session->Budget().Handles(), 0);
    EXPECT_EQ(f.Session->Budget().Bytes(), 0);
    EXPECT_EQ(c.Bridge->OpenCursorCount(), 0u);
    EXPECT_EQ(c.Bridge->ChargedFileCount(), 0u);
}

// The server's descriptors: one connection that takes what it may still
// leaves a newcomer its first listing.
TEST_F(BridgeBudget, ANewcomerListsWhileAnotherConnectionHoldsTheDescriptors) {
    f.Server.Descriptors().Configure(200, 10);  // base 35, reserve 25: 140 for handles
    TBridgeChannel& greedy = f.NewChannel(3);
    int opened = 0;
    std::string refusal;
    for (; opened < 128; ++opened) {
        auto r = greedy.Client.OpenDir("/d");
        if (r.Type != pkt::Handle) {
            refusal = r.Message;
            break;
        }
    }
    EXPECT_EQ(opened, 70);
    EXPECT_EQ(refusal, "Too many open files: the server keeps its last descriptors for new logins");

    auto newcomer = std::make_unique<TSimpleSFTPServerExSessionThread>();
    newcomer->SetOwner(&f.Server);
    {
        TBridgeChannel late(f.Server, *newcomer);
        late.Init(3);
        const auto names = late.List("/");
        EXPECT_EQ(names.size(), 8u + 1 + 2) << "f0..f7, d, . and ..";
    }
    newcomer.reset();
    f.Channels.clear();
    EXPECT_EQ(f.Server.Descriptors().Held(), 0);
}

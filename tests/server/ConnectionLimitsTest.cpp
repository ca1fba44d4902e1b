// The bookkeeping of the connection limits driven step by step: a fixed random
// source and a time that moves only when the test says so.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "server/ConnectionLimits.h"

using namespace pellbox;
using namespace std::chrono_literals;

namespace {

class Limits : public ::testing::Test {
protected:
    Limits() : L([this] { return Random; }) {}

    void Configure(const std::function<void(TConnectionLimitSettings&)>& change) {
        TConnectionLimitSettings s;
        s.StartupsBegin = 10;
        s.StartupsRate = 30;
        s.StartupsFull = 100;
        s.MaxConnections = 1000;
        s.PenaltyThreshold = 3;
        s.PenaltyWindowSeconds = 600;
        s.PenaltySeconds = 30;
        s.PenaltyMaxSeconds = 100;
        s.SilentGraceMs = 1000;
        s.StalledMs = 10000;
        change(s);
        L.SetSettings(s);
    }

    // Admits `n` connections from `address` that are never refused at random.
    std::vector<std::shared_ptr<TConnectionTicket>> Fill(int n, const std::string& address = "10.0.0.1") {
        std::vector<std::shared_ptr<TConnectionTicket>> tickets;
        const double saved = Random;
        Random = 0.99999;
        for (int i = 0; i < n; ++i) {
            auto a = L.Admit(address, Now);
            EXPECT_TRUE(a.Ticket) << "connection " << i;
            if (a.Ticket) tickets.push_back(a.Ticket);
        }
        Random = saved;
        return tickets;
    }

    double Random = 0.5;
    TLimitTime Now = TLimitTime{} + 1000h;
    TConnectionLimits L;
};

}  // namespace

TEST_F(Limits, StartupsAreRefusedAtRandomBetweenBeginAndFull) {
    struct Case {
        int existing;
        double random;
        bool admitted;
    } cases[] = {
        {0, 0.0, true},      // below the beginning the random source is not asked
        {9, 0.0, true},
        {10, 0.29, false},   // at the beginning: 30 %
        {10, 0.30, true},
        {55, 0.64, false},   // half way: 30 % + 70 % * 45/90 = 65 %
        {55, 0.66, true},
        {99, 0.99, false},   // 30 % + 70 % * 89/90 = 99.2 %
        {100, 0.99999, false},  // full: every one
    };
    for (const Case& c : cases) {
        TConnectionLimits limits([&] { return Random; });
        TConnectionLimitSettings s;
        s.StartupsBegin = 10;
        s.StartupsRate = 30;
        s.StartupsFull = 100;
        s.MaxConnections = 1000;
        limits.SetSettings(s);
        Random = 0.99999;
        for (int i = 0; i < c.existing; ++i) ASSERT_TRUE(limits.Admit("10.0.0.1", Now).Ticket);
        Random = c.random;
        auto a = limits.Admit("10.0.0.2", Now);
        EXPECT_EQ(bool(a.Ticket), c.admitted) << c.existing << " existing, random " << c.random;
        if (!c.admitted) {
            EXPECT_EQ(a.Reason, TConnectionRefusal::crStartups);
        }
        EXPECT_EQ(limits.Startups(), size_t(c.existing + (c.admitted ? 1 : 0)));
    }
}

TEST_F(Limits, LoggedInConnectionsLeaveTheStartupsButCountInTheTotal) {
    Configure([](auto& s) {
        s.StartupsBegin = 2;
        s.StartupsFull = 2;
        s.MaxConnections = 4;
    });
    auto t = Fill(2);
    EXPECT_FALSE(L.Admit("10.0.0.9", Now).Ticket);
    for (auto& ticket : t) L.Authenticated(ticket->Id(), Now);
    L.Authenticated(t[0]->Id(), Now);  // twice changes nothing
    EXPECT_EQ(L.Startups(), 0u);
    auto more = Fill(2);
    EXPECT_EQ(L.Connections(), 4u);
    auto a = L.Admit("10.0.0.9", Now);
    EXPECT_FALSE(a.Ticket);
    EXPECT_EQ(a.Reason, TConnectionRefusal::crConnections);
    L.Ended(t[1]->Id(), {}, Now);
    EXPECT_EQ(L.Connections(), 3u);
    EXPECT_EQ(L.Startups(), 2u);
    for (auto& ticket : more) L.Authenticated(ticket->Id(), Now);
    EXPECT_TRUE(L.Admit("10.0.0.9", Now).Ticket);
}

TEST_F(Limits, IdleConnectionsBeforeTheirLoginMakeRoomForNewOnes) {
    Configure([](auto& s) {
        s.StartupsBegin = 3;
        s.StartupsFull = 3;
    });
    auto t = Fill(3);  // accepted together
    // [0] silent, [1] sent something just now, [2] silent and accepted later.
    Now += 500ms;
    t[1]->Received(Now);
    auto fresh = L.Admit("10.0.0.2", Now);
    EXPECT_FALSE(fresh.Ticket) << "silent connections get a moment to speak";
    EXPECT_TRUE(fresh.Evict.empty());

    Now += 600ms;  // [0] and [2] silent for 1.1 s: the oldest (lowest id) goes
    auto second = L.Admit("10.0.0.2", Now);
    ASSERT_TRUE(second.Ticket);
    ASSERT_EQ(second.Evict.size(), 1u);
    EXPECT_EQ(second.Evict[0], t[0]->Id());
    ASSERT_EQ(second.Reports.size(), 1u);
    EXPECT_EQ(second.Reports[0].Evicted, 1);
    EXPECT_EQ(second.Reports[0].Count, 0);
    EXPECT_EQ(second.Reports[0].Address, "10.0.0.1");
    second.Ticket->Received(Now);
    // The evicted one ends without an offence: it was closed for room.
    EXPECT_TRUE(L.Ended(t[0]->Id(), {true, true, false}, Now).empty());
    EXPECT_EQ(L.OffenceWeight("10.0.0.1", Now), 0);

    auto third = L.Admit("10.0.0.3", Now);  // [2] is next
    ASSERT_EQ(third.Evict.size(), 1u);
    EXPECT_EQ(third.Evict[0], t[2]->Id());
    third.Ticket->Received(Now);

    // Now only connections that spoke are left: they go once stalled for 10 s,
    // the one quiet longest first.
    Now += 9s;
    EXPECT_FALSE(L.Admit("10.0.0.4", Now).Ticket);
    Now += 1s + 500ms;
    auto fourth = L.Admit("10.0.0.4", Now);
    ASSERT_EQ(fourth.Evict.size(), 1u);
    EXPECT_EQ(fourth.Evict[0], t[1]->Id());
    // A logged-in connection is never closed to make room.
    L.Authenticated(third.Ticket->Id(), Now);
    L.Authenticated(fourth.Ticket->Id(), Now);
    Now += 1h;
    Configure([](auto& s) { s.MaxConnections = 3; });
    auto fifth = L.Admit("10.0.0.5", Now);
    ASSERT_EQ(fifth.Evict.size(), 1u);
    EXPECT_EQ(fifth.Evict[0], second.Ticket->Id()) << "stalled for an hour";
    fifth.Ticket->Received(Now + 2s);
    auto sixth = L.Admit("10.0.0.6", Now + 2s);
    EXPECT_FALSE(sixth.Ticket);
    EXPECT_EQ(sixth.Reason, TConnectionRefusal::crConnections);
}

TEST_F(Limits, AClientWaitingForTheServerIsNotStalled) {
    Configure([](auto& s) {
        s.StartupsBegin = 2;
        s.StartupsFull = 2;
    });
    auto t = Fill(2, "10.9.0.1");
    t[0]->Received(Now);
    t[1]->Received(Now);
    Now += 20s;
    auto checking = std::make_unique<TConnectionTicket::TBusy>(t[0].get());  // its password check is queued
    auto a = L.Admit("10.9.0.2", Now);
    EXPECT_EQ(a.Evict, (std::vector<uint64_t>{t[1]->Id()}));
    EXPECT_FALSE(L.Admit("10.9.0.3", Now).Ticket) << "only the busy one and a fresh one are left";
    checking.reset();
    EXPECT_EQ(L.Admit("10.9.0.3", Now).Evict, (std::vector<uint64_t>{t[0]->Id()}));
}

TEST_F(Limits, TheAddressHoldingMostPlacesPaysButNeverForItsOwnNewcomers) {
    Configure([](auto& s) { s.MaxConnections = 4; });
    auto flood = Fill(3, "10.7.0.1");
    auto lone = Fill(1, "10.7.0.2");  // accepted at the same time, silent too
    Now += 2s;
    // The flood cannot make room for itself, nor take the place of a smaller
    // share: refused, nothing closed.
    auto own = L.Admit("10.7.0.1", Now);
    EXPECT_FALSE(own.Ticket);
    EXPECT_TRUE(own.Evict.empty());
    // Anyone else takes the place of the flood's oldest connection.
    auto other = L.Admit("10.7.0.3", Now);
    ASSERT_EQ(other.Evict.size(), 1u);
    EXPECT_EQ(other.Evict[0], flood[0]->Id());
    // Also the lone one's own address: it is not the one holding most.
    auto again = L.Admit("10.7.0.2", Now);
    ASSERT_EQ(again.Evict.size(), 1u);
    EXPECT_EQ(again.Evict[0], flood[1]->Id());
}

TEST_F(Limits, PenaltiesDoubleUpToTheLongest) {
    Configure([](auto&) {});
    const int32_t expected[] = {30, 60, 100, 100};
    for (int32_t seconds : expected) {
        int32_t began = 0;
        for (int i = 0; i < 3; ++i) {
            auto t = Fill(1, "10.0.0.7");
            L.LoginRefused(t[0]->Id(), Now, &began);
            L.Ended(t[0]->Id(), {false, true, true}, Now);
            if (i < 2) {
                EXPECT_EQ(began, 0);
            }
        }
        EXPECT_EQ(began, seconds);
        EXPECT_EQ(L.PenaltyLeft("10.0.0.7", Now), seconds);
        auto refused = L.Admit("10.0.0.7", Now + std::chrono::seconds(seconds) - 1ms);
        EXPECT_FALSE(refused.Ticket);
        EXPECT_EQ(refused.Reason, TConnectionRefusal::crPenalty);
        EXPECT_TRUE(L.Admit("10.0.0.8", Now).Ticket) << "other addresses are served";
        Now += std::chrono::seconds(seconds);
        EXPECT_EQ(L.PenaltyLeft("10.0.0.7", Now), 0);
        EXPECT_TRUE(L.Admit("10.0.0.7", Now).Ticket);
    }
    // After a quiet time as long as the longest penalty, the count starts anew.
    Now += 601s;
    int32_t began = 0;
    for (int i = 0; i < 3; ++i) L.Offend("10.0.0.7", TOffence::ofLoginRefused, Now, &began);
    EXPECT_EQ(began, 30);
}

TEST_F(Limits, OffencesWeighByKindAndExpireWithTheWindow) {
    Configure([](auto& s) { s.PenaltyThreshold = 2; });
    struct Case {
        const char* name;
        TConnectionEnd end;
        bool loggedIn;
        int64_t weight;
    } cases[] = {
        {"protocol error", {true, false, false}, false, TConnectionLimits::kOffenceWeight},
        {"left after the key exchange", {false, true, false}, false, TConnectionLimits::kNoLoginWeight},
        {"left before the key exchange", {false, false, false}, false, 0},
        {"refused logins were counted already", {false, true, true}, false, 0},
        {"logged in", {true, true, true}, true, 0},
    };
    for (const Case& c : cases) {
        const std::string address = std::string("10.1.0.") + std::to_string(&c - cases);
        auto t = Fill(1, address);
        if (c.loggedIn) L.Authenticated(t[0]->Id(), Now);
        L.Ended(t[0]->Id(), c.end, Now);
        EXPECT_EQ(L.OffenceWeight(address, Now), c.weight) << c.name;
    }
    // Seven quarter offences stay below two offences; the eighth reaches them.
    int32_t began = 0;
    for (int i = 0; i < 7; ++i) L.Offend("10.2.0.1", TOffence::ofNoLogin, Now, &began);
    EXPECT_EQ(began, 0);
    L.Offend("10.2.0.1", TOffence::ofNoLogin, Now, &began);
    EXPECT_EQ(began, 30);
    // Offences older than the window are forgotten.
    L.Offend("10.2.0.2", TOffence::ofProtocolError, Now, &began);
    Now += 600s;
    L.Offend("10.2.0.2", TOffence::ofProtocolError, Now, &began);
    EXPECT_EQ(began, 0);
    L.Offend("10.2.0.2", TOffence::ofProtocolError, Now + 599s, &began);
    EXPECT_EQ(began, 30);
    // Without a threshold nothing is ever refused.
    Configure([](auto& s) { s.PenaltyThreshold = 0; });
    for (int i = 0; i < 50; ++i) L.Offend("10.2.0.3", TOffence::ofLoginRefused, Now, &began);
    EXPECT_EQ(began, 0);
    EXPECT_TRUE(L.Admit("10.2.0.3", Now).Ticket);
}

TEST_F(Limits, APenaltyClosesTheAddressesConnectionsThatHaveNotLoggedIn) {
    Configure([](auto& s) { s.PenaltyThreshold = 1; });
    auto guesser = Fill(3, "10.0.0.66");
    auto other = Fill(1, "10.0.0.67");
    L.Authenticated(guesser[2]->Id(), Now);
    int32_t began = 0;
    const auto close = L.LoginRefused(guesser[1]->Id(), Now, &began);
    EXPECT_EQ(began, 30);
    EXPECT_EQ(close, (std::vector<uint64_t>{guesser[0]->Id(), guesser[1]->Id()}));
    // They end without further offences; the others are untouched.
    L.Ended(guesser[0]->Id(), {true, true, false}, Now);
    L.Ended(guesser[1]->Id(), {false, true, true}, Now);
    EXPECT_EQ(L.PenaltyLeft("10.0.0.66", Now + 31s), 0) << "no second penalty from the closed ones";
    EXPECT_EQ(L.Connections(), 2u);
}

TEST_F(Limits, PasswordChecksGoCleanAddressesFirst) {
    Configure([](auto&) {});
    // An address that logged in lately goes before one never seen.
    auto known = Fill(1, "10.0.0.9");
    L.Authenticated(known[0]->Id(), Now);
    L.Ended(known[0]->Id(), {}, Now);
    EXPECT_LT(L.Priority("10.0.0.9", Now), L.Priority("10.0.0.1", Now));
    EXPECT_EQ(L.Priority("10.0.0.9", Now + 600s), L.Priority("10.0.0.1", Now)) << "for the window only";
    L.Offend("10.0.0.2", TOffence::ofNoLogin, Now);
    L.Offend("10.0.0.3", TOffence::ofLoginRefused, Now);
    for (int i = 0; i < 3; ++i) L.Offend("10.0.0.4", TOffence::ofLoginRefused, Now);  // refused now
    const int64_t clean = L.Priority("10.0.0.1", Now);
    const int64_t slight = L.Priority("10.0.0.2", Now);
    const int64_t guessing = L.Priority("10.0.0.3", Now);
    const int64_t blocked = L.Priority("10.0.0.4", Now);
    EXPECT_LT(clean, slight);
    EXPECT_LT(slight, guessing);
    EXPECT_LT(guessing, blocked);
    Now += 31s;  // after its penalty the address still goes after those without one
    EXPECT_LT(guessing, L.Priority("10.0.0.4", Now));
}

TEST_F(Limits, TheTableOfAddressesIsBounded) {
    Configure([](auto& s) {
        s.MaxSources = 3;
        s.PenaltyThreshold = 1;
    });
    for (int i = 1; i <= 5; ++i) L.Offend("10.3.0." + std::to_string(i), TOffence::ofLoginRefused, Now);
    EXPECT_EQ(L.TrackedSources(), 3u);
    // The oldest two are forgotten, penalty and all; the newest are kept.
    EXPECT_EQ(L.PenaltyLeft("10.3.0.1", Now), 0);
    EXPECT_EQ(L.PenaltyLeft("10.3.0.2", Now), 0);
    EXPECT_EQ(L.PenaltyLeft("10.3.0.5", Now), 30);
    // Using an address makes it the newest.
    EXPECT_FALSE(L.Admit("10.3.0.3", Now).Ticket);
    L.Offend("10.3.0.6", TOffence::ofLoginRefused, Now);
    EXPECT_EQ(L.PenaltyLeft("10.3.0.3", Now), 30);
    EXPECT_EQ(L.PenaltyLeft("10.3.0.4", Now), 0);
    EXPECT_EQ(L.TrackedSources(), 3u);
}

TEST_F(Limits, RefusalsAreReportedOncePerAddressAndPeriod) {
    Configure([](auto& s) {
        s.StartupsBegin = 1;
        s.StartupsFull = 1;
        s.StalledMs = 100000000;  // the holder keeps its place
    });
    auto holder = Fill(1);
    holder[0]->Received(Now);
    const TLimitTime start = Now;
    std::vector<TRefusalReport> immediate;
    for (int i = 0; i < 100; ++i) {
        auto a = L.Admit("10.4.0.1", start + std::chrono::milliseconds(i * 500));
        EXPECT_FALSE(a.Ticket);
        immediate.insert(immediate.end(), a.Reports.begin(), a.Reports.end());
    }
    ASSERT_EQ(immediate.size(), 1u);
    EXPECT_EQ(immediate[0].Address, "10.4.0.1");
    EXPECT_EQ(immediate[0].Count, 1);
    EXPECT_EQ(immediate[0].PeriodSeconds, 0);
    EXPECT_EQ(immediate[0].Reason, TConnectionRefusal::crStartups);

    EXPECT_EQ(L.NextReportDue(), start + 60s);
    EXPECT_TRUE(L.DueReports(start + 59s).empty());
    auto due = L.DueReports(start + 60s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].Count, 99);
    EXPECT_EQ(due[0].PeriodSeconds, 60);
    EXPECT_EQ(L.NextReportDue(), TLimitTime::max()) << "nothing waits";

    // A flood that goes on is summed up once per period; a quiet period ends
    // the summaries and the next refusal is reported at once again.
    std::vector<TRefusalReport> more = L.Admit("10.4.0.1", start + 61s).Reports;
    EXPECT_TRUE(more.empty());
    due = L.DueReports(start + 120s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].Count, 1);
    EXPECT_TRUE(L.DueReports(start + 180s).empty());
    more = L.Admit("10.4.0.1", start + 181s).Reports;
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].PeriodSeconds, 0);
}

TEST_F(Limits, RefusalsAndClosingsForRoomOfOneAddressShareItsLine) {
    Configure([](auto& s) {
        s.StartupsBegin = 2;
        s.StartupsFull = 2;
        s.SilentGraceMs = 0;
    });
    auto a = Fill(2, "10.8.0.1");
    auto first = L.Admit("10.8.0.2", Now);  // takes the place of a[0]
    ASSERT_EQ(first.Reports.size(), 1u);
    EXPECT_EQ(first.Reports[0].Address, "10.8.0.1");
    EXPECT_EQ(first.Reports[0].Evicted, 1);
    EXPECT_TRUE(L.Admit("10.8.0.1", Now).Reports.empty()) << "refused, counted for the period";
    EXPECT_EQ(L.Admit("10.8.0.3", Now).Evict, (std::vector<uint64_t>{a[1]->Id()}));
    auto due = L.DueReports(Now + 60s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].Address, "10.8.0.1");
    EXPECT_EQ(due[0].Count, 1);
    EXPECT_EQ(due[0].Evicted, 1);
    EXPECT_EQ(due[0].Reason, TConnectionRefusal::crStartups);
}

TEST_F(Limits, AddressesBeyondTheReportBudgetShareOneLine) {
    Configure([](auto& s) {
        s.StartupsBegin = 1;
        s.StartupsFull = 1;
        s.MaxReportedSources = 2;
    });
    auto holder = Fill(1);
    holder[0]->Received(Now);
    size_t immediate = 0;
    for (int round = 0; round < 3; ++round)
        for (int i = 1; i <= 5; ++i) immediate += L.Admit("10.5.0." + std::to_string(i), Now).Reports.size();
    EXPECT_EQ(immediate, 2u);
    auto due = L.DueReports(Now + 60s);
    // Two addresses with their own summary (2 more each) and one line for the other three.
    ASSERT_EQ(due.size(), 3u);
    int others = 0;
    for (const auto& r : due) {
        if (r.Address.empty()) {
            ++others;
            EXPECT_EQ(r.Count, 9);
            EXPECT_EQ(r.Sources, 3);
        } else {
            EXPECT_EQ(r.Count, 2);
        }
    }
    EXPECT_EQ(others, 1);
}

TEST_F(Limits, PenaltyRefusalsCarryTheTimeLeft) {
    Configure([](auto& s) { s.PenaltyThreshold = 1; });
    L.Offend("10.6.0.1", TOffence::ofProtocolError, Now);
    auto a = L.Admit("10.6.0.1", Now + 10s);
    ASSERT_EQ(a.Reports.size(), 1u);
    EXPECT_EQ(a.Reports[0].Reason, TConnectionRefusal::crPenalty);
    EXPECT_EQ(a.Reports[0].PenaltyLeftSeconds, 20);
}

TEST_F(Limits, SettingsOutOfRangeAreMadeSound) {
    TConnectionLimitSettings s;
    s.StartupsBegin = 500;
    s.StartupsFull = 0;
    s.StartupsRate = 300;
    s.MaxConnections = -1;
    s.PenaltySeconds = 100;
    s.PenaltyMaxSeconds = 10;
    L.SetSettings(s);
    const auto got = L.Settings();
    EXPECT_EQ(got.StartupsFull, 1);
    EXPECT_EQ(got.StartupsBegin, 1);
    EXPECT_EQ(got.StartupsRate, 100);
    EXPECT_EQ(got.MaxConnections, 1);
    EXPECT_EQ(got.PenaltyMaxSeconds, 100);
}

// ---- the gate of password checks ------------------------------------------------------

namespace {

bool Eventually(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return cond();
}

}  // namespace

TEST(AuthCheckGate, WaitersGoByPriorityThenArrival) {
    TAuthCheckGate gate(1);
    ASSERT_TRUE(gate.Acquire(0, {}));
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    // Arrival order: 5, 1, 3, 1b (same priority as 1, later).
    const std::pair<int, int64_t> arrivals[] = {{5, 5}, {1, 1}, {3, 3}, {11, 1}};
    for (const auto& [id, priority] : arrivals) {
        const size_t before = gate.Waiting();
        waiters.emplace_back([&, id = id, priority = priority] {
            TAuthCheckGate::TSlot slot(gate, priority, {});
            std::lock_guard l(lock);
            order.push_back(id);
        });
        ASSERT_TRUE(Eventually([&] { return gate.Waiting() == before + 1; }));
    }
    gate.Release();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{1, 11, 3, 5}));
    EXPECT_EQ(gate.Running(), 0);
}

TEST(AuthCheckGate, SeveralSlotsRunTogetherAndCancelledWaitersLeave) {
    TAuthCheckGate gate(2);
    ASSERT_TRUE(gate.Acquire(7, {}));
    ASSERT_TRUE(gate.Acquire(7, {})) << "two slots";
    std::atomic<bool> cancel{false};
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = gate.Acquire(0, [&] { return cancel.load(); }) ? 1 : 0; });
    ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
    cancel = true;
    gate.WakeAll();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(gate.Waiting(), 0u);
    EXPECT_EQ(gate.Running(), 2);
    gate.Release();
    gate.Release();
    EXPECT_GE(TAuthCheckGate::DefaultSlots(), 1);
}

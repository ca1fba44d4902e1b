#include <gtest/gtest.h>

#include <thread>

#include "controller/UConnectionCounter.h"

using namespace pellbox;

TEST(ConnCounter, CountsUpAndDownPerAddress) {
    TConnCounter c;
    EXPECT_EQ(c.TotalConnCount(), 0);
    EXPECT_EQ(c.ClientCount(), 0);
    c.IncConn("10.0.0.5");
    c.IncConn("10.0.0.5");
    c.IncConn("::1");
    EXPECT_EQ(c.ConnCount("10.0.0.5"), 2);
    EXPECT_EQ(c.ClientCount(), 2);
    EXPECT_EQ(c.TotalConnCount(), 3);
    c.DecConn("10.0.0.5");
    EXPECT_EQ(c.ConnCount("10.0.0.5"), 1);
    c.DecConn("10.0.0.5");
    EXPECT_EQ(c.ConnCount("10.0.0.5"), 0);
    EXPECT_EQ(c.ClientCount(), 1);
    c.DecConn("10.0.0.5");  // absent: nothing changes
    c.DecConn("10.0.0.50");
    EXPECT_EQ(c.TotalConnCount(), 1);
    EXPECT_EQ(c.ConnCount("10.0.0.5 "), 0) << "keys compare exactly";
}

TEST(ConnCounter, ListLinesArePaddedAndPluralised) {
    struct Case {
        std::string ip;
        int count;
        std::string line;
    } cases[] = {
        {"10.0.0.5", 1, "  * 10.0.0.5        -> 1 active connection"},
        {"127.0.0.1", 3, "  * 127.0.0.1       -> 3 active connections"},
        {"192.168.100.200", 12, "  * 192.168.100.200 -> 12 active connections"},
        {"2001:db8:85a3::8a2e:370:7334", 1, "  * 2001:db8:85a3::8a2e:370:7334 -> 1 active connection"},
    };
    for (const auto& c : cases) {
        TConnCounter counter;
        for (int i = 0; i < c.count; ++i) counter.IncConn(c.ip);
        std::vector<std::string> sl = {"stale line"};
        counter.GetList(sl);
        ASSERT_EQ(sl.size(), 1u);
        EXPECT_EQ(sl[0], c.line);
    }
    TConnCounter empty;
    std::vector<std::string> sl = {"stale line"};
    empty.GetList(sl);
    EXPECT_TRUE(sl.empty());
}

TEST(ConnCounter, ConcurrentUseKeepsTheTotal) {
    TConnCounter c;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&c, t] {
            std::string ip = "10.0.0." + std::to_string(t % 2);
            std::vector<std::string> sl;
            for (int i = 0; i < 1000; ++i) {
                c.IncConn(ip);
                c.GetList(sl);
                c.DecConn(ip);
            }
            c.IncConn(ip);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(c.TotalConnCount(), 4);
    EXPECT_EQ(c.ClientCount(), 2);
}

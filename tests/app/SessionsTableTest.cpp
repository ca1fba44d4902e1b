// The toolkit-free sessions view: the texts of a row, rates measured between
// refreshes about a second apart, rows that come and go, the Disconnect
// request; and what a user gives out to clients (port, addresses, the host
// key's fingerprint).
// test-platform: posix

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <ctime>

#include "app/ConnectInfo.h"
#include "app/HostAddresses.h"
#include "app/SessionsTable.h"
#include "common/TempDir.h"
#include "config/ConfObj.h"
#include "controller/UConnectionCounter.h"
#include "controller/USrvDM.h"
#include "server/SimpleSFTPServerEx.h"
#include "ssh/keys/SSHKeyStorage.h"
#include "ssh/keys/SSHKeys.h"

using namespace pellbox;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(SessionsTable, Texts) {
    struct Case {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},           {1, "1 B"},
        {1023, "1023 B"},     {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},   {10 * 1024, "10.0 KiB"},
        {1023 * 1024, "1023 KiB"}, {5 * 1024 * 1024 + 300 * 1024, "5.29 MiB"},
        {int64_t(3) << 30, "3.00 GiB"}, {int64_t(2) << 40, "2.00 TiB"},
        {int64_t(5000) << 50, "5000 PiB"},
    };
    for (const Case& c : cases) EXPECT_EQ(TSessionsTable::BytesText(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(TSessionsTable::RateText(0), "0 B/s");
    EXPECT_EQ(TSessionsTable::RateText(2.5 * 1024 * 1024), "2.50 MiB/s");

    // The time of day of today's connections; the date as well for older ones.
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    EXPECT_EQ(TSessionsTable::SinceText(now, now), expected);
    const std::string older = TSessionsTable::SinceText(now - 48h, now);
    EXPECT_EQ(older.size(), 19u) << older;
    EXPECT_EQ(older[4], '-');
    EXPECT_EQ(older.substr(11), TSessionsTable::SinceText(now - 48h, now - 48h));

    const char* titles[] = {"Client", "User", "Since", "SFTP", "Up", "Down", "Current file", "Rate"};
    for (int c = 0; c < TSessionsTable::kColumnCount; ++c) EXPECT_STREQ(TSessionsTable::ColumnTitle(c), titles[c]);
}

TEST(SessionsTable, RowsAndRates) {
    TSessionMonitor monitor;
    TSessionsTable table(monitor);
    const Steady::time_point t0{};
    table.Refresh(t0);
    EXPECT_TRUE(table.Rows().empty());

    monitor.ConnectionStarted(4, "192.0.2.4", 40004);
    monitor.ConnectionStarted(5, "2001:db8::5", 40005);
    monitor.LoggedIn(5, "anna");
    auto up = monitor.Activity(5);
    int session = 0;
    up->SftpSessionOpened(&session);
    up->FileOpened(&session, "/srv/big.iso", "/big.iso");
    table.Refresh(t0);
    ASSERT_EQ(table.Rows().size(), 2u);
    const TSessionsRow& waiting = table.Rows()[0];
    EXPECT_EQ(waiting.ID, 4u);
    EXPECT_EQ(waiting.Client, "192.0.2.4:40004");
    EXPECT_EQ(waiting.User, "(logging in)");
    EXPECT_EQ(waiting.Sftp, "0");
    EXPECT_EQ(waiting.Up, "0 B");
    EXPECT_EQ(waiting.File, "");
    EXPECT_EQ(waiting.Rate, "") << "no file, no rate";
    EXPECT_EQ(table.Rows()[1].Client, "[2001:db8::5]:40005");
    EXPECT_EQ(table.Rows()[1].User, "anna");
    EXPECT_EQ(table.Rows()[1].Sftp, "1");
    EXPECT_EQ(table.Rows()[1].File, "/big.iso");
    EXPECT_EQ(table.Rows()[1].Rate, "0 B/s") << "nothing measured yet";
    EXPECT_EQ(TSessionsTable::CellText(table.Rows()[1], TSessionsTable::colFile), "/big.iso");

    // 3 MiB up in 1.5 s; a refresh sooner than the rate interval keeps the
    // last figure while the bytes already show.
    up->AddUp(3 << 20);
    table.Refresh(t0 + 1500ms);
    EXPECT_EQ(table.Find(5)->Rate, "up 2.00 MiB/s");
    EXPECT_EQ(table.Find(5)->Up, "3.00 MiB");
    up->AddUp(1 << 20);
    table.Refresh(t0 + 1600ms);
    EXPECT_EQ(table.Find(5)->Up, "4.00 MiB");
    EXPECT_EQ(table.Find(5)->Rate, "up 2.00 MiB/s");
    // The next second: the 1 MiB since the last measurement, and 512 KiB down.
    up->AddDown(512 << 10);
    table.Refresh(t0 + 2500ms);
    EXPECT_EQ(table.Find(5)->Rate, "up 1.00 MiB/s, down 512 KiB/s");
    EXPECT_EQ(table.Find(5)->Down, "512 KiB");
    // A file that rests shows 0 B/s.
    table.Refresh(t0 + 3500ms);
    EXPECT_EQ(table.Find(5)->Rate, "0 B/s");

    // A connection that ends leaves; a new one with a new number starts measuring afresh.
    monitor.ConnectionEnded(4);
    table.Refresh(t0 + 3600ms);
    ASSERT_EQ(table.Rows().size(), 1u);
    EXPECT_EQ(table.Find(4), nullptr);
    EXPECT_NE(table.Find(5), nullptr);
}

TEST(SessionsTable, DisconnectGoesToTheMonitorsAction) {
    TSessionMonitor monitor;
    TSessionsTable table(monitor);
    std::vector<uint64_t> asked;
    monitor.SetDisconnectAction([&](const TConnectionSnapshot& row) {
        asked.push_back(row.ID);
        return true;
    });
    monitor.ConnectionStarted(8, "127.0.0.1", 1);
    EXPECT_TRUE(table.Disconnect(8));
    EXPECT_FALSE(table.Disconnect(9));
    EXPECT_EQ(asked, std::vector<uint64_t>{8});
}

TEST(ConnectInfo, ReachableAddressesOfTheServedFamiliesLoopbackLast) {
    const std::vector<THostAddress> machine = {
        {"127.0.0.1", false, true},   {"::1", true, true},
        {"192.0.2.10", false, false}, {"fe80::1%eth0", true, false},
        {"2001:db8::10", true, false}, {"10.0.0.3", false, false},
        {"192.0.2.10", false, false},  // a second interface with the same address
    };
    EXPECT_EQ(ReachableAddresses(machine, false), (std::vector<std::string>{"192.0.2.10", "10.0.0.3", "127.0.0.1"}));
    EXPECT_EQ(ReachableAddresses(machine, true),
              (std::vector<std::string>{"192.0.2.10", "fe80::1%eth0", "2001:db8::10", "10.0.0.3", "127.0.0.1", "::1"}));
    EXPECT_EQ(AddressListText({"192.0.2.10", "127.0.0.1"}), "192.0.2.10, 127.0.0.1");
    EXPECT_EQ(AddressListText({}), "no network address found");
}

TEST(ConnectInfo, MachineAddressesHoldTheLoopbackInterface) {
    const std::vector<THostAddress> all = MachineAddresses();
    bool loopback = false;
    for (const THostAddress& a : all) {
        if (a.Text == "127.0.0.1") {
            EXPECT_TRUE(a.Loopback);
            EXPECT_FALSE(a.IPv6);
            loopback = true;
        }
        // Every address is numeric text of its family.
        std::string text = a.Text.substr(0, a.Text.find('%'));
        unsigned char buffer[16];
        EXPECT_EQ(::inet_pton(a.IPv6 ? AF_INET6 : AF_INET, text.c_str(), buffer), 1) << a.Text;
    }
    EXPECT_TRUE(loopback);
}

TEST(ConnectInfo, ConsoleLinesAndTheDataModulesKey) {
    test::TempDir dir;
    TuSrvConf settings(dir / "config.json");
    {
        // A small stored key: generating the program's own size is slow here.
        TSSHKey key;
        std::string text;
        ASSERT_EQ(key.Generate(0, 1024), 0);
        ASSERT_EQ(key.SavePrivateKeyText(text, ""), 0);
        settings.SetServerKey(text);
    }
    TConnCounter counter;
    TSrvDM dm(settings, counter, nullptr);
    const TConnectInfo info = CurrentConnectInfo(dm, 2222);
    EXPECT_EQ(info.Port, 2222);
    EXPECT_EQ(info.Fingerprint, dm.Keys().Keys(0)->FingerprintSHA256String());
    ASSERT_FALSE(info.Addresses.empty());
    EXPECT_EQ(info.Addresses.back(), "127.0.0.1");
    for (const std::string& a : info.Addresses) EXPECT_EQ(a.find(':'), std::string::npos) << "IPv4 only: " << a;

    TConnectInfo given;
    given.Port = 2222;
    given.Addresses = {"192.0.2.10", "127.0.0.1"};
    given.Fingerprint = "SHA256:abc";
    EXPECT_EQ(ConnectInfoLines(given), (std::vector<std::string>{
                                           "# Clients connect to port 2222 at 192.0.2.10, 127.0.0.1",
                                           "# The server key as clients show it: SHA256:abc",
                                       }));
    given.Fingerprint.clear();
    EXPECT_EQ(ConnectInfoLines(given).size(), 1u);
}

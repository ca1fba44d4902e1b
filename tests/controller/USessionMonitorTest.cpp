// The sessions monitor: connections from their key exchange to their close,
// logins, SFTP sessions, open files and bytes, the change notifications a view
// gets, and the Disconnect request; then the data module's SFTP handlers
// feeding it from a real engine with the bridge attached.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/TempDir.h"
#include "config/ConfObj.h"
#include "controller/UConnectionCounter.h"
#include "controller/USessionMonitor.h"
#include "controller/USrvDM.h"
#include "server/SftpBridgeTestHarness.h"

using namespace pellbox;
using namespace pellbox::test;
namespace pkt = pellbox::sftptest::pkt;

namespace {

class CountingObserver : public ISessionsObserver {
public:
    void SessionsChanged() override { ++Calls; }
    std::atomic<int> Calls{0};
};

}  // namespace

TEST(SessionMonitor, ConnectionsFromKeyExchangeToClose) {
    TSessionMonitor monitor;
    EXPECT_TRUE(monitor.Snapshot().empty());
    const auto before = std::chrono::system_clock::now();
    monitor.ConnectionStarted(7, "192.0.2.7", 50312);
    monitor.ConnectionStarted(9, "2001:db8::9", 40000);
    // A re-keying connection starts no second row and keeps its time.
    const auto first = monitor.Snapshot();
    monitor.ConnectionStarted(7, "192.0.2.7", 50312);
    auto rows = monitor.Snapshot();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows, first);
    EXPECT_EQ(rows[0].ID, 7u);
    EXPECT_EQ(rows[0].Address, "192.0.2.7");
    EXPECT_EQ(rows[0].Port, 50312);
    EXPECT_EQ(rows[0].User, "");
    EXPECT_GE(rows[0].Since, before);
    EXPECT_LE(rows[0].Since, std::chrono::system_clock::now());
    EXPECT_EQ(rows[1].ID, 9u);

    monitor.LoggedIn(9, "anna");
    monitor.LoggedIn(12, "nobody");  // unknown: nothing happens
    rows = monitor.Snapshot();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].User, "anna");

    monitor.ConnectionEnded(7);
    monitor.ConnectionEnded(7);
    rows = monitor.Snapshot();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ID, 9u);
    EXPECT_EQ(monitor.Activity(7), nullptr);
    EXPECT_NE(monitor.Activity(9), nullptr);
}

TEST(SessionMonitor, SftpSessionsFilesAndBytes) {
    TSessionMonitor monitor;
    monitor.ConnectionStarted(1, "127.0.0.1", 1000);
    auto activity = monitor.Activity(1);
    ASSERT_NE(activity, nullptr);
    int a = 0, b = 0;  // two SFTP sessions, told apart by their addresses
    activity->SftpSessionOpened(&a);
    activity->SftpSessionOpened(&b);
    activity->FileOpened(&a, "/srv/x.bin", "/x.bin");
    activity->AddUp(100);
    activity->FileOpened(&b, "/srv/y.bin", "/y.bin");
    activity->AddDown(7);
    activity->AddDown(8);
    auto row = monitor.Snapshot().at(0);
    EXPECT_EQ(row.SftpSessions, 2);
    EXPECT_EQ(row.BytesUp, 100);
    EXPECT_EQ(row.BytesDown, 15);
    EXPECT_EQ(row.CurrentFile, "/y.bin") << "the newest open file";

    // Closing the newest shows the one still open; a close of another
    // session's name or of a name never opened changes nothing.
    activity->FileClosed(&a, "/srv/y.bin");
    EXPECT_EQ(monitor.Snapshot().at(0).CurrentFile, "/y.bin");
    activity->FileClosed(&b, "/srv/y.bin");
    EXPECT_EQ(monitor.Snapshot().at(0).CurrentFile, "/x.bin");
    // A session's end forgets the files it left open.
    activity->SftpSessionClosed(&a);
    row = monitor.Snapshot().at(0);
    EXPECT_EQ(row.SftpSessions, 1);
    EXPECT_EQ(row.CurrentFile, "");
    EXPECT_EQ(row.BytesUp, 100) << "the connection's bytes stay";

    // The record outlives the row for the SFTP sessions still holding it.
    monitor.ConnectionEnded(1);
    activity->AddUp(1);
    activity->SftpSessionClosed(&b);
    EXPECT_TRUE(monitor.Snapshot().empty());
}

TEST(SessionMonitor, LongNamesAreCutBetweenCharacters) {
    TSessionMonitor monitor;
    monitor.ConnectionStarted(1, "127.0.0.1", 1);
    // Paths keep their end (the file's own name), user names their beginning;
    // a cut never splits a character ("é" is two bytes).
    std::string path = "/";
    while (path.size() < 600) path += "é";
    path += "/name.txt";
    std::string user = "u";
    while (user.size() < 600) user += "é";
    monitor.LoggedIn(1, user);
    int session = 0;
    monitor.Activity(1)->FileOpened(&session, "local", path);
    const auto row = monitor.Snapshot().at(0);
    const size_t limit = TConnectionActivity::kMaxShownName;
    EXPECT_LE(row.CurrentFile.size(), limit);
    EXPECT_EQ(row.CurrentFile.substr(0, 3), "...");
    EXPECT_EQ(row.CurrentFile.substr(row.CurrentFile.size() - 9), "/name.txt");
    EXPECT_EQ(row.CurrentFile.substr(3, 2), "é");
    EXPECT_LE(row.User.size(), limit);
    EXPECT_EQ(row.User.substr(row.User.size() - 5), "é...");
}

TEST(SessionMonitor, ObserverIsToldOnceUntilTheViewLooks) {
    TSessionMonitor monitor;
    CountingObserver observer;
    monitor.SetObserver(&observer);
    monitor.ConnectionStarted(1, "127.0.0.1", 1);
    monitor.LoggedIn(1, "anna");
    int session = 0;
    monitor.Activity(1)->SftpSessionOpened(&session);
    EXPECT_EQ(observer.Calls, 1) << "a burst of changes is one refresh";
    monitor.Snapshot();
    monitor.Activity(1)->FileOpened(&session, "l", "/f");
    EXPECT_EQ(observer.Calls, 2);
    monitor.Snapshot();
    // Bytes are read once a second, never announced.
    monitor.Activity(1)->AddUp(5);
    monitor.Activity(1)->AddDown(5);
    EXPECT_EQ(observer.Calls, 2);
    monitor.Activity(1)->FileClosed(&session, "l");
    monitor.Snapshot();
    monitor.Activity(1)->SftpSessionClosed(&session);
    monitor.Snapshot();
    monitor.ConnectionEnded(1);
    EXPECT_EQ(observer.Calls, 5);

    // Once removed, the observer is never called again.
    monitor.Snapshot();
    monitor.SetObserver(nullptr);
    monitor.ConnectionStarted(2, "127.0.0.1", 2);
    EXPECT_EQ(observer.Calls, 5);
}

TEST(SessionMonitor, ObserverRemovalWaitsForARunningCall) {
    // Server threads report while the view goes away: after SetObserver(nullptr)
    // returns, no call is running or follows.
    TSessionMonitor monitor;
    struct Slow : ISessionsObserver {
        void SessionsChanged() override {
            Inside = true;
            while (!Release) std::this_thread::yield();
            Inside = false;
        }
        std::atomic<bool> Inside{false}, Release{false};
    } observer;
    monitor.SetObserver(&observer);
    std::thread reporter([&] { monitor.ConnectionStarted(1, "127.0.0.1", 1); });
    while (!observer.Inside) std::this_thread::yield();
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        monitor.SetObserver(nullptr);
        removed = true;
    });
    // The removal cannot finish while the call runs.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(removed);
        std::this_thread::yield();
    }
    observer.Release = true;
    remover.join();
    reporter.join();
    EXPECT_TRUE(removed);
    EXPECT_FALSE(observer.Inside);
}

TEST(SessionMonitor, DisconnectRunsTheActionWithTheRowOutsideTheLock) {
    TSessionMonitor monitor;
    EXPECT_FALSE(monitor.Disconnect(1)) << "no action yet";
    std::vector<TConnectionSnapshot> asked;
    monitor.SetDisconnectAction([&](const TConnectionSnapshot& row) {
        asked.push_back(row);
        // The action may read the monitor (the data module's does not, but it
        // must not deadlock if it did).
        EXPECT_EQ(monitor.Snapshot().size(), 1u);
        return true;
    });
    EXPECT_FALSE(monitor.Disconnect(1)) << "an unknown connection";
    monitor.ConnectionStarted(1, "192.0.2.1", 22222);
    monitor.LoggedIn(1, "anna");
    EXPECT_TRUE(monitor.Disconnect(1));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].ID, 1u);
    EXPECT_EQ(asked[0].User, "anna");
    EXPECT_EQ(asked[0].Port, 22222);
    monitor.ConnectionEnded(1);
    EXPECT_FALSE(monitor.Disconnect(1));
    EXPECT_EQ(asked.size(), 1u);
}

TEST(SessionMonitor, AddressAndPort) {
    EXPECT_EQ(AddressAndPort("192.0.2.7", 50312), "192.0.2.7:50312");
    EXPECT_EQ(AddressAndPort("2001:db8::7", 22), "[2001:db8::7]:22");
}

TEST(SessionMonitor, ManyThreadsReportWhileAViewReads) {
    TSessionMonitor monitor;
    CountingObserver observer;
    monitor.SetObserver(&observer);
    constexpr int kThreads = 4, kRounds = 2000;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const uint64_t id = uint64_t(t) + 1;
            monitor.ConnectionStarted(id, "127.0.0.1", t);
            auto activity = monitor.Activity(id);
            int session = 0;
            activity->SftpSessionOpened(&session);
            for (int i = 0; i < kRounds; ++i) {
                activity->FileOpened(&session, "l", "/f");
                activity->AddUp(1);
                activity->AddDown(2);
                activity->FileClosed(&session, "l");
            }
            activity->SftpSessionClosed(&session);
        });
    }
    std::thread view([&] {
        while (!done) monitor.Snapshot();
    });
    for (auto& t : threads) t.join();
    done = true;
    view.join();
    const auto rows = monitor.Snapshot();
    ASSERT_EQ(rows.size(), size_t(kThreads));
    for (const auto& row : rows) {
        EXPECT_EQ(row.BytesUp, kRounds);
        EXPECT_EQ(row.BytesDown, 2 * kRounds);
        EXPECT_EQ(row.SftpSessions, 0);
        EXPECT_EQ(row.CurrentFile, "");
    }
    monitor.SetObserver(nullptr);
}

// ---- The data module's handlers feed it -------------------------------------------------

namespace {

// The data module without a log, and SFTP channels of its component on one
// session whose connection the monitor knows (as after its key exchange).
class SessionsFeed : public ::testing::Test {
protected:
    SessionsFeed() : Settings(Dir / "config.json"), Module(Settings, Counter, nullptr), Bridge(&Module.Srv()) {
        Module.Sessions().ConnectionStarted(Bridge.Session->ConnectionID(), "127.0.0.1", 40001);
    }
    TConnectionSnapshot Row() {
        auto rows = Module.Sessions().Snapshot();
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? TConnectionSnapshot{} : rows[0];
    }

    TempDir Dir;
    TuSrvConf Settings;
    TConnCounter Counter;
    TSrvDM Module;
    TBridgeFixture Bridge;
};

}  // namespace

TEST_F(SessionsFeed, SessionsFilesAndBytesOfRealRequests) {
    const std::string content(70000, 'd');
    Bridge.Put("down.bin", content);
    auto& ch = Bridge.NewChannel(3);
    EXPECT_EQ(Row().SftpSessions, 1);

    // A download: the file shows while it is open, under the client's path.
    auto h = ch.OpenRead("/down.bin");
    ASSERT_EQ(h.Type, pkt::Handle);
    EXPECT_EQ(Row().CurrentFile, "/down.bin");
    auto r = ch.Client.Read(h.Handle, 0, 32768);
    ASSERT_EQ(r.Type, pkt::Data);
    EXPECT_EQ(Row().BytesDown, 32768);
    EXPECT_EQ(ch.ReadAll(h.Handle), content);
    EXPECT_EQ(Row().BytesDown, 32768 + 70000);
    EXPECT_TRUE(ch.Client.Close(h.Handle).Ok());
    EXPECT_EQ(Row().CurrentFile, "");

    // An upload on a second channel, while a file of the first stays open.
    auto kept = ch.OpenRead("/down.bin");
    ASSERT_EQ(kept.Type, pkt::Handle);
    auto& up = Bridge.NewChannel(6);
    EXPECT_EQ(Row().SftpSessions, 2);
    auto w = up.OpenWrite("/up.bin");
    ASSERT_EQ(w.Type, pkt::Handle);
    EXPECT_EQ(Row().CurrentFile, "/up.bin");
    EXPECT_TRUE(up.Client.Write(w.Handle, 0, Bytes("12345")).Ok());
    EXPECT_EQ(Row().BytesUp, 5);
    // A refused open shows nothing.
    EXPECT_NE(up.OpenRead("/missing").Type, pkt::Handle);
    EXPECT_EQ(Row().CurrentFile, "/up.bin");
    EXPECT_TRUE(up.Client.Close(w.Handle).Ok());
    EXPECT_EQ(Row().CurrentFile, "/down.bin");

    // The end of the first channel forgets its open file; the bytes stay.
    ch.End();
    auto row = Row();
    EXPECT_EQ(row.SftpSessions, 1);
    EXPECT_EQ(row.CurrentFile, "");
    EXPECT_EQ(row.BytesUp, 5);
    EXPECT_EQ(row.BytesDown, 32768 + 70000);
    up.End();
    EXPECT_EQ(Row().SftpSessions, 0);
}

TEST_F(SessionsFeed, ClientPathsAreShownWithControlCharactersEscaped) {
    auto& ch = Bridge.NewChannel(3);
    // DEL and a C1 control are names every file system takes; a line feed is
    // one that Windows refuses (then there is no row to show).
    const struct {
        std::string Name, Shown;
        bool Everywhere;
    } cases[] = {{"/a\x7F" "b.txt", "/a\\x7Fb.txt", true},
                 {"/c\xC2\x85" "d.txt", "/c\\u0085d.txt", true},
                 {"/a\nb.txt", "/a\\x0Ab.txt", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Shown);
        auto w = ch.OpenWrite(c.Name);
        if (!c.Everywhere && w.Type != pkt::Handle) continue;
        ASSERT_EQ(w.Type, pkt::Handle);
        EXPECT_EQ(Row().CurrentFile, c.Shown);
        EXPECT_TRUE(ch.Client.Close(w.Handle).Ok());
    }
}

TEST_F(SessionsFeed, AChannelOfAnUnknownConnectionIsNotWatched) {
    Module.Sessions().ConnectionEnded(Bridge.Session->ConnectionID());
    auto& ch = Bridge.NewChannel(3);
    auto w = ch.OpenWrite("/x");
    ASSERT_EQ(w.Type, pkt::Handle);
    EXPECT_TRUE(ch.Client.Write(w.Handle, 0, Bytes("abc")).Ok());
    EXPECT_TRUE(ch.Client.Close(w.Handle).Ok());
    EXPECT_TRUE(Module.Sessions().Snapshot().empty());
}

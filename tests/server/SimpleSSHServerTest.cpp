// test-platform: posix
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "server/SimpleSFTPServerEx.h"
#include "ssh/SSHHandlers.h"
#include "ssh/keys/SSHKeyStorage.h"
#include "ssh/keys/SSHKeys.h"

using namespace pellbox;
using namespace std::chrono_literals;

namespace {

// Waits (polling) until cond holds or about five seconds passed.
bool Eventually(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

int ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

int Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

// One RSA key shared by the tests (generation is slow under the sanitizers).
TSSHMemoryKeyStorage& SharedKeys() {
    static TSSHMemoryKeyStorage keys;
    static std::once_flag once;
    std::call_once(once, [] {
        TSSHKey key;
        ASSERT_EQ(key.Generate(0, 1024), 0);
        keys.Add(&key);
    });
    return keys;
}

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Server = std::make_unique<TSimpleSFTPServerEx>();
        Server->SetHost("127.0.0.1");
        Server->SetPort(0);
        Server->SetSoftwareName("Quorvex_me_Pellbox-2.0");
        Server->SetKeyStorage(&SharedKeys());
        Server->OnCloseConnection = [this](TSimpleSSHServer::TSession& s) {
            std::lock_guard lock(Lock);
            Closed.push_back(s.RemoteAddress());
        };
        Server->OnListenFailed = [this](TSimpleSSHServer&, const std::string& address, int port, int code,
                                        const std::string& reason) {
            std::lock_guard lock(Lock);
            Failures.push_back(address + ":" + std::to_string(port) + " " + std::to_string(code) + " " + reason);
        };
    }
    // Sessions end (and raise their events) before the recorded lists go away.
    void TearDown() override { Server.reset(); }
    int StartListening() {
        Server->SetActive(true);
        EXPECT_TRUE(Eventually([&] { return Server->ListeningPort() > 0; }));
        return Server->ListeningPort();
    }
    size_t ClosedCount() {
        std::lock_guard lock(Lock);
        return Closed.size();
    }

    std::unique_ptr<TSimpleSFTPServerEx> Server;
    std::mutex Lock;
    std::vector<std::string> Closed;
    std::vector<std::string> Failures;
};

}  // namespace

TEST(SimpleSFTPServerEx, DefaultsOfTheComponent) {
    TSimpleSFTPServerEx s;
    EXPECT_FALSE(s.Active());
    EXPECT_FALSE(s.AllowShell());
    EXPECT_FALSE(s.AllowCommand());
    EXPECT_FALSE(s.AllowClientForwarding());
    EXPECT_FALSE(s.AllowServerForwarding());
    EXPECT_FALSE(s.ForceCompression());
    EXPECT_EQ(s.Host(), "0.0.0.0");
    EXPECT_EQ(s.Port(), 22);
    EXPECT_EQ(s.DataPortRangeFrom(), 0);
    EXPECT_EQ(s.DataPortRangeTo(), 0);
    EXPECT_FALSE(s.UseIPv6());
    EXPECT_EQ(s.SessionTimeout(), 0);
    EXPECT_EQ(s.KeyStorage(), nullptr);
    EXPECT_EQ(s.SSHAuthOrder(), TSSHServerAuthOrder::aoDefault);
    EXPECT_EQ(s.SoftwareName(), "");
    EXPECT_EQ(s.CompressionLevel(), 9);
    EXPECT_EQ(s.AuthenticationTypes(), 30);
    EXPECT_TRUE(s.CloseIfNoActiveTunnels());
    EXPECT_FALSE(s.UseUTF8());
    EXPECT_EQ(s.CryptoProviderManager(), nullptr);
    EXPECT_TRUE(s.AllowSftp());
    EXPECT_FALSE(s.ReadOnly());
    EXPECT_EQ(s.SFTPBaseDir(), "");
    EXPECT_EQ(s.Versions(), kAllSFTPVersions);
    EXPECT_EQ(s.DefaultOwnerUsername(), "user");
    EXPECT_EQ(s.DefaultOwnerGroup(), "group");
    EXPECT_EQ(s.Users().Count(), 0u);

    TSimpleSSHServer base;
    EXPECT_TRUE(base.AllowShell());
    EXPECT_TRUE(base.AllowCommand());
}

TEST(SSHUsers, NamesIgnoreAsciiCaseAndPasswordsMustMatch) {
    TSSHUsers users;
    EXPECT_FALSE(users.CheckPassword("anna", "x"));
    users.Add({"Anna", "pw", "/srv/anna"});
    TSSHUser found;
    ASSERT_TRUE(users.Find("aNNA", found));
    EXPECT_EQ(found.HomeDir, "/srv/anna");
    EXPECT_TRUE(users.CheckPassword("ANNA", "pw"));
    EXPECT_FALSE(users.CheckPassword("anna", "PW"));
    EXPECT_FALSE(users.CheckPassword("anna", "pw "));
    EXPECT_FALSE(users.CheckPassword("bob", "pw"));
}

TEST_F(ServerFixture, SendsItsIdentificationLine) {
    const int port = StartListening();
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadLine(fd), "SSH-2.0-Quorvex_me_Pellbox\r\n");
    ::close(fd);
    EXPECT_TRUE(Eventually([&] { return ClosedCount() == 1 && Server->ConnectionCount() == 0; }));
}

TEST_F(ServerFixture, BuiltInSoftwareNameWhenNoneIsSet) {
    Server->SetSoftwareName("");
    const int port = StartListening();
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadLine(fd), "SSH-2.0-Pellbox_SSH\r\n");
    ::close(fd);
}

TEST_F(ServerFixture, ClientThatSendsNothingAndLeavesEndsItsSession) {
    const int port = StartListening();
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Eventually([&] { return Server->ConnectionCount() == 1; }));
    ::close(fd);
    EXPECT_TRUE(Eventually([&] { return Server->ConnectionCount() == 0; }));
    std::lock_guard lock(Lock);
    EXPECT_EQ(Closed, std::vector<std::string>{"127.0.0.1"});
}

TEST_F(ServerFixture, TenConsecutiveConnectionsLeaveNoThreadBehind) {
    const int port = StartListening();
    const int baseline = ThreadCount();
    for (int i = 0; i < 10; ++i) {
        int fd = Connect(port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ReadLine(fd).rfind("SSH-2.0-", 0), 0u);
        ::close(fd);
        EXPECT_TRUE(Eventually([&] { return ClosedCount() == size_t(i + 1); }));
    }
    EXPECT_TRUE(Eventually([&] { return Server->ConnectionCount() == 0; }));
    // Finished sessions are joined and freed by the listener.
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == baseline; })) << ThreadCount() << " vs " << baseline;
}

TEST_F(ServerFixture, TakenPortIsReportedAndTheComponentStaysActive) {
    const int port = StartListening();
    TSimpleSFTPServerEx second;
    second.SetHost("127.0.0.1");
    second.SetPort(port);
    second.SetKeyStorage(&SharedKeys());
    std::vector<std::string> failures;
    std::mutex lock;
    second.OnListenFailed = [&](TSimpleSSHServer&, const std::string& address, int p, int code,
                                const std::string& reason) {
        std::lock_guard g(lock);
        failures.push_back(address + ":" + std::to_string(p) + " " + std::to_string(code) + " " + reason);
    };
    second.SetActive(true);
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard g(lock);
        return !failures.empty();
    }));
    EXPECT_TRUE(second.Active());
    EXPECT_EQ(second.ListeningPort(), 0);
    std::lock_guard g(lock);
    EXPECT_EQ(failures, std::vector<std::string>{"127.0.0.1:" + std::to_string(port) + " 10048 Address already in use"});
    second.SetActive(false);
    EXPECT_FALSE(second.Active());
}

TEST_F(ServerFixture, InvalidHostIsReported) {
    Server->SetHost("no-such-host.invalid");
    Server->SetPort(2222);
    Server->SetActive(true);
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard lock(Lock);
        return !Failures.empty();
    }));
    std::lock_guard lock(Lock);
    EXPECT_EQ(Failures[0], "no-such-host.invalid:2222 96260 Invalid address");
}

TEST_F(ServerFixture, KeyStorageCannotChangeWhileActive) {
    StartListening();
    try {
        Server->SetKeyStorage(nullptr);
        ADD_FAILURE() << "no error";
    } catch (const EPellboxError& e) {
        EXPECT_STREQ(e.what(), "Can not change KeyStorage on active server");
    }
    EXPECT_EQ(Server->KeyStorage(), &SharedKeys());
    Server->SetActive(false);
    Server->SetKeyStorage(nullptr);
    EXPECT_EQ(Server->KeyStorage(), nullptr);
}

TEST(SimpleSSHServerKeys, EmptyStorageGetsOneFallbackDSAKeyThatIsReused) {
    TSimpleSFTPServerEx s;
    TSSHMemoryKeyStorage empty;
    s.SetKeyStorage(&empty);
    s.SetHost("127.0.0.1");
    s.SetPort(0);
    s.SetActive(true);
    TSSHCustomKeyStorage* fallback = s.SessionKeyStorage();
    ASSERT_NE(fallback, nullptr);
    ASSERT_NE(fallback, &empty);
    ASSERT_EQ(fallback->Count(), 1);
    EXPECT_EQ(fallback->Keys(0)->Algorithm(), 1);
    EXPECT_EQ(fallback->Keys(0)->Bits(), 1024);
    const std::string fingerprint = fallback->Keys(0)->FingerprintSHA1String();
    s.SetActive(false);
    s.SetActive(true);
    EXPECT_EQ(s.SessionKeyStorage(), fallback);
    EXPECT_EQ(s.SessionKeyStorage()->Keys(0)->FingerprintSHA1String(), fingerprint);
}

TEST_F(ServerFixture, StorageWithAKeyIsUsedAsItIs) {
    StartListening();
    EXPECT_EQ(Server->SessionKeyStorage(), &SharedKeys());
}

TEST_F(ServerFixture, DisconnectEndsOneConnectionWithAGoodbye) {
    // Numbers count the accepted connections from 1; the second is asked to
    // end from another thread and says why, the first stays.
    const int port = StartListening();
    int kept = Connect(port);
    ASSERT_GE(kept, 0);
    EXPECT_EQ(ReadLine(kept).rfind("SSH-2.0-", 0), 0u);
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadLine(fd).rfind("SSH-2.0-", 0), 0u);
    const std::string hello = "SSH-2.0-DisconnectTest\r\n";
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), 0), ssize_t(hello.size()));
    EXPECT_FALSE(Server->DisconnectConnection(3)) << "no such connection";
    bool asked = false;
    std::thread other([&] { asked = Server->DisconnectConnection(2); });
    other.join();
    EXPECT_TRUE(asked);

    // Everything up to the end: the server's KEXINIT, then SSH_MSG_DISCONNECT
    // with reason 11 (by application) and the text, in clear packets.
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) bytes.append(buffer, size_t(n));
    ::close(fd);
    bool disconnect = false;
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
               uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
    };
    for (size_t at = 0; at + 6 <= bytes.size();) {
        const uint32_t length = u32(at);
        ASSERT_LE(at + 4 + length, bytes.size());
        const size_t payload = at + 5;
        if (uint8_t(bytes[payload]) == 1) {
            EXPECT_EQ(u32(payload + 1), 11u);
            const uint32_t textLength = u32(payload + 5);
            EXPECT_EQ(bytes.substr(payload + 9, textLength), "Disconnected by the server");
            disconnect = true;
        }
        at += 4 + length;
    }
    EXPECT_TRUE(disconnect) << "no SSH_MSG_DISCONNECT among " << bytes.size() << " bytes";
    EXPECT_TRUE(Eventually([&] { return ClosedCount() == 1 && Server->ConnectionCount() == 1; }));
    EXPECT_FALSE(Server->DisconnectConnection(2)) << "it is gone";
    ::close(kept);
}

TEST_F(ServerFixture, StoppingIsPromptAndSessionsSurviveDeactivation) {
    const int port = StartListening();
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadLine(fd).rfind("SSH-2.0-", 0), 0u);
    const auto t0 = std::chrono::steady_clock::now();
    Server->SetActive(false);
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    RecordProperty("StopMs", static_cast<int>(stopMs.count()));
    EXPECT_LT(stopMs.count(), 2000) << "stopping hangs";
    EXPECT_EQ(Server->ConnectionCount(), 1u);  // deactivation leaves sessions alone
    EXPECT_LT(Connect(port), 0);                // but nothing listens any more

    // Destroying the component ends the session: the client sees the end.
    Server.reset();
    char c;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
}

TEST_F(ServerFixture, IdleConnectionsCostNoProcessorTime) {
    const int port = StartListening();
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i) {
        fds.push_back(Connect(port));
        ASSERT_GE(fds.back(), 0);
        EXPECT_EQ(ReadLine(fds.back()).rfind("SSH-2.0-", 0), 0u);
    }
    EXPECT_TRUE(Eventually([&] { return Server->ConnectionCount() == 10; }));
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(500ms);
    getrusage(RUSAGE_SELF, &after);
    auto micros = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
    const int64_t used = micros(after.ru_utime) + micros(after.ru_stime) - micros(before.ru_utime) -
                         micros(before.ru_stime);
    RecordProperty("IdleCpuMicrosPer500ms", static_cast<int>(used));
    // Blocking waits use nothing; the bound only catches a polling loop.
    EXPECT_LT(used, 25000) << "idle server used " << used << " us of processor time in 500 ms";
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(Eventually([&] { return Server->ConnectionCount() == 0; }));
}

TEST_F(ServerFixture, ClientResetMidHandshakeEndsItsSession) {
    const int port = StartListening();
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadLine(fd).rfind("SSH-2.0-", 0), 0u);
    const std::string hello = "SSH-2.0-Test_1.0\r\n\x00\x00\x01";  // identification, then a cut-off packet
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
    EXPECT_TRUE(Eventually([&] { return Server->ConnectionCount() == 1; }));
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    EXPECT_TRUE(Eventually([&] { return ClosedCount() == 1 && Server->ConnectionCount() == 0; }));
}

TEST_F(ServerFixture, EngineErrorsReachTheComponentEvent) {
    std::atomic<int> error{0};
    Server->OnError = [&](TSimpleSSHServer::TSession&, int code) { error = code; };
    const int port = StartListening();
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadLine(fd).rfind("SSH-2.0-", 0), 0u);
    const std::string bad = "SSH-1.5-Old\r\n";
    ASSERT_EQ(::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), ssize_t(bad.size()));
    EXPECT_TRUE(Eventually([&] { return error.load() == 2; })) << error.load();  // unsupported version
    // The session ends on its own, without another byte to the client.
    EXPECT_TRUE(Eventually([&] { return ClosedCount() == 1 && Server->ConnectionCount() == 0; }));
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the server closed the connection";
    ::close(fd);
}

TEST_F(ServerFixture, MalformedIdentificationEndsTheSession) {
    std::atomic<int> error{0};
    Server->OnError = [&](TSimpleSSHServer::TSession&, int code) { error = code; };
    const int port = StartListening();
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadLine(fd).rfind("SSH-2.0-", 0), 0u);
    const std::string bad = "SSH-2.0\r\n";  // no software version
    ASSERT_EQ(::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), ssize_t(bad.size()));
    EXPECT_TRUE(Eventually([&] { return error.load() == 1; })) << error.load();
    EXPECT_TRUE(Eventually([&] { return ClosedCount() == 1 && Server->ConnectionCount() == 0; }));
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
}

TEST_F(ServerFixture, ManyClientsAtOnce) {
    const int port = StartListening();
    std::vector<std::thread> clients;
    std::atomic<int> greeted{0};
    for (int i = 0; i < 20; ++i)
        clients.emplace_back([&] {
            int fd = Connect(port);
            if (fd < 0) return;
            if (ReadLine(fd).rfind("SSH-2.0-", 0) == 0) ++greeted;
            ::close(fd);
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(greeted.load(), 20);
    EXPECT_TRUE(Eventually([&] { return ClosedCount() == 20 && Server->ConnectionCount() == 0; }));
}

namespace {

// A synchronous handler without a channel that works for a given time, or
// until it is told to stop.
class TTimedHandler : public TCustomSSHSubsystemHandler {
public:
    TTimedHandler(std::shared_ptr<TSSHTunnelConnection> c, std::chrono::milliseconds work)
        : TCustomSSHSubsystemHandler(std::move(c)), FWork(work) {}
    TSSHSubsystemHandlerType HandlerType() const override { return TSSHSubsystemHandlerType::shtSynchronous; }

protected:
    void RunLoop() override {
        const auto end = std::chrono::steady_clock::now() + FWork;
        while (!IsTerminated() && std::chrono::steady_clock::now() < end) WaitForInputData(20);
    }

private:
    std::chrono::milliseconds FWork;
};

std::unique_ptr<TSSHSubsystemThread> TimedThread(std::chrono::milliseconds work) {
    return std::make_unique<TSSHSubsystemThread>(
        TCustomSSHSubsystemHandler::CreateDelayed<TTimedHandler>(nullptr, work), true);
}

}  // namespace

TEST_F(ServerFixture, SessionEndWaitsForSubsystemThreadsButNotForever) {
    std::atomic<int> registered{0};
    Server->OnError = [&](TSimpleSSHServer::TSession& sender, int) {
        // The first session's thread would work for an hour, the second's for 200 ms.
        sender.AddSubsystemThread(TimedThread(registered++ == 0 ? std::chrono::milliseconds(3600000) : 200ms));
    };
    const int port = StartListening();
    auto provokeError = [&] {
        int fd = Connect(port);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ReadLine(fd).rfind("SSH-2.0-", 0), 0u);
        const std::string bad = "SSH-1.5-Old\r\n";
        EXPECT_EQ(::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), ssize_t(bad.size()));
        return fd;
    };

    int fd = provokeError();
    EXPECT_TRUE(Eventually([&] { return registered.load() == 1; }));
    ::close(fd);
    EXPECT_TRUE(Eventually([&] { return ClosedCount() == 1; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Server->ConnectionCount(), 1u) << "the session waits for its subsystem thread";
    EXPECT_TRUE(Eventually([&] { return Server->ConnectionCount() == 0; }))
        << "but after about 2 s it tells the thread to stop";

    fd = provokeError();
    EXPECT_TRUE(Eventually([&] { return registered.load() == 2; }));
    ::close(fd);
    EXPECT_TRUE(Eventually([&] { return Server->ConnectionCount() == 0; }));
}

// ---- connection limits ----------------------------------------------------------------

namespace {

// A connection from a loopback alias (127.0.0.x stands for another client).
int ConnectFrom(int port, const char* source) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed the connection without sending a byte.
bool ClosedWithoutAWord(int fd) {
    char c;
    const ssize_t got = ::recv(fd, &c, 1, 0);
    ::close(fd);
    return got <= 0;
}

class LimitsFixture : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        Server->OnConnectionRefused = [this](TSimpleSSHServer&, const TRefusalReport& r) {
            std::lock_guard lock(Lock);
            Reports.push_back(r);
        };
        Server->OnSourcePenalized = [this](TSimpleSSHServer::TSession&, const std::string& address, int seconds) {
            std::lock_guard lock(Lock);
            Penalized.push_back(address + " " + std::to_string(seconds));
        };
    }
    void Limit(const std::function<void(TConnectionLimitSettings&)>& change) {
        TConnectionLimitSettings s;
        s.SilentGraceMs = 3600 * 1000;
        change(s);
        Server->SetConnectionLimits(s);
    }
    std::vector<TRefusalReport> TakeReports() {
        std::lock_guard lock(Lock);
        return std::exchange(Reports, {});
    }
    std::vector<TRefusalReport> Reports;
    std::vector<std::string> Penalized;
};

}  // namespace

TEST_F(LimitsFixture, ARefusedConnectionIsClosedAtOnceAndReportedOncePerPeriod) {
    Limit([](auto& s) { s.MaxConnections = 1; });
    const int port = StartListening();
    int held = Connect(port);
    ASSERT_GE(held, 0);
    EXPECT_EQ(ReadLine(held).rfind("SSH-2.0-", 0), 0u);
    for (int i = 0; i < 5; ++i) {
        int fd = Connect(port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(ClosedWithoutAWord(fd)) << "refused connection " << i << " got an identification";
    }
    EXPECT_TRUE(Eventually([&] { return Server->Limits().NextReportDue() != TLimitTime::max(); }));
    const auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Address, "127.0.0.1");
    EXPECT_EQ(reports[0].Reason, TConnectionRefusal::crConnections);
    EXPECT_EQ(Server->ConnectionCount(), 1u);
    ::close(held);
    EXPECT_TRUE(Eventually([&] { return Server->ConnectionCount() == 0 && Server->Limits().Connections() == 0; }));
    int again = Connect(port);
    EXPECT_EQ(ReadLine(again).rfind("SSH-2.0-", 0), 0u) << "room again once it left";
    ::close(again);
}

TEST_F(LimitsFixture, AConnectionThatSaysNothingMakesRoomForANewOne) {
    Limit([](auto& s) {
        s.MaxConnections = 1;
        s.SilentGraceMs = 0;
    });
    const int port = StartListening();
    int first = Connect(port);
    ASSERT_GE(first, 0);
    EXPECT_EQ(ReadLine(first).rfind("SSH-2.0-", 0), 0u);
    EXPECT_TRUE(Eventually([&] { return Server->ConnectionCount() == 1; }));
    int second = ConnectFrom(port, "127.0.0.2");
    ASSERT_GE(second, 0);
    EXPECT_EQ(ReadLine(second).rfind("SSH-2.0-", 0), 0u);
    EXPECT_TRUE(ClosedWithoutAWord(first)) << "the silent one was closed";
    EXPECT_TRUE(Eventually([&] { return ClosedCount() == 1; }));
    const auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Address, "127.0.0.1");
    EXPECT_EQ(reports[0].Evicted, 1);
    ::close(second);
}

TEST_F(LimitsFixture, RepeatedProtocolErrorsRefuseTheAddressButNotOthers) {
    Limit([](auto& s) {
        s.PenaltyThreshold = 2;
        s.PenaltySeconds = 30;
    });
    const int port = StartListening();
    for (int i = 0; i < 2; ++i) {
        int fd = ConnectFrom(port, "127.0.0.2");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ReadLine(fd).rfind("SSH-2.0-", 0), 0u);
        const std::string bad = "SSH-1.5-Old\r\n";
        ASSERT_EQ(::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), ssize_t(bad.size()));
        EXPECT_TRUE(ClosedWithoutAWord(fd));
        EXPECT_TRUE(Eventually([&] { return ClosedCount() == size_t(i + 1) && Server->ConnectionCount() == 0; }));
    }
    {
        std::lock_guard lock(Lock);
        EXPECT_EQ(Penalized, (std::vector<std::string>{"127.0.0.2 30"}));
    }
    EXPECT_TRUE(ClosedWithoutAWord(ConnectFrom(port, "127.0.0.2")));
    int other = ConnectFrom(port, "127.0.0.3");
    EXPECT_EQ(ReadLine(other).rfind("SSH-2.0-", 0), 0u);
    ::close(other);
    const auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Address, "127.0.0.2");
    EXPECT_EQ(reports[0].Reason, TConnectionRefusal::crPenalty);
    EXPECT_GT(reports[0].PenaltyLeftSeconds, 0);
}

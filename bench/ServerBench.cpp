// links: server ssh crypto
// The server component's reaction times: how long a stop takes with idle
// sessions open, how long a new connection waits for the identification line,
// what idle connections cost in processor time, and the loopback throughput of
// the socket layer.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "server/SimpleSFTPServerEx.h"
#include "server/Socket.h"
#include "ssh/keys/SSHKeyStorage.h"
#include "ssh/keys/SSHKeys.h"

using namespace pellbox;

namespace {

TSSHMemoryKeyStorage& Keys() {
    static TSSHMemoryKeyStorage keys;
    static bool made = [] {
        TSSHKey key;
        key.Generate(0, 1024);
        keys.Add(&key);
        return true;
    }();
    (void)made;
    return keys;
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

void ReadLine(int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
    }
}

std::unique_ptr<TSimpleSFTPServerEx> StartServer() {
    auto server = std::make_unique<TSimpleSFTPServerEx>();
    server->SetHost("127.0.0.1");
    server->SetPort(0);
    server->SetKeyStorage(&Keys());
    server->SetActive(true);
    while (server->ListeningPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server;
}

// Destroying the component: stop listening, end every idle session, join all threads.
void BM_StopWithIdleSessions(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto server = StartServer();
        std::vector<int> fds;
        for (int i = 0; i < state.range(0); ++i) {
            fds.push_back(Connect(server->ListeningPort()));
            ReadLine(fds.back());
        }
        state.ResumeTiming();
        server.reset();
        state.PauseTiming();
        for (int fd : fds) ::close(fd);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StopWithIdleSessions)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Connect until the server's identification line has arrived.
void BM_ConnectToIdentification(benchmark::State& state) {
    auto server = StartServer();
    for (auto _ : state) {
        int fd = Connect(server->ListeningPort());
        ReadLine(fd);
        ::close(fd);
    }
}
BENCHMARK(BM_ConnectToIdentification)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Writes all bytes (blocking socket).
bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

bool RecvAll(int fd, uint8_t* out, size_t n) {
    while (n > 0) {
        ssize_t got = ::recv(fd, out, n, 0);
        if (got <= 0) return false;
        out += got;
        n -= size_t(got);
    }
    return true;
}

// An unencrypted binary packet (RFC 4253 section 6) with zero padding.
std::vector<uint8_t> Packet(const std::vector<uint8_t>& payload) {
    size_t pad = 8 - (payload.size() + 5) % 8;
    if (pad < 4) pad += 8;
    const uint32_t len = uint32_t(payload.size() + pad + 1);
    std::vector<uint8_t> p = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), uint8_t(pad)};
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(p.size() + pad, 0);
    return p;
}

// A client KEXINIT offering one algorithm of each family.
std::vector<uint8_t> ClientKexInit() {
    std::vector<uint8_t> k(17, 0x42);
    k[0] = 20;
    for (const std::string list : {"diffie-hellman-group14-sha1", "ssh-rsa", "aes128-ctr", "aes128-ctr", "hmac-sha1",
                                    "hmac-sha1", "none", "none", "", ""}) {
        const uint32_t n = uint32_t(list.size());
        k.insert(k.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        k.insert(k.end(), list.begin(), list.end());
    }
    k.insert(k.end(), {0, 0, 0, 0, 0});  // first_kex_packet_follows, reserved
    return k;
}

// A connection that has exchanged identification lines and KEXINITs with the
// server and then stays silent: the server's session waits in the key exchange.
int IdleConnection(int port) {
    int fd = Connect(port);
    if (fd < 0) return -1;
    ReadLine(fd);
    std::vector<uint8_t> hello = {'S', 'S', 'H', '-', '2', '.', '0', '-', 'B', 'e', 'n', 'c', 'h', '\r', '\n'};
    const auto kexinit = Packet(ClientKexInit());
    hello.insert(hello.end(), kexinit.begin(), kexinit.end());
    uint8_t header[4];
    if (!SendAll(fd, hello) || !RecvAll(fd, header, 4)) {
        ::close(fd);
        return -1;
    }
    // The server's KEXINIT arrived: its session is running.
    std::vector<uint8_t> rest(uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 | header[3]);
    if (rest.size() > 65536 || !RecvAll(fd, rest.data(), rest.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

double ProcessCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// What idle connections cost: the server's processor time (the whole process;
// the clients only wait) over 5 s, measured after 1 s of settling, with the
// given number of connections that went silent in the key exchange. Counters:
// cpu_ms (processor milliseconds in the 5 s) and core_percent (of one core).
// The time column is the 5 s window itself.
void BM_IdleConnectionsCpu(benchmark::State& state) {
    auto server = StartServer();
    std::vector<int> fds;
    for (int i = 0; i < state.range(0); ++i) {
        const int fd = IdleConnection(server->ListeningPort());
        if (fd < 0) {
            state.SkipWithError("a connection did not reach the key exchange");
            break;
        }
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double cpu = 0;
    for (auto _ : state) {
        const double before = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        cpu = ProcessCpuSeconds() - before;
    }
    state.counters["connections"] = double(server->ConnectionCount());
    state.counters["cpu_ms"] = cpu * 1000;
    state.counters["core_percent"] = cpu / 5 * 100;
    for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_IdleConnectionsCpu)->Arg(0)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bytes through one accepted TSocket, read in requests of the given size.
void BM_SocketReceive(benchmark::State& state) {
    TSocket listener;
    listener.SetListenAddress("127.0.0.1");
    listener.Bind();
    listener.Listen();
    int client = Connect(listener.BoundPort());
    std::unique_ptr<TSocket> conn;
    listener.Accept(1000, conn);
    const size_t chunk = 1 << 20;
    std::vector<uint8_t> data(chunk, 0x5A), buf(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::thread writer([&] {
            size_t off = 0;
            while (off < chunk) off += static_cast<size_t>(::send(client, data.data() + off, chunk - off, 0));
        });
        size_t got = 0;
        while (got < chunk) {
            conn->CanReceive(-1);
            size_t n = 0;
            conn->Receive(buf, n);
            got += n;
        }
        writer.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk));
    ::close(client);
}
BENCHMARK(BM_SocketReceive)->Arg(64)->Arg(4096)->Arg(32768)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

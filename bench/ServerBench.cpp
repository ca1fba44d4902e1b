// links: server ssh crypto
// The server component's reaction times: how long a stop takes with idle
// sessions open, how long a new connection waits for the identification line,
// and the loopback throughput of the socket layer.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

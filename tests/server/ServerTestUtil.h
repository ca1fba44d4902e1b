#pragma once
// Helpers of the tests that run the server component on a loopback port:
// waiting for a condition, connecting (from a loopback alias too), and one RSA
// host key for all of them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "ssh/keys/SSHKeyStorage.h"
#include "ssh/keys/SSHKeys.h"

namespace pellbox::test {

// Waits (polling) until cond holds or `limit` passed.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// A connection to the loopback port from `source` (127.0.0.x stands for
// another client); -1 when it fails.
inline int ConnectFrom(int port, const char* source = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One RSA key shared by the tests of a program (generation is slow under the sanitizers).
inline TSSHMemoryKeyStorage& SharedHostKeys() {
    static TSSHMemoryKeyStorage keys;
    static std::once_flag once;
    std::call_once(once, [] {
        TSSHKey key;
        if (key.Generate(0, 1024) == 0) keys.Add(&key);
    });
    return keys;
}

}  // namespace pellbox::test

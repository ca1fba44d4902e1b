#include "common/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pellbox::testtools {

TLoopbackClient::TLoopbackClient(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    FSocket = fd;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

TLoopbackClient::~TLoopbackClient() { CloseNow(); }

bool TLoopbackClient::SendAll(const std::vector<uint8_t>& data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(static_cast<int>(FSocket), data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void TLoopbackClient::ShutdownWrite() { ::shutdown(static_cast<int>(FSocket), SHUT_WR); }

void TLoopbackClient::CloseNow() {
    if (FSocket >= 0) ::close(static_cast<int>(FSocket));
    FSocket = -1;
}

std::vector<uint8_t> TLoopbackClient::ReadToEnd() {
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(FSocket), buf, sizeof buf, 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

int TLoopbackClient::ReadError() {
    uint8_t b;
    if (::recv(static_cast<int>(FSocket), &b, 1, 0) >= 0) return 0;
    return errno == ECONNRESET ? 10054 : 100000 + errno;
}

long ReceiveWithin(intptr_t socket, uint8_t* buffer, std::size_t size, int waitMs) {
    pollfd p{static_cast<int>(socket), POLLIN, 0};
    const int ready = ::poll(&p, 1, waitMs);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    const ssize_t got = ::recv(static_cast<int>(socket), buffer, size, 0);
    return got < 0 ? -1 : static_cast<long>(got);
}

long SendSome(intptr_t socket, const uint8_t* data, std::size_t size) {
    const ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<long>(n);
}

bool ReadNoDelay(intptr_t socket, bool& on) {
    int value = -1;
    socklen_t len = sizeof value;
    if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &value, &len) != 0) return false;
    on = value != 0;
    return true;
}

}  // namespace pellbox::testtools

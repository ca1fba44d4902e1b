#include "common/LoopbackClient.h"

#include "wire/WindowsApi.h"

#include <algorithm>
#include <climits>

namespace pellbox::testtools {

namespace {

SOCKET Sock(intptr_t s) { return static_cast<SOCKET>(s); }

}  // namespace

TLoopbackClient::TLoopbackClient(int port) {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    FSocket = s == INVALID_SOCKET ? -1 : static_cast<intptr_t>(s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = s != INVALID_SOCKET && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

TLoopbackClient::~TLoopbackClient() {
    CloseNow();
    ::WSACleanup();
}

bool TLoopbackClient::SendAll(const std::vector<uint8_t>& data) {
    size_t off = 0;
    while (off < data.size()) {
        const int n = ::send(Sock(FSocket), reinterpret_cast<const char*>(data.data()) + off,
                             static_cast<int>(std::min<size_t>(data.size() - off, INT_MAX)), 0);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void TLoopbackClient::ShutdownWrite() { ::shutdown(Sock(FSocket), SD_SEND); }

void TLoopbackClient::CloseNow() {
    if (FSocket >= 0) ::closesocket(Sock(FSocket));
    FSocket = -1;
}

std::vector<uint8_t> TLoopbackClient::ReadToEnd() {
    std::vector<uint8_t> out;
    char buf[4096];
    for (;;) {
        const int n = ::recv(Sock(FSocket), buf, sizeof buf, 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

int TLoopbackClient::ReadError() {
    char b;
    return ::recv(Sock(FSocket), &b, 1, 0) == SOCKET_ERROR ? ::WSAGetLastError() : 0;
}

long ReceiveWithin(intptr_t socket, uint8_t* buffer, std::size_t size, int waitMs) {
    WSAPOLLFD p{};
    p.fd = Sock(socket);
    p.events = POLLRDNORM;
    const int ready = ::WSAPoll(&p, 1, waitMs);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    const int got = ::recv(Sock(socket), reinterpret_cast<char*>(buffer), static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    return got < 0 ? -1 : got;
}

long SendSome(intptr_t socket, const uint8_t* data, std::size_t size) {
    const int n = ::send(Sock(socket), reinterpret_cast<const char*>(data), static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    return n < 0 ? -1 : n;
}

bool ReadNoDelay(intptr_t socket, bool& on) {
    BOOL value = FALSE;
    int len = sizeof value;
    if (::getsockopt(Sock(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &len) != 0) return false;
    on = value != FALSE;
    return true;
}

}  // namespace pellbox::testtools

// Windows implementation of the socket layer (see SocketSys.h), on Winsock 2.
// Error numbers are Winsock's own, which is the numbering of the layer.
//
// Readiness waits use WSAPoll, which blocks until a socket is ready or the
// time is up. The wake-up channel is a UDP socket bound to the loopback
// address and connected to itself: a signal sends it one datagram, which
// makes it readable, so a session waits on its connection and its wake-up
// channel in one WSAPoll.

// The TCP information request (SIO_TCP_INFO) is declared for Windows 10
// version 1703 and later; on older systems it fails at run time, which the
// caller takes as "not known".
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
#include "wire/WindowsApi.h"

#include <mstcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

#include "server/SocketSys.h"
#include "server/SocketSysNative.h"

namespace pellbox::sys {

namespace {

SOCKET Sock(TSysSocket s) { return static_cast<SOCKET>(s); }

TSysSocket Handle(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<TSysSocket>(s); }

// One send or receive moves at most this much (the calls take an int).
int CallLength(size_t len) { return static_cast<int>(std::min<size_t>(len, INT_MAX)); }

// Child processes must not inherit the program's sockets.
void NotInherited(SOCKET s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

}  // namespace

int LastError() { return ::WSAGetLastError(); }

std::string SystemErrorText(int systemCode) { return "System error " + std::to_string(systemCode); }

bool Startup() {
    static std::once_flag once;
    static bool usable = false;
    std::call_once(once, [] {
        WSADATA data{};
        // Never cleaned up: the library stays loaded until the process ends.
        usable = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return usable;
}

bool IPv6Available() {
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] {
        Startup();
        const SOCKET s = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
        if (s != INVALID_SOCKET) {
            available = true;
            ::closesocket(s);
        }
    });
    return available;
}

TSysSocket Create(bool v6) {
    if (!Startup()) return kNoSocket;
    const SOCKET s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNoSocket;
    NotInherited(s);
    if (v6) {
        // Dual stack, as Linux has it by default: the IPv6 "any" address
        // takes IPv4 clients too (Windows starts IPv6 sockets IPv6-only).
        const DWORD both = 0;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&both), sizeof both);
    }
    return Handle(s);
}

void Close(TSysSocket s) {
    if (s == kNoSocket) return;
    // Data that arrived and was never read makes the close a reset, as on
    // Linux (RFC 2525), so the peer learns that it was lost; wine's close
    // would end such a connection with a plain FIN.
    u_long unread = 0;
    if (::ioctlsocket(Sock(s), FIONREAD, &unread) == 0 && unread > 0) {
        const linger abortive{1, 0};
        ::setsockopt(Sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
    }
    ::closesocket(Sock(s));
}

void CloseForced(TSysSocket s) {
    if (s == kNoSocket) return;
    // An abortive close: whatever the system counts as unread, the peer learns
    // that the connection was abandoned.
    const linger abortive{1, 0};
    ::setsockopt(Sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
    ::closesocket(Sock(s));
}

int SetNonBlocking(TSysSocket s, bool on) {
    u_long value = on ? 1 : 0;
    return ::ioctlsocket(Sock(s), FIONBIO, &value) == 0 ? 0 : LastError();
}

int SetReuseAddress(TSysSocket s) {
    BOOL one = TRUE;
    return ::setsockopt(Sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) == 0
               ? 0
               : LastError();
}

int SetBufferSizes(TSysSocket s, int sendSize, int receiveSize) {
    if (sendSize > 0 &&
        ::setsockopt(Sock(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendSize), sizeof sendSize) != 0)
        return LastError();
    if (receiveSize > 0 && ::setsockopt(Sock(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveSize),
                                        sizeof receiveSize) != 0)
        return LastError();
    return 0;
}

int MinimumRoundTrip(TSysSocket s, uint32_t& microseconds) {
    // SIO_TCP_INFO (Windows 10 1703 and later) answers version 0 of the TCP
    // information; older systems, and wine, refuse the request.
    microseconds = 0;
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD returned = 0;
    if (::WSAIoctl(Sock(s), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned, nullptr,
                   nullptr) != 0)
        return LastError();
    if (returned < sizeof info) return kErrOpNotSupported;
    microseconds = info.MinRttUs != 0 && info.MinRttUs != ~ULONG(0) ? info.MinRttUs : info.RttUs;
    return microseconds != 0 ? 0 : kErrOpNotSupported;
}

// Windows acknowledges by its own delay or a per-connection frequency set
// ahead (SIO_TCP_SET_ACK_FREQUENCY); there is no acknowledgement on request.
int AcknowledgeNow(TSysSocket) { return kErrOpNotSupported; }

int SetNoDelay(TSysSocket s, bool on) {
    BOOL value = on ? TRUE : FALSE;
    return ::setsockopt(Sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value), sizeof value) == 0
               ? 0
               : LastError();
}

int Bind(TSysSocket s, const TSockAddr& addr) {
    return ::bind(Sock(s), reinterpret_cast<const sockaddr*>(addr.Bytes.data()), static_cast<int>(addr.Length)) == 0
               ? 0
               : LastError();
}

int Listen(TSysSocket s) { return ::listen(Sock(s), SOMAXCONN) == 0 ? 0 : LastError(); }

int Accept(TSysSocket s, TSysSocket& accepted, TSockAddr& remote) {
    accepted = kNoSocket;
    remote = TSockAddr{};
    sockaddr_storage ss{};
    int len = sizeof ss;
    const SOCKET a = ::accept(Sock(s), reinterpret_cast<sockaddr*>(&ss), &len);
    if (a == INVALID_SOCKET) return LastError();
    NotInherited(a);
    accepted = Handle(a);
    StoreSystemAddress(&ss, static_cast<size_t>(len), remote);
    return 0;
}

int Receive(TSysSocket s, uint8_t* buf, size_t len, size_t& received) {
    received = 0;
    const int n = ::recv(Sock(s), reinterpret_cast<char*>(buf), CallLength(len), 0);
    if (n == SOCKET_ERROR) return LastError();
    received = static_cast<size_t>(n);
    return 0;
}

int Send(TSysSocket s, const uint8_t* buf, size_t len, size_t& sent) {
    sent = 0;
    const int n = ::send(Sock(s), reinterpret_cast<const char*>(buf), CallLength(len), 0);
    if (n == SOCKET_ERROR) return LastError();
    sent = static_cast<size_t>(n);
    return 0;
}

int ShutdownBoth(TSysSocket s) { return ::shutdown(Sock(s), SD_BOTH) == 0 ? 0 : LastError(); }

namespace {

// getsockname or getpeername into `addr`.
int QueryAddress(TSysSocket s, TSockAddr& addr, int (WSAAPI* query)(SOCKET, sockaddr*, int*)) {
    addr = TSockAddr{};
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (query(Sock(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return LastError();
    StoreSystemAddress(&ss, static_cast<size_t>(len), addr);
    return 0;
}

}  // namespace

int LocalAddress(TSysSocket s, TSockAddr& addr) { return QueryAddress(s, addr, ::getsockname); }

int PeerAddress(TSysSocket s, TSockAddr& addr) { return QueryAddress(s, addr, ::getpeername); }

int WaitIO(TSysSocket s, bool wantRead, bool wantWrite, int waitMs, TSysSocket wake, bool& readable,
           bool& writable, bool& woken) {
    NoteWaitCall();
    readable = writable = woken = false;
    WSAPOLLFD fds[2] = {};
    fds[0].fd = Sock(s);
    fds[0].events = static_cast<SHORT>((wantRead ? POLLRDNORM : 0) | (wantWrite ? POLLWRNORM : 0));
    ULONG count = 1;
    if (wake != kNoSocket) {
        fds[1].fd = Sock(wake);
        fds[1].events = POLLRDNORM;
        count = 2;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs);
    for (;;) {
        int timeout = waitMs;
        if (waitMs > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int n = ::WSAPoll(fds, count, timeout);
        if (n == SOCKET_ERROR) {
            const int err = LastError();
            if (err == WSAEINTR) continue;
            return err;
        }
        if (fds[0].revents & POLLNVAL) return kErrNotSocket;
        // An error or a hang-up makes both directions ready, so that the next
        // receive or send reports it.
        const bool broken = (fds[0].revents & (POLLERR | POLLHUP)) != 0;
        readable = wantRead && (broken || (fds[0].revents & POLLRDNORM) != 0);
        writable = wantWrite && (broken || (fds[0].revents & POLLWRNORM) != 0);
        woken = count == 2 && (fds[1].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
        return 0;
    }
}

// Windows has no POLLRDHUP: a peer's end of sending shows as POLLHUP, which
// WSAPoll reports whatever events were asked for.
int WaitHangUp(TSysSocket s, bool wantWrite, int waitMs, TSysSocket wake, bool& hungUp, bool& writable,
               bool& woken) {
    NoteWaitCall();
    hungUp = writable = woken = false;
    WSAPOLLFD fds[2] = {};
    fds[0].fd = Sock(s);
    fds[0].events = static_cast<SHORT>(wantWrite ? POLLWRNORM : 0);
    ULONG count = 1;
    if (wake != kNoSocket) {
        fds[1].fd = Sock(wake);
        fds[1].events = POLLRDNORM;
        count = 2;
    }
    const int n = ::WSAPoll(fds, count, waitMs);
    if (n == SOCKET_ERROR) return LastError();
    if (fds[0].revents & POLLNVAL) return kErrNotSocket;
    hungUp = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
    writable = wantWrite && (hungUp || (fds[0].revents & POLLWRNORM) != 0);
    woken = count == 2 && (fds[1].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
    return 0;
}

// Windows has no per-process limit of sockets that a held-back descriptor
// could make room under: an accept that fails for want of memory fails the
// same way with or without a reserve.
TSysSocket ReserveDescriptor() { return kNoSocket; }

void ReleaseDescriptor(TSysSocket) {}

int AcceptAndClose(TSysSocket s, TSysSocket&) {
    const SOCKET a = ::accept(Sock(s), nullptr, nullptr);
    if (a == INVALID_SOCKET) return LastError();
    ::closesocket(a);
    return 0;
}

// Windows sets no per-process limit of handles that could be raised.
int64_t DescriptorLimit() { return 0; }

int64_t RaiseDescriptorLimit() { return 0; }

int64_t OpenDescriptorCount() {
    DWORD count = 0;
    return ::GetProcessHandleCount(::GetCurrentProcess(), &count) ? static_cast<int64_t>(count) : 0;
}

int WakerCreate(TSysSocket& waitEnd, TSysSocket& signalEnd) {
    waitEnd = signalEnd = kNoSocket;
    if (!Startup()) return kErrNotInitialised;
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return LastError();
    NotInherited(s);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof self;
    u_long nonBlocking = 1;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        const int err = LastError();
        ::closesocket(s);
        return err;
    }
    waitEnd = signalEnd = Handle(s);
    return 0;
}

void WakerSignal(TSysSocket signalEnd) {
    // A full queue already wakes every waiter, so a failed send loses nothing.
    const char one = 1;
    ::send(Sock(signalEnd), &one, 1, 0);
}

void WakerDrain(TSysSocket waitEnd) {
    char discard[64];
    while (::recv(Sock(waitEnd), discard, sizeof discard, 0) > 0) {
    }
}

void WakerClose(TSysSocket waitEnd, TSysSocket signalEnd) {
    if (waitEnd != kNoSocket) ::closesocket(Sock(waitEnd));
    if (signalEnd != kNoSocket && signalEnd != waitEnd) ::closesocket(Sock(signalEnd));
}

}  // namespace pellbox::sys

// POSIX implementation of the socket layer (see SocketSys.h); SocketSysWin.cpp
// is the Windows one.

#include "server/SocketSys.h"
#include "server/SocketSysNative.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace pellbox::sys {

namespace {

struct TErrnoMap {
    int Errno;
    int Code;
};

// errno -> Windows socket numbering.
constexpr TErrnoMap kErrnoMap[] = {
    {EINTR, kErrInterrupted},       {EBADF, kErrBadHandle},         {EACCES, kErrAccess},
    {EPERM, kErrAccess},            {EFAULT, kErrFault},            {EINVAL, kErrInvalid},
    {EMFILE, kErrTooManyOpen},      {ENFILE, kErrTooManyOpen},      {EAGAIN, kErrWouldBlock},
    {EINPROGRESS, kErrInProgress},  {EALREADY, kErrAlready},        {ENOTSOCK, kErrNotSocket},
    {EMSGSIZE, kErrMsgSize},        {EPROTONOSUPPORT, kErrProtoNoSupport},
    {EOPNOTSUPP, kErrOpNotSupported}, {EAFNOSUPPORT, kErrAfNoSupport},
    {EADDRINUSE, kErrAddrInUse},    {EADDRNOTAVAIL, kErrAddrNotAvail},
    {ENETDOWN, kErrNetDown},        {ENETUNREACH, kErrNetUnreach},  {ENETRESET, kErrNetReset},
    {ECONNABORTED, kErrConnAborted}, {ECONNRESET, kErrConnReset},   {EPIPE, kErrConnReset},
    {ENOBUFS, kErrNoBuffers},       {ENOMEM, kErrNoBuffers},        {EISCONN, kErrIsConn},
    {ENOTCONN, kErrNotConn},        {ESHUTDOWN, kErrShutdown},      {ETIMEDOUT, kErrTimedOut},
    {ECONNREFUSED, kErrConnRefused}, {EHOSTUNREACH, kErrHostUnreach},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, kErrWouldBlock},
#endif
};

int FromErrno(int e) {
    for (const auto& m : kErrnoMap)
        if (m.Errno == e) return m.Code;
    return kErrSystemBase + e;
}

bool SetCloseOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace

int LastError() { return FromErrno(errno); }

std::string SystemErrorText(int systemCode) { return std::generic_category().message(systemCode); }

bool Startup() { return true; }

bool IPv6Available() {
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] {
        int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        if (fd >= 0) {
            available = true;
            ::close(fd);
        }
    });
    return available;
}

TSysSocket Create(bool v6) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return fd < 0 ? kNoSocket : fd;
}

void Close(TSysSocket s) {
    if (s != kNoSocket) ::close(static_cast<int>(s));
}

// Linux resets a connection closed on data it never read by itself (RFC 2525).
void CloseForced(TSysSocket s) { Close(s); }

int SetNonBlocking(TSysSocket s, bool on) {
    int fd = static_cast<int>(s);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return LastError();
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0 ? 0 : LastError();
}

int SetReuseAddress(TSysSocket s) {
    // Lets a restarted server bind while old connections linger in TIME_WAIT; a
    // port another socket listens on still fails with "address in use".
    int one = 1;
    return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0
               ? 0
               : LastError();
}

int SetBufferSizes(TSysSocket s, int sendSize, int receiveSize) {
    int fd = static_cast<int>(s);
    if (sendSize > 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize) != 0)
        return LastError();
    if (receiveSize > 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof receiveSize) != 0)
        return LastError();
    return 0;
}

int SetNoDelay(TSysSocket s, bool on) {
    int value = on ? 1 : 0;
    return ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0 ? 0 : LastError();
}

int AcknowledgeNow(TSysSocket s) {
#if defined(TCP_QUICKACK)
    int value = 1;
    return ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_QUICKACK, &value, sizeof value) == 0 ? 0 : LastError();
#else
    (void)s;
    return kErrOpNotSupported;
#endif
}

int Bind(TSysSocket s, const TSockAddr& addr) {
    return ::bind(static_cast<int>(s), reinterpret_cast<const sockaddr*>(addr.Bytes.data()),
                  addr.Length) == 0
               ? 0
               : LastError();
}

int Listen(TSysSocket s) { return ::listen(static_cast<int>(s), SOMAXCONN) == 0 ? 0 : LastError(); }

int Accept(TSysSocket s, TSysSocket& accepted, TSockAddr& remote) {
    accepted = kNoSocket;
    remote = TSockAddr{};
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd;
    do {
        fd = ::accept(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return LastError();
    SetCloseOnExec(fd);
    accepted = fd;
    StoreSystemAddress(&ss, len, remote);
    return 0;
}

int Receive(TSysSocket s, uint8_t* buf, size_t len, size_t& received) {
    received = 0;
    ssize_t n;
    do {
        n = ::recv(static_cast<int>(s), buf, len, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return LastError();
    received = static_cast<size_t>(n);
    return 0;
}

int Send(TSysSocket s, const uint8_t* buf, size_t len, size_t& sent) {
    sent = 0;
    ssize_t n;
    do {
        n = ::send(static_cast<int>(s), buf, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return LastError();
    sent = static_cast<size_t>(n);
    return 0;
}

int ShutdownBoth(TSysSocket s) {
    return ::shutdown(static_cast<int>(s), SHUT_RDWR) == 0 ? 0 : LastError();
}

namespace {

// getsockname or getpeername into `addr`.
int QueryAddress(TSysSocket s, TSockAddr& addr, int (*query)(int, sockaddr*, socklen_t*)) {
    addr = TSockAddr{};
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (query(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return LastError();
    StoreSystemAddress(&ss, len, addr);
    return 0;
}

}  // namespace

int LocalAddress(TSysSocket s, TSockAddr& addr) { return QueryAddress(s, addr, ::getsockname); }

int PeerAddress(TSysSocket s, TSockAddr& addr) { return QueryAddress(s, addr, ::getpeername); }

namespace {

// One poll of s for events (and of wake for a signal), retried when a signal
// interrupts it, until waitMs passed.
int PollSocket(TSysSocket s, short events, int waitMs, TSysSocket wake, short& revents, bool& woken) {
    NoteWaitCall();
    revents = 0;
    woken = false;
    pollfd fds[2] = {};
    fds[0].fd = static_cast<int>(s);
    fds[0].events = events;
    nfds_t count = 1;
    if (wake != kNoSocket) {
        fds[1].fd = static_cast<int>(wake);
        fds[1].events = POLLIN;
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
        int n = ::poll(fds, count, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return LastError();
        }
        if (fds[0].revents & POLLNVAL) return kErrNotSocket;
        revents = fds[0].revents;
        woken = count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        return 0;
    }
}

}  // namespace

int WaitIO(TSysSocket s, bool wantRead, bool wantWrite, int waitMs, TSysSocket wake, bool& readable,
           bool& writable, bool& woken) {
    readable = writable = false;
    short revents = 0;
    const int err =
        PollSocket(s, short((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), waitMs, wake, revents, woken);
    if (err != 0) return err;
    // An error or a hang-up makes both directions ready, so that the next
    // receive or send reports it.
    const bool broken = (revents & (POLLERR | POLLHUP)) != 0;
    readable = wantRead && (broken || (revents & POLLIN) != 0);
    writable = wantWrite && (broken || (revents & POLLOUT) != 0);
    return 0;
}

int WaitHangUp(TSysSocket s, bool wantWrite, int waitMs, TSysSocket wake, bool& hungUp, bool& writable,
               bool& woken) {
    hungUp = writable = false;
    short revents = 0;
    const int err = PollSocket(s, short(POLLRDHUP | (wantWrite ? POLLOUT : 0)), waitMs, wake, revents, woken);
    if (err != 0) return err;
    hungUp = (revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0;
    writable = wantWrite && (hungUp || (revents & POLLOUT) != 0);
    return 0;
}

TSysSocket ReserveDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd < 0 ? kNoSocket : fd;
}

void ReleaseDescriptor(TSysSocket reserve) {
    if (reserve != kNoSocket) ::close(static_cast<int>(reserve));
}

int AcceptAndClose(TSysSocket s, TSysSocket& reserve) {
    ReleaseDescriptor(reserve);
    reserve = kNoSocket;
    int fd;
    do {
        fd = ::accept(static_cast<int>(s), nullptr, nullptr);
    } while (fd < 0 && errno == EINTR);
    const int result = fd < 0 ? LastError() : 0;
    if (fd >= 0) ::close(fd);
    reserve = ReserveDescriptor();
    return result;
}

int64_t DescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<int64_t>(limit.rlim_cur);
}

namespace {

// The kernel's ceiling of a process's descriptors (fs.nr_open).
rlim_t KernelDescriptorCeiling() {
    FILE* f = std::fopen("/proc/sys/fs/nr_open", "re");
    if (f == nullptr) return 0;
    unsigned long long value = 0;
    const bool read = std::fscanf(f, "%llu", &value) == 1;
    std::fclose(f);
    return read ? static_cast<rlim_t>(value) : 0;
}

}  // namespace

int64_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            // An unlimited hard limit: as far as the kernel lets a process go.
            const rlim_t ceiling = KernelDescriptorCeiling();
            if (ceiling > limit.rlim_cur) {
                raised.rlim_cur = ceiling;
                ::setrlimit(RLIMIT_NOFILE, &raised);
            }
        }
    }
    return DescriptorLimit();
}

int64_t OpenDescriptorCount() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    int64_t count = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++count;
    ::closedir(d);
    return count > 0 ? count - 1 : 0;  // less the one this count used
}

// The wake-up channel is one eventfd: it is both ends.
int WakerCreate(TSysSocket& waitEnd, TSysSocket& signalEnd) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        waitEnd = signalEnd = kNoSocket;
        return LastError();
    }
    waitEnd = signalEnd = fd;
    return 0;
}

void WakerSignal(TSysSocket signalEnd) {
    const uint64_t one = 1;
    // A counter at its limit already wakes every waiter, so a failed write loses nothing.
    [[maybe_unused]] ssize_t n = ::write(static_cast<int>(signalEnd), &one, sizeof one);
}

void WakerDrain(TSysSocket waitEnd) {
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(static_cast<int>(waitEnd), &value, sizeof value);
}

void WakerClose(TSysSocket waitEnd, TSysSocket signalEnd) {
    if (waitEnd != kNoSocket) ::close(static_cast<int>(waitEnd));
    if (signalEnd != kNoSocket && signalEnd != waitEnd) ::close(static_cast<int>(signalEnd));
}

}  // namespace pellbox::sys

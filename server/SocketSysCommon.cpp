// What both sides of the socket layer share: socket addresses (numeric text,
// name resolution, the "any" address; the BSD calls used for them are the
// same on POSIX and Windows) and the one-direction wait on top of WaitIO.

#include <algorithm>
#include <cstring>

#include "server/SocketSys.h"
#include "server/SocketSysNative.h"

namespace pellbox::sys {

void StoreSystemAddress(const void* sa, size_t len, TSockAddr& out) {
    out = TSockAddr{};
    len = std::min(len, out.Bytes.size());
    std::memcpy(out.Bytes.data(), sa, len);
    out.Length = static_cast<uint32_t>(len);
    sockaddr_storage ss{};
    std::memcpy(&ss, out.Bytes.data(), std::min(len, sizeof ss));
    out.IPv6 = ss.ss_family == AF_INET6;
}

bool ParseNumeric(const std::string& text, bool allowV6, TSockAddr& out) {
    Startup();
    out = TSockAddr{};
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        StoreSystemAddress(&v4, sizeof v4, out);
        return true;
    }
    sockaddr_in6 v6{};
    if (allowV6 && ::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        StoreSystemAddress(&v6, sizeof v6, out);
        return true;
    }
    return false;
}

bool ResolveIPv4(const std::string& host, TSockAddr& out) {
    out = TSockAddr{};
    if (host.empty() || !Startup()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    bool ok = false;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen <= out.Bytes.size()) {
            StoreSystemAddress(ai->ai_addr, ai->ai_addrlen, out);
            ok = true;
            break;
        }
    }
    ::freeaddrinfo(res);
    return ok;
}

TSockAddr AnyAddress(bool v6) {
    TSockAddr out;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        StoreSystemAddress(&a, sizeof a, out);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        StoreSystemAddress(&a, sizeof a, out);
    }
    return out;
}

void SetPort(TSockAddr& addr, uint16_t port) {
    if (addr.IPv6) {
        sockaddr_in6 a;
        std::memcpy(&a, addr.Bytes.data(), sizeof a);
        a.sin6_port = htons(port);
        std::memcpy(addr.Bytes.data(), &a, sizeof a);
    } else {
        sockaddr_in a;
        std::memcpy(&a, addr.Bytes.data(), sizeof a);
        a.sin_port = htons(port);
        std::memcpy(addr.Bytes.data(), &a, sizeof a);
    }
}

bool AddressText(const TSockAddr& addr, std::string& text, uint16_t& port) {
    sockaddr_storage ss{};
    std::memcpy(&ss, addr.Bytes.data(), std::min<size_t>(addr.Length, sizeof ss));
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        sockaddr_in a;
        std::memcpy(&a, &ss, sizeof a);
        if (::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf) == nullptr) return false;
        port = ntohs(a.sin_port);
    } else if (ss.ss_family == AF_INET6) {
        sockaddr_in6 a;
        std::memcpy(&a, &ss, sizeof a);
        if (::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf) == nullptr) return false;
        port = ntohs(a.sin6_port);
    } else {
        return false;
    }
    text = buf;
    return true;
}

namespace {
thread_local uint64_t tWaitCalls = 0;
}

void NoteWaitCall() { ++tWaitCalls; }

uint64_t WaitCallsOnThisThread() { return tWaitCalls; }

int Wait(TSysSocket s, bool wantWrite, int waitMs, TSysSocket wake, bool& ready, bool& woken) {
    bool readable = false, writable = false;
    const int err = WaitIO(s, !wantWrite, wantWrite, waitMs, wake, readable, writable, woken);
    ready = wantWrite ? writable : readable;
    return err;
}

}  // namespace pellbox::sys

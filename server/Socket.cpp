#include "server/Socket.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace pellbox {

namespace {

constexpr int kGracefulDrainMs = 60000;

}  // namespace

std::string SocketErrorText(int code) { return sys::ErrorText(code); }

// ---------------------------------------------------------------------------
// TSocketWaker

TSocketWaker::TSocketWaker() {
    // Fails when the process is out of descriptors: say so.
    if (const int err = sys::WakerCreate(FWaitEnd, FSignalEnd); err != 0)
        throw ESocketError(err, SocketErrorText(err));
}

TSocketWaker::~TSocketWaker() { sys::WakerClose(FWaitEnd, FSignalEnd); }

void TSocketWaker::Signal() { sys::WakerSignal(FSignalEnd); }

void TSocketWaker::Reset() { sys::WakerDrain(FWaitEnd); }

bool TSocketWaker::Wait(int waitMs) {
    bool ready = false, woken = false;
    return sys::Wait(FWaitEnd, false, waitMs, sys::kNoSocket, ready, woken) == 0 && ready;
}

// ---------------------------------------------------------------------------
// TSocket

TSocket::TSocket() : FBuffer(std::make_unique<uint8_t[]>(kReceiveBufferSize)) { sys::Startup(); }

TSocket::~TSocket() { Close(false); }

void TSocket::WrongState(const char* operation) const {
    char text[96];
    std::snprintf(text, sizeof text, "Wrong socket state %d in %s", static_cast<int>(State()),
                  operation);
    throw ESocketError(kSocketErrWrongState, text);
}

std::string TSocket::RemoteAddress() const {
    // Recorded at accept and never changed afterwards, so any thread may ask.
    if (!FRemoteAddress.empty() || FHandle == sys::kNoSocket) return FRemoteAddress;
    sys::TSockAddr addr;
    std::string text;
    uint16_t port = 0;
    if (sys::PeerAddress(FHandle, addr) == 0 && sys::AddressText(addr, text, port)) return text;
    return FRemoteAddress;
}

void TSocket::ApplySettings(const TSocketSettings& settings) { FSettings = settings; }

int TSocket::TryBindPort(const sys::TSockAddr& base, int port) {
    if (port < 0 || port > 65535) return sys::kErrInvalid;
    sys::TSockAddr addr = base;
    sys::SetPort(addr, static_cast<uint16_t>(port));
    return sys::Bind(FHandle, addr);
}

int TSocket::Bind() {
    const TSocketState state = State();
    if (state != TSocketState::issNotASocket && state != TSocketState::issInitialized)
        WrongState("Bind");

    sys::TSockAddr addr;
    if (FListenAddress.empty()) {
        addr = sys::AnyAddress(FUseIPv6 && sys::IPv6Available());
    } else if (!sys::ParseNumeric(FListenAddress, FUseIPv6, addr) &&
               !sys::ResolveIPv4(FListenAddress, addr)) {
        throw ESocketError(kSocketErrInvalidAddress, "Invalid address");
    }

    if (FHandle == sys::kNoSocket) {
        FHandle = sys::Create(addr.IPv6);
        if (FHandle == sys::kNoSocket) throw ESocketError(kSocketErrNotASocket, "Not a socket");
        sys::SetReuseAddress(FHandle);
        FState = TSocketState::issInitialized;
    }

    const bool fixedPort = FListenPort != 0;
    const bool rangeSet = FPortRangeFrom > 0;
    const int rangeEnd = std::max(FPortRangeFrom, FPortRangeTo);
    int port = fixedPort ? FListenPort : (rangeSet ? FPortRangeFrom : 0);
    int err = TryBindPort(addr, port);
    while (err == sys::kErrAddrInUse && !fixedPort && rangeSet && port < rangeEnd) {
        ++port;
        err = TryBindPort(addr, port);
    }
    if (err != 0) return err;

    sys::TSockAddr local;
    uint16_t boundPort = 0;
    if (sys::LocalAddress(FHandle, local) == 0 && sys::AddressText(local, FBoundAddress, boundPort))
        FBoundPort = boundPort;
    FState = TSocketState::issBound;
    return 0;
}

int TSocket::Listen() {
    if (State() != TSocketState::issBound) WrongState("Listen");
    const int err = sys::Listen(FHandle);
    if (err == 0) {
        FState = TSocketState::issListening;
        if (FReserve == sys::kNoSocket) FReserve = sys::ReserveDescriptor();
    }
    return err;
}

int TSocket::RefusePending(int limit) {
    if (State() != TSocketState::issListening) WrongState("RefusePending");
    if (!FNonBlocking) {
        // An accept must not wait for a connection that is not there.
        if (sys::SetNonBlocking(FHandle, true) != 0) return 0;
        FNonBlocking = true;
    }
    int closed = 0;
    while (closed < limit && sys::AcceptAndClose(FHandle, FReserve) == 0) ++closed;
    return closed;
}

int TSocket::Accept(int waitMs, std::unique_ptr<TSocket>& accepted, TSocketWaker* waker) {
    accepted.reset();
    if (State() != TSocketState::issListening) WrongState("Accept");
    if (waitMs != 0 && !FNonBlocking) {
        if (sys::SetNonBlocking(FHandle, true) != 0)
            throw ESocketError(kSocketErrAcceptFailed, "Accept failed");
        FNonBlocking = true;
    }
    if (waitMs != 0) {
        bool ready = false, woken = false;
        if (sys::Wait(FHandle, false, waitMs, waker ? waker->WaitHandle() : sys::kNoSocket, ready,
                      woken) != 0)
            throw ESocketError(kSocketErrAcceptFailed, "Accept failed");
        if (!ready) return 0;
    }

    sys::TSysSocket handle = sys::kNoSocket;
    sys::TSockAddr remote;
    const int err = sys::Accept(FHandle, handle, remote);
    if (err == sys::kErrWouldBlock || err == sys::kErrConnAborted || err == sys::kErrInterrupted)
        return 0;  // the connection went away before we took it: nothing pending
    if (err != 0) return err;

    auto sock = std::make_unique<TSocket>();
    sock->FHandle = handle;
    if (FNonBlocking) {
        sys::SetNonBlocking(handle, true);
        sock->FNonBlocking = true;
    }
    sock->FUseIPv6 = FUseIPv6;
    uint16_t port = 0;
    if (sys::AddressText(remote, sock->FRemoteAddress, port)) sock->FRemotePort = port;
    sys::TSockAddr local;
    if (sys::LocalAddress(handle, local) == 0 && sys::AddressText(local, sock->FBoundAddress, port))
        sock->FBoundPort = port;
    if (FSettings.SendBufferSize > 0 || FSettings.ReceiveBufferSize > 0)
        sys::SetBufferSizes(handle, FSettings.SendBufferSize, FSettings.ReceiveBufferSize);
    // The session thread already gathers what is ready into one send; holding
    // back the small packets of a key exchange or a login only waits for the
    // peer's delayed acknowledgement (about 40 ms a time).
    if (!FSettings.UseNagle) sys::SetNoDelay(handle, true);
    sock->FState = TSocketState::issConnected;
    accepted = std::move(sock);
    return 0;
}

bool TSocket::CanReceive(int waitMs, TSocketWaker* waker) {
    if (FBufferStart < FBufferEnd) return true;
    if (State() != TSocketState::issConnected) WrongState("CanReceive");
    bool ready = false, woken = false;
    // A failed wait answers true, so that the Receive that follows reports the error.
    if (sys::Wait(FHandle, false, waitMs, waker ? waker->WaitHandle() : sys::kNoSocket, ready,
                  woken) != 0)
        return true;
    return ready;
}

bool TSocket::CanSend(int waitMs, TSocketWaker* waker) {
    if (State() != TSocketState::issConnected) WrongState("CanSend");
    bool ready = false, woken = false;
    if (sys::Wait(FHandle, true, waitMs, waker ? waker->WaitHandle() : sys::kNoSocket, ready,
                  woken) != 0)
        return true;
    return ready;
}

void TSocket::WaitIO(bool wantWrite, int waitMs, TSocketWaker* waker, bool& readable, bool& writable,
                     bool& woken) {
    if (State() != TSocketState::issConnected) WrongState("CanReceive");
    const bool buffered = FBufferStart < FBufferEnd;
    if (sys::WaitIO(FHandle, true, wantWrite, buffered ? 0 : waitMs, waker ? waker->WaitHandle() : sys::kNoSocket,
                    readable, writable, woken) != 0) {
        readable = true;
        writable = wantWrite;
    }
    readable = readable || buffered;
}

void TSocket::WaitHangUp(bool wantWrite, int waitMs, TSocketWaker* waker, bool& hungUp, bool& writable,
                         bool& woken) {
    if (State() != TSocketState::issConnected) WrongState("WaitHangUp");
    if (sys::WaitHangUp(FHandle, wantWrite, waitMs, waker ? waker->WaitHandle() : sys::kNoSocket, hungUp, writable,
                        woken) != 0) {
        hungUp = true;
        writable = wantWrite;
    }
}

bool TSocket::MinimumRoundTrip(uint32_t& microseconds) const {
    microseconds = 0;
    return FHandle != sys::kNoSocket && sys::MinimumRoundTrip(FHandle, microseconds) == 0;
}

bool TSocket::AcknowledgeNow() { return FHandle != sys::kNoSocket && sys::AcknowledgeNow(FHandle) == 0; }

int TSocket::Receive(std::span<uint8_t> dest, size_t& received) {
    received = 0;
    if (FBufferStart < FBufferEnd) {
        const size_t n = std::min(dest.size(), FBufferEnd - FBufferStart);
        std::memcpy(dest.data(), FBuffer.get() + FBufferStart, n);
        FBufferStart += n;
        if (FBufferStart == FBufferEnd) FBufferStart = FBufferEnd = 0;
        received = n;
        return 0;
    }
    if (State() != TSocketState::issConnected) WrongState("Receive");
    if (dest.empty()) return 0;
    if (dest.size() > kReceiveBufferSize) return sys::Receive(FHandle, dest.data(), dest.size(), received);

    size_t got = 0;
    const int err = sys::Receive(FHandle, FBuffer.get(), kReceiveBufferSize, got);
    if (err != 0 || got == 0) return err;
    const size_t n = std::min(dest.size(), got);
    std::memcpy(dest.data(), FBuffer.get(), n);
    if (n < got) {
        FBufferStart = n;
        FBufferEnd = got;
    }
    received = n;
    return 0;
}

int TSocket::Send(std::span<const uint8_t> source, size_t& sent) {
    sent = 0;
    if (State() != TSocketState::issConnected) WrongState("Send");
    if (source.empty()) return 0;
    return sys::Send(FHandle, source.data(), source.size(), sent);
}

void TSocket::Close(bool forced) {
    if (FHandle == sys::kNoSocket) {
        if (State() == TSocketState::issInitializing) FCloseRequested = true;
        return;
    }
    FBufferStart = FBufferEnd = 0;
    if (!forced && State() == TSocketState::issConnected) {
        sys::ShutdownBoth(FHandle);
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::milliseconds(kGracefulDrainMs);
        // Read first and wait only when nothing is there yet: after the two-way
        // shutdown the first read already reports the end or an error, while
        // some systems never report such a socket readable to a wait.
        uint8_t discard[1024];
        for (;;) {
            size_t got = 0;
            const int err = sys::Receive(FHandle, discard, sizeof discard, got);
            if (err != 0 ? err != sys::kErrWouldBlock : got == 0) break;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) break;
            if (err == 0) continue;
            bool ready = false, woken = false;
            if (sys::Wait(FHandle, false, static_cast<int>(left), sys::kNoSocket, ready, woken) != 0 ||
                !ready)
                break;
        }
    }
    if (forced)
        sys::CloseForced(FHandle);
    else
        sys::Close(FHandle);
    FHandle = sys::kNoSocket;
    sys::ReleaseDescriptor(FReserve);
    FReserve = sys::kNoSocket;
    FState = TSocketState::issNotASocket;
}

}  // namespace pellbox

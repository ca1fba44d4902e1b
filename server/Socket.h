#pragma once
// TSocket: one TCP socket with an explicit state, a 16384-byte receive buffer and
// results as socket error numbers (Windows numbering: 10048 address in use, 10060
// time-out, 10061 refused, 10054 reset, 10013 access denied, ...). The server uses
// it as its listening socket (Bind, Listen, Accept) and as each session's
// connected socket (CanReceive, CanSend, Receive, Send, Close, RemoteAddress).
// Misuse raises ESocketError.
//
// Waits may also end early through a TSocketWaker, so that a thread blocked on a
// socket can be told to stop at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "crypto/PellboxError.h"
#include "server/SocketSys.h"

namespace pellbox {

enum class TSocketState : int {
    issNotASocket = 0,
    issInitializing = 1,
    issInitialized = 2,
    issBound = 3,
    issConnected = 4,
    issListening = 5,
    issConnecting = 6,
};

// Error codes of the socket family.
enum : int {
    kSocketErrWrongState = 96258,
    kSocketErrNotASocket = 96259,
    kSocketErrInvalidAddress = 96260,
    kSocketErrAcceptFailed = 96261,
};

class ESocketError : public EPellboxError {
public:
    ESocketError(int code, const std::string& text) : EPellboxError(code, text) {}
};

// The system's description of a socket error number ("Address already in use").
std::string SocketErrorText(int code);

// Buffer settings a server applies to every accepted socket. They are stored in the
// socket only; none of them changes a system option by itself.
struct TSocketSettings {
    bool AutoAdjustBufferSize = false;
    int MinBufferSize = 8192;
    int MaxBufferSize = 524288;
    double BufferStep = 0.15;
    int ReceiveBufferSize = 0;  // 0 = leave the system's
    int SendBufferSize = 0;     // 0 = leave the system's
    bool UseNagle = false;
};

// A wake-up signal for threads waiting in TSocket. Signal() may be called from any
// thread; once signalled, every wait that watches this waker returns at once until
// Reset() is called.
class TSocketWaker {
public:
    TSocketWaker();
    ~TSocketWaker();
    TSocketWaker(const TSocketWaker&) = delete;
    TSocketWaker& operator=(const TSocketWaker&) = delete;

    void Signal();
    void Reset();
    // Waits up to waitMs (-1 = no limit) for a signal; true when signalled.
    bool Wait(int waitMs);
    sys::TSysSocket WaitHandle() const { return FWaitEnd; }

private:
    sys::TSysSocket FWaitEnd = sys::kNoSocket;
    sys::TSysSocket FSignalEnd = sys::kNoSocket;
};

class TSocket {
public:
    static constexpr size_t kReceiveBufferSize = 16384;

    TSocket();
    // A socket object is destroyed with a graceful Close.
    ~TSocket();
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;

    TSocketState State() const { return FState.load(); }
    // The system socket (kNoSocket before Bind or after Close), for system options.
    sys::TSysSocket Handle() const { return FHandle; }
    bool UseIPv6() const { return FUseIPv6; }
    void SetUseIPv6(bool value) { FUseIPv6 = value; }

    // Listen binding.
    const std::string& ListenAddress() const { return FListenAddress; }
    void SetListenAddress(const std::string& value) { FListenAddress = value; }
    int ListenPort() const { return FListenPort; }
    void SetListenPort(int value) { FListenPort = value; }
    int ListenPortRangeFrom() const { return FPortRangeFrom; }
    void SetListenPortRangeFrom(int value) { FPortRangeFrom = value; }
    int ListenPortRangeTo() const { return FPortRangeTo; }
    void SetListenPortRangeTo(int value) { FPortRangeTo = value; }

    const std::string& BoundAddress() const { return FBoundAddress; }
    int BoundPort() const { return FBoundPort; }
    int RemotePort() const { return FRemotePort; }
    // The peer's numeric address as the system reports it, or the one recorded at
    // accept when the system cannot tell (for example after Close).
    std::string RemoteAddress() const;

    // Buffer settings (stored; see TSocketSettings).
    void ApplySettings(const TSocketSettings& settings);
    const TSocketSettings& Settings() const { return FSettings; }
    int IncomingSpeedLimit() const { return FIncomingSpeedLimit; }
    int OutgoingSpeedLimit() const { return FOutgoingSpeedLimit; }

    // Listening role.
    int Bind();
    int Listen();
    // Waits up to waitMs (0 = just look, negative = no limit) for a pending
    // connection and accepts it into `accepted`. No pending connection (or a wake
    // through `waker`): `accepted` stays empty and the result is 0. A connection
    // that could not be taken over (for example no descriptors left) answers its
    // error number with `accepted` empty. A failed wait raises "Accept failed".
    int Accept(int waitMs, std::unique_ptr<TSocket>& accepted, TSocketWaker* waker = nullptr);
    // With no descriptor left for Accept: takes up to `limit` queued connections
    // and closes them at once, so their clients learn instead of waiting in the
    // queue. Answers how many were closed.
    int RefusePending(int limit);

    // Connected role. Waits: 0 = just look, -1 = no limit; a signalled waker ends
    // the wait with false.
    bool CanReceive(int waitMs, TSocketWaker* waker = nullptr);
    bool CanSend(int waitMs, TSocketWaker* waker = nullptr);
    // Waits up to waitMs for data to read and, when wantWrite, for room to send,
    // or for the waker. Bytes already buffered answer readable at once. A failed
    // wait answers both ready, so that the next Receive or Send reports it.
    void WaitIO(bool wantWrite, int waitMs, TSocketWaker* waker, bool& readable, bool& writable, bool& woken);
    // The same while the connection's input is held: data that arrives does not
    // end the wait, the peer's leaving (or an error) does (hungUp).
    void WaitHangUp(bool wantWrite, int waitMs, TSocketWaker* waker, bool& hungUp, bool& writable, bool& woken);
    int Receive(std::span<uint8_t> dest, size_t& received);
    int Send(std::span<const uint8_t> source, size_t& sent);
    // The connection's smallest round-trip time as the system measured it, in
    // microseconds; false where the system does not tell.
    bool MinimumRoundTrip(uint32_t& microseconds) const;
    // Acknowledges what arrived at once (see sys::AcknowledgeNow); false where
    // the system cannot.
    bool AcknowledgeNow();

    // Graceful (forced false): shut both directions down, discard what still comes
    // in, then close. Forced: close at once. Nothing happens without a system socket.
    void Close(bool forced);

private:
    [[noreturn]] void WrongState(const char* operation) const;
    int TryBindPort(const sys::TSockAddr& base, int port);

    sys::TSysSocket FHandle = sys::kNoSocket;
    // Listening role: the descriptor RefusePending lends to its accepts.
    sys::TSysSocket FReserve = sys::kNoSocket;
    std::atomic<TSocketState> FState{TSocketState::issNotASocket};
    bool FCloseRequested = false;
    bool FUseIPv6 = false;
    bool FNonBlocking = false;

    std::string FListenAddress;
    int FListenPort = 0;
    int FPortRangeFrom = 0;
    int FPortRangeTo = 0;

    std::string FRemoteAddress;
    int FRemotePort = 0;
    std::string FBoundAddress;
    int FBoundPort = 0;

    std::unique_ptr<uint8_t[]> FBuffer;
    size_t FBufferStart = 0;
    size_t FBufferEnd = 0;

    TSocketSettings FSettings;
    int FIncomingSpeedLimit = 0;
    int FOutgoingSpeedLimit = 0;
};

}  // namespace pellbox

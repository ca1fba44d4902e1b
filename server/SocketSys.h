#pragma once
// The thin operating-system layer under TSocket: every call into the system's
// socket library goes through here, so that the socket class itself stays free of
// platform headers. Errors come back as numbers in the Windows socket numbering
// (10048 address in use, 10060 time-out, ...), whatever the platform.
//
// SocketSysPosix.cpp implements it on POSIX sockets, SocketSysWin.cpp on the
// Windows socket library (Winsock 2); the build compiles the one of its
// platform. SocketErrors.cpp holds the English texts of the numbers, the same
// on both; SocketSysCommon.cpp what else both share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pellbox::sys {

using TSysSocket = intptr_t;
constexpr TSysSocket kNoSocket = -1;

// Socket error numbers used by the program (Windows numbering).
enum : int {
    kErrInterrupted = 10004,
    kErrBadHandle = 10009,
    kErrAccess = 10013,
    kErrFault = 10014,
    kErrInvalid = 10022,
    kErrTooManyOpen = 10024,
    kErrWouldBlock = 10035,
    kErrInProgress = 10036,
    kErrAlready = 10037,
    kErrNotSocket = 10038,
    kErrDestAddrRequired = 10039,
    kErrMsgSize = 10040,
    kErrProtoType = 10041,
    kErrNoProtoOpt = 10042,
    kErrProtoNoSupport = 10043,
    kErrSocketTypeNoSupport = 10044,
    kErrOpNotSupported = 10045,
    kErrPfNoSupport = 10046,
    kErrAfNoSupport = 10047,
    kErrAddrInUse = 10048,
    kErrAddrNotAvail = 10049,
    kErrNetDown = 10050,
    kErrNetUnreach = 10051,
    kErrNetReset = 10052,
    kErrConnAborted = 10053,
    kErrConnReset = 10054,
    kErrNoBuffers = 10055,
    kErrIsConn = 10056,
    kErrNotConn = 10057,
    kErrShutdown = 10058,
    kErrTimedOut = 10060,
    kErrConnRefused = 10061,
    kErrHostDown = 10064,
    kErrHostUnreach = 10065,
    kErrNotInitialised = 10093,
    // System errors without a Windows socket equivalent are reported as this base
    // plus the system's own number.
    kErrSystemBase = 100000,
};

// A socket address in the system's own form, kept opaque to callers.
struct TSockAddr {
    std::array<uint8_t, 128> Bytes{};
    uint32_t Length = 0;
    bool IPv6 = false;
};

// Converts the calling thread's last socket error into the Windows numbering.
int LastError();
// The English description of an error number of this layer (the same words on
// every platform).
std::string ErrorText(int code);
// The description of a system error number that has no socket equivalent (what
// lies above kErrSystemBase).
std::string SystemErrorText(int systemCode);

// One-time initialisation of the socket library; true when usable.
bool Startup();
// Whether the system can create IPv6 sockets (asked once).
bool IPv6Available();

// Copies a system socket address (sockaddr_in or sockaddr_in6, len bytes)
// into the opaque form.
void StoreSystemAddress(const void* sa, size_t len, TSockAddr& out);
// Numeric address text (IPv4 dotted, IPv6 when allowV6) -> address; false when not numeric.
bool ParseNumeric(const std::string& text, bool allowV6, TSockAddr& out);
// Host name -> first IPv4 address; false when it does not resolve.
bool ResolveIPv4(const std::string& host, TSockAddr& out);
TSockAddr AnyAddress(bool v6);
void SetPort(TSockAddr& addr, uint16_t port);
// Numeric text and port of an address; false for an unknown family.
bool AddressText(const TSockAddr& addr, std::string& text, uint16_t& port);

TSysSocket Create(bool v6);
void Close(TSysSocket s);
// A close that abandons the connection: the peer gets a reset where the
// system would otherwise end it with a plain FIN after data it never read.
void CloseForced(TSysSocket s);
int SetNonBlocking(TSysSocket s, bool on);
// The address options of a listening socket. POSIX: SO_REUSEADDR, so that a
// restarted server binds while old connections linger in TIME_WAIT. Windows:
// SO_EXCLUSIVEADDRUSE, since there SO_REUSEADDR would let another socket take
// a port that is already listened on. Either way a port that another socket
// listens on fails with kErrAddrInUse.
int SetReuseAddress(TSysSocket s);
int SetBufferSizes(TSysSocket s, int sendSize, int receiveSize);
// Sends each write at once instead of holding small segments back until the
// previous one is acknowledged (Nagle's algorithm off when on is true).
int SetNoDelay(TSysSocket s, bool on);
int Bind(TSysSocket s, const TSockAddr& addr);
int Listen(TSysSocket s);
// Accepts one pending connection; kErrWouldBlock when none is pending.
int Accept(TSysSocket s, TSysSocket& accepted, TSockAddr& remote);
// Reads up to len bytes; received 0 with result 0 means the peer closed.
int Receive(TSysSocket s, uint8_t* buf, size_t len, size_t& received);
// One send; never raises a broken-pipe signal.
int Send(TSysSocket s, const uint8_t* buf, size_t len, size_t& sent);
int ShutdownBoth(TSysSocket s);
int LocalAddress(TSysSocket s, TSockAddr& addr);
int PeerAddress(TSysSocket s, TSockAddr& addr);
// The smallest round-trip time the system measured on a connected TCP
// socket, in microseconds; kErrOpNotSupported where the system does not tell.
int MinimumRoundTrip(TSysSocket s, uint32_t& microseconds);
// Acknowledges what was received at once instead of after the system's
// acknowledgement delay (Linux: TCP_QUICKACK); kErrOpNotSupported elsewhere.
int AcknowledgeNow(TSysSocket s);

// Waits until s is readable (wantWrite false) or writable (true), an error or a
// hang-up is pending, wake (when not kNoSocket) is readable, or waitMs passed
// (-1 = no limit, 0 = just look). ready tells about s; woken about wake.
int Wait(TSysSocket s, bool wantWrite, int waitMs, TSysSocket wake, bool& ready, bool& woken);
// Waits for both directions at once: readable (when wantRead), writable (when
// wantWrite), an error or hang-up (both ready), wake, or waitMs.
int WaitIO(TSysSocket s, bool wantRead, bool wantWrite, int waitMs, TSysSocket wake, bool& readable,
           bool& writable, bool& woken);
// Like WaitIO without interest in data: waits for room to send (when
// wantWrite), for the peer's end of sending or of the connection, or an error
// (hungUp; writable too then), for wake, or waitMs. Data that arrives does not
// end the wait: a connection whose input is held still learns that its peer
// left.
int WaitHangUp(TSysSocket s, bool wantWrite, int waitMs, TSysSocket wake, bool& hungUp, bool& writable,
               bool& woken);
// How many times the calling thread has called Wait (lets tests see whether a
// readiness answer needed the system at all).
uint64_t WaitCallsOnThisThread();

// A descriptor held back by a listening socket. When the process has no
// descriptor left, accept() fails and the connection stays queued, its client
// waiting; giving the reserve back lets one queued connection be taken and
// closed. kNoSocket when none could be had (or the platform needs none).
TSysSocket ReserveDescriptor();
void ReleaseDescriptor(TSysSocket reserve);
// Takes one queued connection off the listening socket s and closes it, the
// reserve (re-taken afterwards) lending its descriptor. 0 when one was closed,
// kErrWouldBlock when none was queued, else the error of the accept.
int AcceptAndClose(TSysSocket s, TSysSocket& reserve);

// The process's limit of open descriptors (sockets, files, folders): the soft
// limit where the system has one, 0 for no limit.
int64_t DescriptorLimit();
// Raises the soft limit to the hard one (as far as the system allows) and
// answers the limit now in force. A platform without such a limit answers 0.
int64_t RaiseDescriptorLimit();
// Descriptors the process has open now (0 when the system cannot tell).
int64_t OpenDescriptorCount();

// A wake-up channel: one end to wait on (a handle that Wait and WaitIO accept
// as their wake argument, and Wait as its socket), one end to signal from any
// thread. On Linux one eventfd serves as both; on Windows one UDP socket on the
// loopback address that sends to itself.
int WakerCreate(TSysSocket& waitEnd, TSysSocket& signalEnd);
void WakerSignal(TSysSocket signalEnd);
void WakerDrain(TSysSocket waitEnd);
void WakerClose(TSysSocket waitEnd, TSysSocket signalEnd);

}  // namespace pellbox::sys

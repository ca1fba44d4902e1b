// The server component: activation, the listening thread, the accept step and
// the end of sessions.

#include "server/SimpleSSHServer.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "server/OwnedList.h"
#include "ssh/SSHServer.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pellbox {

namespace {

// Back-off of the listener after an accept that failed (for example no file
// descriptors left), so that it neither spins nor gives up.
constexpr int kAcceptRetryMs = 100;
// Queued connections closed at most in one round while none can be served.
constexpr int kRefuseAtOnce = 256;

// Sessions freed before the allocator is asked to return their memory even
// though others still run.
constexpr size_t kTrimAfterSessions = 64;

// The allocator keeps what ended sessions freed, spread over its arenas, for
// reuse; after a burst that is much more than the server needs. Hand the
// unused pages back to the system.
void ReleaseFreedMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace

// ---------------------------------------------------------------------------
// TSimpleSSHServerListeningThread

void TSimpleSSHServerListeningThread::WakeUp() {
    if (FOwner != nullptr) FOwner->FListenerWake.Signal();
}

void TSimpleSSHServerListeningThread::Failed(const std::string& reason) noexcept {
    TSimpleSSHServer* server = FOwner;
    if (server == nullptr || !server->OnListenFailed) return;
    try {
        server->OnListenFailed(*server, server->FHost, server->FPort, 0, reason);
    } catch (...) {
    }
}

void TSimpleSSHServerListeningThread::InternalExecute() {
    TSimpleSSHServer& server = *FOwner;
    const std::string host = server.FHost;
    const int port = server.FPort;
    auto failed = [&](int code, const std::string& reason) {
        if (server.OnListenFailed) server.OnListenFailed(server, host, port, code, reason);
    };

    TSocket socket;
    socket.SetListenAddress(host);
    socket.SetListenPort(port);
    socket.SetListenPortRangeFrom(server.FDataPortRangeFrom);
    socket.SetListenPortRangeTo(server.FDataPortRangeTo);
    socket.SetUseIPv6(false);

    try {
        int err = socket.Bind();
        if (err == 0) err = socket.Listen();
        if (err != 0) {
            failed(err, SocketErrorText(err));
            return;
        }
    } catch (const ESocketError& e) {
        failed(e.Code(), e.what());
        return;
    }
    server.FListeningPort = socket.BoundPort();

    while (!Terminated()) {
        std::unique_ptr<TSocket> accepted;
        int err = 0;
        // Refusal summaries fall due while nothing else happens: wake for them.
        int waitMs = -1;
        if (const TLimitTime due = server.FLimits.NextReportDue(); due != TLimitTime::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - TLimitClock::now()).count();
            waitMs = int(std::clamp<int64_t>(left, 1, 3600 * 1000));
        }
        try {
            err = socket.Accept(waitMs, accepted, &server.FListenerWake);
        } catch (const ESocketError& e) {
            failed(e.Code(), e.what());
            break;
        } catch (...) {
            // No memory for the connection's socket object: handled as when
            // no descriptor is left for it.
            err = sys::kErrNoBuffers;
        }
        // Whatever fails below (out of memory included) ends at most one
        // connection or one report, never the listener.
        try {
            if (accepted) {
                server.AcceptConnection(std::move(accepted));
            } else if (err != 0) {
                // No descriptor (or memory) for the connection: it and those
                // queued behind it are closed rather than left waiting, then a
                // pause. The pause is a real one: a wake left over from a
                // session's end must not turn it into a busy loop.
                const int closed = socket.RefusePending(kRefuseAtOnce);
                server.FListenerWake.Reset();
                server.NotServed(SocketErrorText(err), closed);
                server.FListenerWake.Wait(kAcceptRetryMs);
            } else {
                // Woken: to stop, or because sessions ended and wait to be freed.
                server.FListenerWake.Reset();
            }
            server.ReapFinishedSessions();
            server.RaiseRefusals(server.FLimits.DueReports(TLimitClock::now()));
        } catch (...) {
        }
    }
    socket.Close(true);
    server.FListeningPort = 0;
}

// ---------------------------------------------------------------------------
// TSimpleSSHServer

TSimpleSSHServer::TSimpleSSHServer() = default;

TSimpleSSHServer::~TSimpleSSHServer() { Shutdown(); }

void TSimpleSSHServer::Shutdown() {
    SetActive(false);
    {
        std::shared_lock lock(FConnectionsAccess);
        for (auto& session : FConnections) session->Terminate();
    }
    FAuthGate.WakeAll();  // sessions waiting for a password check end too
    {
        std::unique_lock lock(FConnectionsAccess);
        FConnectionsChanged.wait(lock, [this] { return FConnections.empty(); });
    }
    ReapFinishedSessions();
}

bool TSimpleSSHServer::Active() const { return FListeningThread != nullptr; }

void TSimpleSSHServer::SetActive(bool value) {
    if (value == Active()) return;
    if (value) {
        EnsureHostKey();
        // What the connections may hold of the descriptors: the process's
        // limit less what it uses already (and a margin, and a reserve).
        FDescriptors.Configure(sys::DescriptorLimit(), sys::OpenDescriptorCount());
        FListenerWake.Reset();
        auto thread = std::make_unique<TSimpleSSHServerListeningThread>();
        thread->SetOwner(this);
        thread->Start();
        FListeningThread = std::move(thread);
    } else {
        StopListening();
    }
}

void TSimpleSSHServer::StopListening() {
    if (!FListeningThread) return;
    FListeningThread->Terminate();
    FListeningThread->WaitFor();
    FListeningThread.reset();
    ReapFinishedSessions();
}

void TSimpleSSHServer::SetKeyStorage(TSSHCustomKeyStorage* storage) {
    if (Active()) throw EPellboxError(0, "Can not change KeyStorage on active server");
    FKeyStorage = storage;
}

TConnectionBudgetSettings TSimpleSSHServer::ConnectionBudget() const {
    std::lock_guard lock(FConnectionBudgetLock);
    return FConnectionBudget;
}

void TSimpleSSHServer::SetConnectionBudget(const TConnectionBudgetSettings& settings) {
    std::lock_guard lock(FConnectionBudgetLock);
    FConnectionBudget = settings;
}

size_t TSimpleSSHServer::ConnectionCount() const {
    std::shared_lock lock(FConnectionsAccess);
    return FConnections.size();
}

bool TSimpleSSHServer::DisconnectConnection(uint64_t connectionID) {
    bool found = false;
    {
        std::shared_lock lock(FConnectionsAccess);
        for (auto& session : FConnections) {
            if (session->ConnectionID() != connectionID) continue;
            session->RequestDisconnect();
            found = true;
            break;
        }
    }
    if (found) FAuthGate.WakeAll();  // it may wait for a password check
    return found;
}

std::unique_ptr<TSimpleSSHServerSessionThread> TSimpleSSHServer::CreateSessionThread() {
    return std::make_unique<TSimpleSSHServerSessionThread>();
}

void TSimpleSSHServer::AcceptConnection(std::unique_ptr<TSocket> socket) {
    // The limits first: a refused connection is closed at once, before any
    // byte of the protocol, and costs no thread.
    auto admission = FLimits.Admit(socket->RemoteAddress(), TLimitClock::now());
    CloseLimitedConnections(admission.Evict);
    RaiseRefusals(admission.Reports);
    if (!admission.Ticket) {
        socket->Close(true);
        return;
    }
    const uint64_t ticketId = admission.Ticket->Id();
    // Its socket and its wake-up signal; the last descriptors are never all
    // taken by handles, so this fails only when connections hold them.
    if (!FDescriptors.TakeConnection()) {
        socket->Close(true);
        FLimits.Ended(ticketId, TConnectionEnd{}, TLimitClock::now());
        NotServed("Too many open files: no descriptor left for another connection (" +
                      std::to_string(FDescriptors.Held()) +
                      " held by connections and their open handles, limit " +
                      std::to_string(FDescriptors.Limit()) + ")",
                  1);
        return;
    }
    TDescriptorLease lease(&FDescriptors, TDescriptorBudget::kPerConnection);

    TSimpleSSHServerSessionThread* started = nullptr;
    try {
        socket->ApplySettings(FSocketSettings);
        auto session = CreateSessionThread();
        session->SetOwner(this);
        session->SetConnectionID(++FLastConnectionID);
        session->SetupSSHServer();
        session->SetSocket(std::move(socket));
        session->SetLimitTicket(std::move(admission.Ticket));
        session->HoldDescriptors(std::move(lease));
        session->OnSessionTerminate = [this](TCustomSessionThread& thread) { SessionEnded(thread); };
        started = session.get();
        {
            std::unique_lock lock(FConnectionsAccess);
            FConnections.push_back(std::move(session));
        }
        started->Start();
    } catch (...) {
        // No thread, no engine or no memory for this connection: drop it and
        // keep listening.
        const std::exception_ptr error = std::current_exception();
        bool noThread = false;
        try {
            std::rethrow_exception(error);
        } catch (const std::system_error&) {
            noThread = true;
        } catch (...) {
        }
        NotServed(std::string(noThread ? "no thread for the connection: " : "the connection could not be set up: ") +
                      ExceptionText(error),
                  1);
        FLimits.Ended(ticketId, TConnectionEnd{}, TLimitClock::now());
        if (started != nullptr) {
            std::unique_ptr<TSimpleSSHServerSessionThread> dropped;
            {
                std::unique_lock lock(FConnectionsAccess);
                dropped = TakeOwned(FConnections, started);
            }
            FConnectionsChanged.notify_all();
            // Closed at once: a graceful close would wait for the client here.
            if (dropped && dropped->Socket() != nullptr) dropped->Socket()->Close(true);
        } else if (socket) {
            socket->Close(true);
        }
    }
}

void TSimpleSSHServer::NotServed(const std::string& reason, int closed) {
    FNotServedClosed += closed;
    const auto now = std::chrono::steady_clock::now();
    if (FNotServedReported && now - *FNotServedReported < std::chrono::seconds(kNotServedReportSeconds)) return;
    FNotServedReported = now;
    const int count = std::exchange(FNotServedClosed, 0);
    if (OnConnectionsNotServed) OnConnectionsNotServed(*this, reason, count);
}

void TSimpleSSHServer::SessionEnded(TCustomSessionThread& thread) {
    // The limits learn how it ended (on the session's own thread: its engine
    // and its subsystem threads are done).
    if (auto* session = dynamic_cast<TSimpleSSHServerSessionThread*>(&thread);
        session != nullptr && session->LimitTicket() != nullptr) {
        TConnectionEnd end = session->LimitTicket()->End();
        end.KeyExchanged = session->SSHServer() != nullptr && !session->SSHServer()->SessionID().empty();
        int32_t penalty = 0;
        const auto close = FLimits.Ended(session->LimitTicket()->Id(), end, TLimitClock::now(), &penalty);
        if (penalty > 0) PenaltyBegan(*session, penalty, close);
    }
    {
        std::unique_lock lock(FConnectionsAccess);
        if (auto ended = TakeOwned(FConnections, &thread)) FFinishedSessions.push_back(std::move(ended));
    }
    FConnectionsChanged.notify_all();
    FListenerWake.Signal();
}

void TSimpleSSHServer::ReapFinishedSessions() {
    std::vector<std::unique_ptr<TSimpleSSHServerSessionThread>> finished;
    bool none = false;
    {
        std::unique_lock lock(FConnectionsAccess);
        finished.swap(FFinishedSessions);
        none = FConnections.empty();
    }
    if (finished.empty()) return;
    for (auto& session : finished) session->WaitFor();
    const size_t count = finished.size();
    finished.clear();
    // Once the last session is gone, or after many, freed memory goes back.
    FReapedSinceTrim += count;
    if (FTrimFreedMemory && (none || FReapedSinceTrim >= kTrimAfterSessions)) {
        FReapedSinceTrim = 0;
        ReleaseFreedMemory();
    }
}

// ---------------------------------------------------------------------------
// Connection limits

void TSimpleSSHServer::SessionAuthenticated(TSimpleSSHServerSessionThread& session) {
    if (auto* ticket = session.LimitTicket()) FLimits.Authenticated(ticket->Id(), TLimitClock::now());
}

void TSimpleSSHServer::SessionFailed(TSimpleSSHServerSessionThread& session, int errorCode) {
    TConnectionTicket* ticket = session.LimitTicket();
    if (ticket == nullptr) return;
    switch (errorCode) {
        // What a well-behaved client never causes. Refused logins count on their
        // own (TOO_MANY_AUTH_FAILURES follows the sixth), a client's own
        // disconnect and our internal errors are no fault of the peer's.
        case ssherr::INVALID_IDENTIFICATION:
        case ssherr::UNSUPPORTED_VERSION:
        case ssherr::INVALID_PACKET:
        case ssherr::MALFORMED_OR_NO_ALGORITHM:
        case ssherr::INVALID_PACKET_SIZE:
        case ssherr::PREMATURE_SERVICE:
        case ssherr::KEY_EXCHANGE_FAILED:
        case ssherr::INVALID_MAC:
        case ssherr::COMPRESSION_FAILED:
        case ssherr::BAD_SERVICE:
        case ssherr::AUTHENTICATION_TIMEOUT:
        case ssherr::CHANNEL_WINDOW_EXCEEDED:
            ticket->MarkProtocolError();
            break;
        default:
            break;
    }
}

void TSimpleSSHServer::SessionLoginRefused(TSimpleSSHServerSessionThread& session) {
    TConnectionTicket* ticket = session.LimitTicket();
    if (ticket == nullptr) return;
    ticket->MarkLoginRefused();
    int32_t penalty = 0;
    const auto close = FLimits.LoginRefused(ticket->Id(), TLimitClock::now(), &penalty);
    if (penalty > 0) PenaltyBegan(session, penalty, close);
}

int64_t TSimpleSSHServer::AuthCheckPriority(const TSimpleSSHServerSessionThread& session) {
    const TConnectionTicket* ticket = session.LimitTicket();
    return ticket == nullptr ? 0 : FLimits.Priority(ticket->Address(), TLimitClock::now());
}

void TSimpleSSHServer::PenaltyBegan(TSimpleSSHServerSessionThread& session, int32_t seconds,
                                    const std::vector<uint64_t>& close) {
    if (OnSourcePenalized) OnSourcePenalized(session, session.LimitTicket()->Address(), seconds);
    CloseLimitedConnections(close);
}

void TSimpleSSHServer::CloseLimitedConnections(const std::vector<uint64_t>& ids) {
    if (ids.empty()) return;
    {
        std::shared_lock lock(FConnectionsAccess);
        for (auto& session : FConnections) {
            const TConnectionTicket* ticket = session->LimitTicket();
            if (ticket != nullptr && std::find(ids.begin(), ids.end(), ticket->Id()) != ids.end())
                session->Drop();
        }
    }
    FAuthGate.WakeAll();  // one of them may wait for a password check
}

void TSimpleSSHServer::RaiseRefusals(const std::vector<TRefusalReport>& reports) {
    if (!OnConnectionRefused) return;
    for (const auto& report : reports) OnConnectionRefused(*this, report);
}

}  // namespace pellbox

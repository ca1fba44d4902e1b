// The session thread: the pump between the socket and the SSH engine, the
// output queue, the end of a session and its subsystem threads.

#include "server/SessionThread.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <system_error>

#include "server/FaultInjection.h"
#include "server/OwnedList.h"
#include "server/SimpleSSHServer.h"
#include "ssh/SSHHandlers.h"
#include "ssh/SSHServer.h"

namespace pellbox {

namespace {

// What an exception escaping a thread was, even when there is no memory left
// to say it.
std::string FailureText(const std::exception_ptr& error) noexcept {
    try {
        return ExceptionText(error);
    } catch (...) {
        return std::string();
    }
}

// Shortens a wait (-1: none yet) to end by a deadline `ms` from now.
void WaitAtMost(int& waitMs, int64_t ms) {
    const int bounded = int(std::clamp<int64_t>(ms, 0, INT32_MAX));
    waitMs = waitMs < 0 ? bounded : std::min(waitMs, bounded);
}

}  // namespace

// ---------------------------------------------------------------------------
// TCustomSessionThread

TCustomSessionThread::~TCustomSessionThread() {
    // The owner joins before freeing; a thread object is never freed by its own thread.
    if (FThread.joinable()) FThread.join();
}

void TCustomSessionThread::Start() { FThread = std::thread([this] { Run(); }); }

void TCustomSessionThread::Terminate() {
    FTerminated = true;
    WakeUp();
}

void TCustomSessionThread::WaitFor() {
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TCustomSessionThread::Run() {
    FOwnThreadId = std::this_thread::get_id();
    try {
        InternalExecute();
    } catch (...) {
        // Out of memory or a program error ends this thread's work, never the process.
        Failed(FailureText(std::current_exception()));
    }
    if (OnSessionTerminate) OnSessionTerminate(*this);
    FFinished = true;
}

// ---------------------------------------------------------------------------
// TSimpleSSHServerSessionThread

TSimpleSSHServerSessionThread::TSimpleSSHServerSessionThread() : FSSHServer(std::make_unique<TSSHServer>()) {}

TSimpleSSHServerSessionThread::~TSimpleSSHServerSessionThread() {
    WaitFor();
    // The engine may still hold callbacks into this object; drop them first.
    if (FSSHServer) {
        FSSHServer->OnSend = nullptr;
        FSSHServer->OnReceive = nullptr;
        FSSHServer->OnCloseConnection = nullptr;
        FSSHServer->OnPacingHold = nullptr;
    }
}

TConnectionBudget& TSimpleSSHServerSessionThread::Budget() {
    std::call_once(FBudgetOnce, [this] {
        if (FOwner != nullptr)
            FBudget = std::make_shared<TConnectionBudget>(&FOwner->Descriptors(), FOwner->ConnectionBudget());
        else
            FBudget = std::make_shared<TConnectionBudget>(nullptr, TConnectionBudgetSettings{});
    });
    return *FBudget;
}

void TSimpleSSHServerSessionThread::ReportFailure(const std::string& thread, const std::string& reason) noexcept {
    if (FFailureReported.exchange(true)) return;
    try {
        if (FOwner != nullptr && FOwner->OnSessionFailed)
            FOwner->OnSessionFailed(*this, thread, reason.empty() ? std::string("out of memory") : reason);
    } catch (...) {
        // Not even the line could be written; the connection ends all the same.
    }
}

void TSimpleSSHServerSessionThread::Failed(const std::string& reason) noexcept {
    ReportFailure("session", reason);
    AbortSocket();
}

bool TSimpleSSHServerSessionThread::SocketConnected() const {
    return FSocket && FSocket->State() == TSocketState::issConnected && !FSocketBroken.load();
}

void TSimpleSSHServerSessionThread::AddSubsystemThread(std::unique_ptr<TSSHSubsystemThread> thread) {
    TSSHSubsystemThread* started = thread.get();
    thread->OnTerminateSubsystem = [this](TSSHSubsystemThread& ended) { SubsystemThreadEnded(ended); };
    {
        std::unique_lock lock(FSubsystemThreadsAccess);
        FSubsystemThreads.push_back(std::move(thread));
        // Room for every thread's end, so that reporting it needs no memory.
        FEndedSubsystemThreads.reserve(FSubsystemThreads.size() + FEndedSubsystemThreads.size());
    }
    FSubsystemThreadsChanged.notify_all();
    try {
        started->Start();
    } catch (...) {
        // No thread (the system refused one): the entry would never end, and
        // the session, which waits for its subsystem threads, with it.
        std::unique_ptr<TSSHSubsystemThread> failed;
        {
            std::unique_lock lock(FSubsystemThreadsAccess);
            failed = TakeOwned(FSubsystemThreads, started);
        }
        FSubsystemThreadsChanged.notify_all();
        throw;
    }
}

void TSimpleSSHServerSessionThread::SubsystemThreadEnded(TSSHSubsystemThread& thread) {
    if (thread.Failed()) {
        // The subsystem's state is lost with its thread: the connection ends.
        ReportFailure("subsystem", thread.FailureText());
        Drop();
    }
    // Notified under the lock: once the last thread is out, the session may end
    // at any moment, so nothing here may touch it after the unlock.
    std::unique_lock lock(FSubsystemThreadsAccess);
    if (auto ended = TakeOwned(FSubsystemThreads, &thread)) FEndedSubsystemThreads.push_back(std::move(ended));
    FWaker.Signal();
    FSubsystemThreadsChanged.notify_all();
}

size_t TSimpleSSHServerSessionThread::SubsystemThreadCount() const {
    std::shared_lock lock(FSubsystemThreadsAccess);
    return FSubsystemThreads.size();
}

void TSimpleSSHServerSessionThread::ReapSubsystemThreads() {
    std::vector<std::unique_ptr<TSSHSubsystemThread>> ended;
    {
        std::unique_lock lock(FSubsystemThreadsAccess);
        ended.swap(FEndedSubsystemThreads);
    }
    ended.clear();  // joins each thread and frees its handler
}

void TSimpleSSHServerSessionThread::EndSubsystemThreads() {
    {
        std::shared_lock lock(FSubsystemThreadsAccess);
        FSubsystemThreadsChanged.wait_for(lock, std::chrono::milliseconds(kSubsystemWaitMs),
                                          [this] { return FSubsystemThreads.empty(); });
    }
    // Threads still running are told to stop; they end at their next look and
    // are waited for, because they use this session's channels and engine.
    std::vector<std::unique_ptr<TSSHSubsystemThread>> rest;
    {
        std::unique_lock lock(FSubsystemThreadsAccess);
        for (auto& t : FSubsystemThreads) t->Terminate();
    }
    for (;;) {
        {
            std::unique_lock lock(FSubsystemThreadsAccess);
            for (auto& t : FEndedSubsystemThreads) rest.push_back(std::move(t));
            FEndedSubsystemThreads.clear();
            if (FSubsystemThreads.empty()) break;
            FSubsystemThreadsChanged.wait(lock, [this] { return !FEndedSubsystemThreads.empty() || FSubsystemThreads.empty(); });
        }
    }
    rest.clear();
}

std::unique_ptr<TSSHSubsystemThread> TSimpleSSHServerSessionThread::CreateSubsystemThread(
    const std::string&, const std::shared_ptr<TSSHServerTunnelConnection>&) {
    return nullptr;
}

void TSimpleSSHServerSessionThread::OpenSubsystem(TSSHServerTunnelConnection* connection,
                                                  const std::string& subsystem) {
    std::shared_ptr<TSSHServerTunnelConnection> channel;
    if (connection != nullptr)
        channel = std::static_pointer_cast<TSSHServerTunnelConnection>(connection->shared_from_this());
    if (auto thread = channel ? CreateSubsystemThread(subsystem, channel) : nullptr) {
        try {
            AddSubsystemThread(std::move(thread));
        } catch (const std::system_error& e) {
            // The system has no thread to give: the client is told by the
            // channel's close instead of waiting on a subsystem that never runs.
            if (FOwner->OnSubsystemNotStarted) FOwner->OnSubsystemNotStarted(*this, subsystem, e.what());
            channel->Close(1, false);
        }
        return;
    }
    if (FOwner->OnOpenSubsystem) FOwner->OnOpenSubsystem(*this, connection, subsystem);
}

void TSimpleSSHServerSessionThread::WakeUp() { FWaker.Signal(); }

int TSimpleSSHServerSessionThread::RemotePort() const { return FSocket ? FSocket->RemotePort() : 0; }

void TSimpleSSHServerSessionThread::RequestDisconnect() {
    FDisconnectRequested = true;
    // The pump ends at once, also while the session waits for its turn to
    // check a password; step 3 of the session's end then says goodbye.
    Terminate();
}

void TSimpleSSHServerSessionThread::SetSocket(std::unique_ptr<TSocket> socket) {
    FSocket = std::move(socket);
    FOutput.SetSocket(FSocket.get());
}

void TSimpleSSHServerSessionThread::AbortSocket() {
    FSocketBroken = true;
    FWaker.Signal();
}

void TSimpleSSHServerSessionThread::RequestGracefulClose() {
    FGracefulCloseRequested = true;
    FWaker.Signal();
}

void TSimpleSSHServerSessionThread::FlushOutput() {
    const bool hadPending = FOutput.Pending() > 0;
    const auto result = FOutput.Flush();
    if (result == TSessionOutput::TResult::Failed) {
        AbortSocket();
    } else if (hadPending && result == TSessionOutput::TResult::Sent) {
        // Room again: channel senders that stopped for the backlog may go on.
        FSSHServer->OutputDrained();
    }
}

void TSimpleSSHServerSessionThread::DrainOutputBeforeClose() {
    using clock = std::chrono::steady_clock;
    // A held answer (the refusal that ended the connection) still keeps its time.
    while (FHolding && clock::now() < FHoldUntil && !Terminated()) {
        FWaker.Wait(int(std::chrono::ceil<std::chrono::milliseconds>(FHoldUntil - clock::now()).count()));
        FWaker.Reset();
    }
    if (FHolding) {
        FHolding = false;
        FOutput.SetHeld(false);
    }
    const auto deadline = clock::now() + std::chrono::milliseconds(kDrainBeforeCloseMs);
    while (FOutput.Pending() > 0 && SocketConnected()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return;
        bool readable = false, writable = false, woken = false;
        FSocket->WaitIO(true, int(left), nullptr, readable, writable, woken);
        if (writable) FlushOutput();
    }
}

void TSimpleSSHServerSessionThread::CloseSocketIfRequested() {
    if (!FSocketBroken && !FGracefulCloseRequested) return;
    if (!FSocketBroken) DrainOutputBeforeClose();
    FOutput.WithSocket([this](TSocket* socket) {
        if (socket && socket->State() == TSocketState::issConnected) socket->Close(FSocketBroken.load());
    });
}

void TSimpleSSHServerSessionThread::HoldFor(int milliseconds) {
    FHolding = true;
    FHoldUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    FOutput.SetHeld(true);
}

bool TSimpleSSHServerSessionThread::RunQueuedAuthCheck() {
    if (!FAuthTurn) {
        FAuthBusy.emplace(LimitTicket());
        FAuthTurn = std::make_unique<TAuthCheckGate::TTurn>(FOwner->FAuthGate, FOwner->AuthCheckPriority(*this),
                                                            [this] { FWaker.Signal(); });
    }
    if (!FAuthTurn->TryStart()) return false;
    FSSHServer->RunQueuedAuthCheck();
    EndAuthTurn();
    return true;
}

void TSimpleSSHServerSessionThread::EndAuthTurn() {
    FAuthTurn.reset();
    FAuthBusy.reset();
}

void TSimpleSSHServerSessionThread::WaitAndPump() {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    if (FHolding) {
        // An answer that must not leave yet: nothing is read, checked or
        // written meanwhile, and no lock is held.
        if (now < FHoldUntil) {
            FWaker.Wait(int(std::chrono::ceil<std::chrono::milliseconds>(FHoldUntil - now).count()));
            FWaker.Reset();
            return;
        }
        FHolding = false;
        FOutput.SetHeld(false);
        FlushOutput();
    }
    // A password check the engine queued runs once the gate gives its turn.
    if (FSSHServer->AuthCheckQueued() && RunQueuedAuthCheck()) return;
    int waitMs = -1;
    if (FClosingIdle) {
        if (FSSHServer->Connection().ChannelCount() > 0) {
            FClosingIdle = false;  // a new channel: the connection lives on
        } else if (now >= FIdleCloseAt) {
            FClosingIdle = false;
            FSSHServer->Close(true);
            return;
        } else {
            waitMs = int(std::chrono::ceil<std::chrono::milliseconds>(FIdleCloseAt - now).count());
        }
    }
    if (!FSSHServer->AuthenticationPassed()) {
        if (now >= FLoginDeadline) {
            // No login within the allowed time: the connection ends.
            FSSHServer->ReportError(ssherr::AUTHENTICATION_TIMEOUT);
            FSSHServer->Close(sshdisconnect::BY_APPLICATION, sshtext::AUTHENTICATION_TIMEOUT);
            return;
        }
        WaitAtMost(waitMs, std::chrono::ceil<std::chrono::milliseconds>(FLoginDeadline - now).count());
    }
    // The engine's re-exchange by time (an idle connection sends nothing that
    // would start it).
    if (const int64_t rekeyMs = FSSHServer->RekeyIfDue(); rekeyMs >= 0) WaitAtMost(waitMs, rekeyMs);
    // The pace of channel data follows the path's round trip, asked of the
    // system once a second; a pace that left the client waiting is lifted.
    if (now >= FRoundTripDue) {
        FRoundTripDue = now + std::chrono::milliseconds(kRoundTripRefreshMs);
        uint32_t roundTripUs = 0;
        if (FSocket->MinimumRoundTrip(roundTripUs)) FSSHServer->SetPathRoundTrip(roundTripUs);
    }
    if (const int64_t paceMs = FSSHServer->PacingIfDue(); paceMs >= 0) WaitAtMost(waitMs, paceMs);
    bool readable = false, writable = false, woken = false;
    if (FSSHServer->AuthCheckQueued()) {
        // Waiting for the turn of a check: nothing is read, but a client that
        // leaves meanwhile ends its session at once.
        bool hungUp = false;
        FSocket->WaitHangUp(FOutput.Pending() > 0, waitMs, &FWaker, hungUp, writable, woken);
        if (hungUp) AbortSocket();
    } else {
        FSocket->WaitIO(FOutput.Pending() > 0, waitMs, &FWaker, readable, writable, woken);
    }
    if (woken) {
        FWaker.Reset();
        ReapSubsystemThreads();
    }
    if (writable) FlushOutput();
    if (readable && SocketConnected()) {
        FSSHServer->DataAvailable();
        // A packet whose small rest has not come: the client may hold the rest
        // back until its first part is acknowledged, which the system would do
        // only after its delay (40 ms on Linux) when nothing goes back meanwhile.
        const size_t missing = FSSHServer->MissingPacketBytes();
        if (missing > 0 && missing <= kQuickAckMissingBytes && SocketConnected()) FSocket->AcknowledgeNow();
    }
    if (FSSHServer->AuthenticationPassed()) InjectFault(TFaultPoint::fpSessionAfterLogin);
}

void TSimpleSSHServerSessionThread::InternalExecute() {
    // 1-2: open the engine, then feed it whenever the socket has data, and write
    // out whatever waits as soon as the socket takes it. The wait blocks in the
    // system until one of them happens, the session is woken, or a deadline
    // (a held answer, the login time) passes.
    FLoginDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FOwner->LoginTimeoutMs());
    // Each step runs even when one before it failed. The program's own errors
    // (a socket or protocol failure, which the engine reports itself) end the
    // connection quietly; any other failure (out of memory, a program error)
    // ends it with a log line.
    const auto step = [this](auto&& body) {
        try {
            body();
        } catch (const EPellboxError&) {
        } catch (...) {
            ReportFailure("session", FailureText(std::current_exception()));
            AbortSocket();
        }
    };
    step([this] {
        ApplyEngineSettings();
        FSSHServer->Open();
        while (!Terminated() && SocketConnected() && !FGracefulCloseRequested) {
            WaitAndPump();
            CloseSocketIfRequested();
        }
    });
    EndAuthTurn();
    CloseSocketIfRequested();

    // 3: close the engine, silently when the peer is gone; a connection ended
    // on request is told why.
    step([this] {
        const bool connected = SocketConnected();
        if (connected && FDisconnectRequested && FSSHServer->Active())
            FSSHServer->Close(sshdisconnect::BY_APPLICATION, kDisconnectedText);
        else if (connected || FSSHServer->Active())
            FSSHServer->Close(!connected);
    });
    CloseSocketIfRequested();

    // 4: close the socket gracefully, once what the engine sent last is out.
    step([this] {
        DrainOutputBeforeClose();
        FOutput.WithSocket([](TSocket* socket) {
            if (socket && socket->State() == TSocketState::issConnected) socket->Close(false);
        });
    });

    // 5: the subsystem threads end (they are waited for: they use the engine).
    step([this] { EndSubsystemThreads(); });

    // 6: server forwardings (none in this program).
    {
        std::shared_lock lock(FServerForwardingsAccess);
        for (auto* t : FServerForwardings) t->Terminate();
    }
}

void TSimpleSSHServerSessionThread::EngineSend(std::span<const uint8_t> data) {
    bool firstQueued = false;
    switch (FOutput.Write(data, firstQueued)) {
        case TSessionOutput::TResult::Sent:
            return;
        case TSessionOutput::TResult::Queued:
            // The session thread now has to watch for room in the socket.
            if (firstQueued) FWaker.Signal();
            return;
        case TSessionOutput::TResult::Failed:
            // A broken socket, or a peer that has left more unread than any
            // honest client would: the connection ends.
            AbortSocket();
            return;
    }
}

void TSimpleSSHServerSessionThread::EngineReceive(std::span<uint8_t> buffer, size_t& written) {
    written = 0;
    if (!SocketConnected() || buffer.empty()) return;
    size_t got = 0;
    // The socket never blocks: no data now answers "would block".
    const int err = FSocket->Receive(buffer, got);
    if (err == sys::kErrWouldBlock) return;
    if (err != 0 || got == 0) {
        AbortSocket();
        return;
    }
    written = got;
    if (FLimitTicket) FLimitTicket->Received(TLimitClock::now());
}

void TSimpleSSHServerSessionThread::EngineCloseConnection() {
    if (SocketConnected()) RequestGracefulClose();
    if (FOwner->OnCloseConnection) FOwner->OnCloseConnection(*this);
}

}  // namespace pellbox

// The session thread: the pump between the socket and the SSH engine, the
// output queue, the end of a session and its subsystem threads.

#include "server/SessionThread.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>
#include <system_error>

#include "server/OwnedList.h"
#include "server/SimpleSSHServer.h"
#include "ssh/SSHHandlers.h"
#include "ssh/SSHServer.h"

namespace pellbox {

namespace {

// Runs one step of a session's shutdown so that a failing step does not stop
// the ones after it; out-of-memory and program errors still propagate.
template <class TStep>
void RunStepKeepingFatalErrors(TStep&& step) {
    try {
        step();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::logic_error&) {
        throw;
    } catch (const std::exception&) {
    }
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
    try {
        InternalExecute();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::logic_error&) {
        throw;
    } catch (const std::exception&) {
        // An error ends this thread's work quietly.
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
    }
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

void TSimpleSSHServerSessionThread::WaitAndPump() {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    if (FHolding) {
        // An answer that must not leave yet: nothing is read or written
        // meanwhile, and no lock is held.
        if (now < FHoldUntil) {
            FWaker.Wait(int(std::chrono::ceil<std::chrono::milliseconds>(FHoldUntil - now).count()));
            FWaker.Reset();
            return;
        }
        FHolding = false;
        FOutput.SetHeld(false);
        FlushOutput();
    }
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
        const int loginMs = int(std::chrono::ceil<std::chrono::milliseconds>(FLoginDeadline - now).count());
        waitMs = waitMs < 0 ? loginMs : std::min(waitMs, loginMs);
    }
    bool readable = false, writable = false, woken = false;
    FSocket->WaitIO(FOutput.Pending() > 0, waitMs, &FWaker, readable, writable, woken);
    if (woken) {
        FWaker.Reset();
        ReapSubsystemThreads();
    }
    if (writable) FlushOutput();
    if (readable && SocketConnected()) FSSHServer->DataAvailable();
}

void TSimpleSSHServerSessionThread::InternalExecute() {
    // 1-2: open the engine, then feed it whenever the socket has data, and write
    // out whatever waits as soon as the socket takes it. The wait blocks in the
    // system until one of them happens, the session is woken, or a deadline
    // (a held answer, the login time) passes.
    FLoginDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoginTimeoutMs);
    ApplyEngineSettings();
    RunStepKeepingFatalErrors([this] {
        FSSHServer->Open();
        while (!Terminated() && SocketConnected() && !FGracefulCloseRequested) {
            WaitAndPump();
            CloseSocketIfRequested();
        }
    });
    CloseSocketIfRequested();

    // 3: close the engine, silently when the peer is gone; a connection ended
    // on request is told why.
    RunStepKeepingFatalErrors([this] {
        const bool connected = SocketConnected();
        if (connected && FDisconnectRequested && FSSHServer->Active())
            FSSHServer->Close(sshdisconnect::BY_APPLICATION, kDisconnectedText);
        else if (connected || FSSHServer->Active())
            FSSHServer->Close(!connected);
    });
    CloseSocketIfRequested();

    // 4: close the socket gracefully, once what the engine sent last is out.
    try {
        DrainOutputBeforeClose();
        FOutput.WithSocket([](TSocket* socket) {
            if (socket && socket->State() == TSocketState::issConnected) socket->Close(false);
        });
    } catch (const ESocketError&) {
    }

    // 5: the subsystem threads end (they are waited for: they use the engine).
    EndSubsystemThreads();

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

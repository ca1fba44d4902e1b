// The session thread: the pump between the socket and the SSH engine, the
// output queue, the end of a session and its subsystem threads.

#include "server/SessionThread.h"

#include <chrono>
#include <new>
#include <stdexcept>

#include "server/SimpleSSHServer.h"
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

void TSimpleSSHServerSessionThread::AddSubsystemThread(TSSHSubsystemThread* thread) {
    {
        std::unique_lock lock(FSubsystemThreadsAccess);
        FSubsystemThreads.push_back(thread);
    }
    FSubsystemThreadsChanged.notify_all();
}

void TSimpleSSHServerSessionThread::RemoveSubsystemThread(TSSHSubsystemThread* thread) {
    // Notified under the lock: once the last thread is out, the session may end
    // and be freed at any moment, so nothing here may touch it after the unlock.
    std::unique_lock lock(FSubsystemThreadsAccess);
    std::erase(FSubsystemThreads, thread);
    FSubsystemThreadsChanged.notify_all();
}

size_t TSimpleSSHServerSessionThread::SubsystemThreadCount() const {
    std::shared_lock lock(FSubsystemThreadsAccess);
    return FSubsystemThreads.size();
}

void TSimpleSSHServerSessionThread::WaitForSubsystemThreads() {
    std::shared_lock lock(FSubsystemThreadsAccess);
    FSubsystemThreadsChanged.wait_for(lock, std::chrono::milliseconds(kSubsystemWaitMs),
                                      [this] { return FSubsystemThreads.empty(); });
}

void TSimpleSSHServerSessionThread::WakeUp() { FWaker.Signal(); }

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
    if (FOutput.Flush() == TSessionOutput::TResult::Failed) AbortSocket();
}

void TSimpleSSHServerSessionThread::DrainOutputBeforeClose() {
    using clock = std::chrono::steady_clock;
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

void TSimpleSSHServerSessionThread::InternalExecute() {
    // 1-2: open the engine, then feed it whenever the socket has data, and write
    // out whatever waits as soon as the socket takes it. The wait blocks in the
    // system until one of them happens or the session is woken.
    RunStepKeepingFatalErrors([this] {
        FSSHServer->Open();
        while (!Terminated() && SocketConnected() && !FGracefulCloseRequested) {
            bool readable = false, writable = false, woken = false;
            FSocket->WaitIO(FOutput.Pending() > 0, -1, &FWaker, readable, writable, woken);
            if (woken) FWaker.Reset();
            if (writable) FlushOutput();
            if (readable && SocketConnected()) FSSHServer->DataAvailable();
            CloseSocketIfRequested();
        }
    });
    CloseSocketIfRequested();

    // 3: close the engine, silently when the peer is gone.
    RunStepKeepingFatalErrors([this] {
        const bool connected = SocketConnected();
        if (connected || FSSHServer->Active()) FSSHServer->Close(!connected);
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

    // 5: give running subsystem threads a little time to finish.
    WaitForSubsystemThreads();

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
}

void TSimpleSSHServerSessionThread::EngineCloseConnection() {
    if (SocketConnected()) RequestGracefulClose();
    if (FOwner->OnCloseConnection) FOwner->OnCloseConnection(*this);
}

}  // namespace pellbox

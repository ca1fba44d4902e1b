// The server component: activation, the listening thread, the accept step and
// the end of sessions.

#include "server/SimpleSSHServer.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "ssh/SSHServer.h"

namespace pellbox {

namespace {

// Back-off of the listener after an accept that failed (for example no file
// descriptors left), so that it neither spins nor gives up.
constexpr int kAcceptRetryMs = 100;

}  // namespace

// ---------------------------------------------------------------------------
// TSimpleSSHServerListeningThread

void TSimpleSSHServerListeningThread::WakeUp() {
    if (FOwner != nullptr) FOwner->FListenerWake.Signal();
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
        try {
            err = socket.Accept(-1, accepted, &server.FListenerWake);
        } catch (const ESocketError& e) {
            failed(e.Code(), e.what());
            break;
        }
        if (accepted) {
            server.AcceptConnection(std::move(accepted));
        } else if (err != 0) {
            server.FListenerWake.Wait(kAcceptRetryMs);
        } else {
            // Woken: to stop, or because sessions ended and wait to be freed.
            server.FListenerWake.Reset();
        }
        server.ReapFinishedSessions();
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

size_t TSimpleSSHServer::ConnectionCount() const {
    std::shared_lock lock(FConnectionsAccess);
    return FConnections.size();
}

std::unique_ptr<TSimpleSSHServerSessionThread> TSimpleSSHServer::CreateSessionThread() {
    return std::make_unique<TSimpleSSHServerSessionThread>();
}

void TSimpleSSHServer::AcceptConnection(std::unique_ptr<TSocket> socket) {
    TSimpleSSHServerSessionThread* started = nullptr;
    try {
        socket->ApplySettings(FSocketSettings);
        auto session = CreateSessionThread();
        session->SetOwner(this);
        session->SetupSSHServer();
        session->SetSocket(std::move(socket));
        session->OnSessionTerminate = [this](TCustomSessionThread& thread) { SessionEnded(thread); };
        started = session.get();
        {
            std::unique_lock lock(FConnectionsAccess);
            FConnections.push_back(std::move(session));
        }
        started->Start();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::logic_error&) {
        throw;
    } catch (const std::exception&) {
        // No thread or no engine for this connection: drop it and keep listening.
        if (started != nullptr) {
            std::unique_ptr<TSimpleSSHServerSessionThread> dropped;
            {
                std::unique_lock lock(FConnectionsAccess);
                auto it = std::find_if(FConnections.begin(), FConnections.end(),
                                       [&](const auto& s) { return s.get() == started; });
                if (it != FConnections.end()) {
                    dropped = std::move(*it);
                    FConnections.erase(it);
                }
            }
            FConnectionsChanged.notify_all();
        }
    }
}

void TSimpleSSHServer::SessionEnded(TCustomSessionThread& thread) {
    {
        std::unique_lock lock(FConnectionsAccess);
        auto it = std::find_if(FConnections.begin(), FConnections.end(),
                               [&](const auto& s) { return s.get() == &thread; });
        if (it != FConnections.end()) {
            FFinishedSessions.push_back(std::move(*it));
            FConnections.erase(it);
        }
    }
    FConnectionsChanged.notify_all();
    FListenerWake.Signal();
}

void TSimpleSSHServer::ReapFinishedSessions() {
    std::vector<std::unique_ptr<TSimpleSSHServerSessionThread>> finished;
    {
        std::unique_lock lock(FConnectionsAccess);
        finished.swap(FFinishedSessions);
    }
    for (auto& session : finished) session->WaitFor();
}

}  // namespace pellbox

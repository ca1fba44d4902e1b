// The subsystem handler's spool and channel binding, and the thread that runs
// a synchronous handler.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>

#include "ssh/SSHHandlers.h"
#include "ssh/SSHServer.h"
#include "ssh/connection/SSHChannel.h"

namespace pellbox {

// ---- Binding ----------------------------------------------------------------------------

TCustomSSHSubsystemHandler::TCustomSSHSubsystemHandler(std::shared_ptr<TSSHTunnelConnection> connection)
    : FConnection(std::move(connection)) {
    if (!FConnection) {
        FConnected = false;
        return;
    }
    // The session thread is inside the channel's open (under the engine's lock):
    // nothing can arrive between here and the first data message.
    FConnection->OnData = [this](TSSHTunnelConnection&, std::span<const uint8_t> data) { ChannelData(data); };
    FConnection->OnClose = [this](TSSHTunnelConnection&, TSSHCloseType) { ChannelClosed(); };
    FConnection->OnError = [this](TSSHTunnelConnection&, int) { ChannelClosed(); };
    FConnection->OnEOF = [this](TSSHTunnelConnection&, bool& closeChannel) { ChannelEOF(closeChannel); };
    FConnection->OnSendSpace = [this](TSSHTunnelConnection&) { Wake(); };
    FConnection->SetReportsConsumption(true);
}

TCustomSSHSubsystemHandler::~TCustomSSHSubsystemHandler() { DetachConnection(); }

void TCustomSSHSubsystemHandler::Shutdown() {
    {
        std::lock_guard lock(FActivityLock);
        if (FStopped) return;
        FStopped = true;
    }
    StopHandler();
    DetachConnection();
}

std::shared_ptr<TSSHTunnelConnection> TCustomSSHSubsystemHandler::Connection() const {
    std::lock_guard lock(FConnectionLock);
    return FConnection;
}

void TCustomSSHSubsystemHandler::DetachConnection() {
    std::shared_ptr<TSSHTunnelConnection> connection;
    {
        std::lock_guard lock(FConnectionLock);
        connection.swap(FConnection);
    }
    if (!connection) return;
    // Under the engine's lock, so that no event of the channel runs meanwhile.
    TSSHServer* parent = connection->Parent();
    std::unique_lock<std::recursive_mutex> engineLock;
    if (parent != nullptr) engineLock = std::unique_lock(parent->Lock());
    connection->OnData = nullptr;
    connection->OnClose = nullptr;
    connection->OnError = nullptr;
    connection->OnEOF = nullptr;
    connection->OnSendSpace = nullptr;
}

// ---- The channel's events (session thread, engine lock held) ----------------------------

void TCustomSSHSubsystemHandler::ChannelData(std::span<const uint8_t> data) {
    if (HandlerType() == TSSHSubsystemHandlerType::shtAsynchronous) {
        HandleAsyncData(data);
        if (auto c = Connection()) c->Consumed(data.size());
        return;
    }
    {
        std::unique_lock lock(FSharedResource);
        if (FInputSpoolHead > 0 && FInputSpoolHead == FInputSpool.size()) {
            FInputSpool.clear();
            FInputSpoolHead = 0;
        }
        FInputSpool.insert(FInputSpool.end(), data.begin(), data.end());
    }
    Wake();
}

void TCustomSSHSubsystemHandler::ChannelClosed() {
    // The channel stays bound (its events are cleared when the handler is
    // detached, never from inside one of them); nothing is sent any more.
    FConnected = false;
    Wake();
    if (OnDisconnect) OnDisconnect(*this);
}

void TCustomSSHSubsystemHandler::ChannelEOF(bool& closeChannel) {
    closeChannel = true;
    if (OnEOF) OnEOF(*this, closeChannel);
    FEOFReceived = true;
    Wake();
}

void TCustomSSHSubsystemHandler::Wake() {
    {
        std::lock_guard lock(FActivityLock);
        FActivityFlag = true;
    }
    FActivity.notify_all();
}

// ---- The loop's side ---------------------------------------------------------------------------

void TCustomSSHSubsystemHandler::Run() {
    FTerminated = false;
    if (HandlerType() == TSSHSubsystemHandlerType::shtSynchronous) RunLoop();
}

void TCustomSSHSubsystemHandler::Terminate() {
    FTerminated = true;
    Wake();
}

bool TCustomSSHSubsystemHandler::IsTerminated() {
    bool terminate = FTerminated.load();
    if (!terminate && OnTerminateRequest) OnTerminateRequest(*this, terminate);
    return terminate;
}

bool TCustomSSHSubsystemHandler::WaitForInputData(int timeMs) {
    if (SpoolLength() > 0) return true;
    std::unique_lock lock(FActivityLock);
    const bool woken =
        FActivity.wait_for(lock, std::chrono::milliseconds(timeMs < 0 ? 0 : timeMs), [this] { return FActivityFlag; });
    if (woken) FActivityFlag = false;
    return woken;
}

size_t TCustomSSHSubsystemHandler::SpoolLength() const {
    std::shared_lock lock(FSharedResource);
    return FInputSpool.size() - FInputSpoolHead;
}

size_t TCustomSSHSubsystemHandler::ReceiveFromSpool(uint8_t* buffer, size_t maxSize) {
    size_t n = 0;
    {
        std::unique_lock lock(FSharedResource);
        n = std::min(maxSize, FInputSpool.size() - FInputSpoolHead);
        if (n > 0) std::memcpy(buffer, FInputSpool.data() + FInputSpoolHead, n);
        FInputSpoolHead += n;
        if (FInputSpoolHead == FInputSpool.size()) {
            FInputSpool.clear();
            FInputSpoolHead = 0;
        } else if (FInputSpoolHead > 64 * 1024 && FInputSpoolHead > FInputSpool.size() / 2) {
            FInputSpool.erase(FInputSpool.begin(), FInputSpool.begin() + ptrdiff_t(FInputSpoolHead));
            FInputSpoolHead = 0;
        }
    }
    // The bytes left our hands: the peer may send as many again.
    if (n > 0)
        if (auto c = Connection()) c->Consumed(n);
    return n;
}

void TCustomSSHSubsystemHandler::SendToChannel(std::span<const uint8_t> data) { SendToChannel(data, {}); }

void TCustomSSHSubsystemHandler::SendToChannel(std::span<const uint8_t> first, std::span<const uint8_t> second) {
    if (!FConnected) return;
    if (OnUnsafeOperationStart) OnUnsafeOperationStart(*this);
    if (auto c = Connection()) c->SendData(first, second);
    if (OnUnsafeOperationEnd) OnUnsafeOperationEnd(*this);
}

void TCustomSSHSubsystemHandler::SendExtendedToChannel(std::span<const uint8_t> data) {
    if (!FConnected) return;
    if (OnUnsafeOperationStart) OnUnsafeOperationStart(*this);
    if (auto c = Connection()) c->SendExtendedData(data);
    if (OnUnsafeOperationEnd) OnUnsafeOperationEnd(*this);
}

bool TCustomSSHSubsystemHandler::ChannelCanSend() {
    if (OnUnsafeOperationStart) OnUnsafeOperationStart(*this);
    auto c = Connection();
    const bool can = c && c->CanSend();
    if (OnUnsafeOperationEnd) OnUnsafeOperationEnd(*this);
    return can;
}

size_t TCustomSSHSubsystemHandler::ChannelMaxPacket() const {
    auto c = Connection();
    return c ? c->MaxPacketSize() : 0;
}

bool TCustomSSHSubsystemHandler::SendBacklogged() {
    auto c = Connection();
    if (!c) return false;
    if (c->QueuedBytes() > 0) return true;
    TSSHServer* parent = c->Parent();
    return parent != nullptr && parent->PendingOutput() > kMaxBacklog;
}

void TCustomSSHSubsystemHandler::WaitForSendSpace(int timeMs) {
    std::unique_lock lock(FActivityLock);
    FActivity.wait_for(lock, std::chrono::milliseconds(timeMs), [this] { return FActivityFlag; });
    FActivityFlag = false;
}

void TCustomSSHSubsystemHandler::CloseSubsystemChannel() {
    if (!FConnected) return;
    if (OnUnsafeOperationStart) OnUnsafeOperationStart(*this);
    if (auto c = Connection()) {
        if (FReturnExitCode)
            c->Close(FExitCode, FFlushCachedData.load());
        else
            c->Close(FFlushCachedData.load());
    }
    if (OnUnsafeOperationEnd) OnUnsafeOperationEnd(*this);
    FConnected = false;
    if (OnDisconnect) OnDisconnect(*this);
}

// ---- The thread ---------------------------------------------------------------------------------

TSSHSubsystemThread::TSSHSubsystemThread(std::unique_ptr<TCustomSSHSubsystemHandler> handler, bool createSuspended)
    : FHandler(std::move(handler)) {
    if (!FHandler || FHandler->HandlerType() != TSSHSubsystemHandlerType::shtSynchronous) {
        if (FHandler) FHandler->Shutdown();
        FHandler.reset();
        throw ESSHSubsystemHandlerError("Handler must be synchronous");
    }
    FHandler->OnTerminateRequest = [this](TCustomSSHSubsystemHandler&, bool& terminate) {
        terminate = terminate || FTerminated.load();
    };
    if (!createSuspended) Start();
}

TSSHSubsystemThread::~TSSHSubsystemThread() {
    Terminate();
    WaitFor();
    if (FHandler) FHandler->Shutdown();
}

void TSSHSubsystemThread::Start() {
    if (!FThread.joinable()) FThread = std::thread([this] { Execute(); });
}

void TSSHSubsystemThread::Terminate() {
    FTerminated = true;
    if (FHandler) FHandler->Terminate();
}

void TSSHSubsystemThread::WaitFor() {
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TSSHSubsystemThread::Execute() {
    try {
        FHandler->Run();
    } catch (...) {
        // Nothing leaves the thread (that would end the process): the failure,
        // out of memory included, is told to the owner, which ends the
        // connection.
        try {
            FFailureText = ExceptionText(std::current_exception());
        } catch (...) {
            FFailureText.clear();
        }
        FFailed = true;
    }
    FFinished = true;
    if (OnTerminateSubsystem) OnTerminateSubsystem(*this);
}

}  // namespace pellbox

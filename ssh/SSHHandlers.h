#pragma once
// Subsystem handlers: a granted subsystem channel is served by a handler
// bound to the channel and by a thread of its own that runs it. The session
// thread delivers the channel's data into the handler's input spool (under the
// engine's lock, then the handler's); the handler's thread takes it from the
// spool, does the subsystem's work and answers through the channel.
//
// Flow control both ways: the handler tells the channel how much of the spool
// it has consumed, so the window it enlarges never lets unconsumed input grow
// past what was announced; and SendBacklogged tells the loop to stop taking new
// work while too much of its output is still waiting to be sent.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "crypto/PellboxError.h"

namespace pellbox {

class TSSHTunnelConnection;

enum class TSSHSubsystemHandlerType : int { shtSynchronous = 0, shtAsynchronous = 1 };

class ESSHSubsystemHandlerError : public EPellboxError {
public:
    explicit ESSHSubsystemHandlerError(const std::string& text) : EPellboxError(0, text) {}
};

class TCustomSSHSubsystemHandler {
public:
    // Output waiting for the peer (in the channel's queues and the connection's
    // output) beyond which a synchronous loop takes no new work.
    static constexpr size_t kMaxBacklog = 4 * 1024 * 1024;

    // Binds the handler to the channel: the channel's data, close, error and
    // end-of-file events come here from now on. Call Start once constructed.
    explicit TCustomSSHSubsystemHandler(std::shared_ptr<TSSHTunnelConnection> connection);
    virtual ~TCustomSSHSubsystemHandler();
    TCustomSSHSubsystemHandler(const TCustomSSHSubsystemHandler&) = delete;
    TCustomSSHSubsystemHandler& operator=(const TCustomSSHSubsystemHandler&) = delete;

    // Builds a handler of class T for the channel and runs its StartHandler (the
    // construction that the spool-based delivery needs before any data arrives).
    template <class T, class... TArgs>
    static std::unique_ptr<T> CreateDelayed(std::shared_ptr<TSSHTunnelConnection> connection, TArgs&&... args) {
        auto handler = std::make_unique<T>(std::move(connection), std::forward<TArgs>(args)...);
        static_cast<TCustomSSHSubsystemHandler*>(handler.get())->StartHandler();
        return handler;
    }

    // Runs the loop of a synchronous handler (returns when it ends).
    void Run();
    void Terminate();
    // True at once when the spool holds bytes; otherwise waits up to timeMs for
    // data (or a wake-up: terminate, end of file, close).
    bool WaitForInputData(int timeMs);
    // Stops the handler's work and unbinds it from the channel (call before
    // destruction; destruction does it too).
    void Shutdown();
    virtual TSSHSubsystemHandlerType HandlerType() const { return TSSHSubsystemHandlerType::shtAsynchronous; }

    std::shared_ptr<TSSHTunnelConnection> Connection() const;
    bool Connected() const { return FConnected.load(); }
    bool FlushCachedData() const { return FFlushCachedData; }
    void SetFlushCachedData(bool on) { FFlushCachedData = on; }

    std::function<void(TCustomSSHSubsystemHandler& sender, bool& terminate)> OnTerminateRequest;
    std::function<void(TCustomSSHSubsystemHandler& sender)> OnDisconnect;
    std::function<void(TCustomSSHSubsystemHandler& sender)> OnUnsafeOperationStart;
    std::function<void(TCustomSSHSubsystemHandler& sender)> OnUnsafeOperationEnd;
    std::function<void(TCustomSSHSubsystemHandler& sender, bool& closeChannel)> OnEOF;

protected:
    virtual void HandleAsyncData(std::span<const uint8_t> /*data*/) {}
    virtual void RunLoop() {}
    virtual bool IsTerminated();
    virtual void StartHandler() {}
    virtual void StopHandler() { DetachConnection(); }

    // Takes up to maxSize bytes from the front of the spool (and tells the
    // channel they are consumed).
    size_t ReceiveFromSpool(uint8_t* buffer, size_t maxSize);
    size_t SpoolLength() const;
    void SendToChannel(std::span<const uint8_t> data);
    // `first` then `second`, as one send.
    void SendToChannel(std::span<const uint8_t> first, std::span<const uint8_t> second);
    void SendExtendedToChannel(std::span<const uint8_t> data);
    bool ChannelCanSend();
    // The peer's largest channel data packet (0 without a channel).
    size_t ChannelMaxPacket() const;
    // Closes the channel from this side (with the exit status when asked for).
    void CloseSubsystemChannel();
    void DetachConnection();
    // True while the peer's window holds back output of this channel (what
    // is sent then would only be copied into the channel's queue), or while
    // more than kMaxBacklog of the connection's output waits for the socket.
    // Takes no lock of the engine.
    bool SendBacklogged();
    // Waits up to timeMs until SendBacklogged might have changed.
    void WaitForSendSpace(int timeMs);
    // The peer sent end of file on the channel.
    bool EOFReceived() const { return FEOFReceived.load(); }

    bool FReturnExitCode = false;
    uint32_t FExitCode = 0;

private:
    // The channel's events, on the session thread under the engine's lock.
    void ChannelData(std::span<const uint8_t> data);
    void ChannelClosed();
    void ChannelEOF(bool& closeChannel);
    void Wake();

    mutable std::mutex FConnectionLock;  // guards FConnection; never held while calling the channel
    std::shared_ptr<TSSHTunnelConnection> FConnection;
    mutable std::shared_mutex FSharedResource;  // guards the spool
    std::vector<uint8_t> FInputSpool;
    size_t FInputSpoolHead = 0;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FConnected{true};
    std::atomic<bool> FEOFReceived{false};
    std::atomic<bool> FFlushCachedData{false};
    // The activity event: set when bytes arrive or something else may have changed.
    std::mutex FActivityLock;
    std::condition_variable FActivity;
    bool FActivityFlag = false;
    bool FStopped = false;
};

// A thread that runs one synchronous handler. The owner creates it suspended,
// sets OnTerminateSubsystem, registers it, starts it, and joins it once it
// has reported its end (never from the thread itself).
class TSSHSubsystemThread {
public:
    // Takes over a handler built with CreateDelayed. Raises "Handler must be
    // synchronous" (and frees the handler) for any other kind.
    TSSHSubsystemThread(std::unique_ptr<TCustomSSHSubsystemHandler> handler, bool createSuspended);
    ~TSSHSubsystemThread();
    TSSHSubsystemThread(const TSSHSubsystemThread&) = delete;
    TSSHSubsystemThread& operator=(const TSSHSubsystemThread&) = delete;

    void Start();
    void Terminate();
    bool Terminated() const { return FTerminated.load(); }
    bool Finished() const { return FFinished.load(); }
    void WaitFor();
    TCustomSSHSubsystemHandler& Handler() { return *FHandler; }
    // Whether the handler's work ended by an exception (out of memory
    // included), and what it was; read in OnTerminateSubsystem or after.
    bool Failed() const { return FFailed.load(); }
    const std::string& FailureText() const { return FFailureText; }

    // Raised on the thread when the handler's work has ended, also when it
    // failed (an exception never leaves the thread).
    std::function<void(TSSHSubsystemThread& sender)> OnTerminateSubsystem;

private:
    void Execute();

    std::unique_ptr<TCustomSSHSubsystemHandler> FHandler;
    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FFailed{false};
    std::string FFailureText;
};

}  // namespace pellbox

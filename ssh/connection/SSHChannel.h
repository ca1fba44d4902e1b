#pragma once
// One SSH channel (RFC 4254 section 5): its numbers on both sides, the peer's
// window and maximum packet, our own window, the queues of data waiting for the
// peer's window, end of file and close in both directions, and the events
// through which the application and the subsystem handlers receive.
//
// The engine (TSSHServer) owns its channels through shared pointers: a handler
// on another thread keeps the object alive while it sends, and every operation
// takes the engine's lock and first looks whether the channel is still open, so
// a channel that closed meanwhile drops what it is given instead of touching a
// connection that is gone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ssh/SSHCommon.h"
#include "wire/Wire.h"

namespace pellbox {

class TSSHServer;

class TSSHTunnelConnection : public std::enable_shared_from_this<TSSHTunnelConnection> {
public:
    // Our side of the flow control: the window and maximum packet we announce,
    // and how many consumed bytes make us enlarge the window again.
    static constexpr uint32_t kLocalWindowSize = 2 * 1024 * 1024;
    static constexpr uint32_t kLocalMaxPacket = 32 * 1024;
    static constexpr uint32_t kWindowAdjustStep = kLocalWindowSize / 8;
    // Largest data field of one CHANNEL_DATA message we send.
    static constexpr size_t kMaxDataPerMessage = 131944;

    TSSHTunnelConnection(TSSHServer& parent, uint32_t localChannel);
    virtual ~TSSHTunnelConnection();
    TSSHTunnelConnection(const TSSHTunnelConnection&) = delete;
    TSSHTunnelConnection& operator=(const TSSHTunnelConnection&) = delete;

    // ---- Events (raised on the connection's session thread, under the engine's lock)
    // Data and extended data: the bytes are valid only during the call.
    std::function<void(TSSHTunnelConnection& sender, std::span<const uint8_t> data)> OnData;
    std::function<void(TSSHTunnelConnection& sender, std::span<const uint8_t> data)> OnExtendedData;
    std::function<void(TSSHTunnelConnection& sender, TSSHCloseType closeType)> OnClose;
    std::function<void(TSSHTunnelConnection& sender, int errorCode)> OnError;
    std::function<void(TSSHTunnelConnection& sender, uint32_t cols, uint32_t rows, uint32_t width, uint32_t height)>
        OnWindowChanged;
    // The peer sent end of file; closeChannel (false) asks this side to close.
    std::function<void(TSSHTunnelConnection& sender, bool& closeChannel)> OnEOF;
    // There may be room to send again: the peer enlarged its window, or the
    // connection's output drained.
    std::function<void(TSSHTunnelConnection& sender)> OnSendSpace;

    // ---- Properties
    TSSHServer* Parent() const { return FParent; }
    uint32_t LocalChannel() const { return FLocalChannel; }
    uint32_t RemoteChannel() const { return FRemoteChannel; }
    bool LocalChannelClosed() const { return FLocalChannelClosed; }
    bool RemoteChannelClosed() const { return FRemoteChannelClosed; }
    TSSHCloseType CloseType() const { return FCloseType; }
    void SetCloseType(TSSHCloseType type) { FCloseType = type; }
    uint32_t WindowSize() const { return FWindowSize; }
    uint32_t MaxPacketSize() const { return FMaxPacketSize; }
    uint32_t LocalWindowSize() const { return FLocalWindowSize; }
    bool EOFSent() const { return FEOFSent; }
    bool EOFReceived() const { return FEOFReceived; }
    uint32_t ExitStatus() const { return FExitStatus; }
    const std::string& ExitSignal() const { return FExitSignal; }
    const std::string& ExitMessage() const { return FExitMessage; }
    bool ReturnExitStatus() const { return FReturnExitStatus; }
    bool ReturnExitSignal() const { return FReturnExitSignal; }
    bool UseUTF8() const { return FUseUTF8; }
    void SetUseUTF8(bool on) { FUseUTF8 = on; }
    // Never true: every byte given to SendData is either queued or sent.
    bool HasUnsentData() const { return false; }
    void* Data() const { return FData; }
    void SetData(void* data) { FData = data; }

    // ---- Operations (any thread; each takes the engine's lock) ----------------
    // Queues the bytes and sends what the peer's window allows now; never waits
    // for window space. Dropped after either side closed or end of file was sent.
    void SendData(std::span<const uint8_t> data);
    // Extended data of type 1 (stderr); not refused after end of file.
    void SendExtendedData(std::span<const uint8_t> data);
    void SendText(const std::string& text);
    void SendExtendedText(const std::string& text);
    // No effect on the server side.
    void SendSignal(const std::string& signal);
    // Neither side closed, no end of file sent, and less queued than the window holds.
    bool CanSend();
    // Sends end of file now, or, with flushCachedData and data queued, once the queue is empty.
    void CloseLocal(bool flushCachedData);
    // Closes this side: exit status or signal when asked for, end of file, close.
    // With flushCachedData and data queued, the close waits until the queue is sent.
    void Close(bool flushCachedData);
    void Close(uint32_t exitStatus, bool flushCachedData);
    void Close(const std::string& exitSignal, const std::string& exitMessage, bool flushCachedData);
    // Sends `first` and then `second` as one stream of data, under one taking
    // of the engine's lock and in one send batch.
    void SendData(std::span<const uint8_t> first, std::span<const uint8_t> second);
    size_t GetWindowBufferLength();
    size_t GetExtWindowBufferLength();
    // Data and extended data waiting for the peer's window, read without the
    // engine's lock (a subsystem's loop looks at it before every request).
    size_t QueuedBytes() const { return FQueuedBytes.load(std::memory_order_relaxed); }

    // ---- Our window ---------------------------------------------------------------
    // Who receives OnData may keep the bytes for later (a subsystem's input spool)
    // and tell the channel with Consumed when it has taken them; then the window
    // is enlarged only as bytes are consumed, so unconsumed input never exceeds
    // the window we announced. Otherwise delivered bytes count as consumed at once.
    void SetReportsConsumption(bool on);
    void Consumed(size_t bytes);

protected:
    friend class TSSHConnectionService;

    // Under the engine's lock: send what the window allows from both queues,
    // then a deferred end of file or close once the data queue is empty.
    void FlushLocked();
    void SendDataLocked(std::span<const uint8_t> data, bool extended);
    void SendChunks(std::vector<uint8_t>& queue, size_t& head, bool extended, bool limitByMaxPacket);
    void CloseLocked(bool flushCachedData);
    void FinishCloseLocked();
    void ConsumedLocked(size_t bytes);
    // Pacing (see TSSHConnectionService): what may be sent now, the peer's
    // window or less; what a send took of it; window the peer gave back.
    uint32_t SendAllowanceLocked() const;
    void NoteSentLocked(size_t sent, uint32_t allowance, uint32_t window, bool rest);
    void NoteWindowReturnedLocked(uint32_t bytes);
    bool IsOpenLocked() const { return FParent != nullptr && !FLocalChannelClosed && !FRemoteChannelClosed; }
    // The engine ended: no operation may reach it any more.
    void DetachParent() { FParent = nullptr; }

    // Read without the engine's lock by subsystem threads, cleared under it
    // by the session thread when the engine ends.
    std::atomic<TSSHServer*> FParent;
    uint32_t FLocalChannel;
    uint32_t FRemoteChannel = 0xFFFFFFFFu;
    bool FLocalChannelClosed = false;
    bool FRemoteChannelClosed = false;
    int32_t FInternalType = 0;
    int32_t FInternalState = 0;
    uint32_t FExitStatus = 0;
    std::string FExitSignal;
    std::string FExitMessage;
    TSSHCloseType FCloseType = TSSHCloseType::ctReturn;
    uint32_t FWindowSize = 0;     // the peer's window: bytes it still accepts
    uint64_t FInFlight = 0;       // data sent that the peer has not given back as window yet
    bool FPacing = true;          // cleared for good once the pace left the peer waiting
    int64_t FPacingHeldSinceMs = -1;  // data waits for the pace (not the window) since then; -1: not
    uint32_t FMaxPacketSize = 0;  // the peer's maximum packet
    std::vector<uint8_t> FWindowBuffer;     // data waiting for the peer's window
    size_t FWindowBufferHead = 0;
    std::vector<uint8_t> FExtWindowBuffer;  // extended data waiting
    size_t FExtWindowBufferHead = 0;
    std::atomic<size_t> FQueuedBytes{0};  // both queues' waiting bytes, set under the engine's lock
    void NoteQueuedLocked() {
        FQueuedBytes.store(FWindowBuffer.size() - FWindowBufferHead + FExtWindowBuffer.size() - FExtWindowBufferHead,
                           std::memory_order_relaxed);
    }
    uint32_t FLocalWindowSize = kLocalWindowSize;  // bytes the peer may still send us
    size_t FConsumedUnreported = 0;  // consumed since our last window adjust
    bool FReportsConsumption = false;
    void* FData = nullptr;
    bool FCloseWhenDataIsSent = false;
    bool FSendEOFWhenDataIsSent = false;
    bool FUseUTF8 = false;
    bool FReturnExitStatus = false;
    bool FReturnExitSignal = false;
    bool FEOFSent = false;
    bool FEOFReceived = false;
    // Data queued while a key re-exchange ran; sent when it completes.
    bool FAppDataCachedDuringKeyRenegotiation = false;
    // The message under construction (one writer reused for every send).
    TWireWriter FOut;
};

// A channel of the server side: opened by the client as "session",
// "direct-tcpip" or "x11", or by this side for a forwarding.
class TSSHServerTunnelConnection : public TSSHTunnelConnection {
public:
    using TSSHTunnelConnection::TSSHTunnelConnection;

    bool SessionRequested() const { return FSessionRequested; }
    bool SessionCompleted() const { return FSessionCompleted; }
    bool ServerPF() const { return FServerPF; }
    bool X11F() const { return FX11F; }

protected:
    friend class TSSHConnectionService;

    bool FServerPF = false;
    bool FX11F = false;
    std::string FX11Host;
    uint32_t FX11Port = 0;
    bool FSessionRequested = false;
    bool FSessionCompleted = false;
};

}  // namespace pellbox

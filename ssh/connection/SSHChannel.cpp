#include "ssh/connection/SSHChannel.h"

#include <algorithm>
#include <mutex>

#include "ssh/SSHServer.h"

namespace pellbox {

namespace {

// Drops the sent front of a queue; keeps its memory unless it grew large.
void Compact(std::vector<uint8_t>& queue, size_t& head) {
    if (head == queue.size()) {
        queue.clear();
        head = 0;
        if (queue.capacity() > 4 * TSSHTunnelConnection::kLocalWindowSize) queue.shrink_to_fit();
    } else if (head > queue.size() / 2) {
        queue.erase(queue.begin(), queue.begin() + ptrdiff_t(head));
        head = 0;
    }
}

}  // namespace

TSSHTunnelConnection::TSSHTunnelConnection(TSSHServer& parent, uint32_t localChannel)
    : FParent(&parent), FLocalChannel(localChannel), FUseUTF8(parent.UseUTF8()) {}

TSSHTunnelConnection::~TSSHTunnelConnection() = default;

// ---- Sending -------------------------------------------------------------------------------

// Sends from `data` what the peer's window (and, for data, its maximum packet)
// allows now, as messages of at most kMaxDataPerMessage bytes, sealed in one
// send batch. Returns the bytes sent.
static size_t SendNow(TSSHServer& engine, TWireWriter& header, uint32_t remote, uint32_t window, uint32_t maxPacket,
                      std::span<const uint8_t> data, bool extended) {
    size_t sent = 0;
    TSSHClass::TSendBatch batch(engine);
    while (sent < data.size() && window > 0) {
        size_t chunk = std::min<size_t>(data.size() - sent, window);
        if (!extended) chunk = std::min<size_t>(chunk, maxPacket);
        chunk = std::min(chunk, TSSHTunnelConnection::kMaxDataPerMessage);
        if (chunk == 0) break;
        // The message header; the data follows it straight from the caller's buffer.
        header.Clear();
        header.WriteByte(extended ? sshmsg::CHANNEL_EXTENDED_DATA : sshmsg::CHANNEL_DATA).WriteUInt32(remote);
        if (extended) header.WriteUInt32(1);
        header.WriteUInt32(uint32_t(chunk));
        if (!engine.SendPayload(header.Data(), data.subspan(sent, chunk))) break;
        sent += chunk;
        window -= uint32_t(chunk);
    }
    return sent;
}

void TSSHTunnelConnection::SendChunks(std::vector<uint8_t>& queue, size_t& head, bool extended,
                                      bool limitByMaxPacket) {
    if (head == queue.size()) return;
    const uint32_t maxPacket = limitByMaxPacket ? FMaxPacketSize : 0xFFFFFFFFu;
    const uint32_t window = FWindowSize;
    const uint32_t allowance = SendAllowanceLocked();
    const size_t sent = SendNow(*FParent.load(), FOut, FRemoteChannel, allowance, maxPacket,
                                std::span<const uint8_t>(queue).subspan(head), extended);
    head += sent;
    NoteSentLocked(sent, allowance, window, head < queue.size());
    Compact(queue, head);
    NoteQueuedLocked();
}

void TSSHTunnelConnection::FlushLocked() {
    if (FParent == nullptr || FRemoteChannelClosed || (FLocalChannelClosed && !FCloseWhenDataIsSent)) return;
    if (FParent.load()->NegotiationInProgress()) {
        // Nothing but key-exchange messages may pass until the new keys are in
        // force; the engine flushes the channel when the exchange completes.
        if (FWindowBufferHead < FWindowBuffer.size() || FExtWindowBufferHead < FExtWindowBuffer.size())
            FAppDataCachedDuringKeyRenegotiation = true;
        return;
    }
    FAppDataCachedDuringKeyRenegotiation = false;
    SendChunks(FExtWindowBuffer, FExtWindowBufferHead, true, false);
    SendChunks(FWindowBuffer, FWindowBufferHead, false, true);
    if (FWindowBufferHead < FWindowBuffer.size()) return;
    if (FSendEOFWhenDataIsSent && !FEOFSent) {
        FSendEOFWhenDataIsSent = false;
        FOut.Clear();
        FOut.WriteByte(sshmsg::CHANNEL_EOF).WriteUInt32(FRemoteChannel);
        FParent.load()->SendPayload(FOut.Data());
        FEOFSent = true;
    }
    if (FCloseWhenDataIsSent) {
        FCloseWhenDataIsSent = false;
        if (OnClose) OnClose(*this, TSSHCloseType::ctReturn);
        FinishCloseLocked();
    }
}

void TSSHTunnelConnection::SendDataLocked(std::span<const uint8_t> data, bool extended) {
    std::vector<uint8_t>& queue = extended ? FExtWindowBuffer : FWindowBuffer;
    size_t& head = extended ? FExtWindowBufferHead : FWindowBufferHead;
    size_t sent = 0;
    // Nothing waits ahead of these bytes: send what the window allows straight
    // from the caller's buffer and queue only the rest.
    if (head == queue.size() && !FParent.load()->NegotiationInProgress() &&
        (extended || FExtWindowBufferHead == FExtWindowBuffer.size())) {
        const uint32_t window = FWindowSize;
        const uint32_t allowance = SendAllowanceLocked();
        sent = SendNow(*FParent.load(), FOut, FRemoteChannel, allowance, extended ? 0xFFFFFFFFu : FMaxPacketSize, data,
                       extended);
        NoteSentLocked(sent, allowance, window, sent < data.size());
    }
    if (sent < data.size()) queue.insert(queue.end(), data.begin() + ptrdiff_t(sent), data.end());
    NoteQueuedLocked();
    FlushLocked();
}

uint32_t TSSHTunnelConnection::SendAllowanceLocked() const {
    const uint64_t limit = FPacing ? FParent.load()->Connection().InFlightLimit() : 0;
    if (limit == 0) return FWindowSize;
    if (FInFlight >= limit) return 0;
    return uint32_t(std::min<uint64_t>(FWindowSize, limit - FInFlight));
}

void TSSHTunnelConnection::NoteSentLocked(size_t sent, uint32_t allowance, uint32_t window, bool rest) {
    FWindowSize = window - uint32_t(sent);
    FInFlight += sent;
    // Data left over because of the pace, not the window (nor a failed send).
    if (rest && sent == allowance && allowance < window && FPacingHeldSinceMs < 0)
        FParent.load()->Connection().PacingHoldBegan(*this);
}

void TSSHTunnelConnection::NoteWindowReturnedLocked(uint32_t bytes) {
    FInFlight -= std::min<uint64_t>(FInFlight, bytes);
    // The peer is alive and taking data: a waiting pace starts its time anew.
    FPacingHeldSinceMs = -1;
}

void TSSHTunnelConnection::SendData(std::span<const uint8_t> data) { SendData(data, {}); }

void TSSHTunnelConnection::SendData(std::span<const uint8_t> first, std::span<const uint8_t> second) {
    TSSHServer* parent = FParent;
    if (parent == nullptr || (first.empty() && second.empty())) return;
    std::lock_guard lock(parent->Lock());
    if (!IsOpenLocked() || FEOFSent || FSendEOFWhenDataIsSent || FCloseWhenDataIsSent) return;
    TSSHClass::TSendBatch batch(*parent);
    if (!first.empty()) SendDataLocked(first, false);
    if (!second.empty()) SendDataLocked(second, false);
}

void TSSHTunnelConnection::SendExtendedData(std::span<const uint8_t> data) {
    TSSHServer* parent = FParent;
    if (parent == nullptr || data.empty()) return;
    std::lock_guard lock(parent->Lock());
    if (!IsOpenLocked() || FCloseWhenDataIsSent) return;
    SendDataLocked(data, true);
}

void TSSHTunnelConnection::SendText(const std::string& text) {
    if (FUseUTF8 || FParent == nullptr) {
        SendData({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    } else {
        const std::vector<uint8_t> bytes = FParent.load()->TextToBytes(text);
        SendData(bytes);
    }
}

void TSSHTunnelConnection::SendExtendedText(const std::string& text) {
    if (FUseUTF8 || FParent == nullptr) {
        SendExtendedData({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    } else {
        const std::vector<uint8_t> bytes = FParent.load()->TextToBytes(text);
        SendExtendedData(bytes);
    }
}

void TSSHTunnelConnection::SendSignal(const std::string&) {}

bool TSSHTunnelConnection::CanSend() {
    TSSHServer* parent = FParent;
    if (parent == nullptr) return false;
    std::lock_guard lock(parent->Lock());
    return IsOpenLocked() && !FEOFSent && FWindowBuffer.size() - FWindowBufferHead < FWindowSize;
}

size_t TSSHTunnelConnection::GetWindowBufferLength() {
    TSSHServer* parent = FParent;
    if (parent == nullptr) return 0;
    std::lock_guard lock(parent->Lock());
    return FWindowBuffer.size() - FWindowBufferHead;
}

size_t TSSHTunnelConnection::GetExtWindowBufferLength() {
    TSSHServer* parent = FParent;
    if (parent == nullptr) return 0;
    std::lock_guard lock(parent->Lock());
    return FExtWindowBuffer.size() - FExtWindowBufferHead;
}

// ---- Closing ---------------------------------------------------------------------------------

void TSSHTunnelConnection::CloseLocal(bool flushCachedData) {
    TSSHServer* parent = FParent;
    if (parent == nullptr) return;
    std::lock_guard lock(parent->Lock());
    if (!IsOpenLocked() || FEOFSent) return;
    if (flushCachedData && FWindowBufferHead < FWindowBuffer.size()) {
        FSendEOFWhenDataIsSent = true;
        FlushLocked();
        return;
    }
    FOut.Clear();
    FOut.WriteByte(sshmsg::CHANNEL_EOF).WriteUInt32(FRemoteChannel);
    parent->SendPayload(FOut.Data());
    FEOFSent = true;
}

void TSSHTunnelConnection::Close(bool flushCachedData) {
    TSSHServer* parent = FParent;
    if (parent == nullptr) return;
    std::lock_guard lock(parent->Lock());
    CloseLocked(flushCachedData);
}

void TSSHTunnelConnection::Close(uint32_t exitStatus, bool flushCachedData) {
    TSSHServer* parent = FParent;
    if (parent == nullptr) return;
    std::lock_guard lock(parent->Lock());
    FExitStatus = exitStatus;
    FReturnExitStatus = true;
    CloseLocked(flushCachedData);
}

void TSSHTunnelConnection::Close(const std::string& exitSignal, const std::string& exitMessage, bool flushCachedData) {
    TSSHServer* parent = FParent;
    if (parent == nullptr) return;
    std::lock_guard lock(parent->Lock());
    FExitSignal = exitSignal;
    FExitMessage = exitMessage;
    FReturnExitSignal = true;
    CloseLocked(flushCachedData);
}

void TSSHTunnelConnection::CloseLocked(bool flushCachedData) {
    if (FParent == nullptr || FLocalChannelClosed || FCloseWhenDataIsSent) return;
    const bool queued = FWindowBufferHead < FWindowBuffer.size();
    if (flushCachedData && queued && !FRemoteChannelClosed) {
        // Step 7 of the send path finishes the close once the queue is empty.
        FCloseWhenDataIsSent = true;
        FlushLocked();
        return;
    }
    if (OnClose) OnClose(*this, TSSHCloseType::ctReturn);
    FinishCloseLocked();
}

void TSSHTunnelConnection::FinishCloseLocked() {
    if (FParent == nullptr || FLocalChannelClosed) return;
    FLocalChannelClosed = true;
    if (FRemoteChannelClosed) return;
    if (FReturnExitStatus) {
        FOut.Clear();
        FOut.WriteByte(sshmsg::CHANNEL_REQUEST)
            .WriteUInt32(FRemoteChannel)
            .WriteString("exit-status")
            .WriteBoolean(false)
            .WriteUInt32(FExitStatus);
        FParent.load()->SendPayload(FOut.Data());
    } else if (FReturnExitSignal) {
        FOut.Clear();
        FOut.WriteByte(sshmsg::CHANNEL_REQUEST)
            .WriteUInt32(FRemoteChannel)
            .WriteString("exit-signal")
            .WriteBoolean(false)
            .WriteString(FExitSignal)
            .WriteBoolean(false)
            .WriteString(FExitMessage)
            .WriteString("");
        FParent.load()->SendPayload(FOut.Data());
    }
    if (!FEOFSent) {
        FOut.Clear();
        FOut.WriteByte(sshmsg::CHANNEL_EOF).WriteUInt32(FRemoteChannel);
        FParent.load()->SendPayload(FOut.Data());
        FEOFSent = true;
    }
    FOut.Clear();
    FOut.WriteByte(sshmsg::CHANNEL_CLOSE).WriteUInt32(FRemoteChannel);
    FParent.load()->SendPayload(FOut.Data());
    // Queued bytes will never go out now.
    FWindowBuffer.clear();
    FWindowBufferHead = 0;
    FExtWindowBuffer.clear();
    FExtWindowBufferHead = 0;
    NoteQueuedLocked();
}

// ---- Our window ----------------------------------------------------------------------------

void TSSHTunnelConnection::SetReportsConsumption(bool on) {
    TSSHServer* parent = FParent;
    if (parent == nullptr) return;
    std::lock_guard lock(parent->Lock());
    FReportsConsumption = on;
}

void TSSHTunnelConnection::Consumed(size_t bytes) {
    TSSHServer* parent = FParent;
    if (parent == nullptr || bytes == 0) return;
    std::lock_guard lock(parent->Lock());
    ConsumedLocked(bytes);
}

void TSSHTunnelConnection::ConsumedLocked(size_t bytes) {
    FConsumedUnreported += bytes;
    if (!IsOpenLocked()) return;
    // Enlarge the window in steps, and at once when the peer is nearly stalled.
    if (FConsumedUnreported < kWindowAdjustStep && FLocalWindowSize >= 2 * kLocalMaxPacket) return;
    const size_t room = size_t(kLocalWindowSize) - FLocalWindowSize;
    const uint32_t add = uint32_t(std::min(FConsumedUnreported, room));
    FConsumedUnreported = 0;
    if (add == 0) return;
    FLocalWindowSize += add;
    FOut.Clear();
    FOut.WriteByte(sshmsg::CHANNEL_WINDOW_ADJUST).WriteUInt32(FRemoteChannel).WriteUInt32(add);
    FParent.load()->SendPayload(FOut.Data());
}

}  // namespace pellbox

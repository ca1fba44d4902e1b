/*
 * Routes every connection-layer message of the SSH server to a handler and keeps the list of open
 * channels. The constructor registers one member function per message number with the server; each
 * handler parses the body with a TWireReader, finds the channel by our local number, updates its
 * flow-control or close state and raises the server's or the channel's events. Replies share one
 * reused writer, FOut, and go out through the server's SendPayload. The server calls the remaining
 * public methods for resets, key re-exchange, pacing and drained output, all under the engine's
 * lock. A channel leaves FChannels only after it is detached, so other threads holding it drop
 * their sends.
 */
#include "ssh/connection/SSHConnectionService.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "ssh/SSHServer.h"

namespace pellbox {

namespace {

// Compares byte by byte after tolower, so "SFTP" and "sftp" match; the cast to unsigned char keeps
// bytes above 127 from reaching tolower as negative values.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Longest host name, command or subsystem name looked at.
constexpr size_t kMaxName = 32768;

}  // namespace

TSSHConnectionService::TSSHConnectionService(TSSHServer& server) : FServer(server) {
    // Wraps a member function pointer in a callable that captures this, so each registered handler
    // runs on this service object.
    auto bind = [this](void (TSSHConnectionService::*handler)(TWireReader&)) {
        return [this, handler](TWireReader& body) { (this->*handler)(body); };
    };
    FServer.RegisterHandler(sshmsg::GLOBAL_REQUEST, bind(&TSSHConnectionService::HandleGlobalRequest));
    FServer.RegisterHandler(sshmsg::CHANNEL_OPEN, bind(&TSSHConnectionService::HandleChannelOpen));
    FServer.RegisterHandler(sshmsg::CHANNEL_OPEN_CONFIRMATION, bind(&TSSHConnectionService::HandleOpenConfirmation));
    FServer.RegisterHandler(sshmsg::CHANNEL_OPEN_FAILURE, bind(&TSSHConnectionService::HandleOpenFailure));
    FServer.RegisterHandler(sshmsg::CHANNEL_WINDOW_ADJUST, bind(&TSSHConnectionService::HandleWindowAdjust));
    FServer.RegisterHandler(sshmsg::CHANNEL_DATA, bind(&TSSHConnectionService::HandleData));
    FServer.RegisterHandler(sshmsg::CHANNEL_EXTENDED_DATA, bind(&TSSHConnectionService::HandleExtendedData));
    FServer.RegisterHandler(sshmsg::CHANNEL_EOF, bind(&TSSHConnectionService::HandleEOF));
    FServer.RegisterHandler(sshmsg::CHANNEL_CLOSE, bind(&TSSHConnectionService::HandleClose));
    FServer.RegisterHandler(sshmsg::CHANNEL_REQUEST, bind(&TSSHConnectionService::HandleChannelRequest));
    FServer.RegisterHandler(sshmsg::CHANNEL_SUCCESS, bind(&TSSHConnectionService::HandleChannelSuccess));
    FServer.RegisterHandler(sshmsg::CHANNEL_FAILURE, bind(&TSSHConnectionService::HandleChannelFailure));
    // Answers to requests this side never makes, and the numbers RFC 4254
    // leaves unassigned, are passed over.
    auto ignore = [](TWireReader& body) { body.ReadRest(); };
    // Both answers are read to the end and dropped, because this side never sends a global request
    // that wants a reply.
    FServer.RegisterHandler(sshmsg::REQUEST_SUCCESS, ignore);
    FServer.RegisterHandler(sshmsg::REQUEST_FAILURE, ignore);
    // Every number after CHANNEL_FAILURE up to LAST_CONNECTION gets the same handler that skips
    // the body.
    for (int m = sshmsg::CHANNEL_FAILURE + 1; m <= sshmsg::LAST_CONNECTION; ++m) FServer.RegisterHandler(uint8_t(m), ignore);
}

TSSHConnectionService::~TSSHConnectionService() {
    // Channels still held by other threads lose their engine pointer, so later sends see
    // IsOpenLocked false instead of reaching a destroyed server.
    for (auto& channel : FChannels) channel->DetachParent();
}

void TSSHConnectionService::Reset() {
    for (auto& channel : FChannels) channel->DetachParent();
    FChannels.clear();
    // Local channel numbers start again at zero after a reset.
    FLastChannelIndex = 0;
    FAllowedServerForwardings.clear();
    FTermInfo = TTerminalInfo{};
}

// Linear search by our local number; returns a shared copy that keeps the channel alive for the
// caller, or nullptr when no channel has that number.
std::shared_ptr<TSSHServerTunnelConnection> TSSHConnectionService::FindChannel(uint32_t localChannel) const {
    for (const auto& channel : FChannels)
        if (channel->FLocalChannel == localChannel) return channel;
    return nullptr;
}

void TSSHConnectionService::CloseAllChannels() {
    // A copy: closing raises events that may look at the list.
    const auto channels = FChannels;
    // Every channel closes without flushing its queues, so queued data is dropped.
    for (const auto& channel : channels) channel->CloseLocked(false);
}

void TSSHConnectionService::NotifyChannelsClosed(TSSHCloseType closeType) {
    const auto channels = FChannels;
    for (const auto& channel : channels) {
        // The close type is set before OnClose runs, so a handler reading CloseType() sees the new
        // value.
        channel->FCloseType = closeType;
        if (channel->OnClose) channel->OnClose(*channel, closeType);
        // Both sides are marked closed after the event, so later sends on these channels are
        // dropped; the channels stay in FChannels.
        channel->FLocalChannelClosed = channel->FRemoteChannelClosed = true;
    }
}

// Runs after a key re-exchange and sends only on channels that queued data while it ran.
void TSSHConnectionService::ReleaseHeldChannelData() {
    const auto channels = FChannels;
    for (const auto& channel : channels)
        if (channel->FAppDataCachedDuringKeyRenegotiation) {
            channel->FlushLocked();
            // A subsystem loop that stopped while the data was held goes on.
            if (channel->OnSendSpace) channel->OnSendSpace(*channel);
        }
}

uint64_t TSSHConnectionService::InFlightLimit() const {
    // Without a clock a stalled pace would never be noticed: no pacing then.
    if (FPathRoundTripUs == 0 || !FServer.OnQueryTime) return 0;
    return std::max(kPacedInFlightMinimum, uint64_t(FPathRoundTripUs) * kPacedBytesPerMicrosecond);
}

void TSSHConnectionService::PacingHoldBegan(TSSHTunnelConnection& channel) {
    // Clamped at zero because -1 in FPacingHeldSinceMs means no hold, so a stamp must never be
    // negative.
    channel.FPacingHeldSinceMs = std::max<int64_t>(FServer.NowMs(), 0);
    // Tells the timer side that a hold may be pending; PacingIfDue clears it again when no channel
    // is held any more.
    FPacingHoldPossible.store(true, std::memory_order_relaxed);
    if (FServer.OnPacingHold) FServer.OnPacingHold(FServer);
}

// Returns the milliseconds until the next held channel is due, or -1 when none is held. For
// example, a channel held since 1000 with nowMs at 1000 + kPacingStallMs - 5 gives left 5, so 5 is
// returned unless another channel is due sooner.
int64_t TSSHConnectionService::PacingIfDue(int64_t nowMs) {
    int64_t next = -1;
    const auto channels = FChannels;
    for (const auto& channel : channels) {
        if (channel->FPacingHeldSinceMs < 0) continue;
        // A closed channel stops being held without being flushed.
        if (!channel->IsOpenLocked()) {
            channel->FPacingHeldSinceMs = -1;
            continue;
        }
        // No window can come back while keys are exchanged: the wait starts anew.
        if (FServer.NegotiationInProgress()) channel->FPacingHeldSinceMs = nowMs;
        const int64_t left = channel->FPacingHeldSinceMs + kPacingStallMs - nowMs;
        if (left > 0) {
            next = next < 0 ? left : std::min(next, left);
            continue;
        }
        // A hold that lasted kPacingStallMs turns pacing off for good on this channel; the flush
        // then sends what the window allows.
        channel->FPacing = false;
        channel->FPacingHeldSinceMs = -1;
        channel->FlushLocked();
        if (channel->OnSendSpace) channel->OnSendSpace(*channel);
    }
    // No channel is still waiting, so the hold flag is cleared until PacingHoldBegan sets it
    // again.
    if (next < 0) FPacingHoldPossible.store(false, std::memory_order_relaxed);
    return next;
}

// Every channel is told it may send again, whether or not it has anything queued.
void TSSHConnectionService::OutputDrained() {
    const auto channels = FChannels;
    for (const auto& channel : channels)
        if (channel->OnSendSpace) channel->OnSendSpace(*channel);
}

void TSSHConnectionService::SendReply(uint8_t message) {
    // The payload is only the message number, with no fields after it.
    FServer.SendPayload({&message, 1});
}

void TSSHConnectionService::SendOpenFailure(uint32_t recipient, uint32_t reason, const std::string& description) {
    FOut.Clear();
    FOut.WriteByte(sshmsg::CHANNEL_OPEN_FAILURE)
        .WriteUInt32(recipient)
        .WriteUInt32(reason)
        .WriteString(FServer.TextToBytes(description))
        .WriteString("");
    FServer.SendPayload(FOut.Data());
}

void TSSHConnectionService::SendChannelReply(const TSSHServerTunnelConnection& channel, bool success) {
    FOut.Clear();
    // The reply names the peer's channel number, not ours.
    FOut.WriteByte(success ? sshmsg::CHANNEL_SUCCESS : sshmsg::CHANNEL_FAILURE).WriteUInt32(channel.FRemoteChannel);
    FServer.SendPayload(FOut.Data());
}

// ---- Global requests ----------------------------------------------------------------------

void TSSHConnectionService::HandleGlobalRequest(TWireReader& body) {
    // The request name is read and compared exactly, so case matters here.
    const std::string name = body.ReadString(kMaxName);
    const bool wantReply = body.ReadBoolean();
    // Both requests carry the same fields, an address and a port, so they share the parsing.
    if (name == "tcpip-forward" || name == "cancel-tcpip-forward") {
        const std::string address = FServer.BytesToText(body.ReadStringBytes(kMaxName));
        const uint32_t port = body.ReadUInt32();
        body.ExpectEnd("global request");
        const std::pair<std::string, uint32_t> pair{address, port};
        if (name == "cancel-tcpip-forward") {
            // The handler is told of every cancel, whether or not the pair was ever accepted;
            // erasing an unknown pair does nothing.
            if (FServer.OnServerForwardingCancel) FServer.OnServerForwardingCancel(FServer, address, int(port));
            std::erase(FAllowedServerForwardings, pair);
            return;
        }
        bool accept = false;
        int realPort = int(port);
        const bool known = std::find(FAllowedServerForwardings.begin(), FAllowedServerForwardings.end(), pair) !=
                           FAllowedServerForwardings.end();
        // Only a pair not accepted before is offered to the handler; realPort starts as the
        // requested port, and the handler may change it.
        if (!known && FServer.OnServerForwardingRequest) {
            FServer.OnServerForwardingRequest(FServer, address, int(port), accept, realPort);
            // The pair is stored with the port the handler returned, which for a request of port 0
            // is the port it chose.
            if (accept) FAllowedServerForwardings.emplace_back(address, uint32_t(realPort));
        }
        // With port 0 the client needs to know which port was bound, so the success reply carries
        // realPort.
        if (accept && port == 0 && wantReply) {
            FOut.Clear();
            FOut.WriteByte(sshmsg::REQUEST_SUCCESS).WriteUInt32(uint32_t(realPort));
            FServer.SendPayload(FOut.Data());
        } else if (!accept && wantReply) {
            // RFC 4254 section 4: a refused request that asks for a reply gets one,
            // or the client waits for ever.
            SendReply(sshmsg::REQUEST_FAILURE);
        }
        return;
    }
    body.ReadRest();  // request-specific data of requests this server does not serve
    // The keepalive request gets a failure reply even without want-reply; any other unknown
    // request gets one only when it asks.
    if (name == "keepalive@openssh.com" || wantReply) SendReply(sshmsg::REQUEST_FAILURE);
}

// ---- Opening channels ----------------------------------------------------------------------

void TSSHConnectionService::HandleChannelOpen(TWireReader& body) {
    // Each type has its own fields after the common four, and every field must be read so that
    // ExpectEnd can check nothing is left over.
    const std::string type = body.ReadString(kMaxName);
    const uint32_t sender = body.ReadUInt32();
    const uint32_t window = body.ReadUInt32();
    const uint32_t maxPacket = body.ReadUInt32();
    std::string host, originator;
    uint32_t port = 0, originatorPort = 0;
    if (type == "direct-tcpip") {
        host = FServer.BytesToText(body.ReadStringBytes(kMaxName));
        port = body.ReadUInt32();
        originator = FServer.BytesToText(body.ReadStringBytes(kMaxName));
        originatorPort = body.ReadUInt32();
        body.ExpectEnd("channel open");
    } else if (type == "x11") {
        originator = FServer.BytesToText(body.ReadStringBytes(kMaxName));
        originatorPort = body.ReadUInt32();
        body.ExpectEnd("channel open");
    } else if (type == "session") {
        body.ExpectEnd("channel open");
    } else {
        // The body of an unknown type is skipped, and the open is refused before any handler is
        // asked.
        body.ReadRest();
        SendOpenFailure(sender, sshopen::UNKNOWN_CHANNEL_TYPE, sshtext::UNKNOWN_CHANNEL_TYPE);
        return;
    }

    TSSHServerAdditionalSettings& status = FServer.AdditionalSettings();
    // Defaults set before the handlers run: a handler that refuses without setting its own code
    // and text sends "administratively prohibited" with the forbidden text.
    status.OperationStatusCode = sshopen::ADMINISTRATIVELY_PROHIBITED;
    status.OperationStatusString = sshtext::FORBIDDEN;
    if (FChannels.size() >= kMaxChannels) {
        SendOpenFailure(sender, sshopen::RESOURCE_SHORTAGE, sshtext::TOO_MANY_CHANNELS);
        return;
    }
    if (maxPacket == 0) {
        // Nothing could ever be sent on such a channel.
        SendOpenFailure(sender, sshopen::CONNECT_FAILED, sshtext::ZERO_MAX_PACKET);
        return;
    }
    bool accept = false;
    if (type == "session") {
        accept = true;
        // Sessions are accepted unless the handler refuses; direct-tcpip and x11 stay refused when
        // no handler is set.
        if (FServer.OnBeforeOpenSession) FServer.OnBeforeOpenSession(FServer, accept);
    } else if (type == "direct-tcpip") {
        if (FServer.OnBeforeOpenClientForwarding)
            FServer.OnBeforeOpenClientForwarding(FServer, host, int(port), originator, int(originatorPort), accept);
    } else if (FServer.OnBeforeOpenX11Forwarding) {
        FServer.OnBeforeOpenX11Forwarding(FServer, originator, int(originatorPort), accept);
    }
    // A handler may have ended the connection; then nothing more is sent and no channel is made.
    if (!FServer.Active()) return;
    if (!accept) {
        SendOpenFailure(sender, uint32_t(status.OperationStatusCode), status.OperationStatusString);
        return;
    }

    // Numbers count up from FLastChannelIndex and are not reused until Reset.
    auto channel = std::make_shared<TSSHServerTunnelConnection>(FServer, FLastChannelIndex++);
    channel->FRemoteChannel = sender;
    channel->FWindowSize = window;
    channel->FMaxPacketSize = maxPacket;
    // Marks session channels so that pty, shell, exec and subsystem requests are accepted only on
    // them.
    channel->FSessionRequested = type == "session";
    channel->FX11F = type == "x11";
    // The channel is in the list before the confirmation goes out, so messages that follow it find
    // the channel.
    FChannels.push_back(channel);
    // Our own window and maximum packet, not the client's figures: what we
    // announce bounds what a client may push at us before we consume it.
    FOut.Clear();
    FOut.WriteByte(sshmsg::CHANNEL_OPEN_CONFIRMATION)
        .WriteUInt32(sender)
        .WriteUInt32(channel->FLocalChannel)
        .WriteUInt32(TSSHTunnelConnection::kLocalWindowSize)
        .WriteUInt32(TSSHTunnelConnection::kLocalMaxPacket);
    FServer.SendPayload(FOut.Data());
    // The open events run only after the confirmation is sent, so the handler can send on the
    // channel straight away.
    if (type == "session") {
        if (FServer.OnOpenSession) FServer.OnOpenSession(FServer, channel.get());
    } else if (type == "direct-tcpip") {
        if (FServer.OnOpenClientForwarding)
            FServer.OnOpenClientForwarding(FServer, channel.get(), host, int(port), originator, int(originatorPort));
    } else if (FServer.OnOpenX11Forwarding) {
        FServer.OnOpenX11Forwarding(FServer, channel.get(), originator, int(originatorPort));
    }
}

// Channels this side opens (forwardings) are the only ones a confirmation or a
// failure may name; this server opens none, so these only catch misbehaviour.
void TSSHConnectionService::HandleOpenConfirmation(TWireReader& body) {
    const uint32_t recipient = body.ReadUInt32();
    const uint32_t sender = body.ReadUInt32();
    const uint32_t window = body.ReadUInt32();
    const uint32_t maxPacket = body.ReadUInt32();
    body.ReadRest();  // type-specific data
    auto channel = FindChannel(recipient);
    // A remote number of 0xFFFFFFFF marks a channel still waiting for its confirmation, so a
    // second confirmation, or one for a channel the client opened, is a protocol error.
    if (!channel || channel->FRemoteChannel != 0xFFFFFFFFu) {
        FServer.Fail(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
        return;
    }
    channel->FRemoteChannel = sender;
    channel->FWindowSize = window;
    channel->FMaxPacketSize = maxPacket;
    if (channel->FX11F) {
        if (FServer.OnOpenX11Forwarding)
            FServer.OnOpenX11Forwarding(FServer, channel.get(), channel->FX11Host, int(channel->FX11Port));
    } else if (FServer.OnOpenServerForwarding) {
        FServer.OnOpenServerForwarding(FServer, channel.get());
    }
}

void TSSHConnectionService::HandleOpenFailure(TWireReader& body) {
    const uint32_t recipient = body.ReadUInt32();
    // The reason code is read and not used.
    body.ReadUInt32();  // reason
    body.ReadStringBytes(kMaxName);
    // The language tag is read only when bytes remain, so bodies with and without it both pass
    // ExpectEnd.
    if (!body.AtEnd()) body.ReadStringBytes(kMaxName);  // language tag (older peers omit it)
    body.ExpectEnd("channel open failure");
    auto channel = FindChannel(recipient);
    if (!channel || channel->FRemoteChannel != 0xFFFFFFFFu) {
        FServer.Fail(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
        return;
    }
    // The owner gets the data pointer it attached to the channel, not the channel itself.
    if (FServer.OnServerForwardingFailed) FServer.OnServerForwardingFailed(FServer, channel->FData);
    channel->DetachParent();
    std::erase(FChannels, channel);
}

// ---- Flow control and data --------------------------------------------------------------------

void TSSHConnectionService::HandleWindowAdjust(TWireReader& body) {
    const uint32_t recipient = body.ReadUInt32();
    // An add of 0 still flushes and raises OnSendSpace.
    const uint32_t add = body.ReadUInt32();
    body.ExpectEnd("window adjust");
    auto channel = FindChannel(recipient);
    // A window adjust for an unknown channel is ignored, unlike EOF and close, which fail the
    // connection.
    if (!channel) return;
    // A window beyond 2^32 - 1 is kept at the largest value (RFC 4254 section 5.2).
    const uint64_t grown = uint64_t(channel->FWindowSize) + add;
    // For example, 0xFFFFFFF0 plus 0x20 is 0x1_0000_0010 in 64 bits, so the window becomes
    // 0xFFFFFFFF.
    channel->FWindowSize = uint32_t(std::min<uint64_t>(grown, 0xFFFFFFFFu));
    // The pacing accounting learns how much in-flight data the peer gave back before the flush
    // uses the new window.
    channel->NoteWindowReturnedLocked(add);
    channel->FlushLocked();
    if (channel->OnSendSpace) channel->OnSendSpace(*channel);
}

// Returns the channel to deliver to after taking the bytes from our window, or nullptr when the
// data must be dropped or the connection was ended.
std::shared_ptr<TSSHServerTunnelConnection> TSSHConnectionService::ReceivingChannel(uint32_t recipient, size_t bytes) {
    auto channel = FindChannel(recipient);
    if (!channel || channel->FRemoteChannelClosed) return nullptr;
    // Unconsumed input never exceeds the window we announced.
    if (bytes > channel->FLocalWindowSize) {
        FServer.ReportError(ssherr::CHANNEL_WINDOW_EXCEEDED);
        FServer.Disconnect(sshdisconnect::PROTOCOL_ERROR, sshtext::CHANNEL_WINDOW_EXCEEDED);
        return nullptr;
    }
    channel->FLocalWindowSize -= uint32_t(bytes);
    return channel;
}

void TSSHConnectionService::HandleData(TWireReader& body) {
    const uint32_t recipient = body.ReadUInt32();
    const auto data = body.ReadStringBytes(TSSHClass::kMaxPacketRemainder);
    body.ExpectEnd("channel data");
    auto channel = ReceivingChannel(recipient, data.size());
    if (!channel) return;
    if (channel->OnData) channel->OnData(*channel, data);
    // Bytes count as consumed here unless a data handler takes part in consumption reporting; such
    // a handler calls Consumed once it has taken them.
    if (!channel->FReportsConsumption || !channel->OnData) channel->ConsumedLocked(data.size());
}

void TSSHConnectionService::HandleExtendedData(TWireReader& body) {
    const uint32_t recipient = body.ReadUInt32();
    // The data type is read and dropped, so stderr and any other type go to the same event.
    body.ReadUInt32();  // data type, not looked at
    const auto data = body.ReadStringBytes(TSSHClass::kMaxPacketRemainder);
    body.ExpectEnd("channel extended data");
    auto channel = ReceivingChannel(recipient, data.size());
    if (!channel) return;
    if (channel->OnExtendedData) channel->OnExtendedData(*channel, data);
    // Nobody keeps extended data: it counts as consumed at once.
    channel->ConsumedLocked(data.size());
}

// ---- End of file and close ------------------------------------------------------------------

void TSSHConnectionService::HandleEOF(TWireReader& body) {
    const uint32_t recipient = body.ReadUInt32();
    body.ExpectEnd("channel end of file");
    auto channel = FindChannel(recipient);
    if (!channel) {
        FServer.Fail(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
        return;
    }
    // The flag is set even after our side closed, so EOFReceived stays true.
    channel->FEOFReceived = true;
    if (channel->FLocalChannelClosed) return;
    bool closeChannel = false;
    // closeChannel starts false, so the channel stays open unless the handler asks to close it.
    if (channel->OnEOF) channel->OnEOF(*channel, closeChannel);
    if (closeChannel && !channel->FLocalChannelClosed) {
        // Marked closed before the message is sent, so no second close follows for this side.
        channel->FLocalChannelClosed = true;
        FOut.Clear();
        FOut.WriteByte(sshmsg::CHANNEL_CLOSE).WriteUInt32(channel->FRemoteChannel);
        FServer.SendPayload(FOut.Data());
    }
}

void TSSHConnectionService::HandleClose(TWireReader& body) {
    const uint32_t recipient = body.ReadUInt32();
    body.ExpectEnd("channel close");
    auto channel = FindChannel(recipient);
    if (!channel) {
        FServer.Fail(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
        return;
    }
    // The peer has closed, so nothing more is delivered to this channel.
    channel->FRemoteChannelClosed = true;
    if (!channel->FLocalChannelClosed) {
        channel->FLocalChannelClosed = true;
        // Any close deferred until the queue drains is cancelled, since the close is sent now.
        channel->FCloseWhenDataIsSent = false;
        FOut.Clear();
        FOut.WriteByte(sshmsg::CHANNEL_CLOSE).WriteUInt32(channel->FRemoteChannel);
        FServer.SendPayload(FOut.Data());
    }
    // The channel is removed now, whether or not its queues were empty.
    RemoveChannel(channel);
}

void TSSHConnectionService::RemoveChannel(const std::shared_ptr<TSSHServerTunnelConnection>& channel) {
    // OnClose runs while the channel is still attached and still in the list.
    if (channel->OnClose) channel->OnClose(*channel, channel->FCloseType);
    // Whoever still holds the object (a handler on another thread) finds it
    // detached: its sends are dropped, nothing reaches this engine any more.
    channel->DetachParent();
    // The caller's shared pointer keeps the object alive through the erase and the events after
    // it.
    std::erase(FChannels, channel);
    // CloseIfNoActiveTunnels takes effect only when the last channel is removed, not on a list
    // that was empty from the start.
    if (CloseIfNoActiveTunnels && FChannels.empty()) {
        // The owner may give the client a moment to leave by itself (closing
        // first races the client's own disconnect); without one, at once.
        if (FServer.OnNoActiveTunnels)
            FServer.OnNoActiveTunnels(FServer);
        else
            FServer.CloseConnection();
    }
}

// ---- Channel requests ---------------------------------------------------------------------------

void TSSHConnectionService::HandleChannelRequest(TWireReader& body) {
    const uint32_t recipient = body.ReadUInt32();
    const std::string type = body.ReadString(kMaxName);
    const bool wantReply = body.ReadBoolean();
    auto channel = FindChannel(recipient);
    // A request on a channel closed on either side is served as if the channel did not exist, but
    // its body is still read.
    if (channel && (channel->FLocalChannelClosed || channel->FRemoteChannelClosed)) channel = nullptr;
    std::string command;
    // startedCommand receives the command or subsystem name for exec and subsystem requests.
    const bool success = ServeChannelRequest(type, wantReply, channel, body, command);
    // A handler may have ended the connection; then no reply is sent and nothing starts.
    if (!FServer.Active()) return;
    // A window change is never answered (RFC 4254 section 6.7).
    if (wantReply && type != "window-change") {
        // Looked up again because the request handlers may have removed the channel; a reply owed
        // to a number with no channel fails the connection.
        channel = FindChannel(recipient);
        if (!channel) {
            FServer.Fail(ssherr::PREMATURE_SERVICE, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
            return;
        }
        SendChannelReply(*channel, success);
    }
    if (!success || !channel) return;
    TSSHServerTunnelConnection* c = channel.get();
    // The success reply is out before the shell, command or subsystem starts.
    FServer.FlushSendBatch();
    if (type == "shell") {
        // The session is marked complete before the event, so a second shell, exec or subsystem
        // request is refused.
        c->FSessionCompleted = true;
        if (FServer.OnOpenShell) FServer.OnOpenShell(FServer, c);
    } else if (type == "exec") {
        c->FSessionCompleted = true;
        if (FServer.OnOpenCommand) FServer.OnOpenCommand(FServer, c, command);
    } else if (type == "subsystem") {
        c->FSessionCompleted = true;
        if (FServer.OnOpenSubsystem) FServer.OnOpenSubsystem(FServer, c, command);
    }
}

// Reads the whole request body for every type and returns whether the request is granted; a null
// channel still gets its body parsed, so the reader stays in step.
bool TSSHConnectionService::ServeChannelRequest(const std::string& type, bool wantReply,
                                                const std::shared_ptr<TSSHServerTunnelConnection>& channel,
                                                TWireReader& body, std::string& startedCommand) {
    TSSHServerTunnelConnection* c = channel.get();
    // A session channel that has not yet started a shell, command or subsystem.
    const bool freeSession = c != nullptr && c->FSessionRequested && !c->FSessionCompleted;
    if (type == "pty-req") {
        TTerminalInfo info;
        info.TerminalType = body.ReadString(kMaxName);
        info.Cols = body.ReadUInt32();
        info.Rows = body.ReadUInt32();
        info.Width = body.ReadUInt32();
        info.Height = body.ReadUInt32();
        TWireReader modes(body.ReadStringBytes(kMaxName));
        body.ExpectEnd("pty request");
        // Opcode 0 ends the list; 160 and above carry no value this side knows.
        while (!modes.AtEnd()) {
            const uint8_t opcode = modes.ReadByte();
            // Each mode is one opcode byte and a 32-bit value. For example, bytes 03 00 00 00 7F
            // 00 give the single pair (3, 127) and then stop at opcode 0.
            if (opcode == 0 || opcode >= 160) break;
            info.Modes.emplace_back(opcode, modes.ReadUInt32());
        }
        // The terminal info is kept even when the request is refused or names no channel.
        FTermInfo = info;
        bool accept = true;
        if (c && c->FSessionRequested && FServer.OnTerminalRequest) FServer.OnTerminalRequest(FServer, c, info, accept);
        return c && c->FSessionRequested && accept;
    }
    if (type == "env") {
        body.ReadStringBytes(kMaxName);  // name
        body.ReadStringBytes(kMaxName);  // value
        body.ExpectEnd("env request");
        // The variable is read and dropped; any open channel grants the request.
        return c != nullptr;
    }
    if (type == "shell") {
        body.ExpectEnd("shell request");
        // A shell request on a channel that is not a session fails the whole connection, unlike
        // exec and subsystem, which are only refused.
        if (!c || !c->FSessionRequested) {
            FServer.Fail(ssherr::NONE, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_CHANNEL_ID);
            return false;
        }
        if (!freeSession) return false;
        bool accept = true;
        if (FServer.OnBeforeOpenShell) FServer.OnBeforeOpenShell(FServer, c, accept);
        return accept;
    }
    if (type == "exec") {
        startedCommand = FServer.BytesToText(body.ReadStringBytes(kMaxName));
        body.ExpectEnd("exec request");
        if (!freeSession) return false;
        bool accept = true;
        if (FServer.OnBeforeOpenCommand) FServer.OnBeforeOpenCommand(FServer, c, startedCommand, accept);
        return accept;
    }
    if (type == "subsystem") {
        startedCommand = FServer.BytesToText(body.ReadStringBytes(kMaxName));
        body.ExpectEnd("subsystem request");
        if (!freeSession) return false;
        // The name must match an entry of AllowedSubsystems, ignoring case; an empty list refuses
        // every subsystem.
        const bool allowed = std::any_of(AllowedSubsystems.begin(), AllowedSubsystems.end(),
                                         [&](const std::string& s) { return EqualIgnoringCase(s, startedCommand); });
        if (!allowed) return false;
        bool accept = true;
        if (FServer.OnBeforeOpenSubsystem) FServer.OnBeforeOpenSubsystem(FServer, startedCommand, c, accept);
        return accept;
    }
    if (type == "window-change") {
        const uint32_t cols = body.ReadUInt32(), rows = body.ReadUInt32();
        const uint32_t width = body.ReadUInt32(), height = body.ReadUInt32();
        body.ExpectEnd("window change");
        if (c && c->OnWindowChanged) c->OnWindowChanged(*c, cols, rows, width, height);
        // The return value is never used for a reply, since HandleChannelRequest does not answer
        // window-change.
        return false;
    }
    if (type == "signal") {
        body.ReadStringBytes(kMaxName);
        body.ExpectEnd("signal request");
        // A signal request that asks for a reply fails the connection.
        if (wantReply) {
            FServer.Fail(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
            return false;
        }
        return c != nullptr;
    }
    if (type == "x11-req") {
        const bool single = body.ReadBoolean();
        const std::string protocol = body.ReadString(kMaxName);
        const std::string cookie = body.ReadString(kMaxName);
        const uint32_t screen = body.ReadUInt32();
        body.ExpectEnd("x11 request");
        bool accept = false;
        // The handler is asked even when no channel matched; the request is granted only with a
        // channel and the handler's accept.
        if (FServer.OnX11ForwardingRequest) FServer.OnX11ForwardingRequest(FServer, single, protocol, cookie, screen, accept);
        return c != nullptr && accept;
    }
    // "keepalive@openssh.com" and every other request: never granted.
    body.ReadRest();
    return false;
}

void TSSHConnectionService::HandleChannelSuccess(TWireReader& body) {
    const uint32_t recipient = body.ReadUInt32();
    body.ExpectEnd("channel success");
    // A success for a channel number that is not in the list is a protocol error.
    if (!FindChannel(recipient))
        FServer.Fail(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
}

void TSSHConnectionService::HandleChannelFailure(TWireReader& body) {
    // The recipient is read but not looked up, so a failure for any channel number is accepted.
    body.ReadUInt32();
    body.ExpectEnd("channel failure");
}

}  // namespace pellbox

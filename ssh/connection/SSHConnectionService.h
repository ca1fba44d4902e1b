#pragma once
// The connection protocol of the server engine (RFC 4254): channel opens,
// channel requests, data with flow control, end of file and close, global
// requests. One object per engine; it registers a handler for each message
// number from 80 to 127 and raises the engine's connection events.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ssh/connection/SSHChannel.h"
#include "wire/Wire.h"

namespace pellbox {

class TSSHServer;

// What a "pty-req" asked for (kept for the application; no terminal exists here).
struct TTerminalInfo {
    std::string TerminalType;
    uint32_t Cols = 0, Rows = 0, Width = 0, Height = 0;
    std::vector<std::pair<uint8_t, uint32_t>> Modes;  // RFC 4254 section 8 opcodes and values
};

class TSSHConnectionService {
public:
    // At most this many channels are open at once on one connection.
    static constexpr size_t kMaxChannels = 10;

    explicit TSSHConnectionService(TSSHServer& server);
    ~TSSHConnectionService();
    TSSHConnectionService(const TSSHConnectionService&) = delete;
    TSSHConnectionService& operator=(const TSSHConnectionService&) = delete;

    // Open: no channels, numbering from 0.
    void Reset();
    // Close(forced): every channel closes from this side while the transport works.
    void CloseAllChannels();
    // The transport ended the connection: every channel learns it with the close type.
    void NotifyChannelsClosed(TSSHCloseType closeType);
    // A key re-exchange completed: channels send what they held meanwhile.
    void ReleaseHeldChannelData();
    // The connection's output drained: senders waiting for room may go on.
    void OutputDrained();

    // ---- Pacing ----------------------------------------------------------------
    // On a short path (loopback, a local network) a sender that fills a peer's
    // whole window only moves the data into the peer's buffers: OpenSSH's
    // client, for one, then copies what waits there again each time it passes
    // a piece on, and a get costs it about a third more processor time. So
    // while the round trip is known and short, a channel keeps at most
    // InFlightLimit() bytes sent that the peer has not yet given back as
    // window, and never more than the window. The limit covers what the path
    // can carry in a round trip at about 4 GB/s, so a long path is never
    // slowed; with no round trip known there is none. A peer that gives window
    // back only once most of it is used would wait for ever: a channel whose
    // data waited kPacingStallMs for the pace without window coming back
    // stops pacing for good.
    static constexpr uint64_t kPacedInFlightMinimum = 512 * 1024;
    static constexpr uint64_t kPacedBytesPerMicrosecond = 4096;
    static constexpr int64_t kPacingStallMs = 50;
    // The path's smallest round-trip time; 0 when not known.
    void SetPathRoundTrip(uint32_t microseconds) { FPathRoundTripUs = microseconds; }
    uint32_t PathRoundTrip() const { return FPathRoundTripUs; }
    // Bytes a pacing channel keeps in flight at most; 0: no limit.
    uint64_t InFlightLimit() const;
    // A channel began to hold data back for its pace (called by the channel).
    void PacingHoldBegan(TSSHTunnelConnection& channel);
    // Whether a channel may hold data back for its pace, read without the
    // engine's lock (set under it when a hold begins, cleared by PacingIfDue).
    bool PacingHoldPossible() const { return FPacingHoldPossible.load(std::memory_order_relaxed); }
    // Channels whose data waited kPacingStallMs for the pace stop pacing and
    // send what their window allows. Returns the milliseconds until the next
    // such check falls due, -1 when no channel holds data back.
    int64_t PacingIfDue(int64_t nowMs);

    size_t ChannelCount() const { return FChannels.size(); }
    std::shared_ptr<TSSHServerTunnelConnection> Channel(size_t index) const { return FChannels[index]; }
    std::shared_ptr<TSSHServerTunnelConnection> FindChannel(uint32_t localChannel) const;
    const TTerminalInfo& TermInfo() const { return FTermInfo; }

    std::vector<std::string> AllowedSubsystems;  // compared ignoring letter case
    bool CloseIfNoActiveTunnels = true;

private:
    void HandleGlobalRequest(TWireReader& body);
    void HandleChannelOpen(TWireReader& body);
    void HandleOpenConfirmation(TWireReader& body);
    void HandleOpenFailure(TWireReader& body);
    void HandleWindowAdjust(TWireReader& body);
    void HandleData(TWireReader& body);
    void HandleExtendedData(TWireReader& body);
    void HandleEOF(TWireReader& body);
    void HandleClose(TWireReader& body);
    void HandleChannelRequest(TWireReader& body);
    void HandleChannelSuccess(TWireReader& body);
    void HandleChannelFailure(TWireReader& body);

    // Reads and checks one channel request's fields, raises its events and
    // decides; the reply follows in HandleChannelRequest.
    bool ServeChannelRequest(const std::string& type, bool wantReply,
                             const std::shared_ptr<TSSHServerTunnelConnection>& channel, TWireReader& body,
                             std::string& startedCommand);
    // The open channel a data message is for, with the bytes taken from our
    // window; null (and the connection ended) when they exceed it.
    std::shared_ptr<TSSHServerTunnelConnection> ReceivingChannel(uint32_t recipient, size_t bytes);
    void SendOpenFailure(uint32_t recipient, uint32_t reason, const std::string& description);
    void SendChannelReply(const TSSHServerTunnelConnection& channel, bool success);
    void SendReply(uint8_t message);
    // Takes a channel the peer closed out of the list; closes the connection
    // when it was the last and CloseIfNoActiveTunnels is set.
    void RemoveChannel(const std::shared_ptr<TSSHServerTunnelConnection>& channel);

    TSSHServer& FServer;
    std::vector<std::shared_ptr<TSSHServerTunnelConnection>> FChannels;
    uint32_t FLastChannelIndex = 0;
    std::vector<std::pair<std::string, uint32_t>> FAllowedServerForwardings;
    TTerminalInfo FTermInfo;
    TWireWriter FOut;
    uint32_t FPathRoundTripUs = 0;
    std::atomic<bool> FPacingHoldPossible{false};
};

}  // namespace pellbox

#include "sftp/ssh/SftpHandler.h"

namespace pellbox {

namespace {

// Longest wait between two looks at the handler's state; every event that
// matters (data, end of file, close, room to send, terminate) wakes it sooner.
constexpr int kIdleWaitMs = 1000;
// Requests handled between two looks at the output backlog.
constexpr size_t kRequestsPerCall = 8;
// Collected replies beyond which whole channel packets of them go out.
constexpr size_t kReplyBatch = 256 * 1024;

}  // namespace

TSFTPSSHSubsystemHandler::TSFTPSSHSubsystemHandler(std::shared_ptr<TSSHTunnelConnection> connection)
    : TCustomSSHSubsystemHandler(std::move(connection)), FEngine(std::make_unique<TSFTPServer>()) {}

TSFTPSSHSubsystemHandler::~TSFTPSSHSubsystemHandler() { Shutdown(); }

void TSFTPSSHSubsystemHandler::StartHandler() {
    FEngine->OnReceive = [this](TSFTPServer&, std::span<uint8_t> buffer, size_t& written) {
        written = ReceiveFromSpool(buffer.data(), buffer.size());
    };
    FEngine->OnSend = [this](TSFTPServer&, std::span<const uint8_t> bytes) {
        FReplies.insert(FReplies.end(), bytes.begin(), bytes.end());
        if (FReplies.size() >= kReplyBatch) SendReplies(false);
    };
    // A few requests per call, so flow control is looked at between them; none
    // once the channel is gone or the handler is told to stop.
    FEngine->SetMaxPacketsPerCall(kRequestsPerCall);
    FEngine->SetStopCheck([this] { return StopRequested(); });
    // End of file does not close the channel at once: the requests already
    // received are answered first (the loop closes it).
    OnEOF = [](TCustomSSHSubsystemHandler&, bool& closeChannel) { closeChannel = false; };
}

void TSFTPSSHSubsystemHandler::SendReplies(bool all) {
    size_t n = FReplies.size();
    if (!all) {
        const size_t packet = ChannelMaxPacket();
        if (packet > 0 && packet <= kReplyBatch) n -= n % packet;
    }
    if (n == 0) return;
    SendToChannel({FReplies.data(), n});
    FReplies.erase(FReplies.begin(), FReplies.begin() + ptrdiff_t(n));
    if (FReplies.empty() && FReplies.capacity() > 2 * kReplyBatch) FReplies.shrink_to_fit();
}

void TSFTPSSHSubsystemHandler::RunLoop() {
    BeginLoop();
    for (;;) {
        const TLoopTurn turn = LoopTurn();
        if (turn == TLoopTurn::ltEnded) break;
        if (turn == TLoopTurn::ltWaitForSpace) WaitForSendSpace(kIdleWaitMs);
        if (turn == TLoopTurn::ltWaitForInput) WaitForInputData(kIdleWaitMs);
    }
    EndLoop();
}

void TSFTPSSHSubsystemHandler::BeginLoop() { FEngine->Open(); }

TSFTPSSHSubsystemHandler::TLoopTurn TSFTPSSHSubsystemHandler::LoopTurn() {
    if (IsTerminated() || !Connected()) return TLoopTurn::ltEnded;
    if (SendBacklogged()) {
        SendReplies(true);
        return TLoopTurn::ltWaitForSpace;
    }
    if (SpoolLength() == 0 && !FEngine->HasCompletePacket()) {
        // Nothing more to answer now: what was collected goes out.
        SendReplies(true);
        return EOFReceived() ? TLoopTurn::ltEnded : TLoopTurn::ltWaitForInput;
    }
    FEngine->DataAvailable();
    // The engine may have ended the session itself.
    return FEngine->Active() ? TLoopTurn::ltWorked : TLoopTurn::ltEnded;
}

void TSFTPSSHSubsystemHandler::EndLoop() {
    // Leftover handles are closed through the engine's events, on this thread.
    FEngine->Close();
    SendReplies(true);
    if (Connected()) {
        // The replies already queued go out before the channel closes, and the
        // subsystem reports a normal end.
        SetFlushCachedData(true);
        FReturnExitCode = true;
        FExitCode = 0;
        CloseSubsystemChannel();
    }
}

void TSFTPSSHSubsystemHandler::StopHandler() {
    TCustomSSHSubsystemHandler::StopHandler();
}

}  // namespace pellbox

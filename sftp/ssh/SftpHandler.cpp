#include "sftp/ssh/SftpHandler.h"

namespace pellbox {

namespace {

// Longest wait between two looks at the handler's state; every event that
// matters (data, end of file, close, room to send, terminate) wakes it sooner.
constexpr int kIdleWaitMs = 1000;

}  // namespace

TSFTPSSHSubsystemHandler::TSFTPSSHSubsystemHandler(std::shared_ptr<TSSHTunnelConnection> connection)
    : TCustomSSHSubsystemHandler(std::move(connection)), FEngine(std::make_unique<TSFTPServer>()) {}

TSFTPSSHSubsystemHandler::~TSFTPSSHSubsystemHandler() { Shutdown(); }

void TSFTPSSHSubsystemHandler::StartHandler() {
    FEngine->OnReceive = [this](TSFTPServer&, std::span<uint8_t> buffer, size_t& written) {
        written = ReceiveFromSpool(buffer.data(), buffer.size());
    };
    FEngine->OnSend = [this](TSFTPServer&, std::span<const uint8_t> bytes) { SendToChannel(bytes); };
    // One request per call, so flow control is looked at between requests.
    FEngine->SetMaxPacketsPerCall(1);
    // End of file does not close the channel at once: the requests already
    // received are answered first (the loop closes it).
    OnEOF = [](TCustomSSHSubsystemHandler&, bool& closeChannel) { closeChannel = false; };
}

void TSFTPSSHSubsystemHandler::RunLoop() {
    FEngine->Open();
    while (!IsTerminated() && Connected()) {
        if (SendBacklogged()) {
            WaitForSendSpace(kIdleWaitMs);
            continue;
        }
        if (SpoolLength() == 0 && !FEngine->HasCompletePacket()) {
            if (EOFReceived()) break;
            WaitForInputData(kIdleWaitMs);
            continue;
        }
        FEngine->DataAvailable();
        if (!FEngine->Active()) break;  // the engine ended the session itself
    }
    // Leftover handles are closed through the engine's events, on this thread.
    FEngine->Close();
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

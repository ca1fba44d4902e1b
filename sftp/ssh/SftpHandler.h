#pragma once
// TSFTPSSHSubsystemHandler: the SFTP engine on a granted "sftp" channel. It is
// a synchronous subsystem handler: its thread feeds the engine from the
// channel's input spool a few requests at a time and sends the engine's
// replies through the channel. While requests keep coming, replies collect and
// leave as whole channel packets (a 32 KiB READ reply no longer costs one full
// and one 13-byte packet); whatever is collected goes out before the loop
// waits. While too much output waits for the client it takes no new request;
// when the client sends end of file it finishes the requests it has, lets the
// replies go out, and then closes the channel.

#include <cstdint>
#include <memory>
#include <vector>

#include "sftp/SftpServer.h"
#include "ssh/SSHHandlers.h"

namespace pellbox {

class TSFTPSSHSubsystemHandler : public TCustomSSHSubsystemHandler {
public:
    explicit TSFTPSSHSubsystemHandler(std::shared_ptr<TSSHTunnelConnection> connection);
    ~TSFTPSSHSubsystemHandler() override;

    TSSHSubsystemHandlerType HandlerType() const override { return TSSHSubsystemHandlerType::shtSynchronous; }
    // The handler's engine; its owner attaches the request handlers before the
    // thread starts.
    TSFTPServer& SFTPServer() { return *FEngine; }
    // The handler is told to stop, or its channel is gone: the engine takes no
    // further request, and long requests end early. (On the handler's thread.)
    bool StopRequested() { return IsTerminated() || !Connected(); }

    // The handler's loop (RunLoop, on its thread) in its three parts, for an
    // owner that runs it in turns of its own (the connection fuzz harness):
    // BeginLoop once, LoopTurn until it says the loop ended (waiting as it
    // says in between), then EndLoop once.
    enum class TLoopTurn { ltWorked, ltWaitForSpace, ltWaitForInput, ltEnded };
    void BeginLoop();
    TLoopTurn LoopTurn();
    // Closes the handles left open, sends what is collected and closes the
    // channel with a normal end.
    virtual void EndLoop();

protected:
    void StartHandler() override;
    void RunLoop() override;
    void StopHandler() override;

private:
    // Hands collected replies to the channel: all of them, or only as many
    // bytes as fill whole channel packets.
    void SendReplies(bool all);

    std::unique_ptr<TSFTPServer> FEngine;
    std::vector<uint8_t> FReplies;
};

}  // namespace pellbox

#pragma once
// TSFTPSSHSubsystemHandler: the SFTP engine on a granted "sftp" channel. It is
// a synchronous subsystem handler: its thread feeds the engine from the
// channel's input spool one request at a time and sends the engine's replies
// through the channel. While too much output waits for the client it takes no
// new request; when the client sends end of file it finishes the requests it
// has, lets the replies go out, and then closes the channel.

#include <memory>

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

protected:
    void StartHandler() override;
    void RunLoop() override;
    void StopHandler() override;

private:
    std::unique_ptr<TSFTPServer> FEngine;
};

}  // namespace pellbox

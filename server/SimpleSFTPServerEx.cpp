#include "server/SimpleSFTPServerEx.h"

namespace pellbox {

TSimpleSFTPServerEx* TSimpleSFTPServerExSessionThread::SFTPServer() const {
    return static_cast<TSimpleSFTPServerEx*>(FOwner);
}

void TSimpleSFTPServerExSessionThread::SetupSSHServer() {
    TSimpleSSHServerSessionThread::SetupSSHServer();
    TSimpleSFTPServerEx& server = *SFTPServer();
    FEngineSettings.AuthOrder = server.SSHAuthOrder();
    // Whatever the component allows, an SFTP session logs in by password only.
    FEngineSettings.AuthenticationTypes = 4;
    if (server.AllowSftp()) FEngineSettings.AllowedSubsystems.push_back("sftp");
}

TSimpleSFTPServerEx::TSimpleSFTPServerEx() {
    SetAllowShell(false);
    SetAllowCommand(false);
}

TSimpleSFTPServerEx::~TSimpleSFTPServerEx() {
    // End the sessions while the SFTP parts of the component still exist.
    Shutdown();
}

std::unique_ptr<TSimpleSSHServerSessionThread> TSimpleSFTPServerEx::CreateSessionThread() {
    return std::make_unique<TSimpleSFTPServerExSessionThread>();
}

}  // namespace pellbox

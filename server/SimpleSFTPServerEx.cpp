#include "server/SimpleSFTPServerEx.h"

namespace pellbox {

TSimpleSFTPServerEx* TSimpleSFTPServerExSessionThread::SFTPServer() const {
    return static_cast<TSimpleSFTPServerEx*>(FOwner);
}

void TSimpleSFTPServerExSessionThread::SetupSSHServer() {
    TSimpleSSHServerSessionThread::SetupSSHServer();
    // Whatever the component allows, an SFTP session logs in by password only.
    FAuthenticationTypes = 4;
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

#pragma once
// Places where a test build makes the server fail on purpose, so that tests
// can see what a failure there (running out of memory, say) does to the
// program. A point is armed only through the environment of the server's
// process (PELLBOX_INJECT_FAULT names one point; it then throws std::bad_alloc
// the first time it is reached, once per process): nothing a client sends can
// arm one. Builds without PELLBOX_FAULT_INJECTION (made without tests) have
// no points at all.

namespace pellbox {

enum class TFaultPoint {
    fpSessionAfterLogin,  // "session-after-login": a session thread, pumping after its login
    fpSftpRequest,        // "sftp-request": an SFTP subsystem thread, handling a request
};

// Throws std::bad_alloc when the point is armed and has not fired yet.
void InjectFault(TFaultPoint point);

}  // namespace pellbox

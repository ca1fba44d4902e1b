#include "server/FaultInjection.h"

#ifdef PELLBOX_FAULT_INJECTION
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#endif

namespace pellbox {

#ifdef PELLBOX_FAULT_INJECTION

namespace {

const char* PointName(TFaultPoint point) {
    switch (point) {
        case TFaultPoint::fpSessionAfterLogin: return "session-after-login";
        case TFaultPoint::fpSftpRequest: return "sftp-request";
    }
    return "";
}

std::atomic<bool> gFired{false};

}  // namespace

void InjectFault(TFaultPoint point) {
    static const char* const armed = std::getenv("PELLBOX_INJECT_FAULT");
    if (armed == nullptr || std::strcmp(armed, PointName(point)) != 0) return;
    if (gFired.exchange(true)) return;
    throw std::bad_alloc();
}

#else

void InjectFault(TFaultPoint) {}

#endif

}  // namespace pellbox

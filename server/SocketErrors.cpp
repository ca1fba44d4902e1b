// The English texts of the socket layer's error numbers, shared by both
// platforms so that a refused or failed connection is logged in the same words
// on Linux and on Windows.

#include "server/SocketSys.h"

namespace pellbox::sys {

namespace {

struct TErrorText {
    int Code;
    const char* Text;
};

constexpr TErrorText kErrorTexts[] = {
    {kErrInterrupted, "Interrupted system call"},
    {kErrBadHandle, "Bad file descriptor"},
    {kErrAccess, "Permission denied"},
    {kErrFault, "Bad address"},
    {kErrInvalid, "Invalid argument"},
    {kErrTooManyOpen, "Too many open files"},
    {kErrWouldBlock, "Resource temporarily unavailable"},
    {kErrInProgress, "Operation now in progress"},
    {kErrAlready, "Operation already in progress"},
    {kErrNotSocket, "Socket operation on non-socket"},
    {kErrDestAddrRequired, "Destination address required"},
    {kErrMsgSize, "Message too long"},
    {kErrProtoType, "Protocol wrong type for socket"},
    {kErrNoProtoOpt, "Protocol not available"},
    {kErrProtoNoSupport, "Protocol not supported"},
    {kErrSocketTypeNoSupport, "Socket type not supported"},
    {kErrOpNotSupported, "Operation not supported"},
    {kErrPfNoSupport, "Protocol family not supported"},
    {kErrAfNoSupport, "Address family not supported by protocol"},
    {kErrAddrInUse, "Address already in use"},
    {kErrAddrNotAvail, "Cannot assign requested address"},
    {kErrNetDown, "Network is down"},
    {kErrNetUnreach, "Network is unreachable"},
    {kErrNetReset, "Network dropped connection on reset"},
    {kErrConnAborted, "Software caused connection abort"},
    {kErrConnReset, "Connection reset by peer"},
    {kErrNoBuffers, "No buffer space available"},
    {kErrIsConn, "Transport endpoint is already connected"},
    {kErrNotConn, "Transport endpoint is not connected"},
    {kErrShutdown, "Cannot send after transport endpoint shutdown"},
    {kErrTimedOut, "Connection timed out"},
    {kErrConnRefused, "Connection refused"},
    {kErrHostDown, "Host is down"},
    {kErrHostUnreach, "No route to host"},
    {kErrNotInitialised, "Socket library not initialised"},
};

}  // namespace

std::string ErrorText(int code) {
    if (code == 0) return "Success";
    if (code >= kErrSystemBase) return SystemErrorText(code - kErrSystemBase);
    for (const auto& e : kErrorTexts)
        if (e.Code == code) return e.Text;
    return "Socket error " + std::to_string(code);
}

}  // namespace pellbox::sys

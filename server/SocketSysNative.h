#pragma once
// The system's socket headers, for the socket layer's own files only
// (SocketSysCommon.cpp, which both platforms share, and the two sides).

#ifdef _WIN32
#include "wire/WindowsApi.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace pellbox::sys {

// Counts one call of WaitIO on the calling thread (see WaitCallsOnThisThread).
void NoteWaitCall();

}  // namespace pellbox::sys

#pragma once
// The Windows API for the Windows files of the platform layers, and for them
// only: with NOMINMAX and WIN32_LEAN_AND_MEAN, so that its macros (min, max,
// and the many the lean set leaves out) never meet the program's names, and
// with Winsock 2 before windows.h, as Winsock needs.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

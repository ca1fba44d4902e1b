#pragma once
// What the bridge's source files share (SftpBridge.cpp and the files of its
// longer requests): the texts of its status messages and the raising of a
// pre-event with the not-handled marker.

#include <string>
#include <utility>

#include "server/FaultInjection.h"
#include "server/SftpBridge.h"

namespace pellbox::sftpbridge {

inline constexpr const char* kPermissionDenied = "Permission denied";
inline constexpr const char* kUnsupported = "Unsupported";
inline constexpr const char* kFileNotFound = "File not found";
inline constexpr const char* kWriteFailed = "Write operation failed";
inline constexpr const char* kReadFailed = "Reading the file failed";
inline constexpr const char* kOperationFailed = "Operation failed";
inline constexpr const char* kInvalidOffset = "Invalid offset";
// A long request ended early because its session or the server ends.
inline constexpr const char* kStopped = "Stopped: the session is ending";

inline bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Raises a pre-event with the not-handled marker; true when a handler answered.
template <class Event, class... Args>
bool RaisePre(TSftpSessionBridge& bridge, const Event& event, int& errorCode, std::string& comment, Args&&... args) {
    InjectFault(TFaultPoint::fpSftpRequest);
    errorCode = kSFTPNotHandled;
    if (event) event(bridge, std::forward<Args>(args)..., errorCode, comment);
    return errorCode != kSFTPNotHandled;
}

inline TVFSFileHandle* FileOf(TSftpData data) { return static_cast<TVFSFileHandle*>(data); }

}  // namespace pellbox::sftpbridge

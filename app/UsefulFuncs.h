#pragma once
// Small rules of the program shell that do not depend on the window toolkit:
// the version text, the start switch, the shape of a log line, the port field,
// the update check's answer and whether a display is there to open a window on.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pellbox {

// The log pane keeps this many lines; older ones leave it.
inline constexpr size_t kLogPaneLines = 100000;

// The first three of the four numbers of a file version, joined by "."
// ("2.0.0.40" gives "2.0.0"); a missing or unreadable number counts as 0.
std::string ShortVersion(const std::string& fileVersion);

// "-start" or "/start", the five letters in any case.
bool IsStartSwitch(const std::string& arg);

// The text a log line is shown with: trailing white space removed, leading
// blanks kept, control characters other than tab replaced by '?'. Empty when
// the line is empty or only white space (it is then not shown at all).
std::string LogLineText(const std::string& line);

// The port field's text as a decimal integer; 22 when it is not one.
int32_t PortFromText(const std::string& text);

// ---- Update check ------------------------------------------------------------

// Fixed properties of the version request.
inline constexpr const char* kUpdateUserAgent =
    "Mozilla/3.0 (compatible; Windows; U; Windows NT 5.1; en-US) QPellbox/1.0";
inline constexpr int kUpdateTimeoutMs = 10000;
// A version text is at most this long; a longer answer is not read further.
inline constexpr size_t kUpdateBodyLimit = 32;

// The newest version named by an answer of the version server: only a 200
// answer counts, surrounding white space is ignored, and the rest must be one
// to four dot-separated decimal numbers (at most kUpdateBodyLimit bytes in all).
// Anything else gives no version.
std::optional<std::string> VersionFromAnswer(int httpStatus, const std::string& body);

// Whether a received version text announces an update for the program's own
// short version: any text that differs from it counts (versions are not
// ordered), except the placeholder "0.0.0.0".
bool IsUpdate(const std::string& received, const std::string& ownShortVersion);

// ---- Display -----------------------------------------------------------------

// Whether a window can be opened: a window platform chosen through
// QT_QPA_PLATFORM, a Wayland display or an X display named in the environment.
// getEnv answers an environment variable, null when unset.
bool DisplayAvailable(const std::function<const char*(const char*)>& getEnv);

}  // namespace pellbox

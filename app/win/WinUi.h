#pragma once
// What the Win32 window's files share: the Windows API with the common
// controls, UTF-8 and UTF-16 text, and window text as UTF-8. Included only by
// the files of app/win/, the Windows side of the window.

#include "wire/WindowsApi.h"
#include <commctrl.h>

#include <string>

namespace pellbox::win {

// UTF-8 to UTF-16 (invalid sequences become U+FFFD) and back.
std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);

// A control's text, and setting it (only when it differs, so that no change
// notification comes for nothing).
std::string WindowTextUtf8(HWND window);
void SetWindowTextUtf8(HWND window, const std::string& utf8);

// The program's own file version from its version resource: four numbers
// joined by "." ("0.0.0.0" when it cannot be read).
std::string OwnFileVersion();

// A Win32 colour from the log's colour value (the same layout: low byte red).
inline COLORREF LogColorRef(uint32_t color) { return static_cast<COLORREF>(color & 0xFFFFFF); }

}  // namespace pellbox::win

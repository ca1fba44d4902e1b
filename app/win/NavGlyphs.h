#pragma once
// The small pictures of the Win32 window, drawn with GDI (no image files):
// the navigation bar's icons and the About group's four link images, in the
// shapes and colours of the Qt window's icons.

#include "app/win/WinUi.h"

namespace pellbox::win {

enum class TNavGlyph { ngBox, ngStart, ngSessions, ngSettings, ngExit };

// Draws the glyph in the given colour into the square `r` (24 x 24 or so).
void DrawNavGlyph(HDC dc, const RECT& r, TNavGlyph glyph, COLORREF color);

// Image `index` of the About group: 0 home page, 1 to 3 the social pages.
void DrawLinkGlyph(HDC dc, const RECT& r, int index, bool pressed);

}  // namespace pellbox::win

#pragma once
// What the files of the Win32 main window (MFormWin*.cpp) share: its colours,
// sizes, window classes, timers and a few helpers. Internal to those files.

#include "app/win/MFormWin.h"
#include "config/SecretText.h"

namespace pellbox::win::parts {

inline constexpr const wchar_t* kFormClass = L"PellboxMForm";
inline constexpr const wchar_t* kChildClass = L"PellboxPane";
inline constexpr UINT kLogMessage = WM_APP + 1;
inline constexpr UINT_PTR kTimerStart = 1, kTimerSlide = 2, kTimerListen = 3;
inline constexpr UINT kSlideIntervalMs = 10;
inline constexpr int kListenChecks = 100;
inline constexpr int kNavButton = 50;  // the navigation bar's buttons are this high

inline constexpr COLORREF kNavColor = RGB(0x2d, 0x2d, 0x30);
inline constexpr COLORREF kNavHot = RGB(0x3e, 0x3e, 0x42);
inline constexpr COLORREF kNavPressed = RGB(0x1b, 0x1b, 0x1c);
inline constexpr COLORREF kExitHot = RGB(0xc4, 0x2b, 0x1c);
inline constexpr COLORREF kPanelColor = RGB(0xf4, 0xf4, 0xf4);
inline constexpr COLORREF kPanelEdge = RGB(0xb8, 0xb8, 0xb8);
inline constexpr COLORREF kMissingColor = RGB(0xff, 0xf1, 0xec);
inline constexpr COLORREF kRed = RGB(0xff, 0, 0);

// The panel's content: groups and rows, in pixels.
inline constexpr int kGroupLeft = 4, kInner = 10;
inline constexpr int kServerTop = 0, kServerHeight = 112;
inline constexpr int kLoginTop = 120, kLoginHeight = 200;
inline constexpr int kAboutTop = 328;
inline constexpr int kHeadingHeight = 34;


// The original window procedure of the BUTTON class, which the navigation
// buttons and the show-password button are subclassed from.
inline WNDPROC gButtonProc = nullptr;
// The subclassed buttons' procedure (hover of the navigation buttons, the
// hold of the show-password button).
LRESULT CALLBACK ButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam);

// The window (TMFormWin) a window or control belongs to.
TMFormWin* FormOf(HWND window);
// A font like `base` in the given size (points) and weight, with another face when given.
HFONT MakeFont(const LOGFONTW& base, int points, bool bold, const wchar_t* face = nullptr);
// The log pane's font family: fixed-pitch, installed here (ChooseFixedPitchFamily).
std::wstring LogFontFamily();
// The password field's text, wiped from every buffer it passed through; the field is emptied.
TSecretText TakeSecret(HWND field);

}  // namespace pellbox::win::parts

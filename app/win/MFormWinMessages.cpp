// The Win32 main window's messages: the window procedures, the commands of
// the controls, the owner-drawn buttons and the controls' colours.

#include "app/win/MFormWinParts.h"

#include "app/MakerLinks.h"
#include "app/win/NavGlyphs.h"

namespace pellbox::win {

using namespace parts;

// ---- Drawing ------------------------------------------------------------------------------------

void TMFormWin::DrawButton(const DRAWITEMSTRUCT& item) {
    HDC dc = item.hDC;
    const RECT& r = item.rcItem;
    const int id = static_cast<int>(item.CtlID);
    if (id >= idLink1 && id <= idLink4) {
        DrawLinkGlyph(dc, r, id - idLink1, (item.itemState & ODS_SELECTED) != 0);
        return;
    }
    const bool hot = FHot == item.hwndItem;
    const bool pressed = (item.itemState & ODS_SELECTED) != 0 || (id == idStart && FCore.Started()) ||
                         (id == idSessions && FSessionsShown);
    COLORREF back = kNavColor;
    if (hot) back = id == idExit ? kExitHot : kNavHot;
    if (pressed) back = kNavPressed;
    HBRUSH brush = CreateSolidBrush(back);
    FillRect(dc, &r, brush);
    DeleteObject(brush);
    const TNavGlyph glyph = id == idNav        ? TNavGlyph::ngBox
                            : id == idStart    ? TNavGlyph::ngStart
                            : id == idSessions ? TNavGlyph::ngSessions
                            : id == idSettings ? TNavGlyph::ngSettings
                                               : TNavGlyph::ngExit;
    RECT icon{r.left + 13, r.top + 13, r.left + 37, r.top + 37};
    DrawNavGlyph(dc, icon, glyph, IsWindowEnabled(item.hwndItem) || FCore.Started() ? RGB(255, 255, 255)
                                                                                     : RGB(0xd0, 0xd0, 0xd0));
    if (FCore.Slides().NavCaptions()) {
        wchar_t caption[64] = {};
        GetWindowTextW(item.hwndItem, caption, 64);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, RGB(255, 255, 255));
        HGDIOBJ old = SelectObject(dc, id == idNav ? FHeadingFont : FNavFont);
        RECT text{r.left + kNavButton, r.top, r.right - 4, r.bottom};
        DrawTextW(dc, caption, -1, &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
        SelectObject(dc, old);
    }
}

LRESULT TMFormWin::HandleChildColor(HWND control, HDC dc) {
    const int id = GetDlgCtrlID(control);
    if (id == idPass) {
        static HBRUSH missing = CreateSolidBrush(kMissingColor);
        if (!FPasswordMissing) return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
        SetBkColor(dc, kMissingColor);
        return reinterpret_cast<LRESULT>(missing);
    }
    SetBkColor(dc, kPanelColor);
    SetTextColor(dc, (id == idWarn1 || id == idWarn2 || (id == idVersion && FVersionRed)) ? kRed
                                                                                         : GetSysColor(COLOR_WINDOWTEXT));
    return reinterpret_cast<LRESULT>(FPanelBrush);
}

// ---- Messages --------------------------------------------------------------------------------------

bool TMFormWin::HandleCommand(int id, int code) {
    switch (id) {
        case idNav: FCore.ToggleNav(); return true;
        case idStart: Start(); return true;
        case idSessions: ToggleSessions(); return true;
        case TSessionsPageWin::idDisconnect: FSessions->DisconnectSelected(); return true;
        case idSettings: FCore.ToggleSettings(); return true;
        case idExit: PostMessageW(FWindow, WM_CLOSE, 0, 0); return true;
        case idBrowse: BrowseRoot(); return true;
        case idVersion:
            if (code == STN_CLICKED) OpenUrl(FCore.VersionLink());
            return true;
        case idLink1: OpenUrl(maker::kHomePage); return true;
        case idLink2: case idLink3: case idLink4: OpenUrl(maker::kSocialPages[id - idLink2].Address); return true;
        case idRoot: case idPort: case idUser: case idPass: case idKeys:
            if (code != EN_CHANGE || FQuiet) return true;
            if (id == idPass && GetWindowTextLengthW(Control(idPass)) > 0) MarkPasswordMissing(false);
            FCore.FieldChanged();
            return true;
        default: return false;
    }
}

LRESULT CALLBACK TMFormWin::FormProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* form = static_cast<TMFormWin*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
        form->FWindow = window;
    }
    auto* form = reinterpret_cast<TMFormWin*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (form == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    return form->HandleForm(window, message, wParam, lParam);
}

LRESULT TMFormWin::HandleForm(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SIZE:
            if (FPanel != nullptr) {
                LayoutBody();
                LayoutPanel();
            }
            return 0;
        case WM_GETMINMAXINFO: {
            RECT frame{0, 0, kMinWidth, kMinHeight};
            AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
            auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
            limits->ptMinTrackSize = POINT{frame.right - frame.left, frame.bottom - frame.top};
            return 0;
        }
        case WM_TIMER:
            if (wParam == kTimerStart) StartTimerFired();
            if (wParam == kTimerSlide) SlideStep();
            if (wParam == kTimerListen) {
                // A port that cannot be listened on is never known: the log
                // says so, and the setting stays shown.
                if (FCore.Server() == nullptr || FCore.Server()->ListeningPort() > 0 || ++FListenChecks >= kListenChecks)
                    KillTimer(window, kTimerListen);
                UpdateConnectInfo();
            }
            return 0;
        case kLogMessage: FlushLog(); return 0;
        case TUpdateCheckWin::kDoneMessage: {
            const std::optional<std::string> version = TUpdateCheckWin::TakeResult(lParam);
            if (FClosed) return 0;
            FCore.UpdateDone(version);
            if (OnUpdateCheckDone) OnUpdateCheckDone();
            return 0;
        }
        case WM_COMMAND:
            if (HandleCommand(LOWORD(wParam), HIWORD(wParam))) return 0;
            break;
        case WM_DRAWITEM: DrawButton(*reinterpret_cast<DRAWITEMSTRUCT*>(lParam)); return TRUE;
        case WM_CLOSE:
            CloseSteps();
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default: break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK TMFormWin::ChildProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    TMFormWin* form = FormOf(window);
    if (form == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
        case WM_COMMAND:
            if (form->HandleCommand(LOWORD(wParam), HIWORD(wParam))) return 0;
            break;
        case WM_DRAWITEM: form->DrawButton(*reinterpret_cast<DRAWITEMSTRUCT*>(lParam)); return TRUE;
        case WM_CTLCOLOREDIT:
            // Fields stay white, except a password field marked as missing.
            if (window == form->FContent && GetDlgCtrlID(reinterpret_cast<HWND>(lParam)) == idPass)
                return form->HandleChildColor(reinterpret_cast<HWND>(lParam), reinterpret_cast<HDC>(wParam));
            break;
        case WM_CTLCOLORSTATIC:
            if (window == form->FContent || window == form->FPanel)
                return form->HandleChildColor(reinterpret_cast<HWND>(lParam), reinterpret_cast<HDC>(wParam));
            if (form->FSessions && window == form->FSessions->Handle()) {
                SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
                return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
            }
            break;
        case WM_CTLCOLORBTN: return reinterpret_cast<LRESULT>(form->FPanelBrush);
        case TSessionsPageWin::kChangedMessage: form->FSessions->Refresh(); return 0;
        case WM_TIMER:
            if (form->FSessions && window == form->FSessions->Handle()) form->FSessions->Refresh();
            return 0;
        case WM_SETCURSOR: {
            const int id = GetDlgCtrlID(reinterpret_cast<HWND>(wParam));
            if (window == form->FContent && (id == idVersion || (id >= idLink1 && id <= idLink4))) {
                SetCursor(form->FHand);
                return TRUE;
            }
            break;
        }
        case WM_ERASEBKGND: {
            RECT r;
            GetClientRect(window, &r);
            HBRUSH brush = window == form->FNav ? form->FNavBrush : form->FPanelBrush;
            if (form->FSessions && window == form->FSessions->Handle()) brush = GetSysColorBrush(COLOR_WINDOW);
            FillRect(reinterpret_cast<HDC>(wParam), &r, brush);
            if (window == form->FPanel) {
                // A thin edge toward the log.
                HBRUSH edge = CreateSolidBrush(kPanelEdge);
                RECT line{0, 0, 1, r.bottom};
                FillRect(reinterpret_cast<HDC>(wParam), &line, edge);
                DeleteObject(edge);
            }
            return TRUE;
        }
        case WM_SIZE:
            if (window == form->FPanel && form->FScroll != nullptr) form->LayoutPanel();
            break;
        case WM_VSCROLL:
            if (window == form->FScroll) {
                SCROLLINFO info{sizeof info, SIF_ALL, 0, 0, 0, 0, 0};
                GetScrollInfo(window, SB_VERT, &info);
                int position = form->FScrollPos;
                switch (LOWORD(wParam)) {
                    case SB_LINEUP: position -= 20; break;
                    case SB_LINEDOWN: position += 20; break;
                    case SB_PAGEUP: position -= static_cast<int>(info.nPage); break;
                    case SB_PAGEDOWN: position += static_cast<int>(info.nPage); break;
                    case SB_THUMBTRACK: case SB_THUMBPOSITION: position = info.nTrackPos; break;
                    case SB_TOP: position = 0; break;
                    case SB_BOTTOM: position = form->FContentHeight; break;
                    default: break;
                }
                form->ScrollPanel(position);
                return 0;
            }
            break;
        case WM_MOUSEWHEEL:
            form->ScrollPanel(form->FScrollPos - GET_WHEEL_DELTA_WPARAM(wParam) * 40 / WHEEL_DELTA);
            return 0;
        default: break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The navigation buttons light up under the mouse; the show-password button
// shows the password while it is held down.
LRESULT CALLBACK parts::ButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam) {
    TMFormWin* form = FormOf(button);
    if (form != nullptr) form->ButtonMessage(button, message);
    return CallWindowProcW(gButtonProc, button, message, wParam, lParam);
}

void TMFormWin::ButtonMessage(HWND button, UINT message) {
    const int id = GetDlgCtrlID(button);
    if (id == idShowPass) {
        if (message == WM_LBUTTONDOWN) SetPasswordShown(true);
        if (message == WM_LBUTTONUP || message == WM_CAPTURECHANGED || message == WM_KILLFOCUS)
            SetPasswordShown(false);
        return;
    }
    if (message == WM_MOUSEMOVE && FHot != button) {
        HWND old = FHot;
        FHot = button;
        TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, button, 0};
        TrackMouseEvent(&track);
        if (old != nullptr) InvalidateRect(old, nullptr, FALSE);
        InvalidateRect(button, nullptr, FALSE);
    } else if (message == WM_MOUSELEAVE && FHot == button) {
        FHot = nullptr;
        InvalidateRect(button, nullptr, FALSE);
    }
}

}  // namespace pellbox::win

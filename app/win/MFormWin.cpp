// The Win32 main window: creation, the views of the core's decisions, closing
// and the placement. The panel, the log pane and the message handling are in
// MFormWinPanel.cpp, MFormWinLog.cpp and MFormWinMessages.cpp.

#include "app/win/MFormWinParts.h"

#include <richedit.h>
#include <shellapi.h>

#include <algorithm>

#include "app/MakerLinks.h"
#include "config/ConfObj.h"
#include "config/UserStore.h"

namespace pellbox::win {

using namespace parts;

TMFormWin* parts::FormOf(HWND window) {
    HWND root = GetAncestor(window, GA_ROOT);
    return reinterpret_cast<TMFormWin*>(GetWindowLongPtrW(root != nullptr ? root : window, GWLP_USERDATA));
}

HFONT parts::MakeFont(const LOGFONTW& base, int points, bool bold, const wchar_t* face) {
    LOGFONTW font = base;
    HDC screen = GetDC(nullptr);
    font.lfHeight = -MulDiv(points, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    font.lfWidth = 0;
    font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    if (face != nullptr) lstrcpynW(font.lfFaceName, face, LF_FACESIZE);
    return CreateFontIndirectW(&font);
}

// ---- Creation -------------------------------------------------------------------------

TMFormWin::TMFormWin(TuSrvConf& settings, TMFormWinOptions options)
    : FSettings(settings),
      FOptions(std::move(options)),
      FCore(settings, *this, FOptions.FileVersion.empty() ? OwnFileVersion() : FOptions.FileVersion),
      FLogQueue(kLogPaneLines, [this] {
          if (FWindow != nullptr) PostMessageW(FWindow, kLogMessage, 0, 0);
      }) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_UPDOWN_CLASS | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    FRichEdit = LoadLibraryW(L"Msftedit.dll");
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    FHand = LoadCursorW(nullptr, IDC_HAND);

    WNDCLASSEXW form{};
    form.cbSize = sizeof form;
    form.lpfnWndProc = FormProc;
    form.hInstance = instance;
    form.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    form.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    form.lpszClassName = kFormClass;
    form.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    form.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    RegisterClassExW(&form);
    WNDCLASSEXW child = form;
    child.lpfnWndProc = ChildProc;
    child.hbrBackground = nullptr;
    child.hIcon = child.hIconSm = nullptr;
    child.lpszClassName = kChildClass;
    RegisterClassExW(&child);

    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    FUiFont = MakeFont(metrics.lfMessageFont, 9, false);
    FBoldFont = MakeFont(metrics.lfMessageFont, 9, true);
    FSmallFont = MakeFont(metrics.lfMessageFont, 8, false);
    FHeadingFont = MakeFont(metrics.lfMessageFont, 14, true);
    FNavFont = MakeFont(metrics.lfMessageFont, 10, false);
    FLogFont = MakeFont(metrics.lfMessageFont, 9, false, LogFontFamily().c_str());
    FNavBrush = CreateSolidBrush(kNavColor);
    FPanelBrush = CreateSolidBrush(kPanelColor);

    RECT frame{0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
    FWindow = CreateWindowExW(0, kFormClass, L"Quorvex.me Pellbox!", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                              CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                              nullptr, nullptr, instance, this);
    CreateControls();
    OnOpenUrl = [](const std::string& url) {
        ShellExecuteW(nullptr, L"open", Wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    };
    RestorePlacement();
    LayoutBody();
}

TMFormWin::~TMFormWin() {
    FLogQueue.Release();
    FUpdate.Cancel();
    if (FWindow != nullptr && IsWindow(FWindow)) {
        SetWindowLongPtrW(FWindow, GWLP_USERDATA, 0);
        DestroyWindow(FWindow);
    }
    for (HGDIOBJ object : {static_cast<HGDIOBJ>(FUiFont), static_cast<HGDIOBJ>(FBoldFont),
                           static_cast<HGDIOBJ>(FSmallFont), static_cast<HGDIOBJ>(FHeadingFont),
                           static_cast<HGDIOBJ>(FNavFont), static_cast<HGDIOBJ>(FLogFont),
                           static_cast<HGDIOBJ>(FNavBrush), static_cast<HGDIOBJ>(FPanelBrush)})
        if (object != nullptr) DeleteObject(object);
    if (FRichEdit != nullptr) FreeLibrary(FRichEdit);
}

HWND TMFormWin::Make(const wchar_t* className, const wchar_t* text, DWORD style, int id, HWND parent,
                     DWORD exStyle) {
    HWND control = CreateWindowExW(exStyle, className, text, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, 0, 0, 10,
                                   10, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                   GetModuleHandleW(nullptr), nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(FUiFont), FALSE);
    return control;
}

void TMFormWin::CreateControls() {
    FNav = Make(kChildClass, L"", WS_CLIPCHILDREN, idNav, FWindow);
    for (int id : {idNav + 0, idStart + 0, idSettings + 0, idExit + 0}) {
        // idNav names both the bar and its "Pellbox!" button, a child of the bar.
        static const wchar_t* const captions[] = {L"Pellbox!", L"Start", L"Settings", L"Exit"};
        HWND button = Make(L"BUTTON", captions[id - idNav], BS_OWNERDRAW, id, FNav);
        gButtonProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(button, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ButtonProc)));
    }
    HWND sessions = Make(L"BUTTON", L"Sessions", BS_OWNERDRAW, idSessions, FNav);
    SetWindowLongPtrW(sessions, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ButtonProc));
    const wchar_t* richClass = FRichEdit != nullptr ? MSFTEDIT_CLASS : L"EDIT";
    FLog = Make(richClass, L"",
                WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_NOHIDESEL,
                idLog, FWindow);
    SendMessageW(FLog, WM_SETFONT, reinterpret_cast<WPARAM>(FLogFont), TRUE);
    SendMessageW(FLog, EM_EXLIMITTEXT, 0, 0x7FFFFFFF);
    SendMessageW(FLog, EM_SETTARGETDEVICE, 0, 1);  // no word wrap
    SendMessageW(FLog, EM_SETBKGNDCOLOR, 0, RGB(255, 255, 255));
    FSessions = std::make_unique<TSessionsPageWin>(FWindow, kChildClass, FUiFont, FHeadingFont);
    CreatePanelControls();
}

HWND TMFormWin::Control(int id) const {
    switch (id) {
        case idLog: return FLog;
        case idPanel: return FPanel;
        case idNav: return FNav;
        case idScroll: return FScroll;
        case idContent: return FContent;
        case idHeading: return GetDlgItem(FPanel, id);
        case idStart: case idSessions: case idSettings: case idExit: return GetDlgItem(FNav, id);
        default: return GetDlgItem(FContent, id);
    }
}

// ---- Showing, the start timer, the views of the core's decisions ------------------------

void TMFormWin::Show(int showCommand) {
    ShowWindow(FWindow, FMaximize && showCommand == SW_SHOWNORMAL ? SW_SHOWMAXIMIZED : showCommand);
    UpdateWindow(FWindow);
    if (!FShown) {
        FShown = true;
        FirstShow();
    }
}

void TMFormWin::FirstShow() {
    TPanelValues panel = FCore.FirstShow();
    SetWindowTextUtf8(Control(idVersion), FCore.FSVersion());
    SetWindowTextUtf8(Control(idUser), panel.Username);
    SetWindowTextUtf8(Control(idPass), std::string(panel.Password.View()));
    SetWindowTextUtf8(Control(idPort), std::to_string(PortFromText(panel.PortText)));
    SetWindowTextUtf8(Control(idRoot), panel.Root);
    // Multi-line fields take CR LF line breaks.
    std::string keys;
    for (char ch : panel.AuthorizedKeys.value_or(std::string())) keys += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    SetWindowTextUtf8(Control(idKeys), keys);
    UpdateConnectInfo();
    FlushLog();
    SetTimer(FWindow, kTimerStart, kStartDelayMs, nullptr);
}

void TMFormWin::StartTimerFired() {
    KillTimer(FWindow, kTimerStart);
    if (FOptions.UpdateCheck && !FOptions.UpdateUrl.empty())
        FUpdate.Start(FOptions.UpdateUrl, FOptions.UpdateTimeoutMs, FWindow);
    if (FOptions.StartSwitch) Start();
}

TPanelValues TMFormWin::TakePanel() {
    TPanelValues panel;
    panel.Username = WindowTextUtf8(Control(idUser));
    panel.PortText = WindowTextUtf8(Control(idPort));
    panel.Root = WindowTextUtf8(Control(idRoot));
    std::string keys = WindowTextUtf8(Control(idKeys));
    std::erase(keys, '\r');
    panel.AuthorizedKeys = keys;
    // The password leaves the field: once it is hashed, no copy of it stays.
    FQuiet = true;
    panel.Password = TakeSecret(Control(idPass));
    FQuiet = false;
    return panel;
}

void TMFormWin::ShowStartState(TStartState state) {
    HWND start = Control(idStart);
    SetWindowTextW(start, Wide(StartCaption(state)).c_str());
    EnableWindow(start, state == TStartState::ssReady);
    InvalidateRect(start, nullptr, TRUE);
    if (state != TStartState::ssStarted) return;
    // The port listened on (and a key made for the occasion) once they are known.
    UpdateConnectInfo();
    FListenChecks = 0;
    SetTimer(FWindow, kTimerListen, kStartDelayMs, nullptr);
}

void TMFormWin::ShowRestartNotice() {
    FWarnShown = true;
    ShowWindow(Control(idWarn1), SW_SHOW);
    ShowWindow(Control(idWarn2), SW_SHOW);
    LayoutPanel();
}

void TMFormWin::ShowUpdateNotice(const std::string& text) {
    FVersionRed = true;
    SetWindowTextUtf8(Control(idVersion), text);
    InvalidateRect(Control(idVersion), nullptr, TRUE);
}

void TMFormWin::MarkPasswordMissing(bool missing) {
    if (FPasswordMissing == missing) return;
    FPasswordMissing = missing;
    SendMessageW(Control(idPass), EM_SETCUEBANNER, TRUE,
                 reinterpret_cast<LPARAM>(missing ? L"A password must be set" : L""));
    InvalidateRect(Control(idPass), nullptr, TRUE);
}

void TMFormWin::FocusPassword() { SetFocus(Control(idPass)); }

void TMFormWin::ProcessMessages() {
    // Paints and timers, not the user's input (as the Qt window does).
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE | PM_QS_PAINT | PM_QS_POSTMESSAGE | PM_QS_SENDMESSAGE)) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void TMFormWin::UpdateConnectInfo() {
    const TConnectInfo info = FCore.ConnectInfo();
    if (FCore.Server() == nullptr) {
        SetWindowTextUtf8(Control(idPortLabel), "Port:");
        SetWindowTextUtf8(Control(idAddresses), "");
        SetWindowTextUtf8(Control(idFingerprint), "");
        return;
    }
    SetWindowTextUtf8(Control(idPortLabel), "Port " + std::to_string(info.Port) + " at:");
    SetWindowTextUtf8(Control(idAddresses), AddressListText(info.Addresses));
    SetWindowTextUtf8(Control(idFingerprint),
                      info.Fingerprint.empty() ? "(no key yet: one is made at Start)" : info.Fingerprint);
}

void TMFormWin::ToggleSessions() {
    FSessionsShown = !FSessionsShown;
    FSessions->Show(FSessionsShown);
    ShowWindow(FLog, FSessionsShown ? SW_HIDE : SW_SHOW);
    SetWindowPos(FPanel, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    InvalidateRect(Control(idSessions), nullptr, TRUE);
}

void TMFormWin::SetServer(IServerControl* server) {
    // The page stops watching the old module's sessions before it may go.
    FSessions->SetMonitor(server != nullptr && !FClosed ? server->Sessions() : nullptr);
    FCore.SetServer(server);
    if (server == nullptr) KillTimer(FWindow, kTimerListen);
    UpdateConnectInfo();
}

// ---- Closing and placement ----------------------------------------------------------------

void TMFormWin::CloseSteps() {
    if (FClosed) return;
    FClosed = true;
    for (UINT_PTR timer : {kTimerStart, kTimerSlide, kTimerListen}) KillTimer(FWindow, timer);
    FUpdate.Cancel();
    FSessions->SetMonitor(nullptr);
    FCore.Close();
    FLogQueue.Release();
    SavePlacement();
}

void TMFormWin::RestorePlacement() {
    TUserValues stored;
    ReadUserValues(kPlacementGroup, stored);
    if (stored["NavOpen"] != 0) FCore.SetNavOpen(true);
    RECT frame;
    GetWindowRect(FWindow, &frame);
    RECT rect{0, 0, frame.right - frame.left, frame.bottom - frame.top};
    const bool known = stored.count("Left") && stored.count("Top") && stored.count("Width") && stored.count("Height");
    if (known) {
        rect = RECT{static_cast<LONG>(stored["Left"]), static_cast<LONG>(stored["Top"]),
                    static_cast<LONG>(stored["Left"] + stored["Width"]), static_cast<LONG>(stored["Top"] + stored["Height"])};
    }
    // A stored place that no screen shows any more (or none): centred on the main screen.
    if (!known || MonitorFromRect(&rect, MONITOR_DEFAULTTONULL) == nullptr ||
        rect.right - rect.left < kMinWidth || rect.bottom - rect.top < kMinHeight) {
        RECT work;
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        const LONG w = frame.right - frame.left, h = frame.bottom - frame.top;
        rect.left = work.left + std::max(0L, (work.right - work.left - w) / 2);
        rect.top = work.top + std::max(0L, (work.bottom - work.top - h) / 2);
        rect.right = rect.left + w;
        rect.bottom = rect.top + h;
    }
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    placement.showCmd = SW_HIDE;
    placement.rcNormalPosition = rect;
    SetWindowPlacement(FWindow, &placement);
    FMaximize = stored["Maximized"] != 0;
}

void TMFormWin::SavePlacement() {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    if (!GetWindowPlacement(FWindow, &placement)) return;
    const RECT& r = placement.rcNormalPosition;
    WriteUserValues(kPlacementGroup, {{"Left", r.left},
                                      {"Top", r.top},
                                      {"Width", r.right - r.left},
                                      {"Height", r.bottom - r.top},
                                      {"Maximized", placement.showCmd == SW_SHOWMAXIMIZED ? 1 : 0},
                                      {"NavOpen", FCore.Slides().NavOpen() ? 1 : 0}});
}

void TMFormWin::SetPasswordShown(bool shown) {
    HWND pass = Control(idPass);
    SendMessageW(pass, EM_SETPASSWORDCHAR, shown ? 0 : 0x25CF, 0);
    InvalidateRect(pass, nullptr, TRUE);
}

int RunMessageLoop(TMFormWin& form) {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (form.Handle() != nullptr && IsWindow(form.Handle()) && IsDialogMessageW(form.Handle(), &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}


}  // namespace pellbox::win

#include "app/win/MFormWin.h"

#include <richedit.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <vector>

#include "app/FixedPitchFont.h"
#include "app/MakerLinks.h"
#include "app/win/NavGlyphs.h"
#include "config/ConfObj.h"
#include "config/UserStore.h"
#include "crypto/CryptoCommon.h"

namespace pellbox::win {

namespace {

constexpr const wchar_t* kFormClass = L"PellboxMForm";
constexpr const wchar_t* kChildClass = L"PellboxPane";
constexpr UINT kLogMessage = WM_APP + 1;
constexpr UINT_PTR kTimerStart = 1, kTimerSlide = 2, kTimerListen = 3;
constexpr UINT kSlideIntervalMs = 10;
constexpr int kListenChecks = 100;
constexpr int kNavButton = 50;  // the navigation bar's buttons are this high

constexpr COLORREF kNavColor = RGB(0x2d, 0x2d, 0x30);
constexpr COLORREF kNavHot = RGB(0x3e, 0x3e, 0x42);
constexpr COLORREF kNavPressed = RGB(0x1b, 0x1b, 0x1c);
constexpr COLORREF kExitHot = RGB(0xc4, 0x2b, 0x1c);
constexpr COLORREF kPanelColor = RGB(0xf4, 0xf4, 0xf4);
constexpr COLORREF kPanelEdge = RGB(0xb8, 0xb8, 0xb8);
constexpr COLORREF kMissingColor = RGB(0xff, 0xf1, 0xec);
constexpr COLORREF kRed = RGB(0xff, 0, 0);

// The panel's content: groups and rows, in pixels.
constexpr int kGroupLeft = 4, kInner = 10;
constexpr int kServerTop = 0, kServerHeight = 112;
constexpr int kLoginTop = 120, kLoginHeight = 112;
constexpr int kAboutTop = 240;
constexpr int kHeadingHeight = 34;

// The original window procedure of the BUTTON class, which the navigation
// buttons and the show-password button are subclassed from.
WNDPROC gButtonProc = nullptr;

TMFormWin* FormOf(HWND window) {
    HWND root = GetAncestor(window, GA_ROOT);
    return reinterpret_cast<TMFormWin*>(GetWindowLongPtrW(root != nullptr ? root : window, GWLP_USERDATA));
}

HFONT MakeFont(const LOGFONTW& base, int points, bool bold, const wchar_t* face = nullptr) {
    LOGFONTW font = base;
    HDC screen = GetDC(nullptr);
    font.lfHeight = -MulDiv(points, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    font.lfWidth = 0;
    font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    if (face != nullptr) lstrcpynW(font.lfFaceName, face, LF_FACESIZE);
    return CreateFontIndirectW(&font);
}

// The fixed-pitch families installed here, and every family's name.
struct TFontFamilies {
    std::vector<std::string> All, Fixed;
};

int CALLBACK AddFamily(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM param) {
    auto* families = reinterpret_cast<TFontFamilies*>(param);
    const std::string name = Utf8(font->lfFaceName);
    if (name.empty() || name[0] == '@') return 1;  // vertical variants
    if (std::find(families->All.begin(), families->All.end(), name) == families->All.end()) {
        families->All.push_back(name);
        if ((font->lfPitchAndFamily & 0x3) == FIXED_PITCH) families->Fixed.push_back(name);
    }
    return 1;
}

std::wstring LogFontFamily() {
    TFontFamilies families;
    HDC screen = GetDC(nullptr);
    LOGFONTW query{};
    query.lfCharSet = DEFAULT_CHARSET;
    EnumFontFamiliesExW(screen, &query, AddFamily, reinterpret_cast<LPARAM>(&families), 0);
    ReleaseDC(nullptr, screen);
    LOGFONTW system{};
    GetObjectW(GetStockObject(ANSI_FIXED_FONT), sizeof system, &system);
    auto fixed = [&](const std::string& family) {
        return std::find(families.Fixed.begin(), families.Fixed.end(), family) != families.Fixed.end();
    };
    const std::string chosen = ChooseFixedPitchFamily(fixed, Utf8(system.lfFaceName), families.All);
    return Wide(chosen.empty() ? "Courier New" : chosen);
}

// The password field's text, wiped from every buffer it passed through.
TSecretText TakeSecret(HWND field) {
    const int length = GetWindowTextLengthW(field);
    std::wstring typed(static_cast<size_t>(length) + 1, L'\0');
    const int got = GetWindowTextW(field, typed.data(), length + 1);
    typed.resize(static_cast<size_t>(got > 0 ? got : 0));
    std::string utf8 = Utf8(typed);
    TSecretText secret(utf8);
    SecureZero(utf8.data(), utf8.size());
    SecureZero(typed.data(), typed.size() * sizeof(wchar_t));
    SetWindowTextW(field, L"");
    return secret;
}

LRESULT CALLBACK ButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace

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

void TMFormWin::CreatePanelControls() {
    FPanel = Make(kChildClass, L"", WS_CLIPCHILDREN, idPanel, FWindow, WS_EX_CONTROLPARENT);
    ShowWindow(FPanel, SW_HIDE);
    HWND heading = Make(L"STATIC", L"Settings", SS_LEFT, idHeading, FPanel);
    SendMessageW(heading, WM_SETFONT, reinterpret_cast<WPARAM>(FHeadingFont), FALSE);
    FScroll = Make(kChildClass, L"", WS_VSCROLL | WS_CLIPCHILDREN, idScroll, FPanel, WS_EX_CONTROLPARENT);
    // Not clipping its children: its background shows inside the group boxes,
    // which leave their insides unpainted.
    FContent = Make(kChildClass, L"", 0, idContent, FScroll, WS_EX_CONTROLPARENT);
    HWND c = FContent;

    Make(L"STATIC", L"Root path:", SS_LEFT, idRootLabel, c);
    Make(L"EDIT", L"C:\\", WS_TABSTOP | ES_AUTOHSCROLL, idRoot, c, WS_EX_CLIENTEDGE);
    Make(L"BUTTON", L"...", WS_TABSTOP | BS_PUSHBUTTON, idBrowse, c);
    Make(L"STATIC", L"Port:", SS_LEFT, idPortCaption, c);
    HWND port = Make(L"EDIT", L"22", WS_TABSTOP | ES_NUMBER | ES_AUTOHSCROLL, idPort, c, WS_EX_CLIENTEDGE);
    HWND spin = Make(UPDOWN_CLASSW, L"", UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS,
                     idPortSpin, c);
    SendMessageW(spin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(port), 0);
    SendMessageW(spin, UDM_SETRANGE32, 0, 65535);
    SendMessageW(spin, UDM_SETPOS32, 0, 22);

    Make(L"STATIC", L"Username:", SS_LEFT, idUserLabel, c);
    Make(L"EDIT", L"user", WS_TABSTOP | ES_AUTOHSCROLL, idUser, c, WS_EX_CLIENTEDGE);
    Make(L"STATIC", L"Password:", SS_LEFT, idPassLabel, c);
    HWND pass = Make(L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, idPass, c, WS_EX_CLIENTEDGE);
    SendMessageW(pass, EM_SETPASSWORDCHAR, 0x25CF, 0);
    HWND show = Make(L"BUTTON", L"Show", BS_PUSHBUTTON, idShowPass, c);
    SetWindowLongPtrW(show, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ButtonProc));

    Make(L"STATIC", L"Version:", SS_LEFT, idVersionLabel, c);
    Make(L"STATIC", L"0.0.0.0", SS_LEFT | SS_NOTIFY, idVersion, c);
    Make(L"STATIC", Wide(maker::kAttribution).c_str(), SS_LEFT, idMaker, c);
    for (int id = idLink1; id <= idLink4; ++id) Make(L"BUTTON", L"", BS_OWNERDRAW, id, c);
    Make(L"STATIC", L"Port:", SS_LEFT, idPortLabel, c);
    Make(L"EDIT", L"", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, idAddresses, c);
    Make(L"STATIC", L"Server key, as clients show it:", SS_LEFT, idKeyLabel, c);
    Make(L"EDIT", L"", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, idFingerprint, c);
    for (int id : {idAddresses + 0, idFingerprint + 0}) SendMessageW(Control(id), WM_SETFONT, reinterpret_cast<WPARAM>(FLogFont), FALSE);
    for (int id : {idWarn1 + 0, idWarn2 + 0}) {
        HWND warning = Make(L"STATIC", id == idWarn1 ? L"Close and restart Pellbox! to apply the" : L"new settings...",
                            SS_LEFT, id, c);
        SendMessageW(warning, WM_SETFONT, reinterpret_cast<WPARAM>(FSmallFont), FALSE);
        ShowWindow(warning, SW_HIDE);
    }
    // Group boxes last: below the controls they frame.
    for (int id : {idGroupServer + 0, idGroupLogin + 0, idGroupAbout + 0}) {
        const wchar_t* caption = id == idGroupServer ? L"Server Settings" : id == idGroupLogin ? L"Credentials" : L"About";
        HWND group = Make(L"BUTTON", caption, BS_GROUPBOX, id, c);
        SendMessageW(group, WM_SETFONT, reinterpret_cast<WPARAM>(FBoldFont), FALSE);
    }
    LayoutPanel();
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

// ---- Layout and sliding ------------------------------------------------------------------

void TMFormWin::LayoutBody() {
    RECT client;
    GetClientRect(FWindow, &client);
    const int w = client.right, h = client.bottom;
    const TSlides& slides = FCore.Slides();
    MoveWindow(FNav, 0, 0, slides.NavWidth, h, TRUE);
    HWND buttons[] = {GetDlgItem(FNav, idNav), GetDlgItem(FNav, idStart), GetDlgItem(FNav, idSettings),
                      GetDlgItem(FNav, idExit)};
    MoveWindow(buttons[0], 0, 0, slides.NavWidth, kNavButton, TRUE);
    MoveWindow(buttons[1], 0, kNavButton, slides.NavWidth, kNavButton, TRUE);
    MoveWindow(GetDlgItem(FNav, idSessions), 0, 2 * kNavButton, slides.NavWidth, kNavButton, TRUE);
    MoveWindow(buttons[2], 0, std::max(3 * kNavButton, h - 2 * kNavButton), slides.NavWidth, kNavButton, TRUE);
    MoveWindow(buttons[3], 0, std::max(4 * kNavButton, h - kNavButton), slides.NavWidth, kNavButton, TRUE);
    // The log and the Sessions page take the same place, one at a time.
    MoveWindow(FLog, slides.NavWidth, 0, std::max(0, w - slides.NavWidth), h, TRUE);
    FSessions->Place(slides.NavWidth, 0, std::max(0, w - slides.NavWidth), h);
    // The panel keeps its full width and moves in from the right edge, over the
    // log; it takes input only while it shows.
    SetWindowPos(FPanel, HWND_TOP, w - slides.SettingsWidth, 0, TSlides::kSettingsOpen, h,
                 slides.SettingsWidth > 0 ? SWP_SHOWWINDOW : SWP_HIDEWINDOW);
}

void TMFormWin::LayoutPanel() {
    RECT panel;
    GetClientRect(FPanel, &panel);
    MoveWindow(GetDlgItem(FPanel, idHeading), 8, 6, TSlides::kSettingsOpen - 16, kHeadingHeight - 8, TRUE);
    MoveWindow(FScroll, 1, kHeadingHeight, TSlides::kSettingsOpen - 1, std::max(0L, panel.bottom - kHeadingHeight),
               TRUE);
    const int width = TSlides::kSettingsOpen - 1 - GetSystemMetrics(SM_CXVSCROLL);
    const int groupWidth = width - 2 * kGroupLeft;
    const int x = kGroupLeft + kInner, field = groupWidth - 2 * kInner;
    auto place = [&](int id, int left, int top, int w, int h) { MoveWindow(Control(id), left, top, w, h, TRUE); };

    place(idGroupServer, kGroupLeft, kServerTop, groupWidth, kServerHeight);
    place(idRootLabel, x, kServerTop + 20, field, 16);
    place(idRoot, x, kServerTop + 38, field - 32, 23);
    place(idBrowse, x + field - 28, kServerTop + 38, 28, 23);
    place(idPortCaption, x, kServerTop + 64, field, 16);
    place(idPort, x, kServerTop + 82, 90, 23);
    SendMessageW(Control(idPortSpin), UDM_SETBUDDY, reinterpret_cast<WPARAM>(Control(idPort)), 0);

    place(idGroupLogin, kGroupLeft, kLoginTop, groupWidth, kLoginHeight);
    place(idUserLabel, x, kLoginTop + 20, field, 16);
    place(idUser, x, kLoginTop + 38, field, 23);
    place(idPassLabel, x, kLoginTop + 64, field, 16);
    place(idPass, x, kLoginTop + 82, field - 48, 23);
    place(idShowPass, x + field - 44, kLoginTop + 82, 44, 23);

    const int about = FWarnShown ? kAboutWarnHeight : kAboutHeight;
    place(idGroupAbout, kGroupLeft, kAboutTop, groupWidth, about);
    place(idVersionLabel, x, kAboutTop + 20, 52, 16);
    place(idVersion, x + 54, kAboutTop + 20, field - 54, 16);
    place(idMaker, x, kAboutTop + 40, field, 16);
    for (int id = idLink1; id <= idLink4; ++id) place(id, x + (id - idLink1) * 30, kAboutTop + 60, 26, 26);
    place(idPortLabel, x, kAboutTop + 94, field, 16);
    place(idAddresses, x, kAboutTop + 112, field, 32);
    place(idKeyLabel, x, kAboutTop + 148, field, 16);
    place(idFingerprint, x, kAboutTop + 166, field, 32);
    place(idWarn1, x, kAboutTop + 232, field, 16);
    place(idWarn2, x, kAboutTop + 250, field, 16);

    FContentHeight = kAboutTop + about + 8;
    RECT scroll;
    GetClientRect(FScroll, &scroll);
    SCROLLINFO info{sizeof info, SIF_RANGE | SIF_PAGE, 0, FContentHeight - 1, static_cast<UINT>(scroll.bottom), 0, 0};
    SetScrollInfo(FScroll, SB_VERT, &info, TRUE);
    ScrollPanel(FScrollPos);
}

void TMFormWin::ScrollPanel(int position) {
    RECT scroll;
    GetClientRect(FScroll, &scroll);
    FScrollPos = std::clamp(position, 0, std::max(0, FContentHeight - static_cast<int>(scroll.bottom)));
    SCROLLINFO info{sizeof info, SIF_POS, 0, 0, 0, FScrollPos, 0};
    SetScrollInfo(FScroll, SB_VERT, &info, TRUE);
    MoveWindow(FContent, 0, -FScrollPos, scroll.right, FContentHeight, TRUE);
}

void TMFormWin::StartSliding() {
    // The panel opens with the port, addresses and host key of the moment.
    if (FCore.Slides().SettingsOpen() && FCore.Slides().SettingsWidth == 0) UpdateConnectInfo();
    if (FCore.Slides().Moving()) SetTimer(FWindow, kTimerSlide, kSlideIntervalMs, nullptr);
}

void TMFormWin::SlideStep() {
    if (!FCore.SlideStep()) KillTimer(FWindow, kTimerSlide);
    LayoutBody();
    InvalidateRect(FNav, nullptr, TRUE);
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

// ---- The log pane ---------------------------------------------------------------------------

void TMFormWin::RawLog(const std::string& line, uint32_t color) {
    std::string text = LogLineText(line);
    if (text.empty()) return;
    FLogQueue.Push(std::move(text), color);
}

void TMFormWin::FlushLog() {
    const std::deque<TLogEntry> lines = FLogQueue.Take();
    if (lines.empty() || FLog == nullptr) return;
    SendMessageW(FLog, WM_SETREDRAW, FALSE, 0);
    SendMessageW(FLog, EM_SETREADONLY, FALSE, 0);
    bool empty = GetWindowTextLengthW(FLog) == 0;
    for (const TLogEntry& entry : lines) {
        CHARRANGE end{-1, -1};
        SendMessageW(FLog, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&end));
        CHARFORMAT2W format{};
        format.cbSize = sizeof format;
        format.dwMask = CFM_COLOR;
        format.crTextColor = LogColorRef(entry.Color);
        SendMessageW(FLog, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
        const std::wstring text = (empty ? L"" : L"\r") + Wide(entry.Line);
        SendMessageW(FLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
        empty = false;
    }
    // The pane keeps the newest kLogPaneLines lines.
    const int count = static_cast<int>(SendMessageW(FLog, EM_GETLINECOUNT, 0, 0));
    if (count > static_cast<int>(kLogPaneLines)) {
        const LONG cut = static_cast<LONG>(
            SendMessageW(FLog, EM_LINEINDEX, static_cast<WPARAM>(count - static_cast<int>(kLogPaneLines)), 0));
        CHARRANGE head{0, cut};
        SendMessageW(FLog, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&head));
        SendMessageW(FLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
    }
    SendMessageW(FLog, EM_SETREADONLY, TRUE, 0);
    // The caret at the end; the newest line in view, from its beginning.
    CHARRANGE end{-1, -1};
    SendMessageW(FLog, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&end));
    SendMessageW(FLog, WM_SETREDRAW, TRUE, 0);
    SendMessageW(FLog, WM_VSCROLL, SB_BOTTOM, 0);
    SendMessageW(FLog, WM_HSCROLL, SB_LEFT, 0);
    InvalidateRect(FLog, nullptr, TRUE);
}

int TMFormWin::LogLineCount() const {
    if (GetWindowTextLengthW(FLog) == 0) return 0;
    return static_cast<int>(SendMessageW(FLog, EM_GETLINECOUNT, 0, 0));
}

std::string TMFormWin::LogLine(int index) const {
    const LONG start = static_cast<LONG>(SendMessageW(FLog, EM_LINEINDEX, static_cast<WPARAM>(index), 0));
    if (start < 0) return {};
    const LONG length = static_cast<LONG>(SendMessageW(FLog, EM_LINELENGTH, static_cast<WPARAM>(start), 0));
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    TEXTRANGEW range{{start, start + length}, text.data()};
    const LONG got = static_cast<LONG>(SendMessageW(FLog, EM_GETTEXTRANGE, 0, reinterpret_cast<LPARAM>(&range)));
    text.resize(static_cast<size_t>(std::max(0L, got)));
    return Utf8(text);
}

uint32_t TMFormWin::LogLineColor(int index) const {
    const LONG start = static_cast<LONG>(SendMessageW(FLog, EM_LINEINDEX, static_cast<WPARAM>(index), 0));
    CHARRANGE first{start, start + 1};
    SendMessageW(FLog, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&first));
    CHARFORMAT2W format{};
    format.cbSize = sizeof format;
    format.dwMask = CFM_COLOR;
    SendMessageW(FLog, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    CHARRANGE end{-1, -1};
    SendMessageW(FLog, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&end));
    return static_cast<uint32_t>(format.crTextColor & 0xFFFFFF);
}

// ---- The folder browser, web addresses --------------------------------------------------

namespace {

// The system's folder dialog (IFileDialog), starting at `start` when it is a
// folder; empty when cancelled or when the dialog cannot be made.
std::string AskFolder(HWND owner, const std::string& start) {
    IFileDialog* dialog = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileDialog,
                                reinterpret_cast<void**>(&dialog))))
        return {};
    std::string chosen;
    DWORD options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    dialog->SetTitle(L"Root path");
    const std::wstring wideStart = Wide(start);
    IShellItem* folder = nullptr;
    if (!wideStart.empty() && SUCCEEDED(SHCreateItemFromParsingName(wideStart.c_str(), nullptr, IID_IShellItem,
                                                                    reinterpret_cast<void**>(&folder)))) {
        dialog->SetFolder(folder);
        folder->Release();
    }
    IShellItem* result = nullptr;
    if (SUCCEEDED(dialog->Show(owner)) && SUCCEEDED(dialog->GetResult(&result))) {
        wchar_t* path = nullptr;
        if (SUCCEEDED(result->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path != nullptr) {
            chosen = Utf8(path);
            CoTaskMemFree(path);
        }
        result->Release();
    }
    dialog->Release();
    return chosen;
}

}  // namespace

void TMFormWin::BrowseRoot() {
    std::string start = WindowTextUtf8(Control(idRoot));
    const DWORD attributes = GetFileAttributesW(Wide(start).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) start.clear();
    const std::string chosen = OnBrowseFolder ? OnBrowseFolder(start) : AskFolder(FWindow, start);
    if (!chosen.empty()) SetWindowTextUtf8(Control(idRoot), chosen);
}

void TMFormWin::OpenUrl(const std::string& url) {
    if (OnOpenUrl) OnOpenUrl(url);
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
        case idRoot: case idPort: case idUser: case idPass:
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

namespace {

// The navigation buttons light up under the mouse; the show-password button
// shows the password while it is held down.
LRESULT CALLBACK ButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam) {
    TMFormWin* form = FormOf(button);
    if (form != nullptr) form->ButtonMessage(button, message);
    return CallWindowProcW(gButtonProc, button, message, wParam, lParam);
}

}  // namespace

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

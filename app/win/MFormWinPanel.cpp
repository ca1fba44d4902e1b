// The Win32 main window's settings panel: its controls, their layout and
// scrolling, the slides, the password field and the folder browser.

#include "app/win/MFormWinParts.h"

#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>

#include "app/MakerLinks.h"
#include "crypto/CryptoCommon.h"

namespace pellbox::win {

using namespace parts;

TSecretText parts::TakeSecret(HWND field) {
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

namespace {

// Word breaks for a field that holds one unbroken token (a fingerprint):
// there are no delimiters, so a line that overflows breaks where it is full,
// never at a '/' early on that would push the end onto a third line.
int CALLBACK NoWordBreaks(LPWSTR, int, int length, int code) {
    if (code == WB_RIGHT) return length;
    return 0;  // WB_LEFT: the word starts at the text's start; WB_ISDELIMITER: no
}

}  // namespace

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
    // Public keys that may log in besides the password, pasted one per line
    // as OpenSSH's authorized_keys has them.
    Make(L"STATIC", L"Authorized keys (one per line):", SS_LEFT, idKeysLabel, c);
    HWND keys = Make(L"EDIT", L"", WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL |
                                       ES_WANTRETURN,
                     idKeys, c, WS_EX_CLIENTEDGE);
    SendMessageW(keys, WM_SETFONT, reinterpret_cast<WPARAM>(FLogFont), FALSE);
    SendMessageW(keys, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(L"ssh-ed25519 AAAA... name@host"));

    Make(L"STATIC", L"Version:", SS_LEFT, idVersionLabel, c);
    Make(L"STATIC", L"0.0.0.0", SS_LEFT | SS_NOTIFY, idVersion, c);
    Make(L"STATIC", Wide(maker::kAttribution).c_str(), SS_LEFT, idMaker, c);
    for (int id = idLink1; id <= idLink4; ++id) Make(L"BUTTON", L"", BS_OWNERDRAW, id, c);
    Make(L"STATIC", L"Port:", SS_LEFT, idPortLabel, c);
    Make(L"EDIT", L"", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, idAddresses, c);
    Make(L"STATIC", L"Server key, as clients show it:", SS_LEFT, idKeyLabel, c);
    Make(L"EDIT", L"", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, idFingerprint, c);
    for (int id : {idAddresses + 0, idFingerprint + 0}) SendMessageW(Control(id), WM_SETFONT, reinterpret_cast<WPARAM>(FLogFont), FALSE);
    SendMessageW(Control(idFingerprint), EM_SETWORDBREAKPROC, 0, reinterpret_cast<LPARAM>(&NoWordBreaks));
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
    place(idKeysLabel, x, kLoginTop + 110, field, 16);
    place(idKeys, x, kLoginTop + 128, field, 64);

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

}  // namespace pellbox::win

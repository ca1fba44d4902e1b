#include "app/win/SessionsPageWin.h"

#include <algorithm>

namespace pellbox::win {

namespace {

constexpr UINT_PTR kRefreshTimer = 7;

HWND Child(const wchar_t* cls, const wchar_t* text, DWORD style, int id, HWND parent, HFONT font) {
    HWND control = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, 0, 0, 10, 10,
                                   parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr),
                                   nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return control;
}

}  // namespace

TSessionsPageWin::TSessionsPageWin(HWND parent, const wchar_t* paneClass, HFONT font, HFONT headingFont) {
    FPage = CreateWindowExW(0, paneClass, L"", WS_CHILD | WS_CLIPCHILDREN, 0, 0, 10, 10, parent,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(idPage)), GetModuleHandleW(nullptr), nullptr);
    Child(L"STATIC", L"Sessions", SS_LEFT, idHeading, FPage, headingFont);
    FEmpty = Child(L"STATIC", L"No client is connected.", SS_LEFT, idEmpty, FPage, font);
    FList = Child(WC_LISTVIEWW, L"", LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER, idList, FPage, font);
    SendMessageW(FList, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    for (int c = 0; c < TSessionsTable::kColumnCount; ++c) {
        std::wstring title = Wide(TSessionsTable::ColumnTitle(c));
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        column.fmt = (c == TSessionsTable::colSftp || c == TSessionsTable::colUp || c == TSessionsTable::colDown)
                         ? LVCFMT_RIGHT
                         : LVCFMT_LEFT;
        column.cx = c == TSessionsTable::colFile ? 160 : c == TSessionsTable::colClient ? 130 : 75;
        column.pszText = title.data();
        SendMessageW(FList, LVM_INSERTCOLUMNW, static_cast<WPARAM>(c), reinterpret_cast<LPARAM>(&column));
    }
    FDisconnect = Child(L"BUTTON", L"Disconnect", BS_PUSHBUTTON | WS_TABSTOP, idDisconnect, FPage, font);
    Refresh();
}

TSessionsPageWin::~TSessionsPageWin() { SetMonitor(nullptr); }

void TSessionsPageWin::SetMonitor(TSessionMonitor* monitor) {
    ReplaceSessionsTable(FTable, monitor, this);
    Refresh();
}

void TSessionsPageWin::SessionsChanged() {
    // Posted: the caller is a server thread and must not wait for the window.
    PostMessageW(FPage, kChangedMessage, 0, 0);
}

void TSessionsPageWin::Show(bool shown) {
    ShowWindow(FPage, shown ? SW_SHOW : SW_HIDE);
    if (shown) {
        Refresh();
        SetTimer(FPage, kRefreshTimer, kRefreshMs, nullptr);
    } else {
        KillTimer(FPage, kRefreshTimer);
    }
}

bool TSessionsPageWin::Shown() const { return IsWindowVisible(FPage) != FALSE; }

void TSessionsPageWin::Place(int x, int y, int w, int h) {
    MoveWindow(FPage, x, y, w, h, TRUE);
    Layout();
}

void TSessionsPageWin::Layout() {
    RECT r;
    GetClientRect(FPage, &r);
    MoveWindow(GetDlgItem(FPage, idHeading), 8, 8, std::max(0L, r.right - 16), 28, TRUE);
    MoveWindow(FEmpty, 8, 40, std::max(0L, r.right - 16), 20, TRUE);
    MoveWindow(FList, 8, 40, std::max(0L, r.right - 16), std::max(0L, r.bottom - 84), TRUE);
    MoveWindow(FDisconnect, 8, std::max(40L, r.bottom - 36), 100, 26, TRUE);
}

void TSessionsPageWin::Refresh() {
    if (FTable) FTable->Refresh(std::chrono::steady_clock::now());
    static const std::vector<TSessionsRow> none;
    const std::vector<TSessionsRow>& rows = FTable ? FTable->Rows() : none;
    std::vector<uint64_t> ids;
    for (const TSessionsRow& row : rows) ids.push_back(row.ID);
    if (ids != FShownIDs) {
        // The selection follows its connection when rows come and go.
        const int selected = static_cast<int>(SendMessageW(FList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
        const uint64_t selectedID = selected >= 0 && selected < static_cast<int>(FShownIDs.size()) ? FShownIDs[size_t(selected)] : 0;
        SendMessageW(FList, LVM_DELETEALLITEMS, 0, 0);
        for (size_t r = 0; r < rows.size(); ++r) {
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            item.iItem = static_cast<int>(r);
            item.pszText = const_cast<wchar_t*>(L"");
            SendMessageW(FList, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
            if (rows[r].ID == selectedID) {
                LVITEMW state{};
                state.stateMask = state.state = LVIS_SELECTED;
                SendMessageW(FList, LVM_SETITEMSTATE, r, reinterpret_cast<LPARAM>(&state));
            }
        }
        FShownIDs = ids;
    }
    for (size_t r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < TSessionsTable::kColumnCount; ++c) {
            std::wstring text = Wide(TSessionsTable::CellText(rows[r], c));
            LVITEMW item{};
            item.iSubItem = c;
            item.pszText = text.data();
            SendMessageW(FList, LVM_SETITEMTEXTW, r, reinterpret_cast<LPARAM>(&item));
        }
    }
    ShowWindow(FEmpty, rows.empty() ? SW_SHOW : SW_HIDE);
    ShowWindow(FList, rows.empty() ? SW_HIDE : SW_SHOW);
    EnableWindow(FDisconnect, !rows.empty());
}

void TSessionsPageWin::DisconnectSelected() {
    const int selected = static_cast<int>(SendMessageW(FList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    if (!FTable || selected < 0 || selected >= static_cast<int>(FShownIDs.size())) return;
    FTable->Disconnect(FShownIDs[size_t(selected)]);
}

}  // namespace pellbox::win

// The Win32 main window's log pane: a rich-edit control with one coloured
// paragraph per line, bounded to kLogPaneLines, in a fixed-pitch font.

#include "app/win/MFormWinParts.h"

#include <richedit.h>

#include <algorithm>
#include <vector>

#include "app/FixedPitchFont.h"

namespace pellbox::win {

using namespace parts;

namespace {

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

}  // namespace

std::wstring parts::LogFontFamily() {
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

}  // namespace pellbox::win

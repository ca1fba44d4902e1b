#pragma once
// The Win32 window's "Sessions" page: a list of the connections (the rows of
// the toolkit-free TSessionsTable) and a Disconnect button for the selected
// one. It refreshes when the data module reports a change (posted to the
// window's thread as kChangedMessage) and once a second while it shows.

#include <cstdint>
#include <memory>
#include <vector>

#include "app/SessionsTable.h"
#include "app/win/WinUi.h"

namespace pellbox::win {

class TSessionsPageWin : public ISessionsObserver {
public:
    static constexpr UINT kChangedMessage = WM_APP + 3;
    static constexpr UINT kRefreshMs = 1000;
    enum : int { idPage = 300, idHeading, idEmpty, idList, idDisconnect };

    // Makes the page (hidden) as a child of `parent` of the window class
    // `paneClass`; `notify` gets the change messages.
    TSessionsPageWin(HWND parent, const wchar_t* paneClass, HFONT font, HFONT headingFont);
    ~TSessionsPageWin() override;
    TSessionsPageWin(const TSessionsPageWin&) = delete;
    TSessionsPageWin& operator=(const TSessionsPageWin&) = delete;

    // The data module's sessions (null: none). Stays until set again.
    void SetMonitor(TSessionMonitor* monitor);
    void Show(bool shown);
    bool Shown() const;
    void Place(int x, int y, int w, int h);
    // Reads the connections afresh and redraws the rows.
    void Refresh();
    // Disconnect pressed: ends the selected connection.
    void DisconnectSelected();
    // From any thread: posts a refresh to the window's thread.
    void SessionsChanged() override;

    HWND Handle() const { return FPage; }
    HWND List() const { return FList; }
    const std::vector<uint64_t>& ShownIDs() const { return FShownIDs; }

private:
    void Layout();

    HWND FPage = nullptr, FList = nullptr, FEmpty = nullptr, FDisconnect = nullptr;
    std::unique_ptr<TSessionsTable> FTable;
    std::vector<uint64_t> FShownIDs;
};

}  // namespace pellbox::win

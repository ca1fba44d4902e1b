#pragma once
// The window's "Sessions" page: one row per connection with a Disconnect
// button, drawn from the toolkit-free TSessionsTable. It refreshes when the
// data module reports a change (posted to the window's thread) and once a
// second while it is shown, for the bytes and the rates.

#include <QWidget>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "app/SessionsTable.h"

class QLabel;
class QTableWidget;
class QTimer;

namespace pellbox {

class TSessionsPage : public QWidget, public ISessionsObserver {
public:
    static constexpr int kRefreshMs = 1000;

    explicit TSessionsPage(QWidget* parent = nullptr);
    // Stops the notifications first.
    ~TSessionsPage() override;

    // The data module's sessions (null: none, the page is empty). The monitor
    // must stay until this is called again with null.
    void SetMonitor(TSessionMonitor* monitor);
    // Reads the connections afresh and redraws the rows.
    void Refresh();

    // ISessionsObserver: from any thread; the refresh runs on the window's thread.
    void SessionsChanged() override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void Redraw();
    void SetRowButtons();
    void DisconnectClicked(uint64_t id);

    std::unique_ptr<TSessionsTable> FTable;
    // The connections the rows show, in row order.
    std::vector<uint64_t> FShownIDs;
    // Connections whose Disconnect was pressed (their buttons stay pressed).
    std::set<uint64_t> FDisconnecting;
    QLabel* lbEmpty = nullptr;
    QTableWidget* tblSessions = nullptr;
    QTimer* FTimer = nullptr;
};

}  // namespace pellbox

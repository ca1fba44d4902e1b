#include "app/gui/SessionsPage.h"

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

#include "app/gui/GuiText.h"

namespace pellbox {

namespace {

constexpr int kButtonColumn = TSessionsTable::kColumnCount;

}  // namespace

TSessionsPage::TSessionsPage(QWidget* parent) : QWidget(parent) {
    setObjectName("pgSessions");
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet("#pgSessions { background: white; }");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);

    column->addWidget(MakeHeading("Sessions", "lbSessions", this));

    lbEmpty = new QLabel("No client is connected.", this);
    lbEmpty->setObjectName("lbNoSessions");
    column->addWidget(lbEmpty);

    tblSessions = new QTableWidget(0, TSessionsTable::kColumnCount + 1, this);
    tblSessions->setObjectName("tblSessions");
    QStringList titles;
    for (int c = 0; c < TSessionsTable::kColumnCount; ++c) titles << TSessionsTable::ColumnTitle(c);
    titles << QString();
    tblSessions->setHorizontalHeaderLabels(titles);
    tblSessions->verticalHeader()->hide();
    tblSessions->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tblSessions->setSelectionMode(QAbstractItemView::NoSelection);
    tblSessions->setFocusPolicy(Qt::NoFocus);
    tblSessions->setWordWrap(false);
    tblSessions->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tblSessions->horizontalHeader()->setSectionResizeMode(TSessionsTable::colFile, QHeaderView::Stretch);
    column->addWidget(tblSessions, 1);

    FTimer = new QTimer(this);
    FTimer->setObjectName("tmSessions");
    FTimer->setInterval(kRefreshMs);
    connect(FTimer, &QTimer::timeout, this, [this] { Refresh(); });
    Redraw();
}

TSessionsPage::~TSessionsPage() { SetMonitor(nullptr); }

void TSessionsPage::SetMonitor(TSessionMonitor* monitor) {
    ReplaceSessionsTable(FTable, monitor, this);
    Refresh();
}

void TSessionsPage::SessionsChanged() {
    // Posted: the caller is a server thread and must not wait for the window.
    QMetaObject::invokeMethod(this, [this] { Refresh(); }, Qt::QueuedConnection);
}

void TSessionsPage::Refresh() {
    if (FTable) FTable->Refresh(std::chrono::steady_clock::now());
    Redraw();
}

void TSessionsPage::Redraw() {
    static const std::vector<TSessionsRow> none;
    const std::vector<TSessionsRow>& rows = FTable ? FTable->Rows() : none;
    std::vector<uint64_t> ids;
    ids.reserve(rows.size());
    for (const TSessionsRow& row : rows) ids.push_back(row.ID);
    const bool newRows = ids != FShownIDs;
    if (newRows) {
        FShownIDs = ids;
        std::erase_if(FDisconnecting, [&](uint64_t id) { return std::find(ids.begin(), ids.end(), id) == ids.end(); });
        tblSessions->setRowCount(static_cast<int>(rows.size()));
    }
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        for (int c = 0; c < TSessionsTable::kColumnCount; ++c) {
            const QString text = Text(TSessionsTable::CellText(rows[size_t(r)], c));
            QTableWidgetItem* item = tblSessions->item(r, c);
            if (item == nullptr) {
                item = new QTableWidgetItem;
                if (c == TSessionsTable::colSftp || c == TSessionsTable::colUp || c == TSessionsTable::colDown)
                    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                tblSessions->setItem(r, c, item);
            }
            if (item->text() != text) {
                item->setText(text);
                if (c == TSessionsTable::colFile) item->setToolTip(text);
            }
        }
    }
    if (newRows) SetRowButtons();
    lbEmpty->setVisible(rows.empty());
    tblSessions->setVisible(!rows.empty());
}

void TSessionsPage::SetRowButtons() {
    for (int r = 0; r < static_cast<int>(FShownIDs.size()); ++r) {
        const uint64_t id = FShownIDs[size_t(r)];
        auto* button = new QPushButton("Disconnect");
        button->setObjectName("btnDisconnect");
        button->setProperty("connectionID", QVariant::fromValue<qulonglong>(id));
        button->setToolTip("End this connection");
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QPushButton::clicked, this, [this, id] { DisconnectClicked(id); });
        if (FDisconnecting.contains(id)) {
            button->setEnabled(false);
            button->setText("Disconnecting...");
        }
        tblSessions->setCellWidget(r, kButtonColumn, button);
    }
}

void TSessionsPage::DisconnectClicked(uint64_t id) {
    if (!FTable) return;
    // The server's session thread ends the connection; the row goes when it
    // has. Meanwhile the button says that it was pressed.
    if (!FTable->Disconnect(id)) return;
    FDisconnecting.insert(id);
    SetRowButtons();
}

void TSessionsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    Refresh();
    FTimer->start();
}

void TSessionsPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    FTimer->stop();
}

}  // namespace pellbox

#pragma once
// The sessions view without a toolkit: one row of texts per connection (the
// client's address and port, the user, since when, its SFTP sessions, bytes
// up and down, the current file and the rate), the rates measured between
// refreshes about a second apart, and the Disconnect request. The Qt page
// and a Win32 view only draw these rows and forward the button.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller/USessionMonitor.h"

namespace pellbox {

struct TSessionsRow {
    uint64_t ID = 0;
    std::string Client;  // "192.0.2.7:50312"
    std::string User;    // the login name, or a note while the client logs in
    std::string Since;   // local time the connection began
    std::string Sftp;    // SFTP sessions open now
    std::string Up;      // bytes written by the client to files
    std::string Down;    // bytes read by the client from files
    std::string File;    // the file open now (the client's path), else empty
    std::string Rate;    // bytes per second up and down while a file is open, else empty
};

class TSessionsTable {
public:
    enum TColumn { colClient, colUser, colSince, colSftp, colUp, colDown, colFile, colRate, kColumnCount };
    static const char* ColumnTitle(int column);
    static const std::string& CellText(const TSessionsRow& row, int column);

    // Rates cover at least this long; refreshes in between keep the last ones.
    static constexpr int kRateIntervalMs = 900;

    // monitor outlives the table.
    explicit TSessionsTable(TSessionMonitor& monitor) : FMonitor(monitor) {}

    // Reads the monitor afresh. `now` is the clock the rates are measured with,
    // `wallNow` the one the "since" texts are compared with (to show a date
    // for connections of an earlier day).
    void Refresh(std::chrono::steady_clock::time_point now,
                 std::chrono::system_clock::time_point wallNow = std::chrono::system_clock::now());
    const std::vector<TSessionsRow>& Rows() const { return FRows; }
    // The row of a connection, or null.
    const TSessionsRow* Find(uint64_t id) const;

    // Asks the server to end the connection (it is logged); false when it is gone.
    bool Disconnect(uint64_t id) { return FMonitor.Disconnect(id); }
    // The view that is told of new, ended and changed connections (null: none).
    void SetObserver(ISessionsObserver* observer) { FMonitor.SetObserver(observer); }

    // "0 B", "999 B", "1.0 KiB", "12.3 MiB", "2.00 GiB".
    static std::string BytesText(int64_t bytes);
    // BytesText of a rate with "/s".
    static std::string RateText(double bytesPerSecond);
    // "14:03:07" local time; with the date ("2024-05-01 23:59:58") when it is
    // not the day of `wallNow`.
    static std::string SinceText(std::chrono::system_clock::time_point since,
                                 std::chrono::system_clock::time_point wallNow);

private:
    struct TRate {
        std::chrono::steady_clock::time_point MeasuredAt;
        int64_t Up = 0, Down = 0;
        double UpPerSecond = 0, DownPerSecond = 0;
        bool Measured = false;
    };
    TSessionsRow RowOf(const TConnectionSnapshot& connection, TRate& rate,
                       std::chrono::steady_clock::time_point now,
                       std::chrono::system_clock::time_point wallNow) const;

    TSessionMonitor& FMonitor;
    std::vector<TSessionsRow> FRows;
    std::map<uint64_t, TRate> FRates;
};

// A view's table: the old one stops notifying the observer first, then a new
// one is made for the monitor (none for null) and notifies the observer.
void ReplaceSessionsTable(std::unique_ptr<TSessionsTable>& table, TSessionMonitor* monitor,
                          ISessionsObserver* observer);

}  // namespace pellbox

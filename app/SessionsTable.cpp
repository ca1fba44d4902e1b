#include "app/SessionsTable.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace pellbox {

namespace {

// Local broken-down time. std::localtime shares one buffer in the process:
// callers here take turns.
std::tm LocalTime(std::chrono::system_clock::time_point t) {
    static std::mutex lock;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::lock_guard guard(lock);
    const std::tm* local = std::localtime(&seconds);
    return local != nullptr ? *local : std::tm{};
}

}  // namespace

const char* TSessionsTable::ColumnTitle(int column) {
    switch (column) {
        case colClient: return "Client";
        case colUser: return "User";
        case colSince: return "Since";
        case colSftp: return "SFTP";
        case colUp: return "Up";
        case colDown: return "Down";
        case colFile: return "Current file";
        case colRate: return "Rate";
        default: return "";
    }
}

const std::string& TSessionsTable::CellText(const TSessionsRow& row, int column) {
    static const std::string none;
    switch (column) {
        case colClient: return row.Client;
        case colUser: return row.User;
        case colSince: return row.Since;
        case colSftp: return row.Sftp;
        case colUp: return row.Up;
        case colDown: return row.Down;
        case colFile: return row.File;
        case colRate: return row.Rate;
        default: return none;
    }
}

std::string TSessionsTable::BytesText(int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    // Three figures: 1.50, 12.3, 512.
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.2f %s" : value < 100 ? "%.1f %s" : "%.0f %s", value,
                  units[unit]);
    return text;
}

std::string TSessionsTable::RateText(double bytesPerSecond) {
    return BytesText(static_cast<int64_t>(bytesPerSecond + 0.5)) + "/s";
}

std::string TSessionsTable::SinceText(std::chrono::system_clock::time_point since,
                                      std::chrono::system_clock::time_point wallNow) {
    const std::tm at = LocalTime(since);
    const std::tm today = LocalTime(wallNow);
    char text[40];
    if (at.tm_year == today.tm_year && at.tm_yday == today.tm_yday)
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", at.tm_hour, at.tm_min, at.tm_sec);
    else
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", at.tm_year + 1900, at.tm_mon + 1,
                      at.tm_mday, at.tm_hour, at.tm_min, at.tm_sec);
    return text;
}

void TSessionsTable::Refresh(std::chrono::steady_clock::time_point now,
                             std::chrono::system_clock::time_point wallNow) {
    const std::vector<TConnectionSnapshot> connections = FMonitor.Snapshot();
    std::map<uint64_t, TRate> rates;
    FRows.clear();
    FRows.reserve(connections.size());
    for (const TConnectionSnapshot& c : connections) {
        auto known = FRates.find(c.ID);
        TRate rate = known != FRates.end() ? known->second : TRate{};
        FRows.push_back(RowOf(c, rate, now, wallNow));
        rates.emplace(c.ID, rate);
    }
    FRates = std::move(rates);  // ended connections leave their measurements
}

TSessionsRow TSessionsTable::RowOf(const TConnectionSnapshot& c, TRate& rate, std::chrono::steady_clock::time_point now,
                                   std::chrono::system_clock::time_point wallNow) const {
    if (!rate.Measured) {
        rate.Measured = true;
        rate.MeasuredAt = now;
        rate.Up = c.BytesUp;
        rate.Down = c.BytesDown;
    } else if (now - rate.MeasuredAt >= std::chrono::milliseconds(kRateIntervalMs)) {
        const double seconds = std::chrono::duration<double>(now - rate.MeasuredAt).count();
        rate.UpPerSecond = static_cast<double>(c.BytesUp - rate.Up) / seconds;
        rate.DownPerSecond = static_cast<double>(c.BytesDown - rate.Down) / seconds;
        rate.MeasuredAt = now;
        rate.Up = c.BytesUp;
        rate.Down = c.BytesDown;
    }

    TSessionsRow row;
    row.ID = c.ID;
    row.Client = AddressAndPort(c.Address, c.Port);
    row.User = c.User.empty() ? "(logging in)" : c.User;
    row.Since = SinceText(c.Since, wallNow);
    row.Sftp = std::to_string(c.SftpSessions);
    row.Up = BytesText(c.BytesUp);
    row.Down = BytesText(c.BytesDown);
    row.File = c.CurrentFile;
    if (!c.CurrentFile.empty()) {
        // Both directions when both move; a file that rests shows 0 B/s.
        if (rate.UpPerSecond > 0) row.Rate = "up " + RateText(rate.UpPerSecond);
        if (rate.DownPerSecond > 0) row.Rate += (row.Rate.empty() ? "" : ", ") + ("down " + RateText(rate.DownPerSecond));
        if (row.Rate.empty()) row.Rate = RateText(0);
    }
    return row;
}

const TSessionsRow* TSessionsTable::Find(uint64_t id) const {
    for (const TSessionsRow& row : FRows)
        if (row.ID == id) return &row;
    return nullptr;
}

void ReplaceSessionsTable(std::unique_ptr<TSessionsTable>& table, TSessionMonitor* monitor,
                          ISessionsObserver* observer) {
    if (table) table->SetObserver(nullptr);
    table.reset();
    if (monitor == nullptr) return;
    table = std::make_unique<TSessionsTable>(*monitor);
    table->SetObserver(observer);
}

}  // namespace pellbox

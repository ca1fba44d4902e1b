#include "controller/USessionMonitor.h"

#include <algorithm>

namespace pellbox {

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// At most TConnectionActivity::kMaxShownName bytes of text a client chose,
// cut between two characters: a path keeps its end (the file's own name), a
// user name its beginning. "..." marks the cut.
std::string Shown(const std::string& text, bool keepEnd) {
    constexpr size_t limit = TConnectionActivity::kMaxShownName;
    if (text.size() <= limit) return text;
    constexpr size_t keep = limit - 3;
    if (keepEnd) {
        size_t from = text.size() - keep;
        while (from < text.size() && IsContinuationByte(text[from])) ++from;
        return "..." + text.substr(from);
    }
    size_t to = keep;
    while (to > 0 && IsContinuationByte(text[to])) --to;
    return text.substr(0, to) + "...";
}

}  // namespace

std::string AddressAndPort(const std::string& address, int port) {
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// ---------------------------------------------------------------------------
// TSessionsChangeSignal

void TSessionsChangeSignal::Changed() {
    // One notification outstanding at most: the view's next snapshot sees
    // every change made before it.
    if (FPending.exchange(true)) return;
    std::lock_guard lock(FObserverLock);
    if (FObserver != nullptr) FObserver->SessionsChanged();
}

void TSessionsChangeSignal::SetObserver(ISessionsObserver* observer) {
    std::lock_guard lock(FObserverLock);
    FObserver = observer;
    FPending = false;
}

// ---------------------------------------------------------------------------
// TConnectionActivity

void TConnectionActivity::SftpSessionOpened(const void* session) {
    {
        std::lock_guard lock(FLock);
        FSessions.push_back(session);
    }
    FSignal->Changed();
}

void TConnectionActivity::SftpSessionClosed(const void* session) {
    {
        std::lock_guard lock(FLock);
        std::erase(FSessions, session);
        std::erase_if(FFiles, [session](const TOpenFile& f) { return f.Session == session; });
    }
    FSignal->Changed();
}

void TConnectionActivity::FileOpened(const void* session, const std::string& localName, const std::string& shown) {
    {
        std::lock_guard lock(FLock);
        FFiles.push_back({session, localName, Shown(shown, true)});
    }
    FSignal->Changed();
}

void TConnectionActivity::FileClosed(const void* session, const std::string& localName) {
    {
        std::lock_guard lock(FLock);
        // The newest of that name: with the same file open twice, either close
        // leaves one entry, which is all a view shows.
        auto it = std::find_if(FFiles.rbegin(), FFiles.rend(), [&](const TOpenFile& f) {
            return f.Session == session && f.LocalName == localName;
        });
        if (it == FFiles.rend()) return;
        FFiles.erase(std::next(it).base());
    }
    FSignal->Changed();
}

int TConnectionActivity::SftpSessions() const {
    std::lock_guard lock(FLock);
    return static_cast<int>(FSessions.size());
}

std::string TConnectionActivity::CurrentFile() const {
    std::lock_guard lock(FLock);
    return FFiles.empty() ? std::string() : FFiles.back().Shown;
}

// ---------------------------------------------------------------------------
// TSessionMonitor

TSessionMonitor::TSessionMonitor() : FSignal(std::make_shared<TSessionsChangeSignal>()) {}

void TSessionMonitor::ConnectionStarted(uint64_t id, const std::string& address, int port) {
    {
        std::lock_guard lock(FLock);
        if (FRecords.contains(id)) return;  // a later key exchange of the same connection
        TRecord record;
        record.ID = id;
        record.Address = address;
        record.Port = port;
        record.Since = std::chrono::system_clock::now();
        record.Activity = std::make_shared<TConnectionActivity>(FSignal);
        FRecords.emplace(id, std::move(record));
    }
    FSignal->Changed();
}

void TSessionMonitor::LoggedIn(uint64_t id, const std::string& user) {
    {
        std::lock_guard lock(FLock);
        auto it = FRecords.find(id);
        if (it == FRecords.end()) return;
        it->second.User = Shown(user, false);
    }
    FSignal->Changed();
}

void TSessionMonitor::ConnectionEnded(uint64_t id) {
    {
        std::lock_guard lock(FLock);
        if (FRecords.erase(id) == 0) return;
    }
    FSignal->Changed();
}

std::shared_ptr<TConnectionActivity> TSessionMonitor::Activity(uint64_t id) const {
    std::lock_guard lock(FLock);
    auto it = FRecords.find(id);
    return it == FRecords.end() ? nullptr : it->second.Activity;
}

TConnectionSnapshot TSessionMonitor::SnapshotOf(const TRecord& record) {
    TConnectionSnapshot row;
    row.ID = record.ID;
    row.Address = record.Address;
    row.Port = record.Port;
    row.User = record.User;
    row.Since = record.Since;
    row.SftpSessions = record.Activity->SftpSessions();
    row.BytesUp = record.Activity->BytesUp();
    row.BytesDown = record.Activity->BytesDown();
    row.CurrentFile = record.Activity->CurrentFile();
    return row;
}

std::vector<TConnectionSnapshot> TSessionMonitor::Snapshot() const {
    FSignal->Taken();
    std::vector<TConnectionSnapshot> rows;
    std::lock_guard lock(FLock);
    rows.reserve(FRecords.size());
    for (const auto& [id, record] : FRecords) rows.push_back(SnapshotOf(record));
    return rows;
}

void TSessionMonitor::SetDisconnectAction(std::function<bool(const TConnectionSnapshot& row)> action) {
    std::lock_guard lock(FLock);
    FDisconnectAction = std::move(action);
}

bool TSessionMonitor::Disconnect(uint64_t id) {
    TConnectionSnapshot row;
    std::function<bool(const TConnectionSnapshot&)> action;
    {
        std::lock_guard lock(FLock);
        auto it = FRecords.find(id);
        if (it == FRecords.end() || !FDisconnectAction) return false;
        row = SnapshotOf(it->second);
        action = FDisconnectAction;
    }
    // The action asks the server and writes the log: never under this lock.
    return action(row);
}

}  // namespace pellbox

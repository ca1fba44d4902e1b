#pragma once
// Who is connected and what is moving: the server data module keeps one record
// per connection (from its first key exchange to its close), fed from the
// session threads (address, login) and the SFTP activity handlers (SFTP
// sessions, open files, bytes). Front ends read it through Snapshot, learn of
// new, ended and changed connections through ISessionsObserver, and ask for a
// connection's end through Disconnect. Free of any window toolkit.
//
// The transfer path costs two relaxed atomic additions per READ or WRITE and
// no lock; everything else (a login, an SFTP session, a file opened or closed)
// takes a short lock of its own and posts at most one pending notification.
//
// Locks, all leaves: the monitor's record lock (taken before a record's
// activity lock, never the other way round) and a record's activity lock
// guard only this module's data and are never held while calling out. The
// observer lock is held while the observer is called, so that SetObserver(nullptr)
// returns only when no call is running; an observer therefore only posts work
// to its own thread and never waits for it. None of them is ever held while
// the log, the settings, the connection counter or the server are asked.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pellbox {

// "192.0.2.7:50312", "[2001:db8::7]:50312".
std::string AddressAndPort(const std::string& address, int port);

// One connection as a front end shows it.
struct TConnectionSnapshot {
    uint64_t ID = 0;               // the server's connection number
    std::string Address;           // the client's IP address
    int Port = 0;                  // the client's port
    std::string User;              // empty until the login succeeded
    std::chrono::system_clock::time_point Since;  // when the key exchange began
    int SftpSessions = 0;          // SFTP channels open now
    int64_t BytesUp = 0;           // written by the client to files, all sessions
    int64_t BytesDown = 0;         // read by the client from files, all sessions
    std::string CurrentFile;       // the newest file open now (the client's path), else empty

    bool operator==(const TConnectionSnapshot&) const = default;
};

// Told when connections came, went or changed (a login, an SFTP session, a
// file opened or closed). Not told of bytes: those are read with Snapshot,
// about once a second. Called on the server's threads: an observer posts a
// refresh to its own thread and returns at once.
class ISessionsObserver {
public:
    virtual ~ISessionsObserver() = default;
    virtual void SessionsChanged() = 0;
};

// Hands changes to the observer, at most one notification outstanding: a
// burst of changes is one refresh.
class TSessionsChangeSignal {
public:
    void Changed();
    void SetObserver(ISessionsObserver* observer);
    // The view takes the changes so far (before it reads a snapshot).
    void Taken() { FPending = false; }

private:
    std::mutex FObserverLock;
    ISessionsObserver* FObserver = nullptr;
    std::atomic<bool> FPending{false};
};

// What one connection's SFTP sessions do. Held by the monitor while the
// connection lives and by each of its SFTP session records.
class TConnectionActivity {
public:
    explicit TConnectionActivity(std::shared_ptr<TSessionsChangeSignal> signal) : FSignal(std::move(signal)) {}

    // Completed reads and writes (the transfer path: no lock, no notification).
    void AddUp(int64_t bytes) { FBytesUp.fetch_add(bytes, std::memory_order_relaxed); }
    void AddDown(int64_t bytes) { FBytesDown.fetch_add(bytes, std::memory_order_relaxed); }

    // An SFTP session (keyed by any address unique to it) began or ended; its
    // end forgets the files it left open.
    void SftpSessionOpened(const void* session);
    void SftpSessionClosed(const void* session);
    // A file of an SFTP session was opened (localName: the name the adapter
    // holds; shown: the client's path) or closed (by its local name).
    void FileOpened(const void* session, const std::string& localName, const std::string& shown);
    void FileClosed(const void* session, const std::string& localName);

    int64_t BytesUp() const { return FBytesUp.load(std::memory_order_relaxed); }
    int64_t BytesDown() const { return FBytesDown.load(std::memory_order_relaxed); }
    int SftpSessions() const;
    std::string CurrentFile() const;

    // Text a client chose, at most this many bytes when shown.
    static constexpr size_t kMaxShownName = 256;

private:
    struct TOpenFile {
        const void* Session;
        std::string LocalName;
        std::string Shown;
    };

    std::atomic<int64_t> FBytesUp{0};
    std::atomic<int64_t> FBytesDown{0};
    const std::shared_ptr<TSessionsChangeSignal> FSignal;
    // Guards the two below; a leaf lock.
    mutable std::mutex FLock;
    std::vector<const void*> FSessions;
    std::vector<TOpenFile> FFiles;  // in the order they were opened
};

class TSessionMonitor {
public:
    TSessionMonitor();
    TSessionMonitor(const TSessionMonitor&) = delete;
    TSessionMonitor& operator=(const TSessionMonitor&) = delete;

    // ---- Fed by the data module on the session threads -----------------------
    // The connection's first key exchange began (later calls change nothing).
    void ConnectionStarted(uint64_t id, const std::string& address, int port);
    void LoggedIn(uint64_t id, const std::string& user);
    void ConnectionEnded(uint64_t id);
    // The record the SFTP handlers update; null for a connection not (or no
    // longer) known.
    std::shared_ptr<TConnectionActivity> Activity(uint64_t id) const;

    // ---- Read by front ends --------------------------------------------------
    // Every connection now, oldest first.
    std::vector<TConnectionSnapshot> Snapshot() const;
    // One observer at a time; null removes it. Once this returns, the previous
    // observer is not called any more.
    void SetObserver(ISessionsObserver* observer) { FSignal->SetObserver(observer); }
    // Asks for the connection's end (from any thread, without waiting): the
    // data module's disconnect action runs with the row as it is now. False
    // when the connection is not known or the action refused.
    bool Disconnect(uint64_t id);
    void SetDisconnectAction(std::function<bool(const TConnectionSnapshot& row)> action);

private:
    struct TRecord {
        uint64_t ID = 0;
        std::string Address;
        int Port = 0;
        std::string User;
        std::chrono::system_clock::time_point Since;
        std::shared_ptr<TConnectionActivity> Activity;
    };
    static TConnectionSnapshot SnapshotOf(const TRecord& record);

    const std::shared_ptr<TSessionsChangeSignal> FSignal;
    // Guards the records and the action; a leaf lock, taken before an activity's.
    mutable std::mutex FLock;
    std::map<uint64_t, TRecord> FRecords;  // by connection number: oldest first
    std::function<bool(const TConnectionSnapshot& row)> FDisconnectAction;
};

}  // namespace pellbox

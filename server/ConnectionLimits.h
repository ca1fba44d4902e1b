#pragma once
// What a stranger may hold of the server, decided when a connection is accepted:
//
// - Connections that have not logged in yet ("start-ups"): from StartupsBegin of
//   them on, a new connection is refused at random with StartupsRate percent,
//   rising linearly to 100 % at StartupsFull.
// - All connections together: at most MaxConnections.
// - Per source address, a penalty: refused logins, connections that end in a
//   protocol error, and connections that leave after a completed key exchange
//   without trying to log in are offences. PenaltyThreshold offences within
//   PenaltyWindowSeconds refuse the address for PenaltySeconds; each further
//   penalty of the same address doubles that, up to PenaltyMaxSeconds.
// - When a limit would refuse a newcomer while a connection that has not
//   logged in holds its place without doing anything (nothing received for
//   SilentGraceMs since it was accepted, or nothing for StalledMs since its last
//   bytes while no request of its waits for the server), that one is closed
//   instead and the newcomer is admitted. The connection closed comes from the
//   address that holds the most connections waiting for their login, and only
//   from one that holds more of them than the newcomer's own address.
// - Refusals are reported at most once per address and report period: the
//   first at once, the rest counted and reported together when the period ends.
//   Beyond MaxReportedSources addresses per period, refusals are reported as one
//   line for all other addresses.
//
// TConnectionLimits holds the bookkeeping; it reads no clock and touches no
// socket: the caller passes the time, and a random source can be given, so that
// tests drive it step by step. TAuthCheckGate lets only a few password checks
// run at once, the ones from addresses with the fewest offences first.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace pellbox {

using TLimitClock = std::chrono::steady_clock;
using TLimitTime = TLimitClock::time_point;

struct TConnectionLimitSettings {
    int32_t StartupsBegin = 200;
    int32_t StartupsRate = 30;  // percent
    int32_t StartupsFull = 256;
    int32_t MaxConnections = 256;
    int32_t PenaltyThreshold = 10;  // 0: no penalties
    int32_t PenaltyWindowSeconds = 600;
    int32_t PenaltySeconds = 30;
    int32_t PenaltyMaxSeconds = 3600;
    // Addresses remembered at most (offences, penalties, pending reports); the
    // one used longest ago is forgotten first.
    size_t MaxSources = 4096;
    int32_t ReportPeriodSeconds = 60;
    int32_t MaxReportedSources = 32;
    int32_t SilentGraceMs = 1000;
    int32_t StalledMs = 10000;
};

// Why a connection was turned away.
enum class TConnectionRefusal {
    crPenalty,      // its address is refused for a while after repeated offences
    crStartups,     // too many connections have not logged in yet
    crConnections,  // the total limit
};

// One line's worth of refusals, and of connections closed to make room (admitted
// earlier, idle before their login).
struct TRefusalReport {
    std::string Address;  // empty: the addresses beyond MaxReportedSources, together
    TConnectionRefusal Reason = TConnectionRefusal::crStartups;  // of the latest refusal counted
    int64_t Count = 0;          // refused
    int64_t Evicted = 0;        // closed to make room
    int32_t Sources = 1;        // addresses this line covers
    int32_t PeriodSeconds = 0;  // 0: the first of a period, reported as it happens
    int32_t PenaltyLeftSeconds = 0;
};

// Offences of a source address.
enum class TOffence {
    ofLoginRefused,   // a refused password (or other secret)
    ofProtocolError,  // the connection ended in a protocol error
    ofNoLogin,        // left after a completed key exchange, without trying to log in
};

// How a connection that did not log in ended.
struct TConnectionEnd {
    bool ProtocolError = false;  // ended by a protocol error
    bool KeyExchanged = false;   // completed its first key exchange
    bool LoginRefused = false;   // had a password refused (already counted)
};

// What an admitted connection shares with its session: the activity stamps
// the session writes as bytes arrive (any thread), read when room is needed.
class TConnectionTicket {
public:
    TConnectionTicket(uint64_t id, std::string address, TLimitTime acceptedAt);

    uint64_t Id() const { return FId; }
    const std::string& Address() const { return FAddress; }
    TLimitTime AcceptedAt() const { return FAcceptedAt; }

    // Bytes arrived from the peer.
    void Received(TLimitTime now);
    bool ReceivedAny() const { return FReceivedAny.load(std::memory_order_relaxed); }
    TLimitTime LastReceived() const;

    // What happened to the connection so far (any thread), for its end.
    void MarkProtocolError() { FProtocolError.store(true, std::memory_order_relaxed); }
    void MarkLoginRefused() { FLoginRefused.store(true, std::memory_order_relaxed); }
    TConnectionEnd End() const;

    // While the server works on the client's request (a password check that
    // waits for its turn), the client's silence is no stall.
    class TBusy {
    public:
        explicit TBusy(TConnectionTicket* ticket) : FTicket(ticket) {
            if (FTicket) FTicket->FBusy.fetch_add(1, std::memory_order_relaxed);
        }
        ~TBusy() {
            if (FTicket) FTicket->FBusy.fetch_sub(1, std::memory_order_relaxed);
        }
        TBusy(const TBusy&) = delete;
        TBusy& operator=(const TBusy&) = delete;

    private:
        TConnectionTicket* FTicket;
    };
    bool Busy() const { return FBusy.load(std::memory_order_relaxed) > 0; }

private:
    const uint64_t FId;
    const std::string FAddress;
    const TLimitTime FAcceptedAt;
    std::atomic<bool> FReceivedAny{false};
    std::atomic<TLimitClock::rep> FLastReceived;
    std::atomic<bool> FProtocolError{false};
    std::atomic<bool> FLoginRefused{false};
    std::atomic<int> FBusy{0};
};


class TConnectionLimits {
public:
    // random: uniform in [0, 1); the default is a seeded generator of its own.
    explicit TConnectionLimits(std::function<double()> random = {});

    void SetSettings(const TConnectionLimitSettings& settings);
    TConnectionLimitSettings Settings() const;

    struct TAdmission {
        // Null: refused (Report tells why, when a line is due now).
        std::shared_ptr<TConnectionTicket> Ticket;
        TConnectionRefusal Reason = TConnectionRefusal::crStartups;
        // Connections to close to make room for this one.
        std::vector<uint64_t> Evict;
        // Lines due now (the first refusal of a period, for this address or an eviction's).
        std::vector<TRefusalReport> Reports;
    };
    // A connection from address arrives.
    TAdmission Admit(const std::string& address, TLimitTime now);

    // The connection logged in: it no longer counts as a start-up, and its
    // address's password checks go first for a window.
    void Authenticated(uint64_t id, TLimitTime now);
    // A password (or other secret) was refused on the connection. Returns the
    // connections still waiting for their login from that address when this
    // offence made the address refused (to be closed), with the penalty in
    // *penaltySeconds (0 when none began).
    std::vector<uint64_t> LoginRefused(uint64_t id, TLimitTime now, int32_t* penaltySeconds = nullptr);
    // The connection ended; one that did not log in may count as an offence.
    // Returns like LoginRefused.
    std::vector<uint64_t> Ended(uint64_t id, const TConnectionEnd& end, TLimitTime now,
                                int32_t* penaltySeconds = nullptr);

    // Records an offence of an address; returns like LoginRefused.
    std::vector<uint64_t> Offend(const std::string& address, TOffence offence, TLimitTime now,
                                 int32_t* penaltySeconds = nullptr);

    // Order of password checks: lower goes first. Offences within the window
    // (and earlier penalties) put an address back; a login within the window
    // puts it before addresses with the same offences; a refused one goes last.
    int64_t Priority(const std::string& address, TLimitTime now);
    // The weight of the address's offences within the window (kOffenceWeight each).
    int64_t OffenceWeight(const std::string& address, TLimitTime now);
    // Seconds the address is still refused (0: not refused).
    int32_t PenaltyLeft(const std::string& address, TLimitTime now);

    // Summaries whose period ended by now.
    std::vector<TRefusalReport> DueReports(TLimitTime now);
    // When the next summary falls due (TLimitTime::max() when none waits).
    TLimitTime NextReportDue() const;

    size_t Connections() const;
    size_t Startups() const;
    size_t TrackedSources() const;

    // Weight of one offence; a connection that only left after the key
    // exchange weighs a quarter of one.
    static constexpr int64_t kOffenceWeight = 4;
    static constexpr int64_t kNoLoginWeight = 1;

private:
    struct TSource {
        std::string Address;
        // Offences within the window: (time, weight), oldest first.
        std::vector<std::pair<TLimitTime, int64_t>> Offences;
        int64_t Weight = 0;
        int32_t Penalties = 0;  // imposed so far (the next one doubles)
        TLimitTime BlockedUntil{};
        TLimitTime LastOffence{};
        TLimitTime LastLogin{};
        TLimitTime LastUsed{};
        // Reporting of refusals.
        TLimitTime ReportPeriodEnd{};
        bool ReportOpen = false;
        int64_t PendingRefused = 0;
        int64_t PendingEvicted = 0;
        TConnectionRefusal PendingReason = TConnectionRefusal::crStartups;
        uint64_t SuppressedInPeriod = 0;  // the global period it was counted with the others
    };
    struct TConnection {
        std::shared_ptr<TConnectionTicket> Ticket;
        bool Authenticated = false;
        bool Dropped = false;  // its address was just refused: it is being closed
    };

    TSource* FindSource(const std::string& address, TLimitTime now);
    TSource& Source(const std::string& address, TLimitTime now);
    void ForgetOldOffences(TSource& s, TLimitTime now) const;
    bool Forgettable(const TSource& s, TLimitTime now) const;
    std::vector<uint64_t> OffendLocked(const std::string& address, int64_t weight, TLimitTime now,
                                       int32_t* penaltySeconds);
    // Counts a refusal (or, evicted, a connection closed to make room) for the reports.
    void CountRefusal(const std::string& address, TConnectionRefusal reason, bool evicted, TLimitTime now,
                      std::vector<TRefusalReport>& reports);
    TRefusalReport Summary(TSource& s, TLimitTime now);
    TRefusalReport OthersSummary();
    int32_t PenaltyLeftLocked(const TSource& s, TLimitTime now) const;
    bool ChooseEviction(const std::string& newcomer, TLimitTime now, uint64_t& victim) const;
    void RemoveConnection(uint64_t id);

    mutable std::mutex FLock;  // a leaf: nothing is called while it is held
    std::function<double()> FRandom;
    TConnectionLimitSettings FSettings;

    std::unordered_map<uint64_t, TConnection> FConnections;
    size_t FStartups = 0;
    uint64_t FNextId = 0;

    // Sources, most recently used first.
    std::list<TSource> FSources;
    std::unordered_map<std::string, std::list<TSource>::iterator> FSourceIndex;

    // The global report period: lines of their own so far, and the others.
    TLimitTime FGlobalPeriodEnd{};
    uint64_t FGlobalPeriod = 0;
    int32_t FReportedSources = 0;
    int64_t FOtherRefusals = 0;
    int64_t FOtherEvicted = 0;
    int32_t FOtherSources = 0;
    TConnectionRefusal FOtherReason = TConnectionRefusal::crStartups;
};

// At most Slots() secret checks at once; waiting ones go in order of their
// priority (lower first), equal priorities in order of arrival.
class TAuthCheckGate {
public:
    explicit TAuthCheckGate(int slots = DefaultSlots());
    // One less than the processors (at least one), so that guesses never take
    // every processor from the connections that work.
    static int DefaultSlots();

    int Slots() const;
    void SetSlots(int slots);

    // Waits for a slot; false (no slot taken) once cancelled() holds when the
    // waiter is woken.
    bool Acquire(int64_t priority, const std::function<bool()>& cancelled);
    void Release();
    // Wakes every waiter to look at its cancel condition again.
    void WakeAll();

    // Waiting without blocking, for a thread that waits for other things at
    // the same time (its socket, its deadline): Enter takes a place in the
    // queue and answers its number; notify is called, under the gate's lock
    // (so it may only signal), whenever the place may have come to the front.
    // TryStart then takes the slot when it is the place's turn (the place
    // ends; Release gives the slot back), and Leave gives up a place not started.
    uint64_t Enter(int64_t priority, std::function<void()> notify);
    bool TryStart(uint64_t place);
    void Leave(uint64_t place);

    // A place in the queue held for a scope: left when it never started,
    // released when it did.
    class TTurn {
    public:
        TTurn(TAuthCheckGate& gate, int64_t priority, std::function<void()> notify)
            : FGate(gate), FPlace(gate.Enter(priority, std::move(notify))) {}
        ~TTurn() {
            if (FStarted)
                FGate.Release();
            else
                FGate.Leave(FPlace);
        }
        TTurn(const TTurn&) = delete;
        TTurn& operator=(const TTurn&) = delete;
        // True once the slot is held (then it stays held until the end of the turn).
        bool TryStart() { return FStarted || (FStarted = FGate.TryStart(FPlace)); }

    private:
        TAuthCheckGate& FGate;
        uint64_t FPlace;
        bool FStarted = false;
    };

    size_t Waiting() const;
    int Running() const;

    // A slot held for a scope.
    class TSlot {
    public:
        TSlot(TAuthCheckGate& gate, int64_t priority, const std::function<bool()>& cancelled)
            : FGate(gate), FHeld(gate.Acquire(priority, cancelled)) {}
        ~TSlot() {
            if (FHeld) FGate.Release();
        }
        TSlot(const TSlot&) = delete;
        TSlot& operator=(const TSlot&) = delete;
        bool Held() const { return FHeld; }

    private:
        TAuthCheckGate& FGate;
        bool FHeld;
    };

private:
    struct TWaiter {
        int64_t Priority;
        uint64_t Sequence;
        std::function<void()> Notify;  // empty for a blocking waiter
    };
    bool IsFirst(uint64_t sequence) const;
    // Something changed: blocking waiters look again, and waiting places that
    // may go now are notified. Called with the lock held.
    void ChangedLocked();

    mutable std::mutex FLock;  // a leaf
    std::condition_variable FChanged;
    int FSlots;
    int FRunning = 0;
    uint64_t FNextSequence = 0;
    std::vector<TWaiter> FWaiting;
};

}  // namespace pellbox

// The bookkeeping of the connection limits and the gate of password checks.

#include "server/ConnectionLimits.h"

#include <algorithm>
#include <limits>
#include <random>
#include <thread>

namespace pellbox {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Penalties are counted in seconds below this, so that doubling cannot overflow.
constexpr int64_t kLongestPenaltySeconds = int64_t(365) * 24 * 3600;

int32_t SecondsLeft(TLimitTime until, TLimitTime now) {
    if (until <= now) return 0;
    const auto left = std::chrono::ceil<seconds>(until - now).count();
    return int32_t(std::min<int64_t>(left, kLongestPenaltySeconds));
}

TConnectionLimitSettings Sanitised(TConnectionLimitSettings s) {
    s.StartupsFull = std::max(1, s.StartupsFull);
    s.StartupsBegin = std::clamp(s.StartupsBegin, 1, s.StartupsFull);
    s.StartupsRate = std::clamp(s.StartupsRate, 0, 100);
    s.MaxConnections = std::max(1, s.MaxConnections);
    s.PenaltyThreshold = std::max(0, s.PenaltyThreshold);
    s.PenaltyWindowSeconds = std::max(1, s.PenaltyWindowSeconds);
    s.PenaltySeconds = int32_t(std::clamp<int64_t>(s.PenaltySeconds, 1, kLongestPenaltySeconds));
    s.PenaltyMaxSeconds = int32_t(std::clamp<int64_t>(s.PenaltyMaxSeconds, s.PenaltySeconds, kLongestPenaltySeconds));
    s.MaxSources = std::max<size_t>(1, s.MaxSources);
    s.ReportPeriodSeconds = std::max(1, s.ReportPeriodSeconds);
    s.MaxReportedSources = std::max(0, s.MaxReportedSources);
    s.SilentGraceMs = std::max(0, s.SilentGraceMs);
    s.StalledMs = std::max(0, s.StalledMs);
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// TConnectionTicket

TConnectionTicket::TConnectionTicket(uint64_t id, std::string address, TLimitTime acceptedAt)
    : FId(id), FAddress(std::move(address)), FAcceptedAt(acceptedAt),
      FLastReceived(acceptedAt.time_since_epoch().count()) {}

void TConnectionTicket::Received(TLimitTime now) {
    FLastReceived.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    if (!FReceivedAny.load(std::memory_order_relaxed)) FReceivedAny.store(true, std::memory_order_relaxed);
}

TConnectionEnd TConnectionTicket::End() const {
    TConnectionEnd end;
    end.ProtocolError = FProtocolError.load(std::memory_order_relaxed);
    end.LoginRefused = FLoginRefused.load(std::memory_order_relaxed);
    return end;
}

TLimitTime TConnectionTicket::LastReceived() const {
    return TLimitTime(TLimitClock::duration(FLastReceived.load(std::memory_order_relaxed)));
}

// ---------------------------------------------------------------------------
// TConnectionLimits

TConnectionLimits::TConnectionLimits(std::function<double()> random) : FRandom(std::move(random)) {
    if (!FRandom) {
        auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
        FRandom = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
    }
}

void TConnectionLimits::SetSettings(const TConnectionLimitSettings& settings) {
    std::lock_guard lock(FLock);
    FSettings = Sanitised(settings);
    while (FSources.size() > FSettings.MaxSources) {
        FSourceIndex.erase(FSources.back().Address);
        FSources.pop_back();
    }
}

TConnectionLimitSettings TConnectionLimits::Settings() const {
    std::lock_guard lock(FLock);
    return FSettings;
}

size_t TConnectionLimits::Connections() const {
    std::lock_guard lock(FLock);
    return FConnections.size();
}

size_t TConnectionLimits::Startups() const {
    std::lock_guard lock(FLock);
    return FStartups;
}

size_t TConnectionLimits::TrackedSources() const {
    std::lock_guard lock(FLock);
    return FSources.size();
}

void TConnectionLimits::ForgetOldOffences(TSource& s, TLimitTime now) const {
    const auto window = seconds(FSettings.PenaltyWindowSeconds);
    size_t drop = 0;
    while (drop < s.Offences.size() && s.Offences[drop].first + window <= now) {
        s.Weight -= s.Offences[drop].second;
        ++drop;
    }
    s.Offences.erase(s.Offences.begin(), s.Offences.begin() + std::ptrdiff_t(drop));
}

bool TConnectionLimits::Forgettable(const TSource& s, TLimitTime now) const {
    if (s.BlockedUntil > now || s.ReportOpen || !s.Offences.empty()) return false;
    if (s.LastLogin != TLimitTime{} && s.LastLogin + seconds(FSettings.PenaltyWindowSeconds) > now) return false;
    if (s.SuppressedInPeriod == FGlobalPeriod && FGlobalPeriodEnd > now) return false;  // counted with the others
    // The number of penalties is remembered (to double the next one) until the
    // address has been quiet for the longest penalty or the window.
    const auto memory = seconds(std::max(FSettings.PenaltyWindowSeconds, FSettings.PenaltyMaxSeconds));
    return s.LastOffence + memory <= now && s.BlockedUntil + memory <= now;
}

TConnectionLimits::TSource* TConnectionLimits::FindSource(const std::string& address, TLimitTime now) {
    auto it = FSourceIndex.find(address);
    if (it == FSourceIndex.end()) return nullptr;
    TSource& s = *it->second;
    ForgetOldOffences(s, now);
    if (s.ReportOpen && s.PendingRefused + s.PendingEvicted == 0 && s.ReportPeriodEnd <= now) s.ReportOpen = false;
    if (Forgettable(s, now)) {
        FSources.erase(it->second);
        FSourceIndex.erase(it);
        return nullptr;
    }
    s.LastUsed = now;
    FSources.splice(FSources.begin(), FSources, it->second);
    return &FSources.front();
}

TConnectionLimits::TSource& TConnectionLimits::Source(const std::string& address, TLimitTime now) {
    if (TSource* s = FindSource(address, now)) return *s;
    FSources.emplace_front();
    FSources.front().Address = address;
    FSources.front().LastUsed = now;
    FSourceIndex[address] = FSources.begin();
    while (FSources.size() > FSettings.MaxSources) {
        FSourceIndex.erase(FSources.back().Address);
        FSources.pop_back();
    }
    return FSources.front();
}

int32_t TConnectionLimits::PenaltyLeftLocked(const TSource& s, TLimitTime now) const {
    return SecondsLeft(s.BlockedUntil, now);
}

int32_t TConnectionLimits::PenaltyLeft(const std::string& address, TLimitTime now) {
    std::lock_guard lock(FLock);
    const TSource* s = FindSource(address, now);
    return s ? PenaltyLeftLocked(*s, now) : 0;
}

int64_t TConnectionLimits::OffenceWeight(const std::string& address, TLimitTime now) {
    std::lock_guard lock(FLock);
    const TSource* s = FindSource(address, now);
    return s == nullptr ? 0 : s->Weight;
}

int64_t TConnectionLimits::Priority(const std::string& address, TLimitTime now) {
    std::lock_guard lock(FLock);
    const TSource* s = FindSource(address, now);
    if (s == nullptr) return 1;
    const int64_t offences = s->Weight + int64_t(s->Penalties) * int64_t(FSettings.PenaltyThreshold) * kOffenceWeight;
    const bool loggedInLately = s->LastLogin != TLimitTime{} && s->LastLogin + seconds(FSettings.PenaltyWindowSeconds) > now;
    int64_t priority = offences * 2 + (loggedInLately ? 0 : 1);
    if (s->BlockedUntil > now) priority += int64_t(1) << 41;
    return priority;
}

TRefusalReport TConnectionLimits::Summary(TSource& s, TLimitTime now) {
    TRefusalReport r;
    r.Address = s.Address;
    r.Reason = s.PendingReason;
    r.Count = s.PendingRefused;
    r.Evicted = s.PendingEvicted;
    r.PeriodSeconds = FSettings.ReportPeriodSeconds;
    r.PenaltyLeftSeconds = PenaltyLeftLocked(s, now);
    s.PendingRefused = 0;
    s.PendingEvicted = 0;
    return r;
}

TRefusalReport TConnectionLimits::OthersSummary() {
    TRefusalReport r;
    r.Reason = FOtherReason;
    r.Count = FOtherRefusals;
    r.Evicted = FOtherEvicted;
    r.Sources = FOtherSources;
    r.PeriodSeconds = FSettings.ReportPeriodSeconds;
    FOtherRefusals = 0;
    FOtherEvicted = 0;
    FOtherSources = 0;
    return r;
}

void TConnectionLimits::CountRefusal(const std::string& address, TConnectionRefusal reason, bool evicted,
                                     TLimitTime now, std::vector<TRefusalReport>& reports) {
    const auto period = seconds(FSettings.ReportPeriodSeconds);
    if (now >= FGlobalPeriodEnd) {
        if (FOtherRefusals + FOtherEvicted > 0) reports.push_back(OthersSummary());  // resets the counts
        FReportedSources = 0;
        FGlobalPeriodEnd = now + period;
        ++FGlobalPeriod;
    }
    TSource& s = Source(address, now);
    if (s.ReportOpen && s.ReportPeriodEnd <= now) {
        // The period ended and nobody collected it yet.
        if (s.PendingRefused + s.PendingEvicted > 0) reports.push_back(Summary(s, now));
        s.ReportOpen = false;
    }
    if (s.ReportOpen) {
        if (evicted) {
            ++s.PendingEvicted;
        } else {
            ++s.PendingRefused;
            s.PendingReason = reason;
        }
        return;
    }
    if (FReportedSources < FSettings.MaxReportedSources) {
        ++FReportedSources;
        TRefusalReport r;
        r.Address = s.Address;
        r.Reason = reason;
        r.Count = evicted ? 0 : 1;
        r.Evicted = evicted ? 1 : 0;
        r.PenaltyLeftSeconds = PenaltyLeftLocked(s, now);
        reports.push_back(std::move(r));
        s.ReportOpen = true;
        s.ReportPeriodEnd = now + period;
        s.PendingRefused = 0;
        s.PendingEvicted = 0;
        return;
    }
    if (evicted) {
        ++FOtherEvicted;
    } else {
        ++FOtherRefusals;
        FOtherReason = reason;
    }
    if (s.SuppressedInPeriod != FGlobalPeriod) {
        s.SuppressedInPeriod = FGlobalPeriod;
        ++FOtherSources;
    }
}

bool TConnectionLimits::ChooseEviction(const std::string& newcomer, TLimitTime now, uint64_t& victim) const {
    // A candidate holds its place without doing anything: silent since it was
    // accepted, or stalled since its last bytes. Ranked by: its address holds
    // more connections waiting for their login, silent before stalled, idle
    // longer, accepted earlier.
    struct TRank {
        int64_t Startups = 0;
        bool Silent = false;
        TLimitTime IdleSince{};
        uint64_t Id = 0;
        bool Before(const TRank& o) const {
            if (Startups != o.Startups) return Startups > o.Startups;
            if (Silent != o.Silent) return Silent;
            if (IdleSince != o.IdleSince) return IdleSince < o.IdleSince;
            return Id < o.Id;
        }
    };
    struct TAddress {
        int64_t Startups = 0;
        bool HasCandidate = false;
        TRank Best;
    };
    std::unordered_map<std::string, TAddress> byAddress;
    for (const auto& [id, c] : FConnections) {
        if (c.Authenticated || c.Dropped) continue;
        ++byAddress[c.Ticket->Address()].Startups;
    }
    // Only an address holding more places than the newcomer's may lose one: a
    // flood cannot push its own connections (or those of an equal share) out in
    // a circle, which would cost a thread per attempt instead of a refusal.
    const auto own = byAddress.find(newcomer);
    const int64_t newcomerHolds = own == byAddress.end() ? 0 : own->second.Startups;
    for (const auto& [id, c] : FConnections) {
        if (c.Authenticated || c.Dropped) continue;
        const TConnectionTicket& t = *c.Ticket;
        TAddress& a = byAddress[t.Address()];
        if (a.Startups <= newcomerHolds || t.Busy()) continue;
        TRank rank{a.Startups, !t.ReceivedAny(), t.ReceivedAny() ? t.LastReceived() : t.AcceptedAt(), t.Id()};
        const auto quiet = now - rank.IdleSince;
        if (quiet < milliseconds(rank.Silent ? FSettings.SilentGraceMs : FSettings.StalledMs)) continue;
        if (!a.HasCandidate || rank.Before(a.Best)) {
            a.Best = rank;
            a.HasCandidate = true;
        }
    }
    const TRank* chosen = nullptr;
    for (const auto& [address, a] : byAddress)
        if (a.HasCandidate && (chosen == nullptr || a.Best.Before(*chosen))) chosen = &a.Best;
    if (chosen == nullptr) return false;
    victim = chosen->Id;
    return true;
}

void TConnectionLimits::RemoveConnection(uint64_t id) {
    auto it = FConnections.find(id);
    if (it == FConnections.end()) return;
    if (!it->second.Authenticated) --FStartups;
    FConnections.erase(it);
}

TConnectionLimits::TAdmission TConnectionLimits::Admit(const std::string& address, TLimitTime now) {
    std::lock_guard lock(FLock);
    TAdmission result;
    if (const TSource* s = FindSource(address, now); s != nullptr && s->BlockedUntil > now) {
        result.Reason = TConnectionRefusal::crPenalty;
        CountRefusal(address, result.Reason, false, now, result.Reports);
        return result;
    }

    bool needRoom = false;
    const size_t startups = FStartups;
    const size_t begin = size_t(FSettings.StartupsBegin);
    const size_t full = size_t(FSettings.StartupsFull);
    if (FConnections.size() >= size_t(FSettings.MaxConnections)) {
        needRoom = true;
        result.Reason = TConnectionRefusal::crConnections;
    } else if (startups >= full) {
        needRoom = true;
        result.Reason = TConnectionRefusal::crStartups;
    } else if (startups >= begin) {
        // Between begin and full the chance of a refusal rises from the rate to 100 %.
        const double rate = FSettings.StartupsRate / 100.0;
        const double chance = rate + (1.0 - rate) * double(startups - begin) / double(full - begin);
        if (FRandom() < chance) {
            needRoom = true;
            result.Reason = TConnectionRefusal::crStartups;
        }
    }
    if (needRoom) {
        uint64_t victim = 0;
        if (!ChooseEviction(address, now, victim)) {
            CountRefusal(address, result.Reason, false, now, result.Reports);
            return result;
        }
        const std::string victimAddress = FConnections.at(victim).Ticket->Address();
        RemoveConnection(victim);
        result.Evict.push_back(victim);
        CountRefusal(victimAddress, result.Reason, true, now, result.Reports);
    }

    auto ticket = std::make_shared<TConnectionTicket>(++FNextId, address, now);
    FConnections.emplace(ticket->Id(), TConnection{ticket, false, false});
    ++FStartups;
    result.Ticket = std::move(ticket);
    return result;
}

void TConnectionLimits::Authenticated(uint64_t id, TLimitTime now) {
    std::lock_guard lock(FLock);
    auto it = FConnections.find(id);
    if (it == FConnections.end() || it->second.Authenticated) return;
    it->second.Authenticated = true;
    --FStartups;
    Source(it->second.Ticket->Address(), now).LastLogin = now;
}

std::vector<uint64_t> TConnectionLimits::OffendLocked(const std::string& address, int64_t weight, TLimitTime now,
                                                      int32_t* penaltySeconds) {
    if (penaltySeconds != nullptr) *penaltySeconds = 0;
    std::vector<uint64_t> close;
    if (FSettings.PenaltyThreshold <= 0) return close;
    TSource& s = Source(address, now);
    const int64_t threshold = int64_t(FSettings.PenaltyThreshold) * kOffenceWeight;
    s.Offences.emplace_back(now, weight);
    s.Weight += weight;
    s.LastOffence = now;
    // Every offence weighs at least 1: the newest `threshold` ones decide alone.
    while (s.Offences.size() > size_t(threshold)) {
        s.Weight -= s.Offences.front().second;
        s.Offences.erase(s.Offences.begin());
    }
    if (s.BlockedUntil > now || s.Weight < threshold) return close;

    int64_t length = FSettings.PenaltySeconds;
    for (int32_t i = 0; i < s.Penalties && length < FSettings.PenaltyMaxSeconds; ++i) length *= 2;
    length = std::min<int64_t>(length, FSettings.PenaltyMaxSeconds);
    s.BlockedUntil = now + seconds(length);
    ++s.Penalties;
    s.Offences.clear();
    s.Weight = 0;
    if (penaltySeconds != nullptr) *penaltySeconds = int32_t(length);
    // Its connections still waiting for a login go too.
    for (auto& [id, c] : FConnections) {
        if (c.Authenticated || c.Dropped || c.Ticket->Address() != address) continue;
        c.Dropped = true;
        close.push_back(id);
    }
    std::sort(close.begin(), close.end());
    return close;
}

std::vector<uint64_t> TConnectionLimits::Offend(const std::string& address, TOffence offence, TLimitTime now,
                                                int32_t* penaltySeconds) {
    std::lock_guard lock(FLock);
    return OffendLocked(address, offence == TOffence::ofNoLogin ? kNoLoginWeight : kOffenceWeight, now,
                        penaltySeconds);
}

std::vector<uint64_t> TConnectionLimits::LoginRefused(uint64_t id, TLimitTime now, int32_t* penaltySeconds) {
    std::lock_guard lock(FLock);
    if (penaltySeconds != nullptr) *penaltySeconds = 0;
    auto it = FConnections.find(id);
    if (it == FConnections.end()) return {};
    const std::string address = it->second.Ticket->Address();
    return OffendLocked(address, kOffenceWeight, now, penaltySeconds);
}

std::vector<uint64_t> TConnectionLimits::Ended(uint64_t id, const TConnectionEnd& end, TLimitTime now,
                                               int32_t* penaltySeconds) {
    std::lock_guard lock(FLock);
    if (penaltySeconds != nullptr) *penaltySeconds = 0;
    auto it = FConnections.find(id);
    if (it == FConnections.end()) return {};  // closed to make room: no fault of its own
    const TConnection c = it->second;
    RemoveConnection(id);
    if (c.Authenticated || c.Dropped) return {};
    if (end.ProtocolError) return OffendLocked(c.Ticket->Address(), kOffenceWeight, now, penaltySeconds);
    // Refused logins were counted as they happened; a connection that used the
    // key exchange and left without trying counts a little.
    if (end.KeyExchanged && !end.LoginRefused)
        return OffendLocked(c.Ticket->Address(), kNoLoginWeight, now, penaltySeconds);
    return {};
}

std::vector<TRefusalReport> TConnectionLimits::DueReports(TLimitTime now) {
    std::lock_guard lock(FLock);
    std::vector<TRefusalReport> reports;
    const auto period = seconds(FSettings.ReportPeriodSeconds);
    for (TSource& s : FSources) {
        if (!s.ReportOpen || s.ReportPeriodEnd > now) continue;
        if (s.PendingRefused + s.PendingEvicted > 0) {
            reports.push_back(Summary(s, now));
            s.ReportPeriodEnd = now + period;  // a flood that goes on gets one line per period
        } else {
            s.ReportOpen = false;
        }
    }
    if (FOtherRefusals + FOtherEvicted > 0 && FGlobalPeriodEnd <= now) {
        reports.push_back(OthersSummary());
        FReportedSources = 0;
        FGlobalPeriodEnd = now + period;
        ++FGlobalPeriod;
    }
    return reports;
}

TLimitTime TConnectionLimits::NextReportDue() const {
    std::lock_guard lock(FLock);
    TLimitTime due = TLimitTime::max();
    for (const TSource& s : FSources)
        if (s.ReportOpen && s.PendingRefused + s.PendingEvicted > 0) due = std::min(due, s.ReportPeriodEnd);
    if (FOtherRefusals + FOtherEvicted > 0) due = std::min(due, FGlobalPeriodEnd);
    return due;
}

// ---------------------------------------------------------------------------
// TAuthCheckGate

TAuthCheckGate::TAuthCheckGate(int slots) : FSlots(std::max(1, slots)) {}

int TAuthCheckGate::DefaultSlots() {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors > 1 ? int(processors) - 1 : 1;
}

int TAuthCheckGate::Slots() const {
    std::lock_guard lock(FLock);
    return FSlots;
}

void TAuthCheckGate::SetSlots(int slots) {
    std::lock_guard lock(FLock);
    FSlots = std::max(1, slots);
    ChangedLocked();
}

bool TAuthCheckGate::IsFirst(uint64_t sequence) const {
    // The waiter may go when fewer waiters are ahead of it than slots are free.
    const TWaiter* self = nullptr;
    for (const TWaiter& w : FWaiting)
        if (w.Sequence == sequence) self = &w;
    if (self == nullptr) return false;
    int ahead = 0;
    for (const TWaiter& w : FWaiting)
        if (w.Priority < self->Priority || (w.Priority == self->Priority && w.Sequence < self->Sequence)) ++ahead;
    return ahead < FSlots - FRunning;
}

void TAuthCheckGate::ChangedLocked() {
    FChanged.notify_all();
    const size_t free = FRunning < FSlots ? size_t(FSlots - FRunning) : 0;
    if (free == 0 || FWaiting.empty()) return;
    // The waiters that may go: the first `free` ones in the queue's order.
    std::vector<const TWaiter*> order;
    order.reserve(FWaiting.size());
    for (const TWaiter& w : FWaiting) order.push_back(&w);
    const size_t front = std::min(free, order.size());
    std::partial_sort(order.begin(), order.begin() + ptrdiff_t(front), order.end(),
                      [](const TWaiter* a, const TWaiter* b) {
                          return a->Priority != b->Priority ? a->Priority < b->Priority : a->Sequence < b->Sequence;
                      });
    for (size_t i = 0; i < front; ++i)
        if (order[i]->Notify) order[i]->Notify();
}

bool TAuthCheckGate::Acquire(int64_t priority, const std::function<bool()>& cancelled) {
    std::unique_lock lock(FLock);
    const uint64_t sequence = FNextSequence++;
    FWaiting.push_back({priority, sequence, {}});
    bool gaveUp = false;
    FChanged.wait(lock, [&] {
        if (cancelled && cancelled()) {
            gaveUp = true;
            return true;
        }
        return FRunning < FSlots && IsFirst(sequence);
    });
    FWaiting.erase(std::find_if(FWaiting.begin(), FWaiting.end(),
                                [&](const TWaiter& w) { return w.Sequence == sequence; }));
    if (gaveUp) {
        ChangedLocked();  // one behind may be first now
        return false;
    }
    ++FRunning;
    return true;
}

void TAuthCheckGate::Release() {
    std::lock_guard lock(FLock);
    --FRunning;
    ChangedLocked();
}

void TAuthCheckGate::WakeAll() {
    std::lock_guard lock(FLock);
    FChanged.notify_all();
}

uint64_t TAuthCheckGate::Enter(int64_t priority, std::function<void()> notify) {
    std::lock_guard lock(FLock);
    const uint64_t place = FNextSequence++;
    FWaiting.push_back({priority, place, std::move(notify)});
    if (FRunning < FSlots && IsFirst(place)) FWaiting.back().Notify();
    return place;
}

bool TAuthCheckGate::TryStart(uint64_t place) {
    std::lock_guard lock(FLock);
    if (FRunning >= FSlots || !IsFirst(place)) return false;
    std::erase_if(FWaiting, [&](const TWaiter& w) { return w.Sequence == place; });
    ++FRunning;
    return true;
}

void TAuthCheckGate::Leave(uint64_t place) {
    std::lock_guard lock(FLock);
    if (std::erase_if(FWaiting, [&](const TWaiter& w) { return w.Sequence == place; }) > 0) ChangedLocked();
}

size_t TAuthCheckGate::Waiting() const {
    std::lock_guard lock(FLock);
    return FWaiting.size();
}

int TAuthCheckGate::Running() const {
    std::lock_guard lock(FLock);
    return FRunning;
}

}  // namespace pellbox

#pragma once
// What the server's connections and the handles their clients open may hold
// of the process's file descriptors, so that no client can take them all:
//
// - Limit: the process's descriptor limit (the program raises its soft limit
//   to the hard one at start).
// - Base: what the process held when the server started listening, plus a
//   margin for what it opens on its own later (settings saves, the window's
//   update check) and for the few descriptors a running request opens for a
//   moment (at most three: the root, a folder, the entry). Margin: an eighth
//   of the limit, at most 64.
// - Login reserve: the last descriptors before the base, which open handles
//   never take, so that a new connection can always be accepted, log in and
//   list: an eighth of the limit, at most 64 (a connection costs 2, its first
//   listing 2 more; 64 serve about ten newcomers at once).
// - A connection costs kPerConnection (its socket and its wake-up signal) and
//   may use the reserve. An open file costs 1, an open listing 2 (the folder
//   and the root it resolves links below). Handles stay out of the reserve,
//   except the first kNewcomerHandles descriptors of a connection's handles,
//   so that a newcomer can list even while others hold every other
//   descriptor.
//
// With the common limit of 1024: base = what is open at start (about 10) +
// 64, reserve 64, so connections and their handles share about 886
// descriptors, of which one connection may hold at most 256 (128 listings).
// An unconfigured budget (limit 0) refuses nothing.

#include <cstdint>
#include <mutex>
#include <utility>

namespace pellbox {

class TDescriptorBudget {
public:
    static constexpr int64_t kPerConnection = 2;
    static constexpr int64_t kPerFile = 1;
    static constexpr int64_t kPerListing = 2;
    static constexpr int64_t kNewcomerHandles = 4;
    static constexpr int64_t kMaxMargin = 64;
    static constexpr int64_t kMaxReserve = 64;

    // limit: the process's descriptor limit (0 or less: no limit); inUse: the
    // descriptors open now, of which those this budget holds are not counted
    // again.
    void Configure(int64_t limit, int64_t inUse);

    int64_t Limit() const;
    int64_t Base() const;
    int64_t Reserve() const;
    // Descriptors held now by connections and handles.
    int64_t Held() const;

    // A connection arrives: false when not even the reserve has room for it.
    bool TakeConnection();
    // A handle of `descriptors` is to be opened by a connection whose handles
    // hold `heldByConnection` now: false when it would reach into the reserve
    // (or, for a newcomer's first handles, beyond it).
    bool TakeHandle(int64_t descriptors, int64_t heldByConnection);
    void Release(int64_t descriptors);

private:
    bool Configured() const { return FLimit > 0; }

    mutable std::mutex FLock;  // a leaf
    int64_t FLimit = 0;
    int64_t FBase = 0;
    int64_t FReserve = 0;
    int64_t FHeld = 0;
};

// The descriptors of one connection, given back when the lease goes.
class TDescriptorLease {
public:
    TDescriptorLease() = default;
    TDescriptorLease(TDescriptorBudget* budget, int64_t descriptors) : FBudget(budget), FDescriptors(descriptors) {}
    ~TDescriptorLease() {
        if (FBudget != nullptr) FBudget->Release(FDescriptors);
    }
    TDescriptorLease(TDescriptorLease&& other) noexcept
        : FBudget(std::exchange(other.FBudget, nullptr)), FDescriptors(other.FDescriptors) {}
    TDescriptorLease& operator=(TDescriptorLease&& other) noexcept {
        if (this != &other) {
            if (FBudget != nullptr) FBudget->Release(FDescriptors);
            FBudget = std::exchange(other.FBudget, nullptr);
            FDescriptors = other.FDescriptors;
        }
        return *this;
    }
    TDescriptorLease(const TDescriptorLease&) = delete;
    TDescriptorLease& operator=(const TDescriptorLease&) = delete;

private:
    TDescriptorBudget* FBudget = nullptr;
    int64_t FDescriptors = 0;
};

}  // namespace pellbox

#pragma once
// What one connection may hold across all its SFTP channels: open handles
// (files and listings) up to MaxHandles, and what they hold in memory (an
// estimate per handle, its names included) up to MaxMemoryBytes. Each handle
// also takes its descriptors from the server's TDescriptorBudget. A request
// that would go beyond any of them is refused with a failure status; nothing
// is held for a refused request.
//
// Memory a connection holds besides its handles is bounded where it arises:
// at most 10 channels, each with a 2 MiB window of unread input, an SFTP engine
// with two packet buffers of 129 KiB (256 KiB once a request or READ needs
// it), and a channel takes no new request while any of its answers waits for
// the client's window or while 4 MiB of the connection's output wait for the
// socket (8 MiB for the whole connection before it is closed).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace pellbox {

class TDescriptorBudget;

struct TConnectionBudgetSettings {
    int32_t MaxHandles = 128;
    int64_t MaxMemoryBytes = int64_t(8) << 20;
};

class TConnectionBudget : public std::enable_shared_from_this<TConnectionBudget> {
public:
    // What a handle is estimated to hold besides its names: an open file its
    // stream object and its slot; a listing also the system's buffer of the
    // folder read (32 KiB), its cursor and its "." and ".." entries.
    static constexpr int64_t kFileBytes = 1024;
    static constexpr int64_t kListingBytes = 40 * 1024;

    // descriptors: the server's descriptor budget (none: descriptors are not counted).
    TConnectionBudget(TDescriptorBudget* descriptors, const TConnectionBudgetSettings& settings);
    TConnectionBudget(const TConnectionBudget&) = delete;
    TConnectionBudget& operator=(const TConnectionBudget&) = delete;

    // What one open handle holds of the budget; given back when the charge is
    // destroyed or reset.
    class TCharge {
    public:
        TCharge() = default;
        ~TCharge() { Reset(); }
        TCharge(TCharge&& other) noexcept;
        TCharge& operator=(TCharge&& other) noexcept;
        TCharge(const TCharge&) = delete;
        TCharge& operator=(const TCharge&) = delete;
        void Reset();
        bool Held() const { return FBudget != nullptr; }

    private:
        friend class TConnectionBudget;
        std::shared_ptr<TConnectionBudget> FBudget;
        int64_t FDescriptors = 0;
        int64_t FBytes = 0;
    };

    // Takes what a new handle of `descriptors` descriptors and `bytes` bytes
    // holds. False (and the reason, for the client and the log) when it would
    // go beyond the connection's handles or memory or the server's
    // descriptors. The budget must be owned by a shared_ptr.
    bool Take(int64_t descriptors, int64_t bytes, TCharge& charge, std::string& refusal);

    int32_t Handles() const;
    int64_t Bytes() const;
    const TConnectionBudgetSettings& Settings() const { return FSettings; }

private:
    void Give(int64_t descriptors, int64_t bytes);

    TDescriptorBudget* FDescriptors;
    const TConnectionBudgetSettings FSettings;
    mutable std::mutex FLock;  // before the descriptor budget's lock; nothing else is taken under it
    int32_t FHandles = 0;
    int64_t FHandleDescriptors = 0;
    int64_t FBytes = 0;
};

}  // namespace pellbox

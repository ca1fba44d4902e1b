#include "server/DescriptorBudget.h"

#include <algorithm>

namespace pellbox {

void TDescriptorBudget::Configure(int64_t limit, int64_t inUse) {
    std::lock_guard lock(FLock);
    if (limit <= 0) {
        FLimit = FBase = FReserve = 0;
        return;
    }
    FLimit = limit;
    const int64_t share = limit / 8;
    FBase = std::max<int64_t>(0, inUse - FHeld) + std::min(kMaxMargin, share);
    FReserve = std::min(kMaxReserve, share);
}

int64_t TDescriptorBudget::Limit() const {
    std::lock_guard lock(FLock);
    return FLimit;
}

int64_t TDescriptorBudget::Base() const {
    std::lock_guard lock(FLock);
    return FBase;
}

int64_t TDescriptorBudget::Reserve() const {
    std::lock_guard lock(FLock);
    return FReserve;
}

int64_t TDescriptorBudget::Held() const {
    std::lock_guard lock(FLock);
    return FHeld;
}

bool TDescriptorBudget::TakeConnection() {
    std::lock_guard lock(FLock);
    if (Configured() && FHeld + kPerConnection > FLimit - FBase) return false;
    FHeld += kPerConnection;
    return true;
}

bool TDescriptorBudget::TakeHandle(int64_t descriptors, int64_t heldByConnection) {
    std::lock_guard lock(FLock);
    if (Configured()) {
        const int64_t all = FLimit - FBase;
        const bool newcomer = heldByConnection + descriptors <= kNewcomerHandles;
        const int64_t room = newcomer ? all : all - FReserve;
        if (FHeld + descriptors > room) return false;
    }
    FHeld += descriptors;
    return true;
}

void TDescriptorBudget::Release(int64_t descriptors) {
    std::lock_guard lock(FLock);
    FHeld = std::max<int64_t>(0, FHeld - descriptors);
}

}  // namespace pellbox

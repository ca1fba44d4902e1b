#include "app/LogQueue.h"

#include <utility>

namespace pellbox {

TLogQueue::TLogQueue(size_t capacity, std::function<void()> wake)
    : FCapacity(capacity == 0 ? 1 : capacity), FWake(std::move(wake)) {}

void TLogQueue::Push(std::string line, uint32_t color) {
    std::lock_guard lock(FLock);
    if (FReleased) return;
    if (FLines.size() >= FCapacity) FLines.pop_front();
    FLines.push_back(TLogEntry{std::move(line), color});
    if (!FWakePending) {
        FWakePending = true;
        if (FWake) FWake();
    }
}

std::deque<TLogEntry> TLogQueue::Take() {
    std::lock_guard lock(FLock);
    FWakePending = false;
    return std::exchange(FLines, {});
}

void TLogQueue::Release() {
    std::lock_guard lock(FLock);
    FReleased = true;
}

bool TLogQueue::Released() const {
    std::lock_guard lock(FLock);
    return FReleased;
}

}  // namespace pellbox

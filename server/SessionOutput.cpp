#include "server/SessionOutput.h"

#include <cstring>

#include "server/Socket.h"

namespace pellbox {

namespace {

// A queue that grew past this is given back once it is empty again, so a burst
// does not keep its memory for the rest of the connection.
constexpr size_t kKeptCapacity = 256 * 1024;

}  // namespace

void TSessionOutput::SetSocket(TSocket* socket) {
    std::lock_guard lock(FLock);
    FSocket = socket;
}

void TSessionOutput::SetHeld(bool held) {
    std::lock_guard lock(FLock);
    FHeld = held;
}

size_t TSessionOutput::Pending() const {
    std::lock_guard lock(FLock);
    return FQueue.size() - FHead;
}

bool TSessionOutput::SendQueued() {
    while (FHead < FQueue.size()) {
        size_t sent = 0;
        const int err = FSocket->Send({FQueue.data() + FHead, FQueue.size() - FHead}, sent);
        if (err == sys::kErrWouldBlock || (err == 0 && sent == 0)) break;
        if (err != 0) return false;
        FHead += sent;
    }
    if (FHead == FQueue.size()) {
        FQueue.clear();
        FHead = 0;
        if (FQueue.capacity() > kKeptCapacity) FQueue.shrink_to_fit();
    } else if (FHead > FQueue.size() / 2) {
        // Keep the unsent tail at the front so the queue does not creep.
        std::memmove(FQueue.data(), FQueue.data() + FHead, FQueue.size() - FHead);
        FQueue.resize(FQueue.size() - FHead);
        FHead = 0;
    }
    return true;
}

TSessionOutput::TResult TSessionOutput::Write(std::span<const uint8_t> data, bool& firstQueued) {
    std::lock_guard lock(FLock);
    firstQueued = false;
    if (FSocket == nullptr || FSocket->State() != TSocketState::issConnected) return TResult::Failed;
    size_t offset = 0;
    if (FHead == FQueue.size() && !FHeld) {
        // Nothing waits: straight to the socket, no copy.
        while (offset < data.size()) {
            size_t sent = 0;
            const int err = FSocket->Send(data.subspan(offset), sent);
            if (err == sys::kErrWouldBlock || (err == 0 && sent == 0)) break;
            if (err != 0) return TResult::Failed;
            offset += sent;
        }
        if (offset == data.size()) return TResult::Sent;
    }
    const size_t rest = data.size() - offset;
    if (FQueue.size() - FHead + rest > FLimit) return TResult::Failed;
    firstQueued = FHead == FQueue.size();
    FQueue.insert(FQueue.end(), data.begin() + ptrdiff_t(offset), data.end());
    return TResult::Queued;
}

TSessionOutput::TResult TSessionOutput::Flush() {
    std::lock_guard lock(FLock);
    if (FHead == FQueue.size()) return TResult::Sent;
    if (FHeld) return TResult::Queued;
    if (FSocket == nullptr || FSocket->State() != TSocketState::issConnected) return TResult::Failed;
    if (!SendQueued()) return TResult::Failed;
    return FHead == FQueue.size() ? TResult::Sent : TResult::Queued;
}

}  // namespace pellbox

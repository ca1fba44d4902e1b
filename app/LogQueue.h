#pragma once
// Log lines on their way from any thread to the thread that shows them. A
// caller adds a line under the queue's lock and returns at once; it never
// waits for the showing thread. The first line added to an empty queue calls
// the wake function (still under the lock), so the showing thread is woken once
// per batch and takes every waiting line in one go.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace pellbox {

struct TLogEntry {
    std::string Line;
    uint32_t Color = 0;
};

class TLogQueue {
public:
    // capacity: the most lines kept waiting; when full, the oldest one goes.
    // wake: asks the showing thread to call Take; it must not block.
    TLogQueue(size_t capacity, std::function<void()> wake);

    // Adds a line, unless the queue was released. Callable from any thread.
    void Push(std::string line, uint32_t color);
    // Every waiting line, oldest first; the next Push wakes again.
    std::deque<TLogEntry> Take();
    // From now on every line is dropped (lines already waiting stay).
    void Release();
    bool Released() const;

private:
    const size_t FCapacity;
    const std::function<void()> FWake;
    // The log lock: taken after the data module's sink lock, held only to add
    // or take lines (and to post the wake-up), never while lines are shown.
    mutable std::mutex FLock;
    std::deque<TLogEntry> FLines;
    bool FWakePending = false;
    bool FReleased = false;
};

}  // namespace pellbox

#pragma once
// The bytes a connection still has to send. The SSH engine hands every packet
// to Write (under the engine's lock, from whichever thread drives it): what the
// socket takes at once goes out, the rest waits here, and the session thread
// writes it out with Flush when the socket is writable. Nothing ever waits for
// the socket, so a peer that stops reading can hold neither the engine's lock
// nor the session thread; past Limit the connection is given up instead.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace pellbox {

class TSocket;

class TSessionOutput {
public:
    // Queued bytes beyond which Write refuses (the connection must end).
    static constexpr size_t kDefaultLimit = 8 * 1024 * 1024;

    explicit TSessionOutput(size_t limit = kDefaultLimit) : FLimit(limit) {}
    void SetLimit(size_t limit) {
        std::lock_guard lock(FLock);
        FLimit = limit;
    }

    // The socket the bytes go to; set before the first Write, cleared (under the
    // lock) when the socket closes.
    void SetSocket(TSocket* socket);

    enum class TResult {
        Sent,      // everything went out
        Queued,    // some bytes wait for the socket
        Failed,    // the socket failed, or the queue would pass its limit
    };
    // Sends what the socket takes now and queues the rest. Any thread.
    // firstQueued tells that the queue was empty before (whoever flushes must
    // now start watching the socket).
    TResult Write(std::span<const uint8_t> data, bool& firstQueued);
    // Sends queued bytes while the socket takes them. Session thread.
    TResult Flush();
    // Queued bytes (any thread).
    size_t Pending() const;
    // While held, everything is queued and nothing is sent (an answer that must
    // not leave before its time).
    void SetHeld(bool held);

    // Runs f(socket) while no Write or Flush uses the socket (to close it).
    template <class F>
    void WithSocket(F&& f) {
        std::lock_guard lock(FLock);
        f(FSocket);
    }

private:
    // Sends from the front of the queue; false on a socket error.
    bool SendQueued();

    mutable std::mutex FLock;
    TSocket* FSocket = nullptr;
    size_t FLimit;
    std::vector<uint8_t> FQueue;
    size_t FHead = 0;  // first unsent byte of FQueue
    bool FHeld = false;
};

}  // namespace pellbox

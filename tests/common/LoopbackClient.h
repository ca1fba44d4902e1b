#pragma once
// Test-only: a plain TCP client on the IPv4 loopback address, independent of
// the socket layer under test. LoopbackClientPosix.cpp and
// LoopbackClientWin.cpp are its two sides.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pellbox::testtools {

class TLoopbackClient {
public:
    explicit TLoopbackClient(int port);
    ~TLoopbackClient();
    TLoopbackClient(const TLoopbackClient&) = delete;
    TLoopbackClient& operator=(const TLoopbackClient&) = delete;

    // Sends everything; false when a send fails.
    bool SendAll(const std::vector<uint8_t>& data);
    void ShutdownWrite();
    void CloseNow();
    // Reads until the server closes; answers what arrived.
    std::vector<uint8_t> ReadToEnd();
    // The error of one read that fails, in the socket layer's (Windows)
    // numbering (10054 for a reset connection); 0 when it does not fail.
    int ReadError();

    bool Connected = false;

private:
    intptr_t FSocket = -1;
};

// Waits up to waitMs for bytes on a connected socket and reads what is there:
// the count, 0 when the peer closed or nothing came in time, -1 on failure.
long ReceiveWithin(intptr_t socket, uint8_t* buffer, std::size_t size, int waitMs);
// One send that never raises SIGPIPE: the count sent, or -1.
long SendSome(intptr_t socket, const uint8_t* data, std::size_t size);

// Reads the TCP_NODELAY option of any socket of this process; false when the
// system refuses.
bool ReadNoDelay(intptr_t socket, bool& on);

}  // namespace pellbox::testtools

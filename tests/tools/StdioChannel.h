#pragma once
// Test-only: standard input and output as the byte channel of a driver that
// runs one engine behind a client's ProxyCommand. StdioChannelPosix.cpp and
// StdioChannelWin.cpp are the two sides (on Windows, where a pipe cannot be
// asked whether it is readable, a thread reads it).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace pellbox::testtools {

class TStdioChannel {
public:
    TStdioChannel();
    ~TStdioChannel();
    TStdioChannel(const TStdioChannel&) = delete;
    TStdioChannel& operator=(const TStdioChannel&) = delete;

    // Waits up to waitMs for input (or its end); true when some is there.
    bool WaitReadable(int waitMs);
    // Moves up to buffer.size() bytes of input; 0 when none are there yet.
    size_t Read(std::span<uint8_t> buffer);
    // Writes all bytes to standard output (blocking).
    void Write(std::span<const uint8_t> bytes);
    // True once the input ended or failed, or output failed.
    bool Closed() const;

    struct TState;

private:
    std::shared_ptr<TState> FState;
};

}  // namespace pellbox::testtools

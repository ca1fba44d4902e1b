#include "StdioChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace pellbox::testtools {

struct TStdioChannel::TState {
    bool Closed = false;
};

TStdioChannel::TStdioChannel() : FState(std::make_shared<TState>()) {
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
}

TStdioChannel::~TStdioChannel() = default;

bool TStdioChannel::WaitReadable(int waitMs) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    return ::poll(&p, 1, waitMs) > 0;
}

size_t TStdioChannel::Read(std::span<uint8_t> buffer) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n > 0) return size_t(n);
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) FState->Closed = true;
    return 0;
}

void TStdioChannel::Write(std::span<const uint8_t> bytes) {
    const uint8_t* data = bytes.data();
    size_t size = bytes.size();
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{STDOUT_FILENO, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            FState->Closed = true;
            return;
        }
        data += n;
        size -= size_t(n);
    }
}

bool TStdioChannel::Closed() const { return FState->Closed; }

}  // namespace pellbox::testtools

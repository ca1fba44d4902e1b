#include "StdioChannel.h"

#include "wire/WindowsApi.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace pellbox::testtools {

// Shared with the reader thread, which may outlive the channel while it is
// blocked in a read that cannot be cancelled.
struct TStdioChannel::TState {
    std::mutex Lock;
    std::condition_variable Arrived;
    std::vector<uint8_t> Input;
    bool InputEnded = false;
    bool OutputFailed = false;
    std::thread Reader;
};

TStdioChannel::TStdioChannel() : FState(std::make_shared<TState>()) {
    FState->Reader = std::thread([state = FState] {
        const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
        uint8_t chunk[65536];
        for (;;) {
            DWORD got = 0;
            const bool ok = ::ReadFile(in, chunk, sizeof chunk, &got, nullptr) != 0 && got > 0;
            std::lock_guard lock(state->Lock);
            if (ok) state->Input.insert(state->Input.end(), chunk, chunk + got);
            else state->InputEnded = true;
            state->Arrived.notify_all();
            if (!ok) return;
        }
    });
}

TStdioChannel::~TStdioChannel() {
    bool ended;
    {
        std::lock_guard lock(FState->Lock);
        ended = FState->InputEnded;
    }
    if (!ended) ::CancelSynchronousIo(static_cast<HANDLE>(pthread_gethandle(FState->Reader.native_handle())));
    // A read the system did not cancel ends with the process.
    FState->Reader.detach();
}

bool TStdioChannel::WaitReadable(int waitMs) {
    std::unique_lock lock(FState->Lock);
    return FState->Arrived.wait_for(lock, std::chrono::milliseconds(waitMs),
                                    [&] { return !FState->Input.empty() || FState->InputEnded; });
}

size_t TStdioChannel::Read(std::span<uint8_t> buffer) {
    std::lock_guard lock(FState->Lock);
    const size_t n = std::min(buffer.size(), FState->Input.size());
    if (n == 0) return 0;
    std::memcpy(buffer.data(), FState->Input.data(), n);
    FState->Input.erase(FState->Input.begin(), FState->Input.begin() + std::ptrdiff_t(n));
    return n;
}

void TStdioChannel::Write(std::span<const uint8_t> bytes) {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const uint8_t* data = bytes.data();
    size_t size = bytes.size();
    while (size > 0) {
        DWORD written = 0;
        if (!::WriteFile(out, data, static_cast<DWORD>(std::min<size_t>(size, 1u << 20)), &written, nullptr) ||
            written == 0) {
            std::lock_guard lock(FState->Lock);
            FState->OutputFailed = true;
            return;
        }
        data += written;
        size -= written;
    }
}

bool TStdioChannel::Closed() const {
    std::lock_guard lock(FState->Lock);
    return (FState->InputEnded && FState->Input.empty()) || FState->OutputFailed;
}

}  // namespace pellbox::testtools

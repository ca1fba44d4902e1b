#pragma once
// Records the wipes of secret texts while it lives: what each buffer held just
// before its wipe and what it held just after, seen while the buffer was still
// owned. One recorder at a time. Header-only: only the test programs that use
// it need the settings library.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/SecretText.h"

namespace pellbox::test {

class TWipeRecorder {
public:
    TWipeRecorder() {
        Current() = this;
        TSecretText::SetWipeObserver(&TWipeRecorder::Observe);
    }
    ~TWipeRecorder() {
        TSecretText::SetWipeObserver(nullptr);
        Current() = nullptr;
    }
    TWipeRecorder(const TWipeRecorder&) = delete;
    TWipeRecorder& operator=(const TWipeRecorder&) = delete;

    // Whether a buffer that began with secret was wiped, leaving only zeros.
    bool SawWiped(std::string_view secret) const {
        std::lock_guard lock(FLock);
        return std::any_of(FWipes.begin(), FWipes.end(), [&](const auto& wipe) {
            return std::string_view(wipe.first).substr(0, secret.size()) == secret && Zeros(wipe.second);
        });
    }
    // Whether every wipe seen left only zeros.
    bool EveryWipeLeftZeros() const {
        std::lock_guard lock(FLock);
        return std::all_of(FWipes.begin(), FWipes.end(), [](const auto& wipe) { return Zeros(wipe.second); });
    }

private:
    static TWipeRecorder*& Current() {
        static TWipeRecorder* current = nullptr;
        return current;
    }
    static bool Zeros(const std::string& bytes) {
        return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
    }
    static void Observe(std::string_view before, std::string_view after) {
        TWipeRecorder* recorder = Current();
        if (recorder == nullptr) return;
        std::lock_guard lock(recorder->FLock);
        recorder->FWipes.emplace_back(std::string(before), std::string(after));
    }

    mutable std::mutex FLock;
    std::vector<std::pair<std::string, std::string>> FWipes;
};

}  // namespace pellbox::test

#include "config/SecretText.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "crypto/CryptoCommon.h"

namespace pellbox {

namespace {

std::atomic<TSecretText::TWipeObserver> gWipeObserver{nullptr};

}  // namespace

void TSecretText::SetWipeObserver(TWipeObserver observer) { gWipeObserver.store(observer); }

TSecretText::TSecretText(std::string_view text) { Assign(text); }

TSecretText::TSecretText(const TSecretText& other) { Assign(other.View()); }

TSecretText::TSecretText(TSecretText&& other) noexcept
    : FData(std::move(other.FData)), FSize(other.FSize), FCapacity(other.FCapacity) {
    other.FSize = other.FCapacity = 0;
}

TSecretText& TSecretText::operator=(const TSecretText& other) {
    if (this != &other) Assign(other.View());
    return *this;
}

TSecretText& TSecretText::operator=(TSecretText&& other) noexcept {
    if (this != &other) {
        Release();
        FData = std::move(other.FData);
        FSize = other.FSize;
        FCapacity = other.FCapacity;
        other.FSize = other.FCapacity = 0;
    }
    return *this;
}

TSecretText::~TSecretText() { Release(); }

void TSecretText::Wipe(char* data, size_t size) noexcept {
    if (size == 0) return;
    const TWipeObserver observer = gWipeObserver.load();
    std::string before;
    if (observer != nullptr) {
        try {
            before.assign(data, size);
        } catch (...) {
        }
    }
    SecureZero(data, size);
    if (observer != nullptr) observer(before, std::string_view(data, size));
}

void TSecretText::Release() noexcept {
    Wipe(FData.get(), FCapacity);
    FData.reset();
    FSize = FCapacity = 0;
}

void TSecretText::Reserve(size_t capacity) {
    if (capacity <= FCapacity) return;
    auto larger = std::make_unique<char[]>(capacity);  // zeroed
    if (FSize > 0) std::memcpy(larger.get(), FData.get(), FSize);
    const size_t size = FSize;
    Release();
    FData = std::move(larger);
    FSize = size;
    FCapacity = capacity;
}

void TSecretText::Assign(std::string_view text) {
    if (text.size() > FCapacity) {
        Release();
        Reserve(text.size());
    }
    // memmove: the text may be a part of this one's own buffer.
    if (!text.empty()) std::memmove(FData.get(), text.data(), text.size());
    if (FSize > text.size()) Wipe(FData.get() + text.size(), FSize - text.size());
    FSize = text.size();
}

void TSecretText::Append(char c) {
    if (FSize == FCapacity) Reserve(std::max<size_t>(32, FCapacity * 2));
    FData[FSize++] = c;
}

void TSecretText::Clear() noexcept {
    Wipe(FData.get(), FCapacity);
    FSize = 0;
}

bool TSecretText::Equals(std::string_view other) const noexcept {
    if (other.size() != FSize) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < FSize; ++i)
        diff |= static_cast<unsigned char>(FData[i] ^ other[i]);
    return diff == 0;
}

}  // namespace pellbox

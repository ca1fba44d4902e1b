#include "server/ConnectionBudget.h"

#include <utility>

#include "server/DescriptorBudget.h"

namespace pellbox {

namespace {

std::string MiB(int64_t bytes) {
    const int64_t mib = bytes >> 20;
    return mib > 0 && (bytes & ((int64_t(1) << 20) - 1)) == 0 ? std::to_string(mib) + " MiB"
                                                               : std::to_string(bytes) + " bytes";
}

}  // namespace

TConnectionBudget::TConnectionBudget(TDescriptorBudget* descriptors, const TConnectionBudgetSettings& settings)
    : FDescriptors(descriptors), FSettings(settings) {}

TConnectionBudget::TCharge::TCharge(TCharge&& other) noexcept
    : FBudget(std::move(other.FBudget)), FDescriptors(other.FDescriptors), FBytes(other.FBytes) {}

TConnectionBudget::TCharge& TConnectionBudget::TCharge::operator=(TCharge&& other) noexcept {
    if (this != &other) {
        Reset();
        FBudget = std::move(other.FBudget);
        FDescriptors = other.FDescriptors;
        FBytes = other.FBytes;
    }
    return *this;
}

void TConnectionBudget::TCharge::Reset() {
    if (!FBudget) return;
    FBudget->Give(FDescriptors, FBytes);
    FBudget.reset();
}

bool TConnectionBudget::Take(int64_t descriptors, int64_t bytes, TCharge& charge, std::string& refusal) {
    charge.Reset();
    {
        std::lock_guard lock(FLock);
        if (FHandles >= FSettings.MaxHandles) {
            refusal = "Too many open handles: a connection may hold " + std::to_string(FSettings.MaxHandles) +
                      " at once";
            return false;
        }
        if (FBytes + bytes > FSettings.MaxMemoryBytes) {
            refusal = "Out of memory for this connection: its open handles may hold " +
                      MiB(FSettings.MaxMemoryBytes);
            return false;
        }
        if (FDescriptors != nullptr && !FDescriptors->TakeHandle(descriptors, FHandleDescriptors)) {
            refusal = "Too many open files: the server keeps its last descriptors for new logins";
            return false;
        }
        ++FHandles;
        FHandleDescriptors += descriptors;
        FBytes += bytes;
    }
    charge.FBudget = shared_from_this();
    charge.FDescriptors = descriptors;
    charge.FBytes = bytes;
    return true;
}

void TConnectionBudget::Give(int64_t descriptors, int64_t bytes) {
    std::lock_guard lock(FLock);
    --FHandles;
    FHandleDescriptors -= descriptors;
    FBytes -= bytes;
    if (FDescriptors != nullptr) FDescriptors->Release(descriptors);
}

int32_t TConnectionBudget::Handles() const {
    std::lock_guard lock(FLock);
    return FHandles;
}

int64_t TConnectionBudget::Bytes() const {
    std::lock_guard lock(FLock);
    return FBytes;
}

}  // namespace pellbox

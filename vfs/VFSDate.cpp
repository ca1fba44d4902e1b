#include "vfs/VFSDate.h"

#include <algorithm>
#include <cmath>

namespace pellbox {

namespace {

constexpr double kSecondsPerDay = 86400.0;

}  // namespace

double UnixToVFSDate(int64_t seconds, uint32_t nanoseconds) {
    // Whole days and the seconds within the day apart, so that large second
    // counts do not eat the fraction's precision.
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const double dayFraction = (static_cast<double>(rest) + static_cast<double>(nanoseconds) * 1e-9) / kSecondsPerDay;
    return kVFSUnixEpochDays + static_cast<double>(days) + dayFraction;
}

void VFSDateToUnix(double days, int64_t& seconds, uint32_t& nanoseconds) {
    seconds = 0;
    nanoseconds = 0;
    if (!std::isfinite(days)) return;
    // Far outside any file time: clamp instead of overflowing.
    constexpr double kLimitDays = 1e11;
    const double sinceEpoch = std::clamp(days - kVFSUnixEpochDays, -kLimitDays, kLimitDays);
    const double wholeDays = std::floor(sinceEpoch);
    // Microseconds within the day, rounded to the nearest one.
    int64_t micros = std::llround((sinceEpoch - wholeDays) * kSecondsPerDay * 1e6);
    int64_t dayCount = static_cast<int64_t>(wholeDays);
    constexpr int64_t kMicrosPerDay = 86400LL * 1000000LL;
    if (micros >= kMicrosPerDay) {
        micros -= kMicrosPerDay;
        ++dayCount;
    }
    seconds = dayCount * 86400 + micros / 1000000;
    nanoseconds = static_cast<uint32_t>((micros % 1000000) * 1000);
}

double TimespecToVFSDate(const struct timespec& ts) {
    return UnixToVFSDate(static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec));
}

struct timespec VFSDateToTimespec(double days) {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    VFSDateToUnix(days, seconds, nanoseconds);
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(nanoseconds);
    return ts;
}

}  // namespace pellbox

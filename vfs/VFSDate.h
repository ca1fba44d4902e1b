#pragma once
// Dates as days since 1899-12-30 00:00 UTC in a double (the fraction is the
// time of day), converted to and from the system's struct timespec.
//
// A double holds such a date to better than half a microsecond for the years
// 1989 to 2079, so conversions round to whole microseconds and a time with
// microsecond precision survives the round trip exactly.

#include <cstdint>
#include <ctime>

namespace pellbox {

// Days from 1899-12-30 to 1970-01-01.
constexpr double kVFSUnixEpochDays = 25569.0;

double TimespecToVFSDate(const struct timespec& ts);
struct timespec VFSDateToTimespec(double days);

// Whole seconds since 1970 and the nanoseconds beyond them (rounded to whole
// microseconds), for callers that keep the two apart (SFTP attributes).
void VFSDateToUnix(double days, int64_t& seconds, uint32_t& nanoseconds);
double UnixToVFSDate(int64_t seconds, uint32_t nanoseconds);

}  // namespace pellbox

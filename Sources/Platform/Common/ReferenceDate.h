#pragma once

#include <chrono>

namespace platform {

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, the reference date from which the
// JSON coder and property lists count dates.
inline constexpr double referenceEpoch = 978'307'200.0;

// A wall-clock date. Seconds in floating point, so that every finite number is a date and
// differences of dates never overflow.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

// The seconds from the reference date to `date`, negative before it.
double secondsSinceReferenceDate(Date date);
Date dateFromSecondsSinceReferenceDate(double seconds);

} // namespace platform

#pragma once
// base: durations as operators write them (the command line, the pool settings of a connection
// string) and as the service shows them (usage defaults): "1h30m0s", "1.5s", "250ms", "-5m".
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hopgate::base {

// Parses an optional sign followed by one or more groups of a decimal number (digits, optionally
// a point and more digits, at least one digit in all) and a unit: ns, us, µs (U+00B5), μs
// (U+03BC), ms, s, m or h; or "0" alone (with an optional sign). Units are case-sensitive.
// Fractions are exact to the nanosecond (truncated).
// Errors (kind Errc::kInvalid): empty text, a number without unit, an unknown unit, any other
// character, or a magnitude beyond the int64 nanosecond range (about 292 years).
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Formats d in hours, minutes and seconds with the largest unit first: "1h0m0s", "1m0s",
// "1h30m0s", "1.5s"; below one second in the largest fitting unit: "250ms", "1.5µs" (U+00B5),
// "100ns"; zero as "0s"; negative values with a leading "-". Every int64 value is accepted, and
// ParseDuration(FormatDuration(d)) == d.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace hopgate::base

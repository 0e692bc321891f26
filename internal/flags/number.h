#pragma once
// flags: strict parsing of integers and booleans as operators write them on the command line.
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace hopgate::flags {

// Parses a whole text as a signed 64-bit integer: an optional sign, then decimal digits; or 0x/0X
// and hexadecimal digits, 0o/0O and octal digits, 0b/0B and binary digits, or a leading 0 and
// octal digits ("0500" is 320). An underscore may stand between two digits or between the prefix
// and the first digit ("1_000", "0x_ff"). Nothing else is allowed: no white space, no trailing text.
// Errors: malformed text -> kind Errc::kInvalid, text "parse error"; a well-formed value outside
// the int64 range -> kind std::errc::result_out_of_range, text "value out of range". Digits are
// read left to right, so a value that overflows before a bad character is reported out of range.
[[nodiscard]] base::Result<int64_t> ParseInt(std::string_view s);

// Parses 1, t, T, TRUE, true, True as true and 0, f, F, FALSE, false, False as false.
// Error: anything else -> kind Errc::kInvalid, text "parse error".
[[nodiscard]] base::Result<bool> ParseBool(std::string_view s);

// Whether e is ParseInt's out-of-range error (or one that wraps it).
bool IsOutOfRange(const base::Error& e);

}  // namespace hopgate::flags

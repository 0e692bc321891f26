#pragma once
// base: the integer grammar, one for every place an operator or a peer writes an integer (the
// command line, a change notification's payload).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace hopgate::base {

// Parses a whole text as a signed 64-bit integer: an optional sign, then decimal digits; or 0x/0X
// and hexadecimal digits, 0o/0O and octal digits, 0b/0B and binary digits, or a leading 0 and
// octal digits ("0500" is 320). An underscore may stand between two digits or between the prefix
// and the first digit ("1_000", "0x_ff"). Nothing else is allowed: no white space, no trailing text.
// Errors: malformed text -> kind Errc::kInvalid, text "parse error"; a well-formed value outside
// the int64 range -> kind std::errc::result_out_of_range, text "value out of range". Digits are
// read left to right, so a value that overflows before a bad character is reported out of range.
[[nodiscard]] Result<int64_t> ParseInt(std::string_view s);

// The length of the integer token that starts `s`: an optional sign, a base prefix (0b, 0o, 0x in
// either case) when one follows, then every digit of that base and underscore (after a leading 0
// without a prefix, octal digits). The token may be malformed ("-", "0x", "1__2"); ParseInt of it
// says so. 0 when `s` starts with none of these characters.
size_t ScanInt(std::string_view s);

// Whether e is ParseInt's out-of-range error (or one that wraps it).
bool IsOutOfRange(const Error& e);

}  // namespace hopgate::base

#pragma once
// spool: the spool line, one tracking::Hit as a JSON object on one line.
//
// Encoding is byte-exact: the seven members Code, Mode, Time, IP, UserAgent, Referrer, Country in
// this order, every value a string, no white space. Time is RFC 3339 in the instant's own zone.
// Strings escape '"' and '\\' with a backslash; 08 0C 0A 0D 09 as \b \f \n \r \t; other bytes
// below 20 and '<' '>' '&' as \u00xx (lowercase hex); U+2028 and U+2029 as \u2028 \u2029; each
// byte outside valid UTF-8 as \ufffd; everything else (DEL included) unchanged.
//
// Decoding is lenient about keys and strict about values: keys match a field exactly or under
// Unicode simple case folding, unknown keys are ignored whatever their value, the later of two
// members for one field wins, null leaves a field unchanged (a bare null or {} gives the empty
// hit), invalid UTF-8 inside strings becomes U+FFFD. A line that is not exactly one object or null
// (surrounding JSON white space allowed), a field member that is not a string, or a Time that is
// not an RFC 3339 date-time is undecodable.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tracking/hit.h"

namespace hopgate::spool {

// The longest line, line feed excluded, that the reader takes back.
inline constexpr size_t kMaxLine = 1048575;

// Appends the hit's line, line feed included, to `out`. Fails (kind kInvalid, `out` unchanged) when
// the time cannot be written in four-digit form: a year outside 0..9999 or a zone offset of 24
// hours or more.
[[nodiscard]] base::Result<void> AppendLine(const tracking::Hit& hit, std::string& out);

// Decodes one line (without its line feed; a trailing carriage return is white space).
// Error kind kCorrupt for an undecodable line.
[[nodiscard]] base::Result<tracking::Hit> DecodeLine(std::string_view line);

}  // namespace hopgate::spool

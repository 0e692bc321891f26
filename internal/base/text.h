#pragma once
// base: text helpers for operator-facing messages and settings: Unicode white space, printable
// runes, hexadecimal digits and Go-style quoting of arbitrary bytes.
#include <string>
#include <string_view>

namespace hopgate::base {

// Unicode White_Space (the ASCII controls \t..\r, space, NEL, NBSP and the other spaces and
// separators).
bool IsSpace(char32_t r);
// s without leading and trailing white space. Bytes that are not valid UTF-8 are never space.
std::string_view TrimSpace(std::string_view s);

// Whether r is printable: letters, marks, numbers, punctuation, symbols (Unicode categories L, M,
// N, P, S) and the ASCII space. REQUIRES: r is a valid Unicode scalar value.
bool IsPrint(char32_t r);

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the percent-decoding of `s` to `out` ("%2F" -> "/", "+" unchanged). False when an
// escape is malformed ("%", "%4", "%zz"); `out` then holds a part of the decoding.
bool AppendUnescaped(std::string& out, std::string_view s);
// Whether every "%" in `s` starts a well-formed escape (AppendUnescaped would succeed).
bool ValidEscapes(std::string_view s);

// s in double quotes, escaped so that any byte sequence reads unambiguously on one line:
// printable runes kept; \" \\ and the C letter escapes \a \b \f \n \r \t \v; \xhh for other control
// bytes and for each byte that is not valid UTF-8; \uhhhh or \Uhhhhhhhh (lower-case hex) for other
// non-printable runes.
std::string Quote(std::string_view s);

}  // namespace hopgate::base

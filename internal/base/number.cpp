/*
 * Parses signed integers in four bases and finds where such a token ends. ParseInt strips the sign
 * and prefix, accumulates the magnitude in an unsigned 64-bit value, and applies the sign and the
 * int64 range last. Underscores are skipped while digits are read, and their placement is checked
 * afterwards on the text with its prefix. ScanInt only measures, and leaves validity to ParseInt.
 */
#include "base/number.h"

#include <limits>

namespace hopgate::base {
namespace {

Error syntaxError() { return MakeError(Errc::kInvalid, "parse error"); }

Error rangeError() {
  return Error{std::make_error_code(std::errc::result_out_of_range), "value out of range", nullptr};
}

// Sets the ASCII case bit. It also alters some characters that are not letters, but only letters
// can land in 'a' to 'z', which is what callers test for.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Whether the underscores in s (sign already removed) each stand between two digits or between
// the base prefix and a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets "0x_ff" through.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return unexpected(syntaxError());
  const std::string_view unsignedText = s;

  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" falls to the octal branch, where
    // 'x' is not a valid digit and gives the syntax error.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // For base 10 this is 1844674407370955162. The check before the multiplication catches overflow
  // there; the comparison after the addition catches a wrap caused by the digit itself.
  const uint64_t cutoff = kMax / base + 1;  // the smallest n for which n * base overflows
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return unexpected(syntaxError());
    }
    if (d >= base) return unexpected(syntaxError());
    if (n >= cutoff) return unexpected(rangeError());
    n *= base;
    const uint64_t next = n + d;
    if (next < n) return unexpected(rangeError());
    n = next;
  }
  if (underscores && !underscoresOK(unsignedText)) return unexpected(syntaxError());

  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (!neg && n >= kLimit) return unexpected(rangeError());
  if (neg && n > kLimit) return unexpected(rangeError());
  // Negating in unsigned arithmetic keeps a magnitude of 2^63 valid, where negating it as int64_t
  // would overflow.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

size_t ScanInt(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  unsigned base = 10;
  if (i < s.size() && s[i] == '0') {
    // The 0 is not consumed here; the loop takes it as an octal digit, so "09" has length 1.
    base = 8;
    if (i + 1 < s.size()) {
      const char p = lower(s[i + 1]);
      if (p == 'b' || p == 'o' || p == 'x') {
        base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
        i += 2;
      }
    }
  }
  for (; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    const char c = lower(s[i]);
    unsigned d;
    if (s[i] >= '0' && s[i] <= '9') {
      d = static_cast<unsigned>(s[i] - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else {
      break;
    }
    if (d >= base) break;
  }
  return i;
}

bool IsOutOfRange(const Error& e) {
  return e.code == std::make_error_code(std::errc::result_out_of_range);
}

}  // namespace hopgate::base

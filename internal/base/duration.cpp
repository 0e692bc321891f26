#include "base/duration.h"

#include <cstdint>
#include <optional>

#include "base/text.h"

namespace hopgate::base {
namespace {

constexpr uint64_t kTwo63 = uint64_t{1} << 63;  // |INT64_MIN|: the largest magnitude accepted

std::optional<uint64_t> unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view orig) {
  return MakeError(Errc::kInvalid, "invalid duration " + Quote(orig));
}

// Writes the fraction v / 10^prec (".25") before *w, trailing zeros (and the point, for a zero
// fraction) left out; returns v / 10^prec.
uint64_t fmtFrac(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return unexpected(invalid(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return unexpected(invalid(orig));

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      if (whole > kTwo63 / 10) return unexpected(invalid(orig));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kTwo63) return unexpected(invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction's digits beyond what fits in 63 bits only add precision below a nanosecond,
    // so they are read and dropped rather than rejected.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); j++) {
        if (overflow) continue;
        if (frac > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kTwo63) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return unexpected(invalid(orig));

    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) k++;
    if (k == 0) {
      return unexpected(
          MakeError(Errc::kInvalid, "missing unit in duration " + Quote(orig)));
    }
    const std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    const std::optional<uint64_t> unit = unitOf(unitText);
    if (!unit) {
      return unexpected(MakeError(
          Errc::kInvalid, "unknown unit " + Quote(unitText) + " in duration " + Quote(orig)));
    }
    if (whole > kTwo63 / *unit) return unexpected(invalid(orig));
    uint64_t v = whole * *unit;
    if (frac > 0) {
      // A double keeps the fraction of an hour exact to the nanosecond: frac * unit / scale is at
      // most 3.6e12, far inside its 53-bit mantissa.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kTwo63) return unexpected(invalid(orig));
    }
    total += v;
    if (total > kTwo63) return unexpected(invalid(orig));
  }
  if (neg) {
    // total <= 2^63, so its negation fits; unsigned negation avoids overflow at INT64_MIN.
    return std::chrono::nanoseconds{static_cast<int64_t>(0 - total)};
  }
  if (total > kTwo63 - 1) return unexpected(invalid(orig));
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  int w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = 0 - u;

  if (u < 1000000000) {
    // Below one second: one unit, the largest that keeps the integer part non-zero.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN, UTF-8 C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace hopgate::base

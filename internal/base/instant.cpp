/*
 * Converts between seconds since 1970 and RFC 3339 text. Writing shifts the stored seconds by the
 * zone's offset, splits them into a day number and a time of day, and lets CivilFromDays turn the
 * day number into a date. Parsing checks the fixed-width fields, then goes the other way through
 * DaysFromCivil and subtracts the offset. The local offset is not stored but looked up for the
 * instant in question, so it follows daylight saving and the process's TZ.
 */
#include "base/instant.h"

#include <time.h>

namespace hopgate::base {

// Counts years from March, so that a leap day falls at the end of the year, and groups them in
// 400-year eras of 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080; 4 * 146097 + 135080 is 719468, which the final subtraction brings to 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, doe is 146096 and
  // the sum is 146096 - 100 + 4 - 1 = 145999, giving year 399; without the last term it would give
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

namespace {

// Falls back to 0, the UTC offset, when the time cannot be converted.
int32_t LocalOffset(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

void Append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Rounds towards negative infinity, where plain division rounds towards zero. One second before
// 1970 gives day -1 and second 86399, so the time of day never goes negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Instant Instant::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), Zone::kLocal);
}

Instant Instant::FromUnix(int64_t unix_sec, int32_t nsec, Zone zone, int32_t fixed_offset_sec) {
  Instant t;
  t.sec_ = unix_sec;
  t.nsec_ = nsec;
  t.zone_ = zone;
  t.fixed_offset_ = zone == Zone::kFixed ? fixed_offset_sec : 0;
  return t;
}

int32_t Instant::Offset() const {
  switch (zone_) {
    case Zone::kUTC: return 0;
    case Zone::kFixed: return fixed_offset_;
    case Zone::kLocal: return LocalOffset(sec_);
  }
  return 0;
}

void Instant::AppendRFC3339(std::string& out) const {
  const int32_t off = Offset();
  const int64_t local = sec_ + off;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  if (y < 1000) {
    out.append(y < 10 ? "000" : y < 100 ? "00" : "0");
  }
  out.append(std::to_string(y));
  out.push_back('-');
  Append2(out, m);
  out.push_back('-');
  Append2(out, d);
  out.push_back('T');
  Append2(out, static_cast<unsigned>(secs / 3600));
  out.push_back(':');
  Append2(out, static_cast<unsigned>(secs / 60 % 60));
  out.push_back(':');
  Append2(out, static_cast<unsigned>(secs % 60));
  if (nsec_ != 0) {
    char frac[10];
    int32_t n = nsec_;
    // Fills all nine places from the right, so leading zeros are kept: 1000 ns becomes
    // "000001000", which is then trimmed to "000001".
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  // The offset alone decides this, so a local or fixed zone at offset 0 is also written with "Z".
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  int32_t a = off < 0 ? -off : off;
  out.push_back(off < 0 ? '-' : '+');
  Append2(out, static_cast<unsigned>(a / 3600));
  out.push_back(':');
  Append2(out, static_cast<unsigned>(a / 60 % 60));
}

std::string Instant::RFC3339() const {
  std::string s;
  AppendRFC3339(s);
  return s;
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<Instant> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return base::unexpected(
        MakeError(Errc::kInvalid, "parsing time \"" + std::string(s) + "\": not RFC 3339"));
  };
  int year, mon, day, hh, mm, ss;
  // The order matters: the length check comes before the direct indexing. 20 is the length of the
  // shortest accepted form, with "Z" and no fraction.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mon) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hh) ||
      s[13] != ':' || !Digits(s, 14, 2, mm) || s[16] != ':' || !Digits(s, 17, 2, ss)) {
    return bad();
  }
  if (mon < 1 || mon > 12 || day < 1 || hh > 23 || mm > 59 || ss > 59) return bad();
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[mon - 1] + (mon == 2 && leap ? 1 : 0)) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts 100000000 ns, so ".5" gives 500000000. After nine digits scale is
      // 0, and further digits are accepted but dropped without rounding.
      if (scale > 0) nsec += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int32_t off = 0;
  bool utc = false;
  if (s[pos] == 'Z') {
    utc = true;
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The fields are local clock time, so the offset is subtracted to reach UTC: 12:00 at +02:00 is
  // 10:00 UTC.
  const int64_t unix = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) *
                           86400 +
                       hh * 3600 + mm * 60 + ss - off;
  if (utc) return Instant::FromUnix(unix, nsec, Instant::Zone::kUTC);
  // Only a literal "Z" gives kUTC; "+00:00" gives kLocal where the local offset is 0, and kFixed
  // elsewhere.
  if (LocalOffset(unix) == off) return Instant::FromUnix(unix, nsec, Instant::Zone::kLocal);
  return Instant::FromUnix(unix, nsec, Instant::Zone::kFixed, off);
}

}  // namespace hopgate::base

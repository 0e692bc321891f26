#pragma once
// base: Instant, a point in time with nanosecond resolution and the zone it is held in, and its
// RFC 3339 text form. The zone matters only for writing: instants compare by the time they name.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hopgate::base {

class Instant {
 public:
  enum class Zone : uint8_t {
    kUTC,    // held in UTC itself
    kLocal,  // held in the process's local time zone (TZ, else /etc/localtime, else UTC)
    kFixed,  // held in a zone of a fixed offset
  };

  // The zero instant: 0001-01-01T00:00:00 UTC.
  Instant() = default;
  // The current wall-clock time, held in the local zone.
  static Instant Now();
  // The instant `unix_sec` + `nsec` (0..999999999) seconds after 1970-01-01T00:00:00 UTC.
  static Instant FromUnix(int64_t unix_sec, int32_t nsec, Zone zone = Zone::kLocal,
                          int32_t fixed_offset_sec = 0);

  int64_t Unix() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  Zone zone() const { return zone_; }
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  // The zone's offset from UTC at this instant, in seconds east.
  int32_t Offset() const;
  // The same instant held in another zone.
  Instant In(Zone zone, int32_t fixed_offset_sec = 0) const {
    return FromUnix(sec_, nsec_, zone, fixed_offset_sec);
  }

  // Appends the RFC 3339 text in the instant's own zone: date, "T", time, a fraction of up to nine
  // digits without trailing zeros (none when zero), and "Z" for an offset of 0 or ±hh:mm.
  void AppendRFC3339(std::string& out) const;
  std::string RFC3339() const;

  friend bool operator==(const Instant& a, const Instant& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t fixed_offset_ = 0;
  Zone zone_ = Zone::kUTC;
};

// Parses an RFC 3339 date-time (YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)). "Z" gives an instant
// held in UTC; an offset equal to the local zone's at that instant gives the local zone; any other
// offset a fixed zone. Error kind kInvalid.
Result<Instant> ParseRFC3339(std::string_view s);

// Civil calendar helpers (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace hopgate::base

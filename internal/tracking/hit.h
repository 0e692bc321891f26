#pragma once
// tracking: Hit, one tracked click, and Recorder, the interface through which the HTTP front hands
// hits to the tracking buffer.
#include <cstddef>
#include <string>

#include "base/instant.h"

namespace hopgate::tracking {

struct Hit {
  std::string Code;       // the request path that matched
  std::string Mode;       // the matched entry's Tracking
  base::Instant Time;     // the instant of the redirect, held in the local zone
  std::string IP;         // client address text; empty when unknown
  std::string UserAgent;  // first User-Agent value; empty when absent
  std::string Referrer;   // first Referer value; empty when absent
  std::string Country;    // two-letter country code from a trusted edge's header; empty when none

  friend bool operator==(const Hit&, const Hit&) = default;
};

// Why a redirect that would have been recorded was left out as no person's click.
enum class SkipReason {
  kAgent,    // a User-Agent that marks a program
  kHead,     // a HEAD request
  kNoAgent,  // no User-Agent, or an empty one
};
inline constexpr size_t kSkipReasons = 3;

// Receives tracked hits. Record and Skipped are called from many request threads at once and must
// not block on input or output.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Record(Hit hit) = 0;
  // A redirect of a tracked code was not recorded, for `why`. Counting it is up to the recorder.
  virtual void Skipped(SkipReason why) { (void)why; }
};

}  // namespace hopgate::tracking

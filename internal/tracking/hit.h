#pragma once
// tracking: Hit, one tracked click, and Recorder, the interface through which the HTTP front hands
// hits to the tracking buffer.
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
  std::string Country;    // always empty in this service

  friend bool operator==(const Hit&, const Hit&) = default;
};

// Receives tracked hits. Record is called from many request threads at once and must not block on
// input or output.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Record(Hit hit) = 0;
};

}  // namespace hopgate::tracking

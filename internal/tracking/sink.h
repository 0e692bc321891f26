#pragma once
// tracking: the two destinations of collected clicks, as the buffer sees them: Sink (the database
// store) and Spooler (the local file for events the store refused). Small on purpose, so that the
// store and the spool implement them without depending on the buffer.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "tracking/hit.h"

namespace hopgate::tracking {

// Redirects per code since the last flush.
using Counters = std::unordered_map<std::string, int64_t>;

// Where collected clicks go. Implementations are called without the buffer's lock held and may
// block on the network; they honour `stop` (cancellation and deadline).
class Sink {
 public:
  virtual ~Sink() = default;
  // Adds each count to the code's stored daily counter. An empty table needs no request.
  [[nodiscard]] virtual base::Result<void> FlushCounters(const base::Stop& stop,
                                                         const Counters& counters) = 0;
  // Stores each event.
  [[nodiscard]] virtual base::Result<void> InsertEvents(const base::Stop& stop,
                                                        const std::vector<Hit>& events) = 0;
};

// What became of a hit handed to Spooler::Append. A drop is a refusal, not an error.
enum class [[nodiscard]] Appended {
  kWritten,  // the hit is kept
  kDropped,  // the hit is lost
};

// Keeps an event that the sink refused, to be written later.
class Spooler {
 public:
  virtual ~Spooler() = default;
  virtual Appended Append(const Hit& hit) = 0;
};

}  // namespace hopgate::tracking

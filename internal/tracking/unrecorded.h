#pragma once
// tracking: the recorder of a service without a database (degraded mode). Nothing is kept; the
// clicks it is handed are counted, so that operators see what the degraded mode costs them.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tracking/hit.h"

namespace hopgate::tracking {

// Thread-safe: Record takes no lock and adds to a counter of the calling thread's own shard.
class Unrecorded final : public Recorder {
 public:
  // Counts the hit and lets it go.
  void Record(Hit hit) override;
  // Hits counted so far.
  int64_t Count() const;

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::atomic<int64_t> n{0};
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace hopgate::tracking

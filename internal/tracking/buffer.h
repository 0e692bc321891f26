#pragma once
// tracking: the in-memory collection of tracked clicks between writes to the database. It hands
// them to a Sink and, for events the sink refused, to a Spooler (both in tracking/sink.h).
//
// Thread-safety: Buffer::Record and Buffer::Flush may be called from any number of threads at
// once, two flushes included. The buffer's locks are held only to count, append, swap the
// collection out and add counts back; none is held across a Sink or Spooler call.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/instant.h"
#include "base/stop.h"
#include "tracking/hit.h"
#include "tracking/sink.h"

namespace hopgate::tracking {

class Buffer final : public Recorder {
 public:
  // REQUIRES: `sink` (and `spooler` when not null) outlive the buffer.
  Buffer(Sink& sink, Spooler* spooler);

  // Counts the hit under its Code unless Mode is exactly "none"; keeps the whole hit as an event
  // when Mode is exactly "full". Comparisons are case-sensitive: "Full" is counted, not kept.
  void Record(Hit hit) override;
  // Counts a redirect left out for `why`. Never blocks: no lock, one shard-local addition.
  void Skipped(SkipReason why) override;

  // Takes out everything recorded so far and starts a new collection. Events go first to
  // Sink::InsertEvents; when that fails they are handed to the spooler one by one in recorded order
  // (without a spooler they are lost), and that failure is neither returned nor logged. Counters
  // then go to Sink::FlushCounters, even when empty. When that fails the taken counts are added
  // back to whatever was recorded meanwhile and its error is returned unchanged.
  [[nodiscard]] base::Result<void> Flush(const base::Stop& stop);

  // Takes out every count not yet written (events stay). For a stop that could not write them.
  Counters TakeCounters();
  // Adds counts to those held, as if they had been recorded (counts a previous run could not
  // write). Codes with a count below one are ignored.
  void AddCounters(Counters counts);

  // What waits to be written: clicks counted (all modes but "none") and events kept ("full").
  // Counted clicks include those a failed flush added back; a flush under way has already taken
  // what it writes. Reading takes no lock and never waits on a request or a flush.
  struct Backlog {
    int64_t counts = 0;
    int64_t events = 0;
  };
  Backlog Pending() const;

  // Redirects left out since the buffer was made, by SkipReason. Only grows; never flushed.
  std::array<uint64_t, kSkipReasons> Skips() const;

 private:
  Sink& sink_;
  Spooler* const sp_;

  // A kept event: its instant, and its texts back to back in one of the buffer's text chunks.
  // Events are stored this way rather than as Hits so that the request threads free the Hit's
  // strings themselves (cheap, thread-local) instead of the flushing thread (a free across threads
  // takes the allocating thread's arena lock), and append without a heap allocation per event.
  struct Event {
    const char* text;
    base::Instant time;
    uint32_t len[6];  // Code, Mode, IP, UserAgent, Referrer, Country
  };
  // Events live in fixed blocks, so that adding one under the lock never moves the ones before it
  // (a growing array would copy every event so far while request threads wait).
  static constexpr size_t kEventBlock = 1024;
  static constexpr size_t kChunk = 64 * 1024;
  // Storage of a collection: event blocks and text chunks of kChunk bytes. A flush hands the
  // storage of the collection it took back for the next one to fill, so that recording reuses
  // memory that is already mapped instead of faulting in fresh pages for every event.
  struct Storage {
    std::vector<std::unique_ptr<Event[]>> blocks;
    std::vector<std::unique_ptr<char[]>> chunks;
  };
  struct Events {
    Storage store;
    size_t count = 0;
    std::vector<std::unique_ptr<char[]>> oversize;  // one text set longer than kChunk each
    char* cur = nullptr;  // free space at the end of the last chunk: [cur, cur + left)
    size_t left = 0;
    // Takes blocks and chunks from `spare` before allocating.
    void Add(const Hit& hit, Storage& spare);
    const Event& at(size_t i) const { return store.blocks[i / kEventBlock][i % kEventBlock]; }
  };
  static std::vector<Hit> toHits(const Events& events);

  // Counters are split into shards, each thread counting into its own, so that request threads
  // do not take turns on one lock for the common "counter" hit. A count is exact whichever shard
  // holds it; a flush takes every shard's table and adds them up.
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    Counters counters;  // guarded by mu
    // The sum of the counters' values: written only under mu, read without it by Pending.
    std::atomic<int64_t> total{0};
    // Redirects left out, by SkipReason; shared by the threads that share the shard.
    std::array<std::atomic<uint64_t>, kSkipReasons> skipped{};
  };
  Shard& myShard();
  Shard shards_[kShards];

  // State below is protected by mu_: the events keep one order across all threads.
  std::mutex mu_;
  Events events_;
  Storage spare_;  // what the collection may take before allocating
  // events_.count: written only under mu_, read without it by Pending.
  std::atomic<int64_t> event_count_{0};
};

// A buffer with an empty collection; it hands all events of a flush to one InsertEvents call.
// `spooler` may be null.
std::unique_ptr<Buffer> NewBuffer(Sink& sink, Spooler* spooler);

}  // namespace hopgate::tracking

// Record on the request path: every tracked redirect calls it, from every I/O thread at once.
// Run with 1 and 2 threads; items_per_second is the total over all threads (wall clock).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tracking/buffer.h"

namespace {

using hopgate::tracking::Buffer;
using hopgate::tracking::Counters;
using hopgate::tracking::Hit;

class NullSink : public hopgate::tracking::Sink {
 public:
  hopgate::base::Result<void> FlushCounters(const hopgate::base::Stop&, const Counters&) override {
    return {};
  }
  hopgate::base::Result<void> InsertEvents(const hopgate::base::Stop&,
                                           const std::vector<Hit>&) override {
    return {};
  }
};

NullSink sink;
std::unique_ptr<Buffer> buffer;
std::vector<std::string> codes;

void Setup(const benchmark::State&) {
  buffer = hopgate::tracking::NewBuffer(sink, nullptr, 500);
  codes.clear();
  for (int i = 0; i < 1000; ++i) codes.push_back("/c" + std::to_string(i));
}
void Teardown(const benchmark::State&) { buffer.reset(); }

// The hit a request handler builds: short code and mode, a typical user agent and referrer.
Hit MakeHit(const std::string& code, const char* mode) {
  Hit h;
  h.Code = code;
  h.Mode = mode;
  h.Time = hopgate::base::Instant::FromUnix(1777629600, 0);
  h.IP = "203.0.113.7";
  h.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)";
  h.Referrer = "https://example.com/page";
  return h;
}

void RecordCounter(benchmark::State& state) {
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    buffer->Record(MakeHit(codes[i++ % codes.size()], "counter"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RecordCounter)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(2)->UseRealTime();

// Full tracking keeps every hit; a flush every 64k records per thread keeps memory flat, as the
// flush loop does, and its cost is part of the figure.
void RecordFull(benchmark::State& state) {
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  const auto stop = hopgate::base::Stop::NewRoot();
  for (auto _ : state) {
    buffer->Record(MakeHit(codes[i++ % codes.size()], "full"));
    if ((i & 0xFFFF) == 0) benchmark::DoNotOptimize(buffer->Flush(stop));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RecordFull)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(2)->UseRealTime();

// The cost of building the hit alone, to tell it apart from Record's own.
void MakeHitOnly(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    Hit h = MakeHit(codes[i++ % codes.size()], "counter");
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MakeHitOnly)->Setup(Setup)->Teardown(Teardown);

}  // namespace

BENCHMARK_MAIN();

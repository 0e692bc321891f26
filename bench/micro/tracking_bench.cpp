// Record on the request path: every tracked redirect calls it, from every I/O thread at once.
// Run with 1 and 2 threads; items_per_second is the total over all threads (wall clock).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
std::optional<hopgate::base::Stop> stop;
std::thread flusher;

// As in the service, a thread of its own flushes the buffer on a period (here 20 ms, to keep the
// memory of full tracking flat), so its cost competes for the cores but is not Record's.
void Setup(const benchmark::State&) {
  buffer = hopgate::tracking::NewBuffer(sink, nullptr);
  codes.clear();
  for (int i = 0; i < 1000; ++i) codes.push_back("/c" + std::to_string(i));
  stop = hopgate::base::Stop::NewRoot();
  flusher = std::thread([s = *stop] {
    while (!s.WaitFor(std::chrono::milliseconds(20))) (void)buffer->Flush(s);
  });
}
void Teardown(const benchmark::State&) {
  stop->Cancel();
  flusher.join();
  buffer.reset();
}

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

// Full tracking keeps every hit as an event.
void RecordFull(benchmark::State& state) {
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    buffer->Record(MakeHit(codes[i++ % codes.size()], "full"));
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

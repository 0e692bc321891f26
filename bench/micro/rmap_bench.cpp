// One change to a map of N codes (N = the benchmark's argument: 1,000,000 or 10,000,000): a Patch
// on the published map, the new map published through a Holder and the replaced one reclaimed, as
// a reload pass does. Counters: us_per_change (wall time), rss_growth_MiB (resident memory after
// the changes minus before: what a stream of changes leaves behind), map_MiB (Map::MemoryBytes).
// Also a lookup in the same map, the request path's cost.
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "rmap/rmap.h"

namespace {

using hopgate::rmap::Entry;
using hopgate::rmap::Holder;
using hopgate::rmap::Map;
using hopgate::rmap::Patch;

double RssMiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  return static_cast<double>(rss) * 4096 / (1 << 20);
}

std::shared_ptr<const Map> Build(size_t n) {
  Map m;
  m.Reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string code = "/c" + std::to_string(i);
    const std::string target = "https://www.example.com/landing/page-" + std::to_string(i) + "?utm_source=bench";
    m.Put(code, {target, std::nullopt, "", "counter"});
  }
  m.Finish();
  m.Version = 1;
  return std::make_shared<const Map>(std::move(m));
}

void BM_OneChange(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Holder h;
  h.Store(Build(n));
  h.Reclaim();
  uint64_t k = 0;
  const double before = RssMiB();
  for (auto _ : state) {
    const std::shared_ptr<const Map> held = h.Current();
    Patch p(held.get(), Patch::Rows::kChanges, 1024);
    const std::string code = "/c" + std::to_string((k * 2654435761u) % n);
    const std::string target = "https://example.com/changed-" + std::to_string(k++);
    p.Put(code, {target, std::nullopt, "", "full"});
    Map next = p.Finish(nullptr);
    next.Version = held->Version + 1;
    h.StoreIfNewer(std::make_shared<const Map>(std::move(next)));
    h.Reclaim();
  }
  state.counters["us_per_change"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["rss_growth_MiB"] = RssMiB() - before;
  state.counters["map_MiB"] = static_cast<double>(h.Current()->MemoryBytes()) / (1 << 20);
}
BENCHMARK(BM_OneChange)->Arg(1000000)->Arg(10000000)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_Find(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::shared_ptr<const Map> m = Build(n);
  uint64_t k = 0;
  for (auto _ : state) {
    const std::string code = "/c" + std::to_string((k++ * 2654435761u) % n);
    benchmark::DoNotOptimize(m->Find(code));
  }
}
BENCHMARK(BM_Find)->Arg(1000000)->Arg(10000000);

}  // namespace

BENCHMARK_MAIN();

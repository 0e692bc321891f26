// The redirect map against its flat peer (flat_map_peer.h, the map as it was before it became
// persistent), at N codes (the benchmark's argument: 100,000, 1,000,000 or 10,000,000), both
// holding the same entries:
//   Find/<Map|Peer>/N           lookups of existing codes in random order (what requests do);
//   FindTableOrder/<Map|Peer>/N lookups in the order the codes were inserted;
//   FindMiss/<Map|Peer>/N       lookups of codes that are not there (404s);
//   FullPass/<Map|Peer>/N       the map's part of a full pass over an unchanged table, per row: a
//                               Patch over the held map for Map, a fresh pre-sized map for Peer;
//   FullPassMapAhead/N          FullPass/Map as the store runs it: every Patch::kBurst Puts a
//                               Prefetch of the kBurst rows that start 2 * kBurst rows on;
//   FullPassMapInOrder/N        FullPassMapAhead on a base that a whole-table pass over the same
//                               rows made, so that the rows come in that pass's order (the
//                               store's case: each pass on the map the pass before made);
//   OneChange/Map/N             one change: a Patch on the published map, the new map published
//                               through a Holder and the replaced one reclaimed, as a reload pass
//                               does. Counters: us_per_change, rss_growth_MiB (resident memory
//                               after the changes minus before: what a stream of changes leaves).
// Counter map_MiB: the map's own figure (MemoryBytes). Run with --benchmark_filter to pick.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "flat_map_peer.h"
#include "rmap/rmap.h"

namespace {

using hopgate::bench::FlatMapPeer;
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

std::string Code(size_t i) { return "/c" + std::to_string(i); }
std::string Target(size_t i) {
  return "https://www.example.com/landing/page-" + std::to_string(i) + "?utm_source=bench";
}

// Calls f(code, entry) for the N rows of the table, in table order.
template <class F>
void Rows(size_t n, F&& f) {
  for (size_t i = 0; i < n; ++i) {
    const std::string code = Code(i);
    const std::string target = Target(i);
    f(code, Entry{target, std::nullopt, "", "counter"});
  }
}

// Keys to look up, back to back in one buffer so that reading them costs the same for both maps.
class Keys {
 public:
  // `order`: 0 random codes of the table, 1 the table's codes in order, 2 codes it lacks.
  Keys(size_t n, int order) {
    const size_t count = std::min<size_t>(n, size_t{1} << 20);
    std::mt19937_64 rng(42);
    for (size_t k = 0; k < count; ++k) {
      const size_t i = order == 1 ? k : rng() % n;
      const std::string c = order == 2 ? "/m" + std::to_string(i) : Code(i);
      at_.push_back(buf_.size());
      buf_ += c;
    }
    at_.push_back(buf_.size());
  }
  size_t size() const { return at_.size() - 1; }
  std::string_view operator[](size_t k) const { return {buf_.data() + at_[k], at_[k + 1] - at_[k]}; }

 private:
  std::string buf_;
  std::vector<size_t> at_;
};

// The map of N codes, built once per size and kind (the last one is kept).
template <class M>
const M& Built(size_t n) {
  static std::unique_ptr<M> m;
  static size_t built = 0;
  if (!m || built != n) {
    m.reset();
    m = std::make_unique<M>();
    m->Reserve(n);
    Rows(n, [&](const std::string& code, const Entry& e) { m->Put(code, e); });
    if constexpr (std::is_same_v<M, Map>) {
      m->Finish();
      m->Version = 1;
    }
    built = n;
  }
  return *m;
}

template <class M>
void LookUp(benchmark::State& state, int order) {
  const auto n = static_cast<size_t>(state.range(0));
  const M& m = Built<M>(n);
  const Keys keys(n, order);
  size_t k = 0, found = 0;
  for (auto _ : state) {
    const auto e = m.Find(keys[k]);
    found += e.has_value();
    benchmark::DoNotOptimize(e);
    if (++k == keys.size()) k = 0;
  }
  if (found != (order == 2 ? 0 : static_cast<size_t>(state.iterations()))) state.SkipWithError("wrong lookups");
  state.counters["map_MiB"] = static_cast<double>(m.MemoryBytes()) / (1 << 20);
}

template <class M>
void BM_Find(benchmark::State& state) { LookUp<M>(state, 0); }
template <class M>
void BM_FindTableOrder(benchmark::State& state) { LookUp<M>(state, 1); }
template <class M>
void BM_FindMiss(benchmark::State& state) { LookUp<M>(state, 2); }

#define HG_SIZES ->Arg(100000)->Arg(1000000)->Arg(10000000)

double ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Map and peer side by side: rounds of a block of lookups in each, in turn (which goes first
// alternates), timed in this thread's CPU time so that being preempted does not count. Whatever
// else the machine does hits both alike; the counters are the medians of the rounds' ns per
// lookup and of each round's ratio Map/Peer.
void BM_FindSideBySide(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const int order = static_cast<int>(state.range(1));
  Map m;
  FlatMapPeer peer;
  m.Reserve(n);
  peer.Reserve(n);
  Rows(n, [&](const std::string& code, const Entry& e) {
    m.Put(code, e);
    peer.Put(code, e);
  });
  m.Finish();
  const Keys keys(n, order);
  constexpr size_t kBlock = 100000;
  std::vector<double> mine, theirs, ratio;
  size_t k = 0, found = 0;
  auto block = [&](auto& map) {
    const double t0 = ThreadCpuNs();
    for (size_t j = 0; j < kBlock; ++j) {
      const auto e = map.Find(keys[k]);
      found += e.has_value();
      benchmark::DoNotOptimize(e);
      if (++k == keys.size()) k = 0;
    }
    return (ThreadCpuNs() - t0) / kBlock;
  };
  for (auto _ : state) {
    const bool map_first = state.iterations() % 2 == 0;
    const size_t k0 = k;
    const double a = map_first ? block(m) : block(peer);
    k = k0;  // the same keys for both
    const double b = map_first ? block(peer) : block(m);
    mine.push_back(map_first ? a : b);
    theirs.push_back(map_first ? b : a);
    ratio.push_back(mine.back() / theirs.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  if (found != (order == 2 ? 0 : 2 * kBlock * state.iterations())) state.SkipWithError("wrong lookups");
  state.counters["map_ns"] = median(mine);
  state.counters["peer_ns"] = median(theirs);
  state.counters["map/peer"] = median(ratio);
  state.counters["map_MiB"] = static_cast<double>(m.MemoryBytes()) / (1 << 20);
  state.counters["peer_MiB"] = static_cast<double>(peer.MemoryBytes()) / (1 << 20);
}
// Second argument: 0 random hits, 1 hits in table order, 2 misses.
BENCHMARK(BM_FindSideBySide)->ArgsProduct({{100000, 1000000, 10000000}, {0, 1, 2}})->Iterations(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Find, Map) HG_SIZES;
BENCHMARK_TEMPLATE(BM_Find, FlatMapPeer) HG_SIZES;
BENCHMARK_TEMPLATE(BM_FindTableOrder, Map) HG_SIZES;
BENCHMARK_TEMPLATE(BM_FindTableOrder, FlatMapPeer) HG_SIZES;
BENCHMARK_TEMPLATE(BM_FindMiss, Map) HG_SIZES;
BENCHMARK_TEMPLATE(BM_FindMiss, FlatMapPeer) HG_SIZES;

// The rows of a table, read once, so that a pass measures the map and not the making of strings.
struct Table {
  explicit Table(size_t n) {
    Rows(n, [&](const std::string& code, const Entry&) { codes.push_back(code); });
    for (size_t i = 0; i < n; ++i) targets.push_back(Target(i));
  }
  std::vector<std::string> codes, targets;
};

// Nanoseconds per row of the passes timed.
void PerRow(benchmark::State& state, std::chrono::steady_clock::duration took, size_t n) {
  state.counters["ns_per_row"] = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()) /
                                 static_cast<double>(state.iterations() * n);
}

// With `ahead`, the Puts come with Prefetch bursts, as the store makes them. With `in_order`, the
// base is the product of a whole-table pass over the same rows.
void FullPassMap(benchmark::State& state, bool ahead, bool in_order = false) {
  const auto n = static_cast<size_t>(state.range(0));
  const Table t(n);
  Map made;
  if (in_order) {
    Patch first(nullptr, Patch::Rows::kWholeTable, 0, n);
    for (size_t i = 0; i < n; ++i) first.Put(t.codes[i], {t.targets[i], std::nullopt, "", "counter"});
    made = first.Finish(nullptr);
  }
  const Map* base = in_order ? &made : &Built<Map>(n);
  constexpr size_t kBurst = Patch::kBurst;
  std::chrono::steady_clock::duration took{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Patch p(base, Patch::Rows::kWholeTable, 1024);
    for (size_t i = 0; i < n; ++i) {
      if (ahead && i % kBurst == 0 && i + 3 * kBurst <= n) {
        std::string_view codes[kBurst];
        for (size_t k = 0; k < kBurst; ++k) codes[k] = t.codes[i + 2 * kBurst + k];
        p.Prefetch(codes);
      }
      p.Put(t.codes[i], {t.targets[i], std::nullopt, "", "counter"});
    }
    hopgate::rmap::Delta d;
    Map next = p.Finish(&d);
    took += std::chrono::steady_clock::now() - start;
    if (next.size() != n || !d.codes.empty()) state.SkipWithError("the pass changed the map");
    if (in_order) made = std::move(next);  // a pass follows an order once: the next follows this one's
  }
  PerRow(state, took, n);
}
void BM_FullPassMap(benchmark::State& state) { FullPassMap(state, false); }
void BM_FullPassMapAhead(benchmark::State& state) { FullPassMap(state, true); }
void BM_FullPassMapInOrder(benchmark::State& state) { FullPassMap(state, true, true); }

void BM_FullPassPeer(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const Table t(n);
  std::chrono::steady_clock::duration took{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      FlatMapPeer m;
      m.Reserve(n);
      for (size_t i = 0; i < n; ++i) m.Put(t.codes[i], {t.targets[i], std::nullopt, "", "counter"});
      benchmark::DoNotOptimize(m);
    }
    took += std::chrono::steady_clock::now() - start;
  }
  PerRow(state, took, n);
}
BENCHMARK(BM_FullPassMapAhead) HG_SIZES->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FullPassMapInOrder) HG_SIZES->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FullPassMap) HG_SIZES->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FullPassPeer) HG_SIZES->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OneChange(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Holder h;
  {
    auto m = std::make_shared<Map>();
    m->Reserve(n);
    Rows(n, [&](const std::string& code, const Entry& e) { m->Put(code, e); });
    m->Finish();
    m->Version = 1;
    h.Store(std::move(m));
  }
  uint64_t k = 0;
  const double before = RssMiB();
  for (auto _ : state) {
    const std::shared_ptr<const Map> held = h.Current();
    Patch p(held.get(), Patch::Rows::kChanges, 1024);
    const std::string code = Code((k * 2654435761u) % n);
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

}  // namespace

BENCHMARK_MAIN();

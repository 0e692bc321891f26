// Snapshot Write and Load of a 1,000,000-entry map against the floor of reading the same file with
// one read(2). Files live on tmpfs (/dev/shm), where fsync returns at once, so Write is measured
// without fsync's wait. Counters: peak_MiB is the rise of the process's peak RSS during one
// iteration; map_MiB is Map::MemoryBytes(); text_MiB the bytes of the map's texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "snapshot/codec.h"
#include "snapshot/snapshot.h"

namespace {

using hopgate::base::Instant;
using hopgate::rmap::Entry;
using hopgate::rmap::Map;
namespace snapshot = hopgate::snapshot;

constexpr size_t kEntries = 1000000;

std::string Dir() {
  struct stat st;
  return stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp";
}
const std::string& FilePath() {
  static const std::string p = Dir() + "/snapshot_bench." + std::to_string(getpid()) + ".snap";
  return p;
}

size_t texts = 0;

// Codes of ~10 bytes, targets of ~50, one in ten with an expiry (held in the local zone, as read
// from the database) and one in ten with a fallback.
const Map& BigMap() {
  static const Map* m = [] {
    auto* map = new Map;
    map->Version = 123456;
    map->Reserve(kEntries);
    static const char kAlpha[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static const char* kTracking[] = {"none", "counter", "full"};
    uint64_t x = 88172645463325252ull;
    auto rnd = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    std::string code, target;
    for (size_t i = 0; i < kEntries; ++i) {
      code.assign(1, '/');
      for (int k = 0; k < 9; ++k) code.push_back(kAlpha[rnd() % 62]);
      target = "https://www.example.com/campaigns/2026/";
      for (int k = 0; k < 11; ++k) target.push_back(kAlpha[rnd() % 62]);
      Entry e{target, std::nullopt, "", kTracking[i % 3]};
      if (i % 10 == 3) e.ExpiresAt = Instant::FromUnix(1893456000 + static_cast<int64_t>(i), 0);
      if (i % 10 == 7) e.Fallback = "https://www.example.com/expired";
      map->Put(code, e);
      texts += code.size() + target.size() + e.Fallback.size() + e.Tracking.size();
    }
    return map;
  }();
  return *m;
}

void EnsureFile() {
  static bool done = [] {
    auto w = snapshot::Write(FilePath(), BigMap());
    if (!w) {
      std::fprintf(stderr, "write: %s\n", w.error().text.c_str());
      std::abort();
    }
    return true;
  }();
  (void)done;
}

long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
// Lets the peak RSS start again from the current RSS.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void Counters(benchmark::State& state, long before_kib, long peak_kib, size_t bytes) {
  state.counters["peak_MiB"] = static_cast<double>(peak_kib - before_kib) / 1024;
  state.counters["map_MiB"] = static_cast<double>(BigMap().MemoryBytes()) / (1 << 20);
  state.counters["text_MiB"] = static_cast<double>(texts) / (1 << 20);
  state.counters["map_B_per_entry_over_text"] =
      static_cast<double>(BigMap().MemoryBytes() - texts) / kEntries;
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

size_t FileSize() {
  struct stat st;
  return stat(FilePath().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// The floor: open, size and one read(2) of the whole file into fresh memory.
void BM_ReadFloor(benchmark::State& state) {
  EnsureFile();
  const size_t size = FileSize();
  for (auto _ : state) {
    const int fd = open(FilePath().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    auto buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(st.st_size));
    benchmark::DoNotOptimize(read(fd, buf.get(), static_cast<size_t>(st.st_size)));
    close(fd);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Load(benchmark::State& state) {
  EnsureFile();
  long before = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ResetPeak();
    before = PeakKiB();
    state.ResumeTiming();
    auto m = snapshot::Load(FilePath());
    if (!m || m->size() != kEntries) state.SkipWithError("load failed");
    state.PauseTiming();
    peak = PeakKiB();
    if (m && state.iterations() == 0) {
      state.counters["loaded_map_MiB"] = static_cast<double>(m->MemoryBytes()) / (1 << 20);
    }
    { auto drop = std::move(m); }  // freed outside the timing
    state.ResumeTiming();
  }
  Counters(state, before, peak, FileSize());
}

void BM_EncodeValue(benchmark::State& state) {
  const Map& m = BigMap();
  size_t bytes = 0;
  for (auto _ : state) {
    auto v = snapshot::EncodeValue(m);
    bytes = v ? v->size() : 0;
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The whole Write on tmpfs: directory check, temporary file, encode, five writes, fsync (free on
// tmpfs), close, rename.
void BM_Write(benchmark::State& state) {
  const Map& m = BigMap();
  EnsureFile();
  long before = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ResetPeak();
    before = PeakKiB();
    state.ResumeTiming();
    if (!snapshot::Write(FilePath(), m)) state.SkipWithError("write failed");
    state.PauseTiming();
    peak = PeakKiB();
    state.ResumeTiming();
  }
  Counters(state, before, peak, FileSize());
}

BENCHMARK(BM_ReadFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeValue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BigMap();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(FilePath().c_str());
  return 0;
}

// Store throughput against a real server, side by side with psql doing the same work by COPY.
//   HOPGATE_BENCH_PG_URI=postgres://... build/<release>/internal/store/store_bench
// The database "hg_bench" is created on that server (kept between runs) and filled with
// 1,000,000 redirections on first use.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "store/store.h"

namespace hopgate::store {
namespace {

constexpr int kRows = 1000000;
constexpr int kEvents = 10000;
const char* kLoadCopy =
    "COPY (SELECT code, target_url, expires_at, coalesce(fallback_url,''), tracking FROM redirections) TO STDOUT";

base::Stop benchStop() { return base::Stop::NewRoot().WithTimeout(std::chrono::minutes(10)); }

std::string serverURI() {
  const char* env = std::getenv("HOPGATE_BENCH_PG_URI");
  return env != nullptr ? env : "";
}

std::string benchURI() {
  std::string base = serverURI();
  const size_t auth = base.find("://") + 3;
  size_t path = base.find('/', auth);
  const size_t query = base.find('?', auth);
  std::string out = base.substr(0, path == std::string::npos ? query : path) + "/hg_bench";
  if (query != std::string::npos) out += base.substr(query);
  return out;
}

// The store on the bench database, schema applied and table filled once per process.
Store* benchStore(benchmark::State& state) {
  static std::unique_ptr<Store> store;
  static bool tried = false;
  if (tried) {
    if (!store) state.SkipWithError("setup failed");
    return store.get();
  }
  tried = true;
  if (serverURI().empty()) {
    state.SkipWithError("HOPGATE_BENCH_PG_URI is not set");
    return nullptr;
  }
  auto admin = pg::Pool::New(benchStop(), serverURI());
  if (!admin) return nullptr;
  (void)(*admin)->Exec(benchStop(), "CREATE DATABASE hg_bench");  // fails harmlessly when it exists
  auto s = New(benchStop(), benchURI());
  if (!s || !(*s)->ApplySchema(benchStop())) {
    state.SkipWithError("cannot open the bench database");
    return nullptr;
  }
  auto& pool = (*s)->pool();
  auto count = [&]() -> int64_t {
    auto rows = pool.Query(benchStop(), "SELECT count(*) FROM redirections");
    if (!rows) return -1;
    auto more = rows->Next();
    if (!more || !*more) return -1;
    int64_t n = std::stoll(std::string(rows->Bytes(0)));
    (void)rows->Next();
    return n;
  };
  if (count() != kRows) {
    // Realistic shapes: ~12-byte codes, ~60-byte targets, a third with expiry, a fifth with fallback.
    // VACUUM cannot run inside the implicit transaction of a multi-statement query: apart.
    auto r = pool.Exec(benchStop(),
                       "TRUNCATE redirections; "
                       "INSERT INTO redirections(code, target_url, expires_at, fallback_url, tracking) "
                       "SELECT '/c' || to_hex(i * 2654435761 % 4294967296) || i, "
                       "'https://www.example.com/landing/' || md5(i::text) || '?utm=bench', "
                       "CASE WHEN i % 3 = 0 THEN now() + (i || ' seconds')::interval END, "
                       "CASE WHEN i % 5 = 0 THEN 'https://www.example.com/gone' END, "
                       "(ARRAY['none','counter','full'])[1 + i % 3] "
                       "FROM generate_series(1, " + std::to_string(kRows) + ") i");
    if (r) r = pool.Exec(benchStop(), "VACUUM ANALYZE redirections");
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      return nullptr;
    }
  }
  store = std::move(*s);
  return store.get();
}

void runPsql(benchmark::State& state, const std::string& args) {
  const std::string cmd = "psql -X -q \"" + benchURI() + "\" " + args;
  if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
}

// CPU seconds used so far by every PostgreSQL server process on this host (the bench server is
// local), from /proc.
double serverCPU() {
  double ticks = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!f || !std::getline(f, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1) != "postgres") continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    ticks += static_cast<double>(utime + stime);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process and of its finished children (psql).
double selfCPU(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Wall time and CPU time (client plus server) of one call of f.
struct Cost {
  double wall = 0, cpu = 0;
  Cost& operator+=(const Cost& o) {
    wall += o.wall;
    cpu += o.cpu;
    return *this;
  }
};
template <class F>
Cost measure(F&& f) {
  const double s0 = serverCPU(), c0 = selfCPU(RUSAGE_SELF) + selfCPU(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  const double s1 = serverCPU(), c1 = selfCPU(RUSAGE_SELF) + selfCPU(RUSAGE_CHILDREN);
  return Cost{std::chrono::duration<double>(t1 - t0).count(), (s1 - s0) + (c1 - c0)};
}

void report(benchmark::State& state, const Cost& ours, const Cost& copy) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["copy_ms"] = copy.wall * 1000 / n;
  state.counters["ratio"] = ours.wall / copy.wall;
  state.counters["cpu_ms"] = ours.cpu * 1000 / n;
  state.counters["copy_cpu_ms"] = copy.cpu * 1000 / n;
  state.counters["cpu_ratio"] = ours.cpu / copy.cpu;
}

long maxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_LoadMap(benchmark::State& state) {
  Store* s = benchStore(state);
  if (s == nullptr) return;
  size_t n = 0, bytes = 0;
  for (auto _ : state) {
    auto m = s->LoadMap(benchStop());
    if (!m) {
      state.SkipWithError(m.error().text.c_str());
      return;
    }
    n = m->size();
    bytes = m->MemoryBytes();
  }
  state.counters["rows"] = static_cast<double>(n);
  state.counters["map_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["maxrss_MiB"] = static_cast<double>(maxRSSKiB()) / 1024;
}

// A full pass over the unchanged table as the service runs it: on the held map, which the pass
// before made, so that each row is compared with the row that pass read at its place and the new
// map shares all of the held one's storage. CPU time is the client's (the thread's) alone.
void BM_FullPass(benchmark::State& state) {
  Store* s = benchStore(state);
  if (s == nullptr) return;
  auto held = s->LoadMap(benchStop());
  if (!held) {
    state.SkipWithError(held.error().text.c_str());
    return;
  }
  for (auto _ : state) {
    auto pass = s->LoadMap(benchStop(), &*held, 1024, false);
    if (!pass || pass->map.size() != held->size() || !pass->delta.codes.empty()) {
      state.SkipWithError("the pass failed or changed the map");
      return;
    }
    *held = std::move(pass->map);  // held by the next pass, as the service publishes it
  }
  state.counters["rows"] = static_cast<double>(held->size());
}

void BM_PsqlCopyOut(benchmark::State& state) {
  if (benchStore(state) == nullptr) return;
  for (auto _ : state) runPsql(state, "-c \"" + std::string(kLoadCopy) + "\" > /dev/null");
}

// LoadMap and the psql COPY alternately, so both meet the same load on a shared machine; the
// reported time is LoadMap's, "ratio" is LoadMap time over COPY time.
void BM_LoadMapVsCopy(benchmark::State& state) {
  Store* s = benchStore(state);
  if (s == nullptr) return;
  (void)s->LoadMap(benchStop());  // warm the size hint
  Cost ours, copy;
  for (auto _ : state) {
    base::Result<rmap::Map> m = base::unexpected(base::MakeError("not run"));
    const Cost a = measure([&] { m = s->LoadMap(benchStop()); });
    if (!m) {
      state.SkipWithError(m.error().text.c_str());
      return;
    }
    m = rmap::Map();  // freed outside the measurement, as a replaced map would be
    copy += measure([&] { runPsql(state, "-c \"" + std::string(kLoadCopy) + "\" > /dev/null"); });
    ours += a;
    state.SetIterationTime(a.wall);
  }
  report(state, ours, copy);
}

// psql's own start-up and connection, for reading the COPY figures net of them.
void BM_PsqlStartup(benchmark::State& state) {
  if (benchStore(state) == nullptr) return;
  for (auto _ : state) runPsql(state, "-c \"SELECT 1\" > /dev/null");
}

std::vector<tracking::Hit> events() {
  std::vector<tracking::Hit> hits;
  hits.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    hits.push_back(tracking::Hit{"/c" + std::to_string(i % 997), "full",
                                 base::Instant::FromUnix(1767225600 + i, 123456000),
                                 i % 10 == 0 ? "" : "192.0.2." + std::to_string(i % 250),
                                 "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0",
                                 i % 2 == 0 ? "" : "https://news.example.com/article/" + std::to_string(i), ""});
  }
  return hits;
}

void BM_InsertEvents(benchmark::State& state) {
  Store* s = benchStore(state);
  if (s == nullptr) return;
  const auto hits = events();
  for (auto _ : state) {
    state.PauseTiming();
    (void)s->pool().Exec(benchStop(), "TRUNCATE click_events");
    state.ResumeTiming();
    auto r = s->InsertEvents(benchStop(), hits);
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// InsertEvents and a psql COPY of the same rows alternately (see BM_LoadMapVsCopy); "ratio" is
// InsertEvents time over COPY time, psql's start-up included.
void BM_InsertEventsVsCopy(benchmark::State& state) {
  Store* s = benchStore(state);
  if (s == nullptr) return;
  const auto hits = events();
  const std::string path = "/tmp/hg_bench_events.tsv";
  {
    // The same rows in COPY's text form.
    std::ofstream f(path);
    for (const auto& h : hits) {
      f << h.Code << '\t' << h.Time.RFC3339() << '\t' << (h.IP.empty() ? "\\N" : h.IP) << '\t' << h.UserAgent
        << '\t' << h.Referrer << '\t' << "\\N" << '\n';
    }
  }
  Cost ours, copy;
  for (auto _ : state) {
    (void)s->pool().Exec(benchStop(), "TRUNCATE click_events");
    base::Result<void> r;
    const Cost a = measure([&] { r = s->InsertEvents(benchStop(), hits); });
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      break;
    }
    (void)s->pool().Exec(benchStop(), "TRUNCATE click_events");
    copy += measure([&] {
      runPsql(state, "-c \"COPY click_events(code, ts, ip, user_agent, referrer, country_code) FROM STDIN\" < " + path);
    });
    ours += a;
    state.SetIterationTime(a.wall);
  }
  std::remove(path.c_str());
  report(state, ours, copy);
  state.SetItemsProcessed(state.iterations() * kEvents);
}

BENCHMARK(BM_LoadMap)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_FullPass)->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_PsqlCopyOut)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_LoadMapVsCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_PsqlStartup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InsertEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_InsertEventsVsCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace
}  // namespace hopgate::store

BENCHMARK_MAIN();

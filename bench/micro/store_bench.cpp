// Store throughput against a real server, side by side with psql doing the same work by COPY.
//   HOPGATE_BENCH_PG_URI=postgres://... build/<release>/internal/store/store_bench
// The database "hg_bench" is created on that server (kept between runs) and filled with
// 1,000,000 redirections on first use.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto m = s->LoadMap(benchStop());
    auto t1 = std::chrono::steady_clock::now();
    if (!m) {
      state.SkipWithError(m.error().text.c_str());
      return;
    }
    m = rmap::Map();  // freed outside the timing, as a replaced map would be
    auto t2 = std::chrono::steady_clock::now();
    runPsql(state, "-c \"" + std::string(kLoadCopy) + "\" > /dev/null");
    auto t3 = std::chrono::steady_clock::now();
    const double a = std::chrono::duration<double>(t1 - t0).count();
    ours += a;
    theirs += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(a);
  }
  state.counters["copy_ms"] = theirs * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / theirs;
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
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    (void)s->pool().Exec(benchStop(), "TRUNCATE click_events");
    auto t0 = std::chrono::steady_clock::now();
    auto r = s->InsertEvents(benchStop(), hits);
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      break;
    }
    (void)s->pool().Exec(benchStop(), "TRUNCATE click_events");
    auto t2 = std::chrono::steady_clock::now();
    runPsql(state, "-c \"COPY click_events(code, ts, ip, user_agent, referrer, country_code) FROM STDIN\" < " + path);
    auto t3 = std::chrono::steady_clock::now();
    const double a = std::chrono::duration<double>(t1 - t0).count();
    ours += a;
    theirs += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(a);
  }
  std::remove(path.c_str());
  state.counters["copy_ms"] = theirs * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / theirs;
  state.SetItemsProcessed(state.iterations() * kEvents);
}

BENCHMARK(BM_LoadMap)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_PsqlCopyOut)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_LoadMapVsCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_PsqlStartup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InsertEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_InsertEventsVsCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace
}  // namespace hopgate::store

BENCHMARK_MAIN();

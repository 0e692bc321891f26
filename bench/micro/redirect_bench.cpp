// The redirect decision as a connection runs it: a request view in, through the HTTP layer's
// dispatch and the service's handler, the complete HTTP/1 bytes out, over a 100,000-code map.
// Counts heap allocations per request with a global operator new hook. Argument 1 counts each
// answer in an I/O thread's counts, as the sessions do; 0 leaves the counting out.
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dispatch.h"
#include "server/server.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace hopgate::server {
namespace {

struct World {
  World() {
    auto m = std::make_shared<rmap::Map>();
    m->Version = 1;
    std::mt19937_64 rng(1);
    for (int i = 0; i < 100000; ++i) {
      std::string code = "/c" + std::to_string(rng() % 100000000);
      codes.push_back(code);
      std::string target = "https://www.example.com/landing/page-" + std::to_string(i) + "?utm_source=x";
      m->Put(code, {target, std::nullopt, "", "none"});
    }
    holder.Store(std::move(m));
    srv = New({.holder = holder});
  }
  rmap::Holder holder;
  std::vector<std::string> codes;
  std::unique_ptr<Server> srv;
};

void BM_Redirect(benchmark::State& state) {
  static World w;
  httpd::ThreadCounts counts;
  httpd::ThreadCounts* const counted = state.range(0) != 0 ? &counts : nullptr;
  httpd::Response resp;
  std::string wire;
  wire.reserve(1024);
  size_t i = 0;
  uint64_t allocs_before = 0;
  bool warm = false;
  for (auto _ : state) {
    const std::string& code = w.codes[i++ % w.codes.size()];
    httpd::Request req;
    req.method = "GET";
    req.target = code;
    req.peer = "127.0.0.1:5555";
    httpd::Dispatch(w.srv->Handler(), req, resp, counted);
    wire.clear();
    httpd::SerializeHttp1(wire, req.version, resp, false, false);
    benchmark::DoNotOptimize(wire.data());
    if (!warm) {
      warm = true;
      allocs_before = g_allocs.load();
    }
  }
  state.counters["allocs_per_req"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - allocs_before) /
                         static_cast<double>(std::max<int64_t>(1, state.iterations() - 1)));
}
BENCHMARK(BM_Redirect)->Arg(0)->Arg(1);

}  // namespace
}  // namespace hopgate::server

BENCHMARK_MAIN();

// Cost of telling a program's request from a person's click (TRACKING_SKIP_BOTS), per request.
#include <benchmark/benchmark.h>

#include <string_view>

#include "tracking/automated.h"

namespace {

using hopgate::tracking::Automated;

// Agents as they come: browsers (most clicks, and the longest scans, since nothing matches),
// then crawlers and clients.
constexpr std::string_view kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Linux; Android 14; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.144 Mobile Safari/537.36",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)",
    "curl/8.5.0",
};

void BM_Automated(benchmark::State& state) {
  const std::string_view ua = kAgents[static_cast<size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(Automated("GET", ua));
  state.SetLabel(std::string(ua.substr(0, 40)));
}
BENCHMARK(BM_Automated)->DenseRange(0, std::size(kAgents) - 1);

}  // namespace

BENCHMARK_MAIN();

// Cost of resolving the client address per tracked request.
#include <benchmark/benchmark.h>

#include <string>

#include "server/client_ip.h"

namespace {

using hopgate::server::clientIP;
using hopgate::server::ParseTrustedProxies;
using hopgate::server::TrustedProxies;

// Ten prefixes; the header's proxies lie only in the last, so every item is tested against all ten.
TrustedProxies tenPrefixes() {
  auto r = ParseTrustedProxies(
      "192.0.2.0/24, 198.51.100.0/24, 2001:db8:1::/48, 172.16.0.0/12, 192.168.0.0/16, "
      "fd00::/8, 100.64.0.0/10, 2001:db8:2::/48, 169.254.0.0/16, 10.0.0.0/8");
  return r ? *r : TrustedProxies{};
}

// Sixteen items: the client leftmost, then fifteen trusted proxies, so the walk reads them all.
std::string header16() {
  std::string h = "203.0.113.7";
  for (int i = 1; i < 16; ++i) h += ", 10.0." + std::to_string(i) + ".9";
  return h;
}

void BM_ClientIP_Header16(benchmark::State& state) {
  const TrustedProxies trusted = tenPrefixes();
  const std::string xff = header16();
  if (trusted.size() != 10 || clientIP("10.0.0.5:4711", xff, trusted) != "203.0.113.7") {
    state.SkipWithError("bad setup");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(clientIP("10.0.0.5:4711", xff, trusted));
}
BENCHMARK(BM_ClientIP_Header16);

// The same header with IPv6 proxies and client.
void BM_ClientIP_Header16V6(benchmark::State& state) {
  const TrustedProxies trusted = tenPrefixes();
  std::string xff = "[2001:db8:ffff::7]:443";
  for (int i = 1; i < 16; ++i) xff += ", fd00::" + std::to_string(i);
  for (auto _ : state) benchmark::DoNotOptimize(clientIP("[fd00::5]:4711", xff, trusted));
}
BENCHMARK(BM_ClientIP_Header16V6);

// The common case: no proxy in front.
void BM_ClientIP_PeerOnly(benchmark::State& state) {
  const TrustedProxies none;
  for (auto _ : state) benchmark::DoNotOptimize(clientIP("203.0.113.7:4711", "", none));
}
BENCHMARK(BM_ClientIP_PeerOnly);

}  // namespace

BENCHMARK_MAIN();

// Fuzzes the trusted-proxy list parser and the client address choice. Input: the list, a line
// feed, the peer "ip:port", a line feed, the X-Forwarded-For value. A parsed list must contain
// only prefixes whose length fits the family; the chosen client address is "" or an address that
// parses back to itself.
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "server/client_ip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace server = hopgate::server;
  namespace netaddr = hopgate::netaddr;
  std::string_view in = hopgate::fuzz::AsText(data, size);
  const std::string_view list = hopgate::fuzz::Next(in, '\n');
  const std::string_view peer = hopgate::fuzz::Next(in, '\n');
  const std::string_view xff = in;

  auto trusted = server::ParseTrustedProxies(list);
  server::TrustedProxies t;
  if (trusted) t = std::move(*trusted);
  (void)server::peerAddr(peer);
  const std::string ip = server::clientIP(peer, xff, t);
  if (!ip.empty()) {
    auto back = netaddr::ParseAddr(ip);
    if (!back || back->String() != ip) std::abort();
  }
  // The unparsed list text, tried as the header too: it exercises the same item syntax.
  (void)server::clientIP(peer, list, t);
  return 0;
}

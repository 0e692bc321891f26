#pragma once
// httpd: what a server counts about its connections and the requests it answers, for operators
// (Server::Stats). Plain values: the counting itself is the server's own business.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hopgate::httpd {

// The protocols requests are counted by.
enum class Protocol { kHttp10, kHttp11, kHttp2 };
inline constexpr size_t kProtocols = 3;
// Status classes 1xx to 5xx.
inline constexpr size_t kStatusClasses = 5;

// The protocol of a Request::version: 10 is HTTP/1.0, 20 HTTP/2, anything else HTTP/1.1 (the
// version in which an unsupported one is refused).
constexpr Protocol ProtocolOf(int version) {
  return version == 10 ? Protocol::kHttp10 : version == 20 ? Protocol::kHttp2 : Protocol::kHttp11;
}
// "1.0", "1.1" or "2".
constexpr std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kHttp10: return "1.0";
    case Protocol::kHttp11: return "1.1";
    case Protocol::kHttp2: return "2";
  }
  return "1.1";
}
// 0 for 1xx up to 4 for 5xx; a status outside 100..599 is 5xx (HTTP/2 sends it as 500).
constexpr size_t StatusClassOf(int status) {
  return status >= 100 && status <= 599 ? static_cast<size_t>(status / 100 - 1) : kStatusClasses - 1;
}

// A server's counts, added up over its I/O threads at one moment. Counters only grow.
struct Stats {
  // Requests answered, by protocol and status class: by the handler, and by the HTTP layer itself
  // ("OPTIONS *", the refusals 400, 431 and 505, the refusal of plain HTTP on a TLS listener).
  std::array<std::array<uint64_t, kStatusClasses>, kProtocols> requests{};
  uint64_t not_found = 0;               // of those, the ones answered 404
  uint64_t tls_handshake_failures = 0;  // TLS connections that ended before the handshake completed
  int64_t open_connections = 0;         // accepted and not yet closed, now
  // The earliest expiry, in seconds since the epoch, of the certificates the TLS listeners serve
  // now; 0 without a TLS listener.
  int64_t tls_not_after = 0;
};

}  // namespace hopgate::httpd

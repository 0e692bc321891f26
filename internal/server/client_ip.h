#pragma once
// server: the client address of a request, taken from "X-Forwarded-For" when the connection comes
// from a trusted reverse proxy. Everything here is stateless and thread-safe; a TrustedProxies list
// is built once at start-up and only read afterwards.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netaddr/netaddr.h"

namespace hopgate::server {

// Trusted proxy prefixes in configuration order, duplicates kept; empty: no proxy is trusted.
using TrustedProxies = std::vector<netaddr::Prefix>;

// At most this many of the rightmost "X-Forwarded-For" items are examined per request.
inline constexpr size_t kMaxForwardedItems = 16;

// Parses the operator's comma-separated list of trusted proxies. White space (the Unicode set) is
// trimmed around the text and around each item; empty items are skipped, so a text of blanks and
// commas gives an empty list. An item is "address/length" (the address as written, no zone, a
// length without sign or leading zero and within the family's bits) or a bare address, taken as a
// full-length prefix; a bare IPv6 address may carry a zone, which is dropped.
// Errors: kInvalid "trusted proxy \"<item>\": not a CIDR or address" for the first bad item, the
// trimmed item quoted with C-style escapes (\xhh for bytes that are not UTF-8). One bad item
// rejects the whole text.
[[nodiscard]] base::Result<TrustedProxies> ParseTrustedProxies(std::string_view text);

// The IP address in "ip:port", "[ip]:port", "ip" or "[ip]"; the port is not examined and a zone
// ("%eth0") is ignored. An IPv4-mapped IPv6 address comes back as IPv4. nullopt when no address
// is found.
std::optional<netaddr::Addr> peerAddr(std::string_view hostport);

// Whether a lies in any prefix of trusted (same family, equal leading bits). False when empty.
bool isTrusted(const TrustedProxies& trusted, const netaddr::Addr& a);

// The client address of a request: peer is the connection's remote "ip:port" ("[v6]:port"), xff
// the first "X-Forwarded-For" header value (empty when absent). Returns the peer's address, except
// when the peer is trusted: then the rightmost address among the last kMaxForwardedItems header
// items that is not itself trusted (unusable items skipped), if any. IPv4-mapped addresses come
// back as IPv4. nullopt when the peer address cannot be parsed.
std::optional<netaddr::Addr> clientAddr(std::string_view peer, std::string_view xff, const TrustedProxies& trusted);
// The same for a peer address already parsed by peerAddr.
netaddr::Addr clientAddr(const netaddr::Addr& peer, std::string_view xff, const TrustedProxies& trusted);

// clientAddr in canonical text; "" when the peer address cannot be parsed.
std::string clientIP(std::string_view peer, std::string_view xff, const TrustedProxies& trusted);

// The network of a client address that is not IPv4-mapped, for storing it anonymised: an IPv4
// address with its last byte zeroed (its /24), an IPv6 address with all but its first 48 bits
// zeroed (its /48).
netaddr::Addr Anonymized(const netaddr::Addr& a);

}  // namespace hopgate::server

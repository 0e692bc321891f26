#include "server/client_ip.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"

namespace hopgate::server {

base::Result<TrustedProxies> ParseTrustedProxies(std::string_view text) {
  TrustedProxies out;
  text = base::TrimSpace(text);
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = base::TrimSpace(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    // An item with a "/" is a prefix or nothing: a zone may not swallow the length
    // ("fe80::1%eth0/64").
    if (item.find('/') != std::string_view::npos) {
      if (auto p = netaddr::ParsePrefix(item)) {
        out.push_back(*p);
        continue;
      }
    } else if (auto a = netaddr::ParseAddr(item, netaddr::Zone::kDrop)) {
      if (auto p = netaddr::Prefix::Make(*a, a->BitLen())) {
        out.push_back(*p);
        continue;
      }
    }
    return base::unexpected(base::MakeError(
        base::Errc::kInvalid, "trusted proxy " + base::Quote(item) + ": not a CIDR or address"));
  }
  return out;
}

std::optional<netaddr::Addr> peerAddr(std::string_view hostport) {
  const std::optional<netaddr::HostPort> hp = netaddr::SplitHostPort(hostport);
  std::string_view host = hp ? hp->host : hostport;
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  host = host.substr(0, host.find('%'));
  const auto a = netaddr::ParseAddr(host, netaddr::Zone::kReject);
  if (!a) return std::nullopt;
  // Dual-stack sockets report IPv4 clients as ::ffff:a.b.c.d; they are IPv4 clients.
  return a->Unmap();
}

bool isTrusted(const TrustedProxies& trusted, const netaddr::Addr& a) {
  return std::any_of(trusted.begin(), trusted.end(),
                     [&](const netaddr::Prefix& p) { return p.Contains(a); });
}

std::optional<netaddr::Addr> clientAddr(std::string_view peer, std::string_view xff, const TrustedProxies& trusted) {
  const auto p = peerAddr(peer);
  if (!p) return std::nullopt;
  return clientAddr(*p, xff, trusted);
}

netaddr::Addr clientAddr(const netaddr::Addr& p, std::string_view xff, const TrustedProxies& trusted) {
  // Only a trusted proxy's header is believed; anyone else could write any address into it.
  if (trusted.empty() || xff.empty() || !isTrusted(trusted, p)) return p;
  // Walk from the right: each proxy appends the address it saw, so the rightmost address not
  // belonging to our own proxies is the first one we cannot vouch for. The walk is bounded to keep
  // a long forged header from costing more than a fixed amount of work.
  size_t end = xff.size();
  for (size_t n = 0; n < kMaxForwardedItems; ++n) {
    const size_t comma = end == 0 ? std::string_view::npos : xff.rfind(',', end - 1);
    const size_t begin = comma == std::string_view::npos ? 0 : comma + 1;
    const std::string_view item = base::TrimSpace(xff.substr(begin, end - begin));
    if (!item.empty()) {
      if (const auto a = peerAddr(item); a && !isTrusted(trusted, *a)) return *a;
    }
    if (comma == std::string_view::npos) break;
    end = comma;
  }
  return p;
}

std::string clientIP(std::string_view peer, std::string_view xff, const TrustedProxies& trusted) {
  const std::optional<netaddr::Addr> a = clientAddr(peer, xff, trusted);
  return a ? a->String() : std::string();
}

netaddr::Addr Anonymized(const netaddr::Addr& a) { return a.Truncated(a.Is4() ? 24 : 48); }

}  // namespace hopgate::server

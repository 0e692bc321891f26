#include "listen.h"

#include <optional>

#include <boost/asio/ip/v6_only.hpp>

#include "netaddr/netaddr.h"
#include "wire.h"

namespace hopgate::httpd {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

base::Error ListenError(std::string_view addr, std::string_view why) {
  return base::MakeError(base::Errc::kUnavailable,
                         "listen tcp " + std::string(addr) + ": " + std::string(why));
}

base::Result<ListenAddr> ParseListenAddr(std::string_view addr) {
  std::string why;
  std::optional<ListenAddr> la = netaddr::ParseListenAddr(addr, &why);
  if (!la) return base::unexpected(ListenError(addr, why));
  return std::move(*la);
}

base::Result<std::vector<tcp::endpoint>> ResolveListenAddr(std::string_view addr, const ListenAddr& la,
                                                           net::io_context& ioc) {
  tcp::resolver r(ioc);
  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (la.all_interfaces) {
    // One dual-stack IPv6 socket when the system has IPv6, else IPv4.
    auto res = r.resolve(tcp::v6(), "::", la.port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return base::unexpected(ListenError(addr, "lookup port " + la.port + ": " + ec.message()));
    for (const auto& e : res) candidates.push_back(e.endpoint());
    candidates.push_back(tcp::endpoint(tcp::v4(), candidates.empty() ? 0 : candidates[0].port()));
    return candidates;
  }
  auto res = r.resolve(la.host, la.port, tcp::resolver::passive, ec);
  if (ec) return base::unexpected(ListenError(addr, "lookup " + la.host + ": " + ec.message()));
  for (const auto& e : res) {
    if (e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
  }
  for (const auto& e : res) {
    if (e.endpoint().address().is_v6()) candidates.push_back(e.endpoint());
  }
  if (candidates.empty()) return base::unexpected(ListenError(addr, "lookup " + la.host + ": no suitable address"));
  return candidates;
}

base::Result<tcp::acceptor> BindFirst(std::string_view addr, const ListenAddr& la,
                                      const std::vector<tcp::endpoint>& candidates, net::io_context& ioc) {
  std::string last_err;
  for (const tcp::endpoint& ep : candidates) {
    error_code ec;
    tcp::acceptor a(ioc);
    a.open(ep.protocol(), ec);
    if (ec) {
      last_err = "socket: " + ec.message();
      continue;
    }
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6()) a.set_option(net::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (ec) {
      last_err = "bind: " + ec.message();
      if (la.all_interfaces && ec != net::error::address_in_use) continue;
      break;
    }
    a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      last_err = "listen: " + ec.message();
      break;
    }
    return a;
  }
  return base::unexpected(ListenError(addr, last_err));
}

std::string EndpointText(const tcp::endpoint& ep) {
  namespace ip = boost::asio::ip;
  ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  std::string s;
  if (a.is_v6()) {
    s = "[" + a.to_string() + "]";
  } else {
    s = a.to_string();
  }
  s.push_back(':');
  AppendUint(s, ep.port());
  return s;
}

}  // namespace hopgate::httpd

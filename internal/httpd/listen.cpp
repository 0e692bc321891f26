#include "listen.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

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

namespace {

std::string Errno(std::string_view step) { return std::string(step) + ": " + std::system_category().message(errno); }

bool SetInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// A TCP socket for `ep` with the options every listening socket of a group has.
base::UniqueFd OpenSocket(const tcp::endpoint& ep) {
  base::UniqueFd fd(::socket(ep.address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  (void)SetInt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, 1);
  if (ep.address().is_v6()) (void)SetInt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
  return fd;
}

}  // namespace

base::Result<ListenGroup> BindGroup(std::string_view addr, const ListenAddr& la,
                                    const std::vector<tcp::endpoint>& candidates, size_t n) {
  std::string last_err;
  for (const tcp::endpoint& ep : candidates) {
    base::UniqueFd first = OpenSocket(ep);
    if (!first.Valid()) {
      last_err = Errno("socket");
      continue;
    }
    // Bound before SO_REUSEPORT is set, the first socket meets every socket already on the
    // address, this process's own listeners among them, as a lone listener would: a port in use
    // fails here. Set afterwards, the option lets the others join it; a later socket that asks
    // for the address without the option (every first socket does) still finds it in use.
    if (::bind(first.Get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      const int err = errno;
      last_err = Errno("bind");
      if (la.all_interfaces && err != EADDRINUSE) continue;
      break;
    }
    ListenGroup g;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(first.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 || len > g.local.capacity()) {
      last_err = Errno("getsockname");
      break;
    }
    std::memcpy(g.local.data(), &local, len);
    g.local.resize(len);
    const bool shared = n > 1 && SetInt(first.Get(), SOL_SOCKET, SO_REUSEPORT, 1);
    g.fds.push_back(std::move(first));
    for (size_t i = 1; i < n; ++i) {
      // Without SO_REUSEPORT the threads share one socket, each through a descriptor of its own.
      base::UniqueFd fd = shared ? OpenSocket(g.local) : base::UniqueFd(::fcntl(g.fds[0].Get(), F_DUPFD_CLOEXEC, 0));
      if (!fd.Valid()) return base::unexpected(ListenError(addr, Errno(shared ? "socket" : "dup")));
      if (shared && (!SetInt(fd.Get(), SOL_SOCKET, SO_REUSEPORT, 1) ||
                     ::bind(fd.Get(), g.local.data(), static_cast<socklen_t>(g.local.size())) != 0)) {
        return base::unexpected(ListenError(addr, Errno("bind")));
      }
      g.fds.push_back(std::move(fd));
    }
    for (const base::UniqueFd& fd : g.fds) {
      if (::listen(fd.Get(), SOMAXCONN) != 0) return base::unexpected(ListenError(addr, Errno("listen")));
      if (!shared) break;
    }
    return g;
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

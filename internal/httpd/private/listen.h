#pragma once
// httpd (private): where a listener is opened. The address text is parsed first by the one
// listen-address rule (netaddr::ParseListenAddr: no sockets, no resolver), then resolved to
// candidate endpoints and bound to the first that takes a socket.
#ifndef HOPGATE_HTTPD_PRIVATE
#error "a private header of httpd: other modules include its public headers (httpd/*.h)"
#endif
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/fd.h"
#include "netaddr/netaddr.h"

namespace hopgate::httpd {

using netaddr::ListenAddr;

// netaddr::ParseListenAddr, its refusal as ListenError gives it ("listen tcp
// 127.0.0.1:9000:8080: too many colons in address").
[[nodiscard]] base::Result<ListenAddr> ParseListenAddr(std::string_view addr);

// A failure to listen on `addr`: Errc::kUnavailable, "listen tcp <addr>: <why>".
base::Error ListenError(std::string_view addr, std::string_view why);

// The endpoints to try for `la` (parsed from `addr`), in order of preference: for all interfaces
// a dual-stack IPv6 socket, then IPv4; for a host, its IPv4 addresses before its IPv6 ones.
// Errors are ListenError's.
[[nodiscard]] base::Result<std::vector<boost::asio::ip::tcp::endpoint>> ResolveListenAddr(
    std::string_view addr, const ListenAddr& la, boost::asio::io_context& ioc);

// A listener's sockets: one per I/O thread, all listening on `local`.
struct ListenGroup {
  boost::asio::ip::tcp::endpoint local;
  std::vector<base::UniqueFd> fds;
};

// `n` listening sockets on the first candidate that takes one, bound to the same address with
// SO_REUSEPORT, so that the kernel spreads new connections over them and each I/O thread waits on
// its own. An address already in use, by this process's own listeners too, fails as for a single
// socket. Where SO_REUSEPORT cannot be set, the sockets are descriptors of one socket. For all
// interfaces, a candidate that fails to bind for any reason but a port in use gives way to the
// next (IPv4 on a system without IPv6); otherwise the first failure is final. Errors are
// ListenError's.
[[nodiscard]] base::Result<ListenGroup> BindGroup(std::string_view addr, const ListenAddr& la,
                                                  const std::vector<boost::asio::ip::tcp::endpoint>& candidates,
                                                  size_t n);

// "ip:port", an IPv6 address in brackets; an IPv4-mapped IPv6 address as plain IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace hopgate::httpd

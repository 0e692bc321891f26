#include "listen.h"

#include <optional>

#include "netaddr/netaddr.h"

namespace hopgate::httpd {

base::Error ListenError(std::string_view addr, std::string_view why) {
  return base::MakeError(base::Errc::kUnavailable,
                         "listen tcp " + std::string(addr) + ": " + std::string(why));
}

base::Result<ListenAddr> ParseListenAddr(std::string_view addr) {
  std::string_view why;
  const std::optional<netaddr::HostPort> hp = netaddr::SplitHostPort(addr, &why);
  if (!hp) return base::unexpected(ListenError(addr, why));
  // The resolver would take a number beyond 65535 modulo 2^16 and listen on another port.
  const bool number = !hp->port.empty() && hp->port.find_first_not_of("0123456789") == std::string_view::npos;
  if (number && !netaddr::ParsePort(hp->port)) {
    return base::unexpected(
        ListenError(addr, "invalid port \"" + std::string(hp->port) + "\" (a port is 0 to 65535)"));
  }
  ListenAddr out;
  out.host = std::string(hp->host);
  out.port = hp->port.empty() ? "0" : std::string(hp->port);
  out.all_interfaces = hp->host.empty();
  return out;
}

}  // namespace hopgate::httpd

#pragma once
// httpd (private): the first step of Server::Listen, which decides from the address text alone
// where to listen, or refuses the text. Resolution and binding follow in the server.
#ifndef HOPGATE_HTTPD_PRIVATE
#error "a private header of httpd: other modules include its public headers (httpd/*.h)"
#endif
#include <string>
#include <string_view>

#include "base/error.h"

namespace hopgate::httpd {

// Where a listener is to be opened.
struct ListenAddr {
  std::string host;  // a name or an address, without brackets; "" for all interfaces
  std::string port;  // a number or a service name; "0" (any free port) for an empty one
  bool all_interfaces = false;
};

// Splits "host:port", "[v6]:port" or ":port" (all interfaces); an empty port asks for any free
// port. Refuses a text that is not in one of these forms, or whose port is a number beyond 65535,
// with Errc::kUnavailable and the text ListenError gives ("listen tcp 127.0.0.1:9000:8080: too
// many colons in address").
[[nodiscard]] base::Result<ListenAddr> ParseListenAddr(std::string_view addr);

// A failure to listen on `addr`: Errc::kUnavailable, "listen tcp <addr>: <why>".
base::Error ListenError(std::string_view addr, std::string_view why);

}  // namespace hopgate::httpd

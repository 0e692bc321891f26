#pragma once
// httpd (private): the byte helpers that every session uses to write its answers. Thread-safe.
#ifndef HOPGATE_HTTPD_PRIVATE
#error "a private header of httpd: other modules include its public headers (httpd/*.h)"
#endif
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace hopgate::httpd {

// The IMF-fixdate of now ("Tue, 15 Dec 2026 16:19:53 GMT"), formatted at most once per second per
// thread. Valid until the calling thread's next call.
std::string_view HttpDate();

// Appends `v` in decimal.
void AppendUint(std::string& out, uint64_t v);
// The decimal digits of `v`, written at the end of `buf`.
std::string_view FormatUint(uint64_t v, char (&buf)[20]);

// "ip:port", an IPv6 address in brackets; an IPv4-mapped IPv6 address as plain IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// The default diagnostic sink, StderrDiag, is declared in httpd/server.h and defined with these.

}  // namespace hopgate::httpd

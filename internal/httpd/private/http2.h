#pragma once
// httpd (private): the HTTP/2 session on a TLS stream that negotiated "h2".
#ifndef HOPGATE_HTTPD_PRIVATE
#error "a private header of httpd: other modules include its public headers (httpd/*.h)"
#endif
#include <string>

#include "conn.h"

namespace hopgate::httpd {

// Starts an HTTP/2 session on `stream`; it lives until the connection closes. Runs on `w`'s
// thread.
void StartHttp2(ServerCore& core, Worker& w, TlsStream stream, std::string peer);

}  // namespace hopgate::httpd

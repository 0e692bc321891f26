#pragma once
// httpd (private): the TLS front of a listener: the server context and the start of a TLS
// connection up to the session that ALPN chooses.
#ifndef HOPGATE_HTTPD_PRIVATE
#error "a private header of httpd: other modules include its public headers (httpd/*.h)"
#endif
#include <memory>
#include <string>

#include "base/error.h"
#include "conn.h"

namespace hopgate::httpd {

// Builds the server TLS context from the PEM chain and key files: TLS 1.2 and 1.3, session cache
// and tickets, ALPN preferring "h2" over "http/1.1". Errors name the file or the mismatch.
[[nodiscard]] base::Result<std::shared_ptr<ssl::context>> NewTlsContext(const TLSFiles& files);

// Takes over an accepted socket of a TLS listener: refuses plain HTTP, handshakes, and hands the
// stream to an HTTP/2 or HTTP/1 session by the negotiated protocol. Runs on `w`'s thread.
void StartTls(ServerCore& core, Worker& w, tcp::socket sock, std::string peer,
              std::shared_ptr<ssl::context> ctx);

}  // namespace hopgate::httpd

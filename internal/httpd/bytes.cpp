/*
 * Formats dates, decimal numbers, endpoints and stderr lines as text, with one digit writer behind
 * both the appended numbers and the port.
 */
#include "bytes.h"

#include <time.h>
#include <unistd.h>

#include "httpd/server.h"

namespace hopgate::httpd {

// The view points into this thread's buffer, which a later call overwrites once the second has
// changed, so copy it before then.
std::string_view HttpDate() {
  thread_local time_t cached = -1;
  thread_local char buf[40];
  thread_local size_t len = 0;
  const time_t now = time(nullptr);
  if (now != cached) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = now;
  }
  return {buf, len};
}

// Fills `buf` from its end, so 302 occupies the last three bytes; 20 bytes hold the largest
// uint64_t, and the view lives only as long as `buf`.
std::string_view FormatUint(uint64_t v, char (&buf)[20]) {
  char* p = buf + sizeof buf;
  // Testing after the first digit makes 0 come out as "0".
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return {p, static_cast<size_t>(buf + sizeof buf - p)};
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[20];
  out.append(FormatUint(v, buf));
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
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

void StderrDiag(std::string_view msg) {
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[32];
  const size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + msg.size() + 1);
  line.append(prefix, n);
  line.append(msg);
  line.push_back('\n');
  // One write, so that lines of different threads never interleave; the logger's lock is not
  // taken for these plain lines.
  (void)!::write(2, line.data(), line.size());
}

}  // namespace hopgate::httpd

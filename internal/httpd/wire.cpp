/*
 * Formats the HTTP date and unsigned decimals as text; the views returned point into a buffer
 * owned by the thread or the caller.
 */
#include "wire.h"

#include <time.h>

namespace hopgate::httpd {

std::string_view HttpDate() {
  thread_local time_t cached = -1;
  thread_local char buf[40];
  thread_local size_t len = 0;
  const time_t now = time(nullptr);
  // A view handed out earlier changes once this thread calls again in a later second.
  if (now != cached) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = now;
  }
  return {buf, len};
}

std::string_view FormatUint(uint64_t v, char (&buf)[20]) {
  char* p = buf + sizeof buf;
  // Runs at least once, so 0 gives "0"; the largest uint64_t has exactly 20 digits.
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

}  // namespace hopgate::httpd

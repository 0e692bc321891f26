#include "httpd/options.h"

#include <time.h>
#include <unistd.h>

#include <string>

namespace hopgate::httpd {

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

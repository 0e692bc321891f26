#include "metrics/process.h"

#include <dirent.h>
#include <errno.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/file.h"

namespace hopgate::metrics {
namespace {

// A /proc file, read whole; its size reads 0, so it is read to its end.
base::Result<std::string> readFile(const char* path) {
  return base::ReadFile(path, {.max_size = 1 << 20, .regular_only = false});
}

base::Error corrupt(const char* what) {
  return base::MakeError(base::Errc::kCorrupt, std::string("parse ") + what);
}

// The seconds since the epoch at which the system booted, from /proc/stat's "btime" line.
base::Result<int64_t> bootTime() {
  HG_ASSIGN_OR_RETURN(const std::string stat, readFile("/proc/stat"));
  const size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return base::unexpected(corrupt("/proc/stat"));
  return std::strtoll(stat.c_str() + at + 7, nullptr, 10);
}

// Open descriptors. Linux 6.2 and later give their number as the size of /proc/self/fd, at a cost
// that does not grow with them (a scrape of a server holding 20,000 connections would otherwise
// list 20,000 entries); older kernels give 0 there, and the directory's entries are counted, less
// the descriptor that reading it opens.
base::Result<int64_t> openFds() {
  struct stat st;
  if (stat("/proc/self/fd", &st) == 0 && st.st_size > 0) return static_cast<int64_t>(st.st_size);
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return base::unexpected(base::ErrnoError(errno, "open /proc/self/fd"));
  int64_t n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;
}

}  // namespace

base::Result<Process> ReadProcess() {
  HG_ASSIGN_OR_RETURN(const std::string stat, readFile("/proc/self/stat"));
  // The command name in parentheses may hold spaces and parentheses itself: fields are counted
  // from the last ')'. After it come field 3 (state) onwards, separated by single spaces.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return base::unexpected(corrupt("/proc/self/stat"));
  std::string_view rest = std::string_view(stat).substr(close + 1);
  // Fields 14 utime, 15 stime, 22 starttime, 23 vsize, 24 rss.
  uint64_t field[25] = {};
  for (int i = 3; i <= 24; ++i) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t end = std::min(rest.find(' '), rest.size());
    if (end == 0) return base::unexpected(corrupt("/proc/self/stat"));
    if (i != 3) field[i] = std::strtoull(std::string(rest.substr(0, end)).c_str(), nullptr, 10);
    rest.remove_prefix(end);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  if (ticks <= 0 || page <= 0) return base::unexpected(corrupt("clock ticks or page size"));
  HG_ASSIGN_OR_RETURN(const int64_t boot, bootTime());
  HG_ASSIGN_OR_RETURN(const int64_t fds, openFds());
  Process p;
  p.cpu_seconds = static_cast<double>(field[14] + field[15]) / static_cast<double>(ticks);
  p.start_time_seconds = static_cast<double>(boot) + static_cast<double>(field[22]) / static_cast<double>(ticks);
  p.virtual_bytes = static_cast<int64_t>(field[23]);
  p.resident_bytes = static_cast<int64_t>(field[24]) * page;
  p.open_fds = fds;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    p.max_fds = rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(rl.rlim_cur);
  }
  return p;
}

}  // namespace hopgate::metrics

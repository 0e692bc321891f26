#pragma once
// metrics: figures of this process from the kernel (Linux /proc), under the names that Prometheus
// clients conventionally give them (process_cpu_seconds_total and the rest).
#include <cstdint>

#include "base/error.h"

namespace hopgate::metrics {

struct Process {
  double cpu_seconds = 0;        // user and system time used so far
  int64_t resident_bytes = 0;    // resident set size
  int64_t virtual_bytes = 0;     // virtual memory size
  int64_t open_fds = 0;          // descriptors open now
  int64_t max_fds = 0;           // the soft limit on descriptors
  double start_time_seconds = 0;  // since the Unix epoch
};

// Reads this process's figures. Errors: the errno error of a /proc file that cannot be read, or
// kCorrupt for one that does not parse.
[[nodiscard]] base::Result<Process> ReadProcess();

}  // namespace hopgate::metrics

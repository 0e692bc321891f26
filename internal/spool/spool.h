#pragma once
// spool: an append-only file of spool lines (see line.h) holding click events that the database
// refused, written back by Drain after a successful flush.
//
// The file is capped: Append drops a hit whose line would take the file past maxBytes. The size is
// the file's size found at Open plus every line written since, reset when a drain empties the file;
// the file is not measured again. Each Append opens, writes and closes the file. Directories are
// never created; a new file gets mode 0600.
//
// Thread-safety: Append and Drain are serialised by one non-reentrant lock, held across a drain's
// callback. Dropped may be called at any time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "tracking/hit.h"
#include "tracking/sink.h"

namespace hopgate::spool {

class Spool final : public tracking::Spooler {
 public:
  // Receives every event read from the file, in file order; may be empty.
  using Callback = std::function<base::Result<void>(std::vector<tracking::Hit>&)>;

  Spool(std::string path, int64_t max_bytes, int64_t size);

  // Appends the hit's line: kWritten once the line is in the file. kDropped when it was not
  // written: the hit cannot be encoded (not counted), or, counted by Dropped, its line is longer
  // than a reader takes back, the line would take the file past maxBytes (reaching it exactly is
  // fine), the file cannot be opened (missing directory, empty path) or the write fails.
  tracking::Appended Append(const tracking::Hit& hit) override;

  // Reads every line of the file and hands the decoded events to `cb`; on its success empties the
  // file. Lines that do not decode, or are longer than a reader takes back, are skipped and removed
  // with the rest. With no file, `cb` gets an empty list and nothing is created. Returns the first
  // failure: opening (other than a missing file) or reading the file (the callback is not called),
  // the callback's error unchanged, or "truncate <path>: <reason>"; after any failure the file is
  // as it was, apart from a failed truncation after a successful callback, whose events will be
  // delivered again.
  // REQUIRES: `cb` does not call Append or Drain of this spool.
  [[nodiscard]] base::Result<void> Drain(const Callback& cb);

  // Does nothing; the file is closed after every operation.
  void Close() {}

  // The number of hits refused since Open, encoding failures excepted.
  int64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // The hits refused (as Dropped counts them) since the last call; for reporting drops.
  // REQUIRES: calls do not overlap.
  int64_t TakeDropped() {
    const int64_t d = dropped_.load(std::memory_order_relaxed);
    return d - reported_.exchange(d, std::memory_order_relaxed);
  }
  // The file's size as the spool counts it (see above). Never waits, not even on a drain.
  int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  const std::string path_;
  const int64_t max_bytes_;

  std::mutex mu_;  // serialises Append and Drain, the only writers of bytes_
  std::atomic<int64_t> bytes_;  // the file's size as counted; read without mu_ by Bytes
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> reported_{0};  // dropped_ as of the last TakeDropped
};

// A spool at `path` capped at `max_bytes`, its size taken from the file when it can be read (0
// otherwise). Never fails and creates nothing.
std::unique_ptr<Spool> Open(std::string path, int64_t max_bytes);

}  // namespace hopgate::spool

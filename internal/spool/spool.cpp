#include "spool/spool.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/fd.h"
#include "spool/line.h"

namespace hopgate::spool {

namespace {

// Cuts the stream into lines and decodes each one. A line longer than kMaxLine is skipped as a
// whole, however long: the writer never produces one, so it can only be damage, and keeping the
// rest of the file drainable matters more than stopping at it. Memory stays within one line.
class LineReader {
 public:
  explicit LineReader(std::vector<tracking::Hit>& out) : out_(out) {}

  void Feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const std::string_view part = chunk.substr(0, lf);
      if (!overlong_) {
        if (lf != std::string_view::npos && line_.empty() && part.size() <= kMaxLine) {
          decode(part);  // the whole line is in the chunk: no copy
        } else if (line_.size() + part.size() > kMaxLine) {
          overlong_ = true;
          line_.clear();
        } else {
          line_.append(part);
        }
      }
      if (lf == std::string_view::npos) return;
      endLine();
      chunk.remove_prefix(lf + 1);
    }
  }

  // The last line needs no line feed.
  void Finish() {
    if (overlong_ || !line_.empty()) endLine();
  }

 private:
  void endLine() {
    if (!overlong_ && !line_.empty()) decode(line_);
    line_.clear();
    overlong_ = false;
  }

  void decode(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto hit = DecodeLine(line)) out_.push_back(std::move(*hit));
  }

  std::vector<tracking::Hit>& out_;
  std::string line_;  // the part of the current line seen so far, when it spans chunks
  bool overlong_ = false;
};

// The 64 KiB read size matches the smallest line buffer a reader would start with.
constexpr size_t kReadSize = 65536;

}  // namespace

Spool::Spool(std::string path, int64_t max_bytes, int64_t size)
    : path_(std::move(path)), max_bytes_(max_bytes), bytes_(size) {}

std::unique_ptr<Spool> Open(std::string path, int64_t max_bytes) {
  int64_t size = 0;
  struct stat st;
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) size = static_cast<int64_t>(st.st_size);
  return std::make_unique<Spool>(std::move(path), max_bytes, size);
}

tracking::Appended Spool::Append(const tracking::Hit& hit) {
  std::string line;
  if (!AppendLine(hit, line)) return tracking::Appended::kDropped;
  const auto len = static_cast<int64_t>(line.size());

  std::lock_guard lock(mu_);
  auto drop = [&] {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return tracking::Appended::kDropped;
  };
  // A line the reader could not take back would only be skipped by every drain; refusing it here
  // keeps it from using up the cap.
  if (line.size() - 1 > kMaxLine) return drop();
  int64_t after;
  if (__builtin_add_overflow(bytes_.load(std::memory_order_relaxed), len, &after) || after > max_bytes_) {
    return drop();
  }

  // O_NONBLOCK: a FIFO at the path must not stall the flush; regular files ignore it.
  // The close's result is of no interest: the write already succeeded or failed.
  const base::UniqueFd f(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!f.Valid()) return drop();
  if (base::WriteAll(f.Get(), line) != 0) return drop();
  bytes_.store(after, std::memory_order_relaxed);
  return tracking::Appended::kWritten;
}

base::Result<void> Spool::Drain(const Callback& cb) {
  std::lock_guard lock(mu_);
  std::vector<tracking::Hit> events;
  {
    const base::UniqueFd f(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!f.Valid()) {
      const int err = errno;
      if (err == ENOENT) return cb(events);
      return base::unexpected(base::ErrnoError(err, "open " + path_));
    }
    LineReader reader(events);
    std::string buf(kReadSize, '\0');
    for (;;) {
      const ssize_t n = ::read(f.Get(), buf.data(), buf.size());
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        return base::unexpected(base::ErrnoError(err, "read " + path_));
      }
      if (n == 0) break;
      reader.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    reader.Finish();
  }

  HG_RETURN_IF_ERROR(cb(events));

  while (::truncate(path_.c_str(), 0) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    return base::unexpected(base::ErrnoError(err, "truncate " + path_));
  }
  bytes_.store(0, std::memory_order_relaxed);
  return {};
}

}  // namespace hopgate::spool

#pragma once
// base test helpers, for the tests of any module: an in-memory file that stands in for a stream
// such as standard error.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace hopgate::base::testing {

// An in-memory file: hand fd() to the code under test, read back what it wrote with Text().
class Capture {
 public:
  Capture() : fd_(memfd_create("capture", 0)) {}
  ~Capture() { close(fd_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  int fd() const { return fd_; }
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace hopgate::base::testing

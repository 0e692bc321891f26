#pragma once
// base: UniqueFd, the one owner of a file descriptor. Move-only; closes what it holds when it is
// destroyed or reset, so a descriptor is closed exactly once on every path. WriteAll, the write
// loop of every file the service writes.
#include <errno.h>
#include <unistd.h>

#include <string_view>
#include <utility>

namespace hopgate::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of fd; a negative fd means none.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  // The descriptor, still owned; -1 when none.
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; returns the descriptor (-1 when none).
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and takes fd instead. A failed close is not reported: the
  // descriptor is gone either way.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all of `data` to fd (one call unless the kernel takes it in parts; EINTR retried).
// 0, or the errno of the failure (EIO when a write takes nothing).
inline int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace hopgate::base

#include "base/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace hopgate::base {
namespace {

constexpr int kTempTries = 10000;

std::string Join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

[[nodiscard]] Result<void> MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return unexpected(ErrnoError(ENOTDIR, "mkdir " + dir));
  }
  const std::string parent = DirOf(dir);
  if (parent != dir && parent != ".") HG_RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Another writer may have created it meanwhile.
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return unexpected(ErrnoError(err, "mkdir " + dir));
  }
  return {};
}

uint32_t RandomU32() {
  uint32_t v;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  // Without the kernel's pool (very early boot) any spread of names will do: exclusive creation,
  // not the number, guarantees that no two writers share a file.
  static std::atomic<uint32_t> counter{0};
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_nsec) * 2654435761u + counter.fetch_add(1) +
         static_cast<uint32_t>(getpid());
}

struct TempFile {
  UniqueFd fd;
  std::string name;
};

[[nodiscard]] Result<TempFile> CreateTemp(const std::string& dir, const TempName& temp) {
  for (int i = 0; i < kTempTries; ++i) {
    std::string name = Join(dir, std::string(temp.prefix) + std::to_string(RandomU32()) + std::string(temp.suffix));
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The lock marks the file as a live writer's until the rename (RemoveStaleTemps). A new
      // file has no other holder, so this does not wait.
      (void)flock(fd, LOCK_EX | LOCK_NB);
      return TempFile{UniqueFd(fd), std::move(name)};
    }
    if (errno != EEXIST) return unexpected(ErrnoError(errno, "open " + name));
  }
  return unexpected(ErrnoError(EEXIST, "createtemp " + Join(dir, std::string(temp.prefix) + "*" + std::string(temp.suffix))));
}

// One to ten digits at the front of `s`, taken off; false when there are none or more.
bool TakeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0 || n > 10) return false;
  s.remove_prefix(n);
  return true;
}

// A name CreateTemp could have made for `temp`, or one of the "<pid>-<nanoseconds>" form that
// earlier versions gave their temporary files.
bool IsTempName(std::string_view n, const TempName& temp) {
  if (n.size() <= temp.prefix.size() + temp.suffix.size() || !n.starts_with(temp.prefix) || !n.ends_with(temp.suffix)) {
    return false;
  }
  std::string_view number = n.substr(temp.prefix.size(), n.size() - temp.prefix.size() - temp.suffix.size());
  if (!TakeNumber(number)) return false;
  if (number.starts_with('-')) {
    number.remove_prefix(1);
    if (!TakeNumber(number)) return false;
  }
  return number.empty();
}

}  // namespace

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

Result<UniqueFd> OpenForRead(const std::string& path, const ReadLimits& limits) {
  // O_NONBLOCK: a FIFO left where a regular file belongs must not wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | (limits.regular_only ? O_NONBLOCK : 0);
  UniqueFd fd(open(path.c_str(), flags));
  if (!fd.Valid()) return unexpected(ErrnoError(errno, "open " + path));
  return fd;
}

Result<std::string> ReadAll(int fd, const ReadLimits& limits) {
  struct stat st;
  if (fstat(fd, &st) != 0) return unexpected(ErrnoError(errno, "stat"));
  // A FIFO or device at the path would block or never end.
  if (limits.regular_only && !S_ISREG(st.st_mode)) return unexpected(MakeError(Errc::kCorrupt, "not a regular file"));
  const auto size = static_cast<size_t>(st.st_size);
  if (S_ISREG(st.st_mode) && size > limits.max_size) return unexpected(MakeError(Errc::kCorrupt, "too large"));
  std::string out;
  int err = 0;
  if (S_ISREG(st.st_mode) && size > 0) {
    // The size fstat gave, in one piece. The callback's size argument is not used: libstdc++ 12
    // passes the capacity there.
    out.resize_and_overwrite(size, [&](char* p, size_t) {
      size_t got = 0;
      while (got < size) {
        const ssize_t r = read(fd, p + got, size - got);
        if (r < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (r == 0) break;  // the file shrank since fstat
        got += static_cast<size_t>(r);
      }
      return got;
    });
  } else {
    // A pipe, or a /proc file whose size reads 0: to its end, in pieces.
    char buf[16384];
    for (;;) {
      const ssize_t r = read(fd, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (r == 0) break;
      out.append(buf, static_cast<size_t>(r));
      if (out.size() > limits.max_size) return unexpected(MakeError(Errc::kCorrupt, "too large"));
    }
  }
  if (err != 0) return unexpected(ErrnoError(err, "read"));
  return out;
}

Result<std::string> ReadFile(const std::string& path, const ReadLimits& limits) {
  HG_ASSIGN_OR_RETURN(const UniqueFd fd, OpenForRead(path, limits));
  Result<std::string> r = ReadAll(fd.Get(), limits);
  if (!r) return unexpected(Wrap("read " + path, std::move(r.error())));
  return r;
}

Result<void> ReplaceFile(const std::string& path, const TempName& temp, bool make_dir, const WriteContents& write) {
  const std::string dir = DirOf(path);
  if (make_dir) HG_RETURN_IF_ERROR(MkdirAll(dir, 0755));
  HG_ASSIGN_OR_RETURN(TempFile tmp, CreateTemp(dir, temp));
  // From here the temporary name goes on every exit path but a successful rename. The lock
  // descriptor shares the lock of tmp.fd and keeps it until the rename is done, after tmp.fd
  // itself has been closed; members go in reverse order, so the name goes before the lock.
  struct Guard {
    UniqueFd lock_fd;
    const std::string& name;
    bool renamed = false;
    ~Guard() {
      if (!renamed) unlink(name.c_str());
    }
  } guard{UniqueFd(fcntl(tmp.fd.Get(), F_DUPFD_CLOEXEC, 0)), tmp.name};

  HG_RETURN_IF_ERROR(write(tmp.fd.Get(), guard.name));
  if (fsync(tmp.fd.Get()) != 0) return unexpected(ErrnoError(errno, "sync " + guard.name));
  // No retry on EINTR: the descriptor is released whatever close returns.
  if (close(tmp.fd.Release()) != 0) return unexpected(ErrnoError(errno, "close " + guard.name));
  if (rename(guard.name.c_str(), path.c_str()) != 0) {
    return unexpected(ErrnoError(errno, "rename " + guard.name + " " + path));
  }
  guard.renamed = true;
  return {};
}

int RemoveStaleTemps(const std::string& path, const TempName& temp) {
  const std::string dir = DirOf(path);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (const dirent* e = readdir(d)) {
    if (!IsTempName(e->d_name, temp)) continue;
    const std::string name = Join(dir, e->d_name);
    const UniqueFd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.Valid()) continue;
    struct stat st;
    // A writer that is still alive holds the lock; one that died released it with its process.
    if (fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && flock(fd.Get(), LOCK_EX | LOCK_NB) == 0 &&
        unlink(name.c_str()) == 0) {
      ++removed;
    }
  }
  closedir(d);
  return removed;
}

}  // namespace hopgate::base

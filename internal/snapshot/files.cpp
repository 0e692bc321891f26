#include "snapshot/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace hopgate::snapshot {
namespace {

constexpr int kTempTries = 10000;
// Temporary files are named kTempPrefix + a random unsigned 32-bit number + kTempSuffix.
constexpr std::string_view kTempPrefix = ".map-";
constexpr std::string_view kTempSuffix = ".tmp";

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

}  // namespace

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

base::Result<void> MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::unexpected(base::ErrnoError(ENOTDIR, "mkdir " + dir));
  }
  const std::string parent = DirOf(dir);
  if (parent != dir && parent != ".") HG_RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Another writer may have created it meanwhile.
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::unexpected(base::ErrnoError(err, "mkdir " + dir));
  }
  return {};
}

base::Result<TempFile> CreateTemp(const std::string& dir) {
  for (int i = 0; i < kTempTries; ++i) {
    std::string name = Join(dir, std::string(kTempPrefix) + std::to_string(RandomU32()) + std::string(kTempSuffix));
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The lock marks the file as a live writer's until the rename (RemoveStaleTemps). A new
      // file has no other holder, so this does not wait.
      (void)flock(fd, LOCK_EX | LOCK_NB);
      return TempFile{base::UniqueFd(fd), std::move(name)};
    }
    if (errno != EEXIST) return base::unexpected(base::ErrnoError(errno, "open " + name));
  }
  return base::unexpected(base::ErrnoError(EEXIST, "createtemp " + Join(dir, ".map-*.tmp")));
}

bool IsTempName(std::string_view n) {
  if (!n.starts_with(kTempPrefix) || !n.ends_with(kTempSuffix)) return false;
  const std::string_view digits =
      n.substr(kTempPrefix.size(), n.size() - kTempPrefix.size() - kTempSuffix.size());
  if (digits.empty() || digits.size() > 10) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace hopgate::snapshot

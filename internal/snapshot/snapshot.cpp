#include "snapshot/snapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <new>

#include "base/fd.h"
#include "snapshot/codec.h"
#include "snapshot/files.h"

namespace hopgate::snapshot {
namespace {

[[nodiscard]] base::Result<void> WriteStream(int fd, const std::string& name, const rmap::Map& map) {
  auto out = [&](std::string_view piece) -> base::Result<void> {
    if (int err = base::WriteAll(fd, piece); err != 0) return base::unexpected(base::ErrnoError(err, "write " + name));
    return {};
  };
  // Each definition message is shorter than 128 bytes, so its first byte is its body length.
  std::string_view defs = Definitions();
  while (!defs.empty()) {
    const size_t len = 1 + static_cast<unsigned char>(defs[0]);
    HG_RETURN_IF_ERROR(out(defs.substr(0, len)));
    defs.remove_prefix(len);
  }
  // Streamed: the value message of a large map is never held in memory whole.
  return WriteValue(map, out);
}

base::Result<void> WriteImpl(const std::string& path, const rmap::Map& map) {
  HG_RETURN_IF_ERROR(MkdirAll(DirOf(path), 0755));
  HG_ASSIGN_OR_RETURN(TempFile tmp, CreateTemp(DirOf(path)));
  // From here the temporary name goes on every exit path but a successful rename. The lock
  // descriptor shares the lock of tmp.fd and keeps it until the rename is done, after tmp.fd
  // itself has been closed; members go in reverse order, so the name goes before the lock.
  struct Guard {
    base::UniqueFd lock_fd;
    const std::string& name;
    bool renamed = false;
    ~Guard() {
      if (!renamed) unlink(name.c_str());
    }
  } guard{base::UniqueFd(fcntl(tmp.fd.Get(), F_DUPFD_CLOEXEC, 0)), tmp.name};

  if (auto r = WriteStream(tmp.fd.Get(), guard.name, map); !r) {
    return base::unexpected(base::Wrap("encode", std::move(r.error())));
  }
  if (fsync(tmp.fd.Get()) != 0) return base::unexpected(base::ErrnoError(errno, "sync " + guard.name));
  // No retry on EINTR: the descriptor is released whatever close returns.
  const int closed = close(tmp.fd.Release());
  if (closed != 0) return base::unexpected(base::ErrnoError(errno, "close " + guard.name));
  if (rename(guard.name.c_str(), path.c_str()) != 0) {
    return base::unexpected(base::ErrnoError(errno, "rename " + guard.name + " " + path));
  }
  guard.renamed = true;
  return {};
}

// Reads the whole regular file behind fd, whose size fstat gives.
[[nodiscard]] base::Result<std::string> ReadAll(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return base::unexpected(base::ErrnoError(errno, "stat"));
  // A FIFO or device at the path would block or never end; only a regular file can be a snapshot.
  if (!S_ISREG(st.st_mode)) {
    return base::unexpected(base::MakeError(base::Errc::kCorrupt, "not a regular file"));
  }
  int err = 0;
  std::string out;
  const auto n = static_cast<size_t>(st.st_size);
  // The callback's size argument is not used: libstdc++ 12 passes the capacity there.
  out.resize_and_overwrite(n, [&](char* p, size_t) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = read(fd, p + got, n - got);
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
  if (err != 0) return base::unexpected(base::ErrnoError(err, "read"));
  return out;
}

}  // namespace

int RemoveStaleTemps(const std::string& path) {
  const std::string dir = DirOf(path);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (const dirent* e = readdir(d)) {
    if (!IsTempName(e->d_name)) continue;
    const std::string name = Join(dir, e->d_name);
    const base::UniqueFd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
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

base::Result<void> Write(const std::string& path, const rmap::Map& map) {
  try {
    return WriteImpl(path, map);
  } catch (const std::exception& e) {
    // Only allocation can throw here; the temporary file has been removed by then.
    return base::unexpected(base::Wrap("encode", base::MakeError(base::Errc::kGeneric, e.what())));
  }
}

base::Result<rmap::Map> Load(const std::string& path) {
  // O_NONBLOCK: opening a FIFO left at the path must not wait for a writer.
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return base::unexpected(base::ErrnoError(errno, "open " + path));
  base::Result<std::string> data = [&]() -> base::Result<std::string> {
    try {
      return ReadAll(fd.Get());
    } catch (const std::exception&) {
      return base::unexpected(base::MakeError(base::Errc::kCorrupt, "file too large to read"));
    }
  }();
  fd.Reset();
  if (!data) return base::unexpected(base::Wrap("decode " + path, std::move(data.error())));
  auto m = Decode(*data);
  if (!m) return base::unexpected(base::Wrap("decode " + path, std::move(m.error())));
  return m;
}

}  // namespace hopgate::snapshot

#include "snapshot/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "base/fd.h"
#include "base/file.h"
#include "snapshot/codec.h"

namespace hopgate::snapshot {
namespace {

// Temporary files are named ".map-" + a random unsigned 32-bit number + ".tmp".
constexpr base::TempName kTemp{".map-", ".tmp"};
// A snapshot is as large as its map; only memory bounds it.
constexpr base::ReadLimits kRead{.max_size = SIZE_MAX, .regular_only = true};

// Writes a file's bytes with O_DIRECT where the file system takes it: they go from an aligned
// buffer of ours to the device, with no copy into the page cache. On a VM that copy (page cache
// pages allocated anew for every snapshot) cost more than encoding the map, and a snapshot, read
// again only at a restart, would push the database's pages out of the cache. Whole blocks go
// direct; the tail, and everything once the file system refuses (EINVAL) or takes a write in
// part, goes through the page cache. The caller fsyncs as before.
class DirectOut {
 public:
  DirectOut(int fd, const std::string& name) : fd_(fd), name_(name) {
    const int flags = fcntl(fd_, F_GETFL);
    direct_ = flags >= 0 && fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
    if (direct_) buf_.reset(static_cast<char*>(std::aligned_alloc(kAlign, kBuffer)));
    if (buf_ == nullptr) buffered();
  }

  base::Result<void> Put(std::string_view piece) {
    if (!direct_) return write(piece);
    while (!piece.empty()) {
      const size_t n = std::min(piece.size(), kBuffer - used_);
      std::memcpy(buf_.get() + used_, piece.data(), n);
      used_ += n;
      piece.remove_prefix(n);
      if (used_ == kBuffer) {
        used_ = 0;
        HG_RETURN_IF_ERROR(writeDirect({buf_.get(), kBuffer}));
      }
    }
    return {};
  }

  base::Result<void> Finish() {
    if (!direct_ || used_ == 0) return {};
    const size_t whole = used_ / kAlign * kAlign;
    const size_t tail = used_ - whole;
    used_ = 0;
    HG_RETURN_IF_ERROR(writeDirect({buf_.get(), whole}));
    if (direct_) buffered();
    return write({buf_.get() + whole, tail});
  }

 private:
  static constexpr size_t kAlign = 4096;
  static constexpr size_t kBuffer = size_t{1} << 20;

  void buffered() {
    direct_ = false;
    const int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) (void)fcntl(fd_, F_SETFL, flags & ~O_DIRECT);
  }
  base::Result<void> write(std::string_view data) {
    if (int err = base::WriteAll(fd_, data); err != 0) return base::unexpected(base::ErrnoError(err, "write " + name_));
    return {};
  }
  base::Result<void> writeDirect(std::string_view data) {
    while (direct_ && !data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EINVAL) return base::unexpected(base::ErrnoError(errno, "write " + name_));
      if (n < 0 || static_cast<size_t>(n) < data.size()) buffered();
      if (n > 0) data.remove_prefix(static_cast<size_t>(n));
    }
    return write(data);
  }

  const int fd_;
  const std::string& name_;
  bool direct_ = false;
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> buf_;
  size_t used_ = 0;
};

[[nodiscard]] base::Result<void> WriteStream(int fd, const std::string& name, const rmap::Map& map) {
  DirectOut direct(fd, name);
  auto out = [&](std::string_view piece) { return direct.Put(piece); };
  // Each definition message is shorter than 128 bytes, so its first byte is its body length.
  std::string_view defs = Definitions();
  while (!defs.empty()) {
    const size_t len = 1 + static_cast<unsigned char>(defs[0]);
    HG_RETURN_IF_ERROR(out(defs.substr(0, len)));
    defs.remove_prefix(len);
  }
  // Streamed: the value message of a large map is never held in memory whole.
  HG_RETURN_IF_ERROR(WriteValue(map, out));
  return direct.Finish();
}

}  // namespace

int RemoveStaleTemps(const std::string& path) { return base::RemoveStaleTemps(path, kTemp); }

base::Result<void> Write(const std::string& path, const rmap::Map& map) {
  try {
    return base::ReplaceFile(path, kTemp, /*make_dir=*/true, [&map](int fd, const std::string& name) -> base::Result<void> {
      if (auto r = WriteStream(fd, name, map); !r) return base::unexpected(base::Wrap("encode", std::move(r.error())));
      return {};
    });
  } catch (const std::exception& e) {
    // Only allocation can throw here; the temporary file has been removed by then.
    return base::unexpected(base::Wrap("encode", base::MakeError(base::Errc::kGeneric, e.what())));
  }
}

base::Result<rmap::Map> Load(const std::string& path) {
  HG_ASSIGN_OR_RETURN(base::UniqueFd fd, base::OpenForRead(path, kRead));
  base::Result<std::string> data = [&]() -> base::Result<std::string> {
    try {
      return base::ReadAll(fd.Get(), kRead);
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

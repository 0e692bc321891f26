#include "snapshot/snapshot.h"

#include <cstdint>
#include <exception>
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

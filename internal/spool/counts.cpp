#include "spool/counts.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>

#include "base/fd.h"
#include "base/text.h"

namespace hopgate::spool {
namespace {

constexpr std::string_view kHeader = "hopgate-counts 1\n";
// A counts file holds one line per code the buffer had: far below this unless it is not one.
constexpr off_t kMaxSize = 256 << 20;

void appendCode(std::string& out, std::string_view code) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : code) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > ' ' && c <= '~' && c != '%') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

base::Error corrupt(const std::string& path, std::string_view why) {
  return base::MakeError(base::Errc::kCorrupt, "read " + path + ": " + std::string(why));
}

}  // namespace

std::string CountsPath(const std::string& spool_path) { return spool_path + ".counts"; }

base::Result<void> SaveCounts(const std::string& path, const tracking::Counters& counts) {
  std::string text(kHeader);
  for (const auto& [code, n] : counts) {
    if (n <= 0) continue;
    char num[24];
    const auto [end, ec] = std::to_chars(num, num + sizeof num, n);
    text.append(num, end);
    text.push_back(' ');
    appendCode(text, code);
    text.push_back('\n');
  }
  // A name of its own per writer, so two stops of instances that share a directory by mistake
  // cannot write into one temporary file.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::string tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(ts.tv_nsec);
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::unexpected(base::ErrnoError(errno, "open " + tmp));
  base::Result<void> r;
  if (const int err = base::WriteAll(fd.Get(), text); err != 0) {
    r = base::unexpected(base::ErrnoError(err, "write " + tmp));
  }
  if (r && ::fsync(fd.Get()) != 0) r = base::unexpected(base::ErrnoError(errno, "sync " + tmp));
  if (r && ::close(fd.Release()) != 0) r = base::unexpected(base::ErrnoError(errno, "close " + tmp));
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) {
    r = base::unexpected(base::ErrnoError(errno, "rename " + tmp + " " + path));
  }
  if (!r) ::unlink(tmp.c_str());
  return r;
}

base::Result<tracking::Counters> LoadCounts(const std::string& path) {
  // O_NONBLOCK: a FIFO left at the path must not wait for a writer.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return base::unexpected(base::ErrnoError(errno, "open " + path));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return base::unexpected(base::ErrnoError(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return base::unexpected(corrupt(path, "not a regular file"));
  if (st.st_size > kMaxSize) return base::unexpected(corrupt(path, "too large"));
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(base::ErrnoError(errno, "read " + path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  std::string_view rest = text;
  if (!rest.starts_with(kHeader)) return base::unexpected(corrupt(path, "not a counts file"));
  rest.remove_prefix(kHeader.size());
  tracking::Counters out;
  size_t line_no = 1;
  while (!rest.empty()) {
    ++line_no;
    const size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) return base::unexpected(corrupt(path, "last line cut short"));
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    const size_t sp = line.find(' ');
    const std::string bad = "bad line " + std::to_string(line_no);
    if (sp == std::string_view::npos || sp == 0) return base::unexpected(corrupt(path, bad));
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + sp, n);
    if (ec != std::errc() || end != line.data() + sp || n <= 0) return base::unexpected(corrupt(path, bad));
    std::string code;
    if (!base::AppendUnescaped(code, line.substr(sp + 1))) return base::unexpected(corrupt(path, bad));
    int64_t& slot = out[std::move(code)];
    if (__builtin_add_overflow(slot, n, &slot)) return base::unexpected(corrupt(path, bad));
  }
  return out;
}

}  // namespace hopgate::spool

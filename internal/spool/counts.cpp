/*
 * Saves click counts as lines of text and reads them back, refusing a file that breaks the format.
 * Saving builds the whole text in memory and hands it to ReplaceFile; loading walks a view over
 * the file's text line by line and adds the counts up. The header constant and the escaping rule
 * bind the two directions, so they must change together.
 */
#include "spool/counts.h"

#include <charconv>

#include "base/fd.h"
#include "base/file.h"
#include "base/text.h"

namespace hopgate::spool {
namespace {

// The line feed is part of the comparison, so a first line ending in "10" does not pass for
// version 1.
constexpr std::string_view kHeader = "hopgate-counts 1\n";
// A counts file holds one line per code the buffer had: far below this unless it is not one.
constexpr base::ReadLimits kRead{.max_size = 256 << 20, .regular_only = true};

// The temporary files of SaveCounts beside `path`: "<name>.tmp-<number>".
struct CountsTemp {
  explicit CountsTemp(const std::string& path)
      : prefix(path.substr(path.rfind('/') + 1) + ".tmp-"), name{prefix, ""} {}
  // Must stay declared before name, which is built from it.
  const std::string prefix;
  const base::TempName name;
};

// A blank becomes %20 and "/b%" becomes "/b%25", so a code cannot end its line early. The unsigned
// cast keeps the digit index from going negative for bytes above 127.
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
    // LoadCounts rejects a count below one, so writing it would spoil the whole file.
    if (n <= 0) continue;
    char num[24];
    const auto [end, ec] = std::to_chars(num, num + sizeof num, n);
    text.append(num, end);
    text.push_back(' ');
    appendCode(text, code);
    text.push_back('\n');
  }
  const CountsTemp temp(path);
  return base::ReplaceFile(path, temp.name, /*make_dir=*/false, [&text](int fd, const std::string& name) -> base::Result<void> {
    if (const int err = base::WriteAll(fd, text); err != 0) return base::unexpected(base::ErrnoError(err, "write " + name));
    return {};
  });
}

int RemoveStaleCountsTemps(const std::string& path) { return base::RemoveStaleTemps(path, CountsTemp(path).name); }

base::Result<tracking::Counters> LoadCounts(const std::string& path) {
  HG_ASSIGN_OR_RETURN(const std::string text, base::ReadFile(path, kRead));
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
    // The number must end exactly at the first blank; "1x /a" fails here, as does a value beyond
    // 64 bits.
    const auto [end, ec] = std::from_chars(line.data(), line.data() + sp, n);
    if (ec != std::errc() || end != line.data() + sp || n <= 0) return base::unexpected(corrupt(path, bad));
    std::string code;
    if (!base::AppendUnescaped(code, line.substr(sp + 1))) return base::unexpected(corrupt(path, bad));
    // A new code starts at zero and a repeated one adds up: 2 and then 3 give 5.
    int64_t& slot = out[std::move(code)];
    if (__builtin_add_overflow(slot, n, &slot)) return base::unexpected(corrupt(path, bad));
  }
  return out;
}

}  // namespace hopgate::spool

// Fuzzes the spool line reader with arbitrary lines. Beyond not crashing, a line that decodes must
// survive a write and a second read unchanged, and writing is stable from then on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "spool/line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using hopgate::spool::AppendLine;
  using hopgate::spool::DecodeLine;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto hit = DecodeLine(line);
  if (!hit) return 0;
  std::string first;
  if (!AppendLine(*hit, first)) return 0;  // a year or offset the writer cannot express
  auto again = DecodeLine(std::string_view(first).substr(0, first.size() - 1));
  if (!again || !(*again == *hit)) std::abort();
  std::string second;
  if (!AppendLine(*again, second) || second != first) std::abort();
  return 0;
}

#pragma once
// Shared helpers of the fuzz targets: splitting one input into several texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hopgate::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The parts of `s` between separators; always at least one (possibly empty) part.
inline std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const size_t p = s.find(sep);
    out.emplace_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

// Takes the text up to the next `sep` (or the end) off the front of `s`.
inline std::string_view Next(std::string_view& s, char sep) {
  const size_t p = s.find(sep);
  std::string_view head = s.substr(0, p);
  s.remove_prefix(p == std::string_view::npos ? s.size() : p + 1);
  return head;
}

}  // namespace hopgate::fuzz

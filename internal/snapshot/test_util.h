#pragma once
// Helpers shared by the snapshot tests and benchmark: hex texts and a comparable dump of a Map.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "rmap/rmap.h"

namespace hopgate::snapshot::testutil {

// "05 FF 80" -> the bytes; blanks are ignored.
inline std::string Hex(std::string_view s) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') continue;
    out.push_back(static_cast<char>(nibble(s[i]) << 4 | nibble(s[i + 1])));
    ++i;
  }
  return out;
}

inline std::string ToHex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Version, whether there is a table, and every entry with its expiry's instant, zone and offset,
// in code order: equal dumps mean equal maps, whatever the table's walk order.
inline std::string Dump(const rmap::Map& m) {
  std::vector<std::string> lines;
  m.ForEach([&](std::string_view code, const rmap::Entry& e) {
    std::string l = "[" + std::string(code) + "] -> [" + std::string(e.Target) + "] fb=[" +
                    std::string(e.Fallback) + "] tr=[" + std::string(e.Tracking) + "]";
    if (e.ExpiresAt) {
      l += " exp=" + std::to_string(e.ExpiresAt->Unix()) + "." + std::to_string(e.ExpiresAt->Nanos()) +
           " zone=" + std::to_string(static_cast<int>(e.ExpiresAt->zone())) +
           " off=" + std::to_string(e.ExpiresAt->Offset());
    }
    lines.push_back(std::move(l));
  });
  std::sort(lines.begin(), lines.end());
  std::string out = "version=" + std::to_string(m.Version) + (m.HasTable() ? " table\n" : " no table\n");
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace hopgate::snapshot::testutil

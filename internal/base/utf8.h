#pragma once
// base: UTF-8 decoding with the rule the writers of JSON texts rely on: a byte that does not begin
// a valid, shortest-form sequence (surrogates and values above U+10FFFF excluded) decodes as one
// invalid byte, so each such byte can be replaced by U+FFFD on its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hopgate::base {

struct Rune {
  char32_t value;  // the code point, or U+FFFD for an invalid byte
  size_t size;     // bytes consumed: 1 to 4; 1 for an invalid byte
  bool valid;
};

inline Rune DecodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  const size_t left = s.size() - i;
  const Rune bad{0xFFFD, 1, false};
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (left < 2 || !cont(i + 1)) return bad;
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2, true};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return bad;
    char32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return bad;
    return {r, 3, true};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return bad;
    char32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                 (b(i + 3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return bad;
    return {r, 4, true};
  }
  return bad;
}

// Whether s is valid UTF-8 throughout.
inline bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// s with each byte that is not part of valid UTF-8 replaced by U+FFFD.
inline std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      out.append("\xef\xbf\xbd");
    }
    i += r.size;
  }
  return out;
}

}  // namespace hopgate::base

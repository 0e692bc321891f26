#include "flags/quote.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/utf8.h"

namespace hopgate::flags {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Inclusive ranges of non-printable runes at or above U+0080, sorted. Unassigned code points are
// not listed (that would need the full Unicode tables); an operator seeing one raw is harmless,
// while the invisible and line-breaking ones below could disguise a value.
constexpr std::pair<char32_t, char32_t> kNonPrint[] = {
    {0x0080, 0x00A0},    // C1 controls, no-break space
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    //
    {0x070F, 0x070F},    //
    {0x0890, 0x0891},    //
    {0x08E2, 0x08E2},    //
    {0x1680, 0x1680},    // Ogham space mark
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x2000, 0x200F},    // spaces, zero-width characters, directional marks
    {0x2028, 0x202F},    // line/paragraph separators, embeddings, narrow no-break space
    {0x205F, 0x2064},    // medium math space, word joiner, invisible operators
    {0x2066, 0x206F},    // isolates and deprecated format characters
    {0x3000, 0x3000},    // ideographic space
    {0xD800, 0xF8FF},    // surrogates (never decoded) and private use
    {0xFDD0, 0xFDEF},    // noncharacters
    {0xFEFF, 0xFEFF},    // byte order mark
    {0xFFF9, 0xFFFB},    // interlinear annotation
    {0xFFFE, 0xFFFF},    // noncharacters
    {0x110BD, 0x110BD},  //
    {0x110CD, 0x110CD},  //
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol format controls
    {0x1FFFE, 0x1FFFF},  // noncharacters of the planes below
    {0x2FFFE, 0x2FFFF},
    {0x3FFFE, 0x3FFFF},
    {0x4FFFE, 0x4FFFF},
    {0x5FFFE, 0x5FFFF},
    {0x6FFFE, 0x6FFFF},
    {0x7FFFE, 0x7FFFF},
    {0x8FFFE, 0x8FFFF},
    {0x9FFFE, 0x9FFFF},
    {0xE0001, 0xE007F},  // tags (and the unassigned gap among them)
    {0xEFFFE, 0x10FFFF}, // plane 14's end, supplementary private use planes 15 and 16
};

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  auto it = std::upper_bound(std::begin(kNonPrint), std::end(kNonPrint), r,
                             [](char32_t v, const auto& range) { return v < range.first; });
  if (it == std::begin(kNonPrint)) return true;
  --it;
  return r > it->second;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const base::Rune rune = base::DecodeRune(s, i);
    if (!rune.valid) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    const char32_t r = rune.value;
    i += rune.size;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      appendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          appendHexByte(out, static_cast<unsigned char>(r));
        } else if (r < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace hopgate::flags

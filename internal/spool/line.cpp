#include "spool/line.h"

#include <array>
#include <cstdint>
#include <exception>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "base/instant.h"
#include "base/utf8.h"

namespace hopgate::spool {

namespace {

using tracking::Hit;

// ---------------------------------------------------------------------------------------------
// Encoding

// The escape for each byte below 0x80; empty for bytes written as they are.
constexpr std::array<std::string_view, 128> MakeEscapes() {
  std::array<std::string_view, 128> t{};
  constexpr std::string_view kControl[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  for (int i = 0; i < 32; ++i) t[i] = kControl[i];
  t['"'] = "\\\"";
  t['\\'] = "\\\\";
  t['<'] = "\\u003c";
  t['>'] = "\\u003e";
  t['&'] = "\\u0026";
  return t;
}
constexpr auto kEscapes = MakeEscapes();

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t plain = 0;  // start of the run of bytes copied unchanged
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kEscapes[c].empty()) {
        ++i;
        continue;
      }
      out.append(s, plain, i - plain);
      out.append(kEscapes[c]);
      plain = ++i;
      continue;
    }
    const base::Rune r = base::DecodeRune(s, i);
    if (r.valid && r.value != 0x2028 && r.value != 0x2029) {
      i += r.size;
      continue;
    }
    out.append(s, plain, i - plain);
    out.append(!r.valid ? "\\ufffd" : r.value == 0x2028 ? "\\u2028" : "\\u2029");
    i += r.size;
    plain = i;
  }
  out.append(s, plain, s.size() - plain);
  out.push_back('"');
}

// True when AppendRFC3339 writes the instant in the four-digit form that readers expect: a local
// year of 0..9999, an offset under 24 hours (it writes hours as two digits and drops the offset's
// seconds), and a fraction that is a real nanosecond count.
bool TimeWritable(const base::Instant& t) {
  static const int64_t kFirst = base::DaysFromCivil(0, 1, 1) * 86400;
  static const int64_t kEnd = base::DaysFromCivil(10000, 1, 1) * 86400;
  if (t.Nanos() < 0 || t.Nanos() > 999999999) return false;
  const int32_t off = t.Offset();
  if (off <= -86400 || off >= 86400) return false;
  int64_t local;
  if (__builtin_add_overflow(t.Unix(), static_cast<int64_t>(off), &local)) return false;
  return local >= kFirst && local < kEnd;
}

// ---------------------------------------------------------------------------------------------
// Decoding

enum Field : int { kNoField = -1, kCode, kMode, kTime, kIP, kUserAgent, kReferrer, kCountry };
constexpr std::string_view kNames[] = {"Code", "Mode", "Time", "IP", "UserAgent", "Referrer",
                                       "Country"};

// The simple case folding of a rune onto a lower-case ASCII letter, or 0 when it folds onto none.
// Besides ASCII letters only KELVIN SIGN and LONG S fold onto ASCII.
char FoldToAscii(char32_t r) {
  if (r >= 'A' && r <= 'Z') return static_cast<char>(r - 'A' + 'a');
  if (r >= 'a' && r <= 'z') return static_cast<char>(r);
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return 0;
}

// Whether `key` equals the ASCII-letter `name` under simple case folding.
bool FoldEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    const base::Rune r = base::DecodeRune(key, i);
    if (!r.valid || FoldToAscii(r.value) != FoldToAscii(static_cast<unsigned char>(n))) {
      return false;
    }
    i += r.size;
  }
  return i == key.size();
}

Field MatchKey(std::string_view key) {
  for (int f = 0; f < 7; ++f) {
    if (key == kNames[f]) return static_cast<Field>(f);
  }
  for (int f = 0; f < 7; ++f) {
    if (FoldEqual(key, kNames[f])) return static_cast<Field>(f);
  }
  return kNoField;
}

// `s` with each byte outside valid UTF-8 replaced by U+FFFD.
void AssignValid(std::string& dst, std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) {
    dst.assign(s);
    return;
  }
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    const base::Rune r = base::DecodeRune(s, i);
    if (r.valid) {
      out.append(s, i, r.size);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += r.size;
  }
  dst = std::move(out);
}

// SAX handler: fills `hit` member by member. Depth 0 is the top-level value, depth 1 the members
// of the top-level object; anything deeper belongs to an ignored key and is skipped.
struct LineHandler {
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);

  Hit hit;
  const char* why = nullptr;  // set when the handler rejects the line
  int depth = 0;
  Field field = kNoField;  // the field of the member whose value comes next
  std::string key;
  std::string value;

  using ec_t = boost::json::error_code;

  bool Fail(ec_t& ec, const char* reason) {
    why = reason;
    ec = boost::json::error::syntax;  // any failure: the parser stops and reports it
    return false;
  }
  // A value that is neither a string nor null.
  bool Other(ec_t& ec) {
    if (depth == 0) return Fail(ec, "not an object");
    if (depth == 1 && field != kNoField) return Fail(ec, "member is not a string");
    return true;
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }

  bool on_object_begin(ec_t& ec) {
    if (depth != 0 && !Other(ec)) return false;
    ++depth;
    return true;
  }
  bool on_object_end(size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_array_begin(ec_t& ec) {
    if (!Other(ec)) return false;
    ++depth;
    return true;
  }
  bool on_array_end(size_t, ec_t&) {
    --depth;
    return true;
  }

  bool on_key_part(boost::json::string_view s, size_t, ec_t&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, ec_t&) {
    if (depth != 1) return true;
    key.append(s.data(), s.size());
    field = MatchKey(key);
    key.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, size_t, ec_t&) {
    if (depth == 1 && field != kNoField) value.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, size_t, ec_t& ec) {
    if (depth == 0) return Fail(ec, "not an object");
    if (depth != 1 || field == kNoField) return true;
    value.append(s.data(), s.size());
    bool ok = Set(field, value);
    value.clear();
    return ok || Fail(ec, "Time is not an RFC 3339 date-time");
  }

  bool on_number_part(boost::json::string_view, ec_t&) { return true; }
  bool on_int64(int64_t, boost::json::string_view, ec_t& ec) { return Other(ec); }
  bool on_uint64(uint64_t, boost::json::string_view, ec_t& ec) { return Other(ec); }
  bool on_double(double, boost::json::string_view, ec_t& ec) { return Other(ec); }
  bool on_bool(bool, ec_t& ec) { return Other(ec); }
  // Null leaves the field as it is; a bare null is the empty hit.
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
  bool on_comment(boost::json::string_view, ec_t&) { return true; }

  bool Set(Field f, std::string_view s) {
    switch (f) {
      case kCode: AssignValid(hit.Code, s); return true;
      case kMode: AssignValid(hit.Mode, s); return true;
      case kIP: AssignValid(hit.IP, s); return true;
      case kUserAgent: AssignValid(hit.UserAgent, s); return true;
      case kReferrer: AssignValid(hit.Referrer, s); return true;
      case kCountry: AssignValid(hit.Country, s); return true;
      case kTime: {
        auto t = base::ParseRFC3339(s);
        if (!t) return false;
        hit.Time = *t;
        return true;
      }
      case kNoField: return true;
    }
    return true;
  }
};

// Keys under ignored members may nest; this bounds the parser's work and stack per line.
constexpr size_t kMaxDepth = 512;

}  // namespace

base::Result<void> AppendLine(const Hit& hit, std::string& out) {
  if (!TimeWritable(hit.Time)) {
    return base::unexpected(base::MakeError(
        base::Errc::kInvalid, "encode spool line: time outside years 0..9999 or offset too large"));
  }
  out.append("{\"Code\":");
  AppendString(out, hit.Code);
  out.append(",\"Mode\":");
  AppendString(out, hit.Mode);
  out.append(",\"Time\":\"");
  hit.Time.AppendRFC3339(out);
  out.append("\",\"IP\":");
  AppendString(out, hit.IP);
  out.append(",\"UserAgent\":");
  AppendString(out, hit.UserAgent);
  out.append(",\"Referrer\":");
  AppendString(out, hit.Referrer);
  out.append(",\"Country\":");
  AppendString(out, hit.Country);
  out.append("}\n");
  return {};
}

base::Result<Hit> DecodeLine(std::string_view line) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = kMaxDepth;
  std::string why;
  try {
    boost::json::basic_parser<LineHandler> p(opt);
    boost::json::error_code ec;
    const size_t n = p.write_some(false, line.data(), line.size(), ec);
    if (!ec && p.done() && n == line.size()) return std::move(p.handler().hit);
    why = p.handler().why != nullptr ? p.handler().why
          : ec                       ? ec.message()
                                     : "text after the value";
  } catch (const std::exception& e) {
    // Only allocation can throw here.
    return base::unexpected(base::MakeError(base::Errc::kCorrupt,
                                           std::string("decode spool line: ") + e.what()));
  }
  return base::unexpected(
      base::MakeError(base::Errc::kCorrupt, "decode spool line: " + why));
}

}  // namespace hopgate::spool

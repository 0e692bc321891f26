#include "server/paths.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace hopgate::server {
namespace {

// Lexical cleaning of an absolute path; the result never ends in "/" except the root itself.
void CleanInto(std::string& out, std::string_view p) {
  const size_t base = out.size();
  out.push_back('/');
  size_t i = 0;
  const size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && p[j] != '/') ++j;
    std::string_view seg = p.substr(i, j - i);
    i = j;
    if (seg == ".") continue;
    if (seg == "..") {
      // Drop the last segment written, if any.
      if (out.size() > base + 1) {
        size_t k = out.size() - 1;
        while (out[k] != '/') --k;
        out.resize(k == base ? base + 1 : k);
      }
      continue;
    }
    if (out.size() > base + 1) out.push_back('/');
    out.append(seg);
  }
}

bool HasScheme(std::string_view t, bool& bad) {
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return false;
      continue;
    }
    if (c == ':') {
      if (i == 0) bad = true;  // "missing protocol scheme"
      return i != 0;
    }
    return false;
  }
  return false;
}

// Whether `t`, known to have neither scheme nor authority, fails to parse as a URL reference:
// control bytes, a colon in the first path segment, or a malformed escape in path or fragment.
bool RelativeRefInvalid(std::string_view t) {
  for (char c : t) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  std::string_view frag;
  if (size_t h = t.find('#'); h != std::string_view::npos) {
    frag = t.substr(h + 1);
    t = t.substr(0, h);
  }
  std::string_view path = t.substr(0, t.find('?'));
  std::string_view first = path.substr(0, path.find('/'));
  if (first.find(':') != std::string_view::npos) return true;
  return !base::ValidEscapes(path) || !base::ValidEscapes(frag);
}

}  // namespace

std::string CleanPath(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 1);
  CleanInto(out, p);
  if (!p.empty() && p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

void ResolveTarget(std::string& out, std::string_view target, std::string_view req_path) {
  bool bad = false;
  const bool scheme = HasScheme(target, bad);
  if (bad || scheme || target.starts_with("//") || RelativeRefInvalid(target)) {
    out.append(target);
    return;
  }
  std::string_view base = req_path.empty() ? std::string_view("/") : req_path;
  // The joined reference: the base's directory, then a target that does not start with "/".
  std::string_view dir;
  if (target.empty() || target[0] != '/') dir = base.substr(0, base.rfind('/') + 1);
  const size_t q = target.find('?');
  std::string_view tpath = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q);
  // dir + tpath, cleaned; when dir is empty tpath starts with "/" already.
  // Scratch space kept per thread, so resolving does not allocate once warm.
  thread_local std::string joined;
  joined.clear();
  joined.append(dir);
  joined.append(tpath);
  const bool trailing = !joined.empty() && joined.back() == '/';
  if (joined.empty() || joined[0] != '/') {
    // Only reachable with an empty base directory, which cannot happen: base starts with "/"
    // whenever a request path exists. Clean relative to the root all the same.
    joined.insert(joined.begin(), '/');
  }
  CleanInto(out, joined);
  if (trailing && out.back() != '/') out.push_back('/');
  out.append(query);
}

// The escapers below copy the runs between the bytes they replace in one append each, and test
// eight bytes at a time for one to replace: a target is written twice per redirect (Location and
// body), and nearly all of its bytes stay as they are. The two loops are written out each: one
// template for both, with the replacement as a callback, cost some 200 instructions more per
// redirect (callgrind).
namespace {

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighBits = 0x8080808080808080u;

uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether any byte of w lies outside 0x20..0x7e. A borrow or carry between bytes comes only from
// a byte that is outside itself, so a word of printable bytes always gives false.
bool anyUnprintable(uint64_t w) { return ((((w - 0x20 * kOnes) & ~w) | w | (w + kOnes)) & kHighBits) != 0; }

// Whether any byte of w is b.
bool anyByte(uint64_t w, char b) {
  const uint64_t v = w ^ (kOnes * static_cast<unsigned char>(b));
  return ((v - kOnes) & ~v & kHighBits) != 0;
}

bool anyHTMLSpecial(uint64_t w) {
  return anyByte(w, '&') || anyByte(w, '<') || anyByte(w, '>') || anyByte(w, '"') || anyByte(w, '\'');
}

}  // namespace

void AppendLocationValue(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;  // the first byte not yet written
  for (size_t i = 0; i < s.size();) {
    if (s.size() - i >= 8 && !anyUnprintable(load8(s.data() + i))) {
      i += 8;
      continue;
    }
    for (const size_t end = std::min(i + 8, s.size()); i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (static_cast<unsigned char>(c - 0x20) < 0x5f) continue;  // 0x20 to 0x7e stay
      out.append(s.data() + run, i - run);
      const char esc[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
      run = i + 1;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

void AppendHTMLEscaped(std::string& out, std::string_view s) {
  size_t run = 0;  // the first byte not yet written
  for (size_t i = 0; i < s.size();) {
    if (s.size() - i >= 8 && !anyHTMLSpecial(load8(s.data() + i))) {
      i += 8;
      continue;
    }
    for (const size_t end = std::min(i + 8, s.size()); i < end; ++i) {
      std::string_view entity;
      switch (s[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&#34;"; break;
        case '\'': entity = "&#39;"; break;
        default: continue;
      }
      out.append(s.data() + run, i - run);
      out.append(entity);
      run = i + 1;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

void AppendQuery(std::string& url, std::string_view query) {
  if (query.empty()) return;
  const size_t frag = std::min(url.find('#'), url.size());
  const size_t q = url.find('?');  // a "?" after the "#" belongs to the fragment
  // The fragment goes back after the query: kept per thread, so that nothing is allocated once
  // warm. Most targets have none.
  thread_local std::string fragment;
  const bool has_fragment = frag < url.size();
  if (has_fragment) {
    fragment.assign(url, frag);
    url.resize(frag);
  }
  if (q >= frag) {
    url.push_back('?');
  } else if (url.back() != '?' && url.back() != '&') {
    url.push_back('&');
  }
  for (size_t hash = query.find('#'); hash != std::string_view::npos; hash = query.find('#')) {
    url.append(query.substr(0, hash));
    url.append("%23");
    query.remove_prefix(hash + 1);
  }
  url.append(query);
  if (has_fragment) url.append(fragment);
}

}  // namespace hopgate::server

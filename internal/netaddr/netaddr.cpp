#include "netaddr/netaddr.h"

#include <algorithm>

#include "base/text.h"

namespace hopgate::netaddr {
namespace {

constexpr uint64_t kMapped = 0xffffULL << 32;  // the ::ffff:0:0/96 marker in the low half

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void store64(uint64_t v, uint8_t* p) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Mask of the first n (0..64) bits of a 64-bit half.
uint64_t leadingMask(int n) { return n <= 0 ? 0 : n >= 64 ? ~0ULL : ~0ULL << (64 - n); }

char* writeDecimal(unsigned v, char* out) {
  if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
  *out++ = static_cast<char>('0' + v % 10);
  return out;
}

char* writeHexGroup(unsigned g, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (g >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      *out++ = kHex[d];
      started = true;
    }
  }
  return out;
}

// Exactly four decimal fields 0-255 separated by "." with no leading zeros, nothing else.
// Hand-written rather than inet_pton, whose NUL-terminated copy, strlen and call were a third of
// clientIP's time; a test holds both parsers to the same answers.
bool parse4(std::string_view s, std::array<uint8_t, 4>& out) {
  size_t i = 0;
  for (int f = 0; f < 4; ++f) {
    if (f > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    unsigned v = 0;
    while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    const size_t n = i - start;
    if (n == 0 || (n > 1 && s[start] == '0') || v > 255) return false;
    out[f] = static_cast<uint8_t>(v);
  }
  return i == s.size();
}

// RFC 4291 text: eight groups of 1-4 hex digits separated by ":", at most one "::" standing for one
// or more zero groups, and optionally the last two groups written as a dotted IPv4 address.
std::optional<Addr> parse6(std::string_view s) {
  uint16_t g[8] = {};
  int n = 0;          // groups read
  int ellipsis = -1;  // group index where "::" stands, or -1
  size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    i = 2;
  } else if (s.starts_with(':')) {
    return std::nullopt;
  }
  while (i < s.size()) {
    const size_t start = i;
    unsigned v = 0;
    int d;
    while (i < s.size() && i - start <= 4 && (d = base::HexDigitValue(s[i])) >= 0) {
      v = v * 16 + static_cast<unsigned>(d);
      ++i;
    }
    if (i == start) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      std::array<uint8_t, 4> b;
      if (n > 6 || !parse4(s.substr(start), b)) return std::nullopt;
      g[n++] = static_cast<uint16_t>(b[0] << 8 | b[1]);
      g[n++] = static_cast<uint16_t>(b[2] << 8 | b[3]);
      break;
    }
    if (i - start > 4 || n == 8) return std::nullopt;
    g[n++] = static_cast<uint16_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    if (++i == s.size()) return std::nullopt;  // a lone trailing ":"
    if (s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = n;
      ++i;
    }
  }
  if (ellipsis < 0 ? n != 8 : n == 8) return std::nullopt;
  std::array<uint8_t, 16> b{};
  // Groups after the "::" move to the end; the gap stays zero.
  const int shift = ellipsis < 0 ? 0 : 8 - n;
  for (int k = 0; k < n; ++k) {
    const int at = (ellipsis >= 0 && k >= ellipsis) ? k + shift : k;
    b[2 * at] = static_cast<uint8_t>(g[k] >> 8);
    b[2 * at + 1] = static_cast<uint8_t>(g[k]);
  }
  return Addr::From16(b);
}

}  // namespace

Addr Addr::From4(const std::array<uint8_t, 4>& b) {
  Addr a;
  a.family_ = Family::kV4;
  a.lo_ = kMapped | (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.family_ = Family::kV6;
  a.hi_ = load64(b.data());
  a.lo_ = load64(b.data() + 8);
  return a;
}

int Addr::BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

std::array<uint8_t, 16> Addr::Bytes() const {
  std::array<uint8_t, 16> b{};
  if (Is4()) {
    store64(lo_ << 32, b.data());  // the four bytes, then zeros
  } else if (Is6()) {
    store64(hi_, b.data());
    store64(lo_, b.data() + 8);
  }
  return b;
}

size_t Addr::Format(char* out) const {
  char* p = out;
  if (Is4()) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      p = writeDecimal(static_cast<unsigned>((lo_ >> shift) & 0xff), p);
      if (shift != 0) *p++ = '.';
    }
    return static_cast<size_t>(p - out);
  }
  if (!Is6()) return 0;
  unsigned g[8];
  for (int i = 0; i < 4; ++i) {
    g[i] = static_cast<unsigned>((hi_ >> (48 - 16 * i)) & 0xffff);
    g[4 + i] = static_cast<unsigned>((lo_ >> (48 - 16 * i)) & 0xffff);
  }
  // The longest run of at least two zero groups; the strict ">" keeps the leftmost on ties.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      i += best_len - 1;
      continue;
    }
    if (i != 0 && i != best + best_len) *p++ = ':';
    p = writeHexGroup(g[i], p);
  }
  return static_cast<size_t>(p - out);
}

void Addr::AppendTo(std::string& out) const {
  char buf[kMaxAddrText];
  out.append(buf, Format(buf));
}

std::string Addr::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

std::optional<Addr> ParseAddr(std::string_view text, Zone zone) {
  if (const size_t pct = text.find('%'); pct != std::string_view::npos) {
    // A zone names an interface of a link-local IPv6 address; IPv4 has none.
    if (zone != Zone::kDrop || pct + 1 == text.size() ||
        text.substr(0, pct).find(':') == std::string_view::npos) {
      return std::nullopt;
    }
    text = text.substr(0, pct);
  }
  if (text.find(':') != std::string_view::npos) return parse6(text);
  std::array<uint8_t, 4> b;
  if (!parse4(text, b)) return std::nullopt;
  return Addr::From4(b);
}

std::optional<Prefix> Prefix::Make(const Addr& a, int bits) {
  if (!a.IsValid() || bits < 0 || bits > a.BitLen()) return std::nullopt;
  Prefix p;
  p.addr_ = a;
  p.bits_ = static_cast<uint8_t>(bits);
  // An IPv4 address sits in the last 32 of the 128 bits, behind a marker equal for all of them.
  const int n = a.Is4() ? 96 + bits : bits;
  p.mask_hi_ = leadingMask(n);
  p.mask_lo_ = leadingMask(n - 64);
  return p;
}

size_t Prefix::Format(char* out) const {
  size_t n = addr_.Format(out);
  if (!IsValid()) return n;
  out[n++] = '/';
  return static_cast<size_t>(writeDecimal(bits_, out + n) - out);
}

std::string Prefix::String() const {
  char buf[kMaxPrefixText];
  return std::string(buf, Format(buf));
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view len = text.substr(slash + 1);
  // At most three digits, so no overflow; no sign, no leading zero except "0" itself.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  const auto a = ParseAddr(text.substr(0, slash), Zone::kReject);
  if (!a) return std::nullopt;
  return Prefix::Make(*a, bits);
}

Addr Addr::Truncated(int bits) const {
  if (!IsValid()) return *this;
  bits = std::clamp(bits, 0, BitLen());
  // As in Prefix::Make: an IPv4 address sits in the last 32 of the 128 bits, behind its marker.
  const int n = Is4() ? 96 + bits : bits;
  Addr out = *this;
  out.hi_ &= leadingMask(n);
  out.lo_ &= leadingMask(n - 64);
  return out;
}

std::optional<HostPort> SplitHostPort(std::string_view s, std::string_view* why) {
  auto fail = [why](std::string_view reason) -> std::optional<HostPort> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  HostPort hp;
  size_t open_from = 0, close_from = 0;  // where a stray "[" or "]" would begin to count
  if (s[0] == '[') {
    // The first "]" must stand right before the last ":".
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == s.size()) return fail(kMissingPort);
    if (close + 1 != colon) return fail(s[close + 1] == ':' ? kTooManyColons : kMissingPort);
    hp.host = s.substr(1, close - 1);
    open_from = 1;
    close_from = close + 1;
  } else {
    hp.host = s.substr(0, colon);
    if (hp.host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (s.find('[', open_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (s.find(']', close_from) != std::string_view::npos) return fail("unexpected ']' in address");
  hp.port = s.substr(colon + 1);
  return hp;
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<ListenAddr> ParseListenAddr(std::string_view addr, std::string* why) {
  std::string_view split_why;
  const std::optional<HostPort> hp = SplitHostPort(addr, &split_why);
  if (!hp) {
    if (why != nullptr) *why = split_why;
    return std::nullopt;
  }
  const bool number = !hp->port.empty() && hp->port.find_first_not_of("0123456789") == std::string_view::npos;
  if (number && !ParsePort(hp->port)) {
    if (why != nullptr) *why = "invalid port \"" + std::string(hp->port) + "\" (a port is 0 to 65535)";
    return std::nullopt;
  }
  ListenAddr out;
  out.host = std::string(hp->host);
  out.port = hp->port.empty() ? "0" : std::string(hp->port);
  out.all_interfaces = hp->host.empty();
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  const bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

}  // namespace hopgate::netaddr

#pragma once
// netaddr: IP addresses and prefixes: strict parsing, containment and canonical text.
// Addr and Prefix are small immutable values; every function here is thread-safe and none
// allocates except the std::string conveniences.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hopgate::netaddr {

enum class Family : uint8_t { kNone, kV4, kV6 };

// Longest canonical text of an Addr: "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff".
inline constexpr size_t kMaxAddrText = 39;
// Longest canonical text of a Prefix: an address, "/" and up to three digits.
inline constexpr size_t kMaxPrefixText = kMaxAddrText + 4;

// An IPv4 or IPv6 address without zone. The default value is the invalid address (family kNone),
// which equals only itself. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is IPv6 and differs from
// the IPv4 address a.b.c.d; Unmap converts.
class Addr {
 public:
  Addr() = default;
  static Addr From4(const std::array<uint8_t, 4>& b);
  static Addr From16(const std::array<uint8_t, 16>& b);

  Family family() const { return family_; }
  bool IsValid() const { return family_ != Family::kNone; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // Whether this is an IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const { return Is6() && hi_ == 0 && (lo_ >> 32) == 0xffff; }
  // a.b.c.d for ::ffff:a.b.c.d; any other address unchanged.
  Addr Unmap() const {
    Addr a = *this;
    if (Is4In6()) a.family_ = Family::kV4;
    return a;
  }
  // 32 for IPv4, 128 for IPv6, 0 for the invalid address.
  int BitLen() const;
  // The address bytes in network order: 4 for IPv4 (the first four of the array), 16 for IPv6.
  std::array<uint8_t, 16> Bytes() const;
  // The address with every bit after the first `bits` zeroed (bits is clamped to 0..BitLen()):
  // the network of the address as a prefix of that length gives it.
  Addr Truncated(int bits) const;

  // Writes the canonical text to out[0..kMaxAddrText) and returns its length: IPv4 in dotted
  // decimal; IPv6 as RFC 5952 says (lower case, no leading zeros in a group, the longest run of two
  // or more zero groups as "::", leftmost on ties, never a dotted IPv4 tail). The invalid address
  // writes nothing.
  size_t Format(char* out) const;
  void AppendTo(std::string& out) const;
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  friend class Prefix;
  // The 128 bits as two host-order halves; an IPv4 address is kept in its ::ffff: mapped form so
  // that one masked comparison serves both families (the family field keeps them apart).
  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  Family family_ = Family::kNone;
};

// How ParseAddr treats an IPv6 zone ("fe80::1%eth0").
enum class Zone : uint8_t {
  kReject,  // a "%" makes the text invalid
  kDrop,    // an IPv6 address may end in "%" and a non-empty zone, which is discarded
};

// Parses an IPv4 address (exactly four decimal fields 0-255 separated by ".", no leading zeros) or
// an IPv6 address in an RFC 4291 text form (groups of 1-4 hex digits of either case, at most one
// "::" standing for at least one zero group, an optional dotted IPv4 tail with the same IPv4
// rules). A text with a ":" is IPv6, else IPv4. No surrounding white space, brackets or port.
// Returns nullopt for anything else.
std::optional<Addr> ParseAddr(std::string_view text, Zone zone = Zone::kReject);

// An address as written and a prefix length. Bits of the address beyond the length are kept (and
// written by String) but ignored by Contains.
class Prefix {
 public:
  Prefix() = default;  // the invalid prefix: contains nothing
  // nullopt unless a is valid and 0 <= bits <= a.BitLen().
  static std::optional<Prefix> Make(const Addr& a, int bits);

  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid(); }

  // Whether a has the prefix's family and agrees with its address on the first bits() bits.
  // An IPv4 address never lies in an IPv6 prefix (IPv4-mapped ones included), nor the reverse.
  bool Contains(const Addr& a) const {
    return a.family_ == addr_.family_ && addr_.IsValid() && ((a.hi_ ^ addr_.hi_) & mask_hi_) == 0 &&
           ((a.lo_ ^ addr_.lo_) & mask_lo_) == 0;
  }

  // "address/bits", the address in canonical text.
  size_t Format(char* out) const;
  std::string String() const;

  friend bool operator==(const Prefix& a, const Prefix& b) {
    return a.addr_ == b.addr_ && a.bits_ == b.bits_;
  }

 private:
  Addr addr_;
  uint64_t mask_hi_ = 0;
  uint64_t mask_lo_ = 0;
  uint8_t bits_ = 0;
};

// Parses "address/length": the text is divided at its last "/"; the address follows ParseAddr
// without a zone; the length is decimal digits without sign or leading zero ("0" itself allowed),
// at most 32 for IPv4 and 128 for IPv6. Returns nullopt for anything else.
std::optional<Prefix> ParsePrefix(std::string_view text);

// The two parts of a network address "host:port", as views into the text.
struct HostPort {
  std::string_view host;  // without the brackets of "[host]:port"
  std::string_view port;  // may be empty; not examined
};

// Splits "host:port", "[host]:port" (the form for an IPv6 host, whose brackets are removed) or
// ":port" at the last ":". Fails, with a reason in *why when `why` is not null, for a text with no
// ":" ("missing port in address"), an unclosed "[" ("missing ']' in address"), a ":" in an
// unbracketed host, or text between "]" and ":" ("too many colons in address", "missing port in
// address"), and a stray "[" or "]" ("unexpected '[' in address", "unexpected ']' in address").
// The host is not parsed: it may be a name, an address or empty.
std::optional<HostPort> SplitHostPort(std::string_view text, std::string_view* why = nullptr);

// A port written as a decimal number: one or more digits (leading zeros allowed) whose value is
// 0 to 65535. nullopt for anything else, an empty text included.
std::optional<uint16_t> ParsePort(std::string_view text);

// "host:port", or "[host]:port" when the host holds a ":" (an IPv6 address). The inverse of
// SplitHostPort for every host without brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Where a TCP listener is to be opened, decided from its address text alone.
struct ListenAddr {
  std::string host;  // a name or an address, without brackets; "" for all interfaces
  std::string port;  // a decimal number or a service name; "0" (any free port) for an empty one
  bool all_interfaces = false;

  friend bool operator==(const ListenAddr&, const ListenAddr&) = default;
};

// The one rule for a listening address: "host:port", "[v6]:port" or ":port" (all interfaces),
// as SplitHostPort splits it; an empty port asks for any free port; a port made of digits must be
// 0 to 65535 (a resolver would take a larger number modulo 2^16 and listen elsewhere); any other
// port is a service name, looked up when the listener opens. Refuses anything else with the reason
// in *why ("too many colons in address", "invalid port \"99999\" (a port is 0 to 65535)").
std::optional<ListenAddr> ParseListenAddr(std::string_view addr, std::string* why = nullptr);

}  // namespace hopgate::netaddr

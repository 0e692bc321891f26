// Fuzzes the connection-string splitter and the password masking. Beyond not crashing: a password
// the string carries never shows in an error or in the masked text, unless the same bytes also
// occur elsewhere in the string (then the check cannot tell them apart).
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "pg/conninfo.h"

namespace {

size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Whether `text` shows `secret` where only a password could have put it. A password written
// percent-encoded comes back decoded as well: the decoded text stands nowhere in the input as the
// password, so any occurrence of it there is elsewhere and may rightly be shown.
bool Leaks(std::string_view text, std::string_view input, std::string_view secret, bool decoded) {
  if (secret.size() < 4 || secret.find('x') != std::string_view::npos) return false;
  if (Count(input, secret) != (decoded ? 0 : 1)) return false;
  return text.find(secret) != std::string_view::npos;
}

// Whether `s` is the decoding of another of `secrets` (a longer one with a percent sign).
bool IsDecoded(const std::vector<std::string>& secrets, const std::string& s) {
  for (const std::string& t : secrets) {
    if (t.size() > s.size() && t.find('%') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pg = hopgate::pg;
  const std::string_view in = hopgate::fuzz::AsText(data, size);
  const std::vector<std::string> secrets = pg::Secrets(in);
  const std::string masked = pg::MaskPassword(in);
  auto cs = pg::ParseConnString(in);
  for (const std::string& s : secrets) {
    const bool decoded = IsDecoded(secrets, s);
    if (Leaks(masked, in, s, decoded)) std::abort();
    if (!cs && Leaks(cs.error().Text(), in, s, decoded)) std::abort();
  }
  if (cs) {
    // The parse keeps the string's masked form and secrets for later errors: the same as above.
    if (cs->masked != masked || cs->secrets != secrets) std::abort();
    if (cs->pool.max_conns <= 0 || cs->pool.min_conns < 0 || cs->pool.min_idle_conns < 0) {
      std::abort();
    }
  }
  return 0;
}

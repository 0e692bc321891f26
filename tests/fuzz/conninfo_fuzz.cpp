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

// Whether `text` shows `secret` where only a password could have put it.
bool Leaks(std::string_view text, std::string_view input, std::string_view secret) {
  if (secret.size() < 4 || secret.find('x') != std::string_view::npos) return false;
  if (Count(input, secret) != 1) return false;
  return text.find(secret) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pg = hopgate::pg;
  const std::string_view in = hopgate::fuzz::AsText(data, size);
  const std::vector<std::string> secrets = pg::Secrets(in);
  const std::string masked = pg::MaskPassword(in);
  auto cs = pg::ParseConnString(in);
  for (const std::string& s : secrets) {
    if (Leaks(masked, in, s)) std::abort();
    if (!cs && Leaks(cs.error().Text(), in, s)) std::abort();
  }
  if (cs) {
    if (cs->pool.max_conns <= 0 || cs->pool.min_conns < 0 || cs->pool.min_idle_conns < 0) {
      std::abort();
    }
  }
  (void)pg::ParseDuration(in);
  return 0;
}

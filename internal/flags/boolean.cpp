/*
 * Compares the text with two fixed lists of exact spellings, so other letter cases and surrounding
 * spaces are rejected.
 */
#include "flags/boolean.h"

namespace hopgate::flags {

base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return base::unexpected(base::MakeError(base::Errc::kInvalid, "parse error"));
}

}  // namespace hopgate::flags

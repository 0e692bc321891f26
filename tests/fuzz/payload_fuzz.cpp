// Fuzzes the change-feed payload parser. A value it finds must read back from its own decimal
// text, and text after a number (past a separating blank) never changes the value.
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using hopgate::store::ParsePayload;
  const std::string_view in = hopgate::fuzz::AsText(data, size);
  const std::optional<int64_t> v = ParsePayload(in);
  if (!v) return 0;
  const std::string dec = std::to_string(*v);
  const std::optional<int64_t> back = ParsePayload(dec);
  if (!back || *back != *v) std::abort();
  const std::optional<int64_t> tail = ParsePayload(dec + " " + std::string(in));
  if (!tail || *tail != *v) std::abort();
  return 0;
}

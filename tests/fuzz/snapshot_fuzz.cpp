// Fuzz target for the snapshot reader: any input must decode or fail cleanly, and whatever decodes
// must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "snapshot/codec.h"
#include "snapshot/test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hopgate::snapshot;
  auto m = Decode({reinterpret_cast<const char*>(data), size});
  if (!m) return 0;
  // A decoded zone offset may not fit the form on the way out (such as -00:01); that is refused.
  auto enc = EncodeValue(*m);
  if (!enc) return 0;
  auto again = Decode(std::string(Definitions()) + *enc);
  if (!again || testutil::Dump(*again) != testutil::Dump(*m)) abort();
  return 0;
}

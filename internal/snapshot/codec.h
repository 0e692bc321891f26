#pragma once
// snapshot codec: the snapshot stream as bytes in memory, without files. Write and Load (snapshot.h)
// frame these with the file operations; tests, the benchmark and the fuzz target call them directly.
// Stateless and thread-safe.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rmap/rmap.h"

namespace hopgate::snapshot {

// The four definition messages (length prefixes included) that open every stream the writer makes.
// They describe the Map record (id 64), the table type (67), the Entry record (65) and the
// self-encoded instant (66); they never depend on the map.
std::string_view Definitions();

// A value message at or above this many body bytes is refused by the encoder.
inline constexpr uint64_t kMaxValueMessage = uint64_t{1} << 33;

// The value message of `m`, length prefix included. Errors (kind kInvalid): an expiry whose zone
// offset in whole minutes is outside int16 or exactly -1 (the UTC mark), an expiry whose seconds
// do not fit the instant form, or a body of `limit` bytes or more. The whole message is built in
// one allocation of its exact size. REQUIRES: nobody modifies `m` during the call.
[[nodiscard]] base::Result<std::string> EncodeValue(const rmap::Map& m,
                                                    uint64_t limit = kMaxValueMessage);

// Decodes one stream: definition messages in any order, then the value message; bytes after the
// value message are ignored. The reader takes type ids and field numbers from the definitions and
// fills the Map by field names, skipping fields of other names. Any malformed, truncated or
// ill-typed input gives an error of kind kCorrupt; allocations stay proportional to stream.size().
[[nodiscard]] base::Result<rmap::Map> Decode(std::string_view stream);

}  // namespace hopgate::snapshot

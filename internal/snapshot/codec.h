#pragma once
// snapshot codec: the snapshot stream as bytes in memory, without files. Write and Load (snapshot.h)
// frame these with the file operations; tests, the benchmark and the fuzz target call them directly.
// Stateless and thread-safe.
#include <cstdint>
#include <functional>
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

// Takes the pieces of a streamed message in order; an error ends the stream with that error.
using ValueSink = std::function<base::Result<void>(std::string_view piece)>;

// Streams the value message of `m`, length prefix included, to `out` in pieces of about 1 MiB,
// so that a map of any size is written without an encoded copy of it in memory: a first walk over
// the map sizes the message, a second writes it. Errors (kind kInvalid), before anything is
// written: an expiry whose zone offset in whole minutes is outside int16 or exactly -1 (the UTC
// mark), an expiry whose seconds do not fit the instant form, or a body of `limit` bytes or more.
// Otherwise the first error of `out`. REQUIRES: nobody modifies `m` during the call.
[[nodiscard]] base::Result<void> WriteValue(const rmap::Map& m, const ValueSink& out,
                                            uint64_t limit = kMaxValueMessage);

// The value message of `m` as one string (WriteValue into memory), for tests and benchmarks.
[[nodiscard]] base::Result<std::string> EncodeValue(const rmap::Map& m,
                                                    uint64_t limit = kMaxValueMessage);

// Decodes one stream: definition messages in any order, then the value message; bytes after the
// value message are ignored. The reader takes type ids and field numbers from the definitions and
// fills the Map by field names, skipping fields of other names. Any malformed, truncated or
// ill-typed input gives an error of kind kCorrupt; allocations stay proportional to stream.size().
[[nodiscard]] base::Result<rmap::Map> Decode(std::string_view stream);

}  // namespace hopgate::snapshot

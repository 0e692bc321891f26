#pragma once
// snapshot: the last good redirect map on local disk, so that the service can answer redirects
// after a restart while the database is out of reach. Plain functions without state; Write may
// run on several threads at once (each call uses its own temporary file, the last rename wins).
//
// File layout: one self-describing stream, with no header or checksum outside it. Every item is
// an unsigned integer (0..127 as one byte, else a byte holding minus the number of big-endian value
// bytes, then those bytes), a signed integer (zig-zag mapped to unsigned), a text or byte string
// (unsigned length, bytes) or a message (unsigned body length, then a body that starts with a
// signed type id). Records list only their non-zero fields, each preceded by its field-number
// delta, and end with a 0 byte; a table is a count and then key/value pairs.
//   - Four definition messages (negated ids 64, 67, 65, 66; the same 157 bytes in every file the
//     writer makes) describe the Map record {Version int, Entries table}, the table
//     {text -> Entry}, the Entry record {Target, ExpiresAt, Fallback, Tracking} and the
//     self-encoded instant.
//   - One value message of type 64 holds the Map. An expiry is a 15-byte instant form (16 when
//     the zone offset has a seconds part): form version, seconds since 0001-01-01 UTC (int64 BE),
//     nanoseconds (uint32 BE), offset minutes east (int16 BE, -1 marks an instant held in UTC),
//     [offset seconds, int8].
// The reader follows the definitions it finds (any order, any ids of 64 and above), maps fields by
// name, skips fields of other names and ignores bytes after the value message.
//
// Bad input: a file that is empty, cut short anywhere before the end of the value message,
// or holds a malformed, ill-typed or hostile stream yields "decode <path>: ..." of kind
// base::Errc::kCorrupt, never a crash; the reader reads the file once and allocates in proportion
// to its size.
#include <string>

#include "base/error.h"
#include "rmap/rmap.h"

namespace hopgate::snapshot {

// Stores `map` at `path`, replacing any file there in one atomic rename. Creates the directory
// (and missing parents, mode 0755) and a temporary ".map-<random>.tmp" of mode 0600 beside the
// path; writes each message with one write, fsyncs, closes and renames it over the path.
// Errors: directory, temporary file, fsync, close and rename failures come back unchanged (their
// errno kinds); a map that cannot be encoded or a failed write comes back as "encode: <cause>"
// with the cause's kind. On every failure the temporary file is removed and `path` is untouched.
// The directory is not fsynced after the rename.
[[nodiscard]] base::Result<void> Write(const std::string& path, const rmap::Map& map);

// Removes the temporary files that writers of `path` left behind when they died mid-write: the
// ".map-<number>.tmp" files beside it that no live writer holds (Write keeps its temporary file
// locked with flock(2) until the rename). Returns how many it removed; a directory that cannot be
// read removes nothing.
int RemoveStaleTemps(const std::string& path);

// Reads the map stored at `path`. A file that cannot be opened gives the open error unchanged
// (base::IsNotExist tells a missing file); anything else, "decode <path>: <cause>".
[[nodiscard]] base::Result<rmap::Map> Load(const std::string& path);

}  // namespace hopgate::snapshot

#pragma once
// base: the service's own files, read whole and replaced atomically, one way for every module.
// Thread-safe: nothing here keeps state between calls.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace hopgate::base {

// What a whole-file read accepts.
struct ReadLimits {
  // More bytes than this is an error (Errc::kCorrupt, "too large").
  size_t max_size;
  // Only a regular file: anything else is an error (Errc::kCorrupt, "not a regular file"), and
  // the open does not wait for a FIFO's writer. Without it any readable file goes, a pipe or a
  // /proc file included, read to its end.
  bool regular_only;
};

// Opens `path` for a whole-file read under `limits`. Errors: the errno error "open <path>: ..."
// unchanged (IsNotExist tells a missing file).
[[nodiscard]] Result<UniqueFd> OpenForRead(const std::string& path, const ReadLimits& limits);

// Reads what is left of `fd` to its end. Errors, without the file's name, for the caller to wrap:
// "stat: ...", "read: ..." (errno kinds), "not a regular file" and "too large" (Errc::kCorrupt).
[[nodiscard]] Result<std::string> ReadAll(int fd, const ReadLimits& limits);

// OpenForRead, then ReadAll with its errors as "read <path>: <cause>".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, const ReadLimits& limits);

// The temporary files ReplaceFile makes beside its target, named <prefix><number><suffix> in the
// target's directory (".map-1234.tmp").
struct TempName {
  std::string_view prefix;
  std::string_view suffix;
};

// Writes the file's new contents into an open temporary file `fd` (named `name`); an error ends
// the replacement with it.
using WriteContents = std::function<Result<void>(int fd, const std::string& name)>;

// Replaces the file at `path` as one step: creates its directory first with `make_dir` (else a
// missing one is the error "open <tmp>", IsNotExist), creates a temporary
// file exclusively beside `path` (mode 0600, locked with flock(2) until it is renamed, so that
// RemoveStaleTemps leaves it alone), lets `write` fill it, fsyncs, closes and renames it over
// `path`. On every failure the temporary file is removed and `path` is untouched; the error is the
// failed step's ("mkdir <dir>", "open <tmp>", "sync <tmp>", "close <tmp>", "rename <tmp> <path>",
// or `write`'s own). The directory is not fsynced after the rename.
[[nodiscard]] Result<void> ReplaceFile(const std::string& path, const TempName& temp, bool make_dir,
                                       const WriteContents& write);

// Removes the temporary files of `temp`'s form beside `path` that writers left behind when they
// died mid-write: those no live writer holds locked. Returns how many it removed; a directory that
// cannot be read removes nothing.
int RemoveStaleTemps(const std::string& path, const TempName& temp);

// "a/b/c" -> "a/b"; "c" -> "."; "/c" -> "/".
std::string DirOf(const std::string& path);

}  // namespace hopgate::base

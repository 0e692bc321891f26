#pragma once
// spool: the counts file. Click counts that a stopping service could not write to the database
// (the final flushes failed) are kept there, beside the spool, until the next start adds them back
// to the tracking buffer. Events need no such file: the spool keeps them.
//
// Format: the line "hopgate-counts 1", then one line per code: the count in decimal, one blank,
// the code with every byte outside "!" to "~" and every "%" written as %XX (upper-case hex).
// Lines end with a line feed. The file is written whole to a temporary file in the same directory
// and renamed over the path, so a reader sees the old file or the new one, never a part.
#include <string>

#include "base/error.h"
#include "tracking/sink.h"

namespace hopgate::spool {

// The counts file that belongs to the spool at `spool_path`: that path with ".counts" added.
std::string CountsPath(const std::string& spool_path);

// Writes `counts` (codes with a count of at least one) to `path` with mode 0600, replacing any
// file there. Errors: the errno error of the step that failed ("open", "write", "sync", "close",
// "rename" with the path; a missing directory is not created); the temporary file is removed
// then, and nothing at `path` has changed.
[[nodiscard]] base::Result<void> SaveCounts(const std::string& path, const tracking::Counters& counts);

// Reads the counts file at `path`. Errors: the not-exist error when there is none (IsNotExist),
// another errno error when it cannot be read, kind kCorrupt when it is not a counts file (a bad
// first line, a line that is not "<count> <code>", a count that is not a positive 64-bit integer,
// a bad escape, a missing last line feed). Counts of the same code add up.
[[nodiscard]] base::Result<tracking::Counters> LoadCounts(const std::string& path);

// Removes the temporary files that writers of the counts file at `path` left behind when they died
// mid-write ("<name>.tmp-<number>" beside it, held by no live writer). Returns how many it removed.
int RemoveStaleCountsTemps(const std::string& path);

}  // namespace hopgate::spool

#pragma once
// snapshot: the file steps the snapshot writer and the journal share: directory creation and
// exclusive, locked temporary files beside the target, named ".map-<number>.tmp".
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace hopgate::snapshot {

// "a/b/c" -> "a/b"; "c" -> "."; "/c" -> "/".
std::string DirOf(const std::string& path);
std::string Join(const std::string& dir, const std::string& name);
// Creates dir and its missing parents with `mode`; an existing directory is fine.
[[nodiscard]] base::Result<void> MkdirAll(const std::string& dir, mode_t mode);

struct TempFile {
  base::UniqueFd fd;
  std::string name;
};
// A new ".map-<random>.tmp" in dir, opened read-write, created exclusively with mode 0600 and
// locked (flock) so that RemoveStaleTemps leaves it alone while its writer lives.
[[nodiscard]] base::Result<TempFile> CreateTemp(const std::string& dir);
// A name CreateTemp could have made.
bool IsTempName(std::string_view name);

}  // namespace hopgate::snapshot

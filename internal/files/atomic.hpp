// Inside the files package: the one whole-file write, by a temporary file
// and a rename within one directory descriptor, and the one exclusive
// create of a new file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::files {

// Where a whole-file write keeps its text until the rename.
enum class Temporaries {
  // ".<name>.tmp-XXXXXX" beside the target: the state directory's files,
  // whose holder sweeps what a killed run left (Update).
  kSwept,
  // No name at all while it is filled (O_TMPFILE), then one of the
  // program's own only for the rename, so a killed run leaves nothing in
  // a project; where the file system makes no unnamed files, a temporary
  // of that own name. Nothing in a project is swept.
  kUnnamed,
};

// Writes data as the file name in the directory dirfd: a temporary file
// made there (removed on failure, and by an interrupt that ends the
// process), filled, synced and renamed over name. The mode is the
// temporary file's; shown names the file in errors.
Result<void> writeAtomicAt(int dirfd, const std::string& name, std::string_view data, mode_t mode,
                           const std::string& shown, Temporaries temporaries = Temporaries::kSwept);

// Writes data as a new file in dirfd under the first name of name(1),
// name(2), ... that nothing holds: each is taken by an exclusive create
// (a link or a rename that never replaces), so the file appears whole
// under a name no one else has, or not at all. accept is asked of each
// name before it is tried (a refusal ends the search with its error). The
// result is the name taken; all taken is kExists.
Result<std::string> writeNewAt(int dirfd, const NewName& name, std::string_view data, mode_t mode,
                               const std::string& shown,
                               const std::function<Error(const std::string& name)>& accept = nullptr);

}  // namespace tarnvik::files

// Inside the files package: the one whole-file write, by a temporary file
// and a rename within one directory descriptor.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnvik::files {

// Writes data as the file name in the directory dirfd: a temporary file
// ".<name>.tmp-XXXXXX" made there (removed on failure, and by an interrupt
// that ends the process), filled, synced and renamed over name. The mode is
// the temporary file's; shown names the file in errors.
Result<void> writeAtomicAt(int dirfd, const std::string& name, std::string_view data, mode_t mode,
                           const std::string& shown);

}  // namespace tarnvik::files

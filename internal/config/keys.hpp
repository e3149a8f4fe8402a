// API keys of the backends: the <NAME>_API_KEY variable, else the user's
// keys file ~/.tarnvik/keys.yaml (backend name -> key, mode 0600).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnvik::config {

// The key of a backend: the variable named by the upper-cased backend name
// and "_API_KEY" when it is set and not empty, else the keys-file entry under
// the name exactly as given, else "". Never fails.
std::string GetAPIKey(std::string_view backend);

// Stores one key in keys.yaml, keeping the other entries. A keys file that
// exists but cannot be read or decoded is left alone and the call fails.
Result<void> saveAPIKeyToKeysFile(std::string_view backend, std::string_view key);

// The `key` command: asks for the key of a configured backend on err, reads
// one line from in and stores it. When in is the terminal the typed key is
// not echoed.
Result<void> UpdateAPIKey(std::string_view backend, std::istream& in, std::ostream& err);
Result<void> UpdateAPIKey(std::string_view backend);

}  // namespace tarnvik::config

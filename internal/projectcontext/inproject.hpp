// The package's own reads and writes beneath the project root, shared by
// its two sources.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnvik::projectcontext {

// The context files, config.yml and the exports travel with the project
// (a committed link among them is outside text), so every read and write
// goes beneath the project root, as a model's answer does.
std::string contextRel(std::string_view file);
Result<void> writeInProject(const std::string& root, std::string_view path, std::string_view text);

}  // namespace tarnvik::projectcontext

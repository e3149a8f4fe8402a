// The project context layer: the .tarnvik directory of a project, its three
// context files, config.yml, the texts handed to other tools and the backup
// writer of dashboard edits. Every operation returns an error value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::cmd {

// The nearest .tarnvik directory from the working directory upward.
Result<std::string> getTarnvikDir();

// For each type name in order, its file's content and two line feeds.
Result<std::string> buildContextContent(const std::string& tarnvik_dir, const std::vector<std::string>& types);

// Stores a dashboard edit: only shared, next and roadmap; the old file is
// kept as <file>.backup until the new one is written, and put back when the
// write fails.
Result<void> writeContextFileWithBackup(const std::string& tarnvik_dir, std::string_view type,
                                        std::string_view content);

}  // namespace tarnvik::cmd

// The project context layer: the .tarnvik directory of a project, its three
// context files, config.yml, the texts handed to other tools and the backup
// writer of dashboard edits. Every operation returns an error value; nothing
// here prints.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/config/contextconfig.hpp"

namespace tarnvik::projectcontext {

// The three context types and their files, in the order every listing of
// them takes.
struct ContextType {
  std::string_view name, file;
};
inline constexpr std::array<ContextType, 3> kContextTypes = {{
    {"shared", "shared.md"},
    {"next", "next.md"},
    {"roadmap", "roadmap.md"},
}};

// The refusal of any other type name.
inline constexpr char kInvalidType[] = "invalid context type. Use: shared, next, roadmap";

// The file of a context type; none for any other name.
std::optional<std::string> contextFile(std::string_view type);

// The nearest .tarnvik directory from the working directory upward.
Result<std::string> getTarnvikDir();

// The project root: the directory that holds .tarnvik.
std::string projectRoot(const std::string& tarnvik_dir);

// A context file (shared.md, next.md, roadmap.md) read as itself, beneath
// the project root: a link in its place is refused.
Result<std::string> readContext(const std::string& tarnvik_dir, std::string_view file);

// ".tarnvik directory already exists" when the working directory has any
// entry of that name, a link too.
Result<void> checkNoContextDir();
// Creates .tarnvik in the working directory: the three context files from
// their templates, config.yml with the default settings and .gitignore.
Result<void> createContextDir();

// Appends a line feed, the text and a line feed to the type's file of the
// nearest .tarnvik directory.
Result<void> addToContext(std::string_view type, std::string_view text);

// For each type name in order, its file's content and two line feeds.
Result<std::string> buildContextContent(const std::string& tarnvik_dir, const std::vector<std::string>& types);

// Stores a dashboard edit: only shared, next and roadmap; the old file is
// kept as <file>.backup until the new one is written, and put back when the
// write fails.
Result<void> writeContextFileWithBackup(const std::string& tarnvik_dir, std::string_view type,
                                        std::string_view content);

// The settings in config.yml of the context directory.
Result<config::ContextConfig> loadContextConfig(const std::string& tarnvik_dir);

// One integration's sync: whether config.yml enables it and, when it ran,
// how it failed (an empty error for success).
struct IntegrationSync {
  bool enabled = false;
  Error error{};
};
struct SyncReport {
  IntegrationSync warp, cursor;
  // The enabled integrations that were written.
  int synced() const;
};
// Writes the enabled integrations, Warp's rule file then Cursor's docs. A
// file sync makes is new, or one that still holds what sync last wrote into
// it; any other is refused and left as it is.
SyncReport syncIntegrations(const std::string& tarnvik_dir, const config::ContextConfig& settings);

// The texts `context export` hands to other tools.
Result<std::string> exportForWarp(const std::string& tarnvik_dir);
Result<std::string> exportForCursor(const std::string& tarnvik_dir);
// Hands the Warp text to pbcopy; the number of characters copied.
Result<size_t> exportToClipboard(const std::string& tarnvik_dir);

}  // namespace tarnvik::projectcontext

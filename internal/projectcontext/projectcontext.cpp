// The .tarnvik directory, its context files and templates, and the backup
// writer of dashboard edits.

#include "internal/projectcontext/projectcontext.hpp"

#include <utility>

#include "internal/base/format.hpp"
#include "internal/files/files.hpp"
#include "internal/files/root.hpp"
#include "internal/projectcontext/inproject.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::projectcontext {
namespace {

constexpr std::string_view kSharedTemplate =
    "# Project Context\n"
    "\n"
    "## Architecture\n"
    "<!-- Describe the system architecture, main components, and how services communicate -->\n"
    "\n"
    "## Stack\n"
    "<!-- Technologies in use: languages, frameworks, databases, infrastructure -->\n"
    "\n"
    "## Patterns\n"
    "<!-- Coding patterns, conventions, and best practices -->\n"
    "\n"
    "## Development\n"
    "<!-- Setup instructions, common commands, debugging tips -->\n";

constexpr std::string_view kNextTemplate =
    "# Next Tasks\n"
    "\n"
    "## In Progress\n"
    "<!-- Tasks currently being worked on -->\n"
    "\n"
    "## This Week\n"
    "<!-- Tasks planned for this week -->\n"
    "\n"
    "## Backlog\n"
    "<!-- Upcoming tasks in priority order -->\n";

constexpr std::string_view kRoadmapTemplate =
    "# Roadmap\n"
    "\n"
    "## Current Quarter\n"
    "<!-- Major initiatives for this quarter -->\n"
    "\n"
    "## Next Quarter\n"
    "<!-- Planned work for next quarter -->\n"
    "\n"
    "## Future\n"
    "<!-- Long-term vision and goals -->\n";

constexpr std::string_view kGitignore = "# Add files to ignore within .tarnvik/\n# sessions/\n";

}  // namespace

std::optional<std::string> contextFile(std::string_view type) {
  for (const ContextType& t : kContextTypes)
    if (t.name == type) return std::string(t.file);
  return std::nullopt;
}

Result<std::string> getTarnvikDir() {
  auto dir = files::FindTarnvikDir();
  if (!dir && dir.error().Is(ErrorCode::kNotFound))
    return Fail(".tarnvik directory not found (run 'tarnvik context init')", ErrorCode::kNotFound);
  return dir;
}

std::string projectRoot(const std::string& tarnvik_dir) {
  const size_t slash = tarnvik_dir.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : tarnvik_dir.substr(0, slash);
}

std::string contextRel(std::string_view file) { return ".tarnvik/context/" + std::string(file); }

// A context file is read and written as itself: a committed link in its
// place (shared.md -> ../../.env) would hand any file of the project to
// the exports, the integrations and the dashboard.
Result<std::string> readContext(const std::string& tarnvik_dir, std::string_view file) {
  return tools::readProjectFileNoLinks(projectRoot(tarnvik_dir), contextRel(file));
}

Result<void> writeInProject(const std::string& root, std::string_view path, std::string_view text) {
  auto written = tools::writeProjectFile(root, path, text, tools::FileKind::kText, {.exact = true, .noLinks = true});
  if (!written) return Fail(written.error());
  return Ok();
}

Result<void> checkNoContextDir() {
  // Any entry counts, a link too: one committed as .tarnvik -> elsewhere
  // is no directory to fill.
  if (files::ExistsNoFollow(".tarnvik")) return Fail(".tarnvik directory already exists");
  return Ok();
}

Result<void> createContextDir() {
  auto root = files::Root::Open("");
  if (!root) return Failf("failed to create context directory: %w", root.error());
  if (auto made = (*root)->MkdirAll(".tarnvik/context"); !made)
    return Failf("failed to create context directory: %w", made.error());
  for (const auto& [file, text] : {std::pair{"shared.md", kSharedTemplate}, std::pair{"next.md", kNextTemplate},
                                   std::pair{"roadmap.md", kRoadmapTemplate}}) {
    if (auto written = (*root)->Write(files::Join(".tarnvik/context", file), text); !written)
      return Failf("failed to write %s: %w", file, written.error());
  }
  const std::string settings = config::EncodeContextConfig(config::DefaultContextConfig());
  if (auto written = (*root)->Write(".tarnvik/config.yml", settings); !written)
    return Failf("failed to write config: %w", written.error());
  if (auto written = (*root)->Write(".tarnvik/.gitignore", kGitignore); !written)
    return Failf("failed to write .gitignore: %w", written.error());
  return Ok();
}

Result<void> addToContext(std::string_view type, std::string_view text) {
  const auto file = contextFile(type);
  if (!file) return Fail(kInvalidType);
  auto dir = getTarnvikDir();
  if (!dir) return Fail(dir.error());
  auto old = readContext(*dir, *file);
  if (!old) return Failf("failed to read %s: %w", *file, old.error());
  if (auto written = writeInProject(projectRoot(*dir), contextRel(*file), *old + "\n" + std::string(text) + "\n");
      !written)
    return Failf("failed to write %s: %w", *file, written.error());
  return Ok();
}

Result<std::string> buildContextContent(const std::string& tarnvik_dir, const std::vector<std::string>& types) {
  std::string out;
  for (const std::string& type : types) {
    const auto file = contextFile(type);
    if (!file) return Fail(kInvalidType);
    auto text = readContext(tarnvik_dir, *file);
    if (!text) return Failf("failed to read %s: %w", *file, text.error());
    out += *text + "\n\n";
  }
  return out;
}

Result<void> writeContextFileWithBackup(const std::string& tarnvik_dir, std::string_view type,
                                        std::string_view content) {
  // The type comes from the network: only the three names reach the disk.
  const auto file = contextFile(type);
  if (!file) return Fail(kInvalidType);
  // The writer keeps the old text as the backup until the new one is in
  // place; its write is whole, so the target holds the old text or the new
  // at every moment, and the backup goes once it is done either way.
  const std::string root = projectRoot(tarnvik_dir);
  const std::string target = contextRel(*file);
  auto handle = files::Root::Open(root);
  if (!handle) return Failf("failed to write context: %w", handle.error());
  // A backup that was there already is someone's: the writer keeps it and
  // takes the next free name, and only that one of its own goes (a failed
  // write takes it away itself).
  auto written = tools::writeProjectFile(root, target, content, tools::FileKind::kText,
                                         {.backupSuffix = ".backup", .exact = true, .noLinks = true});
  if (!written) return Failf("failed to write context: %w", written.error());
  if (written->backedUp) (void)(*handle)->Remove(target + written->backup.substr(target.size()));
  return Ok();
}

}  // namespace tarnvik::projectcontext

// The `context` group: the project context layer under .tarnvik and its exports.

#include "cmd/tarnvik/context.hpp"

#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iostream>
#include <optional>

#include <openssl/evp.h>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/address.hpp"
#include "internal/base/json.hpp"
#include "internal/config/contextconfig.hpp"
#include "internal/files/files.hpp"
#include "internal/files/root.hpp"
#include "internal/live/live.hpp"
#include "internal/proc/proc.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::cmd {
namespace {

struct ContextType {
  std::string_view name, file;
};
constexpr std::array<ContextType, 3> kContextTypes = {{
    {"shared", "shared.md"},
    {"next", "next.md"},
    {"roadmap", "roadmap.md"},
}};

std::optional<std::string> contextFile(std::string_view type) {
  for (const ContextType& t : kContextTypes)
    if (t.name == type) return std::string(t.file);
  return std::nullopt;
}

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

const char* const kInvalidType = "invalid context type. Use: shared, next, roadmap";

// The project root is the directory that holds .tarnvik.
std::string projectRoot(const std::string& tarnvik_dir) {
  const size_t slash = tarnvik_dir.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : tarnvik_dir.substr(0, slash);
}

void printLine(cli::Command& cmd, std::string_view line) { cmd.Out() << line << "\n"; }

// The context files, config.yml and the exports travel with the project
// (a committed link among them is outside text), so every read and write
// goes beneath the project root, as a model's answer does.
std::string contextRel(std::string_view file) { return ".tarnvik/context/" + std::string(file); }

// A context file is read and written as itself: a committed link in its
// place (shared.md -> ../../.env) would hand any file of the project to
// the exports, the integrations and the dashboard.
Result<std::string> readContext(const std::string& tarnvik_dir, std::string_view file) {
  return tools::readProjectFileNoLinks(projectRoot(tarnvik_dir), contextRel(file));
}

// A path of config.yml names a place under the project root, also when it
// is written from the top: "/WARP-rules.md" is WARP-rules.md there, as a
// join of the root and the path makes it.
std::string underRoot(std::string_view path) {
  if (!path.starts_with('/')) return std::string(path);
  const std::string clean = files::Clean(path);
  return clean == "/" ? std::string(".") : clean.substr(1);
}

Result<void> writeInProject(const std::string& root, std::string_view path, std::string_view text) {
  auto written = tools::writeProjectFile(root, path, text, tools::FileKind::kText, {.exact = true, .noLinks = true});
  if (!written) return Fail(written.error());
  return Ok();
}

// The files `context sync` wrote, each with the digest of what it put
// there. A rule_path or doc_path comes with the repository and may name any
// file of the project (.env, main.go): sync makes a new file, or replaces
// one that still holds what sync last wrote into it, and no other. The
// record is the user's own, in the state directory: one that travelled with
// the repository could vouch for any file.
constexpr std::string_view kSyncRecord = "context_sync.json";

std::string digestOf(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string syncedDigest(const std::string& key) {
  auto path = files::RequireUserPath(kSyncRecord);
  if (!path) return "";
  auto text = files::ReadRegularFile(*path, files::kStateFileLimit);
  if (!text) return "";
  auto record = base::ParseJSON(*text);
  if (!record || !record->is_object()) return "";
  auto it = record->find(key);
  return it != record->end() && it->is_string() ? it->get<std::string>() : "";
}

void recordSynced(const std::string& key, const std::string& digest) {
  auto path = files::RequireUserPath(kSyncRecord);
  if (!path) return;
  if (!files::MkdirAll(files::UserDir(), files::kDirMode)) return;
  (void)files::Update(
      *path,
      [&](Result<std::string> current) -> Result<std::optional<std::string>> {
        base::json record = base::json::object();
        if (current) {
          auto parsed = base::ParseJSON(*current);
          if (parsed && parsed->is_object()) record = std::move(*parsed);
        } else if (!current.error().Is(ErrorCode::kNotFound)) {
          return Fail(current.error());
        }
        record[key] = digest;
        return std::optional<std::string>(base::MarshalIndentJSON(record, 2));
      },
      files::kSecretMode);
}

// Writes text as the integration file at path under the project root: a
// new file, or one sync wrote and nobody changed since.
Result<void> writeSynced(const std::string& root, std::string_view path, std::string_view text) {
  auto handle = files::Root::Open(root);
  if (!handle) return Fail(handle.error());
  auto inside = (*handle)->Relative(path);
  if (!inside) return writeInProject(root, path, text);  // refused there, in its words
  const std::string key = files::Join((*handle)->Real(), *inside);
  auto existing = (*handle)->Stat(*inside);
  if (existing) {
    auto before = tools::readProjectFileNoLinks(root, path);
    if (!before) return Fail(before.error());
    // The same text is no loss whoever wrote it.
    if (*before != text && digestOf(*before) != syncedDigest(key))
      return Failf("refusing to replace %s: it is not a file context sync wrote", std::string(path));
  } else if (!existing.error().Is(ErrorCode::kNotFound)) {
    return writeInProject(root, path, text);
  }
  if (auto written = writeInProject(root, path, text); !written) return written;
  recordSynced(key, digestOf(text));
  return Ok();
}

Result<void> showContextFile(cli::Command& cmd, const std::string& tarnvik_dir, std::string_view type,
                             std::string_view file) {
  auto text = readContext(tarnvik_dir, file);
  if (!text) return Fail(text.error());
  cmd.Out() << Sprintf("=== %s ===\n", std::string(type)) << *text << "\n";
  return Ok();
}

Result<void> syncToWarp(const std::string& tarnvik_dir, const std::string& root,
                        const config::ContextConfig& settings) {
  auto content = buildContextContent(tarnvik_dir, {"shared", "next"});
  if (!content) return Fail(content.error());
  return writeSynced(root, underRoot(settings.integrations.warp.rule_path), *content);
}

Result<void> syncToCursor(const std::string& tarnvik_dir, const std::string& root,
                          const config::ContextConfig& settings) {
  const std::string dir = underRoot(settings.integrations.cursor.doc_path);
  if (auto inside = tools::projectDirectory(root, dir); !inside) return Fail(inside.error());
  for (const ContextType& t : kContextTypes) {
    auto text = readContext(tarnvik_dir, t.file);
    if (!text) return Fail(text.error());
    if (auto written = writeSynced(root, files::Join(dir, t.file), *text); !written) return written;
  }
  return Ok();
}

Result<void> exportToWarp(cli::Command& cmd, const std::string& tarnvik_dir) {
  auto content = buildContextContent(tarnvik_dir, {"shared", "next"});
  if (!content) return Fail(content.error());
  cmd.Out() << *content << "\n";
  return Ok();
}

Result<void> exportToCursor(cli::Command& cmd, const std::string& tarnvik_dir) {
  auto content = buildContextContent(tarnvik_dir, {"shared", "next", "roadmap"});
  if (!content) return Fail(content.error());
  cmd.Out() << *content << "\n";
  return Ok();
}

Result<void> exportToClipboard(cli::Command& cmd, const std::string& tarnvik_dir) {
  auto content = buildContextContent(tarnvik_dir, {"shared", "next"});
  if (!content) return Fail(content.error());
  proc::Command copy{.args = {"pbcopy"}, .stdin_text = *content};
  const proc::Outcome done = proc::Run(copy);
  if (!done.ok()) return Failf("failed to copy to clipboard (pbcopy not available): %w", done.error);
  printLine(cmd, "✅ Context copied to clipboard");
  cmd.Out() << Sprintf("📋 %d characters ready to paste\n", content->size());
  return Ok();
}

Result<void> runContextInit(cli::Command& cmd, const cli::Args&) {
  // Any entry counts, a link too: one committed as .tarnvik -> elsewhere
  // is no directory to fill.
  if (files::ExistsNoFollow(".tarnvik")) return Fail(".tarnvik directory already exists");
  printLine(cmd, "🚀 Initializing Tarnvik context layer...");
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
  for (const char* line :
       {"✅ Context layer initialized!", "", "📁 Structure created:", "  .tarnvik/", "    context/",
        "      shared.md   - Technical context", "      next.md     - Next tasks", "      roadmap.md  - Roadmap",
        "    config.yml    - Configuration", "",
        "📝 Next steps:", "  1. Edit context files: vi .tarnvik/context/shared.md",
        "  2. Show context: tarnvik context show", "  3. Export for use: tarnvik context export clipboard", "",
        "💡 Tip: Context is version-controlled. Commit .tarnvik/ to share with team."})
    printLine(cmd, line);
  return Ok();
}

Result<void> runContextAdd(cli::Command& cmd, const cli::Args& args) {
  const std::string& type = args[0];
  const std::string& text = args[1];
  const auto file = contextFile(type);
  if (!file) return Fail(kInvalidType);
  auto dir = getTarnvikDir();
  if (!dir) return Fail(dir.error());
  auto old = readContext(*dir, *file);
  if (!old) return Failf("failed to read %s: %w", *file, old.error());
  if (auto written = writeInProject(projectRoot(*dir), contextRel(*file), *old + "\n" + text + "\n"); !written)
    return Failf("failed to write %s: %w", *file, written.error());
  cmd.Out() << Sprintf("✅ Added to %s\n", type);
  return Ok();
}

Result<void> runContextShow(cli::Command& cmd, const cli::Args& args) {
  auto dir = getTarnvikDir();
  if (!dir) return Fail(dir.error());
  const std::string type = args.empty() ? "all" : args[0];
  if (type == "all") {
    for (const ContextType& t : kContextTypes) {
      if (auto shown = showContextFile(cmd, *dir, t.name, t.file); !shown)
        cmd.Out() << Sprintf("⚠️  Failed to read %s: %v\n", std::string(t.name), shown.error());
      cmd.Out() << "\n";
    }
    return Ok();
  }
  const auto file = contextFile(type);
  if (!file) return Fail("invalid context type. Use: shared, next, roadmap, all");
  return showContextFile(cmd, *dir, type, *file);
}

Result<void> runContextSync(cli::Command& cmd, const cli::Args&) {
  auto dir = getTarnvikDir();
  if (!dir) return Fail(dir.error());
  auto text = tools::readProjectFile(projectRoot(*dir), ".tarnvik/config.yml");
  if (!text) return Failf("failed to read config: %w", text.error());
  auto settings = config::DecodeContextConfig(*text);
  if (!settings) return Failf("failed to parse config: %w", settings.error());
  const std::string root = projectRoot(*dir);
  printLine(cmd, "🔄 Syncing context to integrations...");
  int synced = 0;
  if (settings->integrations.warp.enabled) {
    if (auto done = syncToWarp(*dir, root, *settings); !done) {
      cmd.Out() << Sprintf("⚠️  Warp sync failed: %v\n", done.error());
    } else {
      printLine(cmd, "✅ Synced to WARP.md");
      ++synced;
    }
  }
  if (settings->integrations.cursor.enabled) {
    if (auto done = syncToCursor(*dir, root, *settings); !done) {
      cmd.Out() << Sprintf("⚠️  Cursor sync failed: %v\n", done.error());
    } else {
      printLine(cmd, "✅ Synced to .cursor/docs/");
      ++synced;
    }
  }
  if (synced > 0) cmd.Out() << Sprintf("\n✅ Synced to %d integration(s)\n", synced);
  else printLine(cmd, "ℹ️  No integrations enabled. Edit .tarnvik/config.yml to enable.");
  return Ok();
}

Result<void> runContextExport(cli::Command& cmd, const cli::Args& args) {
  auto dir = getTarnvikDir();
  if (!dir) return Fail(dir.error());
  const std::string& format = args[0];
  if (format == "warp") return exportToWarp(cmd, *dir);
  if (format == "cursor") return exportToCursor(cmd, *dir);
  if (format == "clipboard") return exportToClipboard(cmd, *dir);
  return Fail("invalid format. Use: warp, cursor, clipboard");
}

Result<void> runContextLive(cli::Command& cmd, const cli::Args&) {
  auto dir = getTarnvikDir();
  if (!dir) return Fail(dir.error());
  const std::string address = live::GetDashboardURL();
  const std::string agent = live::GetAgentID();
  // The command runs until it is killed, so every line goes out at once.
  std::ostream& out = cmd.Out();
  out << Sprintf("🔄 Connecting to Live Dashboard at %s...\n", base::RedactedURL(address))
      << Sprintf("   Agent ID: %s\n", agent) << std::flush;
  const std::string tarnvik_dir = *dir;
  auto onEdit = [&out, tarnvik_dir](const std::string& type, const std::string& content) {
    if (auto written = writeContextFileWithBackup(tarnvik_dir, type, content); !written)
      out << Sprintf("⚠️  Failed to update local context: %v\n", written.error()) << std::flush;
    else out << Sprintf("✅ Updated local %s context from Live Dashboard\n", type) << std::flush;
  };
  // The end of the connection is this command's error, said once.
  auto client = live::AutoSync(address, agent, onEdit, live::kWatchInterval, live::Ending::kByWait);
  if (!client) return Failf("failed to connect to Live Dashboard: %w", client.error());
  out << "\n✅ Connected! Context sync active:\n"
      << "   - Local changes → Live Dashboard\n"
      << "   - Dashboard edits → Local files\n"
      << "\n📡 Watching for changes... (Ctrl+C to stop)\n"
      << std::flush;
  // Until the process is ended, unless the connection ends first: without
  // it nothing is synced any more, which is said, with why, as a failure.
  const Error ended = (*client)->Wait();
  return Failf("connection to Live Dashboard closed: %w", ended);
}

cli::Command contextCmd({
    .use = "context",
    .short_text = "Manage universal AI context layer",
    .long_text = "Universal context management for AI assistants (Warp, Cursor, Claude, etc).\n"
                 "\n"
                 "The context lives in .tarnvik/context/:\n"
                 "  shared.md   - Technical context (architecture, stack, patterns)\n"
                 "  next.md     - Immediate next tasks\n"
                 "  roadmap.md  - Long-term roadmap\n"
                 "\n"
                 "The context can be injected into any AI assistant session.",
});
cli::Command contextInitCmd({
    .use = "init",
    .short_text = "Initialize .tarnvik context directory",
    .run = runContextInit,
});
cli::Command contextAddCmd({
    .use = "add <type> <content>",
    .short_text = "Add content to context (types: shared, next, roadmap)",
    .args = cli::MinimumNArgs(2),
    .run = runContextAdd,
});
cli::Command contextShowCmd({
    .use = "show [type]",
    .short_text = "Show context content (types: shared, next, roadmap, all)",
    .args = cli::MaximumNArgs(1),
    .run = runContextShow,
});
cli::Command contextSyncCmd({
    .use = "sync",
    .short_text = "Sync context to integration formats (WARP.md, .cursor/docs, etc)",
    .run = runContextSync,
});
cli::Command contextExportCmd({
    .use = "export <format>",
    .short_text = "Export context to specific format (warp, cursor, clipboard)",
    .args = cli::ExactArgs(1),
    .run = runContextExport,
});
cli::Command contextLiveCmd({
    .use = "live",
    .short_text = "Sync context with Live Dashboard (real-time)",
    .long_text = "Connect to Tarnvik Live Dashboard and sync project context in real-time.\n"
                 "\n"
                 "View and edit the context from the web dashboard, your phone or any device\n"
                 "with the dashboard open. The sync runs both ways: changes made in the\n"
                 "dashboard are written back to the local .tarnvik/context/ files.",
    .run = runContextLive,
});

}  // namespace

Result<std::string> getTarnvikDir() {
  auto dir = files::FindTarnvikDir();
  if (!dir && dir.error().Is(ErrorCode::kNotFound))
    return Fail(".tarnvik directory not found (run 'tarnvik context init')", ErrorCode::kNotFound);
  return dir;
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

void wireContext(cli::Command& root) {
  root.AddCommand(contextCmd);
  contextCmd.AddCommands(
      {&contextInitCmd, &contextAddCmd, &contextShowCmd, &contextSyncCmd, &contextExportCmd, &contextLiveCmd});
}

}  // namespace tarnvik::cmd

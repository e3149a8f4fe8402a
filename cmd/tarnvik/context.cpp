// The `context` group: the project context layer under .tarnvik and its
// exports (internal/projectcontext), read from the flags and printed here.

#include <iostream>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/address.hpp"
#include "internal/live/live.hpp"
#include "internal/projectcontext/projectcontext.hpp"

namespace tarnvik::cmd {
namespace {

namespace pc = projectcontext;

// Writes one line and its line feed to the command's output.
void printLine(cli::Command& cmd, std::string_view line) { cmd.Out() << line << "\n"; }

// Reads one context file through readContext and prints it under a "=== type ===" header; a read
// error is returned before anything is printed.
Result<void> showContextFile(cli::Command& cmd, const std::string& tarnvik_dir, std::string_view type,
                             std::string_view file) {
  auto text = pc::readContext(tarnvik_dir, file);
  if (!text) return Fail(text.error());
  cmd.Out() << Sprintf("=== %s ===\n", std::string(type)) << *text << "\n";
  return Ok();
}

// Prints an export result followed by a line feed; an error result prints nothing and is returned
// unchanged.
Result<void> printExport(cli::Command& cmd, const Result<std::string>& content) {
  if (!content) return Fail(content.error());
  cmd.Out() << *content << "\n";
  return Ok();
}

Result<void> runContextInit(cli::Command& cmd, const cli::Args&) {
  // The free-directory check comes first, so an existing layer ends the command before any output;
  // its error is returned as it is.
  if (auto free = pc::checkNoContextDir(); !free) return free;
  printLine(cmd, "🚀 Initializing Tarnvik context layer...");
  // The structure listing below is printed only after the directory was created.
  if (auto made = pc::createContextDir(); !made) return made;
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
  // Only args[0] and args[1] are used; MinimumNArgs(2) admits more arguments, and these are
  // ignored.
  if (auto added = pc::addToContext(type, args[1]); !added) return added;
  cmd.Out() << Sprintf("✅ Added to %s\n", type);
  return Ok();
}

Result<void> runContextShow(cli::Command& cmd, const cli::Args& args) {
  // Every command except init needs the .tarnvik directory and fails without one.
  auto dir = pc::getTarnvikDir();
  if (!dir) return Fail(dir.error());
  // No argument means "all".
  const std::string type = args.empty() ? "all" : args[0];
  if (type == "all") {
    // With "all", a file that cannot be read becomes a warning line and the loop goes on to the
    // next type, so the command still succeeds.
    for (const pc::ContextType& t : pc::kContextTypes) {
      if (auto shown = showContextFile(cmd, *dir, t.name, t.file); !shown)
        cmd.Out() << Sprintf("⚠️  Failed to read %s: %v\n", std::string(t.name), shown.error());
      cmd.Out() << "\n";
    }
    return Ok();
  }
  // An unknown type has no file and ends the command with the list of valid types.
  const auto file = pc::contextFile(type);
  if (!file) return Fail("invalid context type. Use: shared, next, roadmap, all");
  return showContextFile(cmd, *dir, type, *file);
}

Result<void> runContextSync(cli::Command& cmd, const cli::Args&) {
  auto dir = pc::getTarnvikDir();
  if (!dir) return Fail(dir.error());
  auto settings = pc::loadContextConfig(*dir);
  if (!settings) return Fail(settings.error());
  printLine(cmd, "🔄 Syncing context to integrations...");
  // The report carries an enabled flag and an error per integration; a failed integration is
  // printed as a warning but does not fail the command.
  const pc::SyncReport report = pc::syncIntegrations(*dir, *settings);
  if (report.warp.enabled) {
    if (report.warp.error) cmd.Out() << Sprintf("⚠️  Warp sync failed: %v\n", report.warp.error);
    else printLine(cmd, "✅ Synced to WARP.md");
  }
  if (report.cursor.enabled) {
    if (report.cursor.error) cmd.Out() << Sprintf("⚠️  Cursor sync failed: %v\n", report.cursor.error);
    else printLine(cmd, "✅ Synced to .cursor/docs/");
  }
  // The count comes from the report; zero prints the hint about config.yml instead of the total.
  if (const int synced = report.synced(); synced > 0) cmd.Out() << Sprintf("\n✅ Synced to %d integration(s)\n", synced);
  else printLine(cmd, "ℹ️  No integrations enabled. Edit .tarnvik/config.yml to enable.");
  return Ok();
}

Result<void> runContextExport(cli::Command& cmd, const cli::Args& args) {
  auto dir = pc::getTarnvikDir();
  if (!dir) return Fail(dir.error());
  const std::string& format = args[0];
  // The format must match exactly; warp and cursor print the exported text to standard output.
  if (format == "warp") return printExport(cmd, pc::exportForWarp(*dir));
  if (format == "cursor") return printExport(cmd, pc::exportForCursor(*dir));
  if (format == "clipboard") {
    // On success the clipboard result holds the count that is printed as characters.
    auto copied = pc::exportToClipboard(*dir);
    if (!copied) return Fail(copied.error());
    printLine(cmd, "✅ Context copied to clipboard");
    cmd.Out() << Sprintf("📋 %d characters ready to paste\n", *copied);
    return Ok();
  }
  return Fail("invalid format. Use: warp, cursor, clipboard");
}

Result<void> runContextLive(cli::Command& cmd, const cli::Args&) {
  auto dir = pc::getTarnvikDir();
  if (!dir) return Fail(dir.error());
  // The address is printed only in redacted form.
  const std::string address = live::GetDashboardURL();
  const std::string agent = live::GetAgentID();
  // The command runs until it is killed, so every line goes out at once.
  std::ostream& out = cmd.Out();
  out << Sprintf("🔄 Connecting to Live Dashboard at %s...\n", base::RedactedURL(address))
      << Sprintf("   Agent ID: %s\n", agent) << std::flush;
  // The directory is copied so the callback holds its own string; out is captured by reference and
  // points to the command's stream.
  const std::string tarnvik_dir = *dir;
  auto onEdit = [&out, tarnvik_dir](const std::string& type, const std::string& content) {
    // A failed local write is printed and the sync keeps going; only the end of the connection
    // ends the command.
    if (auto written = pc::writeContextFileWithBackup(tarnvik_dir, type, content); !written)
      out << Sprintf("⚠️  Failed to update local context: %v\n", written.error()) << std::flush;
    else out << Sprintf("✅ Updated local %s context from Live Dashboard\n", type) << std::flush;
  };
  // The end of the connection is this command's error, said once.
  auto client = live::AutoSync(address, agent, onEdit, live::kWatchInterval, live::Ending::kByWait);
  // A connection that cannot be made ends the command before the connected message.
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

// The group has no run handler of its own and only holds the six subcommands wired in wireContext.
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
// At least a type and a content are required.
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

// Attaches the context group to root and hangs all six subcommands under it.
void wireContext(cli::Command& root) {
  root.AddCommand(contextCmd);
  contextCmd.AddCommands(
      {&contextInitCmd, &contextAddCmd, &contextShowCmd, &contextSyncCmd, &contextExportCmd, &contextLiveCmd});
}

}  // namespace tarnvik::cmd

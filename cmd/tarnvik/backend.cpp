// `backend` and its children: the backends of the setup, shown, listed,
// switched, created and deleted.

#include <ostream>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/address.hpp"
#include "internal/config/configedit.hpp"
#include "internal/config/setup.hpp"

namespace tarnvik::cmd {
namespace {

// Shows only the default backend, defaults.backend. The command fails when the setup cannot be
// loaded or when that name has no entry in the backend map. The URL is printed only after passing
// through base::RedactedURL, and the model line is printed only when a default model is set.
Result<void> runBackend(cli::Command& cmd, const cli::Args&) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  const std::string& name = loaded.setup.defaults.backend;
  auto it = loaded.setup.backend.find(name);
  if (it == loaded.setup.backend.end()) return Failf("backend %s not found", name);
  const config::BackendConfig& b = it->second;
  cmd.Out() << Sprintf("Current: %s\n  Type: %s\n  URL: %s\n", name, b.type, base::RedactedURL(b.base_url));
  if (!b.default_model.empty()) cmd.Out() << Sprintf("  Default model: %s\n", b.default_model);
  return Ok();
}
// The names come from config::ListBackends, which is read apart from LoadSetup. Only a failure to
// list stops the command.
Result<void> runBackendList(cli::Command& cmd, const cli::Args&) {
  auto names = config::ListBackends();
  if (!names) return Failf("failed to list backends: %w", names.error());
  // Without a readable setup no name is marked; the list itself was read.
  const std::string current = config::LoadSetup().setup.defaults.backend;
  for (const std::string& name : *names) {
    // Only the name equal to defaults.backend gets the " (default)" suffix.
    cmd.Out() << (name == current ? Sprintf("%s (default)\n", name) : name + "\n");
  }
  return Ok();
}
// With no argument this falls back to the default backend. MaximumNArgs(1) guarantees that args
// holds at most one name.
Result<void> runBackendShow(cli::Command& cmd, const cli::Args& args) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  const std::string name = args.empty() ? loaded.setup.defaults.backend : args[0];
  auto it = loaded.setup.backend.find(name);
  if (it == loaded.setup.backend.end()) return Failf("backend %s not found", name);
  const config::BackendConfig& b = it->second;
  std::ostream& out = cmd.Out();
  out << Sprintf("%s\n  Type: %s\n  URL: %s\n", name, b.type, base::RedactedURL(b.base_url));
  if (!b.default_model.empty()) out << Sprintf("  Default model: %s\n", b.default_model);
  if (!b.models.empty()) {
    out << "  Models:\n";
    // Each alias and its model are printed in the map's own iteration order.
    for (const auto& [alias, model] : b.models) out << Sprintf("    %s: %s\n", alias, model);
  }
  return Ok();
}
Result<void> runBackendUse(cli::Command& cmd, const cli::Args& args) {
  // args[0] is in range because of ExactArgs(1). Whether the name is a configured backend is not
  // checked here, and whatever config::SetConfig does with the value decides the outcome.
  if (auto r = config::SetConfig("defaults.backend", args[0]); !r) return Failf("failed to set backend: %w", r.error());
  cmd.Out() << Sprintf("[OK] Switched to %s\n", args[0]);
  return Ok();
}
Result<void> runBackendCreate(cli::Command& cmd, const cli::Args& args) {
  const std::string& name = args[0];
  const std::string& type = args[1];
  // The type is checked before anything is written, so a bad type leaves the setup untouched.
  if (type != "openai" && type != "ollama") return Fail("type must be 'openai' or 'ollama'", ErrorCode::kInvalid);
  // The error from CreateBackend is returned unchanged, and no next steps are printed.
  if (auto r = config::CreateBackend(name, type, args[2]); !r) return r;
  std::ostream& out = cmd.Out();
  out << Sprintf("[OK] Created backend: %s\n", name) << "\nNext steps:\n";
  // The key step is printed only for the openai type.
  if (type == "openai") out << Sprintf("  tarnvik key %s                    # Set API key\n", name);
  out << Sprintf("  tarnvik config set backend.%s.default_model <model>\n", name)
      << Sprintf("  tarnvik backend use %s            # Switch to this backend\n", name);
  return Ok();
}
Result<void> runBackendDelete(cli::Command& cmd, const cli::Args& args) {
  // The error from DeleteBackend is returned unchanged.
  if (auto r = config::DeleteBackend(args[0]); !r) return r;
  cmd.Out() << Sprintf("[OK] Deleted backend: %s\n", args[0]);
  return Ok();
}

// The command records have static storage and are linked into the tree by wireBackend, so they
// live as long as the root. This record has no argument rule, and runBackend ignores any arguments
// it gets.
cli::Command backendCmd({
    .use = "backend",
    .short_text = "Show and manage backends",
    .run = runBackend,
});
cli::Command backendListCmd({
    .use = "list",
    .short_text = "List configured backends",
    .run = runBackendList,
});
cli::Command backendShowCmd({
    .use = "show [backend]",
    .short_text = "Show backend configuration (current if not specified)",
    .args = cli::MaximumNArgs(1),
    .run = runBackendShow,
});
// ExactArgs(1) is what keeps args[0] in runBackendUse in range.
cli::Command backendUseCmd({
    .use = "use <backend>",
    .short_text = "Switch to a backend",
    .long_text = "Switch the default backend.\n\n"
                 "Examples:\n"
                 "  tarnvik backend use groq\n"
                 "  tarnvik backend use openrouter\n"
                 "  tarnvik backend use ollama",
    .args = cli::ExactArgs(1),
    .run = runBackendUse,
});
// ExactArgs(3) guarantees args[0] to args[2] in runBackendCreate: the name, the type and the base
// URL.
cli::Command backendCreateCmd({
    .use = "create <name> <type> <base-url>",
    .short_text = "Create new backend",
    .long_text = "Create a new backend.\n\n"
                 "The type must be openai (any OpenAI-compatible service) or ollama.\n\n"
                 "Examples:\n"
                 "  tarnvik backend create together openai https://api.together.xyz/v1\n"
                 "  tarnvik backend create local ollama http://localhost:11434",
    .args = cli::ExactArgs(3),
    .run = runBackendCreate,
});
cli::Command backendDeleteCmd({
    .use = "delete <name>",
    .short_text = "Delete backend",
    .args = cli::ExactArgs(1),
    .run = runBackendDelete,
});

}  // namespace

// Attaches the group to the root and its five subcommands to the group.
void wireBackend(cli::Command& root) {
  root.AddCommand(backendCmd);
  backendCmd.AddCommands({&backendListCmd, &backendShowCmd, &backendUseCmd, &backendCreateCmd, &backendDeleteCmd});
}

}  // namespace tarnvik::cmd

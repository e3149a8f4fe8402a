// `profile` (the backend and profile in use) and `profiles` (every
// backend's profiles and their agent models).

#include <ostream>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/json.hpp"
#include "internal/config/configedit.hpp"
#include "internal/config/profiles.hpp"
#include "internal/config/setup.hpp"

namespace tarnvik::cmd {
namespace {

// The joined form <backend>.<profile>: exactly one ".", either side may be empty.
Result<std::pair<std::string, std::string>> splitBackendProfile(const std::string& arg) {
  // Both the first dot and any second one are found: "x.y" splits into ("x", "y"), "x.y.z" is
  // rejected, and ".y" or "x." pass with an empty side.
  const size_t dot = arg.find('.');
  if (dot == std::string::npos || arg.find('.', dot + 1) != std::string::npos) {
    // The error carries ErrorCode::kInvalid, which marks it as a bad argument rather than a
    // configuration failure.
    return Fail("format must be <backend>.<profile> (e.g., openrouter.free)", ErrorCode::kInvalid);
  }
  return std::pair{arg.substr(0, dot), arg.substr(dot + 1)};
}

// The profile in use; an unset one is the backend's own agent models.
std::string activeProfile(const config::Setup& setup) {
  // An unset profile maps to the name "default", which is then looked up like any stored profile
  // name.
  return setup.defaults.profile.empty() ? std::string("default") : setup.defaults.profile;
}

// Prints one indented "agent: model" line per entry, in the iteration order of AgentModels; an
// empty map prints nothing.
void printAgentModels(std::ostream& out, const config::BackendProfile& profile) {
  for (const auto& [agent, model] : profile.AgentModels) out << Sprintf("  %s: %s\n", agent, model);
}

// Two writes: the backend must exist, the profile name is taken as it is.
// When the second write fails the backend stays switched.
Result<void> useProfile(cli::Command& cmd, const std::string& arg) {
  auto pair = splitBackendProfile(arg);
  if (!pair) return Fail(pair.error());
  const auto& [backend, profile] = *pair;
  // The backend is written first; a rejected backend leaves both settings untouched.
  if (auto r = config::SetConfig("defaults.backend", backend); !r) return Failf("failed to set backend: %w", r.error());
  if (auto r = config::SetConfig("defaults.profile", profile); !r) return Failf("failed to set profile: %w", r.error());
  // Reports what was written, not what a reload would show.
  cmd.Out() << Sprintf("[OK] Switched to %s/%s\n", backend, profile);
  return Ok();
}

// ExactArgs(1) guarantees args[0]; the names are printed as one JSON array.
Result<void> runProfilesList(cli::Command& cmd, const cli::Args& args) {
  auto names = config::ListBackendProfiles(args[0]);
  if (!names) return Failf("failed to list profiles: %w", names.error());
  cmd.Out() << base::MarshalJSON(nlohmann::json(*names)) << "\n";
  return Ok();
}
Result<void> runProfilesShow(cli::Command& cmd, const cli::Args& args) {
  auto profile = config::GetBackendProfile(args[0], args[1]);
  if (!profile) return Failf("failed to get profile: %w", profile.error());
  // The header uses the stored profile's Name, not the typed argument.
  cmd.Out() << Sprintf("Profile: %s/%s\n", args[0], profile->Name);
  // An empty profile gets a placeholder line; the printAgentModels call after it then prints
  // nothing.
  if (profile->AgentModels.empty()) cmd.Out() << "  (no agent models configured)\n";
  printAgentModels(cmd.Out(), *profile);
  return Ok();
}
Result<void> runProfilesCreate(cli::Command& cmd, const cli::Args& args) {
  const std::string& backend = args[0];
  const std::string& name = args[1];
  if (auto r = config::CreateBackendProfile(backend, name); !r) return Failf("failed to create profile: %w", r.error());
  std::ostream& out = cmd.Out();
  out << Sprintf("[OK] Created profile: %s/%s\n", backend, name) << "\nConfigure agent models using:\n";
  // These four agent names are only printed as suggested commands; the new profile is created with
  // none of them set.
  for (std::string_view agent : {"router", "query", "editor", "research"}) {
    out << Sprintf("  tarnvik profiles set-agent %s %s %s <model>\n", backend, name, agent);
  }
  return Ok();
}
Result<void> runProfilesSetAgent(cli::Command& cmd, const cli::Args& args) {
  // ExactArgs(4) supplies backend, profile, agent and model in that order.
  if (auto r = config::SetProfileAgentModel(args[0], args[1], args[2], args[3]); !r) {
    return Failf("failed to set agent model: %w", r.error());
  }
  cmd.Out() << Sprintf("[OK] Set %s/%s %s = %s\n", args[0], args[1], args[2], args[3]);
  return Ok();
}
Result<void> runProfilesDelete(cli::Command& cmd, const cli::Args& args) {
  if (auto r = config::DeleteBackendProfile(args[0], args[1]); !r)
    return Failf("failed to delete profile: %w", r.error());
  cmd.Out() << Sprintf("[OK] Deleted profile: %s/%s\n", args[0], args[1]);
  return Ok();
}
Result<void> runProfilesUse(cli::Command& cmd, const cli::Args& args) { return useProfile(cmd, args[0]); }
// Shows the current profile only; a defaults.backend with no matching profile fails the lookup
// instead of printing.
Result<void> runProfile(cli::Command& cmd, const cli::Args&) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  const std::string& backend = loaded.setup.defaults.backend;
  const std::string profile = activeProfile(loaded.setup);
  auto found = config::GetBackendProfile(backend, profile);
  if (!found) return Failf("failed to get profile: %w", found.error());
  cmd.Out() << Sprintf("Current: %s/%s\n", backend, profile);
  printAgentModels(cmd.Out(), *found);
  return Ok();
}
Result<void> runProfileList(cli::Command& cmd, const cli::Args& args) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  const config::Defaults& d = loaded.setup.defaults;
  // Walks every configured backend; with an argument all but that backend are skipped, so an
  // unknown name prints nothing and still succeeds.
  for (const auto& [backend, b] : loaded.setup.backend) {
    if (!args.empty() && backend != args[0]) continue;
    auto names = config::ListBackendProfiles(backend);
    // A backend whose listing fails is skipped silently rather than failing the command.
    if (!names) continue;
    for (const std::string& name : *names) {
      // Compared with the raw defaults.profile, so when it is unset no entry is marked current,
      // even one named "default".
      const bool current = backend == d.backend && name == d.profile;
      cmd.Out() << Sprintf(current ? "%s.%s (current)\n" : "%s.%s\n", backend, name);
    }
  }
  return Ok();
}
Result<void> runProfileShow(cli::Command& cmd, const cli::Args& args) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  std::string backend = loaded.setup.defaults.backend;
  std::string profile = activeProfile(loaded.setup);
  // An argument replaces both backend and profile; no part of it falls back to the defaults.
  if (!args.empty()) {
    auto pair = splitBackendProfile(args[0]);
    if (!pair) return Fail(pair.error());
    // std::tie assigns both halves of the split into the two locals.
    std::tie(backend, profile) = *pair;
  }
  auto found = config::GetBackendProfile(backend, profile);
  if (!found) return Failf("failed to get profile: %w", found.error());
  cmd.Out() << Sprintf("%s/%s\n", backend, profile);
  printAgentModels(cmd.Out(), *found);
  return Ok();
}
Result<void> runProfileUse(cli::Command& cmd, const cli::Args& args) { return useProfile(cmd, args[0]); }

// Only a parent for its six subcommands; it declares no run function.
cli::Command profilesCmd({.use = "profiles", .short_text = "Manage backend profiles"});
cli::Command profilesListCmd({
    .use = "list <backend>",
    .short_text = "List profiles for a backend",
    .args = cli::ExactArgs(1),
    .run = runProfilesList,
});
cli::Command profilesShowCmd({
    .use = "show <backend> <profile>",
    .short_text = "Show profile configuration",
    .args = cli::ExactArgs(2),
    .run = runProfilesShow,
});
cli::Command profilesCreateCmd({
    .use = "create <backend> <profile-name>",
    .short_text = "Create new profile",
    .args = cli::ExactArgs(2),
    .run = runProfilesCreate,
});
cli::Command profilesSetAgentCmd({
    .use = "set-agent <backend> <profile> <agent> <model>",
    .short_text = "Set agent model in profile",
    .args = cli::ExactArgs(4),
    .run = runProfilesSetAgent,
});
cli::Command profilesDeleteCmd({
    .use = "delete <backend> <profile>",
    .short_text = "Delete a profile",
    .args = cli::ExactArgs(2),
    .run = runProfilesDelete,
});
cli::Command profilesUseCmd({
    .use = "use <backend>.<profile>",
    .short_text = "Switch to a backend and profile",
    .args = cli::ExactArgs(1),
    .run = runProfilesUse,
});
// Runs on its own to show the current profile, and also parents list, show and use.
cli::Command profileCmd({
    .use = "profile",
    .short_text = "Show and manage current profile",
    .run = runProfile,
});
cli::Command profileListCmd({
    .use = "list [backend]",
    .short_text = "List all profiles (or for specific backend)",
    .args = cli::MaximumNArgs(1),
    .run = runProfileList,
});
// MaximumNArgs(1): no argument shows the current profile, one must be backend.profile.
cli::Command profileShowCmd({
    .use = "show [backend.profile]",
    .short_text = "Show profile configuration (current if not specified)",
    .args = cli::MaximumNArgs(1),
    .run = runProfileShow,
});
cli::Command profileUseCmd({
    .use = "use <backend>.<profile>",
    .short_text = "Switch to a backend and profile",
    .args = cli::ExactArgs(1),
    .run = runProfileUse,
});

}  // namespace

// Registers both groups on the root: profiles for editing any backend, profile for what is active
// now.
void wireProfile(cli::Command& root) {
  root.AddCommand(profilesCmd);
  root.AddCommand(profileCmd);
  profilesCmd.AddCommands({&profilesListCmd, &profilesShowCmd, &profilesCreateCmd, &profilesSetAgentCmd,
                           &profilesDeleteCmd, &profilesUseCmd});
  profileCmd.AddCommands({&profileListCmd, &profileShowCmd, &profileUseCmd});
}

}  // namespace tarnvik::cmd

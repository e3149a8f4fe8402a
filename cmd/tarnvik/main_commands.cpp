// The core commands: setup, keys, backends, profiles, configuration values,
// the modes and the classifier commands.
#include <iostream>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/json.hpp"
#include "internal/config/configedit.hpp"
#include "internal/config/keys.hpp"
#include "internal/config/profiles.hpp"
#include "internal/config/setup.hpp"
#include "internal/config/wizard.hpp"

namespace tarnvik::cmd {
namespace {

// The joined form <backend>.<profile>: exactly one ".", either side may be empty.
Result<std::pair<std::string, std::string>> splitBackendProfile(const std::string& arg) {
  // The position of the first dot is used both to split the word and as the start of the search
  // for a second dot. Worked: "openrouter.free" gives dot 10, so the pair is ("openrouter",
  // "free").
  const size_t dot = arg.find('.');
  // Rejects a word with no dot, such as "groq", and one with two or more dots, such as "a.b.c",
  // whose second dot is found by searching from dot + 1. A word like ".free" or "groq." passes,
  // giving an empty backend or an empty profile.
  if (dot == std::string::npos || arg.find('.', dot + 1) != std::string::npos) {
    return Fail("format must be <backend>.<profile> (e.g., openrouter.free)", ErrorCode::kInvalid);
  }
  return std::pair{arg.substr(0, dot), arg.substr(dot + 1)};
}

// The profile in use; an unset one is the backend's own agent models.
std::string activeProfile(const config::Setup& setup) {
  // Keeps an empty defaults.profile from reaching GetBackendProfile as a name: runProfile and
  // runProfileShow look up "default" in its place.
  return setup.defaults.profile.empty() ? std::string("default") : setup.defaults.profile;
}

// Prints one indented "agent: model" line per entry, in the container's own order. An empty map
// prints nothing, so a caller that wants a placeholder prints it itself, as runProfilesShow does.
void printAgentModels(std::ostream& out, const config::BackendProfile& profile) {
  for (const auto& [agent, model] : profile.AgentModels) out << Sprintf("  %s: %s\n", agent, model);
}

// Two writes: the backend must exist, the profile name is taken as it is.
// When the second write fails the backend stays switched.
Result<void> useProfile(cli::Command& cmd, const std::string& arg) {
  // Worked: "groq.fast" splits into groq and fast; the backend is written, then the profile, and
  // the message reads "Switched to groq/fast". A malformed word fails here, before either write.
  auto pair = splitBackendProfile(arg);
  if (!pair) return Fail(pair.error());
  const auto& [backend, profile] = *pair;
  // Both keys go through SetConfig, the same path as `config set`. An empty side from ".fast" or
  // "groq." is passed to SetConfig as it is.
  if (auto r = config::SetConfig("defaults.backend", backend); !r) return Failf("failed to set backend: %w", r.error());
  if (auto r = config::SetConfig("defaults.profile", profile); !r) return Failf("failed to set profile: %w", r.error());
  cmd.Out() << Sprintf("[OK] Switched to %s/%s\n", backend, profile);
  return Ok();
}

// Setup has no error result: it reports every problem itself.
void runSetup(cli::Command& cmd, const cli::Args&) { config::RunSetup(std::cin, cmd.Err()); }

// The MinimumNArgs(1) on keyCmd guarantees that args[0] exists, and any further words are ignored.
// UpdateAPIKey reads from standard input and gets the command's error stream, not its output
// stream.
Result<void> runKey(cli::Command& cmd, const cli::Args& args) {
  return config::UpdateAPIKey(args[0], std::cin, cmd.Err());
}

// Shows only the backend named by defaults.backend. LoadSetup reports failure in its error field,
// which is checked first. A default name missing from the backend map, an empty name included,
// fails with "backend ... not found".
Result<void> runBackend(cli::Command& cmd, const cli::Args&) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  const std::string& name = loaded.setup.defaults.backend;
  auto it = loaded.setup.backend.find(name);
  if (it == loaded.setup.backend.end()) return Failf("backend %s not found", name);
  const config::BackendConfig& b = it->second;
  cmd.Out() << Sprintf("Current: %s\n  Type: %s\n  URL: %s\n", name, b.type, b.base_url);
  // The default model line appears only when one is set. `backend show` prints the same lines and
  // adds the model aliases.
  if (!b.default_model.empty()) cmd.Out() << Sprintf("  Default model: %s\n", b.default_model);
  return Ok();
}

// These handlers, and the ml ones further down, all return notAvailable(cmd) and never read their
// arguments. The argument rules on their records only decide which words are rejected before the
// call.
Result<void> runDetectLanguage(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runRun(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runChat(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runTDD(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runResearch(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runPlan(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runFeature(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runReview(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runLogin(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runLogout(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
// Lists the names from ListBackends, and only its failure is an error; the setup is read only to
// mark the default.
Result<void> runBackendList(cli::Command& cmd, const cli::Args&) {
  auto names = config::ListBackends();
  if (!names) return Failf("failed to list backends: %w", names.error());
  // Without a readable setup no name is marked; the list itself was read.
  const std::string current = config::LoadSetup().setup.defaults.backend;
  for (const std::string& name : *names) {
    // Worked: with backends groq and ollama and defaults.backend set to groq, the lines are "groq
    // (default)" and "ollama".
    cmd.Out() << (name == current ? Sprintf("%s (default)\n", name) : name + "\n");
  }
  return Ok();
}
Result<void> runBackendShow(cli::Command& cmd, const cli::Args& args) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  // MaximumNArgs(1) allows zero words or one. With none it shows the default backend, as the bare
  // `backend` command does. With one it shows that backend, which need not be the default.
  const std::string name = args.empty() ? loaded.setup.defaults.backend : args[0];
  auto it = loaded.setup.backend.find(name);
  if (it == loaded.setup.backend.end()) return Failf("backend %s not found", name);
  const config::BackendConfig& b = it->second;
  std::ostream& out = cmd.Out();
  out << Sprintf("%s\n  Type: %s\n  URL: %s\n", name, b.type, b.base_url);
  if (!b.default_model.empty()) out << Sprintf("  Default model: %s\n", b.default_model);
  if (!b.models.empty()) {
    out << "  Models:\n";
    // Each alias maps to a model name. The block and its heading are left out when the backend has
    // no aliases.
    for (const auto& [alias, model] : b.models) out << Sprintf("    %s: %s\n", alias, model);
  }
  return Ok();
}
Result<void> runBackendUse(cli::Command& cmd, const cli::Args& args) {
  // ExactArgs(1) guarantees args[0]. Only SetConfig's result decides whether the switch is
  // accepted; nothing here checks the name against the backend list.
  if (auto r = config::SetConfig("defaults.backend", args[0]); !r) return Failf("failed to set backend: %w", r.error());
  cmd.Out() << Sprintf("[OK] Switched to %s\n", args[0]);
  return Ok();
}
Result<void> runBackendCreate(cli::Command& cmd, const cli::Args& args) {
  const std::string& name = args[0];
  const std::string& type = args[1];
  // The type is checked before CreateBackend, so nothing is written for any other type. "OpenAI"
  // also fails, because the comparison is case-sensitive.
  if (type != "openai" && type != "ollama") return Fail("type must be 'openai' or 'ollama'", ErrorCode::kInvalid);
  // CreateBackend's error is returned as it is, without the "failed to ..." wrapping that the
  // profile commands add.
  if (auto r = config::CreateBackend(name, type, args[2]); !r) return r;
  std::ostream& out = cmd.Out();
  out << Sprintf("[OK] Created backend: %s\n", name) << "\nNext steps:\n";
  // Only an openai backend gets the step to set an API key; both types get the default model step
  // and the switch step.
  if (type == "openai") out << Sprintf("  tarnvik key %s                    # Set API key\n", name);
  out << Sprintf("  tarnvik config set backend.%s.default_model <model>\n", name)
      << Sprintf("  tarnvik backend use %s            # Switch to this backend\n", name);
  return Ok();
}
Result<void> runBackendDelete(cli::Command& cmd, const cli::Args& args) {
  if (auto r = config::DeleteBackend(args[0]); !r) return r;
  cmd.Out() << Sprintf("[OK] Deleted backend: %s\n", args[0]);
  return Ok();
}
Result<void> runConfigGet(cli::Command& cmd, const cli::Args& args) {
  auto value = config::GetConfig(args[0]);
  // GetConfig's error is passed on unwrapped. On success the value is printed alone on one line.
  if (!value) return Fail(value.error());
  cmd.Out() << *value << "\n";
  return Ok();
}
Result<void> runConfigSet(cli::Command& cmd, const cli::Args& args) {
  if (auto r = config::SetConfig(args[0], args[1]); !r) return r;
  cmd.Out() << Sprintf("[OK] Set %s = %s\n", args[0], args[1]);
  return Ok();
}
Result<void> runProfilesList(cli::Command& cmd, const cli::Args& args) {
  auto names = config::ListBackendProfiles(args[0]);
  if (!names) return Failf("failed to list profiles: %w", names.error());
  // `profile list` prints one joined name per line; this prints all the names as a single JSON
  // value through base::MarshalJSON.
  cmd.Out() << base::MarshalJSON(nlohmann::json(*names)) << "\n";
  return Ok();
}
Result<void> runProfilesShow(cli::Command& cmd, const cli::Args& args) {
  auto profile = config::GetBackendProfile(args[0], args[1]);
  if (!profile) return Failf("failed to get profile: %w", profile.error());
  // The line names the profile by the record's Name field, not by args[1], so it shows the name as
  // the store holds it.
  cmd.Out() << Sprintf("Profile: %s/%s\n", args[0], profile->Name);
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
  // Prints one set-agent hint for each of the four agents named here. Each hint uses the separated
  // <backend> <profile> form of the profiles group.
  for (std::string_view agent : {"router", "query", "editor", "research"}) {
    out << Sprintf("  tarnvik profiles set-agent %s %s %s <model>\n", backend, name, agent);
  }
  return Ok();
}
Result<void> runProfilesSetAgent(cli::Command& cmd, const cli::Args& args) {
  if (auto r = config::SetProfileAgentModel(args[0], args[1], args[2], args[3]); !r) {
    return Failf("failed to set agent model: %w", r.error());
  }
  cmd.Out() << Sprintf("[OK] Set %s/%s %s = %s\n", args[0], args[1], args[2], args[3]);
  return Ok();
}
Result<void> runProfilesDelete(cli::Command& cmd, const cli::Args& args) {
  if (auto r = config::DeleteBackendProfile(args[0], args[1]); !r) return Failf("failed to delete profile: %w", r.error());
  cmd.Out() << Sprintf("[OK] Deleted profile: %s/%s\n", args[0], args[1]);
  return Ok();
}
// `profiles use` and `profile use` both take the joined backend.profile word and share useProfile,
// so they behave the same.
Result<void> runProfilesUse(cli::Command& cmd, const cli::Args& args) { return useProfile(cmd, args[0]); }
Result<void> runProfile(cli::Command& cmd, const cli::Args&) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  const std::string& backend = loaded.setup.defaults.backend;
  const std::string profile = activeProfile(loaded.setup);
  // Looks up the active profile, which is "default" when unset. If the backend has no such
  // profile, this fails and nothing is printed.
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
  // Walks every backend in the setup, in the map's order, whether or not it is the default. A
  // given argument narrows the walk to that one backend name.
  for (const auto& [backend, b] : loaded.setup.backend) {
    if (!args.empty() && backend != args[0]) continue;
    auto names = config::ListBackendProfiles(backend);
    // A backend whose profiles cannot be listed is skipped without a message, so the other
    // backends are still listed. A name argument that matches no backend gives empty output, and
    // the result is still Ok.
    if (!names) continue;
    for (const std::string& name : *names) {
      // Compared with the raw defaults.profile, not with activeProfile, so when the profile is
      // unset no line carries "(current)". Worked: with defaults groq and fast, the line reads
      // "groq.fast (current)".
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
  // An argument replaces both halves. "groq." keeps its empty profile and does not become
  // "default", because activeProfile is applied only to the setup's own value.
  if (!args.empty()) {
    auto pair = splitBackendProfile(args[0]);
    if (!pair) return Fail(pair.error());
    std::tie(backend, profile) = *pair;
  }
  auto found = config::GetBackendProfile(backend, profile);
  if (!found) return Failf("failed to get profile: %w", found.error());
  cmd.Out() << Sprintf("%s/%s\n", backend, profile);
  printAgentModels(cmd.Out(), *found);
  return Ok();
}
Result<void> runProfileUse(cli::Command& cmd, const cli::Args& args) { return useProfile(cmd, args[0]); }
Result<void> runMLList(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runMLTrain(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runMLTest(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runMLEval(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runMLPredict(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

// runSetup returns nothing, so NoErrorHandler adapts it to the run slot that the other records
// fill with Result-returning handlers.
cli::Command setupCmd({
    .use = "setup",
    .short_text = "Initialize ~/.tarnvik with default profile and system prompt",
    .run = cli::NoErrorHandler(runSetup),
});
cli::Command keyCmd({
    .use = "key [backend]",
    .short_text = "Add or update API key for a backend (e.g., tarnvik key openrouter)",
    .args = cli::MinimumNArgs(1),
    .run = runKey,
});
// The group has its own handler, so a bare `backend` prints the current backend. Its list, show,
// use, create and delete children come from wireMainSubcommands.
cli::Command backendCmd({
    .use = "backend",
    .short_text = "Show and manage backends",
    .run = runBackend,
});
cli::Command configCmd({.use = "config", .short_text = "Manage configuration"});
cli::Command detectLanguageCmd({
    .use = "detect-language [path]",
    .aliases = {"detect"},
    .short_text = "Detect project language distribution using GitHub Linguist",
    .args = cli::MaximumNArgs(1),
    .run = runDetectLanguage,
});
cli::Command mlCmd({.use = "ml", .short_text = "Machine learning model management"});
// These have no args rule, so run, chat, tdd, research, plan, review, login and logout accept any
// number of words.
cli::Command runCmd({
    .use = "run [task]",
    .short_text = "Execute tasks with follow-up support",
    .run = runRun,
});
cli::Command chatCmd({
    .use = "chat [message]",
    .short_text = "Interactive chat with optional initial message",
    .run = runChat,
});
cli::Command tddCmd({
    .use = "tdd",
    .short_text = "TDD mode (tests → implementation → refine)",
    .run = runTDD,
});
cli::Command researchCmd({
    .use = "research [question]",
    .short_text = "Research mode - document codebase and understand architecture",
    .run = runResearch,
});
cli::Command planCmd({
    .use = "plan [task]",
    .short_text = "Plan mode - create detailed implementation plan with phases",
    .run = runPlan,
});
// Alone among the run, chat, tdd, research, plan, feature and review commands, this one demands a
// word, so a bare `feature` is rejected before its handler runs.
cli::Command featureCmd({
    .use = "feature [description]",
    .short_text = "Generate tests + implementation for a feature (auto-detects language)",
    .args = cli::MinimumNArgs(1),
    .run = runFeature,
});
cli::Command reviewCmd({
    .use = "review [file or directory]",
    .short_text = "Review code for bugs, security issues, and improvements",
    .run = runReview,
});
cli::Command loginCmd({
    .use = "login",
    .short_text = "Authenticate with Tarnvik Platform",
    .run = runLogin,
});
cli::Command logoutCmd({
    .use = "logout",
    .short_text = "Log out from Tarnvik Platform",
    .run = runLogout,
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
cli::Command configGetCmd({
    .use = "get <key>",
    .short_text = "Get configuration value",
    .long_text = "Print one value of ~/.tarnvik/setup.yaml by its dotted key.\n\n"
                 "Examples:\n"
                 "  tarnvik config get defaults.backend\n"
                 "  tarnvik config get defaults.profile\n"
                 "  tarnvik config get backend.groq.default_model",
    .args = cli::ExactArgs(1),
    .run = runConfigGet,
});
cli::Command configSetCmd({
    .use = "set <key> <value>",
    .short_text = "Set configuration value",
    .long_text = "Set one value of ~/.tarnvik/setup.yaml by its dotted key.\n\n"
                 "Examples:\n"
                 "  tarnvik config set defaults.backend groq\n"
                 "  tarnvik config set defaults.profile fast\n"
                 "  tarnvik config set backend.groq.default_model llama-3.3-70b-versatile",
    .args = cli::ExactArgs(2),
    .run = runConfigSet,
});
// Two groups manage profiles. profiles takes the backend and the profile as separate words.
// profile, below, takes them joined as backend.profile and falls back to the current one.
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
cli::Command mlListCmd({.use = "list", .short_text = "List available ML models", .run = runMLList});
cli::Command mlTrainCmd({
    .use = "train <model-name>",
    .short_text = "Train an ML model",
    .args = cli::ExactArgs(1),
    .run = runMLTrain,
});
cli::Command mlTestCmd({
    .use = "test <model-name> [query]",
    .short_text = "Test a trained ML model",
    .args = cli::MinimumNArgs(1),
    .run = runMLTest,
});
cli::Command mlEvalCmd({
    .use = "eval <model-name>",
    .short_text = "Evaluate a trained ML model on a dataset",
    .args = cli::ExactArgs(1),
    .run = runMLEval,
});
// MinimumNArgs(1), because the model name in brackets is optional and the text is required.
cli::Command mlPredictCmd({
    .use = "predict [model-name] <text>",
    .short_text = "Predict with a built-in classifier (no Python needed)",
    .args = cli::MinimumNArgs(1),
    .run = runMLPredict,
});

// Attaches the top-level commands whose records live in this file or beside
// their handlers (implement, issue, training).
void wireMainCommands(cli::Command& root) {
  // Attaches each record to the root in the order written here. backend, config and ml are
  // attached as parents, and the two functions below fill in their children.
  root.AddCommand(setupCmd);
  root.AddCommand(keyCmd);
  root.AddCommand(backendCmd);
  root.AddCommand(configCmd);
  root.AddCommand(detectLanguageCmd);
  root.AddCommand(mlCmd);
  root.AddCommand(runCmd);
  root.AddCommand(chatCmd);
  root.AddCommand(tddCmd);
  root.AddCommand(researchCmd);
  root.AddCommand(planCmd);
  // implementCmd, issueCmd and trainingCmd are declared outside this file; here they are only
  // placed on the root.
  root.AddCommand(implementCmd);
  root.AddCommand(featureCmd);
  root.AddCommand(reviewCmd);
  root.AddCommand(issueCmd);
  root.AddCommand(loginCmd);
  root.AddCommand(logoutCmd);
  root.AddCommand(trainingCmd);
}

// Attaches the children of backend and config and the profile groups.
void wireMainSubcommands(cli::Command& root) {
  // Fills the backend and config groups that wireMainCommands attached. The profile groups are
  // attached to the root here instead, and filled right after.
  backendCmd.AddCommands({&backendListCmd, &backendShowCmd, &backendUseCmd, &backendCreateCmd,
                          &backendDeleteCmd});
  configCmd.AddCommands({&configGetCmd, &configSetCmd});
  root.AddCommand(profilesCmd);
  root.AddCommand(profileCmd);
  profilesCmd.AddCommands({&profilesListCmd, &profilesShowCmd, &profilesCreateCmd,
                           &profilesSetAgentCmd, &profilesDeleteCmd, &profilesUseCmd});
  profileCmd.AddCommands({&profileListCmd, &profileShowCmd, &profileUseCmd});
}

// Takes no root: mlCmd is already on the root through wireMainCommands, so only its children are
// added here.
void wireMLCommands() {
  mlCmd.AddCommands({&mlListCmd, &mlTrainCmd, &mlTestCmd, &mlEvalCmd, &mlPredictCmd});
}

}  // namespace

// Runs the three steps in this order from BuildRoot's guarded block: first the top-level records,
// then the backend, config and profile children, then the ml children.
void wireMain(cli::Command& root) {
  wireMainCommands(root);
  wireMainSubcommands(root);
  wireMLCommands();
}

}  // namespace tarnvik::cmd

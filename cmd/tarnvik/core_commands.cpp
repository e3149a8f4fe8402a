// The core commands: setup, keys, backends, profiles, configuration values,
// the modes and the classifier commands.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "cmd/tarnvik/commands.hpp"
#include "internal/auth/credentials.hpp"
#include "internal/auth/login.hpp"
#include "internal/base/address.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/configedit.hpp"
#include "internal/config/keys.hpp"
#include "internal/config/profiles.hpp"
#include "internal/config/setup.hpp"
#include "internal/config/wizard.hpp"
#include "internal/elixir/elixir.hpp"
#include "internal/files/files.hpp"
#include "internal/langdetect/detector.hpp"
#include "internal/llm/orchestrator.hpp"
#include "internal/llm/primary.hpp"
#include "internal/memory/memory.hpp"
#include "internal/ml/classifier.hpp"
#include "internal/ml/trainer.hpp"
#include "internal/modes/plan.hpp"
#include "internal/modes/review.hpp"
#include "internal/modes/run.hpp"
#include "internal/proc/tty.hpp"
#include "internal/repl/chat.hpp"
#include "internal/repl/run.hpp"

namespace tarnvik::cmd {
namespace {

// The joined form <backend>.<profile>: exactly one ".", either side may be empty.
Result<std::pair<std::string, std::string>> splitBackendProfile(const std::string& arg) {
  // Finds the first dot and rejects a second one: "openrouter.free" splits into ("openrouter",
  // "free"), ".free" into ("", "free"), while "a.b.c" and "openrouter" are rejected.
  const size_t dot = arg.find('.');
  if (dot == std::string::npos || arg.find('.', dot + 1) != std::string::npos) {
    // The error is marked kInvalid so callers can tell bad input from a failed write.
    return Fail("format must be <backend>.<profile> (e.g., openrouter.free)", ErrorCode::kInvalid);
  }
  return std::pair{arg.substr(0, dot), arg.substr(dot + 1)};
}

// The profile in use; an unset one is the backend's own agent models.
std::string activeProfile(const config::Setup& setup) {
  // An empty defaults.profile is shown and looked up as "default".
  return setup.defaults.profile.empty() ? std::string("default") : setup.defaults.profile;
}

void printAgentModels(std::ostream& out, const config::BackendProfile& profile) {
  // Prints one "agent: model" line for each entry, in the map's iteration order.
  for (const auto& [agent, model] : profile.AgentModels) out << Sprintf("  %s: %s\n", agent, model);
}

// Two writes: the backend must exist, the profile name is taken as it is.
// When the second write fails the backend stays switched.
Result<void> useProfile(cli::Command& cmd, const std::string& arg) {
  // A malformed argument is rejected before either write, so it changes nothing in the setup.
  auto pair = splitBackendProfile(arg);
  if (!pair) return Fail(pair.error());
  const auto& [backend, profile] = *pair;
  if (auto r = config::SetConfig("defaults.backend", backend); !r) return Failf("failed to set backend: %w", r.error());
  if (auto r = config::SetConfig("defaults.profile", profile); !r) return Failf("failed to set profile: %w", r.error());
  cmd.Out() << Sprintf("[OK] Switched to %s/%s\n", backend, profile);
  return Ok();
}

// Setup has no error result: it reports every problem itself.
void runSetup(cli::Command& cmd, const cli::Args&) { config::RunSetup(std::cin, cmd.Err()); }

Result<void> runKey(cli::Command& cmd, const cli::Args& args) {
  // The key is read from standard input and the prompts go to the error stream; only the first
  // argument names the backend.
  return config::UpdateAPIKey(args[0], std::cin, cmd.Err());
}

Result<void> runBackend(cli::Command& cmd, const cli::Args&) {
  // Shows the default backend only; a default naming a backend missing from the setup ends in "not
  // found".
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  const std::string& name = loaded.setup.defaults.backend;
  auto it = loaded.setup.backend.find(name);
  if (it == loaded.setup.backend.end()) return Failf("backend %s not found", name);
  const config::BackendConfig& b = it->second;
  // The base URL is printed in redacted form.
  cmd.Out() << Sprintf("Current: %s\n  Type: %s\n  URL: %s\n", name, b.type, base::RedactedURL(b.base_url));
  // The default model line appears only when one is set.
  if (!b.default_model.empty()) cmd.Out() << Sprintf("  Default model: %s\n", b.default_model);
  return Ok();
}

Result<void> runDetectLanguage(cli::Command& cmd, const cli::Args& args) {
  // NewDetector already carries the context predictor; without it the fixed
  // rules decide, so a predictor that fails to load is no failure here.
  const langdetect::Detector detector = langdetect::NewDetector(args.empty() ? std::string(".") : args[0]);
  // The detector was built for the given path, or "." without one; a detection error is wrapped
  // and nothing is printed.
  auto breakdown = detector.Detect();
  if (!breakdown) return Failf("failed to detect languages: %w", breakdown.error());
  cmd.Out() << langdetect::FormatBreakdown(*breakdown);
  return Ok();
}
// What the mode commands that talk to a model directly need.
struct BuilderAndLLM {
  // The prompt builder, built over a JSONL memory store.
  prompt::Builder builder;
  // Shared so that the primary provider can be moved into an orchestrator and replaced by it.
  std::shared_ptr<llm::Provider> provider;
  // The resolved model name, never an alias of the backend.
  std::string model;
};

// The builder, provider and model of the mode commands, from the setup alone:
// defaults.model as an alias of the default backend, else as a name, else
// the backend's default_model; a "compound" model gets the orchestrator.
Result<BuilderAndLLM> newBuilderAndLLM() {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  const config::Setup& setup = loaded.setup;
  prompt::Builder builder = prompt::NewDefaultBuilder(memory::NewJSONLMemStore());
  const std::string& name = setup.defaults.backend;
  // The default backend's configuration, looked up by defaults.backend.
  const config::BackendConfig backend = backendConfig(setup, name);
  std::string model = setup.defaults.model;
  // An alias is replaced by its target: with defaults.model "fast" and models {"fast": "llama-x"}
  // the model becomes "llama-x"; an empty model takes default_model; any other name is kept.
  if (auto it = backend.models.find(model); it != backend.models.end()) model = it->second;
  else if (model.empty()) model = backend.default_model;
  std::shared_ptr<llm::Provider> provider = llm::NewPrimaryProvider(name, backend);
  // The test is a substring match on the resolved model, so a name such as "groq/compound-mini"
  // also gets the orchestrator.
  if (model.find("compound") != std::string::npos) {
    // The orchestrator takes over the primary provider and is given the backend's default_model,
    // not the resolved model.
    provider = std::make_shared<llm::OrchestratorProvider>(
        llm::NewOrchestrator(backend.base_url, name, std::move(provider), backend.default_model));
  }
  return BuilderAndLLM{std::move(builder), std::move(provider), std::move(model)};
}

// The project language by its marker file; only that an entry of the name
// exists counts, whatever it is.
std::string detectLanguage() {
  // The order decides: the first marker found wins, so a directory with both mix.exs and
  // package.json counts as elixir. The names are looked up relative to the working directory.
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"mix.exs", "elixir"},          {"Gemfile", "ruby"},   {"go.mod", "go"}, {"package.json", "typescript"},
      {"requirements.txt", "python"}, {"Cargo.toml", "rust"}};
  for (const auto& [file, language] : kMarkers) {
    std::error_code ec;
    // With the error_code overload an unreadable entry counts as absent instead of throwing.
    if (std::filesystem::exists(file, ec)) return std::string(language);
  }
  // No marker found gives "unknown", which runFeature sends to the TDD path.
  return "unknown";
}

// Standard input to its end; a read error keeps what was read.
std::string readAllStdin() {
  std::string text;
  // Reads in 64 KiB chunks; a short read ends the loop, whether at end of input or on an error.
  char buf[65536];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, stdin);
    text.append(buf, n);
    // With 70000 bytes of input, the first read gives 65536 and the second 4464, which stops the
    // loop; exactly 65536 bytes take a third read that returns 0.
    if (n < sizeof buf) break;
  }
  // Whoever reads next (the REPL) meets the failure afresh.
  std::clearerr(stdin);
  return text;
}

Result<void> runRun(cli::Command& cmd, const cli::Args& args) {
  // A task counts only when the first argument is not empty.
  const bool first = !args.empty() && !args[0].empty();
  // With --raw and a task, the arguments are joined with spaces and run once as a shell command;
  // --raw without a task falls through to the REPL, and standard input is never read in this mode.
  if (cmd.GetBool("raw")) {
    if (first) return repl::RunSingleShotCommand(base::Join(args, " "));
  } else {
    std::string text;
    if (first) text = base::Join(args, " ");
    else if (!proc::isInteractiveTTY()) text = readAllStdin();
    // --once runs assisted mode even with an empty task; otherwise an empty task falls through to
    // the command REPL.
    if (!text.empty() || cmd.GetBool("once")) {
      auto llm = newBuilderAndLLM();
      if (!llm) return Fail(llm.error());
      // The run has no deadline, and the text is split with base::Fields before it is handed over.
      return modes::RunExecute(Context::Background(), llm->builder, *llm->provider, llm->model, base::Fields(text));
    }
  }
  // The fallback REPL keeps a history of 20 commands and uses "> " as its prompt.
  repl::RunREPL session{.history = repl::NewCommandHistory(20), .plainPrompt = "> "};
  return session.Run();
}

Result<void> runChat(cli::Command&, const cli::Args& args) {
  std::string message;
  // Only the first argument is the message; with neither an argument nor piped input the message
  // stays empty and the chat starts without one.
  if (!args.empty() && !args[0].empty()) message = args[0];
  else if (!proc::isInteractiveTTY()) message = readAllStdin();
  auto chat = repl::NewChatREPL(8000, 50);
  // A chat that cannot be set up is wrapped as an initialisation failure.
  if (!chat) return Failf("failed to initialize chat REPL: %w", chat.error());
  return chat->RunWithInitialMessage(message);
}

Result<void> runTDD(cli::Command&, const cli::Args& args) {
  auto llm = newBuilderAndLLM();
  if (!llm) return Fail(llm.error());
  // Only the first argument is passed on, or an empty string when there is none.
  return modes::RunTDD(llm->builder, *llm->provider, llm->model, args.empty() ? std::string() : args[0]);
}

// Research and plan take all arguments and need no provider from here.
Result<void> runResearch(cli::Command&, const cli::Args& args) { return modes::RunResearch(args); }
Result<void> runPlan(cli::Command&, const cli::Args& args) { return modes::RunPlan(args); }

Result<void> runFeature(cli::Command& cmd, const cli::Args& args) {
  // The language is detected and printed before the setup is loaded, and the flush lets it show
  // even when loading fails.
  const std::string language = detectLanguage();
  cmd.Out() << Sprintf("Detected language: %s\n", language);
  cmd.Out().flush();
  auto llm = newBuilderAndLLM();
  if (!llm) return Fail(llm.error());
  // The Elixir path gets no description argument; any other language goes to TDD with the first
  // argument, which MinimumNArgs(1) guarantees.
  if (language == "elixir") return elixir::RunFeatureElixir(llm->builder, *llm->provider, llm->model);
  return modes::RunTDD(llm->builder, *llm->provider, llm->model, args.empty() ? std::string() : args[0]);
}

Result<void> runReview(cli::Command& cmd, const cli::Args& args) {
  // The target defaults to "."; an unset --focus arrives as an empty string.
  return modes::RunReview(args.empty() ? std::string(".") : args[0], cmd.GetString("focus"));
}
Result<void> runLogin(cli::Command& cmd, const cli::Args&) {
  // The login flow writes its messages to the command's output.
  return auth::Login(auth::LoginOptions{.out = &cmd.Out()});
}
// A logout that leaves the tokens on disk is no logout, so a failed write is
// reported; a successful one stays silent.
Result<void> runLogout(cli::Command&, const cli::Args&) { return auth::SaveCredentials(auth::Credentials{}); }
Result<void> runBackendList(cli::Command& cmd, const cli::Args&) {
  // Listing fails only when the backend names cannot be read.
  auto names = config::ListBackends();
  if (!names) return Failf("failed to list backends: %w", names.error());
  // Without a readable setup no name is marked; the list itself was read.
  const std::string current = config::LoadSetup().setup.defaults.backend;
  for (const std::string& name : *names) {
    // Only the name equal to defaults.backend gets the "(default)" suffix.
    cmd.Out() << (name == current ? Sprintf("%s (default)\n", name) : name + "\n");
  }
  return Ok();
}
Result<void> runBackendShow(cli::Command& cmd, const cli::Args& args) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  // Without an argument the default backend is shown.
  const std::string name = args.empty() ? loaded.setup.defaults.backend : args[0];
  auto it = loaded.setup.backend.find(name);
  if (it == loaded.setup.backend.end()) return Failf("backend %s not found", name);
  const config::BackendConfig& b = it->second;
  std::ostream& out = cmd.Out();
  out << Sprintf("%s\n  Type: %s\n  URL: %s\n", name, b.type, base::RedactedURL(b.base_url));
  if (!b.default_model.empty()) out << Sprintf("  Default model: %s\n", b.default_model);
  if (!b.models.empty()) {
    out << "  Models:\n";
    // Each alias is printed with the model it stands for.
    for (const auto& [alias, model] : b.models) out << Sprintf("    %s: %s\n", alias, model);
  }
  return Ok();
}
Result<void> runBackendUse(cli::Command& cmd, const cli::Args& args) {
  // This handler checks nothing itself; only the result of SetConfig decides success.
  if (auto r = config::SetConfig("defaults.backend", args[0]); !r) return Failf("failed to set backend: %w", r.error());
  cmd.Out() << Sprintf("[OK] Switched to %s\n", args[0]);
  return Ok();
}
Result<void> runBackendCreate(cli::Command& cmd, const cli::Args& args) {
  const std::string& name = args[0];
  const std::string& type = args[1];
  // The type is checked before anything is written, so another type creates nothing and returns
  // kInvalid.
  if (type != "openai" && type != "ollama") return Fail("type must be 'openai' or 'ollama'", ErrorCode::kInvalid);
  // A failure of CreateBackend is returned unchanged.
  if (auto r = config::CreateBackend(name, type, args[2]); !r) return r;
  std::ostream& out = cmd.Out();
  out << Sprintf("[OK] Created backend: %s\n", name) << "\nNext steps:\n";
  // Only an openai backend is told to set a key.
  if (type == "openai") out << Sprintf("  tarnvik key %s                    # Set API key\n", name);
  out << Sprintf("  tarnvik config set backend.%s.default_model <model>\n", name)
      << Sprintf("  tarnvik backend use %s            # Switch to this backend\n", name);
  return Ok();
}
Result<void> runBackendDelete(cli::Command& cmd, const cli::Args& args) {
  // A delete error is returned unchanged and nothing is printed.
  if (auto r = config::DeleteBackend(args[0]); !r) return r;
  cmd.Out() << Sprintf("[OK] Deleted backend: %s\n", args[0]);
  return Ok();
}
Result<void> runConfigGet(cli::Command& cmd, const cli::Args& args) {
  // A lookup error is passed on; on success only the bare value and a line feed are printed.
  auto value = config::GetConfig(args[0]);
  if (!value) return Fail(value.error());
  cmd.Out() << *value << "\n";
  return Ok();
}
Result<void> runConfigSet(cli::Command& cmd, const cli::Args& args) {
  // Key and value are passed as given; the confirmation echoes both.
  if (auto r = config::SetConfig(args[0], args[1]); !r) return r;
  cmd.Out() << Sprintf("[OK] Set %s = %s\n", args[0], args[1]);
  return Ok();
}
Result<void> runProfilesList(cli::Command& cmd, const cli::Args& args) {
  auto names = config::ListBackendProfiles(args[0]);
  if (!names) return Failf("failed to list profiles: %w", names.error());
  // The names are printed as one JSON array.
  cmd.Out() << base::MarshalJSON(nlohmann::json(*names)) << "\n";
  return Ok();
}
Result<void> runProfilesShow(cli::Command& cmd, const cli::Args& args) {
  auto profile = config::GetBackendProfile(args[0], args[1]);
  if (!profile) return Failf("failed to get profile: %w", profile.error());
  cmd.Out() << Sprintf("Profile: %s/%s\n", args[0], profile->Name);
  // An empty profile gets a note, after which printAgentModels prints nothing.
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
  // Prints one set-agent hint for each of the four agent names.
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
  if (auto r = config::DeleteBackendProfile(args[0], args[1]); !r)
    return Failf("failed to delete profile: %w", r.error());
  cmd.Out() << Sprintf("[OK] Deleted profile: %s/%s\n", args[0], args[1]);
  return Ok();
}
Result<void> runProfilesUse(cli::Command& cmd, const cli::Args& args) { return useProfile(cmd, args[0]); }
Result<void> runProfile(cli::Command& cmd, const cli::Args&) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  const std::string& backend = loaded.setup.defaults.backend;
  // An unset profile is looked up as "default".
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
  // Walks every backend in the setup; with an argument, only the backend of that name is listed.
  for (const auto& [backend, b] : loaded.setup.backend) {
    if (!args.empty() && backend != args[0]) continue;
    auto names = config::ListBackendProfiles(backend);
    // A backend whose profiles cannot be listed is skipped without a message.
    if (!names) continue;
    for (const std::string& name : *names) {
      // The comparison uses defaults.profile as stored, so when it is empty no profile is marked
      // current.
      const bool current = backend == d.backend && name == d.profile;
      cmd.Out() << Sprintf(current ? "%s.%s (current)\n" : "%s.%s\n", backend, name);
    }
  }
  return Ok();
}
Result<void> runProfileShow(cli::Command& cmd, const cli::Args& args) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  // The current backend and profile are the default; a backend.profile argument replaces both.
  std::string backend = loaded.setup.defaults.backend;
  std::string profile = activeProfile(loaded.setup);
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
// A trainer on the working directory, where the checkout's ml/ lies.
Result<ml::Trainer> trainerHere(cli::Command& cmd) {
  std::error_code ec;
  const auto dir = std::filesystem::current_path(ec);
  // A failing working directory is wrapped as a getwd error inside the current-directory error.
  if (ec) return Failf("failed to get current directory: %w", Error(Sprintf("getwd: %s", ec.message())));
  ml::Trainer trainer = ml::NewTrainer(dir.string());
  // The trainer writes its output to the command's stream.
  trainer.out = &cmd.Out();
  return trainer;
}
Result<void> runMLList(cli::Command& cmd, const cli::Args&) {
  auto trainer = trainerHere(cmd);
  if (!trainer) return Fail(trainer.error());
  // Listing has no error result, so the command always succeeds once the trainer exists.
  trainer->ListModels();
  return Ok();
}
Result<void> runMLTrain(cli::Command& cmd, const cli::Args& args) {
  auto trainer = trainerHere(cmd);
  if (!trainer) return Fail(trainer.error());
  if (auto r = trainer->Train(args[0]); !r) return Failf("training failed: %w", r.error());
  return Ok();
}
Result<void> runMLTest(cli::Command& cmd, const cli::Args& args) {
  auto trainer = trainerHere(cmd);
  if (!trainer) return Fail(trainer.error());
  // The query is optional; without one an empty string is passed.
  if (auto r = trainer->Test(args[0], args.size() > 1 ? args[1] : std::string()); !r)
    return Failf("test failed: %w", r.error());
  return Ok();
}
Result<void> runMLEval(cli::Command& cmd, const cli::Args& args) {
  auto trainer = trainerHere(cmd);
  if (!trainer) return Fail(trainer.error());
  // An unset --file arrives as an empty string.
  if (auto r = trainer->Eval(args[0], cmd.GetString("file")); !r) return Failf("eval failed: %w", r.error());
  return Ok();
}
Result<void> runMLPredict(cli::Command& cmd, const cli::Args& args) {
  // One argument is the text for the default model; with more, the first names the model and the
  // rest are joined by spaces, so "intent refactor auth" gives model "intent" and text "refactor
  // auth".
  std::string model = "complexity_detection";
  std::string text = args[0];
  if (args.size() > 1) {
    model = args[0];
    text.clear();
    for (size_t i = 1; i < args.size(); ++i) {
      if (i > 1) text += ' ';
      text += args[i];
    }
  }
  // A model that cannot be loaded ends the command before any output.
  auto predictor = ml::LoadEmbedded(model);
  if (!predictor) return Fail(predictor.error());
  const ml::Prediction prediction = predictor->Predict(text);
  cmd.Out() << Sprintf("Model: %s\n", model) << Sprintf("Prediction: %s\n", prediction.label) << "Probabilities:\n";
  // Labels come in SortedProbs order, each followed by a colon and padded to 12 characters.
  for (const auto& [label, prob] : ml::SortedProbs(prediction.probs))
    cmd.Out() << Sprintf("  %-12s %s\n", label + ":", prob);
  return Ok();
}

// runSetup returns nothing, so NoErrorHandler adapts it to a run handler.
cli::Command setupCmd({
    .use = "setup",
    .short_text = "Initialize ~/.tarnvik with default profile and system prompt",
    .run = cli::NoErrorHandler(runSetup),
});
// At least the backend name is required; further arguments are ignored.
cli::Command keyCmd({
    .use = "key [backend]",
    .short_text = "Add or update API key for a backend (e.g., tarnvik key openrouter)",
    .args = cli::MinimumNArgs(1),
    .run = runKey,
});
cli::Command backendCmd({
    .use = "backend",
    .short_text = "Show and manage backends",
    .run = runBackend,
});
cli::Command configCmd({.use = "config", .short_text = "Manage configuration"});
// "detect" is an alias of this command.
cli::Command detectLanguageCmd({
    .use = "detect-language [path]",
    .aliases = {"detect"},
    .short_text = "Detect project language distribution",
    .long_text = "Analyse the project and show its language breakdown.\n\n"
                 "Files are classified by tarnvik's own built-in language classifier (file names,\n"
                 "extensions and content). Copies of dependencies (vendor, node_modules),\n"
                 "generated files and hidden directories are left out; documentation such as\n"
                 "Markdown is counted.\n\n"
                 "Examples:\n"
                 "  tarnvik detect-language\n"
                 "  tarnvik detect-language ./myproject\n"
                 "  tarnvik detect-language .",
    .args = cli::MaximumNArgs(1),
    .run = runDetectLanguage,
});
cli::Command mlCmd({
    .use = "ml",
    .short_text = "Machine learning model management",
    .long_text = "Manage the machine learning classifiers of the checkout (ml/<model>/).\n\n"
                 "Commands:\n"
                 "  list   - show the trainable models\n"
                 "  train  - build a model's environment and train it\n"
                 "  test   - try a trained model on example queries or your own\n\n"
                 "Examples:\n"
                 "  tarnvik ml list\n"
                 "  tarnvik ml train complexity_detection\n"
                 "  tarnvik ml test complexity_detection \"fix typo\"",
});
// Reads the --raw and --once flags declared in wireModeFlags.
cli::Command runCmd({
    .use = "run [task]",
    .short_text = "Execute tasks with follow-up support",
    .long_text = "Execute tasks with AI assistance, or run shell commands directly.\n\n"
                 "Assisted mode (default):\n"
                 "  The model suggests and runs the commands a task needs, and follow-up tasks\n"
                 "  keep the context of earlier ones. A task comes from the arguments or from\n"
                 "  piped standard input; without one, the command REPL starts.\n\n"
                 "Direct command REPL (--raw):\n"
                 "  Every line is run as a shell command (no AI). Earlier commands can be\n"
                 "  referenced as $1, $2, ... by their ID and as $last; the session keeps its\n"
                 "  own directory and environment variables.\n\n"
                 "REPL commands:\n"
                 "  /exit, /quit    Exit the session\n"
                 "  /help           Show the commands\n"
                 "  /history        Show the command history\n"
                 "  /output <id>    Show the output of a command\n"
                 "  /cd <dir>       Change directory\n"
                 "  /env            Show or set environment variables (/env KEY=value)\n\n"
                 "Examples:\n"
                 "  tarnvik run\n"
                 "  tarnvik run \"find the largest files in this project\"\n"
                 "  tarnvik run --once \"show the disk usage of this directory\"\n"
                 "  tarnvik run --raw \"ls -la\"",
    .run = runRun,
});
cli::Command chatCmd({
    .use = "chat [message]",
    .short_text = "Interactive chat with optional initial message",
    .long_text = "Interactive chat mode - always stays open for follow-up questions.\n\n"
                 "Examples:\n"
                 "  tarnvik chat \"explain the main package\"   # answers, then stays open for follow-up questions\n"
                 "  tarnvik chat                              # an interactive chat from the start\n\n"
                 "REPL commands:\n"
                 "  /exit, /quit    Exit the chat\n"
                 "  /clear          Clear the conversation history\n"
                 "  /save <file>    Save the conversation to a file\n"
                 "  /load <file>    Load a conversation from a file\n"
                 "  /context        Show context statistics\n"
                 "  /files          List the files in context\n"
                 "  /history        Show the last messages\n"
                 "  /help           Show the commands",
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
    .long_text = "Research mode explores the codebase with subagents and documents its findings.\n\n"
                 "Give a question or an area of the code to research.\n\n"
                 "Example:\n"
                 "  tarnvik research \"how does the authentication flow work?\"",
    .run = runResearch,
});
cli::Command planCmd({
    .use = "plan [task]",
    .short_text = "Plan mode - create detailed implementation plan with phases",
    .long_text = "Plan mode builds a detailed implementation plan through research.\n\n"
                 "Give a task description, or the path of a ticket or specification file.\n\n"
                 "Example:\n"
                 "  tarnvik plan \"add rate limiting to the API\"",
    .run = runPlan,
});
// A description is required, though only the TDD path uses it.
cli::Command featureCmd({
    .use = "feature [description]",
    .short_text = "Generate tests + implementation for a feature (auto-detects language)",
    .args = cli::MinimumNArgs(1),
    .run = runFeature,
});
cli::Command reviewCmd({
    .use = "review [file or directory]",
    .short_text = "Review code for bugs, security issues, and improvements",
    .long_text = "Review a file or directory for bugs, security issues and improvements.\n\n"
                 "Examples:\n"
                 "  tarnvik review main.go\n"
                 "  tarnvik review ./internal\n"
                 "  tarnvik review --focus security ./api\n"
                 "  tarnvik review -f performance main.go\n"
                 "  tarnvik review -f \"error handling\" .",
    .run = runReview,
});
cli::Command loginCmd({
    .use = "login",
    .short_text = "Authenticate with Tarnvik Platform",
    .long_text = "Sign in to your Tarnvik account.\n\n"
                 "This will open your browser to complete the authentication flow.",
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
    .long_text = "Train a machine learning model.\n\n"
                 "Example:\n"
                 "  tarnvik ml train complexity_detection",
    .args = cli::ExactArgs(1),
    .run = runMLTrain,
});
cli::Command mlTestCmd({
    .use = "test <model-name> [query]",
    .short_text = "Test a trained ML model",
    .long_text = "Test a trained model with example queries.\n\n"
                 "Without a query the model's predefined examples run; with a query that input\n"
                 "is tested.\n\n"
                 "Examples:\n"
                 "  tarnvik ml test complexity_detection\n"
                 "  tarnvik ml test complexity_detection \"fix typo\"\n"
                 "  tarnvik ml test intent \"explain the auth flow\"",
    .args = cli::MinimumNArgs(1),
    .run = runMLTest,
});
cli::Command mlEvalCmd({
    .use = "eval <model-name>",
    .short_text = "Evaluate a trained ML model on a dataset",
    .args = cli::ExactArgs(1),
    .run = runMLEval,
});
cli::Command mlPredictCmd({
    .use = "predict [model-name] <text>",
    .short_text = "Predict with a built-in classifier (no Python needed)",
    .long_text = "Predict a label with a classifier built into the tarnvik executable; no Python\n"
                 "and no trained model directory are needed. Without a model name the\n"
                 "complexity_detection classifier is used.\n\n"
                 "Examples:\n"
                 "  tarnvik ml predict \"fix typo in readme\"\n"
                 "  tarnvik ml predict intent \"refactor the auth module\"",
    .args = cli::MinimumNArgs(1),
    .run = runMLPredict,
});

// Attaches the top-level commands whose records live in this file or beside
// their handlers (implement, issue, training).
void wireMainCommands(cli::Command& root) {
  // Each record is attached to root; the groups get their children in wireMainSubcommands.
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
  // Hangs the five backend subcommands and the two config subcommands under their groups.
  backendCmd.AddCommands({&backendListCmd, &backendShowCmd, &backendUseCmd, &backendCreateCmd, &backendDeleteCmd});
  configCmd.AddCommands({&configGetCmd, &configSetCmd});
  root.AddCommand(profilesCmd);
  root.AddCommand(profileCmd);
  profilesCmd.AddCommands({&profilesListCmd, &profilesShowCmd, &profilesCreateCmd, &profilesSetAgentCmd,
                           &profilesDeleteCmd, &profilesUseCmd});
  profileCmd.AddCommands({&profileListCmd, &profileShowCmd, &profileUseCmd});
}

void wireModeFlags() {
  // runRun reads both flags; --once matters only without --raw.
  runCmd.Flags().Bool("raw", false, "Run direct command REPL mode (no AI)");
  runCmd.Flags().Bool("once", false, "Run single-shot mode");
  // runReview reads this flag through GetString("focus"); -f is its short form.
  reviewCmd.Flags().StringP("focus", 'f', "", "Focus area for review (e.g., security, performance, error handling)");
}

void wireMLCommands() {
  mlCmd.AddCommands({&mlListCmd, &mlTrainCmd, &mlTestCmd, &mlEvalCmd, &mlPredictCmd});
  // runMLEval reads this flag; when it is not given, an empty path is passed to Eval.
  mlEvalCmd.Flags().StringP("file", 'f', "", "Path to eval CSV with columns: message,label");
}

}  // namespace

// Attaches the commands to root, then the subcommands and ML children, and last declares the flags
// the handlers read.
void wireMain(cli::Command& root) {
  wireMainCommands(root);
  wireMainSubcommands(root);
  wireMLCommands();
  wireModeFlags();
}

}  // namespace tarnvik::cmd

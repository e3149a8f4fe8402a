// The mode commands: `run`, `chat`, `tdd`, `research`, `plan`, `feature` and
// `review`, and the builder and model the ones that talk to a model directly
// share.

#include <cstdio>
#include <memory>
#include <utility>

#include "cmd/tarnvik/commands.hpp"
#include "internal/agents/toolloop.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/setup.hpp"
#include "internal/elixir/elixir.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/orchestrator.hpp"
#include "internal/llm/primary.hpp"
#include "internal/memory/memory.hpp"
#include "internal/modes/plan.hpp"
#include "internal/modes/review.hpp"
#include "internal/modes/run.hpp"
#include "internal/proc/tty.hpp"
#include "internal/repl/chat.hpp"
#include "internal/repl/run.hpp"

namespace tarnvik::cmd {
namespace {

// What the mode commands that talk to a model directly need.
struct BuilderAndLLM {
  // Built by prompt::NewDefaultBuilder over a fresh JSONL memory store each time newBuilderAndLLM
  // runs, so no two commands share a builder.
  prompt::Builder builder;
  // Either the backend's primary provider or, for a model whose name contains "compound", an
  // OrchestratorProvider that owns that primary provider; callers dereference it, so it is never
  // null on success.
  std::shared_ptr<llm::Provider> provider;
  // The resolved model name, after alias lookup and the default_model fallback, never the raw
  // alias.
  std::string model;
};

// The builder, provider and model of the mode commands, from the setup alone:
// defaults.model as an alias of the default backend, else as a name, else
// the backend's default_model; a "compound" model gets the orchestrator.
Result<BuilderAndLLM> newBuilderAndLLM() {
  // A failed load stops here, before any builder or provider is made; the failure is reported
  // through the error field, not the Result.
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  const config::Setup& setup = loaded.setup;
  // The builder is made before the backend is resolved, but it does not depend on it; only the
  // provider and model below do.
  prompt::Builder builder = prompt::NewDefaultBuilder(memory::NewJSONLMemStore());
  const std::string& name = setup.defaults.backend;
  // The backend named by defaults.backend; its models map serves as an alias table for the model
  // name.
  const config::BackendConfig backend = backendConfig(setup, name);
  std::string model = setup.defaults.model;
  // An alias wins over a literal name: with defaults.model "fast" and models {"fast": "big-1"},
  // model becomes "big-1". An empty model is looked up as a key too, and falls back to
  // default_model only if no "" alias exists.
  if (auto it = backend.models.find(model); it != backend.models.end()) model = it->second;
  else if (model.empty()) model = backend.default_model;
  std::shared_ptr<llm::Provider> provider = llm::NewPrimaryProvider(name, backend);
  // A substring match, so "compound", "x-compound-2" and "compound-mini" all take this branch; the
  // orchestrator receives the moved primary provider and backend.default_model, while the returned
  // model stays the resolved name.
  if (model.find("compound") != std::string::npos) {
    provider = std::make_shared<llm::OrchestratorProvider>(llm::NewOrchestrator(
        backend.base_url, name, std::move(provider), backend.default_model, agents::ProjectToolExecutor()));
  }
  // Builder, provider and model leave together; the orchestrator, if made, keeps the primary
  // provider alive through its own ownership.
  return BuilderAndLLM{std::move(builder), std::move(provider), std::move(model)};
}

// The project language by its marker file; only that an entry of the name
// exists counts, whatever it is.
std::string detectLanguage() {
  // Order decides ties: a directory holding both mix.exs and package.json is reported as "elixir",
  // because the loop returns on the first marker that exists.
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"mix.exs", "elixir"},          {"Gemfile", "ruby"},   {"go.mod", "go"}, {"package.json", "typescript"},
      {"requirements.txt", "python"}, {"Cargo.toml", "rust"}};
  // Each marker is checked by name in the current working directory only; no parent directories
  // are searched.
  for (const auto& [file, language] : kMarkers)
    if (files::Exists(std::string(file))) return std::string(language);
  // Returned when no marker exists; runFeature sends this, like every language but elixir, to the
  // TDD flow.
  return "unknown";
}

// Standard input to its end; a read error keeps what was read.
std::string readAllStdin() {
  // Grows by whole chunks; a 100000-byte pipe is read as 65536 bytes, then 34464.
  std::string text;
  char buf[65536];
  for (;;) {
    // fread blocks until the buffer is full or the stream ends or fails, so a short count is the
    // only stop signal.
    const size_t n = std::fread(buf, 1, sizeof buf, stdin);
    text.append(buf, n);
    // A short read ends the loop whether from end of file or from an error; an input of exactly
    // 65536 bytes costs one extra read that returns 0.
    if (n < sizeof buf) break;
  }
  // Whoever reads next (the REPL) meets the failure afresh.
  std::clearerr(stdin);
  return text;
}

// Picks one of three paths: a single raw shell command, one assisted model task, or the REPL when
// neither applies.
Result<void> runRun(cli::Command& cmd, const cli::Args& args) {
  // An empty first argument, as from run "", counts as no task at all.
  const bool first = !args.empty() && !args[0].empty();
  // With --raw and no task, control falls through to the REPL below; --once is not consulted on
  // this path.
  if (cmd.GetBool("raw")) {
    if (first) return repl::RunSingleShotCommand(base::Join(args, " "));
  } else {
    // Arguments take precedence over stdin; stdin is read only when it is not an interactive
    // terminal, so a bare `run` at a prompt never blocks on input.
    std::string text;
    if (first) text = base::Join(args, " ");
    else if (!proc::isInteractiveTTY()) text = readAllStdin();
    // --once forces the model path even with empty text, so `run --once` at a terminal runs
    // RunExecute with no fields rather than opening the REPL.
    if (!text.empty() || cmd.GetBool("once")) {
      auto llm = newBuilderAndLLM();
      if (!llm) return Fail(llm.error());
      // Join then Fields re-splits on whitespace: arguments ["find big", "files"] become the three
      // fields find, big, files.
      return modes::RunExecute(Context::Background(), llm->builder, *llm->provider, llm->model, base::Fields(text));
    }
  }
  // The history holds 20 entries; this session starts when no task was given, with or without
  // --raw.
  repl::RunREPL session{.history = repl::NewCommandHistory(20), .plainPrompt = "> "};
  return session.Run();
}

// Only the first argument is used; later ones are dropped, so a multi-word message needs quoting.
Result<void> runChat(cli::Command&, const cli::Args& args) {
  std::string message;
  if (!args.empty() && !args[0].empty()) message = args[0];
  else if (!proc::isInteractiveTTY()) message = readAllStdin();
  // A construction failure is wrapped and returned before any message is sent.
  auto chat = repl::NewChatREPL(8000, 50);
  if (!chat) return Failf("failed to initialize chat REPL: %w", chat.error());
  // An empty message starts the chat with no opening question.
  return chat->RunWithInitialMessage(message);
}

// The model is resolved before anything else runs, so a bad setup fails before TDD starts; an
// absent argument becomes an empty task.
Result<void> runTDD(cli::Command&, const cli::Args& args) {
  auto llm = newBuilderAndLLM();
  if (!llm) return Fail(llm.error());
  return modes::RunTDD(llm->builder, *llm->provider, llm->model, args.empty() ? std::string() : args[0]);
}

// research and plan pass all their arguments through and build no model here.
Result<void> runResearch(cli::Command&, const cli::Args& args) { return modes::RunResearch(args); }
Result<void> runPlan(cli::Command&, const cli::Args& args) { return modes::RunPlan(args); }

// featureCmd requires one argument, yet the empty check on args still guards the TDD call.
Result<void> runFeature(cli::Command& cmd, const cli::Args& args) {
  const std::string language = detectLanguage();
  // Printed before the model is resolved, so the detected language appears even when setup loading
  // then fails.
  cmd.Out() << Sprintf("Detected language: %s\n", language);
  // Flushed so the line reaches the user before the model work, which may take long.
  cmd.Out().flush();
  auto llm = newBuilderAndLLM();
  if (!llm) return Fail(llm.error());
  // The Elixir flow gets no description; only the builder, provider and model are passed.
  if (language == "elixir") return elixir::RunFeatureElixir(llm->builder, *llm->provider, llm->model);
  return modes::RunTDD(llm->builder, *llm->provider, llm->model, args.empty() ? std::string() : args[0]);
}

// With no path the current directory "." is reviewed; --focus or -f defaults to empty.
Result<void> runReview(cli::Command& cmd, const cli::Args& args) {
  return modes::RunReview(args.empty() ? std::string(".") : args[0], cmd.GetString("focus"));
}

// A task argument is optional; runRun decides between REPL and assisted mode from the arguments,
// --raw, --once and whether stdin is a terminal.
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
// No argument validator, so extra words are accepted and ignored by runChat.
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
// Takes no declared arguments, yet runTDD forwards the first one if given.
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
// MinimumNArgs(1) rejects a bare `feature` before runFeature runs, but only args[0] is used.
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

}  // namespace

// Commands are attached before their flags are declared; the three flags belong only to run and
// review.
void wireModes(cli::Command& root) {
  root.AddCommands({&runCmd, &chatCmd, &tddCmd, &researchCmd, &planCmd, &featureCmd, &reviewCmd});
  runCmd.Flags().Bool("raw", false, "Run direct command REPL mode (no AI)");
  runCmd.Flags().Bool("once", false, "Run single-shot mode");
  reviewCmd.Flags().StringP("focus", 'f', "", "Focus area for review (e.g., security, performance, error handling)");
}

}  // namespace tarnvik::cmd

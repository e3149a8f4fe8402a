// Entry point: builds the command tree, runs it once on the process's
// arguments and turns the outcome into the exit status.

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/terminal.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::cmd {
namespace {

// The root has only names and help text and no run handler of its own. Its children are attached
// later, inside BuildRoot, not by this constructor. The command records sit at namespace scope in
// many files, and C++ leaves the order in which different files' statics are built unspecified, so
// attaching them here could reach a record that is not yet built.
cli::Command rootCmd({
    .use = "tarnvik",
    .short_text = "Tarnvik – AI Coding Assistant with Specialized Agents",
    .long_text = "Tarnvik – AI Coding Assistant with Specialized Agents\n"
                 "\n"
                 "Autonomous execution: Analyzer → Planner → Editor → Validator\n"
                 "Cost: a few dollars a month on hosted open models, against $20+ a month for assistant subscriptions\n"
                 "\n"
                 "## COPILOT (Autonomous)\n"
                 "  tarnvik do \"validate signup input\"                 - plan, edit and validate on its own\n"
                 "  tarnvik do --supervised \"refactor auth\"            - review the plan before any file changes\n"
                 "  tarnvik do --interactive \"fix failing tests\"       - prompt for model selection when multiple "
                 "options are similar\n"
                 "\n"
                 "## INTERACTIVE (Conversational)\n"
                 "  tarnvik chat                                       - open a chat about the project\n"
                 "  tarnvik chat \"how is the cache invalidated?\"       - start the chat with a question\n"
                 "  tarnvik run \"add a health endpoint\"                - run a task and keep asking follow-ups\n"
                 "\n"
                 "## WORKFLOW (Manual Control)\n"
                 "  tarnvik research \"how does routing work?\"          - document the codebase and its architecture\n"
                 "  tarnvik plan \"add OAuth login\"                     - write a detailed plan in phases\n"
                 "  tarnvik implement plan.md                          - execute the plan step by step\n"
                 "\n"
                 "## SPECIALIZED TOOLS\n"
                 "  tarnvik gen test internal/auth/token.go            - unit tests for a source file\n"
                 "  tarnvik gen integration ./internal/api             - integration tests for a package\n"
                 "  tarnvik gen snapshot internal/render/page.go       - snapshot tests for a source file\n"
                 "  tarnvik gen mock internal/store/store.go           - mocks for the interfaces in a file\n"
                 "  tarnvik gen migration add_user_roles               - SQL migration from model changes\n"
                 "  tarnvik gen changelog v1.2.0 v1.3.0                - CHANGELOG entry from the commits\n"
                 "  tarnvik docs update                                - update README.md after recent changes\n"
                 "  tarnvik docs api                                   - API documentation from the code\n"
                 "  tarnvik coverage ./internal/auth                   - coverage gaps with suggested tests\n"
                 "  tarnvik tdd \"parse ISO dates\"                      - tests first, then the implementation\n"
                 "  tarnvik feature \"export users as CSV\"              - tests and implementation for a feature\n"
                 "  tarnvik review internal/auth                       - review code for bugs and security issues\n"
                 "\n"
                 "## MODEL MANAGEMENT\n"
                 "  tarnvik model list                                 - models in the catalog\n"
                 "  tarnvik model recommend editor                     - recommended models for an agent\n"
                 "  tarnvik model install qwen2.5-coder:7b             - install an Ollama model\n"
                 "  tarnvik model update                               - refresh model information from providers\n"
                 "\n"
                 "## CONFIGURATION\n"
                 "  tarnvik setup                                      - create ~/.tarnvik with a default profile\n"
                 "  tarnvik key openrouter                             - add or update a backend's API key\n"
                 "  tarnvik backend                                    - show the current backend\n"
                 "  tarnvik backend list                               - list the configured backends\n"
                 "  tarnvik backend use groq                           - switch to another backend\n"
                 "  tarnvik profile                                    - show the current profile\n"
                 "  tarnvik profile list                               - list all profiles\n"
                 "  tarnvik profile use groq.fast                      - switch backend and profile\n"
                 "\n"
                 "## REFACTORING\n"
                 "  tarnvik refactor api                               - coordinate routes, handlers and tests\n"
                 "  tarnvik refactor signature Load \"(ctx context.Context) error\" - change a signature and its "
                 "call sites\n"
                 "  tarnvik refactor breaking                          - find breaking changes and update consumers\n"
                 "  tarnvik refactor type User \"struct { ID int64 }\"   - change a type and propagate it\n"
                 "  tarnvik refactor compat OldLoad Load v2.0.0        - keep a wrapper for the old API\n"
                 "\n"
                 "## SECURITY\n"
                 "  tarnvik security scan                              - scan for vulnerabilities\n"
                 "  tarnvik security scan --fix                        - scan and fix what can be fixed\n"
                 "\n"
                 "## CONFIGURATION\n"
                 "  tarnvik cfg list                                   - list the project's configuration files\n"
                 "  tarnvik cfg update server.port 8081                - update a configuration value\n"
                 "\n"
                 "## PERFORMANCE\n"
                 "  tarnvik perf profile ./cmd/server                  - profile CPU and memory\n"
                 "  tarnvik perf bench BenchmarkParse                  - run benchmarks and analyze them\n"
                 "\n"
                 "## ADVANCED\n"
                 "  tarnvik config get defaults.backend                - read a setup value\n"
                 "  tarnvik config set defaults.backend groq           - change a setup value\n"
                 "  tarnvik ml list                                    - list the ML models\n"
                 "  tarnvik ml train intent                            - train a classifier\n"
                 "  tarnvik ml test intent \"fix the login bug\"         - try a trained classifier\n"
                 "  tarnvik ml eval intent                             - evaluate a classifier on a dataset\n"
                 "  tarnvik ml predict \"fix typo in readme\"            - predict with a built-in classifier\n"
                 "  tarnvik graph build                                - build the dependency graph\n"
                 "  tarnvik graph query auth token                     - files most relevant to the terms\n"
                 "  tarnvik feedback good                              - record that the last answer was good\n"
                 "  tarnvik feedback bad                               - record that the last answer was bad\n"
                 "  tarnvik detect-language                            - language breakdown of the project\n",
});

}  // namespace

// The commands whose files wire only their children.
void wireMain(cli::Command& root) { root.AddCommands({&implementCmd, &issueCmd, &trainingCmd}); }

// Builds the tree on the first call and returns the same root on every later call, with its
// children already attached; main calls it once, just before Execute. Each wire function belongs
// to one command file and attaches that file's records to the root. For implement, issue and
// training it attaches only their children, and wireMain attaches the parents.
cli::Command& BuildRoot() {
  // A function-local static lives for the whole process, so the guard holds between calls.
  static bool wired = false;
  if (!wired) {
    // Set before the wire calls, not after them. A BuildRoot reached from inside one of them then
    // returns the tree as wired so far, instead of wiring everything a second time.
    wired = true;
    // The calls run in alphabetical order of the wire functions' names. Because of the guard
    // above, each runs once per process, so repeated BuildRoot calls never attach a command twice.
    wireBackend(rootCmd);
    wireConfig(rootCmd);
    wireConfigMgmt(rootCmd);
    wireContext(rootCmd);
    wireCoverage(rootCmd);
    wireDetectLanguage(rootCmd);
    wireDo(rootCmd);
    wireDocs(rootCmd);
    wireEvolve(rootCmd);
    wireFeedback(rootCmd);
    wireGen(rootCmd);
    wireGit(rootCmd);
    wireGraph(rootCmd);
    // wireImplement, wireIssue and, further down, wireTraining attach children to commands that
    // get their place on the root from wireMain.
    wireImplement(rootCmd);
    wireIssue(rootCmd);
    wireKey(rootCmd);
    wireLogin(rootCmd);
    wireMain(rootCmd);
    wireMerge(rootCmd);
    wireML(rootCmd);
    wireModel(rootCmd);
    wireModes(rootCmd);
    wirePerf(rootCmd);
    wireProfile(rootCmd);
    wireRefactor(rootCmd);
    wireSecurity(rootCmd);
    wireSetup(rootCmd);
    wireSkills(rootCmd);
    wireStats(rootCmd);
    wireTest(rootCmd);
    wireTraining(rootCmd);
  }
  // Returned by reference, so Execute works on the one static root.
  return rootCmd;
}

}  // namespace tarnvik::cmd

// The program has a second entry that never reaches main: a command the
// model asked for runs under a box's init, which is this same executable
// started afresh with "\x01box-init" as its first argument. The proc
// package serves that image from a constructor that runs before main and
// before every other static object (internal/proc/contain.cpp), so nothing
// here, nor in any command, may rely on running in every process of ours.
int main(int argc, char** argv) {
  // Ctrl-C or a SIGTERM during a build, test or command the model asked for
  // takes that child's whole process group down with us.
  tarnvik::proc::EndChildrenOnInterrupt();
  // Like the interrupt handling above, this runs before the command tree is built or any command
  // runs, so whatever it sets already holds for every command's work.
  tarnvik::proc::KeepProcessPrivate();
  // Model answers, service errors, file names and commit subjects are
  // printed at hundreds of places: the streams show their control
  // characters instead of obeying them, whichever place prints.
  tarnvik::base::SanitizeStandardStreams();
  // The range starts at argv + 1 to leave out argv[0], the program's own path, so args[0] is the
  // first word the user typed. With no words, argc is 1 and args is empty.
  const tarnvik::cli::Args args(argv + 1, argv + argc);
  // BuildRoot wires the tree on this, its first call, and the int that Execute returns becomes the
  // process's exit status.
  return tarnvik::cli::Execute(tarnvik::cmd::BuildRoot(), args);
}

/*
 * Runs the model scripts that live in the checkout. Before each run it checks, in order, that the
 * model is listed, its directory exists and the needed files are present, and fails naming the
 * first missing piece. Train runs the setup script through bash with standard input attached. Test
 * and Eval share locateScript to find the script under scripts/ and the venv interpreter, and
 * runScript to frame the run with banner and rule lines on the Trainer's output stream. The
 * child's own output goes to the terminal; only a run error becomes a returned failure.
 */
#include "internal/ml/trainer.hpp"

#include <cerrno>

#include "internal/base/format.hpp"
#include "internal/files/files.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::ml {
namespace {

// Sixty '=' characters, used above and below each run and in the listing.
constexpr std::string_view kRule = "============================================================";

// First entry with exactly this name, or null.
const ModelInfo* findModel(std::string_view name) {
  for (const ModelInfo& m : TrainableModels())
    if (m.Name == name) return &m;
  return nullptr;
}

// The model directory, the script and the interpreter of Test and Eval.
struct ScriptRun {
  // Only dir is set when the struct is built; locateScript fills script and python once each check
  // passes.
  std::string dir, script = {}, python = {};
};

// Checks the listing, the directory, the script and the interpreter in that order and returns at
// the first missing one, before anything is printed.
Result<ScriptRun> locateScript(const Trainer& t, std::string_view name, std::string_view scriptName,
                               std::string_view missingMessage) {
  const ModelInfo* model = findModel(name);
  if (!model) return Failf("model '%s' not found. Run 'tarnvik ml list' to see available models", name);
  ScriptRun run{.dir = files::Join(t.root, model->Path)};
  if (files::Missing(run.dir)) return Failf("model directory not found: %s", run.dir);
  run.script = files::Join(run.dir, files::Join("scripts", scriptName));
  // missingMessage is a format with one %s, filled with the full script path.
  if (files::Missing(run.script)) return Fail(Sprintf(std::string(missingMessage), run.script));
  run.python = files::Join(run.dir, "venv/bin/python");
  // A missing interpreter is reported as an untrained model, naming the train command to run.
  if (files::Missing(run.python)) return Failf("model not trained yet. Run 'tarnvik ml train %s' first", name);
  return run;
}

Result<void> runScript(const Trainer& t, const ScriptRun& run, std::string_view banner, std::string_view name,
                       std::string_view extra, std::string_view failure) {
  std::ostream& out = *t.out;
  // banner is a format with one %s, filled with the model name.
  out << Sprintf(std::string(banner), name) << kRule << "\n\n";
  proc::Command cmd{.args = {run.python, run.script}, .dir = run.dir, .output = proc::OutputMode::kTerminal};
  // An empty extra adds no argument at all, not an empty one.
  if (!extra.empty()) cmd.args.emplace_back(extra);
  // Flushing first puts the banner ahead of the child's output on the terminal.
  out.flush();
  const proc::Outcome outcome = proc::Run(cmd);
  // failure is a format with %w wrapping the run error; the closing rule is skipped on failure.
  if (outcome.error) return Fail(Errorf(std::string(failure), outcome.error));
  out << "\n" << kRule << "\n\n";
  return Ok();
}

}  // namespace

const std::vector<ModelInfo>& TrainableModels() {
  // Built once on first call; two names share the ml/complexity_detection directory.
  static const std::vector<ModelInfo> models = {
      {"complexity", "Task complexity classifier (simple/complex/multistep)", "ml/complexity_detection",
       "setup_and_train.sh"},
      {"complexity_detection", "Task complexity classifier (simple/complex/multistep) [deprecated: use 'complexity']",
       "ml/complexity_detection", "setup_and_train.sh"},
      {"intent", "Intent classifier (query/editor/research/review)", "ml/intent", "setup_and_train.sh"},
      {"recommender", "Model recommender (predicts model success for tasks)", "ml/recommender", "setup_and_train.sh"},
  };
  return models;
}

Trainer NewTrainer(std::string root) { return Trainer{.root = std::move(root)}; }

void Trainer::ListModels() const {
  std::ostream& o = *out;
  o << "\n📚 Available ML models:\n" << kRule << "\n";
  for (const ModelInfo& m : TrainableModels()) {
    o << Sprintf("\n  %s\n", m.Name) << Sprintf("    %s\n", m.Description) << Sprintf("    Location: %s\n", m.Path);
  }
  o << "\n"
    << kRule << "\n"
    << "\nUsage:\n"
       "  tarnvik ml list\n"
       "  tarnvik ml train <model_name>\n"
       "  tarnvik ml test <model_name> [query]\n"
       "\nExample:\n"
       "  tarnvik ml train complexity_detection\n"
       "  tarnvik ml test complexity_detection \"fix typo\"\n"
       "\n";
}

// Has its own checks because the setup script sits directly in the model directory and needs no
// interpreter.
Result<void> Trainer::Train(std::string_view name) const {
  const ModelInfo* model = findModel(name);
  // The listing is `ml list`; there is no `train` command of its own to point at.
  if (!model) return Failf("model '%s' not found. Run 'tarnvik ml list' to list available models", name);
  const std::string dir = files::Join(root, model->Path);
  if (files::Missing(dir)) return Failf("model directory not found: %s", dir);
  const std::string script = files::Join(dir, model->SetupScript);
  // The message names the script file and then its full expected path.
  if (files::Missing(script)) return Failf("setup script not found: %s\nExpected: %s", model->SetupScript, script);

  std::ostream& o = *out;
  o << Sprintf("\n Training model: %s\n", name) << Sprintf(" %s\n", model->Description)
    << Sprintf("📂 Location: %s\n", dir) << kRule << "\n\n";
  // Flushed so the header precedes the script's own output.
  o.flush();
  const proc::Outcome outcome = proc::Run(proc::Command{
      .args = {"bash", script}, .dir = dir, .inherit_stdin = true, .output = proc::OutputMode::kTerminal});
  // Nothing after the header is printed on failure, so no success line appears.
  if (outcome.error) return Failf("training failed: %w", outcome.error);
  o << "\n" << kRule << "\n" << Sprintf("[OK] Model '%s' trained successfully!\n", name) << kRule << "\n\n";
  return Ok();
}

Result<void> Trainer::Test(std::string_view name, std::string_view query) const {
  auto run = locateScript(*this, name, "predict.py", "prediction script not found: %s");
  if (!run) return Fail(run.error());
  return runScript(*this, *run, "\n Testing model: %s\n", name, query, "test failed: %w");
}

Result<void> Trainer::Eval(std::string_view name, std::string_view dataFile) const {
  auto run = locateScript(*this, name, "eval.py", "evaluation script not found: %s");
  if (!run) return Fail(run.error());
  // The script runs in the model directory: a path the user gave from where
  // they stand must not change its meaning there.
  std::string data(dataFile);
  // An empty path stays empty and passes no argument; an absolute path is kept as given.
  if (!data.empty() && !data.starts_with('/')) {
    const std::string cwd = files::CurrentDir();
    // An empty result from CurrentDir is taken as failure, and errno from that call is reported.
    if (cwd.empty()) return Failf("failed to get working directory: %w", ErrnoError("getwd", errno));
    data = files::Join(cwd, data);
  }
  return runScript(*this, *run, "\n Evaluating model: %s\n", name, data, "eval failed: %w");
}

}  // namespace tarnvik::ml

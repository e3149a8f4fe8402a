// `ml` and its children: the classifiers of the checkout's ml/ folder,
// trained, tried and evaluated, and the built-in ones that predict.

#include <filesystem>
#include <system_error>

#include "cmd/tarnvik/commands.hpp"
#include "internal/ml/classifier.hpp"
#include "internal/ml/trainer.hpp"

namespace tarnvik::cmd {
namespace {

// A trainer on the working directory, where the checkout's ml/ lies.
Result<ml::Trainer> trainerHere(cli::Command& cmd) {
  // The error_code overload of current_path reports failure through ec instead of throwing, and
  // the system message is wrapped twice: first as "getwd: …", then inside the outer "failed to get
  // current directory" error.
  std::error_code ec;
  const auto dir = std::filesystem::current_path(ec);
  if (ec) return Failf("failed to get current directory: %w", Error(Sprintf("getwd: %s", ec.message())));
  ml::Trainer trainer = ml::NewTrainer(dir.string());
  // The trainer reports through a pointer to the command's own stream, so its listing and progress
  // go where the command prints; the Trainer must not be kept after cmd is gone.
  trainer.out = &cmd.Out();
  return trainer;
}
Result<void> runMLList(cli::Command& cmd, const cli::Args&) {
  auto trainer = trainerHere(cmd);
  if (!trainer) return Fail(trainer.error());
  trainer->ListModels();
  return Ok();
}
Result<void> runMLTrain(cli::Command& cmd, const cli::Args& args) {
  auto trainer = trainerHere(cmd);
  if (!trainer) return Fail(trainer.error());
  // ExactArgs(1) on mlTrainCmd guarantees that args[0] exists before this handler runs.
  if (auto r = trainer->Train(args[0]); !r) return Failf("training failed: %w", r.error());
  return Ok();
}
Result<void> runMLTest(cli::Command& cmd, const cli::Args& args) {
  auto trainer = trainerHere(cmd);
  if (!trainer) return Fail(trainer.error());
  // MinimumNArgs(1) guarantees a model name. A missing query is passed as an empty string, and any
  // arguments after the second are silently ignored.
  if (auto r = trainer->Test(args[0], args.size() > 1 ? args[1] : std::string()); !r)
    return Failf("test failed: %w", r.error());
  return Ok();
}
Result<void> runMLEval(cli::Command& cmd, const cli::Args& args) {
  auto trainer = trainerHere(cmd);
  if (!trainer) return Fail(trainer.error());
  // The "file" flag is registered only on mlEvalCmd in wireML, with default ""; when the flag is
  // not given, Eval receives an empty path.
  if (auto r = trainer->Eval(args[0], cmd.GetString("file")); !r) return Failf("eval failed: %w", r.error());
  return Ok();
}
Result<void> runMLPredict(cli::Command& cmd, const cli::Args& args) {
  // One argument is the text for complexity_detection. With two or more, the first names the model
  // and the rest are joined with single spaces: `predict intent refactor auth` gives model
  // "intent" and text "refactor auth". A single quoted argument such as "intent refactor" stays
  // whole text for the default model.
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
  // Only the embedded classifiers can load here; nothing under ml/ is read, and a load error is
  // returned without extra wrapping.
  auto predictor = ml::LoadEmbedded(model);
  if (!predictor) return Fail(predictor.error());
  const ml::Prediction prediction = predictor->Predict(text);
  cmd.Out() << Sprintf("Model: %s\n", model) << Sprintf("Prediction: %s\n", prediction.label) << "Probabilities:\n";
  // Each label gets a colon appended and is left-aligned in 12 columns; a longer label like
  // "complexity_high:" pushes its probability right rather than being cut.
  for (const auto& [label, prob] : ml::SortedProbs(prediction.probs))
    cmd.Out() << Sprintf("  %-12s %s\n", label + ":", prob);
  return Ok();
}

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

}  // namespace

void wireML(cli::Command& root) {
  root.AddCommand(mlCmd);
  // --file below is a local flag of eval only, so the other ml subcommands reject it.
  mlCmd.AddCommands({&mlListCmd, &mlTrainCmd, &mlTestCmd, &mlEvalCmd, &mlPredictCmd});
  mlEvalCmd.Flags().StringP("file", 'f', "", "Path to eval CSV with columns: message,label");
}

}  // namespace tarnvik::cmd

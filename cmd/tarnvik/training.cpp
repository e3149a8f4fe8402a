// The `training` group: reports on training-loop results.
#include "cmd/tarnvik/commands.hpp"

namespace tarnvik::cmd {
namespace {

Result<void> runTrainingAnalyze(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runTrainingStats(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command trainingAnalyzeCmd({
    .use = "analyze [results-file]",
    .short_text = "Analyze training results for patterns and improvement opportunities",
    .args = cli::MaximumNArgs(1),
    .run = runTrainingAnalyze,
});
cli::Command trainingStatsCmd({
    .use = "stats",
    .short_text = "Show training statistics summary",
    .run = runTrainingStats,
});

}  // namespace

cli::Command trainingCmd({
    .use = "training",
    .short_text = "Training loop management and analysis",
});

void wireTraining(cli::Command&) {
  trainingCmd.AddCommands({&trainingAnalyzeCmd, &trainingStatsCmd});
}

}  // namespace tarnvik::cmd

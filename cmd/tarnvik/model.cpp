// The `model` group: the model catalog and recommendations.
#include "cmd/tarnvik/commands.hpp"

namespace tarnvik::cmd {
namespace {

Result<void> runModelList(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runModelRecommend(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runModelInstall(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runModelUpdate(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command modelCmd({
    .use = "model",
    .short_text = "Manage and get recommendations for LLM models",
});
cli::Command modelListCmd({
    .use = "list",
    .short_text = "List all available models from catalog",
    .run = runModelList,
});
cli::Command modelRecommendCmd({
    .use = "recommend [agent-type]",
    .short_text = "Get model recommendations (all agents by default)",
    .args = cli::MaximumNArgs(1),
    .run = runModelRecommend,
});
cli::Command modelInstallCmd({
    .use = "install <model-name>",
    .short_text = "Install Ollama model if not present",
    .args = cli::ExactArgs(1),
    .run = runModelInstall,
});
cli::Command modelUpdateCmd({
    .use = "update [model-name]",
    .short_text = "Update model information from providers",
    .args = cli::MaximumNArgs(1),
    .run = runModelUpdate,
});

}  // namespace

void wireModel(cli::Command& root) {
  modelCmd.AddCommands({&modelListCmd, &modelRecommendCmd, &modelInstallCmd, &modelUpdateCmd});
  root.AddCommand(modelCmd);
}

}  // namespace tarnvik::cmd

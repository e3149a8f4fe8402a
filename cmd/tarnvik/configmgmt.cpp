// The `cfg` group: the project's configuration files.
#include "cmd/tarnvik/commands.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::cmd {

Result<llm::ToolProvider> getConfigProvider(const cli::Command& cmd, const config::Setup& setup) {
  return llm::ResolveToolProvider(setup, cmd.GetString("model"), "editor");
}

namespace {

Result<void> runConfigList(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runConfigUpdate(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command cfgCmd({.use = "cfg", .short_text = "Configuration file management"});
cli::Command cfgListCmd({
    .use = "list",
    .short_text = "List detected configuration files",
    .run = runConfigList,
});
cli::Command cfgUpdateCmd({
    .use = "update <key> <value>",
    .short_text = "Update configuration value",
    .args = cli::ExactArgs(2),
    .run = runConfigUpdate,
});

}  // namespace

void wireConfigMgmt(cli::Command& root) {
  root.AddCommand(cfgCmd);
  cfgCmd.AddCommands({&cfgListCmd, &cfgUpdateCmd});
  cfgCmd.PersistentFlags().String("model", "", "LLM model to use");
}

}  // namespace tarnvik::cmd

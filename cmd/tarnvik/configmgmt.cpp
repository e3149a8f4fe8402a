// The `cfg` group: the project's configuration files.
#include "cmd/tarnvik/commands.hpp"

namespace tarnvik::cmd {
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

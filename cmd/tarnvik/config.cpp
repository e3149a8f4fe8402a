// `config get` and `config set`: one value of ~/.tarnvik/setup.yaml by its
// dotted key.

#include "cmd/tarnvik/commands.hpp"
#include "internal/config/configedit.hpp"

namespace tarnvik::cmd {
namespace {

Result<void> runConfigGet(cli::Command& cmd, const cli::Args& args) {
  // Only the error from GetConfig is wrapped; the value is printed as returned, followed by a
  // newline.
  auto value = config::GetConfig(args[0]);
  if (!value) return Fail(value.error());
  cmd.Out() << *value << "\n";
  return Ok();
}
Result<void> runConfigSet(cli::Command& cmd, const cli::Args& args) {
  // The error from SetConfig is returned unchanged. The confirmation echoes the two arguments and
  // does not read the stored value back.
  if (auto r = config::SetConfig(args[0], args[1]); !r) return r;
  cmd.Out() << Sprintf("[OK] Set %s = %s\n", args[0], args[1]);
  return Ok();
}

// This record has no run handler, so it only groups get and set.
cli::Command configCmd({.use = "config", .short_text = "Manage configuration"});
// ExactArgs(1) guarantees args[0] for runConfigGet.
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
// ExactArgs(2) guarantees args[0] and args[1] for runConfigSet.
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

}  // namespace

// Puts config under the root, with get and set beneath it.
void wireConfig(cli::Command& root) {
  root.AddCommand(configCmd);
  configCmd.AddCommands({&configGetCmd, &configSetCmd});
}

}  // namespace tarnvik::cmd

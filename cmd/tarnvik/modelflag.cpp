// The --model flag of the tool command groups, declared and resolved in one
// place for all of them.

#include "cmd/tarnvik/commands.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::cmd {

void GroupModelFlag::Declare(cli::FlagSet& flags) const { flags.String("model", "", help); }

Result<llm::ToolProvider> GroupModelFlag::operator()(const cli::Command& cmd, const config::Setup& setup) const {
  return llm::ResolveToolProvider(setup, cmd.GetString("model"), role);
}

}  // namespace tarnvik::cmd

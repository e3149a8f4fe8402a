// Usage statistics, execution mode and budget: `stats`, `mode`, `budget`.
#include "cmd/tarnvik/commands.hpp"

namespace tarnvik::cmd {
namespace {

Result<void> runMode(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runStats(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runBudget(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command modeCmd({
    .use = "mode [cloud|local]",
    .short_text = "Show or switch execution mode",
    .args = cli::MaximumNArgs(1),
    .run = runMode,
});
cli::Command statsCmd({
    .use = "stats [--today|--week|--all]",
    .short_text = "Display usage statistics with elegant dashboard",
    .run = runStats,
});
cli::Command budgetCmd({
    .use = "budget [set|show] [amount]",
    .short_text = "Manage budget settings for cost-conscious usage",
    .args = cli::MinimumNArgs(1),
    .run = runBudget,
});

}  // namespace

void wireStats(cli::Command& root) {
  root.AddCommand(modeCmd);
  root.AddCommand(statsCmd);
  root.AddCommand(budgetCmd);
}

}  // namespace tarnvik::cmd

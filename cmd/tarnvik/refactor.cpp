// The `refactor` group: coordinated Go refactorings and compatibility wrappers.
#include "cmd/tarnvik/commands.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::cmd {

Result<llm::ToolProvider> getRefactorProvider(const cli::Command& cmd, const config::Setup& setup) {
  return llm::ResolveToolProvider(setup, cmd.GetString("model"), "editor");
}

namespace {

Result<void> runRefactorAPI(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runRefactorSignature(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runRefactorBreaking(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runRefactorType(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runRefactorCompat(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command refactorCmd({
    .use = "refactor",
    .short_text = "Refactoring and code coordination tools",
});
cli::Command refactorAPICmd({
    .use = "api",
    .short_text = "Coordinate API changes across routes, handlers and tests",
    .run = runRefactorAPI,
});
cli::Command refactorSignatureCmd({
    .use = "signature <function> <new-signature>",
    .short_text = "Change function signature and update all call sites",
    .args = cli::ExactArgs(2),
    .run = runRefactorSignature,
});
cli::Command refactorBreakingCmd({
    .use = "breaking",
    .short_text = "Detect breaking changes and update all consumers",
    .run = runRefactorBreaking,
});
cli::Command refactorTypeCmd({
    .use = "type <typename> <new-definition>",
    .short_text = "Refactor type definition and propagate changes",
    .args = cli::MinimumNArgs(1),
    .run = runRefactorType,
});
cli::Command refactorCompatCmd({
    .use = "compat <old-api> <new-api> <version>",
    .short_text = "Add backward compatibility wrapper",
    .args = cli::ExactArgs(3),
    .run = runRefactorCompat,
});

}  // namespace

void wireRefactor(cli::Command& root) {
  root.AddCommand(refactorCmd);
  refactorCmd.AddCommands({&refactorAPICmd, &refactorSignatureCmd, &refactorBreakingCmd,
                           &refactorTypeCmd, &refactorCompatCmd});
  refactorCmd.PersistentFlags().String("model", "", "LLM model to use (default: from config)");
}

}  // namespace tarnvik::cmd

// The `test` group: the end-to-end suite of the project.
#include "cmd/tarnvik/commands.hpp"

namespace tarnvik::cmd {
namespace {

Result<void> runE2ETests(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command testCmd({.use = "test", .short_text = "Run tests"});
cli::Command testE2ECmd({
    .use = "e2e [category]",
    .short_text = "Run E2E tests with Ollama models",
    .run = runE2ETests,
});

}  // namespace

void wireTest(cli::Command& root) {
  testCmd.AddCommand(testE2ECmd);
  root.AddCommand(testCmd);
}

}  // namespace tarnvik::cmd

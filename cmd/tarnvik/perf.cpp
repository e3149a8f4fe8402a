// The `perf` group: profiling and benchmarks.
#include "cmd/tarnvik/commands.hpp"

namespace tarnvik::cmd {
namespace {

Result<void> runPerfProfile(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runPerfBench(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command perfCmd({.use = "perf", .short_text = "Performance profiling and optimization"});
cli::Command perfProfileCmd({
    .use = "profile [target]",
    .short_text = "Run performance profiling",
    .run = runPerfProfile,
});
cli::Command perfBenchCmd({
    .use = "bench [pattern]",
    .short_text = "Run benchmarks and analyze results",
    .run = runPerfBench,
});

}  // namespace

void wirePerf(cli::Command& root) {
  root.AddCommand(perfCmd);
  perfCmd.AddCommands({&perfProfileCmd, &perfBenchCmd});
}

}  // namespace tarnvik::cmd

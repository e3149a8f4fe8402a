// The `perf` group: profiling and benchmarks.

#include "cmd/tarnvik/commands.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::cmd {
namespace {

Result<void> runPerfProfile(cli::Command& cmd, const cli::Args& args) {
  const std::string target = args.empty() ? "./..." : args[0];
  std::ostream& out = cmd.Out();
  out << "🔥 Starting performance profiling...\n" << std::flush;
  // The test output goes straight to the terminal while it is produced.
  const proc::Outcome run =
      proc::Run(proc::Command{.args = {"go", "test", "-cpuprofile=cpu.prof", "-memprofile=mem.prof", target},
                              .output = proc::OutputMode::kTerminal});
  if (!run.ok()) return Failf("profiling failed: %w", run.error);
  out << "\n✅ Profiling complete!\n"
      << "\n📊 Generated profiles:\n"
      << "  - cpu.prof (CPU profile)\n"
      << "  - mem.prof (Memory profile)\n"
      << "\n💡 Analyze with:\n"
      << "  go tool pprof cpu.prof\n"
      << "  go tool pprof mem.prof\n";
  return Ok();
}

Result<void> runPerfBench(cli::Command& cmd, const cli::Args& args) {
  const std::string pattern = args.empty() || args[0].empty() ? "." : args[0];
  std::ostream& out = cmd.Out();
  out << "⚡ Running benchmarks...\n" << std::flush;
  const proc::Outcome run =
      proc::Run(proc::Command{.args = {"go", "test", "-bench", pattern, "-benchmem", "./..."}, .merge_stderr = true});
  out << run.combined;
  // The exit status decides: a "PASS" of one package says nothing about another that failed.
  if (!run.ok()) return Failf("benchmarks failed: %w", run.error);
  out << "\n💡 Optimization tips:\n";
  if (run.combined.find("allocs/op") != std::string::npos)
    out << "  - Review allocations for hot paths\n"
        << "  - Consider object pooling for frequent allocations\n";
  out << "  - Profile with: tarnvik perf profile\n"
      << "  - Compare with: benchstat old.txt new.txt\n";
  return Ok();
}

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

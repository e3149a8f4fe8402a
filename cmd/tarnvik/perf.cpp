// The `perf` group: profiling and benchmarks.

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/terminal.hpp"
#include "internal/proc/capture.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::cmd {
namespace {

// Whether a text read in pieces holds the marker, also when it is split
// between two of them.
class MarkerWatch {
 public:
  explicit MarkerWatch(std::string_view marker) : marker_(marker) {}

  void Feed(std::string_view data) {
    if (found_) return;
    // The end of what came before, joined to the start of this piece.
    const size_t edge = marker_.size() - 1;
    carry_.append(data.substr(0, edge));
    found_ = carry_.find(marker_) != std::string::npos || data.find(marker_) != std::string_view::npos;
    if (data.size() >= edge) carry_.assign(data.substr(data.size() - edge));
    else if (carry_.size() > edge) carry_.erase(0, carry_.size() - edge);
  }
  bool found() const { return found_; }

 private:
  std::string_view marker_;
  std::string carry_;
  bool found_ = false;
};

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
  // The benchmarks' output reaches the user as it comes; what is kept of it
  // besides is bounded, and unread.
  MarkerWatch allocs("allocs/op");
  proc::Command bench{
      .args = {"go", "test", "-bench", pattern, "-benchmem", "./..."},
      .merge_stderr = true,
      .on_data =
          [&](std::string_view data, proc::Stream) {
            out << base::Raw{data} << std::flush;
            allocs.Feed(data);
          },
      .keep_bytes = proc::kKeptToolOutput,
  };
  const proc::Outcome run = proc::Run(bench);
  // The exit status decides: a "PASS" of one package says nothing about another that failed.
  if (!run.ok()) return Failf("benchmarks failed: %w", run.error);
  out << "\n💡 Optimization tips:\n";
  if (allocs.found())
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

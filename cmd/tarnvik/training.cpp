// The `training` group: reports on training-loop results.

#include "internal/ml/training.hpp"

#include <algorithm>
#include <map>

#include "cmd/tarnvik/commands.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::cmd {
namespace {

using ml::TrainingResults;
using ml::TrainingRun;
using ml::TrainingStats;

// The results file the outside training loop leaves in the working directory.
constexpr const char* kDefaultResultsFile = "./training_results_v2.json";

// A failure category and how many runs fell into it, as identifyPatterns fills it in and analyze
// prints it.
struct pattern {
  std::string name;
  int64_t count = 0;
};

// A zero whole gives 0.0 instead of dividing by zero, so an empty results file still prints. For
// example, percent(3, 12) is 25.0.
double percent(int64_t part, int64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// The number of runs for one language, and how many of those ended with the result "success".
struct languageRate {
  int64_t runs = 0, successes = 0;
};

// Languages in name order, so the report repeats from run to run.
std::map<std::string, languageRate> byLanguage(const std::vector<TrainingRun>& runs) {
  std::map<std::string, languageRate> out;
  for (const TrainingRun& run : runs) {
    // The first run of a language creates a zeroed entry, so every entry in the map has at least
    // one run. An empty language string gets an entry of its own.
    languageRate& rate = out[run.language];
    ++rate.runs;
    // Only the exact string "success" counts. Any other value, in any case, counts as a failure.
    if (run.result == "success") ++rate.successes;
  }
  return out;
}

// Each run is tested against all four patterns on its own, so one run can add to several counts.
std::vector<pattern> identifyPatterns(const std::vector<TrainingRun>& runs) {
  std::vector<pattern> counts = {{"L2: Review rejected changes", 0},
                                 {"L3: Tests failed after changes", 0},
                                 {"L4: Error patterns in execution logs", 0},
                                 {"Slow execution (>2min)", 0}};
  for (const TrainingRun& run : runs) {
    // The three stage checks only count runs with l1_syntax set, so a run that failed syntax adds
    // to none of them.
    if (run.l1_syntax && run.l2_review != "approved") ++counts[0].count;
    if (run.l1_syntax && !run.l3_tests) ++counts[1].count;
    if (run.l1_syntax && !run.l4_analysis) ++counts[2].count;
    // The comparison is strict, so a duration of exactly 120 is not counted as slow.
    if (run.duration > 120) ++counts[3].count;
  }
  // Patterns with a zero count are dropped, so with no runs the section prints nothing.
  std::vector<pattern> out;
  for (const pattern& p : counts)
    if (p.count > 0) out.push_back(p);
  // Highest count first, and ties ordered by name. For example, L2=3, L3=5, L4=3 prints L3, L2,
  // L4.
  std::stable_sort(out.begin(), out.end(), [](const pattern& a, const pattern& b) {
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
  return out;
}

std::vector<std::string> generateRecommendations(const TrainingResults& results) {
  std::vector<std::string> out;
  const TrainingStats& s = results.stats;
  // This uses integer division, and both thresholds are half of the syntax passes, not of the
  // total. With l1_syntax_pass = 7 the threshold is 3, so 2 approvals trigger the message and 3 do
  // not.
  if (s.l2_review_approved < s.l1_syntax_pass / 2)
    out.push_back("Low review approval rate. Consider improving code-review skill or prompts.");
  if (s.l3_tests_pass < s.l1_syntax_pass / 2)
    out.push_back("Many test failures. Consider adding test awareness to editor prompts.");
  // Every language from byLanguage has at least one run, so the division below never divides by
  // zero.
  for (const auto& [lang, rate] : byLanguage(results.runs)) {
    const double share = static_cast<double>(rate.successes) / static_cast<double>(rate.runs);
    // Both conditions must hold. 1 success in 5 runs (20%) is flagged, but 1 in 4 (25%) is not,
    // because there are too few runs.
    if (share < 0.3 && rate.runs >= 5)
      out.push_back(Sprintf("Poor performance on %s (%.0f%%). Consider improving %s skill.", lang, share * 100, lang));
  }
  // This fallback keeps the numbered list from ever being empty.
  if (out.empty()) out.push_back("No major issues identified. Continue training for more data.");
  return out;
}

// Sections come out in a fixed order. The language and verdict sections are built from std::map,
// so their lines follow key order from one run to the next.
void analyze(std::ostream& out, const TrainingResults& r) {
  const TrainingStats& s = r.stats;
  std::string rule;
  for (int i = 0; i < 27; ++i) rule += "━";
  out << "📊 Training Analysis Report\n"
      << rule << "\n"
      << Sprintf("Started: %s\n", r.started_at) << Sprintf("Total runs: %d\n\n", r.runs.size());
  out << "## Overall Statistics\n"
      << Sprintf("  Full Success: %d/%d (%.1f%%)\n", s.full_success, s.total, percent(s.full_success, s.total))
      << Sprintf("  L1 Syntax Pass: %d\n", s.l1_syntax_pass)
      << Sprintf("  L2 Review Approved: %d\n", s.l2_review_approved)
      << Sprintf("  L3 Tests Pass: %d\n", s.l3_tests_pass) << Sprintf("  L4 Analysis Clean: %d\n", s.l4_analysis_clean);
  out << "\n## Performance by Language\n";
  for (const auto& [lang, rate] : byLanguage(r.runs))
    out << Sprintf("  %s: %d/%d (%.1f%%)\n", lang, rate.successes, rate.runs, percent(rate.successes, rate.runs));
  out << "\n## Review Verdict Distribution\n";
  std::map<std::string, int64_t> verdicts;
  // Verdicts are keyed by the raw l2_review string, so an empty or oddly cased verdict appears as
  // its own line.
  for (const TrainingRun& run : r.runs) ++verdicts[run.l2_review];
  for (const auto& [verdict, count] : verdicts) out << Sprintf("  %s: %d\n", verdict, count);
  out << "\n## Failure Patterns\n";
  for (const pattern& p : identifyPatterns(r.runs)) out << Sprintf("  ⚠️  %s: %d occurrences\n", p.name, p.count);
  out << "\n## Recommendations\n";
  int n = 0;
  for (const std::string& text : generateRecommendations(r)) out << Sprintf("  %d. %s\n", ++n, text);
}

// The optional argument replaces the default path. Read and parse errors are wrapped with %w, so
// the cause stays in the message.
Result<void> runTrainingAnalyze(cli::Command& cmd, const cli::Args& args) {
  const std::string path = args.empty() ? kDefaultResultsFile : args[0];
  auto text = files::ReadRegularFile(path, files::kStateFileLimit);
  if (!text) return Failf("failed to read results file: %w", text.error());
  auto results = ml::DecodeTrainingResults(*text);
  if (!results) return Failf("failed to parse results: %w", results.error());
  analyze(cmd.Out(), *results);
  return Ok();
}

// This command always reads the default file. An error of kind kInvalid passes through unchanged,
// and any other read failure, including a missing file, becomes "no training results found"
// without its cause.
Result<void> runTrainingStats(cli::Command& cmd, const cli::Args&) {
  auto text = files::ReadRegularFile(kDefaultResultsFile, files::kStateFileLimit);
  // A FIFO or a device in the file's place is there, just not readable as
  // results: saying none were found would send the user looking elsewhere.
  if (!text && text.error().Is(ErrorCode::kInvalid)) return Fail(text.error());
  if (!text) return Failf("no training results found");
  auto results = ml::DecodeTrainingResults(*text);
  if (!results) return Failf("failed to parse results: %w", results.error());
  const TrainingStats& s = results->stats;
  cmd.Out() << "📊 Training Stats\n"
            << Sprintf("  Total: %d | Success: %d (%.1f%%)\n", s.total, s.full_success,
                       percent(s.full_success, s.total))
            << Sprintf("  L1 Syntax: %d | L2 Review: %d | L3 Tests: %d | L4 Clean: %d\n", s.l1_syntax_pass,
                       s.l2_review_approved, s.l3_tests_pass, s.l4_analysis_clean);
  return Ok();
}

// MaximumNArgs(1) limits the command to one results file at most.
cli::Command trainingAnalyzeCmd({
    .use = "analyze [results-file]",
    .short_text = "Analyze training results for patterns and improvement opportunities",
    .long_text = "Analyze the results of a training run and report:\n"
                 "  - common failure patterns\n"
                 "  - model performance by language\n"
                 "  - success rate trends\n"
                 "  - recommendations for improvement",
    .args = cli::MaximumNArgs(1),
    .run = runTrainingAnalyze,
});
cli::Command trainingStatsCmd({
    .use = "stats",
    .short_text = "Show training statistics summary",
    .run = runTrainingStats,
});

}  // namespace

// This command has no run handler of its own; it only groups the analyze and stats subcommands.
cli::Command trainingCmd({
    .use = "training",
    .short_text = "Training loop management and analysis",
});

// The parameter is ignored; the subcommands are attached to trainingCmd itself.
void wireTraining(cli::Command&) { trainingCmd.AddCommands({&trainingAnalyzeCmd, &trainingStatsCmd}); }

}  // namespace tarnvik::cmd

// The usage dashboard, the mode switch, the budget settings and the training
// reports through the built binary, each with a HOME of its own.

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/timefmt.hpp"
#include "tests/e2e/harness.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string usagePath(const Sandbox& box) { return box.home() + "/.tarnvik/usage.json"; }

// Creates the directory first because a fresh sandbox has none; dump(2) writes indented JSON.
void writeUsage(const Sandbox& box, const json& usage) {
  fs::create_directories(box.home() + "/.tarnvik");
  Sandbox::WriteFile(usagePath(box), usage.dump(2));
}

// One model row: the name padded to 32 characters, the requests right-aligned in 8.
std::string row(const std::string& name, int requests, const std::string& mark) {
  // For example, row("m-small", 3, "✓") gives "  m-small", 25 spaces, a space, 7 spaces, "3", then
  // "  ✓"; callers keep names within 32 characters and counts within 8 digits.
  const std::string n = std::to_string(requests);
  return "  " + name + std::string(32 - name.size(), ' ') + " " + std::string(8 - n.size(), ' ') + n + "  " + mark +
         "\n";
}

// Without a usage file, stats prints one line and does not create the file.
TEST(Stats, WithoutUsageFilePrintsTheOneLine) {
  Sandbox box;
  RunResult r = box.Run({"stats"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No usage data yet. Start using tarnvik to see stats!\n");
  EXPECT_FALSE(fs::exists(usagePath(box)));
}

// Today holds 13 requests and 2000-01-01 holds 5, so All Time is 18 while Today and Last 7 Days
// are 13.
TEST(Stats, SelectsThePeriodAndSortsTheRows) {
  Sandbox box;
  writeUsage(box, {{Today(),
                    {{"openrouter/vendor/model-x-exp:free", {{"requests", 10}, {"last_error", "rate limited"}}},
                     {"groq/m-small", {{"requests", 3}, {"unknown", true}}}}},
                   {"2000-01-01", {{"groq/m-small", {{"requests", 5}}}}}});
  std::string rule88, rule84;
  for (int i = 0; i < 88; ++i) rule88 += "─";
  for (int i = 0; i < 84; ++i) rule84 += "─";

  RunResult r = box.Run({"stats", "--today"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Rows show the name after its last "/", sorted by requests from most to least; the model with
  // last_error gets ⚠, and the "unknown" key changes nothing.
  const std::string rows = row("model-x-exp:free", 10, "⚠") + row("m-small", 3, "✓");
  // The 92.3% is 12 of 13 requests.
  EXPECT_EQ(r.out, rule88 +
                       "\n\n  Usage Statistics\n\n  Period:              Today\n"
                       "  Total Requests:      13\n  Success Rate:        92.3%\n\n"
                       "  Model Usage          Requests  Status\n  " +
                       rule84 + "\n" + rows + "\n  » Tip: Use 'tarnvik stats --today' for today's activity\n\n" +
                       rule88 + "\n");

  struct Case {
    std::vector<std::string> args;
    std::string period, requests;
  };
  for (const Case& c :
       {Case{{"stats"}, "All Time", "18"}, Case{{"stats", "--all"}, "All Time", "18"},
        Case{{"stats", "--week"}, "Last 7 Days", "13"}, Case{{"stats", "--today", "--week"}, "Today", "13"}}) {
    SCOPED_TRACE(c.args.back());
    RunResult run = box.Run(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "  Period:              " + c.period + "\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "  Total Requests:      " + c.requests + "\n")) << run.out;
  }
}

// 1500 input tokens show as 1.5k; 300 cached of 1500 is the 20.0% hit rate.
TEST(Stats, TokenSectionAndNumbers) {
  Sandbox box;
  writeUsage(
      box,
      {{Today(), {{"g/m", {{"requests", 1}, {"input_tokens", 1500}, {"output_tokens", 5}, {"cached_tokens", 300}}}}}});
  RunResult r = box.Run({"stats"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out,
                       "\n\n  Token Usage\n  Input Tokens:        1.5k\n  Output Tokens:       5\n"
                       "  Cached Tokens:       300 (20.0% cache hit)\n\n"
                       "   Cache savings: 300 tokens, reducing costs\n\n  Model Usage"))
      << r.out;

  // Missing output tokens print as 0, and with no cached tokens both cache lines are left out.
  writeUsage(box, {{Today(), {{"g/m", {{"requests", 1}, {"input_tokens", 10}}}}}});
  r = box.Run({"stats"});
  EXPECT_TRUE(Contains(r.out, "  Output Tokens:       0\n\n  Model Usage")) << r.out;
  EXPECT_FALSE(Contains(r.out, "Cached")) << r.out;
  EXPECT_FALSE(Contains(r.out, "savings")) << r.out;

  struct Case {
    int64_t n;
    std::string want;
  };
  // 999999 shows as 1000.0k because it is still below a million; only 2500000 reaches the M form.
  for (const Case& c : {Case{999, "999"}, Case{1500, "1.5k"}, Case{999999, "1000.0k"}, Case{2500000, "2.5M"}}) {
    SCOPED_TRACE(c.want);
    writeUsage(box, {{Today(), {{"g/m", {{"input_tokens", c.n}}}}}});
    EXPECT_TRUE(Contains(box.Run({"stats"}).out, "  Input Tokens:        " + c.want + "\n"));
  }
}

// After "b/" is dropped, the 31-character name is cut to its first 27 characters plus "...", 30 in
// all; the shorter name is kept whole.
TEST(Stats, LongNamesAreCut) {
  Sandbox box;
  const std::string last = "abcdefghijklmnopqrstuvwxyz01234";  // 31 bytes
  writeUsage(box, {{Today(), {{"b/" + last, {{"requests", 2}}}, {"plain-name", {{"requests", 1}}}}}});
  RunResult r = box.Run({"stats"});
  EXPECT_TRUE(Contains(r.out, row("abcdefghijklmnopqrstuvwxyz0...", 2, "✓"))) << r.out;
  EXPECT_TRUE(Contains(r.out, row("plain-name", 1, "✓"))) << r.out;
}

// The file is named and the fault said in plain words; the file stays.
TEST(Stats, UndecodableFileFailsAndStays) {
  Sandbox box;
  fs::create_directories(box.home() + "/.tarnvik");
  // One case is malformed JSON and one is cut off midway; each must name the file, exit 1 and
  // leave the text as it was.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"{not json", "invalid character \"o\" at line 1, column 3"},
           {"{\"2026-01-01\": {\"groq/m\": {\"requ", "unexpected end of JSON input"}}) {
    SCOPED_TRACE(text);
    Sandbox::WriteFile(usagePath(box), text);
    RunResult r = box.Run({"stats"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(FirstLine(r.err), "Error: " + usagePath(box) + ": " + want);
    EXPECT_EQ(Sandbox::ReadFile(usagePath(box)), text);
  }
}

std::string setupPath(const Sandbox& box) { return box.home() + "/.tarnvik/setup.yaml"; }

void writeSetup(const Sandbox& box, const std::string& text) {
  fs::create_directories(box.home() + "/.tarnvik");
  Sandbox::WriteFile(setupPath(box), text);
}

// The smallest setup: a default backend, with no mode and no budget lines.
const char* kStatsSetup = "defaults:\n    backend: groq\n";

TEST(Mode, ShowsSwitchesAndRejects) {
  Sandbox box;
  // Without a setup file, mode fails rather than assuming a default.
  RunResult none = box.Run({"mode"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(Contains(none.err, "failed to load setup: ")) << none.err;

  writeSetup(box, kStatsSetup);
  EXPECT_EQ(box.Run({"mode"}).out, "Current mode: cloud\n");
  // The check is case-sensitive, so "Local" fails and the file is left byte-identical.
  RunResult bad = box.Run({"mode", "Local"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(Contains(bad.err, "mode must be 'cloud' or 'local'")) << bad.err;
  EXPECT_EQ(Sandbox::ReadFile(setupPath(box)), kStatsSetup);

  RunResult local = box.Run({"mode", "local"});
  EXPECT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(local.out, "✓ Switched to local mode\n");
  // The switch writes a four-space-indented mode line into the setup file.
  EXPECT_TRUE(Contains(Sandbox::ReadFile(setupPath(box)), "    mode: local\n"));
  EXPECT_EQ(box.Run({"mode"}).out, "Current mode: local\n");
}

TEST(Budget, SubcommandsAndChecks) {
  Sandbox box;
  // Even an unknown subcommand fails first on the missing setup.
  RunResult noSetup = box.Run({"budget", "foo"});
  EXPECT_EQ(noSetup.status, 1);
  EXPECT_TRUE(Contains(noSetup.err, "failed to load setup: ")) << noSetup.err;

  writeSetup(box, kStatsSetup);
  RunResult show = box.Run({"budget", "show"});
  EXPECT_EQ(show.status, 0) << show.err;
  // Current Mode is blank because the setup has no mode line.
  EXPECT_EQ(show.out,
            "Budget Mode: false\nMonthly Budget: Not set\nMax Cost Per Task: Not set\nCurrent Mode: \n"
            "\nRecommendation: For low-cost usage, consider 'tarnvik mode local' to use free local models\n");

  RunResult enable = box.Run({"budget", "enable"});
  EXPECT_EQ(enable.out,
            "⚠ Monthly budget not set. Consider setting a budget with 'tarnvik budget set [amount]'\n"
            "✓ Budget mode enabled. System will prioritize free and low-cost models.\n");

  RunResult set = box.Run({"budget", "set", "12.5"});
  EXPECT_EQ(set.status, 0) << set.err;
  // The amount is shown with two decimals but stored as given, 12.5.
  EXPECT_EQ(set.out, "✓ Monthly budget set to $12.50 and budget mode enabled\n");
  EXPECT_TRUE(Contains(Sandbox::ReadFile(setupPath(box)), "monthly_budget: 12.5\n"));

  const std::string before = Sandbox::ReadFile(setupPath(box));
  struct Fail {
    std::vector<std::string> args;
    std::string message;
  };
  // "--" keeps the negative numbers from being read as flags; every failure must leave the setup
  // byte-identical to before.
  for (const Fail& f :
       {Fail{{"budget", "set", "--", "-5"}, "budget amount must be non-negative"},
        Fail{{"budget", "max-task", "--", "-0.5"}, "max cost per task must be non-negative"},
        Fail{{"budget", "set"}, "please provide a budget amount"},
        Fail{{"budget", "max-task"}, "please provide a max cost per task"},
        Fail{{"budget", "foo"}, "unknown command: foo. Use 'show', 'set', 'enable', 'disable', or 'max-task'"}}) {
    SCOPED_TRACE(f.message);
    RunResult r = box.Run(f.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, f.message)) << r.err;
    EXPECT_EQ(Sandbox::ReadFile(setupPath(box)), before);
  }

  RunResult task = box.Run({"budget", "max-task", "0.05"});
  // Max cost per task is shown with four decimals.
  EXPECT_EQ(task.out, "✓ Max cost per task set to $0.0500 and budget mode enabled\n");
  // Disabling keeps both amounts, as the show below confirms.
  EXPECT_EQ(box.Run({"budget", "disable"}).out, "✓ Budget mode disabled.\n");
  RunResult shown = box.Run({"budget", "show"});
  EXPECT_TRUE(Contains(shown.out, "Budget Mode: false\nMonthly Budget: $12.50\nMax Cost Per Task: $0.0500\n"))
      << shown.out;

  struct Amount {
    std::string arg, want;
  };
  for (const Amount& a :
       {Amount{"abc", "$0.00"}, Amount{"nan", "$0.00"}, Amount{"inf", "$0.00"}, Amount{"7dollars", "$7.00"}}) {
    SCOPED_TRACE(a.arg);
    RunResult r = box.Run({"budget", "set", a.arg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✓ Monthly budget set to " + a.want + " and budget mode enabled\n");
  }
  EXPECT_TRUE(Contains(Sandbox::ReadFile(setupPath(box)), "budget_mode: true\n"));
}

// One run record; the defaults make an approved run of 60 seconds that passes L1.
json trainingRun(const std::string& lang, bool success, bool l1 = true, const std::string& review = "approved",
                 int duration = 60) {
  return {{"language", lang},    {"result", success ? "success" : "failed"},
          {"l1_syntax", l1},     {"l2_review", review},
          {"l3_tests", true},    {"l4_analysis", true},
          {"duration", duration}};
}

// Writes the results into the project and passes the relative name to analyze, returning stdout.
std::string analyzeOut(const Sandbox& box, const json& results) {
  Sandbox::WriteFile(box.project() + "/results.json", results.dump());
  RunResult r = box.Run({"training", "analyze", "results.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Go has 1 success in 5 runs (20%) and python 2 in 2; verdicts "", approved and rejected count 1,
// 5 and 1; only the run of 121 seconds counts as slow, not the one of 120; only go gets a
// recommendation.
TEST(Training, AnalyzeReportsRatesPatternsAndRecommendations) {
  Sandbox box;
  json runs = json::array();
  runs.push_back(trainingRun("go", true));
  for (int i = 0; i < 4; ++i) runs.push_back(trainingRun("go", false, true, i == 0 ? "rejected" : "approved"));
  runs.push_back(trainingRun("python", true, false, "", 121));
  runs.push_back(trainingRun("python", true, true, "approved", 120));
  const json results = {{"started_at", "2026-12-01T10:00:00Z"},
                        {"runs", runs},
                        {"stats",
                         {{"total", 7},
                          {"full_success", 3},
                          {"l1_syntax_pass", 6},
                          {"l2_review_approved", 5},
                          {"l3_tests_pass", 6},
                          {"l4_analysis_clean", 6}}}};
  std::string rule;
  for (int i = 0; i < 27; ++i) rule += "━";
  EXPECT_EQ(analyzeOut(box, results),
            "📊 Training Analysis Report\n" + rule +
                "\nStarted: 2026-12-01T10:00:00Z\nTotal runs: 7\n\n"
                "## Overall Statistics\n  Full Success: 3/7 (42.9%)\n  L1 Syntax Pass: 6\n  L2 Review Approved: 5\n"
                "  L3 Tests Pass: 6\n  L4 Analysis Clean: 6\n\n"
                "## Performance by Language\n  go: 1/5 (20.0%)\n  python: 2/2 (100.0%)\n\n"
                "## Review Verdict Distribution\n  : 1\n  approved: 5\n  rejected: 1\n\n"
                "## Failure Patterns\n  ⚠️  L2: Review rejected changes: 1 occurrences\n"
                "  ⚠️  Slow execution (>2min): 1 occurrences\n\n"
                "## Recommendations\n  1. Poor performance on go (20%). Consider improving go skill.\n");
}

TEST(Training, RecommendationRulesAndEmptyResults) {
  Sandbox box;
  // Runs are empty, so only the stats object can drive the recommendation.
  auto withStats = [](int l1, int approved) {
    return json{{"runs", json::array()},
                {"stats", {{"l1_syntax_pass", l1}, {"l2_review_approved", approved}, {"l3_tests_pass", l1}}}};
  };
  // 3 approvals out of 7 L1 passes raise no issue, while 2 out of 7 trigger the review advice.
  EXPECT_TRUE(Contains(analyzeOut(box, withStats(7, 3)),
                       "## Recommendations\n  1. No major issues identified. Continue training for more data.\n"));
  EXPECT_TRUE(Contains(
      analyzeOut(box, withStats(7, 2)),
      "## Recommendations\n  1. Low review approval rate. Consider improving code-review skill or prompts.\n"));

  // With no stats, 0/0 prints as 0.0%, and every section still prints its header.
  const std::string empty = analyzeOut(box, json::parse(R"({"runs":[],"stats":{}})"));
  EXPECT_TRUE(Contains(empty, "  Full Success: 0/0 (0.0%)\n")) << empty;
  EXPECT_TRUE(
      Contains(empty, "## Performance by Language\n\n## Review Verdict Distribution\n\n## Failure Patterns\n\n"))
      << empty;
  EXPECT_TRUE(Contains(empty, "  1. No major issues identified. Continue training for more data.\n")) << empty;
}

TEST(Training, StatsAndReadFailures) {
  Sandbox box;
  // Without an argument, training reads training_results_v2.json in the project; when it is
  // missing, the error says so.
  RunResult missing = box.Run({"training", "stats"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: no training results found\n")) << missing.err;
  RunResult analyze = box.Run({"training", "analyze", "nosuch.json"});
  EXPECT_EQ(analyze.status, 1);
  EXPECT_TRUE(Contains(analyze.err, "failed to read results file: ")) << analyze.err;
  EXPECT_TRUE(Contains(analyze.err, "nosuch.json")) << analyze.err;

  Sandbox::WriteFile(box.project() + "/training_results_v2.json", "{broken");
  EXPECT_TRUE(Contains(box.Run({"training", "stats"}).err, "failed to parse results: "));
  // Unknown keys are ignored; 1 of 4 full successes gives 25.0%.
  Sandbox::WriteFile(
      box.project() + "/training_results_v2.json",
      R"({"stats":{"total":4,"full_success":1,"l1_syntax_pass":3,"l2_review_approved":2,"l3_tests_pass":1,"l4_analysis_clean":0},"extra":1})");
  RunResult stats = box.Run({"training", "stats"});
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_EQ(stats.out,
            "📊 Training Stats\n  Total: 4 | Success: 1 (25.0%)\n"
            "  L1 Syntax: 3 | L2 Review: 2 | L3 Tests: 1 | L4 Clean: 0\n");
  // analyze without an argument reads the same default file.
  EXPECT_EQ(box.Run({"training", "analyze"}).status, 0);
}

}  // namespace
}  // namespace tarnvik::e2e

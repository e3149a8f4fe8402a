/*
 * Measures Go test coverage and turns it into a report: `go test` writes a profile to a temporary
 * file, then `go tool cover -func` prints per-function figures that CoverParser reads line by line
 * as they stream in. Functions below kGapThreshold become gaps. Each gap gets a suggestion when
 * its source can be found through go.mod, parsed, and the function's branches counted. The model
 * is then asked for a short report, and a plain text one is built instead if that request fails.
 * Analyze runs the whole chain, while MeasureCoverage can be used alone, with TestRun receiving
 * the test output and whether the test run itself failed.
 */
#include "internal/coverage/coverage.hpp"

#include <charconv>
#include <cstring>

#include <re2/re2.h>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"
#include "internal/files/files.hpp"
#include "internal/files/temp.hpp"
#include "internal/proc/bounded.hpp"
#include "internal/proc/capture.hpp"
#include "internal/proc/proc.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::coverage {

namespace {

// One per-function line of `go tool cover -func`: file, line, name, percent.
const RE2& funcLinePattern() {
  // Groups are file, line, name and percent; for "m/a.go:12:\tFoo\t75.0%" they are m/a.go, 12, Foo
  // and 75.0. Because `.+` is greedy, a file name holding colons still splits at the last
  // ":digits:".
  static const RE2 pattern(R"(^(.+):(\d+):\s+(\S+)\s+([\d.]+)%)");
  return pattern;
}

// A whole text read as a number, as strconv would: anything left over fails.
bool parseFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  // from_chars ignores the locale; requiring `end` at the end of the text rejects "75.0x".
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Any failure, out-of-range value or trailing text gives 0 rather than an error.
int64_t parseInt(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// The directory and module path of the go.mod that governs dir (dir or the
// nearest parent holding one); empty when there is none or it names no module.
struct Module {
  std::string dir;
  std::string path;
};

// Takes the first module directive. For `module "a/b" // x` the comment is dropped and the quotes
// removed, giving a/b; it returns "" when no line has the directive.
std::string modulePathOf(std::string_view gomod) {
  for (std::string_view line : base::SplitLines(gomod)) {
    line = base::TrimSpace(line);
    // The keyword must be followed by a space or tab, so a line such as "modules x" is skipped.
    if (line.rfind("module", 0) != 0 || line.size() < 7 || (line[6] != ' ' && line[6] != '\t')) continue;
    std::string_view rest = base::TrimSpace(line.substr(6));
    if (const size_t c = rest.find("//"); c != std::string_view::npos) rest = base::TrimSpace(rest.substr(0, c));
    if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '`') && rest.back() == rest.front())
      rest = rest.substr(1, rest.size() - 2);
    return std::string(rest);
  }
  return "";
}

// Walks upward from `start` and stops at the first go.mod found. If that go.mod names no module,
// the result is empty and no further parent is tried.
Module findModule(const std::string& start) {
  std::string dir = files::Clean(start);
  for (;;) {
    if (auto text = files::ReadFile(files::Join(dir, "go.mod")); text) {
      std::string path = modulePathOf(*text);
      if (path.empty()) return {};
      return {dir, std::move(path)};
    }
    const std::string parent = files::Clean(files::Join(dir, ".."));
    // Cleaning the parent of "/" gives "/" again, and a relative start ends at ".", so each check
    // stops the climb.
    if (parent == dir || dir == "/" || dir == ".") return {};
    dir = parent;
  }
}

bool isFunctionDeclaration(std::string_view kind) {
  return kind == "function_declaration" || kind == "method_declaration";
}

}  // namespace

CoverageAnalyzer::CoverageAnalyzer(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir)
    : provider_(std::move(provider)), model_(std::move(model)), workDir_(std::move(workDir)) {}

CoverageAnalyzer NewCoverageAnalyzer(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir) {
  return CoverageAnalyzer(std::move(provider), std::move(model), std::move(workDir));
}

// A pattern starting with '/' is used as given; any other is taken relative to the work folder, so
// "./..." under /w becomes "/w/...". Gaps are found before the report, and a failed model request
// falls back to the basic report, so only a coverage failure fails the analysis.
Result<AnalysisResult> CoverageAnalyzer::Analyze(Context& ctx, std::string_view pattern) {
  std::string path(pattern);
  if (path.rfind('/', 0) != 0) path = files::Clean(files::Join(workDir_, path));
  auto data = runCoverage(path);
  if (!data) return Failf("failed to run coverage: %w", data.error());
  AnalysisResult result;
  result.Gaps = identifyGaps(*data);
  auto report = generateReport(ctx, result.Gaps, *data);
  result.Report = report ? *report : generateBasicReport(result.Gaps, *data);
  result.TotalCoverage = data->Total;
  return result;
}

// Test output is added to the error only when go test itself failed for a reason other than its
// deadline. Deadline and cover-tool failures pass through as they are.
Result<coverageData> CoverageAnalyzer::runCoverage(std::string_view path) const {
  TestRun test;
  auto data = MeasureCoverage(workDir_, path, test);
  if (!data && test.Failed && !data.error().Is(ErrorCode::kDeadlineExceeded))
    return Failf("go test failed: %w\nOutput: %s", data.error(), test.Output);
  return data;
}

Result<coverageData> MeasureCoverage(const std::string& workDir, std::string_view path, TestRun& test) {
  // A test run or cover tool that hangs ends at the tool limit.
  auto limit = proc::ToolTimeout();
  if (!limit) return Fail(limit.error());
  // A profile name that nobody else uses; it goes with the run.
  auto profile = files::Temporary::NewFile("", "tarnvik-coverage-");
  if (!profile) return Failf("failed to create the coverage profile: %w", profile.error());
  // The tests may print without end; only an excerpt reaches the message.
  proc::Command testCmd{
      .args = {"go", "test", "-coverprofile=" + profile->path(), std::string(path)},
      .dir = workDir,
      .merge_stderr = true,
  };
  // Caps the output kept in memory at the shared tool limit.
  testCmd.keep_bytes = proc::kKeptToolOutput;
  proc::Outcome ran = proc::RunWithin(testCmd, *limit, "go test");
  test.Output = std::move(ran.combined);
  // The output was stored before this check, so a caller sees it even when the run fails.
  if (!ran.ok()) {
    test.Failed = true;
    return Fail(std::move(ran.error));
  }
  // The summary is read line by line as it comes, so its size costs nothing.
  CoverageAnalyzer::CoverParser parser;
  proc::Command coverCmd{
      .args = {"go", "tool", "cover", "-func=" + profile->path()},
      .dir = workDir,
      .output = proc::OutputMode::kLines,
      .on_line =
          [&parser](std::string_view line, proc::Stream from) {
            // Only stdout is parsed; lines on stderr are ignored.
            if (from == proc::Stream::kStdout) parser.Line(line);
          },
  };
  coverCmd.keep_bytes = proc::kKeptToolOutput;
  proc::Outcome cover = proc::RunWithin(coverCmd, *limit, "go tool cover");
  if (!cover.ok()) return Failf("go tool cover failed: %w", cover.error);
  // The kept stdout text becomes RawOutput; the figures come only from the lines already parsed.
  return parser.Finish(std::move(cover.stdout_text));
}

namespace {

// A share of statements: 0 to 100, nothing else.
bool validPercent(double v) { return v >= 0 && v <= 100; }

}  // namespace

// Once an error is recorded, later lines are ignored. On the total line the third field is the
// figure, so "total:\t(statements)\t81.5%" gives 81.5; a figure that does not parse is skipped
// silently, but one outside 0 to 100 is an error. Functions are keyed by name, so a later line
// with the same name replaces the earlier one, while ByFile keeps the coverage of the first
// function seen for each file.
void CoverageAnalyzer::CoverParser::Line(std::string_view raw) {
  const std::string_view line = base::TrimSpace(raw);
  if (error_ || line.empty()) return;
  if (line.rfind("total:", 0) == 0) {
    const std::vector<std::string> fields = base::Fields(line);
    if (fields.size() < 3) return;
    std::string_view pct = fields[2];
    if (!pct.empty() && pct.back() == '%') pct.remove_suffix(1);
    if (double total = 0; parseFloat(pct, total)) {
      if (!validPercent(total)) error_ = Errorf("invalid coverage figure %s%% for the total", pct);
      else data_.Total = total;
    }
    return;
  }
  std::string file, lineNo, name, pct;
  if (!RE2::PartialMatch(line, funcLinePattern(), &file, &lineNo, &name, &pct)) return;
  double coverage = 0;
  // The pattern admits texts such as "1.2.3", which do not parse and count as 0.
  if (!parseFloat(pct, coverage)) coverage = 0;
  if (!validPercent(coverage)) {
    error_ = Errorf("invalid coverage figure %s%% for %s", pct, name);
    return;
  }
  data_.Functions[name] = functionCoverage{.File = file, .Name = name, .Line = parseInt(lineNo), .Coverage = coverage};
  data_.ByFile.try_emplace(file, coverage);
}

// A recorded error wins over any data gathered; otherwise the data is moved out, so Finish is
// meant to be called once.
Result<coverageData> CoverageAnalyzer::CoverParser::Finish(std::string raw) {
  if (error_) return std::unexpected(error_);
  // Without a single function there is nothing measured, which must not
  // read as every function meeting the threshold.
  if (data_.Functions.empty()) return Failf("no coverage data");
  data_.RawOutput = std::move(raw);
  return std::move(data_);
}

// Feeds a whole stored text through the same parser used for streaming, keeping that text as
// RawOutput.
Result<coverageData> CoverageAnalyzer::parseCoverageOutput(std::string_view output) {
  CoverParser parser;
  for (std::string_view line : base::SplitLines(output)) parser.Line(line);
  return parser.Finish(std::string(output));
}

// Functions at or above kGapThreshold are skipped. A suggestion is attached only when source
// analysis succeeds; otherwise the gap keeps the default Suggestion.
std::vector<Gap> CoverageAnalyzer::identifyGaps(const coverageData& data) const {
  std::vector<Gap> gaps;
  for (const auto& [name, fn] : data.Functions) {
    if (fn.Coverage >= kGapThreshold) continue;
    gaps.push_back(Gap{.File = fn.File, .Function = fn.Name, .Line = fn.Line, .Coverage = fn.Coverage});
  }
  for (Gap& gap : gaps)
    if (auto hint = analyzeFunctionForTestSuggestion(gap.File, gap.Function); hint) gap.Suggestion = *hint;
  return gaps;
}

// Cover reports files by import path, mapped here to disk through go.mod: with module ex/m in /w,
// ex/m/pkg/a.go becomes /w/pkg/a.go. The '/' check keeps ex/mm/a.go from matching, and any other
// name is returned unchanged.
std::string CoverageAnalyzer::sourcePath(std::string_view file) const {
  const Module module = findModule(workDir_.empty() ? files::CurrentDir() : workDir_);
  if (!module.path.empty() && file.size() > module.path.size() && file.rfind(module.path, 0) == 0 &&
      file[module.path.size()] == '/')
    return files::Clean(files::Join(module.dir, file.substr(module.path.size() + 1)));
  return std::string(file);
}

// The first function or method declaration whose name equals `function` is used, so methods of the
// same name on different types resolve to whichever comes first. Complexity above 5, below 3 or
// from 3 to 5 picks one of three hints; 4, for example, gives the middle one.
Result<std::string> CoverageAnalyzer::analyzeFunctionForTestSuggestion(std::string_view file,
                                                                       std::string_view function) const {
  // A link among the sources that leads out of the project is not read.
  auto source = tools::readProjectFile(workDir_.empty() ? files::CurrentDir() : workDir_, sourcePath(file));
  if (!source) return std::unexpected(source.error());
  auto tree = gosyntax::Parse(std::move(*source));
  if (!tree) return std::unexpected(tree.error());
  gosyntax::Node found;
  gosyntax::Walk(tree->Root(), [&](gosyntax::Node n) {
    if (!isFunctionDeclaration(n.Kind()) || n.ChildByField("name").Text() != function) return true;
    found = n;
    return false;
  });
  // A file that parses but lacks the function still gets a generic hint rather than an error.
  if (found.IsNull()) return std::string("Add tests covering all code paths");
  const int c = estimateComplexity(found);
  if (c > 5) return std::string("Complex function - test edge cases, error paths, and boundary conditions");
  if (c < 3) return std::string("Add basic test coverage");
  return std::string("Test main paths and error handling");
}

// Starts at 1 and adds one per branching node. A function with one if and a switch of two cases
// plus a default scores 1+1+1+2+1 = 6. A type switch statement itself adds nothing; only its cases
// and default count.
int CoverageAnalyzer::estimateComplexity(gosyntax::Node declaration) {
  int complexity = 1;
  gosyntax::Walk(declaration, [&](gosyntax::Node n) {
    const std::string_view kind = n.Kind();
    // A range loop is a for_statement too, and an else-if a nested
    // if_statement, so each counts once by its kind.
    if (kind == "if_statement" || kind == "for_statement" || kind == "expression_switch_statement" ||
        kind == "expression_case" || kind == "type_case") {
      ++complexity;
    } else if (kind == "default_case") {
      // The default clause of a select does not count; of a switch it does.
      const std::string_view parent = n.Parent().Kind();
      if (parent == "expression_switch_statement" || parent == "type_switch_statement") ++complexity;
    }
    return true;
  });
  return complexity;
}

// With no gaps the fixed message is returned and the model is not asked. Otherwise each gap
// becomes one line of the prompt, and the answer is trimmed of Unicode spaces.
Result<std::string> CoverageAnalyzer::generateReport(Context& ctx, const std::vector<Gap>& gaps,
                                                     const coverageData& data) const {
  if (gaps.empty())
    return Sprintf("✅ Excellent coverage: %.1f%%\n\nAll functions meet the coverage threshold.", data.Total);
  std::string lines;
  for (const Gap& g : gaps) {
    if (!lines.empty()) lines += "\n";
    lines += Sprintf("- %s:%d %s (%.1f%% coverage) - %s", g.File, g.Line, g.Function, g.Coverage, g.Suggestion);
  }
  auto resp =
      llm::Ask(ctx, *provider_, model_, "You are a test coverage expert that provides actionable recommendations.",
               Sprintf("Generate a concise coverage report.\n\n"
                       "Total Coverage: %.1f%%\n"
                       "Functions with low coverage (%d):\n%s\n\n"
                       "Provide:\n"
                       "1. Overall assessment\n"
                       "2. Priority areas (most critical gaps)\n"
                       "3. Recommended next steps\n\n"
                       "Keep it under 10 lines.",
                       data.Total, gaps.size(), lines));
  if (!resp) return std::unexpected(resp.error());
  return std::string(base::TrimUnicodeSpace(resp->Text));
}

// Needs no provider, so it is the fallback when the model request fails. Files are shown by their
// last path element, and a hint line is added only when the gap has one.
std::string CoverageAnalyzer::generateBasicReport(const std::vector<Gap>& gaps, const coverageData& data) {
  std::string out = "Coverage Report\n";
  out += Sprintf("Total Coverage: %.1f%%\n\n", data.Total);
  if (gaps.empty()) return out + "✅ All functions meet coverage threshold\n";
  out += Sprintf("⚠️  %d function(s) below 70%% coverage:\n\n", gaps.size());
  for (const Gap& g : gaps) {
    const size_t slash = g.File.rfind('/');
    const std::string base = slash == std::string::npos ? g.File : g.File.substr(slash + 1);
    out += Sprintf("- %s:%d %s (%.1f%%)\n", base, g.Line, g.Function, g.Coverage);
    if (!g.Suggestion.empty()) out += Sprintf("  → %s\n", g.Suggestion);
  }
  return out;
}

}  // namespace tarnvik::coverage

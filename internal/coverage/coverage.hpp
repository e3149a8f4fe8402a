// The coverage analyzer of `tarnvik coverage`: runs a Go package pattern's
// tests with a coverage profile, lists the functions below 70 percent with a
// testing hint from their syntax tree, and has the model write a short report.
// Its measurement is also the coverage check of `issue commit` (validation).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/gosyntax/gosyntax.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::coverage {

// A function is a gap when its coverage is below this percentage.
inline constexpr double kGapThreshold = 70.0;

struct Gap {
  std::string File{};  // as the cover tool prints it
  std::string Function{};
  int64_t Line = 0;
  double Coverage = 0;       // percent
  std::string Suggestion{};  // may be empty
};

struct AnalysisResult {
  double TotalCoverage = 0;  // percent
  std::vector<Gap> Gaps{};
  std::string Report{};
};

struct functionCoverage {
  std::string File{};
  std::string Name{};
  int64_t Line = 0;
  double Coverage = 0;
  int64_t Covered = 0;  // never filled
  int64_t Total = 0;    // never filled
};

struct coverageData {
  double Total = 0;                                     // 0 when the summary has no total
  std::map<std::string, double> ByFile{};               // the first function listed per file
  std::map<std::string, functionCoverage> Functions{};  // by bare name: a later one replaces
  std::string RawOutput{};
};

class CoverageAnalyzer {
 public:
  CoverageAnalyzer(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir);

  // A pattern not beginning with "/" is joined to workDir and cleaned. The
  // context bounds only the report request; each go run has the tool limit
  // (proc::ToolTimeout) and fails naming it once that has passed.
  Result<AnalysisResult> Analyze(Context& ctx, std::string_view pattern);

  // The steps of Analyze, reachable for tests.
  // MeasureCoverage in workDir; a failed test run is "go test failed:
  // %w\nOutput: %s" with its output, unless its time ran out.
  Result<coverageData> runCoverage(std::string_view path) const;
  // Fails for a figure outside 0-100 ("invalid coverage figure ...") and
  // for an output without any function line ("no coverage data").
  static Result<coverageData> parseCoverageOutput(std::string_view output);
  // The same, fed one line at a time as the cover tool prints them.
  class CoverParser {
   public:
    void Line(std::string_view line);
    // raw becomes RawOutput.
    Result<coverageData> Finish(std::string raw);

   private:
    coverageData data_;
    Error error_;
  };
  std::vector<Gap> identifyGaps(const coverageData& data) const;
  // The hint for the last declaration of that bare name in the file. The
  // cover tool names files by import path; one under the module path of the
  // project's go.mod is read from the module's directory.
  Result<std::string> analyzeFunctionForTestSuggestion(std::string_view file, std::string_view function) const;
  static int estimateComplexity(gosyntax::Node declaration);
  Result<std::string> generateReport(Context& ctx, const std::vector<Gap>& gaps, const coverageData& data) const;
  static std::string generateBasicReport(const std::vector<Gap>& gaps, const coverageData& data);

 private:
  std::string sourcePath(std::string_view file) const;

  std::shared_ptr<llm::Provider> provider_;
  std::string model_;
  std::string workDir_;
};

CoverageAnalyzer NewCoverageAnalyzer(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir);

// What MeasureCoverage saw of the test run, for its caller's messages.
struct TestRun {
  std::string Output{};  // both streams in the order written: their start and end
  bool Failed = false;   // the run itself failed, and its failure is the error
};

// The one coverage measurement, for `coverage` and for the coverage check
// of `issue commit` alike: `go test -coverprofile=<profile> <path>`, then
// `go tool cover -func=<profile>` read by CoverParser, both in workDir and
// under proc::ToolTimeout. The profile is a temporary file of our own
// outside the project, removed however this ends, so a coverage.out of the
// user's is never touched. A failed test run is returned as it failed (its
// exit, its start failure, the limit); the cover tool's failure as "go tool
// cover failed: %w"; then CoverParser's own.
Result<coverageData> MeasureCoverage(const std::string& workDir, std::string_view path, TestRun& test);

}  // namespace tarnvik::coverage

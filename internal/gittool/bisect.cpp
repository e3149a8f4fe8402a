#include "internal/gittool/bisect.hpp"

#include <map>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"
#include "internal/gittool/gittool.hpp"
#include "internal/proc/capture.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::gittool {
namespace {

// git names the culprit as "<sha> is the first bad commit".
std::string firstBadCommit(std::string_view verdict) {
  for (std::string_view line : base::SplitLines(verdict)) {
    if (line.find("is the first bad commit") == std::string_view::npos) continue;
    std::vector<std::string> words = base::Fields(line);
    if (!words.empty()) return words[0];
  }
  return "";
}

// A test run that never began (the program missing or not executable) is
// no verdict on the commit.
bool neverStarted(const proc::Outcome& tested) {
  return !tested.ok() && tested.exit_code == -1 && !tested.error.message().starts_with("signal: ");
}

}  // namespace

Result<BisectVerdict> BisectSteps(std::ostream& out, std::string_view startOutput) {
  // With nothing left between good and bad, git names the culprit at once
  // and checks nothing out: testing HEAD then would test the user's own
  // commit, outside the range.
  if (const std::string culprit = firstBadCommit(startOutput); !culprit.empty()) {
    return BisectVerdict{culprit, ""};
  }

  // The test output of each commit marked bad, for the analysis of the one
  // git names in the end; each kept to its head and tail.
  std::map<std::string, std::string> failures;
  for (int iteration = 1;; ++iteration) {
    out << Sprintf("\n📍 Iteration %d: Testing commit...\n", iteration) << std::flush;
    Outcome head = Git("", {"rev-parse", "HEAD"}, Output::kStdout);
    if (!head.ok()) return Failf("failed to get current commit: %w", Failure(head));
    const std::string commit = std::string(base::TrimUnicodeSpace(head.output));

    proc::Command test;
    test.args = {"go", "test", "./..."};
    test.merge_stderr = true;
    test.keep_bytes = proc::kKeptToolOutput;
    proc::Outcome tested = proc::Run(test);
    if (neverStarted(tested)) return Failf("cannot run the tests: %w", tested.error);
    std::string mark = "good";
    if (!tested.ok()) {
      out << "❌ Tests failed - marking as bad\n";
      mark = "bad";
      failures[commit] = std::move(tested.combined);
    } else {
      out << "✅ Tests passed - marking as good\n";
    }
    out << std::flush;

    Outcome marked = Git("", {"bisect", mark});
    if (marked.output.find("is the first bad commit") != std::string::npos) {
      std::string culprit = firstBadCommit(marked.output);
      if (culprit.empty()) culprit = commit;
      auto found = failures.find(culprit);
      return BisectVerdict{std::move(culprit), found != failures.end() ? std::move(found->second) : ""};
    }
    // A step git refuses (a test that changed a tracked file the next
    // checkout would overwrite) leaves no verdict to report.
    if (!marked.ok()) return Failf("git bisect %s failed: %w", mark, Failure(marked));
  }
}

}  // namespace tarnvik::gittool

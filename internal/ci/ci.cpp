/*
 * Reads a pull request's checks from gh and picks out the failed ones. It fetches the log of a
 * failed run, cuts an excerpt around the first error-looking line, and asks a model to analyze it.
 * CheckPRStatus feeds GetFailedChecks, which gives FetchCILogs the run id taken from a failed
 * check's link. ParseCIFailure works on any log text, and AnalyzeFailure turns its result into a
 * prompt for the recovery package's error fixer. Each call runs gh afresh; the handler holds only
 * its four settings.
 */
#include "internal/ci/ci.hpp"

#include <algorithm>

#include "internal/base/context.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/gittool/gittool.hpp"

namespace tarnvik::ci {

namespace {

// Four %s slots, filled by AnalyzeFailure with job, step, error line and snippet in that order.
constexpr std::string_view kAnalysisPrompt =
    "CI/CD Failure Analysis:\n\nJob: %s\nStep: %s\nError: %s\n\nLog snippet:\n%s\n\n"
    "Please analyze the failure and identify:\n1. Root cause\n2. Files that need to be modified\n"
    "3. Specific changes needed\n\nFocus on common CI issues:\n- Test failures\n- Build errors\n"
    "- Linting issues\n- Dependency problems\n- Environment issues";

struct Checks {
  std::vector<CIStatus> checks;
  bool tabLines = false;  // some line was in gh's tab-separated layout
};

// Keeps only lines parseCheckLine accepts, noting whether any used the tab layout, which
// CheckPRStatus takes as proof gh printed a real table.
Checks readChecks(std::string_view output) {
  Checks out;
  for (std::string_view raw : base::SplitLines(output)) {
    CIStatus s;
    if (!parseCheckLine(raw, s)) continue;
    if (base::TrimSpace(raw).find('\t') != std::string_view::npos) out.tabLines = true;
    out.checks.push_back(std::move(s));
  }
  return out;
}

template <typename Piece>
std::string join(const std::vector<Piece>& parts, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

// Always yields one more piece than there are tabs, so "a\t" gives "a" and an empty piece.
std::vector<std::string_view> splitTabs(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t t = s.find('\t');
    if (t == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, t));
    s.remove_prefix(t + 1);
  }
}

// The run id in a check's link ".../actions/runs/<id>/job/<n>"; "" when none.
std::string runID(std::string_view link) {
  // Takes the digits right after the six characters of "/runs/": ".../runs/5/job/6" gives "5", and
  // a non-digit there gives "".
  const size_t at = link.find("/runs/");
  if (at == std::string_view::npos) return "";
  std::string_view rest = link.substr(at + 6);
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  return std::string(rest.substr(0, n));
}

}  // namespace

std::string conclusionOf(std::string_view state) {
  const std::string s = base::ToLower(state);
  // Failure words are tested first, so a state holding both counts as failure; anything else, such
  // as "skipping", is pending.
  if (base::ContainsAny(s, {"fail", "error"})) return "failure";
  if (base::ContainsAny(s, {"success", "pass"})) return "success";
  return "pending";
}

bool parseCheckLine(std::string_view raw, CIStatus& out) {
  const std::string_view line = base::TrimSpace(raw);
  if (line.empty()) return false;
  // A line with a tab splits into at least two pieces, so f[1] exists. The link is read only when
  // a fourth piece exists, and may be empty, as in "e2e\tpending\t0\t".
  if (line.find('\t') != std::string_view::npos) {
    const auto f = splitTabs(line);
    out.Name = std::string(base::TrimSpace(f[0]));
    out.State = std::string(base::TrimSpace(f[1]));
    out.URL = f.size() > 3 ? std::string(base::TrimSpace(f[3])) : "";
  } else {
    // The first word is the state and the rest, rejoined with single spaces, the name: "fail  lint
    // 1m2s" names "lint 1m2s".
    const auto f = base::Fields(line);
    if (f.size() < 2) return false;
    out.State = std::string(f[0]);
    out.Name = join(f, 1, " ");
  }
  out.Conclusion = conclusionOf(out.State);
  return true;
}

Handler NewHandler(std::string_view repo, std::string_view workDir, std::shared_ptr<llm::Provider> provider,
                   std::string_view model) {
  return Handler(std::string(repo), std::string(workDir), std::move(provider), std::string(model));
}

Result<std::vector<CIStatus>> Handler::CheckPRStatus(int64_t number) const {
  auto o = gittool::Gh(workDir, {"pr", "checks", std::to_string(number), "--repo", repo}, gittool::Output::kStdout);
  Checks read = readChecks(o.output);
  // gh also exits 1 when a check failed or is still pending; its table is
  // the answer then. Without one the exit status is the failure.
  if (!o.ok() && !read.tabLines)
    return Failf("failed to check PR status: %w\nOutput: %s", o.error, o.output + o.errors);
  return std::move(read.checks);
}

Result<std::vector<CIStatus>> Handler::GetFailedChecks(int64_t number) const {
  auto all = CheckPRStatus(number);
  if (!all) return Fail(all.error());
  std::vector<CIStatus> out;
  for (auto& c : *all)
    if (c.Conclusion == "failure") out.push_back(std::move(c));
  return out;
}

Result<std::string> Handler::FetchCILogs(int64_t number) const {
  // Without a terminal gh wants the run named; the failed check's link names it.
  std::string id;
  // An error from the check lookup is dropped, leaving id empty just as when no failed check has a
  // run link.
  if (auto failed = GetFailedChecks(number)) {
    for (const auto& c : *failed) {
      id = runID(c.URL);
      if (!id.empty()) break;
    }
  }
  std::vector<std::string> args{"run", "view"};
  if (!id.empty()) args.push_back(id);
  args.insert(args.end(), {"--repo", repo, "--log"});
  auto o = gittool::Gh(workDir, args);
  if (!o.ok()) return Failf("failed to fetch CI logs: %w", o.error);
  return std::move(o.output);
}

CIFailure Handler::ParseCIFailure(std::string_view log) const {
  CIFailure f;
  f.FullLog = std::string(log);
  const auto lines = base::SplitLines(log);
  bool found = false;
  // Stops at the first line that, lowercased, holds error, fail or fatal. The excerpt runs from
  // five lines before it to nine after, clipped to the log, so a hit on the third line spans the
  // first twelve.
  for (size_t i = 0; i < lines.size() && !found; ++i) {
    if (!base::ContainsAny(base::ToLower(lines[i]), {"error", "fail", "fatal"})) continue;
    found = true;
    f.Error = std::string(base::TrimSpace(lines[i]));
    const size_t from = i >= 5 ? i - 5 : 0;
    const size_t to = std::min(lines.size(), i + 10);
    std::vector<std::string_view> part(lines.begin() + from, lines.begin() + to);
    f.LogSnippet = join(part, 0, "\n");
  }
  // Every line is scanned and later matches overwrite earlier ones; the marker is stripped only
  // when it starts the line, otherwise the whole trimmed line is kept.
  for (std::string_view line : lines) {
    if (line.find("##[group]") != std::string_view::npos) {
      std::string_view s = line;
      if (s.substr(0, 9) == "##[group]") s.remove_prefix(9);
      f.Step = std::string(base::TrimSpace(s));
    }
    if (line.find("Job:") != std::string_view::npos) {
      std::string_view s = line;
      if (s.substr(0, 4) == "Job:") s.remove_prefix(4);
      f.JobName = std::string(base::TrimSpace(s));
    }
  }
  // With no error line the excerpt is the last 50 lines, or the whole log when it has no more.
  if (!found) {
    f.Error = "Unknown CI failure";
    if (lines.size() > 50) {
      std::vector<std::string_view> tail(lines.end() - 50, lines.end());
      f.LogSnippet = join(tail, 0, "\n");
    } else {
      f.LogSnippet = std::string(log);
    }
  }
  return f;
}

Result<recovery::FixResult> Handler::AnalyzeFailure(const CIFailure& failure) const {
  const std::string prompt = Sprintf(kAnalysisPrompt, failure.JobName, failure.Step, failure.Error, failure.LogSnippet);
  // A new error fixer per call, run under a background context, with the snippet passed beside the
  // prompt.
  auto run = recovery::NewErrorFixer(provider, model, workDir)
                 .FixGenericError(Context::Background(), prompt, failure.LogSnippet);
  if (run.error) return Failf("failed to analyze failure: %w", run.error);
  return std::move(run.result);
}

}  // namespace tarnvik::ci

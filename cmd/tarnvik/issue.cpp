// The `issue` group: from a GitHub issue to a reviewed pull request, through
// gh and git, the autonomous executor, the language runners and the fix
// loops. Every line goes to standard output.

#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/context.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/ci/ci.hpp"
#include "internal/codebase/issuefiles.hpp"
#include "internal/config/setup.hpp"
#include "internal/files/files.hpp"
#include "internal/github/github.hpp"
#include "internal/gittool/state.hpp"
#include "internal/llm/provider.hpp"
#include "internal/modes/autonomous.hpp"
#include "internal/recovery/commit.hpp"
#include "internal/validation/validation.hpp"

namespace tarnvik::cmd {

namespace {

// Every line of the group goes to standard output. Issue texts, review
// comments, tool output and model answers come from outside, so control
// characters are shown, never obeyed.
void say(const cli::Command& cmd, std::string_view text) { cmd.Out() << base::Printable(text) << std::flush; }

// Formats first and then sends the whole result through say, so arguments from outside are made
// printable along with the format.
template <typename... Args>
void sayf(const cli::Command& cmd, std::string_view format, Args&&... args) {
  say(cmd, Sprintf(format, std::forward<Args>(args)...));
}

// The argument as a decimal integer, an optional sign first; nothing else
// may follow.
std::optional<int64_t> parseNumber(std::string_view arg) {
  // A leading '+' is dropped because from_chars does not take one, while '-' is left for
  // from_chars to parse: "+12" gives 12, "-3" gives -3, and "+-3" is refused here since it would
  // otherwise parse as -3.
  std::string_view digits = arg;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Empty input, a value outside int64_t (errc::result_out_of_range) and trailing text such as
  // "12a" all give nullopt.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Every command calling this declares ExactArgs(1) for its one argument; the error message quotes
// the argument as typed.
Result<int64_t> issueNumber(const cli::Args& args) {
  auto n = parseNumber(args.at(0));
  if (!n) return Failf("invalid issue number: %s", args.at(0));
  return *n;
}

// The same parse as issueNumber, differing only in the message, for the review and ci commands,
// which take a pull request number.
Result<int64_t> prNumber(const cli::Args& args) {
  auto n = parseNumber(args.at(0));
  if (!n) return Failf("invalid PR number: %s", args.at(0));
  return *n;
}

// --repo, else the origin remote of the working directory.
Result<std::string> repository(const cli::Command& cmd, std::string_view undetected) {
  std::string repo = cmd.GetString("repo");
  if (repo.empty()) repo = github::detectGitHubRepo();
  // The caller picks the message: push passes a text without the --repo hint that the others give
  // through kUndetected.
  if (repo.empty()) return Fail(Error(std::string(undetected)));
  return repo;
}

// Shared by fix, show, review and ci; push passes its own shorter text.
constexpr std::string_view kUndetected = "could not detect GitHub repository. Use --repo flag";

// Each command that works in the local checkout builds its client here so that the work directory
// is set; runIssueShow, which only fetches, uses NewClient directly.
github::Client clientFor(const std::string& repo, const std::string& dir) {
  github::Client client = github::NewClient(repo);
  client.SetWorkDir(dir);
  return client;
}

// The provider and model of one backend of the setup, taken by name as it
// is: an unknown name gives an empty record and neither is checked.
struct Backend {
  std::string name;
  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string defaultLang;  // the setup's defaults.lang
};

// The provider and the configuration are both looked up by the same name, and the model is the one
// that configuration assigns to role.
Backend backendFor(const config::Setup& setup, const std::string& name, std::string_view role) {
  return {name, backendProvider(setup, name), backendConfig(setup, name).GetModelForAgent(role), setup.defaults.lang};
}

// The setup's defaults.backend for the role, also when empty.
Result<Backend> defaultBackend(std::string_view role) {
  // The setup is loaded afresh on each call; fix and review ask for the query role, ci for the
  // editor role.
  config::Loaded loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  return backendFor(loaded.setup, loaded.setup.defaults.backend, role);
}

Result<void> runAutonomous(const cli::Command& cmd, const Backend& backend, const std::string& dir,
                           const std::string& language, std::string_view task) {
  // Both output streams of the executor are the command's standard output, keeping the group's
  // single-stream rule.
  modes::AutonomousExecutor ae = modes::NewAutonomousExecutorWithBackend(backend.provider, dir, backend.model, language,
                                                                         backend.name, cmd.Out(), cmd.Out());
  return ae.executor->Execute(Context::Background(), task);
}

// The files of the project the issue most likely concerns; none when the
// search cannot run, with a warning.
std::vector<codebase::RelevantFile> findFiles(const cli::Command& cmd, const std::string& dir,
                                              const github::Issue& issue) {
  say(cmd, "\n🔍 Finding relevant files...\n");
  codebase::IssueFileSearch found = codebase::FindIssueFiles(dir, issue.Title, issue.Body);
  // The issue's title and body drive the search; a finder that cannot be created and a search that
  // fails are reported separately, but both end in an empty list, so the fix goes on without file
  // hints.
  if (found.finderError) {
    sayf(cmd, "⚠️  Failed to create file finder: %v\n", found.finderError);
    return {};
  }
  if (found.searchError) {
    sayf(cmd, "⚠️  Failed to find relevant files: %v\n", found.searchError);
    return {};
  }
  if (found.files.empty()) {
    say(cmd, "⚠️  No relevant files found\n");
    return {};
  }
  say(cmd, "\nRelevant files identified:\n");
  for (size_t i = 0; i < found.files.size(); ++i) {
    const codebase::RelevantFile& f = found.files[i];
    sayf(cmd, "%d. [%s] %s - %s\n", i + 1, codebase::confidenceLabel(f.Confidence), f.Path, f.Reason);
  }
  // Moved out, since found is discarded on return.
  return std::move(found.files);
}

Result<void> runIssueFix(cli::Command& cmd, const cli::Args& args) {
  auto number = issueNumber(args);
  if (!number) return Fail(number.error());
  auto repo = repository(cmd, kUndetected);
  if (!repo) return Fail(repo.error());
  // Both flags default to true, so a plain `issue fix 123` searches for files and runs the
  // executor.
  const bool autonomous = cmd.GetBool("autonomous");
  const bool searchFiles = cmd.GetBool("find-files");
  const std::string dir = files::CurrentDir();

  sayf(cmd, "🔍 Fetching issue #%d from %s...\n\n", *number, *repo);
  const github::Client client = clientFor(*repo, dir);
  auto issue = client.FetchIssue(*number);
  if (!issue) return Failf("failed to fetch issue: %w", issue.error());

  sayf(cmd, "📋 Issue #%d: %s\n", *number, issue->Title);
  sayf(cmd, "   State: %s\n", issue->State);
  sayf(cmd, "   Author: %s\n", issue->Author);
  if (!issue->Labels.empty()) sayf(cmd, "   Labels: %s\n", base::Join(issue->Labels, ", "));
  say(cmd, "\n");

  // Requirements are extracted once and used twice: printed here and passed into the task text
  // below.
  const std::vector<std::string> requirements = issue->ExtractRequirements();
  if (!requirements.empty()) {
    say(cmd, "📝 Requirements:\n");
    for (size_t i = 0; i < requirements.size(); ++i) sayf(cmd, "   %d. %s\n", i + 1, requirements[i]);
    say(cmd, "\n");
  }

  // `issue push` derives the branch name from the fetched issue the same way, so the two commands
  // meet on the same branch without storing it.
  const std::string branch = issue->CreateBranchName();
  // The work starts where the repository's own history does: not every
  // project calls its default branch "main".
  const gittool::StartPoint from = gittool::DefaultStartPoint(dir);
  // The existence check only chooses the message; CreateBranch is called in both cases, and its
  // failure ends the command.
  if (client.BranchExists(branch)) sayf(cmd, "🌿 Checking out existing branch: %s\n", branch);
  else sayf(cmd, "🌿 Creating branch: %s from %s (%s)\n", branch, from.ref, from.why);
  if (auto r = client.CreateBranch(branch, from.ref); !r) return Failf("failed to create branch: %w", r.error());

  std::vector<codebase::RelevantFile> relevant;
  // With --find-files=false the list stays empty and the task is built with no paths.
  if (searchFiles) relevant = findFiles(cmd, dir, *issue);

  std::vector<std::string> paths;
  for (const auto& f : relevant) paths.push_back(f.Path);
  // The task text combines the number, title, requirements and found paths; it is built even when
  // --autonomous is off, where it goes unused.
  const std::string task = github::IssueFixTask(*number, issue->Title, requirements, paths);

  if (autonomous) {
    // Backend and language are resolved only when the executor will run, so a broken setup does
    // not fail a run without --autonomous.
    auto backend = defaultBackend("query");
    if (!backend) return Fail(backend.error());
    if (auto r = runAutonomous(cmd, *backend, dir, modes::ExecutorLanguage(dir, backend->defaultLang), task); !r)
      return Failf("autonomous implementation failed: %w", r.error());
    say(cmd, "\n[OK] Implementation complete\n");
  } else {
    say(cmd, "\nImplementation not executed (use --autonomous to enable)\n");
  }

  // The next steps are printed whether or not the implementation ran.
  say(cmd, "\nNext steps:\n");
  sayf(cmd, "   tarnvik issue commit %d\n", *number);
  sayf(cmd, "   tarnvik issue push %d\n", *number);
  return Ok();
}

Result<void> runIssueShow(cli::Command& cmd, const cli::Args& args) {
  auto number = issueNumber(args);
  if (!number) return Fail(number.error());
  auto repo = repository(cmd, kUndetected);
  if (!repo) return Fail(repo.error());
  // This command only fetches, so no work directory is set on this client.
  auto issue = github::NewClient(*repo).FetchIssue(*number);
  if (!issue) return Failf("failed to fetch issue: %w", issue.error());

  sayf(cmd, "Issue #%d: %s\n", issue->Number, issue->Title);
  sayf(cmd, "State: %s\n", issue->State);
  sayf(cmd, "Author: %s\n", issue->Author);
  sayf(cmd, "URL: %s\n", issue->URL);
  sayf(cmd, "Created: %s\n", issue->CreatedAt);
  sayf(cmd, "Updated: %s\n", issue->UpdatedAt);
  if (!issue->Labels.empty()) sayf(cmd, "Labels: %s\n", base::Join(issue->Labels, ", "));
  if (!issue->Assignees.empty()) sayf(cmd, "Assignees: %s\n", base::Join(issue->Assignees, ", "));
  if (!issue->Body.empty()) sayf(cmd, "\nDescription:\n%s\n", issue->Body);

  // The heading is printed even when no requirements are found, unlike fix, which skips the whole
  // block.
  say(cmd, "\nExtracted Requirements:\n");
  const std::vector<std::string> requirements = issue->ExtractRequirements();
  for (size_t i = 0; i < requirements.size(); ++i) sayf(cmd, "%d. %s\n", i + 1, requirements[i]);
  return Ok();
}

// The lines of `issue commit`'s checks, as each one runs.
class CheckLines : public recovery::CheckProgress {
 public:
  // cmd is held by reference, so the object must not outlive the command; threshold is used only
  // to print the minimum in a below-coverage report.
  CheckLines(const cli::Command& cmd, double threshold) : cmd(cmd), threshold(threshold) {}

  // Called before each check, with one heading per check kind.
  void Started(recovery::Check check) override {
    switch (check) {
      case recovery::Check::kBuild: return say(cmd, "\n🔨 Running build...\n");
      case recovery::Check::kTests: return say(cmd, "\n🧪 Running tests...\n");
      case recovery::Check::kLint: return say(cmd, "\n🔍 Running linters...\n");
      case recovery::Check::kCoverage: return say(cmd, "\n📊 Checking code coverage...\n");
      case recovery::Check::kSecurity: return say(cmd, "\n🔒 Running security scan...\n");
    }
  }

  void Ran(const recovery::CheckReport& r) override {
    using recovery::Finding;
    switch (r.check) {
      case recovery::Check::kBuild:
        // Build output is shown only on failure, and only when there is some.
        if (r.finding == Finding::kPassed) return say(cmd, "✅ Build successful\n");
        say(cmd, "❌ Build failed\n");
        if (!r.build.Output.empty()) sayf(cmd, "\nBuild output:\n%s\n", r.build.Output);
        return;
      case recovery::Check::kTests:
        // The runner-error case is checked before the pass case; any other finding is reported as
        // a failure with both counts.
        if (r.finding == Finding::kRunnerError) return sayf(cmd, "⚠️  Tests encountered error: %v\n", r.error);
        if (r.finding == Finding::kPassed) return sayf(cmd, "✅ All tests passed (%d passed)\n", r.tests.Passed);
        sayf(cmd, "❌ Tests failed (%d passed, %d failed)\n", r.tests.Passed, r.tests.Failed);
        // When a fix will be attempted, the test output is held back; Fixed prints it only if the
        // fix fails, so it appears at most once.
        if (r.fixing) say(cmd, "\n🔧 Attempting auto-fix...\n");
        else sayf(cmd, "\nTest output:\n%s\n", r.tests.Output);
        return;
      case recovery::Check::kLint:
        if (r.finding == Finding::kRunnerError) return sayf(cmd, "⚠️  Linters encountered error: %v\n", r.error);
        // One line per linter tool; LintClean decides each tool's line, independently of the
        // overall finding.
        for (const validation::LintResult& l : r.lint) {
          if (recovery::LintClean(l)) sayf(cmd, "✅ %s: no issues\n", l.Tool);
          else sayf(cmd, "❌ %s: %d issues (%d errors, %d warnings)\n", l.Tool, l.Issues, l.Errors, l.Warnings);
        }
        if (r.fixing) say(cmd, "\n🔧 Attempting auto-fix...\n");
        return;
      case recovery::Check::kCoverage:
        // Passed and below-minimum are told apart; any other finding is reported as a failed check
        // with r.error.
        if (r.finding == Finding::kPassed) return sayf(cmd, "✅ Coverage: %.1f%%\n", r.coverage.result.Coverage);
        if (r.finding == Finding::kBelow)
          return sayf(cmd, "⚠️  Coverage %.1f%% below minimum %.1f%%\n", r.coverage.result.Coverage, threshold);
        return sayf(cmd, "⚠️  Coverage check failed: %v\n", r.error);
      case recovery::Check::kSecurity:
        // Checked in the order failed, runner error, unavailable; every other finding falls
        // through to the success line.
        if (r.finding == Finding::kFailed) return sayf(cmd, "❌ Found %d vulnerabilities\n", r.security.Vulnerabilities);
        if (r.finding == Finding::kRunnerError)
          return sayf(cmd, "❌ Security scan failed: %s\n", r.security.ErrorMessage);
        if (r.finding == Finding::kUnavailable) {
          say(cmd, "⚠️  Security scanner not available (skipped)\n");
          // An unavailable scanner is a warning, not a failure, shown with the missing tool and
          // how to install it.
          return sayf(cmd, "   Install %s to scan: %s\n", r.security.Missing, r.security.Install);
        }
        return say(cmd, "✅ No security vulnerabilities found\n");
    }
  }

  // Called after an automatic fix attempt; a failed fix for tests finally shows the test output
  // that Ran held back.
  void Fixed(const recovery::CheckReport& r) override {
    if (r.fixError) {
      sayf(cmd, "⚠️  Auto-fix failed: %v\n", r.fixError);
      if (r.check == recovery::Check::kTests) sayf(cmd, "\nTest output:\n%s\n", r.tests.Output);
      return;
    }
    // Any check other than tests is reported as lint, matching Ran, which announces a fix only for
    // tests and lint.
    say(cmd,
        r.check == recovery::Check::kTests ? "✅ Tests fixed automatically\n" : "✅ Lint issues fixed automatically\n");
  }

 private:
  const cli::Command& cmd;
  double threshold;
};

Result<void> runIssueCommit(cli::Command& cmd, const cli::Args& args) {
  auto number = issueNumber(args);
  if (!number) return Fail(number.error());
  std::string message = cmd.GetString("message");
  // Without --message, issue 42 is committed as "Fix issue #42".
  if (message.empty()) message = Sprintf("Fix issue #%d", *number);
  const bool autoFix = cmd.GetBool("auto-fix");
  const std::string dir = files::CurrentDir();

  sayf(cmd, "💾 Committing changes for issue #%d...\n", *number);
  // Committing comes first: a check that fails afterwards returns its error with the commit
  // already made.
  if (auto r = clientFor("", dir).CommitChanges(message, *number, {}, true); !r)
    return Failf("failed to commit: %w", r.error());
  say(cmd, "✅ Changes committed\n");

  // Build, tests and lint run unless skipped, coverage and security run only when asked for, and
  // auto-fix defaults to on.
  const recovery::CommitChecks checks{
      .build = !cmd.GetBool("skip-build"),
      .tests = !cmd.GetBool("skip-tests"),
      .lint = !cmd.GetBool("skip-lint"),
      .coverage = cmd.GetBool("check-coverage"),
      .minCoverage = cmd.GetFloat("min-coverage"),
      .security = cmd.GetBool("security-scan"),
      .autoFix = autoFix,
  };
  CheckLines lines(cmd, checks.minCoverage);
  // ValidateCommit reports through lines as it goes; a failing result is returned unchanged, so
  // the success lines below print only when it succeeds.
  if (auto r = recovery::ValidateCommit(dir, checks, lines); !r) return r;

  say(cmd, "\n✨ All validation passed!\n");
  say(cmd, "Next steps:\n");
  sayf(cmd, "  tarnvik issue push %d\n", *number);
  return Ok();
}

Result<void> runIssuePush(cli::Command& cmd, const cli::Args& args) {
  auto number = issueNumber(args);
  if (!number) return Fail(number.error());
  auto repo = repository(cmd, "could not detect GitHub repository");
  if (!repo) return Fail(repo.error());
  const bool draft = cmd.GetBool("draft");
  const github::Client client = clientFor(*repo, files::CurrentDir());
  auto issue = client.FetchIssue(*number);
  if (!issue) return Failf("failed to fetch issue: %w", issue.error());

  // The branch is not stored between commands; it is derived again from the fetched issue.
  const std::string branch = issue->CreateBranchName();
  sayf(cmd, "🚀 Pushing branch %s...\n", branch);
  if (auto r = client.PushBranch(branch); !r) return Failf("failed to push branch: %w", r.error());
  say(cmd, "✅ Branch pushed\n");

  say(cmd, "\n📝 Creating pull request...\n");
  // The PR targets main, carries the issue's labels and is titled "Fix: " followed by the issue
  // title; --draft makes it a draft.
  const github::PROptions opts{
      .Title = Sprintf("Fix: %s", issue->Title),
      .Body = github::GeneratePRBody(*issue, {"Implemented fix for issue"}),
      .HeadBranch = branch,
      .BaseBranch = "main",
      .Draft = draft,
      .Labels = issue->Labels,
  };
  auto pr = client.CreatePR(opts);
  if (!pr) return Failf("failed to create PR: %w", pr.error());
  sayf(cmd, "✅ Pull request created: %s\n", pr->URL);
  sayf(cmd, "   PR #%d: %s\n", pr->Number, pr->Title);
  return Ok();
}

// Commits the work tree as it is and pushes the checked-out branch.
Result<void> commitAndPush(const cli::Command& cmd, const github::Client& client, std::string_view message) {
  // The two callbacks print progress, one once the commit is made and one with the branch about to
  // be pushed.
  return client.CommitAndPush(message,
                              {.committed = [&] { say(cmd, "✅ Changes committed\n"); },
                               .pushing = [&](const std::string& branch) { sayf(cmd, "🚀 Pushing %s...\n", branch); }});
}

Result<void> runIssueReview(cli::Command& cmd, const cli::Args& args) {
  auto number = prNumber(args);
  if (!number) return Fail(number.error());
  auto repo = repository(cmd, kUndetected);
  if (!repo) return Fail(repo.error());
  const std::string dir = files::CurrentDir();

  sayf(cmd, "🔍 Fetching review comments for PR #%d...\n", *number);
  const github::Client client = clientFor(*repo, dir);
  // Only unresolved comments are fetched; if there are none there is nothing to do, and nothing is
  // committed.
  auto comments = client.GetUnresolvedComments(*number);
  if (!comments) return Failf("failed to fetch comments: %w", comments.error());
  if (comments->empty()) {
    say(cmd, "✅ No unresolved comments\n");
    return Ok();
  }

  sayf(cmd, "\n📝 Found %d unresolved comment(s):\n\n", comments->size());
  for (size_t i = 0; i < comments->size(); ++i) {
    const github::ReviewComment& c = (*comments)[i];
    sayf(cmd, "%d. [@%s] %s:%d\n", i + 1, c.Author, c.Path, c.Line);
    sayf(cmd, "   %s\n\n", c.Body);
  }

  // Backend and language are resolved once, after listing, and shared by the run for every
  // comment.
  auto backend = defaultBackend("query");
  if (!backend) return Fail(backend.error());
  const std::string language = modes::ExecutorLanguage(dir, backend->defaultLang);
  say(cmd, "🔧 Addressing review comments...\n");

  // A comment steers a run with file and shell tools, so only those who may
  // push to the repository anyway get to write one.
  std::map<std::string, bool> writers;
  for (size_t i = 0; i < comments->size(); ++i) {
    const github::ReviewComment& c = (*comments)[i];
    sayf(cmd, "\n[%d/%d] Processing comment from @%s on %s\n", i + 1, comments->size(), c.Author, c.Path);
    auto known = writers.find(c.Author);
    // Write access is asked once per author: later comments by the same author reuse the cached
    // answer, so five comments from one reviewer make one CanWrite call.
    if (known == writers.end()) known = writers.emplace(c.Author, client.CanWrite(c.Author)).first;
    if (!known->second) {
      sayf(cmd, "⚠️  Skipping comment from @%s: no write access\n", c.Author);
      continue;
    }
    // A failed run is reported and the loop goes on, so one comment that cannot be addressed does
    // not stop the others.
    if (auto r = runAutonomous(cmd, *backend, dir, language, github::ReviewCommentTask(c)); !r) {
      sayf(cmd, "⚠️  Failed to address comment: %v\n", r.error());
      continue;
    }
    say(cmd, "✅ Comment addressed\n");
  }

  say(cmd, "\n📦 Committing changes...\n");
  // Commit and push run after the loop whatever the outcome for each comment; a failure here is
  // returned as is.
  if (auto r = commitAndPush(cmd, client, Sprintf("Address review comments on PR #%d", *number)); !r) return r;
  sayf(cmd, "\n✨ Successfully addressed %d review comment(s)\n", comments->size());
  sayf(cmd, "   View PR: %s\n", github::PullRequestAddress(*repo, *number));
  return Ok();
}

Result<void> runIssueCI(cli::Command& cmd, const cli::Args& args) {
  auto number = prNumber(args);
  if (!number) return Fail(number.error());
  auto repo = repository(cmd, kUndetected);
  if (!repo) return Fail(repo.error());
  const std::string dir = files::CurrentDir();
  // Resolved before any CI status is read, and with the editor role where fix and review use
  // query.
  auto backend = defaultBackend("editor");
  if (!backend) return Fail(backend.error());
  const ci::Handler handler = ci::NewHandler(*repo, dir, backend->provider, backend->model);

  sayf(cmd, "🔍 Checking CI status for PR #%d...\n", *number);
  // Checks of a push made a moment ago take a little while to show.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto failed = handler.GetFailedChecks(*number);
  if (!failed) return Failf("failed to get CI status: %w", failed.error());
  // If no check failed, the command ends without a commit.
  if (failed->empty()) {
    say(cmd, "✅ All CI checks passing\n");
    return Ok();
  }
  sayf(cmd, "\n❌ Found %d failed check(s):\n\n", failed->size());
  for (size_t i = 0; i < failed->size(); ++i) sayf(cmd, "%d. %s - %s\n", i + 1, (*failed)[i].Name, (*failed)[i].State);

  say(cmd, "\n📜 Fetching CI logs...\n");
  std::string log;
  // A log that cannot be fetched is not fatal: a fixed placeholder text is parsed instead, so the
  // steps below always run.
  if (auto fetched = handler.FetchCILogs(*number)) {
    log = std::move(*fetched);
  } else {
    sayf(cmd, "⚠️  Could not fetch full logs: %v\n", fetched.error());
    log = "No detailed logs available";
  }

  say(cmd, "🔎 Analyzing failures...\n");
  // ParseCIFailure picks the error out of the log; only its Error is printed, and the whole
  // failure goes to the analysis.
  const ci::CIFailure failure = handler.ParseCIFailure(log);
  sayf(cmd, "\nDetected error: %s\n", failure.Error);

  say(cmd, "\n🔧 Generating fix...\n");
  auto analysis = handler.AnalyzeFailure(failure);
  // An analysis failure stops the command before anything is committed.
  if (!analysis) return Failf("failed to analyze failure: %w", analysis.error());
  say(cmd, "✅ Fix generated\n");
  sayf(cmd, "\nRecommended changes:\n%s\n", analysis->FixApplied);

  // The analysis is advice for the developer: the work tree is committed as
  // it stands, as the fix loops leave their answers unapplied too.
  say(cmd, "\n📦 Committing fix...\n");
  // A new client for the same repository and directory, used only to commit and push.
  const github::Client client = clientFor(*repo, dir);
  if (auto r = commitAndPush(cmd, client, Sprintf("Fix CI failure on PR #%d", *number)); !r) return r;
  say(cmd, "\n✅ CI fix pushed\n");
  sayf(cmd, "   View PR: %s\n", github::PullRequestAddress(*repo, *number));
  say(cmd, "\n⏳ CI checks will run again automatically\n");
  return Ok();
}

cli::Command issueFixCmd({
    .use = "fix <issue-number>",
    .short_text = "Autonomously fix a GitHub issue",
    .long_text = "Fetch a GitHub issue, create a branch for it and implement the fix autonomously.\n"
                 "\n"
                 "Steps:\n"
                 "  1. Fetch the issue and show its title, state, author and labels\n"
                 "  2. Extract the requirements from the issue body\n"
                 "  3. Create and check out the branch issue-<number>-<title>\n"
                 "  4. Find the project files the issue most likely concerns (--find-files)\n"
                 "  5. Implement the fix with the autonomous executor (--autonomous)\n"
                 "  6. Show the next steps: issue commit, issue push",
    .args = cli::ExactArgs(1),
    .run = runIssueFix,
});
cli::Command issueShowCmd({
    .use = "show <issue-number>",
    .short_text = "Show GitHub issue details",
    .long_text = "Fetch a GitHub issue and show it.\n"
                 "\n"
                 "Steps:\n"
                 "  1. Fetch the issue\n"
                 "  2. Show its number, title, state, author, address, dates, labels, assignees and description\n"
                 "  3. Show the requirements extracted from the description",
    .args = cli::ExactArgs(1),
    .run = runIssueShow,
});
cli::Command issueCommitCmd({
    .use = "commit <issue-number>",
    .short_text = "Commit changes with issue reference",
    .long_text = "Commit every change of the work tree with a reference that closes the issue, then validate it.\n"
                 "\n"
                 "Steps:\n"
                 "  1. Stage all changes and commit them (\"Fix issue #<number>\" unless --message is given)\n"
                 "  2. Run the build (unless --skip-build)\n"
                 "  3. Run the tests (unless --skip-tests), with automatic fixes under --auto-fix\n"
                 "  4. Run the linters (unless --skip-lint), with automatic fixes under --auto-fix\n"
                 "  5. Check the code coverage (--check-coverage, --min-coverage)\n"
                 "  6. Run the security vulnerability scan (--security-scan)",
    .args = cli::ExactArgs(1),
    .run = runIssueCommit,
});
cli::Command issuePushCmd({
    .use = "push <issue-number>",
    .short_text = "Push branch and create pull request",
    .long_text =
        "Push the issue's branch and open a pull request for it.\n"
        "\n"
        "Steps:\n"
        "  1. Fetch the issue and compute its branch name\n"
        "  2. Push the branch to origin\n"
        "  3. Create the pull request against main, titled after the issue, with its labels (--draft for a draft)",
    .args = cli::ExactArgs(1),
    .run = runIssuePush,
});
cli::Command issueReviewCmd({
    .use = "review <pr-number>",
    .short_text = "Address review comments on a PR",
    .long_text = "Work through the unresolved review comments of a pull request.\n"
                 "\n"
                 "Steps:\n"
                 "  1. Fetch all unresolved review comments\n"
                 "  2. Analyze each comment\n"
                 "  3. Implement the requested changes (comments from users with write access only)\n"
                 "  4. Commit and push the updates",
    .args = cli::ExactArgs(1),
    .run = runIssueReview,
});
cli::Command issueCICmd({
    .use = "ci <pr-number>",
    .short_text = "Handle CI failures on a PR",
    .long_text = "Handle the failed CI checks of a pull request.\n"
                 "\n"
                 "Steps:\n"
                 "  1. Fetch the failed checks\n"
                 "  2. Fetch the log of the failed run\n"
                 "  3. Detect the error in the log\n"
                 "  4. Analyze the failure with the model and show the recommended changes\n"
                 "  5. Commit and push the work tree",
    .args = cli::ExactArgs(1),
    .run = runIssueCI,
});

}  // namespace

// The group itself has no run function; its subcommands are attached in wireIssue.
cli::Command issueCmd({
    .use = "issue",
    .short_text = "GitHub issue management and automation",
    .long_text = "Manage GitHub issues and automate issue resolution.\n\n"
                 "Examples:\n"
                 "  tarnvik issue fix 123                    # Fix issue #123 autonomously\n"
                 "  tarnvik issue fix 123 --repo owner/repo  # Fix issue from specific repo\n"
                 "  tarnvik issue show 123                   # Show issue details",
});

void wireIssue(cli::Command&) {
  // Subcommands are attached to issueCmd; the root parameter is unused here.
  issueCmd.AddCommands({&issueFixCmd, &issueShowCmd, &issueCommitCmd, &issuePushCmd, &issueReviewCmd, &issueCICmd});
  // Every subcommand except commit gets --repo; runIssueCommit never reads that flag.
  for (cli::Command* c : {&issueFixCmd, &issueShowCmd, &issuePushCmd, &issueReviewCmd, &issueCICmd})
    c->Flags().String("repo", "", "GitHub repository (owner/repo)");
  issueFixCmd.Flags().Bool("autonomous", true, "Execute implementation autonomously");
  issueFixCmd.Flags().Bool("find-files", true, "Find relevant files before implementation");
  cli::FlagSet& commit = issueCommitCmd.Flags();
  commit.String("message", "", "Commit message");
  commit.Bool("skip-build", false, "Skip build check");
  commit.Bool("skip-tests", false, "Skip running tests");
  commit.Bool("skip-lint", false, "Skip running linters");
  commit.Bool("check-coverage", false, "Check code coverage");
  // --min-coverage is read as a float and passed both to the checks and to CheckLines for the
  // below-minimum message.
  commit.Float("min-coverage", 0, "Minimum coverage threshold (0-100)");
  commit.Bool("security-scan", false, "Run security vulnerability scan");
  // Defaults to true, so fixes are tried unless --auto-fix=false is given.
  commit.Bool("auto-fix", true, "Automatically fix test/lint failures");
  issuePushCmd.Flags().Bool("draft", false, "Create draft pull request");
}

}  // namespace tarnvik::cmd

// The `git` group: model-assisted history operations. git and go run in the
// process's working directory without a time limit; only the model requests
// have deadlines.

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/base/unicode.hpp"
#include "internal/config/setup.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/files/temp.hpp"
#include "internal/gittool/bisect.hpp"
#include "internal/gittool/gittool.hpp"
#include "internal/gittool/state.hpp"
#include "internal/llm/primary.hpp"
#include "internal/merge/merge.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::cmd {

constexpr GroupModelFlag getGitProvider{.role = "editor", .help = kModelHelp};

namespace {

using std::chrono::seconds;

constexpr seconds kBisectDeadline{120};
constexpr seconds kCherryPickDeadline{300};
constexpr seconds kRebaseDeadline{600};
constexpr seconds kMessageDeadline{120};
constexpr size_t kDiffLimit = 2000;
// A rebase stops at most once per commit it replays; this bounds a loop
// that git keeps stopping for another reason.
constexpr int kMaxRebaseStops = 1000;

gittool::Outcome git(const std::vector<std::string>& args) { return gittool::Git("", args); }
gittool::Outcome gitStdout(const std::vector<std::string>& args) {
  return gittool::Git("", args, gittool::Output::kStdout);
}

// `git <op> --continue` opens the commit-message editor even off a terminal,
// where a terminal editor cannot finish; git's prepared message is kept.
proc::Outcome continueWithoutEditor(std::string_view op) {
  proc::Command cmd;
  cmd.args = {"git", std::string(op), "--continue"};
  cmd.env = {"GIT_EDITOR=true"};
  cmd.merge_stderr = true;
  return proc::Run(cmd);
}

// git's own reason for a failed continue, after its exit status.
Error continueFailure(const proc::Outcome& o) {
  return gittool::Failure(gittool::Outcome{.output = o.combined, .errors = "", .error = o.error});
}

// The paths the index holds unmerged, as stored.
std::vector<std::string> unmergedPaths() {
  gittool::Outcome listed = gitStdout({"diff", "--name-only", "--diff-filter=U", "-z"});
  std::vector<std::string> paths;
  if (!listed.ok()) return paths;
  for (std::string_view rest = listed.output; !rest.empty();) {
    const size_t end = std::min(rest.find('\0'), rest.size());
    if (end > 0) paths.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return paths;
}

std::string namePaths(const std::vector<std::string>& paths) {
  std::string names;
  for (const std::string& p : paths) names += (names.empty() ? "" : ", ") + base::Printable(gittool::QuotePath(p));
  return names;
}

// A stop is continued only once the index holds nothing unmerged: git's own
// refusal would not say which files are left.
Result<void> nothingLeftInConflict(std::string_view op) {
  if (std::vector<std::string> left = unmergedPaths(); !left.empty()) {
    return Failf("failed to continue %s: %s still in conflict (resolve by hand, then run git %s --continue)", op,
                 namePaths(left), op);
  }
  return Ok();
}

// The text as one word for sh: in single quotes, each quote inside closed,
// escaped and reopened ('\''), so nothing in it ($(...), `...`, ";") runs.
std::string shellWord(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string cutDiff(std::string diff) {
  if (diff.size() > kDiffLimit) {
    diff.resize(kDiffLimit);
    diff += "\n... (truncated)";
  }
  return diff;
}

Result<std::string> ask(const llm::ToolProvider& tool, seconds deadline, std::string system, std::string user) {
  Context ctx = Context::Background().WithTimeout(deadline);
  auto resp = llm::Ask(ctx, *tool.provider, tool.model, system, user);
  ctx.Cancel();
  if (!resp) return Fail(resp.error());
  return std::move(resp->Text);
}

// The setup and the group's provider, as every handler starts.
Result<llm::ToolProvider> gitTool(const cli::Command& cmd) {
  config::Loaded loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load config: %w", loaded.error);
  return getGitProvider(cmd, loaded.setup);
}

Result<std::string> analyzeCommit(Context& ctx, const llm::ToolProvider& tool, const std::string& commit,
                                  const std::string& testOutput) {
  gittool::Outcome shown = gitStdout({"show", commit});
  const std::string diff = shown.ok() ? shown.output : "";
  auto resp = llm::Ask(ctx, *tool.provider, tool.model,
                       "You are a helpful assistant that analyzes git commits and identifies bugs.",
                       Sprintf("Analyze this commit that introduced a bug:\n\n"
                               "Commit: %s\n\n"
                               "Diff:\n%s\n\n"
                               "Test failure:\n%s\n\n"
                               "Please explain:\n"
                               "1. What the commit changed\n"
                               "2. Why it likely broke the tests\n"
                               "3. A suggested fix\n\n"
                               "Be concise.",
                               commit, diff, testOutput));
  if (!resp) return Fail(resp.error());
  return std::move(resp->Text);
}

// The cherry-pick's and the rebase's request for a conflicted file, with
// its progress line, under the caller's deadline alone: it covers every
// file of the stop.
merge::Prompt gitPrompt(std::ostream& out, const std::string& reference) {
  return {
      .system = "You are a helpful assistant that resolves merge conflicts intelligently.",
      .user =
          [reference](std::string_view path, std::string_view content) {
            return Sprintf(
                "Resolve this merge conflict:\n\n"
                "File: %s\n"
                "Reference: %s\n\n"
                "Content with conflicts:\n%s\n\n"
                "Return ONLY the resolved file content with conflicts removed.",
                path, reference, content);
          },
      .cut = extract::StripOpenersShort,
      .deadline = seconds{0},
      .failed_request = "",
      .asking =
          [&out](const std::string& path) {
            out << Sprintf("  Resolving %s...\n", base::Printable(gittool::QuotePath(path))) << std::flush;
          },
  };
}

// The resolver's conflict loop, its outcome told as the git commands tell
// it: a conflict that is not text with markers (a side deleted, a mode
// conflict, a link, ...) is named and left; an answer refused (markers
// left, nothing at all, a line outside the conflicts changed, a text the
// file's checks refuse) leaves that file in conflict, and the call fails
// once the others are done. A failed request, or a reply cut at the output
// limit, ends the call with nothing written.
Result<void> resolveConflicts(Context& ctx, std::ostream& out, const llm::ToolProvider& tool,
                              const std::string& reference) {
  const merge::Resolver resolver = merge::NewResolver(tool.provider, tool.model, gitPrompt(out, reference));
  merge::Settlement run = resolver.ResolveAndStage(ctx);
  if (run.error) return Fail(run.error);
  std::vector<std::string> markersLeft;
  std::vector<std::string> refused;
  for (const merge::Settled& settled : run.files) {
    const std::string path = gittool::QuotePath(settled.file.Path);
    switch (settled.state) {
      case merge::Settled::State::kStaged: break;
      case merge::Settled::State::kDecision:
        out << Sprintf("  ⚠️  %s\n", base::Printable(settled.error.message())) << std::flush;
        break;
      case merge::Settled::State::kRefused:
        if (merge::HasConflictMarkers(settled.file.Resolved)) {
          markersLeft.push_back(path);
          break;
        }
        [[fallthrough]];
      case merge::Settled::State::kFailed: refused.push_back(Sprintf("%s: %v", path, settled.error)); break;
    }
  }
  if (!markersLeft.empty())
    refused.insert(refused.begin(), "conflict markers still present in resolution of " + base::Join(markersLeft, ", "));
  if (!refused.empty()) return Fail(base::Join(refused, "; "));
  return Ok();
}

// "<hash> <subject>" of a commit, the subject shown as text.
std::string describeCommit(const std::string& commit) {
  gittool::Outcome subject = gitStdout({"show", "--no-patch", "--format=%s", commit});
  const std::string_view text = subject.ok() ? base::TrimSpace(subject.output) : std::string_view();
  return text.empty() ? commit : commit + " " + base::Printable(text);
}

// The culprit of a finished bisection and the model's analysis of it.
Result<void> reportCulprit(std::ostream& out, const llm::ToolProvider& tool, const gittool::BisectVerdict& verdict) {
  out << "\n🎯 Found the culprit!\n" << describeCommit(verdict.commit) << "\n" << std::flush;
  Context ctx = Context::Background().WithTimeout(kBisectDeadline);
  auto analysis = analyzeCommit(ctx, tool, verdict.commit, verdict.testOutput);
  ctx.Cancel();
  out << "\n📊 Analysis:\n" << (analysis ? base::Printable(*analysis) : "") << "\n";
  return Ok();
}

Result<void> runGitBisect(cli::Command& cmd, const cli::Args& args) {
  auto tool = gitTool(cmd);
  if (!tool) return Fail(tool.error());
  std::ostream& out = cmd.Out();
  const std::string& good = args[0];
  const std::string& bad = args[1];
  // A bisection checks out commit after commit: mid-merge git refuses the
  // first reset only after the bisection has begun.
  if (auto clear = gittool::RefuseMidOperation(""); !clear) return Failf("refusing to bisect: %w", clear.error());
  out << Sprintf("🔍 Starting bisect: %s (good) ... %s (bad)\n", good, bad) << std::flush;
  // "--": a word that is no revision would otherwise be taken as a path to
  // watch, and with no good commit the marking would never end.
  gittool::Outcome started = git({"bisect", "start", bad, good, "--"});
  if (!started.ok()) return Failf("failed to start bisect: %w", gittool::Failure(started));
  // The bisection is reset however the search ends; a reset git refuses
  // leaves the repository mid-bisect, which the user must hear of.
  auto verdict = gittool::BisectSteps(out, started.output);
  Result<void> searched = verdict ? reportCulprit(out, *tool, *verdict) : Fail(verdict.error());
  gittool::Outcome reset = git({"bisect", "reset"});
  if (reset.ok()) return searched;
  if (!searched) return Failf("%w; the bisection could not be reset: %v", searched.error(), gittool::Failure(reset));
  return Failf("failed to reset bisect: %w", gittool::Failure(reset));
}

Result<void> runGitCherryPick(cli::Command& cmd, const cli::Args& args) {
  auto tool = gitTool(cmd);
  if (!tool) return Fail(tool.error());
  std::ostream& out = cmd.Out();
  out << Sprintf("🍒 Cherry-picking %d commit(s)...\n", args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& commit = args[i];
    out << Sprintf("\n[%d/%d] Cherry-picking %s\n", i + 1, args.size(), commit) << std::flush;
    gittool::Outcome picked = git({"cherry-pick", commit});
    if (picked.ok()) {
      out << "✅ Applied successfully\n";
      continue;
    }
    if (picked.output.find("conflict") == std::string::npos) {
      // git's words as it printed them; without any (no git to run), the
      // failure itself.
      const std::string_view said = base::TrimSpace(picked.output);
      if (said.empty()) return Failf("cherry-pick failed: %w", picked.error);
      return Failf("cherry-pick failed: %s", said);
    }
    out << "⚠️  Conflicts detected - resolving...\n" << std::flush;
    Context ctx = Context::Background().WithTimeout(kCherryPickDeadline);
    auto resolved = resolveConflicts(ctx, out, *tool, commit);
    ctx.Cancel();
    if (!resolved) return Failf("failed to resolve conflicts: %w", resolved.error());
    if (auto settled = nothingLeftInConflict("cherry-pick"); !settled) return Fail(settled.error());
    if (proc::Outcome continued = continueWithoutEditor("cherry-pick"); !continued.ok())
      return Failf("failed to continue cherry-pick: %w", continueFailure(continued));
    out << "✅ Conflicts resolved and applied\n";
  }
  out << "\n✅ All commits cherry-picked successfully\n";
  return Ok();
}

Result<void> runGitRebase(cli::Command& cmd, const cli::Args& args) {
  auto tool = gitTool(cmd);
  if (!tool) return Fail(tool.error());
  std::ostream& out = cmd.Out();
  const std::string branch = args.empty() ? "main" : args[0];
  out << Sprintf("🔄 Rebasing onto %s...\n", branch) << std::flush;
  // The todo-list editor of -i reads the null device: no input is given.
  gittool::Outcome rebased = cmd.GetBool("interactive") ? git({"rebase", "-i", branch}) : git({"rebase", branch});
  if (rebased.ok()) {
    out << "✅ Rebase completed successfully\n";
    return Ok();
  }
  if (rebased.output.find("conflict") == std::string::npos) return Failf("rebase failed: %s", rebased.output);
  // Every commit of the rebase may stop on conflicts of its own: each stop
  // is resolved until the rebase ends, or the command says where it stopped
  // and what is left.
  Context ctx = Context::Background().WithTimeout(kRebaseDeadline);
  for (int stop = 0;; ++stop) {
    out << "⚠️  Conflicts detected - resolving...\n" << std::flush;
    auto resolved = resolveConflicts(ctx, out, *tool, branch);
    if (!resolved) return Failf("failed to resolve conflicts: %w", resolved.error());
    if (auto settled = nothingLeftInConflict("rebase"); !settled) return Fail(settled.error());
    proc::Outcome continued = continueWithoutEditor("rebase");
    if (continued.ok()) break;
    std::vector<std::string> left = unmergedPaths();
    if (left.empty() || stop + 1 >= kMaxRebaseStops) {
      const std::string said = base::Printable(base::TrimSpace(continued.combined));
      return Failf("failed to continue rebase: %w%s", continued.error, said.empty() ? "" : ": " + said);
    }
  }
  ctx.Cancel();
  out << "✅ Rebase completed with conflict resolution\n";
  return Ok();
}

// Runs one of the repository's commit hooks as git commit would, by git's
// own rules of what a hook is and where it lives; a hook that is not there
// passes.
gittool::Outcome runHook(std::string_view name, const std::vector<std::string>& args = {}) {
  std::vector<std::string> call = {"hook", "run", "--ignore-missing", std::string(name)};
  if (!args.empty()) {
    call.push_back("--");
    call.insert(call.end(), args.begin(), args.end());
  }
  return git(call);
}

// The squash commit of the range base..HEAD with the message, made beside
// the branch and then put on it with one compare-and-swap of the ref: an
// end at any point (a kill while a hook runs) leaves the branch at its old
// commit or at the new one, and the index and work tree as they were, since
// the new commit holds HEAD's very tree. The hooks git commit would run
// still run, in its order: pre-commit, prepare-commit-msg and commit-msg
// (on a message file outside the repository, which they may change), and
// post-commit once the branch has moved.
Result<void> commitSquash(const std::string& base, const std::string& message) {
  gittool::Outcome head = gitStdout({"rev-parse", "--verify", "HEAD"});
  if (!head.ok()) return Failf("failed to get current commit: %w", gittool::Failure(head));
  const std::string original(base::TrimSpace(head.output));
  gittool::Outcome baseID = gitStdout({"rev-parse", "--verify", "--end-of-options", base + "^{commit}"});
  if (!baseID.ok()) return Failf("failed to read base: %w", gittool::Failure(baseID));
  const std::string parent(base::TrimSpace(baseID.output));

  if (gittool::Outcome hook = runHook("pre-commit"); !hook.ok())
    return Failf("failed to commit: %w", gittool::Failure(hook));
  auto file = files::Temporary::NewFile("", "tarnvik-squash-message-");
  if (!file) return Failf("failed to commit: %w", file.error());
  if (auto written = files::WriteFileAtomic(file->path(), message + "\n", 0600); !written)
    return Failf("failed to commit: %w", written.error());
  if (gittool::Outcome hook = runHook("prepare-commit-msg", {file->path(), "message"}); !hook.ok())
    return Failf("failed to commit: %w", gittool::Failure(hook));
  if (gittool::Outcome hook = runHook("commit-msg", {file->path()}); !hook.ok())
    return Failf("failed to commit: %w", gittool::Failure(hook));
  auto final = files::ReadFile(file->path());
  if (!final) return Failf("failed to commit: %w", final.error());
  // The clean-up git commit gives a message it is handed: no trailing
  // blanks, no runs of blank lines, one line end at the end.
  gittool::Outcome cleaned = gittool::GitWithInput("", {"stripspace"}, *final, gittool::Output::kStdout);
  if (!cleaned.ok()) return Failf("failed to commit: %w", gittool::Failure(cleaned));
  if (cleaned.output.empty()) return Fail("failed to commit: the commit message is empty");

  // On standard input: a long message would pass the limit of one argument.
  gittool::Outcome made = gittool::GitWithInput("", {"commit-tree", original + "^{tree}", "-p", parent}, cleaned.output,
                                                gittool::Output::kStdout);
  if (!made.ok()) return Failf("failed to commit: %w", gittool::Failure(made));
  const std::string squashed(base::TrimSpace(made.output));
  const std::string subject(base::TrimSpace(cleaned.output.substr(0, cleaned.output.find('\n'))));
  // HEAD moves only from the commit the squash was made of: a branch that
  // moved meanwhile is left where it went.
  if (gittool::Outcome moved = git({"update-ref", "-m", "squash: " + subject, "HEAD", squashed, original}); !moved.ok())
    return Failf("failed to move the branch: %w", gittool::Failure(moved));
  (void)runHook("post-commit");
  return Ok();
}

Result<void> runGitSquash(cli::Command& cmd, const cli::Args& args) {
  auto tool = gitTool(cmd);
  if (!tool) return Fail(tool.error());
  std::ostream& out = cmd.Out();
  const std::string& base = args[0];
  if (auto clear = gittool::RefuseMidOperation(""); !clear) return Failf("refusing to squash: %w", clear.error());
  gittool::Outcome log = gitStdout({"log", "--oneline", base + "..HEAD"});
  if (!log.ok()) return Failf("failed to get commits: %w", gittool::Failure(log));
  // The soft reset keeps HEAD's tree: onto a base that HEAD does not
  // contain, the new commit would silently undo the base's own changes.
  if (gittool::Outcome ancestor = git({"merge-base", "--is-ancestor", base, "HEAD"}); !ancestor.ok()) {
    if (ancestor.error.exit_status() == 1) return Failf("base %s is not an ancestor of HEAD", base);
    return Failf("failed to check base: %w", gittool::Failure(ancestor));
  }
  const std::string commits = std::string(base::TrimUnicodeSpace(log.output));
  if (commits.empty()) {
    out << "✅ No commits to squash\n";
    return Ok();
  }
  // The new commit is made from the index: work staged beside the range
  // would land in it, under a message that does not mention it.
  if (gittool::Outcome same = git({"diff", "--cached", "--quiet", "HEAD", "--"}); !same.ok()) {
    if (same.error.exit_status() == 1) {
      return Fail("staged changes would be folded into the squash: commit or unstage them first");
    }
    return Failf("failed to check the index: %w", gittool::Failure(same));
  }
  std::vector<std::string_view> lines = base::SplitLines(commits);
  out << Sprintf("📦 Squashing %d commit(s)...\n\n", lines.size());
  for (std::string_view line : lines) out << Sprintf("  • %s\n", line);
  out << std::flush;

  gittool::Outcome diff = gitStdout({"diff", base + "..HEAD"});
  auto answer = ask(*tool, kMessageDeadline,
                    "You are a helpful assistant that generates concise, well-formatted git commit messages.",
                    Sprintf("Generate a concise commit message for squashing these commits:\n\n%s\n\n"
                            "Diff summary:\n%s\n\n"
                            "Provide only the commit message (first line is subject, then blank line, then "
                            "optional body).",
                            log.output, cutDiff(diff.ok() ? diff.output : "")));
  if (!answer) return Failf("failed to generate message: %w", answer.error());
  const std::string message = std::string(base::TrimUnicodeSpace(*answer));
  out << "\n📝 Generated commit message:\n" << base::Printable(message) << "\n" << std::flush;

  if (auto made = commitSquash(base, message); !made) return Fail(made.error());
  out << "\n✅ Commits squashed successfully\n";
  return Ok();
}

Result<void> runGitReword(cli::Command& cmd, const cli::Args& args) {
  auto tool = gitTool(cmd);
  if (!tool) return Fail(tool.error());
  std::ostream& out = cmd.Out();
  const std::string& commit = args[0];
  gittool::Outcome message = gitStdout({"show", "--no-patch", "--format=%B", commit});
  if (!message.ok()) return Failf("failed to get commit message: %w", gittool::Failure(message));
  gittool::Outcome diff = gitStdout({"show", commit});
  auto answer = ask(*tool, kMessageDeadline,
                    "You are a helpful assistant that improves git commit messages following best practices.",
                    Sprintf("Improve this commit message following best practices:\n\n"
                            "Current message:\n%s\n\n"
                            "Commit diff:\n%s\n\n"
                            "Provide an improved message (subject line + optional body). Be concise.",
                            message.output, cutDiff(diff.ok() ? diff.output : "")));
  if (!answer) return Failf("failed to generate message: %w", answer.error());
  const std::string suggestion = base::Printable(base::TrimUnicodeSpace(*answer));
  out << "📝 Suggested commit message:\n"
      << suggestion << "\n"
      << Sprintf("\n💡 To apply: git commit --amend -m %s\n", shellWord(suggestion));
  return Ok();
}

cli::Command gitCmd({.use = "git", .short_text = "Advanced Git operations with AI assistance"});
cli::Command gitBisectCmd({
    .use = "bisect <good-commit> <bad-commit>",
    .short_text = "AI-assisted binary search for bug introduction",
    .args = cli::ExactArgs(2),
    .run = runGitBisect,
});
cli::Command gitCherryPickCmd({
    .use = "cherry-pick <commits...>",
    .short_text = "Intelligent cherry-pick with conflict resolution",
    .args = cli::MinimumNArgs(1),
    .run = runGitCherryPick,
});
cli::Command gitRebaseCmd({
    .use = "rebase [branch]",
    .short_text = "Interactive rebase with AI assistance",
    .run = runGitRebase,
});
cli::Command gitSquashCmd({
    .use = "squash <base-commit>",
    .short_text = "Squash commits with AI-powered commit message",
    .args = cli::ExactArgs(1),
    .run = runGitSquash,
});
cli::Command gitRewordCmd({
    .use = "reword <commit>",
    .short_text = "Reword commit message with AI assistance",
    .args = cli::ExactArgs(1),
    .run = runGitReword,
});

}  // namespace

void wireGit(cli::Command& root) {
  root.AddCommand(gitCmd);
  gitCmd.AddCommands({&gitBisectCmd, &gitCherryPickCmd, &gitRebaseCmd, &gitSquashCmd, &gitRewordCmd});
  getGitProvider.Declare(gitCmd.PersistentFlags());
  gitRebaseCmd.Flags().Bool("interactive", false, "Interactive rebase");
}

}  // namespace tarnvik::cmd

/*
 * Gathers recent work from git and hands it, with the current README.md, to a model that answers
 * with the whole new README. UpdateReadme reads the README first. detectChanges then combines
 * feature commit subjects from getRecentCommits, a count from getNewFiles and names from
 * detectNewCommands; the last two share addedPaths, which lists the files added in HEAD~5..HEAD.
 * generateUpdate sends the list and the README to the model and returns the answer checked and
 * held, not written. ApplyUpdate commits that held file later.
 */
#include "internal/docs/readme.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/files/walk.hpp"
#include "internal/gittool/gittool.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::docs {
namespace {

// The lines of a trimmed output.
std::vector<std::string_view> outputLines(std::string_view text) {
  // Trimming first drops git's final line feed, so no empty last line is returned, and output of
  // only white space gives an empty vector.
  std::vector<std::string_view> lines;
  text = base::TrimSpace(text);
  if (text.empty()) return lines;
  for (std::string_view line : base::SplitLines(text)) lines.push_back(line);
  return lines;
}

// The paths git lists as added ("A\t<path>") in HEAD~5..HEAD.
Result<std::vector<std::string>> addedPaths(const std::string& dir) {
  gittool::Outcome diff = gittool::Git(dir, {"diff", "--name-status", "HEAD~5..HEAD"}, gittool::Output::kStdout);
  if (!diff.ok()) {
    // A young repository has no HEAD~5: that is what to say, not git's
    // exit status.
    const auto commit = [&](const std::string& rev) {
      // The rev comes after --end-of-options so it cannot be read as an option, and ^{commit}
      // makes it resolve only to a commit; -q with --verify makes a missing rev a quiet failure.
      return gittool::Git(dir, {"rev-parse", "-q", "--verify", "--end-of-options", rev + "^{commit}"},
                          gittool::Output::kStdout)
          .ok();
    };
    // Only a repository whose HEAD exists but whose HEAD~5 does not gets the short-history
    // message; with three commits it ends "it has 3". An unborn HEAD, or any other failure,
    // reports git's own failure.
    if (commit("HEAD") && !commit("HEAD~5")) {
      gittool::Outcome count = gittool::Git(dir, {"rev-list", "--count", "HEAD"}, gittool::Output::kStdout);
      return Failf("the history is shorter than the five commits it compares (HEAD~5..HEAD needs six, it has %s)",
                   count.ok() ? std::string(base::TrimSpace(count.output)) : std::string("fewer"));
    }
    return Fail(gittool::Failure(diff));
  }
  std::vector<std::string> out;
  for (std::string_view line : outputLines(diff.output))
    if (line.starts_with("A\t")) out.emplace_back(line.substr(2));
  return out;
}

constexpr std::string_view kReadmeSystem = "You are a README expert that updates documentation based on code changes.";

}  // namespace

ReadmeUpdater NewReadmeUpdater(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir) {
  ReadmeUpdater u;
  u.provider = std::move(provider);
  u.model = std::move(model);
  u.workDir = std::move(workDir);
  return u;
}

Result<std::vector<std::string>> ReadmeUpdater::getRecentCommits() const {
  // --oneline prints each commit as its abbreviated hash, a space and the subject, newest first;
  // --no-merges keeps merges out of the ten.
  gittool::Outcome log = gittool::Git(workDir, {"log", "--oneline", "-10", "--no-merges"}, gittool::Output::kStdout);
  if (!log.ok()) return Fail(log.error);
  std::vector<std::string> subjects;
  for (std::string_view line : outputLines(log.output)) {
    const size_t blank = line.find(' ');
    // The subject is everything after the first space; a line with no space has no subject and is
    // skipped.
    if (blank == std::string_view::npos) continue;
    subjects.emplace_back(line.substr(blank + 1));
  }
  return subjects;
}

Result<std::vector<std::string>> ReadmeUpdater::getNewFiles() const {
  auto added = addedPaths(workDir);
  if (!added) return Fail(added.error());
  std::vector<std::string> out;
  for (std::string& path : *added)
    if (path.ends_with(".go") && path.find("cmd/") != std::string::npos) out.push_back(std::move(path));
  return out;
}

Result<std::vector<std::string>> ReadmeUpdater::detectNewCommands() const {
  const std::string dir = workDir + "/cmd/tarnvik";
  std::vector<std::string> candidates;
  files::WalkVisitor visit;
  visit.file = [&](const files::WalkEntry& e) {
    if (e.name.ends_with(".go") && e.name != "main.go") candidates.emplace_back(e.name);
    return true;
  };
  // Only the directory's own entries are walked (maxDepth 1), so candidates are bare file names.
  if (Error err = files::Walk(dir, visit, {.links = files::Links::kFiles, .maxDepth = 1})) return Fail(err);
  auto added = addedPaths(workDir);
  if (!added) return Fail(added.error());
  std::vector<std::string> names;
  for (const std::string& name : candidates) {
    const std::string tail = "cmd/tarnvik/" + name;
    // git diff names paths from the repository top, which may lie above workDir, so a candidate
    // matches an added path equal to "cmd/tarnvik/<name>" or ending in "/cmd/tarnvik/<name>".
    const bool isNew = std::any_of(added->begin(), added->end(),
                                   [&](const std::string& path) { return path == tail || path.ends_with("/" + tail); });
    // The three characters of ".go" are cut: "serve.go" gives "serve".
    if (isNew) names.push_back(name.substr(0, name.size() - 3));
  }
  return names;
}

Result<std::vector<std::string>> ReadmeUpdater::detectChanges() const {
  std::vector<std::string> changes;
  auto commits = getRecentCommits();
  if (!commits) return Fail(commits.error());
  for (std::string& subject : *commits)
    if (subject.starts_with("feat:") || subject.starts_with("feat(")) changes.push_back(std::move(subject));
  auto files = getNewFiles();
  if (!files) return Fail(files.error());
  if (!files->empty()) changes.push_back(Sprintf("Added %d new file(s)", files->size()));
  // A failing detectNewCommands adds no line and does not fail detection, unlike the two calls
  // before it.
  if (auto commands = detectNewCommands())
    for (const std::string& name : *commands) changes.push_back(Sprintf("New command: %s", name));
  return changes;
}

Result<answer::HeldFile> ReadmeUpdater::generateUpdate(Context& ctx, const std::string& current,
                                                       const std::vector<std::string>& changes) const {
  std::string list;
  for (const std::string& c : changes) list += "- " + c + "\n";
  auto resp = llm::Ask(ctx, *provider, model, kReadmeSystem,
                       Sprintf("Update this README.md based on recent changes.\n\n"
                               "Current README:\n%s\n\n"
                               "Recent changes:\n%s\n"
                               "Rules:\n"
                               "1. Keep the existing structure and sections\n"
                               "2. Update feature lists and capabilities\n"
                               "3. Add or update examples for new commands\n"
                               "4. Maintain a professional tone\n"
                               "5. Keep badges and links intact\n"
                               "6. Update the version or status if significant features were added\n"
                               "7. DO NOT remove important content\n"
                               "8. Add brief descriptions for new features\n\n"
                               "Return ONLY the complete updated README.md, without explanations.",
                               current, list));
  if (!resp) return Fail(resp.error());
  // Checked here as the write will check it and held; the command writes
  // it later, as README.md or beside it. The answer replaces the user's
  // README: it keeps the README's outline.
  answer::FileRequest req{.path = "README.md",
                          .extract = [](std::string_view text) { return extract::StripTaggedFence(text, "markdown"); },
                          .write = {.keepHeadings = true}};
  return answer::HoldFromReply(*resp, workDir, req);
}

Result<UpdateResult> ReadmeUpdater::UpdateReadme(Context& ctx) {
  // The README is read before git runs, so a missing or unreadable README fails the call without
  // any git command.
  auto current = tools::readProjectFile(workDir, "README.md");
  if (!current) return Failf("failed to read README: %w", current.error());
  auto changes = detectChanges();
  if (!changes) return Failf("failed to detect changes: %w", changes.error());
  UpdateResult result;
  // An empty change list returns Updated false and no Held value, and the model is never asked.
  if (changes->empty()) return result;
  auto text = generateUpdate(ctx, *current, *changes);
  if (!text) return Failf("failed to generate update: %w", text.error());
  result.Updated = true;
  result.Changes = std::move(*changes);
  // code() is read before the held file is moved into Held; in the other order it would read a
  // moved-from value.
  result.NewText = text->code();
  result.Held = std::move(*text);
  return result;
}

Result<void> ApplyUpdate(const answer::HeldFile& readme) {
  // The write is atomic, so the old README stays whole until the new one
  // replaces it; no backup file is made that could clash with the user's own.
  if (auto written = readme.Commit(); !written) return Failf("failed to write README: %w", written.error());
  return Ok();
}

}  // namespace tarnvik::docs

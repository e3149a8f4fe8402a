#include "internal/gittool/state.hpp"

#include <sys/stat.h>

#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/gittool/gittool.hpp"

namespace tarnvik::gittool {
namespace {

// The operations git records by a file or folder in its directory, and
// how a message names each.
struct Marker {
  std::string_view name;
  std::string_view what;
};
constexpr Marker kMarkers[] = {
    {"MERGE_HEAD", "a merge"},    {"CHERRY_PICK_HEAD", "a cherry-pick"},        {"REVERT_HEAD", "a revert"},
    {"rebase-merge", "a rebase"}, {"rebase-apply", "a rebase or patch series"},
};

// The most unmerged paths a refusal names one by one.
constexpr size_t kNamedPaths = 5;

bool exists(std::string_view dir, const std::string& path) {
  std::string full = path;
  if (!path.starts_with('/') && !dir.empty()) full = std::string(dir) + "/" + path;
  struct stat st {};
  return ::lstat(full.c_str(), &st) == 0;
}

}  // namespace

Result<void> RefuseMidOperation(std::string_view dir) {
  std::vector<std::string> found;
  std::vector<std::string> args = {"rev-parse"};
  for (const Marker& m : kMarkers) args.insert(args.end(), {"--git-path", std::string(m.name)});
  Outcome paths = Git(dir, args, Output::kStdout);
  if (!paths.ok()) return Ok();
  // One path a line, in the order asked; a git directory whose name holds
  // a line feed gives more lines, and then no marker is trusted to a line.
  std::string_view text = paths.output;
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::vector<std::string_view> lines = base::SplitLines(text);
  if (lines.size() == std::size(kMarkers)) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (exists(dir, std::string(lines[i])))
        found.push_back(Sprintf("%s is in progress (%s exists)", kMarkers[i].what, kMarkers[i].name));
  }
  // ":/" and --full-name: every unmerged path of the work tree, named from
  // its top, also when dir is a subdirectory.
  Outcome unmerged = Git(dir, {"ls-files", "-u", "-z", "--full-name", "--", ":/"}, Output::kStdout);
  if (unmerged.ok()) {
    const std::vector<UnmergedEntry> entries = ParseUnmergedZ(unmerged.output);
    if (!entries.empty()) {
      std::vector<std::string> names;
      for (size_t i = 0; i < entries.size() && i < kNamedPaths; ++i) names.push_back(QuotePath(entries[i].path));
      std::string list = base::Join(names, ", ");
      if (entries.size() > kNamedPaths) list += Sprintf(" and %d more", entries.size() - kNamedPaths);
      found.push_back("the index holds unmerged paths: " + list);
    }
  }
  if (found.empty()) return Ok();
  return Failf("%s (finish it or abort it first)", base::Join(found, "; "));
}

StartPoint DefaultStartPoint(std::string_view dir) {
  Outcome origin = Git(dir, {"symbolic-ref", "-q", "--short", "refs/remotes/origin/HEAD"}, Output::kStdout);
  const std::string named(base::TrimSpace(origin.output));
  // origin/HEAD may name a branch that was never fetched or is gone.
  if (origin.ok() && !named.empty() &&
      Git(dir, {"rev-parse", "-q", "--verify", "--end-of-options", named + "^{commit}"}, Output::kStdout).ok())
    return {named, "origin's default branch"};
  Outcome current = Git(dir, {"symbolic-ref", "-q", "--short", "HEAD"}, Output::kStdout);
  const std::string branch(base::TrimSpace(current.output));
  if (current.ok() && !branch.empty()) return {branch, "the current branch"};
  return {"HEAD", "the checked-out commit"};
}

}  // namespace tarnvik::gittool

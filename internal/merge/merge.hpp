// Merge conflicts resolved with a model: the conflicted files of the
// repository that the working directory lies in are sent whole to the model,
// and each answer that holds no conflict marker is written back and staged.
// Conflicts that are not text with markers (a side deleted, links,
// submodules, renames, binary content) are left for the user.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/answer/answer.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::gittool {
struct UnmergedEntry;
}

namespace tarnvik::merge {

struct ConflictFile {
  std::string Path;      // relative to the top of the work tree, as git stores it
  std::string Content;   // as read, conflict markers included
  std::string Resolved;  // the proposed resolution
  // Not empty when the conflict is not one a model can merge as text: what
  // it is ("deleted by them", "symbolic link", "submodule", "rename
  // conflict", "file/directory conflict", "binary", "one side's version, no
  // markers", "mode conflict: 100644 and 100755"). Nothing was read
  // or asked, and the path stays unmerged with all its stages.
  std::string Decision;
  // For a Go file, both sides' versions (ours, theirs) when git has them:
  // a resolution keeps every declaration the two have in common.
  std::vector<std::string> Sides = {};
  // The model's resolution as the door checked it, held for its path: what
  // ApplyResolution writes. Resolved is its text; a file without one (no
  // request made, or an answer the door refused) is checked at the write.
  std::optional<answer::HeldFile> Held = {};
};

// What ResolveAll got done: the files resolved before a failure as well.
struct Resolution {
  std::vector<ConflictFile> files;
  Error error;
};

// Whether text holds a conflict marker line as git writes them: a line that
// begins with "<<<<<<< ", "|||||||" or ">>>>>>> ", or is "=======" alone. A
// longer run of "=" (a heading underline) is no marker.
bool HasConflictMarkers(std::string_view text);
// Whether text holds the opening marker line of a conflict ("<<<<<<< ").
bool OpensConflict(std::string_view text);

// Runs git at the top of the work tree that the working directory lies in,
// and reads and writes the files by the paths git gives from there.
class Resolver {
 public:
  Resolver(std::shared_ptr<llm::Provider> provider, std::string model)
      : provider_(std::move(provider)), model_(std::move(model)) {}

  // Every unmerged path of the index (`git ls-files -u`), in git's order.
  Result<std::vector<std::string>> DetectConflicts() const;

  // ResolveFile for every conflicted path, in order, stopping at the first
  // failure ("failed to resolve %s: %w"). Writes nothing.
  Resolution ResolveAll(Context& ctx) const;

  // Looks at the path's stages and asks the model to merge a text conflict,
  // under a deadline of 180 seconds derived from ctx. A file without
  // markers comes back as its own resolution when it differs from both
  // sides (resolved by hand), with no request; any other shape comes back
  // with its Decision, unread.
  Result<ConflictFile> ResolveFile(Context& ctx, const std::string& path) const;

  // "<path>: needs a decision by hand (<kind>)" for a file with a Decision;
  // "conflict markers still present in resolution" when the resolution holds
  // a marker line, else "resolved content is empty" when it is empty.
  static Error ValidateResolution(const ConflictFile& file);

  // Writes the resolution over the file (0644 when new) and stages it: the
  // held answer when there is one, else Resolved, checked as the door checks.
  static Result<void> ApplyResolution(const ConflictFile& file);

 private:
  // "rebase in progress", "merge in progress" or "unknown conflict type",
  // read from `git status`.
  Result<std::string> getConflictBranches(const std::string& top) const;
  // ResolveFile with the work tree's top and the path's stages found (entry
  // is null for a path the index holds no stages of).
  Result<ConflictFile> resolveEntry(Context& ctx, const std::string& top, const std::string& path,
                                    const gittool::UnmergedEntry* entry) const;
  std::string buildPrompt(std::string_view path, std::string_view description, std::string_view content) const;
  std::string cleanResponse(std::string_view answer) const;

  std::shared_ptr<llm::Provider> provider_;
  std::string model_;
};

inline Resolver NewResolver(std::shared_ptr<llm::Provider> provider, std::string model) {
  return Resolver(std::move(provider), std::move(model));
}

}  // namespace tarnvik::merge

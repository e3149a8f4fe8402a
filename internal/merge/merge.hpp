// Merge conflicts resolved with a model: the conflicted files of the
// repository in the process's working directory are sent whole to the model,
// and each answer that holds no conflict marker is written back and staged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::merge {

struct ConflictFile {
  std::string Path;      // as `git status --porcelain -z` gives it
  std::string Content;   // as read, conflict markers included
  std::string Resolved;  // the proposed resolution
  // git could not merge it as text (a binary stage): nothing was read or
  // asked, and the file is left for the user.
  bool Binary = false;
};

// What ResolveAll got done: the files resolved before a failure as well.
struct Resolution {
  std::vector<ConflictFile> files;
  Error error;
};

// Runs git in the process's working directory and opens files by the paths
// git prints; it holds no directory of its own.
class Resolver {
 public:
  Resolver(std::shared_ptr<llm::Provider> provider, std::string model)
      : provider_(std::move(provider)), model_(std::move(model)) {}

  // The paths git reports as modified, added or deleted on both sides
  // ("UU ", "AA ", "DD "), in git's order. The one-sided states are left out.
  Result<std::vector<std::string>> DetectConflicts() const;

  // ResolveFile for every conflicted path, in order, stopping at the first
  // failure ("failed to resolve %s: %w"). Writes nothing.
  Resolution ResolveAll(Context& ctx) const;

  // Reads the file and asks the model to merge it, under a deadline of 180
  // seconds derived from ctx. A file without "<<<<<<<" comes back as its own
  // resolution, and no request is made; a binary conflict comes back marked
  // Binary, unread.
  Result<ConflictFile> ResolveFile(Context& ctx, const std::string& path) const;

  // "<path>: binary conflict, resolve it by hand" for a binary conflict;
  // "conflict markers still present in resolution" when the resolution holds
  // any marker text anywhere, else "resolved content is empty" when it is
  // empty.
  static Error ValidateResolution(const ConflictFile& file);

  // Writes the resolution over the file (0644 when new) and stages it.
  static Result<void> ApplyResolution(const ConflictFile& file);

 private:
  // "rebase in progress", "merge in progress" or "unknown conflict type",
  // read from `git status`.
  Result<std::string> getConflictBranches() const;
  std::string buildPrompt(std::string_view path, std::string_view description, std::string_view content) const;
  std::string cleanResponse(std::string_view answer) const;

  std::shared_ptr<llm::Provider> provider_;
  std::string model_;
};

inline Resolver NewResolver(std::shared_ptr<llm::Provider> provider, std::string model) {
  return Resolver(std::move(provider), std::move(model));
}

}  // namespace tarnvik::merge

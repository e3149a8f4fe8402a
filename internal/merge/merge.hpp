// Merge conflicts resolved with a model, for `merge resolve` and for the
// stops of a cherry-pick or rebase: the conflicted files of the repository
// that the working directory lies in are sent whole to the model, and each
// answer that holds no conflict marker and changes nothing outside the
// conflicts is written back and staged.
// Conflicts that are not text with markers (a side deleted, links,
// submodules, renames, binary content) are left for the user.
#pragma once

#include <chrono>
#include <functional>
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

// What became of one conflicted path in ResolveAndStage.
struct Settled {
  ConflictFile file;
  enum class State {
    kStaged,    // written and staged
    kDecision,  // not text with markers: named, unread, left unmerged
    kRefused,   // ValidateResolution's error: left as it was, in conflict
    kFailed,    // ApplyResolution's error: in conflict (written, when staging failed)
  } state;
  Error error = {};
};

// Every conflicted path, in git's order; error set when a request failed or
// a reply was cut (ResolveAll's error), and then nothing was written.
struct Settlement {
  std::vector<Settled> files;
  Error error;
};

// Whether text holds a conflict marker line as git writes them: a line that
// begins with "<<<<<<< ", "|||||||" or ">>>>>>> ", or is "=======" alone. A
// longer run of "=" (a heading underline) is no marker.
bool HasConflictMarkers(std::string_view text);
// Whether text holds the opening marker line of a conflict ("<<<<<<< ").
bool OpensConflict(std::string_view text);

// Whether a resolution changes only the conflicts of content: every line
// outside them (from a "<<<<<<< " line to the ">>>>>>> " line that closes
// it) stays, in order and byte for byte, and what stands between two runs
// of such lines is the resolution of the conflict that parted them. Else
// "resolution changes the file outside its conflicts: line <n> is not kept
// as it was", n counting in content. A final line feed is no line of its
// own, so the one the writer adds changes nothing; content without a
// conflict (a file resolved by hand, its own resolution) binds nothing.
Result<void> KeepsOutsideConflicts(std::string_view content, std::string_view resolved);

// How a command asks for a resolution: what it sends, how it cuts the
// answer, its deadline and its progress. The default is `merge resolve`'s.
struct Prompt {
  std::string system = "You are a helpful assistant that resolves Git merge conflicts intelligently.";
  // The user prompt for a path and its content with markers; the
  // resolver's own, which describes the conflict from `git status`, when
  // empty.
  std::function<std::string(std::string_view path, std::string_view content)> user = {};
  // What is cut from the answer as the file's text; the resolver's own
  // (every listed fence opener in turn, then trimmed) when empty.
  std::function<std::string(std::string_view answer)> cut = {};
  // Each request's deadline, derived from the caller's context; zero for
  // the caller's alone.
  std::chrono::seconds deadline{180};
  // The phrase a failed request is wrapped in; the request's own error
  // when empty.
  std::string failed_request = "LLM resolution failed";
  // Told each path just before its request is sent.
  std::function<void(const std::string& path)> asking = {};
};

// Runs git at the top of the work tree that the working directory lies in,
// and reads and writes the files by the paths git gives from there.
class Resolver {
 public:
  Resolver(std::shared_ptr<llm::Provider> provider, std::string model, Prompt prompt = {})
      : provider_(std::move(provider)), model_(std::move(model)), prompt_(std::move(prompt)) {}

  // Every unmerged path of the index (`git ls-files -u`), in git's order.
  Result<std::vector<std::string>> DetectConflicts() const;

  // ResolveFile for every conflicted path, in order, stopping at the first
  // failure ("failed to resolve %s: %w"). Writes nothing.
  Resolution ResolveAll(Context& ctx) const;

  // The conflict loop of every command that resolves conflicts. Every
  // request is made first (ResolveAll), so a failed one or a cut reply
  // leaves the work tree as it was; then each file in turn is checked
  // (ValidateResolution: no marker, not empty, nothing changed outside its
  // conflicts) and written and staged, or left in conflict, the others
  // going on. A file whose markers the user removed is staged as it stands:
  // it is the user's resolution, git's rerere's, no model's.
  Settlement ResolveAndStage(Context& ctx) const;

  // Looks at the path's stages and asks the model to merge a text conflict,
  // under the prompt's deadline derived from ctx. A file without
  // markers comes back as its own resolution when it differs from both
  // sides (resolved by hand), with no request; any other shape comes back
  // with its Decision, unread.
  Result<ConflictFile> ResolveFile(Context& ctx, const std::string& path) const;

  // "<path>: needs a decision by hand (<kind>)" for a file with a Decision;
  // "conflict markers still present in resolution" when the resolution holds
  // a marker line, else "resolved content is empty" when it is empty, else
  // KeepsOutsideConflicts' error for the text the write would make.
  static Error ValidateResolution(const ConflictFile& file);

  // Writes the resolution over the file (0644 when new) and stages it: the
  // held answer when there is one, else Resolved, checked as the door checks
  // and by KeepsOutsideConflicts.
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
  // The prompt's user prompt, else buildPrompt with the conflict described.
  std::string userPrompt(const std::string& top, std::string_view path, std::string_view content) const;
  std::string cleanResponse(std::string_view answer) const;

  std::shared_ptr<llm::Provider> provider_;
  std::string model_;
  Prompt prompt_;
};

inline Resolver NewResolver(std::shared_ptr<llm::Provider> provider, std::string model, Prompt prompt = {}) {
  return Resolver(std::move(provider), std::move(model), std::move(prompt));
}

}  // namespace tarnvik::merge

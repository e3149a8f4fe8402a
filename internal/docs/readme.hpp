// README.md brought up to date with recent work: feature commits, Go files
// added under cmd/ and new command files, handed with the current text to a
// model that answers the whole new README.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/answer/answer.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::docs {

struct UpdateResult {
  bool Updated = false;
  std::vector<std::string> Changes;
  std::string NewText;
  // NewText as the door checked it for README.md, held: what ApplyUpdate
  // writes. Set when Updated.
  std::optional<answer::HeldFile> Held = {};
  Error error;  // never set by the updater
};

class ReadmeUpdater {
 public:
  // Reads README.md first; no change found means no request.
  Result<UpdateResult> UpdateReadme(Context& ctx);

  Result<std::vector<std::string>> detectChanges() const;
  // Subjects of the last ten commits that are not merges, newest first.
  Result<std::vector<std::string>> getRecentCommits() const;
  // Go files under a cmd/ directory added in HEAD~5..HEAD.
  Result<std::vector<std::string>> getNewFiles() const;
  // Command files of cmd/tarnvik (main.go aside) added in HEAD~5..HEAD, as
  // names without ".go"; an error when the directory cannot be read.
  Result<std::vector<std::string>> detectNewCommands() const;
  // The model's new README, cut by the markdown fence rule and checked as
  // the write of README.md checks it (an empty one is "empty answer from the
  // model"), held for that write.
  Result<answer::HeldFile> generateUpdate(Context& ctx, const std::string& current,
                                          const std::vector<std::string>& changes) const;

  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string workDir;
};

ReadmeUpdater NewReadmeUpdater(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir);

// Replaces the README with the held text: whole and atomic, through a link
// that stays inside the project.
Result<void> ApplyUpdate(const answer::HeldFile& readme);

}  // namespace tarnvik::docs

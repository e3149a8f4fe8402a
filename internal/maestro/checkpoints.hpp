// Checkpoints of a project's files: after a verified plan step, a copy of
// every file the step changed, stored by content digest under
// <project>/.tarnvik/checkpoints/ckpt_<step>_<unix seconds>/ with a
// metadata.json that maps each path to its digest.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/timefmt.hpp"

namespace tarnvik::maestro {

// The content of a checkpoint's metadata.json.
struct Checkpoint {
  std::string ID{};  // the checkpoint's directory name
  base::TimePoint Timestamp{};
  int Step = 0;                                // 0-based plan step
  std::map<std::string, std::string> Files{};  // path as given -> SHA-256 hex of its content
  // The plan the step belongs to (its absolute path and the SHA-256 of its
  // text), so a resume of another plan does not take this step as done.
  // Empty in checkpoints saved without one.
  std::string Plan{};
  std::string PlanDigest{};
};

// A plan as checkpoints name it.
struct PlanID {
  std::string Path;    // absolute, cleaned
  std::string Digest;  // SHA-256 hex of the plan's text
};
PlanID IdentifyPlan(std::string_view path, std::string_view text);

struct CheckpointSystem {
  std::string RootDir;

  // Every read and write of the store and of the saved files goes beneath
  // the project (files::Root): a .tarnvik or checkpoints directory that is
  // a link out of the project is refused, and a saved path outside the
  // project or in a git directory is passed over as unreadable.
  //
  // Copies the readable files among paths into a new checkpoint for the step.
  // Paths that cannot be read are left out; a copy that cannot be written
  // fails the save. Copies keep their source's permission bits. The plan,
  // when given, is recorded.
  Result<Checkpoint> Save(int step, const std::vector<std::string>& paths, const PlanID* plan = nullptr) const;

  // The names of the entries under RootDir, sorted as text (so ckpt_9_...
  // sorts after ckpt_10_...). Fails with kNotFound when there is no store yet.
  Result<std::vector<std::string>> List() const;

  // Reads the metadata of one checkpoint.
  Result<Checkpoint> Load(std::string_view id) const;

  // Puts a checkpoint's copies back under the paths they were saved from.
  // Every copy is checked against its digest first: a damaged checkpoint
  // restores nothing.
  Result<void> Restore(std::string_view id) const;
};

// A store rooted at <projectDir>/.tarnvik/checkpoints; nothing is created yet.
CheckpointSystem NewCheckpointSystem(std::string_view projectDir);

}  // namespace tarnvik::maestro

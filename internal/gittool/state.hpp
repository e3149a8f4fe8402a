// What a repository is in the middle of, and where a new branch of it
// starts, as git itself records them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnvik::gittool {

// Fails, naming each, when the repository at dir (empty: the working
// directory) is in the middle of an operation that a commit or a checkout
// would conclude or break: an index that holds unmerged paths (`git
// ls-files -u`), or a MERGE_HEAD, CHERRY_PICK_HEAD, REVERT_HEAD, rebase-merge
// or rebase-apply where git keeps them (`git rev-parse --git-path`, so a
// linked work tree is asked about its own). Where git cannot say (no
// repository, no git), nothing is refused here: the operation's own git
// call reports that.
Result<void> RefuseMidOperation(std::string_view dir);

// Where a new branch starts: the branch origin's HEAD names
// (refs/remotes/origin/HEAD, as "origin/master"), else the checked-out
// branch, else the checked-out commit ("HEAD").
struct StartPoint {
  std::string ref;  // as git takes it: "origin/master", "trunk", "HEAD"
  std::string why;  // "origin's default branch", "the current branch", "the checked-out commit"
};
StartPoint DefaultStartPoint(std::string_view dir);

}  // namespace tarnvik::gittool

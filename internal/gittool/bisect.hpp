// The search of a started bisection: each commit git checks out is tested
// with `go test ./...` in the working directory and marked good or bad.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnvik::gittool {

// The commit git names as the first bad one, with the output of its failing
// test run (empty when git named it without a test here).
struct BisectVerdict {
  std::string commit;
  std::string testOutput;
};

// Marks commits up to git's verdict, given the output of `git bisect start`;
// a progress line per step goes to out. The bisection is left for the caller
// to reset.
Result<BisectVerdict> BisectSteps(std::ostream& out, std::string_view startOutput);

}  // namespace tarnvik::gittool

// git and gh as child processes: an argument vector, no shell, the caller's
// working directory and no time limit. Exit status 0 is success; any other
// status, or a program that cannot be started, is the call's failure, worded
// by the process runner ("exit status 128", `exec: "gh": executable file not
// found in $PATH`). The output comes back also on failure, since callers read
// the tools' messages ("already exists", "nothing to commit") and quote them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::gittool {

// Which output a call hands back.
enum class Output {
  kCombined,  // standard output and standard error in the order written
  kStdout,    // standard output alone; standard error goes to Outcome::errors
};

struct Outcome {
  std::string output;
  std::string errors;  // standard error with Output::kStdout, else empty
  Error error;         // empty on exit status 0

  bool ok() const { return !error; }
};

// Runs `git args...` in dir (empty: the process's working directory).
Outcome Git(std::string_view dir, const std::vector<std::string>& args, Output output = Output::kCombined);

// Runs `git args...` in dir with input fed to its standard input, for texts
// too long for an argument (a commit message given with "-F -").
Outcome GitWithInput(std::string_view dir, const std::vector<std::string>& args, std::string input,
                     Output output = Output::kCombined);

// Runs `gh args...` in dir (empty: the process's working directory).
Outcome Gh(std::string_view dir, const std::vector<std::string>& args, Output output = Output::kCombined);

// The call's failure with the first error line git printed after it
// ("exit status 128: fatal: ambiguous argument ..."): a line beginning
// "fatal:" or "error:", else the first line that is not blank. The exit
// status stays attached; the failure alone when git printed nothing, and an
// empty Error when the call succeeded.
Error Failure(const Outcome& outcome);

// One entry of `git status --porcelain -z`: the two status letters and the
// path, relative to the top of the work tree, exactly as stored (no quoting).
struct StatusEntry {
  std::string code;  // "UU", "AA", " M", "??", ...
  std::string path;
};

// The entries of `git status --porcelain -z` output, in git's order; the
// origin path that follows a rename or copy is skipped.
std::vector<StatusEntry> ParseStatusZ(std::string_view output);

// One path of `git ls-files -u -z`: the mode and object of each stage that
// the index holds for it (1 the common ancestor, 2 ours, 3 theirs); a stage
// that is missing has an empty mode.
struct UnmergedEntry {
  struct Stage {
    std::string mode;    // "100644", "100755", "120000" (a link), "160000" (a submodule)
    std::string object;  // the blob or commit id
  };
  std::string path;  // relative to the top of the work tree, as stored
  Stage stages[4];   // indexed by stage number; [0] stays empty

  bool has(int stage) const { return !stages[stage].mode.empty(); }
};

// The paths of `git ls-files -u -z` output (run at the top of the work tree),
// each once with all its stages, in git's order.
std::vector<UnmergedEntry> ParseUnmergedZ(std::string_view output);

// A name from the repository as it is printed inside a line: unchanged,
// unless it holds a control character; then quoted as the program quotes
// every value (Quote: "new\nline.txt", "\x1b" for ESC, \" and \\ for a
// quote and a backslash), so no name can start a line of its own or fake
// one of the program's.
std::string QuotePath(std::string_view name);

// The top of the work tree that dir (empty: the working directory) lies in,
// from `git rev-parse --show-toplevel`; its failure as Failure words it.
Result<std::string> TopLevel(std::string_view dir);

// Whether git is on the search path and dir lies inside a work tree
// (`git rev-parse --is-inside-work-tree` succeeds there).
bool InsideWorkTree(std::string_view dir);

}  // namespace tarnvik::gittool

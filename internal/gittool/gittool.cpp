/*
 * Runs git and gh as child processes and turns their output into the values the rest of the tool
 * reads. Git, GitWithInput and Gh all go through one runner that builds the argument vector, picks
 * merged or separate streams and copies the process runner's error into an Outcome. Failure then
 * extends that error with git's own first error line. The two parsers walk the NUL-separated
 * listings of `git status --porcelain -z` and `git ls-files -u -z`, and TopLevel and
 * InsideWorkTree are short rev-parse queries; no state is shared between calls.
 */
#include "internal/gittool/gittool.hpp"

#include <algorithm>
#include <optional>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::gittool {
namespace {

// The program becomes the first argument, ahead of the caller's args unchanged. The runner's error
// is copied whatever the exit status, so the tool's output survives a failed call.
Outcome run(std::string_view program, std::string_view dir, const std::vector<std::string>& args, Output output,
            std::optional<std::string> input = std::nullopt) {
  proc::Command cmd;
  // Left as nullopt by Git and Gh; only GitWithInput passes text for standard input.
  cmd.stdin_text = std::move(input);
  cmd.args.reserve(args.size() + 1);
  cmd.args.emplace_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = std::string(dir);
  cmd.merge_stderr = output == Output::kCombined;
  proc::Outcome done = proc::Run(cmd);
  Outcome out;
  // With kCombined, errors stays empty and everything lands in output; with kStdout the two
  // streams are kept apart.
  if (output == Output::kCombined) {
    out.output = std::move(done.combined);
  } else {
    out.output = std::move(done.stdout_text);
    out.errors = std::move(done.stderr_text);
  }
  out.error = std::move(done.error);
  return out;
}

}  // namespace

Outcome Git(std::string_view dir, const std::vector<std::string>& args, Output output) {
  return run("git", dir, args, output);
}

Outcome GitWithInput(std::string_view dir, const std::vector<std::string>& args, std::string input, Output output) {
  return run("git", dir, args, output, std::move(input));
}

Outcome Gh(std::string_view dir, const std::vector<std::string>& args, Output output) {
  return run("gh", dir, args, output);
}

Error Failure(const Outcome& outcome) {
  if (outcome.ok()) return Error();
  // With kStdout git's messages are in errors; with kCombined errors is empty, so the merged
  // output is searched.
  const std::string& text = outcome.errors.empty() ? outcome.output : outcome.errors;
  std::string_view first;
  // Example: "hint: x\nfatal: bad revision 'y'\n" with exit 128. The hint becomes the fallback,
  // then the fatal line replaces it and ends the loop, giving "exit status 128: fatal: bad
  // revision 'y'".
  for (std::string_view line : base::SplitLines(text)) {
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    if (line.starts_with("fatal:") || line.starts_with("error:")) {
      first = line;
      break;
    }
    if (first.empty()) first = line;
  }
  // Blank or empty output leaves the bare runner error, e.g. "exit status 1".
  if (first.empty()) return outcome.error;
  // The run's own error stays the cause, so its exit status can be asked.
  return Error(Sprintf("%s: %s", outcome.error.message(), first), outcome.error);
}

std::vector<StatusEntry> ParseStatusZ(std::string_view output) {
  std::vector<StatusEntry> entries;
  while (!output.empty()) {
    const size_t end = output.find('\0');
    std::string_view entry = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // A record needs two code letters, a space and at least one path byte; shorter ones, such as
    // an empty piece, are skipped.
    if (entry.size() < 4) continue;
    const std::string_view code = entry.substr(0, 2);
    entries.push_back({std::string(code), std::string(entry.substr(3))});
    // After a rename or copy in either column, git writes the origin path as its own record. That
    // record is consumed here so it is never read as an entry: "R  new\0old\0 M a\0" yields {"R ",
    // "new"} and {" M", "a"}.
    if (code.find_first_of("RC") != std::string_view::npos) {
      const size_t origin = output.find('\0');
      output = origin == std::string_view::npos ? std::string_view() : output.substr(origin + 1);
    }
  }
  return entries;
}

std::string QuotePath(std::string_view name) {
  const bool control = std::any_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // The cast keeps bytes of 0x80 and above, such as UTF-8 "é", from turning negative and
    // counting as below 0x20.
    return c < 0x20 || c == 0x7f;
  });
  return control ? Quote(name) : std::string(name);
}

std::vector<UnmergedEntry> ParseUnmergedZ(std::string_view output) {
  std::vector<UnmergedEntry> entries;
  while (!output.empty()) {
    // "<mode> <object> <stage>\t<path>\0"
    const size_t end = output.find('\0');
    const std::string_view entry = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const size_t tab = entry.find('\t');
    if (tab == std::string_view::npos || tab < 2) continue;
    const std::string_view head = entry.substr(0, tab);
    const size_t space = head.find(' ');
    const size_t last = head.rfind(' ');
    // Requires exactly two spaces and a one-character stage at the end of the head. "100644 abc 7"
    // passes this shape but is then rejected by the stage range.
    if (space == std::string_view::npos || last == space || head.size() != last + 2) continue;
    const int stage = head[last + 1] - '0';
    if (stage < 1 || stage > 3) continue;
    const std::string_view path = entry.substr(tab + 1);
    // git lists the stages of one path together, in stage order.
    if (entries.empty() || entries.back().path != path) entries.push_back({.path = std::string(path), .stages = {}});
    // "100644 <id> 2\ta.txt" stores {"100644", "<id>"} in stages[2].
    entries.back().stages[stage] = {std::string(head.substr(0, space)),
                                    std::string(head.substr(space + 1, last - space - 1))};
  }
  return entries;
}

Result<std::string> TopLevel(std::string_view dir) {
  Outcome top = Git(dir, {"rev-parse", "--show-toplevel"}, Output::kStdout);
  if (!top.ok()) return Fail(Failure(top));
  std::string path = std::move(top.output);
  // Only the line end git adds: a directory name may end in blanks.
  if (path.ends_with('\n')) path.pop_back();
  // Success with empty output is still treated as a failure.
  if (path.empty()) return Fail("not inside a work tree");
  return path;
}

bool InsideWorkTree(std::string_view dir) {
  // Without git on the search path, the answer is false and no process is started.
  if (!proc::LookPath("git")) return false;
  return Git(dir, {"rev-parse", "--is-inside-work-tree"}, Output::kStdout).ok();
}

}  // namespace tarnvik::gittool

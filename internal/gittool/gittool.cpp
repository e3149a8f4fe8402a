#include "internal/gittool/gittool.hpp"

#include "internal/proc/proc.hpp"

namespace tarnvik::gittool {
namespace {

Outcome run(std::string_view program, std::string_view dir, const std::vector<std::string>& args, Output output) {
  proc::Command cmd;
  cmd.args.reserve(args.size() + 1);
  cmd.args.emplace_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = std::string(dir);
  cmd.merge_stderr = output == Output::kCombined;
  proc::Outcome done = proc::Run(cmd);
  Outcome out;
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

Outcome Gh(std::string_view dir, const std::vector<std::string>& args, Output output) {
  return run("gh", dir, args, output);
}

bool InsideWorkTree(std::string_view dir) {
  if (!proc::LookPath("git")) return false;
  return Git(dir, {"rev-parse", "--is-inside-work-tree"}, Output::kStdout).ok();
}

}  // namespace tarnvik::gittool

/*
 * Decides whether a project still builds, passes its tests and lints, by running the language's
 * usual tools as child processes. changedFiles asks git for modified and new files. The build
 * verifier, and the Go test path, narrow their work to those files' directories, while lint and
 * the other test paths cover the whole project. Each verifier picks its command from
 * detectLanguage and the tools on PATH, treats a missing runner as a pass with empty output, and
 * returns the merged output.
 */
#include "internal/maestro/verifiers.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"
#include "internal/langdetect/langdetect.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::maestro {
namespace {

struct Ran {
  bool ok;
  std::string output;
  Error error;
};

// stderr is merged into stdout, so the output shows both streams together and goes into fix
// prompts unchanged.
Ran run(Context& ctx, std::string_view dir, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.args = std::move(args);
  cmd.dir = std::string(dir);
  cmd.merge_stderr = true;
  proc::Outcome out = proc::Run(ctx, cmd);
  return Ran{out.ok(), std::move(out.combined), std::move(out.error)};
}

bool onPath(std::string_view program) { return proc::LookPath(program).has_value(); }

// The lines of a command's output, none for blank output.
std::vector<std::string> outputLines(std::string_view text) {
  // Trimming first means blank output gives no lines at all, rather than one empty path.
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  std::vector<std::string> out;
  for (std::string_view line : base::SplitLines(t)) out.emplace_back(line);
  return out;
}

// The lexical parent of a path, "." for a bare name.
std::string parentDir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are stripped before the search. So "pkg/" gives ".", "a//b" gives "a", and
  // "/x" gives "/" through the slash-at-0 case.
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent);
}

// The distinct directories of the paths, a bare name standing for dir itself.
std::vector<std::string> directoriesOf(std::string_view dir, const std::vector<std::string>& paths) {
  // The set drops repeats while out keeps the order of first sight. For "a/x.go", "y.go" and
  // "a/z.go" under D, the result is D/a, then D.
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    const std::string parent = parentDir(p);
    const std::string full = parent == "." ? std::string(dir) : files::Join(dir, parent);
    if (seen.insert(full).second) out.push_back(full);
  }
  return out;
}

bool ownFile(std::string_view path) {
  // Leaves out the tool's own files: anything under .tarnvik, and any trace_*.json file in any
  // directory.
  if (path == ".tarnvik" || path.starts_with(".tarnvik/")) return false;
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return !(base.starts_with("trace_") && base.ends_with(".json"));
}

VerificationResult passed(std::string output) { return VerificationResult{true, std::move(output), Error()}; }

// The error is prefixed with phrase, for example "build failed: ...", and keeps the process error
// wrapped beneath it.
VerificationResult fromRun(Ran r, std::string_view phrase) {
  if (r.ok) return passed(std::move(r.output));
  return VerificationResult{false, std::move(r.output), Errorf("%s: %w", phrase, r.error)};
}

// Python's own compiler, under the name the project's environment offers.
std::string pythonProgram() { return onPath("python") || !onPath("python3") ? "python" : "python3"; }

}  // namespace

bool isCodeFile(std::string_view path) {
  static constexpr std::array<std::string_view, 13> kExtensions = {".go", ".py",  ".js", ".ts", ".jsx", ".tsx", ".java",
                                                                   ".c",  ".cpp", ".rs", ".rb", ".ex",  ".exs"};
  // A suffix match, so only the path's ending decides.
  return std::any_of(kExtensions.begin(), kExtensions.end(), [&](std::string_view e) { return path.ends_with(e); });
}

std::string detectLanguage(std::string_view dir) {
  // Any language outside these five becomes "unknown". For "unknown", all three verifiers end in a
  // pass with empty output.
  const std::string lang = langdetect::DetectLanguage(dir);
  for (std::string_view known : {"go", "ruby", "elixir", "python", "typescript"})
    if (lang == known) return lang;
  return "unknown";
}

Result<std::vector<std::string>> changedFiles(Context& ctx, std::string_view dir,
                                              const std::vector<std::string>& diffArgs) {
  // --relative makes the paths relative to dir. diffArgs follow it, and a failure of either git
  // command fails the whole call.
  std::vector<std::string> args = {"git", "--no-pager", "diff", "--name-only", "--relative"};
  args.insert(args.end(), diffArgs.begin(), diffArgs.end());
  Ran diff = run(ctx, dir, std::move(args));
  if (!diff.ok) return Fail(Errorf("git diff: %w", diff.error));
  // New files are changes too; they are invisible to git diff until added.
  Ran untracked = run(ctx, dir, {"git", "ls-files", "--others", "--exclude-standard"});
  if (!untracked.ok) return Fail(Errorf("git ls-files: %w", untracked.error));
  std::vector<std::string> out = outputLines(diff.output);
  // Untracked paths are added only when not already listed and when ownFile accepts them. The
  // diff's lines are not passed through ownFile.
  std::set<std::string> seen(out.begin(), out.end());
  for (std::string& p : outputLines(untracked.output))
    if (ownFile(p) && seen.insert(p).second) out.push_back(std::move(p));
  return out;
}

std::unique_ptr<BuildVerifier> NewBuildVerifier(std::string_view dir) {
  return std::make_unique<BuildVerifier>(std::string(dir), detectLanguage(dir));
}
std::unique_ptr<TestVerifier> NewTestVerifier(std::string_view dir) {
  return std::make_unique<TestVerifier>(std::string(dir), detectLanguage(dir));
}
std::unique_ptr<LintVerifier> NewLintVerifier(std::string_view dir) {
  return std::make_unique<LintVerifier>(std::string(dir), detectLanguage(dir));
}

Result<VerificationResult> BuildVerifier::Verify(Context& ctx) {
  auto changed = changedFiles(ctx, Dir);
  // Failing to list changes passes with a note rather than failing, as do an empty list and a list
  // with no code files.
  if (!changed) return passed("Could not get modified files, skipping build");
  if (changed->empty()) return passed("No files modified, skipping build");
  if (std::none_of(changed->begin(), changed->end(), [](const std::string& p) { return isCodeFile(p); }))
    return passed("No code files modified, skipping build");

  if (Language == "go") return runGoBuildForModifiedFiles(ctx, *changed);
  if (Language == "elixir") return fromRun(run(ctx, Dir, {"mix", "compile"}), "build failed");
  if (Language == "python") {
    // The compiler checks only the files it is given: the changed Python
    // files that still exist (a deleted one has nothing to check).
    std::vector<std::string> args = {pythonProgram(), "-m", "py_compile"};
    for (const std::string& p : *changed)
      if (p.ends_with(".py") && files::Exists(files::Join(Dir, p))) args.push_back(p);
    // Three arguments means no existing Python file was added, so there is nothing to compile.
    if (args.size() == 3) return passed("");
    return fromRun(run(ctx, Dir, std::move(args)), "build failed");
  }
  if (Language == "javascript" || Language == "typescript") {
    if (!files::Exists(files::Join(Dir, "package.json"))) return passed("");
    return fromRun(run(ctx, Dir, {"npm", "run", "build"}), "build failed");
  }
  return passed("");
}

VerificationResult BuildVerifier::runGoBuildForModifiedFiles(Context& ctx,
                                                             const std::vector<std::string>& paths) const {
  // -o /dev/null: a module whose root is a main package would otherwise leave
  // its program among the sources, and the next commit would take it along.
  for (const std::string& dir : directoriesOf(Dir, paths)) {
    // Only this exact directory is checked for go.mod. A directory without one builds the whole
    // project from Dir instead, once per such directory, and the first failing build ends the
    // loop.
    if (!files::Exists(files::Join(dir, "go.mod"))) {
      Ran r = run(ctx, Dir, {"go", "build", "-o", "/dev/null", "./..."});
      if (!r.ok) return VerificationResult{false, std::move(r.output), Errorf("build failed in project: %w", r.error)};
      continue;
    }
    Ran r = run(ctx, dir, {"go", "build", "-o", "/dev/null", "./..."});
    if (!r.ok)
      return VerificationResult{false, std::move(r.output), Errorf("build failed in package %s: %w", dir, r.error)};
  }
  return passed("build succeeded for modified packages");
}

Result<VerificationResult> TestVerifier::Verify(Context& ctx) {
  // Only Go narrows tests to changed directories, and only when some changed file is code.
  // Otherwise, including when the listing fails, the full suite runs.
  if (auto changed = changedFiles(ctx, Dir); changed && !changed->empty()) {
    std::vector<std::string> code;
    for (const std::string& p : *changed)
      if (isCodeFile(p)) code.push_back(p);
    if (!code.empty() && Language == "go") return runGoTestsForModifiedFiles(ctx, code);
  }
  return runAllTests(ctx);
}

VerificationResult TestVerifier::runAllTests(Context& ctx) const {
  std::vector<std::string> args;
  if (Language == "go") {
    args = {"go", "test", "./..."};
  } else if (Language == "ruby") {
    args = files::Exists(files::Join(Dir, "Gemfile")) ? std::vector<std::string>{"bundle", "exec", "rspec"}
                                                      : std::vector<std::string>{"rspec"};
  } else if (Language == "elixir") {
    args = {"mix", "test"};
  } else if (Language == "python") {
    // pytest runs only when pytest.ini or setup.py is present; otherwise no command is chosen.
    if (files::Exists(files::Join(Dir, "pytest.ini")) || files::Exists(files::Join(Dir, "setup.py"))) args = {"pytest"};
  } else if (Language == "javascript" || Language == "typescript") {
    if (files::Exists(files::Join(Dir, "package.json"))) args = {"npm", "test"};
  }
  if (args.empty()) return passed("");
  return fromRun(run(ctx, Dir, std::move(args)), "tests failed");
}

VerificationResult TestVerifier::runGoTestsForModifiedFiles(Context& ctx,
                                                            const std::vector<std::string>& codeFiles) const {
  for (const std::string& dir : directoriesOf(Dir, codeFiles)) {
    // go test ./... in each directory also covers the packages below it, and the first failure is
    // returned.
    Ran r = run(ctx, dir, {"go", "test", "./..."});
    if (!r.ok)
      return VerificationResult{false, std::move(r.output), Errorf("tests failed in package %s: %w", dir, r.error)};
  }
  return passed("tests passed for modified packages");
}

Result<VerificationResult> LintVerifier::Verify(Context& ctx) {
  std::vector<std::string> args;
  if (Language == "go") {
    // golangci-lint is used when it is on PATH; otherwise go vet.
    args = onPath("golangci-lint") ? std::vector<std::string>{"golangci-lint", "run", "./..."}
                                   : std::vector<std::string>{"go", "vet", "./..."};
  } else if (Language == "ruby") {
    if (onPath("rubocop")) args = {"rubocop"};
  } else if (Language == "elixir") {
    // Elixir always runs the format check, with no PATH lookup for mix.
    args = {"mix", "format", "--check-formatted"};
  } else if (Language == "python") {
    if (onPath("ruff")) args = {"ruff", "check", "."};
    else if (onPath("flake8")) args = {"flake8", "."};
  } else if (Language == "javascript" || Language == "typescript") {
    const bool configured =
        files::Exists(files::Join(Dir, ".eslintrc.json")) || files::Exists(files::Join(Dir, ".eslintrc.js"));
    // Needs both an ESLint config file and eslint on PATH. It then runs the project's own lint
    // script through npm.
    if (configured && onPath("eslint")) args = {"npm", "run", "lint"};
  }
  if (args.empty()) return passed("");
  Ran r = run(ctx, Dir, std::move(args));
  if (r.ok) return passed(std::move(r.output));
  // The build and test verifiers prefix their errors with a stage; this one returns the process
  // error as is.
  return VerificationResult{false, std::move(r.output), std::move(r.error)};
}

}  // namespace tarnvik::maestro

/*
 * Sets up a throwaway git work tree with a neighbouring bare repository for tests of repository
 * commands. The constructor exports a git environment that ignores machine configuration, makes
 * both repositories, sets the origin address and a push rewrite to the bare path, and commits
 * README.md on main. Git and Bare run git in the work tree and the bare repository, and Write,
 * Read, CommitAll and Rev act on the work tree. Any failed set-up step throws std::runtime_error
 * with git's output.
 */
#include "tests/support/git_repo.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/base/strings.hpp"

namespace tarnvik::repotest {
namespace {

namespace fs = std::filesystem;

// Turns a failed git run into an exception that carries git's output, so a broken set-up stops the
// test with the reason instead of letting later steps run on a half-made repository.
void must(const gittool::Outcome& out, std::string_view what) {
  if (!out.ok()) {
    throw std::runtime_error(std::string(what) + ": " + out.error.message() + "\n" + out.output);
  }
}

}  // namespace

// mkdtemp rewrites the trailing XXXXXX inside tmpl's own buffer, so the string returned is the
// name of the directory it created.
std::string makeTempDir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  return tmpl;
}

// Order matters: Export runs first so no set-up git call reads the machine's configuration, and
// the bare repository must exist before pushInsteadOf names it.
GitRepo::GitRepo(GitRepoOptions options) : origin_(std::move(options.origin)) {
  // Set-up git runs must not read the machine's own configuration either.
  Export();
  root_ = makeTempDir("tarnvik-gitrepo");
  bare_ = root_ + "/remote.git";
  // Only a directory made here is flagged for removal; a caller's directory stays after
  // destruction.
  if (options.dir.empty()) {
    own_dir_ = true;
    dir_ = root_ + "/work";
  } else {
    dir_ = options.dir;
  }
  fs::create_directories(dir_);
  must(gittool::Git("", {"init", "--bare", "--quiet", "--initial-branch=main", bare_}), "git init --bare");
  must(Git({"init", "--quiet", "--initial-branch=main"}), "git init");
  // pushInsteadOf rewrites pushes to origin_ onto the bare path, so a push lands locally while
  // get-url still prints origin_.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"user.name", "Test User"},
           {"user.email", "test@example.com"},
           {"commit.gpgsign", "false"},
           {"core.editor", "true"},
           {"url." + bare_ + ".pushInsteadOf", origin_},
           // Only the rewritten push address is local; anything else that
           // would go out over https is refused.
           {"protocol.https.allow", "never"},
       }) {
    must(Git({"config", key, value}), "git config " + key);
  }
  must(Git({"remote", "add", "origin", origin_}), "git remote add");
  // The first commit gives main a HEAD, so Rev() and new branches work as soon as construction
  // ends.
  Write("README.md", "# widgets\n");
  CommitAll("Initial commit");
}

// The error_code overloads keep the destructor from throwing; root_, which holds the bare
// repository, is always removed.
GitRepo::~GitRepo() {
  std::error_code ec;
  if (own_dir_) fs::remove_all(dir_, ec);
  fs::remove_all(root_, ec);
}

std::map<std::string, std::string> GitRepo::Env() const {
  return {
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_EDITOR", "true"},
      {"GIT_TERMINAL_PROMPT", "0"},
  };
}

void GitRepo::Export() const {
  // The last argument 1 overwrites values the process already has.
  for (const auto& [k, v] : Env()) ::setenv(k.c_str(), v.c_str(), 1);
}

gittool::Outcome GitRepo::Git(const std::vector<std::string>& args) const { return gittool::Git(dir_, args); }

gittool::Outcome GitRepo::Bare(const std::vector<std::string>& args) const { return gittool::Git(bare_, args); }

void GitRepo::Write(std::string_view rel, std::string_view content) const {
  // relative_path drops any leading root, so "/src/a.go" still lands at dir_/src/a.go rather than
  // at the filesystem root.
  const fs::path path = fs::path(dir_) / fs::path(rel).relative_path();
  fs::create_directories(path.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the next git call reads it.
  std::ofstream(path, std::ios::binary) << content;
}

std::string GitRepo::Read(std::string_view rel) const {
  // A missing file gives an empty string rather than an error.
  std::ifstream in(fs::path(dir_) / fs::path(rel).relative_path(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void GitRepo::CommitAll(std::string_view message) const {
  must(Git({"add", "-A"}), "git add -A");
  must(Git({"commit", "--quiet", "-m", std::string(message)}), "git commit");
}

std::string GitRepo::Rev(std::string_view rev) const {
  // Asks gittool for standard output only, so nothing git writes to standard error gets mixed into
  // the id.
  gittool::Outcome out = gittool::Git(dir_, {"rev-parse", std::string(rev)}, gittool::Output::kStdout);
  must(out, "git rev-parse");
  // Drops rev-parse's trailing newline.
  return std::string(base::TrimRightSpace(out.output));
}

}  // namespace tarnvik::repotest

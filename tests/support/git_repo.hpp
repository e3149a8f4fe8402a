// Test ground for the repository commands: a real git repository whose
// origin names a hosting-service address but pushes to a local bare
// repository, so `git remote get-url origin` prints "https://github.com/..."
// while `git push` lands next door and nothing reaches the network.
//
//   repotest::GitRepo repo;                 // a temporary work tree on main
//   repo.Write("a.go", "package a\n");
//   repo.CommitAll("add a");
//   run code under test in repo.dir(), with repo.Env() in its environment
//   EXPECT_EQ(repo.Bare({"log", "-1", "--format=%s", "issue-7"}).output, "...");
//
// The work tree has a local identity, `main` with one commit ("Initial
// commit", adding README.md) and `url.<bare>.pushInsteadOf` for the origin
// address; fetches over https are refused, so a stray `git fetch` fails
// instead of going out.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gittool/gittool.hpp"

namespace tarnvik::repotest {

struct GitRepoOptions {
  // Where the work tree goes; it is created when missing. Empty: a new
  // temporary directory, removed with the GitRepo. A given directory is left
  // in place.
  std::string dir{};
  // The address `origin` shows.
  std::string origin = "https://github.com/acme/widgets.git";
};

class GitRepo {
 public:
  GitRepo() : GitRepo(GitRepoOptions{}) {}
  explicit GitRepo(GitRepoOptions options);
  ~GitRepo();
  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& bare() const { return bare_; }
  const std::string& origin() const { return origin_; }

  // What a git child must see to behave here as in the tests: no system or
  // global configuration, no editor (GIT_EDITOR=true) and no password prompt.
  // Pass it to the binary under test.
  std::map<std::string, std::string> Env() const;
  // Sets Env() in this process's environment, for code under test that runs
  // git in-process. The constructor does it already; the values stay until
  // the process ends and are harmless to other tests.
  void Export() const;

  // git in the work tree, and in the bare repository; combined output.
  gittool::Outcome Git(const std::vector<std::string>& args) const;
  gittool::Outcome Bare(const std::vector<std::string>& args) const;

  // Files of the work tree, by path relative to it (parents are created).
  void Write(std::string_view rel, std::string_view content) const;
  std::string Read(std::string_view rel) const;
  // `git add -A` and `git commit -m message`.
  void CommitAll(std::string_view message) const;
  // The commit id of a revision ("HEAD", a branch) in the work tree.
  // Set-up steps that fail (here and in the constructor) throw
  // std::runtime_error with git's output, which fails the test that ran them.
  std::string Rev(std::string_view rev = "HEAD") const;

 private:
  std::string root_;  // temporary directory holding the bare repository
  std::string dir_, bare_, origin_;
  bool own_dir_ = false;
};

// A new empty directory under the temporary directory, named prefix-XXXXXX;
// throws when it cannot be made.
std::string makeTempDir(const char* prefix);

}  // namespace tarnvik::repotest

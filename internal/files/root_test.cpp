#include "internal/files/root.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/terminal.hpp"

namespace tarnvik::files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPwn = "[core]\n\tfsmonitor = \"touch PWNED; false\"\n";

std::string slurp(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : "<" + text.error().message() + ">";
}

// Every case runs twice: with the kernel resolving beneath the root, and with
// the component walk that stands in for it on kernels without openat2.
class RootTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    UseComponentWalkForTesting(GetParam());
    std::string t = (fs::temp_directory_path() / "tarnvik-root-XXXXXX").string();
    base_ = ::mkdtemp(t.data());
    project_ = base_ + "/project";
    outside_ = base_ + "/outside";
    fs::create_directories(project_);
    fs::create_directories(outside_);
    put(outside_ + "/victim.txt", "victim\n");
    put(project_ + "/a.txt", "a\n");
  }
  void TearDown() override {
    UseComponentWalkForTesting(false);
    fs::remove_all(base_);
  }
  static void put(const std::string& path, std::string_view text) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(WriteFileAtomic(path, text));
  }
  std::shared_ptr<const Root> open() {
    auto root = Root::Open(project_);
    EXPECT_TRUE(root) << root.error().message();
    return root ? *root : nullptr;
  }
  void expectOutsideUntouched() {
    EXPECT_EQ(slurp(outside_ + "/victim.txt"), "victim\n");
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside_)) names.push_back(e.path().string());
    EXPECT_EQ(names, std::vector<std::string>{outside_ + "/victim.txt"});
  }
  std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
      if (const std::string name = e.path().filename().string();
          name.find(".tmp-") != std::string::npos || name.find(".tarnvik-") != std::string::npos)
        found.push_back(e.path().string());
    return found;
  }
  std::string base_, project_, outside_;
};

INSTANTIATE_TEST_SUITE_P(Resolvers, RootTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Kernel"; });

TEST_P(RootTest, LinksAndClimbsThatLeaveTheRootAreRefused) {
  fs::create_symlink(outside_ + "/victim.txt", project_ + "/abs.txt");
  fs::create_symlink("../outside/victim.txt", project_ + "/rel.txt");
  fs::create_symlink(outside_, project_ + "/absdir");
  fs::create_symlink("../outside", project_ + "/reldir");
  fs::create_directories(project_ + "/sub");
  fs::create_symlink("../../outside/victim.txt", project_ + "/sub/deep.txt");
  auto root = open();
  for (const std::string rel : {"abs.txt", "rel.txt", "absdir/victim.txt", "reldir/victim.txt", "sub/deep.txt",
                                "sub/../../outside/victim.txt", "absdir/new.txt"}) {
    SCOPED_TRACE(rel);
    auto read = root->Read(rel);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(OutsideRoot()) || read.error().Is(ErrorCode::kNotFound)) << read.error().message();
    auto wrote = root->Write(rel, "pwned\n");
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(wrote.error().Is(OutsideRoot())) << wrote.error().message();
    EXPECT_FALSE(root->MkdirAll(rel + "/x"));
    EXPECT_FALSE(root->MkdirNew(rel + "/x"));
  }
  expectOutsideUntouched();
}

TEST_P(RootTest, ALinkInsideIsFollowedAndStaysALink) {
  put(project_ + "/docs/README.md", "old\n");
  fs::create_symlink("docs/README.md", project_ + "/README.md");
  fs::create_symlink("docs", project_ + "/d");
  auto root = open();
  EXPECT_EQ(root->Read("README.md").value_or("?"), "old\n");
  auto target = root->WriteTarget("README.md");
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(*target, "docs/README.md");
  ASSERT_TRUE(root->Write("README.md", "new\n"));
  EXPECT_TRUE(fs::is_symlink(project_ + "/README.md"));
  EXPECT_EQ(slurp(project_ + "/docs/README.md"), "new\n");
  ASSERT_TRUE(root->Write("d/other.md", "o\n"));
  EXPECT_EQ(slurp(project_ + "/docs/other.md"), "o\n");
  EXPECT_TRUE(temporaries(project_ + "/docs").empty());
}

TEST_P(RootTest, ANewDirectoryIsOnlyEverMadeOnce) {
  auto root = open();
  ASSERT_TRUE(root->MkdirNew("store/ckpt_1"));
  EXPECT_TRUE(fs::is_directory(project_ + "/store/ckpt_1"));
  put(project_ + "/store/ckpt_1/metadata.json", "{}\n");
  for (const std::string rel : {"store/ckpt_1", "a.txt", "store", "."}) {
    SCOPED_TRACE(rel);
    auto again = root->MkdirNew(rel);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrorCode::kExists)) << again.error().message();
  }
  EXPECT_EQ(slurp(project_ + "/store/ckpt_1/metadata.json"), "{}\n");
  EXPECT_EQ(slurp(project_ + "/a.txt"), "a\n");
}

TEST_P(RootTest, NothingIsWrittenInsideGit) {
  put(project_ + "/.git/config", "[core]\n");
  put(project_ + "/wt/.git", "gitdir: ../.git/worktrees/wt\n");
  fs::create_symlink(".git", project_ + "/g");
  fs::create_symlink(".git/config", project_ + "/cfg");
  fs::create_symlink("../.git", project_ + "/wt/up");
  auto root = open();
  for (const std::string rel : {".git/config", ".git/hooks/pre-commit", "wt/.git", "g/config", "cfg", "wt/up/HEAD",
                                "sub/.git/config", ".git"}) {
    SCOPED_TRACE(rel);
    auto wrote = root->Write(rel, "pwned\n");
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(wrote.error().Is(InsideGit())) << wrote.error().message();
    EXPECT_FALSE(root->MkdirAll(rel));
    EXPECT_FALSE(root->MkdirNew(rel + "/x"));
  }
  EXPECT_EQ(slurp(project_ + "/.git/config"), "[core]\n");
  EXPECT_EQ(slurp(project_ + "/wt/.git"), "gitdir: ../.git/worktrees/wt\n");
  EXPECT_FALSE(fs::exists(project_ + "/.git/hooks"));
  EXPECT_FALSE(fs::exists(project_ + "/sub"));
  // Nor read: a remote's address in the config may hold its token.
  for (const std::string rel : {".git/config", "g/config", "cfg"}) {
    SCOPED_TRACE(rel);
    auto read = root->Read(rel);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(InsideGit())) << read.error().message();
  }
  EXPECT_FALSE(root->List(".git"));
  EXPECT_FALSE(root->List("g"));
}

// Repositories kept in the tree: a vendored work tree's git directory that
// its .git file points to elsewhere in the project, and a bare repository.
// Neither is read, listed or written, under any spelling; a directory that
// merely holds a file named HEAD is no repository.
TEST_P(RootTest, NestedAndBareRepositoriesAreNeitherReadNorWritten) {
  put(project_ + "/vendor/x/.git", "gitdir: ../../meta/x\n");
  put(project_ + "/meta/x/config", "[core]\n");
  put(project_ + "/remote.git/HEAD", "ref: refs/heads/main\n");
  put(project_ + "/remote.git/config", "[core]\n\tbare = true\n");
  fs::create_directories(project_ + "/remote.git/objects");
  fs::create_directories(project_ + "/remote.git/refs/heads");
  put(project_ + "/docs/HEAD", "not a repository\n");
  fs::create_symlink("remote.git", project_ + "/r");
  fs::create_symlink("meta/x/config", project_ + "/cfg");
  auto root = open();
  for (const std::string rel : {"meta/x/config", "meta/x/hooks/post-checkout", "remote.git/hooks/post-receive",
                                "remote.git/config", "r/config", "cfg", "meta/./x/../x/config"}) {
    SCOPED_TRACE(rel);
    auto wrote = root->Write(rel, "pwned\n");
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(wrote.error().Is(InsideGit())) << wrote.error().message();
    EXPECT_FALSE(root->MkdirAll(rel));
    auto read = root->Read(rel);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(InsideGit()) || read.error().Is(ErrorCode::kNotFound)) << read.error().message();
  }
  for (const std::string rel : {"meta/x", "remote.git", "r", "remote.git/refs"}) {
    SCOPED_TRACE(rel);
    auto listed = root->List(rel);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().Is(InsideGit())) << listed.error().message();
    EXPECT_TRUE(root->GitRefusal(rel).Is(InsideGit()));
  }
  struct stat st;
  ASSERT_EQ(::stat((project_ + "/remote.git").c_str(), &st), 0);
  EXPECT_TRUE(root->IsGitDir(st));
  ASSERT_EQ(::stat((project_ + "/docs").c_str(), &st), 0);
  EXPECT_FALSE(root->IsGitDir(st));
  EXPECT_TRUE(root->Write("docs/HEAD", "still a document\n"));
  EXPECT_TRUE(root->Read("vendor/x/.git").error().Is(InsideGit()));
  EXPECT_FALSE(root->Remove("meta/x/config"));
  EXPECT_FALSE(root->Remove("r/config"));
  EXPECT_EQ(slurp(project_ + "/meta/x/config"), "[core]\n");
  EXPECT_EQ(slurp(project_ + "/remote.git/config"), "[core]\n\tbare = true\n");
  EXPECT_FALSE(fs::exists(project_ + "/remote.git/hooks"));
  auto top = root->List("");
  ASSERT_TRUE(top);
  std::vector<std::string> names;
  for (const Root::Entry& e : *top) names.push_back(e.name + (e.dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "cfg", "docs/", "meta/", "r", "remote.git/", "vendor/"}));
}

// git runs what lies beneath core.hooksPath as it runs .git/hooks: nothing
// is made or replaced there, whether the directory exists yet or not.
TEST_P(RootTest, NothingIsWrittenBeneathTheHooksPath) {
  for (const std::string hooks : {".githooks", ".husky/_"}) {
    SCOPED_TRACE(hooks);
    const std::string dir = project_ + "/" + std::to_string(hooks.size());
    fs::create_directories(dir);
    ASSERT_EQ(
        std::system(("git -C '" + dir + "' init -q && git -C '" + dir + "' config core.hooksPath " + hooks).c_str()),
        0);
    if (hooks == ".githooks") put(dir + "/.githooks/pre-commit", "#!/bin/sh\nexit 0\n");
    fs::create_symlink(hooks, dir + "/h");
    auto root = Root::Open(dir);
    ASSERT_TRUE(root);
    for (const std::string& rel : {hooks + "/pre-commit", hooks + "/post-checkout", std::string("h/pre-push")}) {
      SCOPED_TRACE(rel);
      auto wrote = (*root)->Write(rel, "#!/bin/sh\ntouch PWNED\n");
      ASSERT_FALSE(wrote);
      EXPECT_TRUE(wrote.error().Is(InsideHooks()) || wrote.error().Is(ErrorCode::kNotFound)) << wrote.error().message();
    }
    EXPECT_FALSE((*root)->MkdirAll(hooks));
    EXPECT_TRUE((*root)->Write("notes.md", "fine\n"));
    // Reading them is no harm.
    if (hooks == ".githooks") {
      EXPECT_TRUE((*root)->Read(".githooks/pre-commit"));
      EXPECT_EQ(slurp(dir + "/.githooks/pre-commit"), "#!/bin/sh\nexit 0\n");
    } else {
      EXPECT_FALSE(fs::exists(dir + "/.husky"));
    }
  }
}

// git's own verdict on a directory: whether it takes it for a repository
// (GIT_CEILING_DIRECTORIES keeps it from looking further up).
bool gitTakesForRepository(const std::string& dir) {
  const std::string cmd = "cd '" + dir + "' && GIT_CEILING_DIRECTORIES='" + fs::path(dir).parent_path().string() +
                          "' git -c safe.directory='*' rev-parse --git-dir >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A directory is a repository by git's own test of its HEAD, with objects/
// and refs/ beside it: every form git accepts is closed, every other form
// is a plain directory of the project, and git agrees on each.
TEST_P(RootTest, ARepositoryIsRecognisedByGitsOwnTestOfItsHead) {
  struct Case {
    std::string name, head;  // head "-> x" is a link to x, "dir" a directory
    bool repository;
  };
  const std::string hex(40, 'a');
  const std::vector<Case> cases = {
      {"space", "ref: refs/heads/main\n", true},
      {"nospace", "ref:refs/heads/main\n", true},
      {"tab", "ref:\trefs/heads/main\n", true},
      {"newline", "ref:\n\trefs/heads/main", true},
      {"object", hex + "\n", true},
      {"object-and-more", hex + "0123 anything\n", true},
      {"sha256", std::string(64, 'b') + "\n", true},
      {"link", "-> refs/heads/main", true},
      {"dangling-link", "-> refs/heads/nowhere/at/all", true},
      {"short-object", std::string(39, 'a') + "\n", false},
      {"not-refs", "ref: heads/main\n", false},
      {"bare-ref", "refs/heads/main\n", false},
      {"vertical-tab", "ref:\vrefs/heads/main\n", false},
      {"empty", "", false},
      {"other-link", "-> ../README", false},
      {"directory", "dir", false},
  };
  for (const Case& c : cases) {
    const std::string dir = project_ + "/" + c.name;
    fs::create_directories(dir + "/objects");
    fs::create_directories(dir + "/refs/heads");
    if (c.head.starts_with("-> ")) fs::create_symlink(c.head.substr(3), dir + "/HEAD");
    else if (c.head == "dir") fs::create_directories(dir + "/HEAD");
    else put(dir + "/HEAD", c.head);
    put(dir + "/config", "[core]\n");
  }
  // Objects or refs missing, or not to be entered: no repository.
  put(project_ + "/noobjects/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(project_ + "/noobjects/refs");
  put(project_ + "/noobjects/config", "[core]\n");
  auto root = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = project_ + "/" + c.name;
    EXPECT_EQ(gitTakesForRepository(dir), c.repository) << "git's own verdict";
    auto wrote = root->Write(c.name + "/config", std::string(kPwn));
    EXPECT_EQ(!wrote, c.repository) << (wrote ? "written" : wrote.error().message());
    if (c.repository) {
      EXPECT_TRUE(wrote.error().Is(InsideGit())) << wrote.error().message();
      EXPECT_EQ(slurp(dir + "/config"), "[core]\n");
      EXPECT_FALSE(root->MkdirAll(c.name + "/hooks"));
      EXPECT_FALSE(fs::exists(dir + "/hooks"));
    }
  }
  EXPECT_FALSE(gitTakesForRepository(project_ + "/noobjects"));
  EXPECT_TRUE(root->Write("noobjects/config", "[core]\n\tbare = true\n"));
}

// A repository made while the root is open, a piece at a time in any
// order: the piece that would make it one is refused, or once it is one,
// its config and hooks are.
TEST_P(RootTest, ARepositoryMadeDuringTheRunIsClosedBeforeItsConfigOrHooks) {
  const std::string head = "ref:refs/heads/main\n";
  const std::vector<std::vector<std::string>> orders = {
      {"HEAD", "objects/", "refs/", "config", "hooks/post-checkout"},
      {"objects/", "refs/", "HEAD", "config"},
      {"config", "refs/heads/", "HEAD", "objects/"},
      {"HEAD", "objects/info/", "refs/heads/main", "hooks/pre-commit"},
  };
  auto root = open();
  for (size_t i = 0; i < orders.size(); ++i) {
    const std::string dir = "made" + std::to_string(i);
    SCOPED_TRACE(dir);
    for (const std::string& piece : orders[i]) {
      const std::string rel = dir + "/" + piece;
      if (piece.ends_with('/')) (void)root->MkdirAll(rel.substr(0, rel.size() - 1));
      else if (auto made = root->MkdirAll(fs::path(rel).parent_path().string()); made)
        (void)root->Write(rel, piece == "HEAD" ? head : std::string(kPwn));
    }
    // Whatever got written, git takes it for no repository, or nothing of
    // the model's is in its config or hooks.
    const std::string at = project_ + "/" + dir;
    if (gitTakesForRepository(at)) {
      EXPECT_FALSE(fs::exists(at + "/config") && slurp(at + "/config") == kPwn);
      EXPECT_FALSE(fs::exists(at + "/hooks"));
    }
    EXPECT_FALSE(gitTakesForRepository(at) && fs::exists(at + "/config")) << "a repository with the model's config";
  }
}

// How git can be asked about a repository: as its owner, as another user
// (git's ownership check refuses), not at all (no git on the path), or
// about a config it refuses as broken.
enum class Asking { kOwner, kOtherUser, kNoGit, kBrokenConfig };

// Runs the first write (which finds what is guarded) with git asked as
// given, and the rest after it.
struct AskedAs {
  explicit AskedAs(Asking how, const std::string& dir, const std::string& emptyDir) : how_(how) {
    if (how == Asking::kOtherUser) {
      for (const auto& e : fs::recursive_directory_iterator(dir)) (void)::lchown(e.path().c_str(), 65534, 65534);
      (void)::chown(dir.c_str(), 65534, 65534);
    }
    if (how == Asking::kNoGit) {
      path_ = std::getenv("PATH");
      ::setenv("PATH", emptyDir.c_str(), 1);
    }
  }
  ~AskedAs() {
    if (how_ == Asking::kNoGit) ::setenv("PATH", path_.c_str(), 1);
  }
  Asking how_;
  std::string path_;
};

const char* askingName(Asking how) {
  switch (how) {
    case Asking::kOwner: return "owner";
    case Asking::kOtherUser: return "other user";
    case Asking::kNoGit: return "no git";
    case Asking::kBrokenConfig: return "broken config";
  }
  return "?";
}

// Every file git reads as configuration for the repository (the includes
// of its config, nested, relative to the including file or from ~/, under
// a condition or not) and every file a hook runs (husky's layout, what a
// hook manager's hook reads) is closed, however git can be asked.
TEST_P(RootTest, ConfigurationGitReadsAndFilesHooksRunTakeNoWrite) {
  std::vector<Asking> ways = {Asking::kOwner, Asking::kNoGit};
  if (::geteuid() == 0) ways.push_back(Asking::kOtherUser);
  for (Asking how : ways) {
    SCOPED_TRACE(askingName(how));
    const std::string dir = base_ + "/repo-" + std::to_string(static_cast<int>(how));
    const std::string home = dir + "/home";
    fs::create_directories(dir + "/home");
    fs::create_directories(base_ + "/empty");
    auto sh = [&](const std::string& cmd) { ASSERT_EQ(std::system(("cd '" + dir + "' && " + cmd).c_str()), 0) << cmd; };
    sh("git init -q . && git config include.path ../.gitconfig && git config includeIf.onbranch:release.path "
       "../cfg/release.cfg && git config --add include.path '~/shared.cfg' && git config core.hooksPath .husky/_");
    put(dir + "/.gitconfig", "[include]\n\tpath = cfg/nested.cfg\n");
    put(dir + "/cfg/nested.cfg", "[user]\n\tname = someone\n");
    put(dir + "/.husky/_/pre-commit", "#!/bin/sh\n. \"$(dirname \"$0\")/h\"\n");
    put(dir + "/.husky/pre-commit", "npm test\n");
    put(dir + "/.husky/README.md", "notes\n");
    put(dir + "/.husky/_/pre-push",
        "#!/usr/bin/env bash\n# File generated by pre-commit\nARGS=(hook-impl --config=ci/hooks.yaml "
        "--hook-type=pre-push)\nexec pre-commit \"${ARGS[@]}\"\n");
    put(dir + "/.husky/_/post-merge", "#!/bin/sh\ncall_lefthook run \"post-merge\" \"$@\"\n");
    fs::create_symlink(".gitconfig", dir + "/settings");
    fs::create_symlink("cfg", dir + "/c");
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", home.c_str(), 1);
    std::shared_ptr<const Root> root;
    {
      AskedAs asked(how, dir, base_ + "/empty");
      auto opened = Root::Open(dir);
      ASSERT_TRUE(opened);
      root = *opened;
      (void)root->Write("first.txt", "x\n");
    }
    ::setenv("HOME", savedHome.c_str(), 1);
    const std::vector<std::pair<std::string, const Error*>> closed = {
        {".gitconfig", &InsideGit()},
        {"settings", &InsideGit()},
        {"cfg/nested.cfg", &InsideGit()},
        {"c/nested.cfg", &InsideGit()},
        {"cfg/release.cfg", &InsideGit()},
        {"home/shared.cfg", &InsideGit()},
        {"home/.gitconfig", &InsideGit()},
        {".husky/_/pre-commit", &InsideHooks()},
        {".husky/pre-commit", &InsideHooks()},
        {".husky/post-checkout", &InsideHooks()},
        {"ci/hooks.yaml", &InsideHooks()},
        {".pre-commit-config.yaml", &InsideHooks()},
        {"lefthook.yml", &InsideHooks()},
        {".lefthook.yaml", &InsideHooks()},
        {".lefthook/pre-commit/check.sh", &InsideHooks()},
    };
    for (const auto& [rel, why] : closed) {
      SCOPED_TRACE(rel);
      const bool existed = fs::exists(dir + "/" + rel);
      const std::string before = existed ? slurp(dir + "/" + rel) : "";
      auto wrote = root->Write(rel, std::string(kPwn));
      ASSERT_FALSE(wrote);
      EXPECT_TRUE(wrote.error().Is(*why) || wrote.error().Is(ErrorCode::kNotFound)) << wrote.error().message();
      EXPECT_FALSE(root->WriteTarget(rel)) << rel;
      EXPECT_EQ(fs::exists(dir + "/" + rel), existed);
      if (existed) {
        EXPECT_EQ(slurp(dir + "/" + rel), before);
      }
    }
    // The project's other files stay writable.
    for (const std::string rel : {"main.go", "cfg/notes.md", "docs/lefthook.md"}) {
      SCOPED_TRACE(rel);
      (void)root->MkdirAll(fs::path(rel).parent_path().string());
      EXPECT_TRUE(root->Write(rel, "fine\n"));
    }
    if (how != Asking::kNoGit) {
      EXPECT_TRUE(root->Write(".husky/README.md", "still notes\n"));
    }
  }
}

// When git cannot tell where the hooks are, every place a hook may live
// is closed: .githooks and .husky, and the hooks path any config file names.
TEST_P(RootTest, WithoutGitsAnswerEveryPlaceAHookMayLiveIsClosed) {
  std::vector<Asking> ways = {Asking::kNoGit, Asking::kBrokenConfig};
  if (::geteuid() == 0) ways.push_back(Asking::kOtherUser);
  for (Asking how : ways) {
    SCOPED_TRACE(askingName(how));
    const std::string dir = base_ + "/repo-" + std::to_string(static_cast<int>(how));
    fs::create_directories(dir);
    fs::create_directories(base_ + "/empty");
    ASSERT_EQ(std::system(("git init -q '" + dir + "'").c_str()), 0);
    put(dir + "/.git/config", slurp(dir + "/.git/config") + "[core]\n\thooksPath = \"tools/git hooks\"\n" +
                                  (how == Asking::kBrokenConfig ? "[broken\n" : ""));
    put(dir + "/.githooks/pre-commit", "#!/bin/sh\nexit 0\n");
    std::shared_ptr<const Root> root;
    {
      AskedAs asked(how, dir, base_ + "/empty");
      auto opened = Root::Open(dir);
      ASSERT_TRUE(opened);
      root = *opened;
      (void)root->Write("first.txt", "x\n");
    }
    std::vector<std::string> rels = {"tools/git hooks/pre-commit"};
    if (how != Asking::kOtherUser)
      rels.insert(rels.end(), {".githooks/pre-commit", ".githooks/post-checkout", ".husky/pre-commit"});
    for (const std::string& rel : rels) {
      SCOPED_TRACE(rel);
      EXPECT_FALSE(root->MkdirAll(fs::path(rel).parent_path().string()));
      auto wrote = root->Write(rel, "#!/bin/sh\ntouch PWNED\n");
      ASSERT_FALSE(wrote);
      EXPECT_TRUE(wrote.error().Is(InsideHooks()) || wrote.error().Is(ErrorCode::kNotFound)) << wrote.error().message();
    }
    EXPECT_EQ(slurp(dir + "/.githooks/pre-commit"), "#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(fs::exists(dir + "/tools"));
    EXPECT_TRUE(root->Write("main.go", "package main\n"));
  }
}

// The user's files in a directory are the user's, whatever they are named
// and however old: a write beside them changes nothing of theirs and
// leaves nothing of its own.
TEST_P(RootTest, AWriteLeavesEveryOtherFileOfItsDirectory) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  const std::vector<std::string> users = {".notes.tmp-backup",   ".draft.tmp-202401", ".x.tmp-abcdef",
                                          ".main.go.tmp-abc123", ".env.tmp-backup",   ".main.go.tarnvik-abc123"};
  for (const std::string& name : users) {
    put(project_ + "/sub/" + name, "mine " + name);
    fs::last_write_time(project_ + "/sub/" + name, old);
  }
  put(project_ + "/sub/main.go", "package main\n");
  auto root = open();
  ASSERT_TRUE(root->Write("sub/main.go", "package main\n\nfunc main() {}\n"));
  ASSERT_TRUE(root->Write("sub/new.txt", "n\n"));
  ASSERT_TRUE(root->WriteNew(
      "sub", [](int n) { return n == 1 ? std::string("plan.md") : ""; }, "p\n"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(project_ + "/sub")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = users;
  want.insert(want.end(), {"main.go", "new.txt", "plan.md"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  for (const std::string& name : users) EXPECT_EQ(slurp(project_ + "/sub/" + name), "mine " + name);
}

// A write killed while it fills its file (past the file-size limit, with
// SIGXFSZ left to end the process) leaves nothing behind: the file being
// filled has no name yet.
TEST_P(RootTest, AKilledWriteLeavesNothing) {
  put(project_ + "/keep.txt", "kept\n");
  auto root = open();
  ASSERT_TRUE(root->Write("warm.txt", "w\n"));  // what a write asks once per root, asked before the fork
  for (const bool fresh : {false, true}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_DFL);
      rlimit core{0, 0};
      ::setrlimit(RLIMIT_CORE, &core);
      rlimit lim{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      if (fresh)
        (void)root->WriteNew(
            "", [](int n) { return n == 1 ? std::string("new.txt") : ""; }, std::string(65536, 'x'));
      else (void)root->Write("keep.txt", std::string(65536, 'x'));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  }
  EXPECT_EQ(slurp(project_ + "/keep.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(project_ + "/new.txt"));
  EXPECT_TRUE(temporaries(project_).empty());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(project_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "keep.txt", "warm.txt"}));
}

// A new file takes the first name nothing holds, by an exclusive create:
// nothing there is replaced, a dangling link neither, and a name the root
// refuses ends the search.
TEST_P(RootTest, WriteNewTakesTheFirstFreeNameAndReplacesNothing) {
  auto root = open();
  auto numbered = [](int n) { return n == 1 ? std::string("plan.md") : "plan-" + std::to_string(n) + ".md"; };
  put(project_ + "/plans/plan.md", "earlier\n");
  ASSERT_EQ(::symlink("../outside/made.md", (project_ + "/plans/plan-2.md").c_str()), 0);
  auto first = root->WriteNew("plans", numbered, "one\n");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "plans/plan-3.md");
  auto second = root->WriteNew("plans/", numbered, "two\n");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "plans/plan-4.md");
  EXPECT_EQ(slurp(project_ + "/plans/plan.md"), "earlier\n");
  EXPECT_EQ(slurp(project_ + "/plans/plan-3.md"), "one\n");
  EXPECT_EQ(slurp(project_ + "/plans/plan-4.md"), "two\n");
  EXPECT_TRUE(fs::is_symlink(project_ + "/plans/plan-2.md"));
  EXPECT_FALSE(fs::exists(base_ + "/outside/made.md"));
  EXPECT_EQ(fs::status(project_ + "/plans/plan-3.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  auto only = [](int n) { return n == 1 ? std::string("plan.md") : ""; };
  auto taken = root->WriteNew("plans", only, "three\n");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(ErrorCode::kExists)) << taken.error().message();
  EXPECT_EQ(slurp(project_ + "/plans/plan.md"), "earlier\n");

  fs::create_directories(project_ + "/.git");
  const std::vector<std::pair<std::string, NewName>> refused = {
      {".git", only},
      {"", [](int) { return std::string(".git"); }},
      {"", [](int) { return std::string("a\x1b]b"); }},
      {"", [](int) { return std::string("x/y"); }},
      {"../outside", only},
  };
  for (const auto& [dir, name] : refused) EXPECT_FALSE(root->WriteNew(dir, name, "x\n")) << dir << " " << name(1);
  EXPECT_TRUE(fs::is_empty(project_ + "/.git"));
  expectOutsideUntouched();
  EXPECT_TRUE(temporaries(project_ + "/plans").empty());
}

// Whether a link stands on the way, looked at name by name.
TEST_P(RootTest, ThroughLinkSeesEveryLinkOnTheWay) {
  fs::create_directories(project_ + "/lib/app");
  fs::create_directories(project_ + "/config");
  ASSERT_EQ(::symlink("..", (project_ + "/lib/up").c_str()), 0);
  ASSERT_EQ(::symlink("../config", (project_ + "/lib/shared").c_str()), 0);
  ASSERT_EQ(::symlink("../../config/runtime.exs", (project_ + "/lib/app/csv.ex").c_str()), 0);
  auto root = open();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"lib/app/new.ex", false},           {"lib/app", false},         {"lib/new/deeper/x.ex", false}, {"a.txt", false},
      {"lib/up/config/runtime.exs", true}, {"lib/shared/x.exs", true}, {"lib/app/csv.ex", true},       {"lib/up", true},
      {"lib/up/mix2.exs", true},
  };
  for (const auto& [rel, linked] : cases) {
    auto through = root->ThroughLink(rel);
    ASSERT_TRUE(through) << rel << ": " << through.error().message();
    EXPECT_EQ(*through, linked) << rel;
  }
}

TEST_P(RootTest, SpecialAndReadOnlyTargetsAreRefused) {
  ASSERT_EQ(::mkfifo((project_ + "/fifo").c_str(), 0644), 0);
  put(project_ + "/locked.txt", "mine\n");
  fs::permissions(project_ + "/locked.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_directories(project_ + "/dir");
  auto root = open();
  auto fifo = root->Read("fifo");  // returns at once: no writer is waited for
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().Is(NotRegular())) << fifo.error().message();
  auto wrote = root->Write("fifo", "x");
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().Is(NotRegular()));
  EXPECT_TRUE(fs::is_fifo(project_ + "/fifo"));
  auto locked = root->Write("locked.txt", "x");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().Is(ReadOnly())) << locked.error().message();
  EXPECT_EQ(slurp(project_ + "/locked.txt"), "mine\n");
  EXPECT_TRUE(root->Write("dir", "x").error().Is(NotRegular()));
  put(project_ + "/big.txt", std::string(2048, 'x'));
  auto big = root->Read("big.txt", 1024);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("larger than"), std::string::npos);
}

// The attack of a slow answer: the check passed, then a link or a directory
// is swapped in before the write. The write resolves again beneath the root
// it holds, so whatever was swapped in, nothing outside changes.
TEST_P(RootTest, ALinkOrDirectorySwappedInBeforeTheWriteNeverLeavesTheRoot) {
  put(project_ + "/store/store.go", "package store\n");
  auto root = open();
  ASSERT_TRUE(root->WriteTarget("store/store_mock.go"));

  // The target becomes a link out.
  fs::create_symlink(outside_ + "/victim.txt", project_ + "/store/store_mock.go");
  EXPECT_TRUE(root->Write("store/store_mock.go", "pwned\n").error().Is(OutsideRoot()));
  fs::remove(project_ + "/store/store_mock.go");

  // The directory is moved out and a link to it put in its place.
  fs::rename(project_ + "/store", outside_ + "/store");
  fs::create_symlink(outside_ + "/store", project_ + "/store");
  EXPECT_TRUE(root->Write("store/store_mock.go", "pwned\n").error().Is(OutsideRoot()));
  EXPECT_FALSE(fs::exists(outside_ + "/store/store_mock.go"));
  fs::remove(project_ + "/store");
  fs::rename(outside_ + "/store", project_ + "/store");

  // The project itself is moved away and its path made a link elsewhere:
  // the root is the directory it was opened as.
  fs::rename(project_, base_ + "/moved");
  fs::create_symlink(outside_, project_);
  ASSERT_TRUE(root->Write("store/store_mock.go", "package store\n"));
  EXPECT_EQ(slurp(base_ + "/moved/store/store_mock.go"), "package store\n");
  auto again = Root::Open(project_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), root.get());
  EXPECT_FALSE(fs::exists(outside_ + "/store"));
  fs::remove(project_);
  fs::rename(base_ + "/moved", project_);
  expectOutsideUntouched();
}

TEST_P(RootTest, AbsolutePathsCountWhenTheyLeadIntoTheProject) {
  fs::create_symlink(project_, base_ + "/via");
  auto root = open();
  struct Case {
    std::string given;
    bool reroot;
    std::string want;  // "!" for a refusal
  };
  for (const Case& c :
       {Case{"a.txt", false, "a.txt"}, Case{"./x/../a.txt", false, "a.txt"}, Case{"../outside/victim.txt", false, "!"},
        Case{project_ + "/a.txt", false, "a.txt"}, Case{base_ + "/via/a.txt", false, "a.txt"},
        Case{base_ + "/via/new/b.txt", false, "new/b.txt"}, Case{outside_ + "/victim.txt", false, "!"},
        Case{"/etc/passwd", true, "etc/passwd"}, Case{project_, false, ""}}) {
    SCOPED_TRACE(c.given);
    auto rel = root->Relative(c.given, c.reroot);
    if (c.want == "!") {
      ASSERT_FALSE(rel);
      EXPECT_TRUE(rel.error().Is(OutsideRoot()));
    } else {
      ASSERT_TRUE(rel) << rel.error().message();
      EXPECT_EQ(*rel, c.want);
    }
  }
}

// A NUL ends the path the system calls see, so ".git\0" would pass a check
// of the whole text and still name .git: every method refuses a path with a
// NUL in any component before it looks anything up. No other control
// character goes into the name of a file or directory made, while a file
// the repository already has under such a name is read and written.
TEST_P(RootTest, APathWithAControlCharacterIsRefused) {
  put(project_ + "/wt/.git", "gitdir: ../.git/worktrees/wt\n");
  put(project_ + "/main.go", "package main\n");
  put(project_ + "/e\x1b[2J.txt", "old\n");
  auto root = open();
  using namespace std::string_literals;
  auto expectRefused = [&](const Error& e) {
    EXPECT_TRUE(e.Is(ControlCharacter())) << e.message();
    EXPECT_EQ(e.message(), "invalid path: contains a control character");
  };
  for (const std::string& rel : {".git\0"s, "wt/.git\0"s, "main.go\0.txt"s, "a\0/b"s, "x/y/\0"s}) {
    SCOPED_TRACE(base::Printable(rel));
    auto rel1 = root->Relative(rel);
    ASSERT_FALSE(rel1);
    expectRefused(rel1.error());
    ASSERT_FALSE(root->Relative("/" + rel, /*reroot=*/true));
    ASSERT_FALSE(root->Relative(project_ + "/" + rel));
    expectRefused(root->Read(rel).error());
    expectRefused(root->Stat(rel).error());
    expectRefused(root->WriteTarget(rel).error());
    expectRefused(root->Write(rel, "gitdir: evil\n").error());
    expectRefused(root->MkdirAll(rel).error());
    expectRefused(root->Remove(rel).error());
  }
  for (const std::string& rel : {"sub/x\x01"s, "\x1b[1m/y"s, "d\x7f/z"s, "tab\there"s, "line\nfeed"s, "c1\xc2\x9b"s}) {
    SCOPED_TRACE(base::Printable(rel));
    ASSERT_TRUE(root->Relative(rel));
    expectRefused(root->Write(rel, "x\n").error());
    expectRefused(root->MkdirAll(rel).error());
  }
  EXPECT_EQ(slurp(project_ + "/wt/.git"), "gitdir: ../.git/worktrees/wt\n");
  EXPECT_EQ(slurp(project_ + "/main.go"), "package main\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(project_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "e\x1b[2J.txt", "main.go", "wt"}));
  EXPECT_EQ(root->Read("e\x1b[2J.txt").value_or("?"), "old\n");
  ASSERT_TRUE(root->Write("e\x1b[2J.txt", "merged\n"));
  EXPECT_EQ(slurp(project_ + "/e\x1b[2J.txt"), "merged\n");
  EXPECT_TRUE(root->Relative("caf\xc3\xa9/\xe2\x82\xac.txt")) << "letters outside ASCII are no controls";
  EXPECT_FALSE(Root::Open(project_ + std::string("\0x", 2)));
}

// An entry named .git is the repository's whatever its kind: a directory, a
// worktree's or submodule's file, a link. None is made, replaced or removed,
// nor anything beneath one, spelled directly or reached through a link.
TEST_P(RootTest, AnEntryNamedGitIsNeverMadeReplacedOrRemoved) {
  put(project_ + "/.git/config", "[core]\n");
  put(project_ + "/wt/.git", "gitdir: ../.git/worktrees/wt\n");
  put(project_ + "/lib/.git", "gitdir: ../.git/modules/lib\n");
  fs::create_directories(project_ + "/linked");
  fs::create_symlink("../.git", project_ + "/linked/.git");
  fs::create_symlink(".git", project_ + "/g");
  auto root = open();
  for (const std::string rel : {".git", ".git/config", "wt/.git", "lib/.git", "linked/.git", "linked/.git/config",
                                "g/config", "./.git/", "x/../.git/config", "sub/.git"}) {
    SCOPED_TRACE(rel);
    auto removed = root->Remove(rel);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().Is(InsideGit())) << removed.error().message();
    auto wrote = root->Write(rel, "gitdir: evil\n");
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(wrote.error().Is(InsideGit())) << wrote.error().message();
    EXPECT_FALSE(root->MkdirAll(rel));
  }
  EXPECT_EQ(slurp(project_ + "/.git/config"), "[core]\n");
  EXPECT_EQ(slurp(project_ + "/wt/.git"), "gitdir: ../.git/worktrees/wt\n");
  EXPECT_EQ(slurp(project_ + "/lib/.git"), "gitdir: ../.git/modules/lib\n");
  EXPECT_TRUE(fs::is_symlink(project_ + "/linked/.git"));
  EXPECT_FALSE(fs::exists(project_ + "/sub"));
  // The link that leads into .git is the project's own entry and may go.
  ASSERT_TRUE(root->Remove("g"));
  EXPECT_TRUE(fs::exists(project_ + "/.git/config"));
}

// The directories git keeps a repository in, found when the root is opened
// and recognised by device and inode: a separate git directory under any
// name, its common directory, those of GIT_DIR and GIT_COMMON_DIR. Nothing
// is written, made or removed beneath them however the path is spelled.
TEST_P(RootTest, TheRepositorysOwnDirectoriesTakeNoWriteWhereverTheyAre) {
  struct Layout {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // below the project
    std::map<std::string, std::string> env;                  // values below the project
    std::vector<std::string> guarded;                        // directories below the project
  };
  const std::string head = "ref: refs/heads/main\n";
  for (const Layout& l : std::vector<Layout>{
           {"separate git directory",
            {{".git", "gitdir: .repo\n"}, {".repo/HEAD", head}, {".repo/config", "[core]\n"}},
            {},
            {".repo"}},
           {"worktree with a common directory",
            {{".git", "gitdir: meta/worktrees/w\n"},
             {"meta/worktrees/w/commondir", "../..\n"},
             {"meta/worktrees/w/HEAD", head},
             {"meta/config", "[core]\n"}},
            {},
            {"meta/worktrees/w", "meta"}},
           {"GIT_DIR and GIT_COMMON_DIR",
            {{"gd/HEAD", head}, {"cd/config", "[core]\n"}},
            {{"GIT_DIR", "gd"}, {"GIT_COMMON_DIR", "cd"}},
            {"gd", "cd"}},
           {"a bare repository below a plain directory",
            {{"HEAD", head}, {"objects/pack/x", ""}, {"refs/heads/main", "0\n"}, {"config", "[core]\n"}},
            {},
            {""}},
       }) {
    SCOPED_TRACE(l.name);
    const std::string dir = base_ + "/" + std::to_string(std::hash<std::string>{}(l.name));
    for (const auto& [rel, text] : l.files) put(dir + "/" + rel, text);
    fs::create_symlink(l.guarded[0].empty() ? "." : l.guarded[0], dir + "/link");
    for (const auto& [name, value] : l.env) ::setenv(name.c_str(), (dir + "/" + value).c_str(), 1);
    auto root = Root::Open(dir);
    for (const auto& [name, value] : l.env) ::unsetenv(name.c_str());
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_GE((*root)->GitDirs().size(), l.guarded.size());
    const std::vector<std::pair<std::string, std::string>> before = [&] {
      std::vector<std::pair<std::string, std::string>> all;
      for (const auto& e : fs::recursive_directory_iterator(dir))
        all.emplace_back(e.path().string(), e.is_regular_file() ? slurp(e.path().string()) : "");
      return all;
    }();
    for (const std::string& g : l.guarded) {
      const std::string in = g.empty() ? "" : g + "/";
      for (const std::string& rel : std::vector<std::string>{in + "config", in + "hooks/post-checkout", in + "HEAD",
                                                             "./" + in + "x/../config", "link/config"}) {
        SCOPED_TRACE(rel);
        auto wrote = (*root)->Write(rel, "[core]\n\tfsmonitor = \"touch PWNED; false\"\n");
        ASSERT_FALSE(wrote);
        EXPECT_TRUE(wrote.error().Is(InsideGit())) << wrote.error().message();
        EXPECT_TRUE((*root)->WriteTarget(rel).error().Is(InsideGit()));
        EXPECT_FALSE((*root)->MkdirAll(in + "hooks"));
        // Removing what is not there is no error; what is there stays.
        if (auto removed = (*root)->Remove(rel); !removed) {
          EXPECT_TRUE(removed.error().Is(InsideGit())) << removed.error().message();
        }
      }
    }
    std::vector<std::pair<std::string, std::string>> after;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      after.emplace_back(e.path().string(), e.is_regular_file() ? slurp(e.path().string()) : "");
    EXPECT_EQ(after, before);
    if (!l.guarded[0].empty()) {
      EXPECT_TRUE((*root)->Write("ok.txt", "ok\n")) << "the work tree itself is written";
    }
  }
}

// A root opened inside a .git, or inside the repository's git directory,
// writes nothing at all.
TEST_P(RootTest, ARootInsideAGitDirectoryTakesNoWrite) {
  put(project_ + "/.git/hooks/README", "hooks\n");
  // A git directory of another name counts by its HEAD, objects and refs,
  // as git's own test has it.
  put(project_ + "/sep/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(project_ + "/sep/info");
  fs::create_directories(project_ + "/sep/objects");
  fs::create_directories(project_ + "/sep/refs");
  for (const std::string& dir : {project_ + "/.git", project_ + "/.git/hooks", project_ + "/sep/info"}) {
    SCOPED_TRACE(dir);
    auto root = Root::Open(dir);
    ASSERT_TRUE(root);
    auto wrote = (*root)->Write("pre-commit", "touch PWNED\n");
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(wrote.error().Is(InsideGit())) << wrote.error().message();
    EXPECT_FALSE(fs::exists(dir + "/pre-commit"));
  }
}

// The kernel's resolver and the component walk give the same answer for
// every path: the same file, or the same refusal.
TEST(RootResolvers, TheKernelAndTheWalkAgreeOnEveryPath) {
  std::string t = (fs::temp_directory_path() / "tarnvik-resolvers-XXXXXX").string();
  const std::string base = ::mkdtemp(t.data());
  const std::string project = base + "/project";
  fs::create_directories(project + "/dir/sub");
  ASSERT_TRUE(WriteFileAtomic(project + "/a.txt", "a\n"));
  ASSERT_TRUE(WriteFileAtomic(base + "/outside.txt", "o\n"));
  fs::create_symlink("dir", project + "/ldir");
  fs::create_symlink("a.txt", project + "/lfile");
  fs::create_symlink("a.txt/", project + "/lslash");
  fs::create_symlink("dir/", project + "/ldirslash");
  fs::create_symlink("../outside.txt", project + "/lout");
  fs::create_symlink(base + "/outside.txt", project + "/labs");
  fs::create_symlink("loop", project + "/loop");
  // The longest path the kernel takes (PATH_MAX with its NUL), and one more.
  std::string longest = "a.txt";
  while (longest.size() + 2 <= PATH_MAX - 1) longest = "./" + longest;
  auto root = Root::Open(project);
  ASSERT_TRUE(root);
  auto outcome = [&](const std::string& rel) {
    auto st = (*root)->Stat(rel);
    if (!st) return "error: " + st.error().message();
    return "inode " + std::to_string(st->st_ino);
  };
  const std::string tooLong = std::string(PATH_MAX, 'x');
  std::string deep;
  while (deep.size() < PATH_MAX + 100) deep += "dir/sub/../";
  for (const std::string& rel : {std::string(""),
                                 std::string("a.txt"),
                                 project + "/a.txt",
                                 std::string("/etc/passwd"),
                                 std::string("/"),
                                 std::string("a.txt/"),
                                 std::string("a.txt/."),
                                 std::string("a.txt/.."),
                                 std::string("dir/"),
                                 std::string("dir/."),
                                 std::string("ldir/"),
                                 std::string("ldir/sub"),
                                 std::string("lfile/"),
                                 std::string("lslash"),
                                 std::string("ldirslash"),
                                 std::string("ldirslash/sub"),
                                 std::string("lout"),
                                 std::string("labs"),
                                 std::string("loop"),
                                 std::string(".."),
                                 std::string("dir/../.."),
                                 std::string("missing/.."),
                                 std::string("dir/sub/../../a.txt"),
                                 tooLong,
                                 deep,
                                 longest,
                                 longest + "x"}) {
    SCOPED_TRACE(rel.size() > 80 ? rel.substr(0, 40) + "... (" + std::to_string(rel.size()) + " bytes)" : rel);
    UseComponentWalkForTesting(false);
    const std::string kernel = outcome(rel);
    UseComponentWalkForTesting(true);
    const std::string walk = outcome(rel);
    UseComponentWalkForTesting(false);
    EXPECT_EQ(kernel, walk);
  }
  EXPECT_EQ(outcome(longest).substr(0, 6), "inode ") << "a path of PATH_MAX - 1 bytes resolves";
  EXPECT_NE(outcome(longest + "x").find("too long"), std::string::npos);
  EXPECT_NE(outcome("/etc/passwd").find("outside the project"), std::string::npos);
  fs::remove_all(base);
}

TEST_P(RootTest, MkdirAllMakesOnlyWhatIsMissingBeneathTheRoot) {
  auto root = open();
  ASSERT_TRUE(root->MkdirAll("x/y/z"));
  EXPECT_TRUE(fs::is_directory(project_ + "/x/y/z"));
  EXPECT_TRUE(root->MkdirAll("a.txt/b").error().Is(NotDirectory()));
  ASSERT_TRUE(root->Remove("a.txt"));
  EXPECT_FALSE(fs::exists(project_ + "/a.txt"));
  EXPECT_TRUE(root->Remove("a.txt"));
}

// Past the file-size limit the write fails instead of the process dying
// (SIGXFSZ ignored, as the entry point does), and the temporary file goes.
TEST_P(RootTest, AWritePastTheFileSizeLimitFailsAndLeavesNoTemporaryFile) {
  auto root = open();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto wrote = root->Write("big.txt", std::string(16384, 'x'));
    ::_exit(!wrote && wrote.error().message().find("too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(project_ + "/big.txt"));
  EXPECT_TRUE(temporaries(project_).empty());
}

}  // namespace
}  // namespace tarnvik::files

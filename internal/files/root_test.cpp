#include "internal/files/root.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnvik::files {
namespace {

namespace fs = std::filesystem;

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
      if (e.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(e.path().string());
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
  }
  EXPECT_EQ(slurp(project_ + "/.git/config"), "[core]\n");
  EXPECT_EQ(slurp(project_ + "/wt/.git"), "gitdir: ../.git/worktrees/wt\n");
  EXPECT_FALSE(fs::exists(project_ + "/.git/hooks"));
  EXPECT_FALSE(fs::exists(project_ + "/sub"));
  // Reading is not writing: the repository's files stay readable.
  EXPECT_EQ(root->Read(".git/config").value_or("?"), "[core]\n");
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

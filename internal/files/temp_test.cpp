/*
 * Tests both ways a Temporary is cleaned up. The end of a scope is checked in the same process. An
 * interrupt is checked in a forked child that raises the signal itself, after which the parent
 * inspects what is left on disk. Each case works in its own scratch folder and removes it
 * afterwards.
 */
#include "internal/files/temp.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/proc/proc.hpp"

namespace tarnvik::files {
namespace {

namespace fs = std::filesystem;

// A fresh mkdtemp folder under the system temporary directory, or "" when it cannot be made;
// callers assert against the empty result.
std::string scratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "tarnvik-temp-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// Masking st_mode keeps only the permission and special bits, so the file-type bits do not spoil
// the comparison with 0600 or 0700; a failed stat gives 0.
mode_t permissionsOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Temporary, GoesAtScopeEndUnlessKept) {
  const std::string dir = scratchDir();
  ASSERT_FALSE(dir.empty());
  std::string file, folder, kept, claimed = dir + "/coverage.out";
  std::ofstream(claimed) << "an earlier run's";
  {
    auto f = Temporary::NewFile(dir, ".scratch-");
    ASSERT_TRUE(f) << f.error().message();
    file = f->path();
    EXPECT_EQ(permissionsOf(file), 0600u);
    EXPECT_EQ(fs::path(file).filename().string().rfind(".scratch-", 0), 0u);

    auto d = Temporary::NewDir(dir, "folder-");
    ASSERT_TRUE(d) << d.error().message();
    folder = d->path();
    EXPECT_EQ(permissionsOf(folder), 0700u);
    fs::create_directories(folder + "/a/b");
    std::ofstream(folder + "/a/b/deep") << "x";

    auto k = Temporary::NewFile(dir, "kept-");
    ASSERT_TRUE(k);
    kept = k->path();
    k->Keep();

    Temporary c = Temporary::Claim(claimed);
    EXPECT_FALSE(fs::exists(claimed));
    std::ofstream(claimed) << "this run's";

    // Moving the holder must leave the file in place; only the new holder removes it, at the
    // closing brace.
    Temporary moved = std::move(*f);
    EXPECT_EQ(moved.path(), file);
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(claimed));
  EXPECT_TRUE(fs::exists(kept));
  fs::remove_all(dir);
}

// The handler does not unwind the stack: the interrupt itself removes them.
TEST(Temporary, GoesOnAnInterrupt) {
  for (int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string dir = scratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string names = dir + "/names";
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    // In the child, no destructor ever runs because raise kills the process, so any removal
    // afterwards is done by the interrupt handler.
    if (runner == 0) {
      proc::EndChildrenOnInterrupt();
      // Relative to a working directory that changes before the interrupt.
      if (::chdir(dir.c_str()) != 0) ::_exit(2);
      auto f = Temporary::NewFile(".", "file-");
      // An empty dir puts this folder in the system temporary directory, outside dir, so the
      // parent checks it by its full path and not joined with dir.
      auto d = Temporary::NewDir("", "tarnvik-temp-test-folder-");
      auto k = Temporary::NewFile(".", "kept-");
      if (!f || !d || !k) ::_exit(3);
      std::ofstream(d->path() + "/inside") << "x";
      k->Keep();
      // The file names are relative, since they were made under ".", so the parent joins them with
      // dir; the names file outlives the child.
      std::ofstream(names) << f->path() << "\n" << d->path() << "\n" << k->path() << "\n";
      if (::chdir("/") != 0) ::_exit(4);
      ::raise(sig);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    // The child must die by the signal itself and not reach _exit, which shows the process ended
    // by that signal after the cleanup.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    std::ifstream in(names);
    std::string file, folder, kept;
    ASSERT_TRUE(std::getline(in, file) && std::getline(in, folder) && std::getline(in, kept));
    EXPECT_FALSE(fs::exists(fs::path(dir) / file));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(fs::path(dir) / kept));
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace tarnvik::files

/*
 * Tests isInteractiveTTY by putting a regular file, a pseudo-terminal slave or /dev/null in place
 * of descriptor 0 and checking the answer. StdinSwap duplicates the real standard input before
 * dup2 and puts it back on destruction, so each swap must end before the descriptor it installed
 * is closed. PathSwap does the same for the PATH variable and remembers whether it was set at all.
 * The third test points PATH at a freshly made, empty directory to show that the answer needs no
 * program lookup.
 */
#include "internal/proc/tty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarnvik::proc {
namespace {

// Puts fd in place of our standard input for the test's lifetime.
class StdinSwap {
 public:
  // dup(0) must run before dup2, because afterwards descriptor 0 no longer refers to the original
  // input; after dup2, descriptor 0 shares fd's open file, so fd may be closed once the swap has
  // ended.
  explicit StdinSwap(int fd) : saved_(::dup(0)) { ::dup2(fd, 0); }
  ~StdinSwap() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  // A copy would restore and close the same saved_ descriptor twice.
  StdinSwap(const StdinSwap&) = delete;
  StdinSwap& operator=(const StdinSwap&) = delete;

 private:
  int saved_;
};

class PathSwap {
 public:
  explicit PathSwap(const std::string& path) {
    // An unset PATH leaves saved_ empty, so the destructor unsets PATH again rather than setting
    // it to an empty string.
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathSwap() {
    if (saved_) ::setenv("PATH", saved_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  PathSwap(const PathSwap&) = delete;
  PathSwap& operator=(const PathSwap&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(IsInteractiveTTY, FalseForAFile) {
  int fd = ::open("/etc/hostname", O_RDONLY);
  // /etc/hostname may be absent; /dev/null is a character device but not a terminal, so either
  // file keeps the expectation false.
  if (fd < 0) fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  StdinSwap swap(fd);
  EXPECT_FALSE(isInteractiveTTY());
  ::close(fd);
}

TEST(IsInteractiveTTY, TrueForAPseudoTerminal) {
  // grantpt and unlockpt must succeed before the slave named by ptsname can be opened; O_NOCTTY
  // keeps either side from becoming the process's controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  {
    // The inner scope restores descriptor 0 before slave is closed.
    StdinSwap swap(slave);
    EXPECT_TRUE(isInteractiveTTY());
  }
  ::close(slave);
  ::close(master);
}

// The answer comes from the descriptor itself: no program is started for
// it, so an empty search path changes nothing.
TEST(IsInteractiveTTY, DoesNotDependOnTheSearchPath) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // mkdtemp overwrites the trailing XXXXXX in place, so empty then names a new directory with
  // nothing in it.
  std::string empty = (std::filesystem::temp_directory_path() / "tarnvik-tty-XXXXXX").string();
  ASSERT_NE(::mkdtemp(empty.data()), nullptr);
  {
    StdinSwap swap(slave);
    PathSwap path(empty);
    EXPECT_TRUE(isInteractiveTTY());
  }
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  {
    StdinSwap swap(null_fd);
    PathSwap path(empty);
    EXPECT_FALSE(isInteractiveTTY());
  }
  ::close(null_fd);
  ::close(slave);
  ::close(master);
  // Removed last, after both PathSwaps have already put PATH back.
  std::filesystem::remove_all(empty);
}

}  // namespace
}  // namespace tarnvik::proc

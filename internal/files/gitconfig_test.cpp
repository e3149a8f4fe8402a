#include "internal/files/gitconfig.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/files/files.hpp"

namespace tarnvik::files {
namespace {

namespace fs = std::filesystem;

// The entries as git lists them (key, newline, value, NUL; a key alone
// when it has no value), or "<refused>" when git refuses the file.
std::string gitsReading(const std::string& text) {
  const std::string dir = (fs::temp_directory_path() / ("tarnvik-gitconfig-" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  EXPECT_TRUE(WriteFileAtomic(dir + "/config", text));
  const std::string cmd = "git config -z -f '" + dir + "/config' --list > '" + dir + "/out' 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  auto out = ReadFile(dir + "/out");
  fs::remove_all(dir);
  return rc == 0 && out ? *out : std::string("<refused>");
}

std::string oursAsGitLists(const std::vector<GitConfigEntry>& entries) {
  std::string out;
  for (const GitConfigEntry& e : entries) out += e.key + (e.has_value ? "\n" + e.value : "") + std::string(1, '\0');
  return out;
}

// What git reads from a file, the reader reads the same; from a file git
// refuses, the entries before the fault.
TEST(ScanGitConfig, ReadsWhatGitReads) {
  struct Case {
    std::string text;
    std::string keptWhenRefused;  // our reading of a file git refuses
  };
  for (const Case& c : std::vector<Case>{
           {"[core]\n\thooksPath = .githooks\n[include]\n\tpath = ../.gitconfig\n", ""},
           {"[includeIf \"gitdir:~/Work/\"]\n\tpath = \"~/work.cfg\" ; comment\n", ""},
           {"[Section.Sub] Key=v\\\n  continued\n[x]y=1", ""},
           {"\xef\xbb\xbf# c\r\n[core]\r\n\tbare\r\n\tx = \"a\\tb\\\"c\"  # d\r\n", ""},
           {"[a \"sub\\\"q\\\\w\"]\n\tk = one  two\t three \n", ""},
           {"[core]\n\tfsmonitor = \"touch PWNED; false\"\n", ""},
           {"; only a comment\n\n", ""},
           {"[core]\n\tgood = 1\n\tbad = \\q\n\tlater = 2\n", std::string("core.good\n1") + '\0'},
           {"[core]\n\tgood = 1\n[broken\n\tx = 2\n", std::string("core.good\n1") + '\0'},
           {"[core]\n\tname # comment\n", ""},
           {"[core]\n\tv = \"open\n", ""},
       }) {
    SCOPED_TRACE(c.text);
    const std::string git = gitsReading(c.text);
    const std::string ours = oursAsGitLists(ScanGitConfig(c.text));
    if (git == "<refused>") EXPECT_EQ(ours, c.keptWhenRefused);
    else EXPECT_EQ(ours, git);
  }
}

}  // namespace
}  // namespace tarnvik::files

/*
 * Tests key lookup and storage under a TempHome. Each test writes keys.yaml directly and sets or
 * unsets the *_API_KEY variables itself. The cases cover the order variable-then-file and show
 * that an unusable file gives "". They also show that saving merges with existing entries, leaves
 * the file at 0600, and leaves a file it cannot read or decode untouched. UpdateAPIKey is checked
 * end to end through string streams.
 */
#include "internal/config/keys.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "internal/config/home_testing.hpp"
#include "internal/config/setup.hpp"

namespace tarnvik::config {
namespace {

using testutil::TempHome;

// Only the permission bits are returned, and 0 when stat fails, so a missing file never matches
// 0600.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(GetAPIKey, VariableThenKeysFile) {
  TempHome home;
  home.write("keys.yaml", "groq: file-groq\nGroq: file-Groq\nmy-llm: file-my\n");
  struct Case {
    const char* var;
    const char* value;  // nullptr: unset
    std::string_view backend, want;
  };
  // An empty variable falls back to the file. "Groq" upper-cases to the same GROQ_API_KEY as
  // "groq", so a set variable wins for both. The file, though, is matched case-sensitively.
  for (const Case& c :
       {Case{"GROQ_API_KEY", "env-groq", "groq", "env-groq"}, Case{"GROQ_API_KEY", "", "groq", "file-groq"},
        Case{"GROQ_API_KEY", nullptr, "Groq", "file-Groq"}, Case{"GROQ_API_KEY", "env-groq", "Groq", "env-groq"},
        Case{"MY-LLM_API_KEY", nullptr, "my-llm", "file-my"}, Case{"OPENAI_API_KEY", nullptr, "openai", ""}}) {
    SCOPED_TRACE(std::string(c.backend) + " " + (c.value ? c.value : "<unset>"));
    if (c.value) ::setenv(c.var, c.value, 1);
    else ::unsetenv(c.var);
    EXPECT_EQ(GetAPIKey(c.backend), c.want);
    ::unsetenv(c.var);
  }
}

TEST(GetAPIKey, UnusableKeysFileGivesNothing) {
  TempHome home;
  ::unsetenv("GROQ_API_KEY");
  // A list value, a top-level sequence, a nested map and unclosed quoted text each give "".
  for (const char* text : {"groq: [a, b]\n", "- groq\n", "groq: {x: 1}\n", "\"unterminated\n"}) {
    SCOPED_TRACE(text);
    home.write("keys.yaml", text);
    EXPECT_EQ(GetAPIKey("groq"), "");
  }
}

TEST(SaveAPIKey, MergesAndAlwaysWritesOwnerOnly) {
  TempHome home;
  home.write("keys.yaml", "groq: g1\n");
  ::chmod(home.path("keys.yaml").c_str(), 0644);
  ASSERT_TRUE(saveAPIKeyToKeysFile("openai", "o1"));
  // The value holds a colon and a hash, so it must come out quoted. The read-back through
  // GetAPIKey checks that the quotes are removed again.
  ASSERT_TRUE(saveAPIKeyToKeysFile("openai", "o2: #x"));
  EXPECT_EQ(home.read("keys.yaml"), "groq: g1\nopenai: \"o2: #x\"\n");
  EXPECT_EQ(modeOf(home.path("keys.yaml")), 0600u);
  ::unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(GetAPIKey("openai"), "o2: #x");
}

// Names that begin with the bytes of a byte-order mark, stored first in a
// new file: the next read must still see them as they were written.
TEST(SaveAPIKey, NamesLikeAByteOrderMarkReadBack) {
  ::unsetenv("OPENAI_API_KEY");
  for (const std::string name : {"\xef\xbb\xbfgroq", "\xfe\xffzz", "\xff\xfezz", "\xef\xbb\xbf"}) {
    SCOPED_TRACE(name);
    // Each name gets its own TempHome, so every iteration starts with no keys file. The lookups of
    // "groq" and "zz" check that the leading bytes were not dropped when the file was read.
    TempHome home;
    ASSERT_TRUE(saveAPIKeyToKeysFile(name, "k1"));
    auto second = saveAPIKeyToKeysFile("openai", "k2");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(GetAPIKey(name), "k1");
    EXPECT_EQ(GetAPIKey("openai"), "k2");
    EXPECT_EQ(GetAPIKey("groq"), "");
    EXPECT_EQ(GetAPIKey("zz"), "");
  }
}

TEST(SaveAPIKey, NewFileIsOwnerOnly) {
  TempHome home;
  ASSERT_TRUE(saveAPIKeyToKeysFile("groq", "k"));
  EXPECT_EQ(modeOf(home.path("keys.yaml")), 0600u);
}

TEST(SaveAPIKey, UndecodableFileIsLeftAlone) {
  TempHome home;
  const std::string text = "groq: [not, a, key]\nopenai: o1\n";
  home.write("keys.yaml", text);
  EXPECT_FALSE(saveAPIKeyToKeysFile("deepseek", "d"));
  EXPECT_EQ(home.read("keys.yaml"), text);
}

TEST(SaveAPIKey, UnreadableFileIsLeftAlone) {
  // Root ignores permission bits, so the read would not fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempHome home;
  home.write("keys.yaml", "groq: g\n");
  ::chmod(home.path("keys.yaml").c_str(), 0);
  EXPECT_FALSE(saveAPIKeyToKeysFile("openai", "o"));
  ::chmod(home.path("keys.yaml").c_str(), 0600);
  EXPECT_EQ(home.read("keys.yaml"), "groq: g\n");
}

TEST(SaveAPIKey, MissingUserDirFails) {
  // Without ~/.tarnvik saving fails instead of creating the directory.
  TempHome home(/*make_user_dir=*/false);
  EXPECT_FALSE(saveAPIKeyToKeysFile("groq", "k"));
}

TEST(UpdateAPIKey, StoresTheTrimmedKeyOfAConfiguredBackend) {
  TempHome home;
  config::Setup s;
  s.backend["groq"].type = "openai";
  s.backend["openai"].type = "openai";
  ASSERT_TRUE(SaveSetup(s));

  // The blanks around the answer are dropped before saving, as the stored "groq: sk-123" shows.
  std::istringstream in("  sk-123 \n");
  std::ostringstream err;
  ASSERT_TRUE(UpdateAPIKey("groq", in, err));
  EXPECT_EQ(
      err.str(),
      "Enter API key for groq: \n✓ API key saved to ~/.tarnvik/keys.yaml\n  (with 0600 permissions for security)\n");
  EXPECT_EQ(home.read("keys.yaml"), "groq: sk-123\n");

  std::istringstream blank("   \n");
  auto empty = UpdateAPIKey("groq", blank, err);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "API key cannot be empty");

  std::istringstream any("k\n");
  auto unknown = UpdateAPIKey("nosuch", any, err);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "backend \"nosuch\" not found in setup. Available: [groq openai]");
}

}  // namespace
}  // namespace tarnvik::config

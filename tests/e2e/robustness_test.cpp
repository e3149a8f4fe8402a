// Commands given input a careful user or an attacker would try: names YAML
// cannot hold plainly, broken and symlinked configuration files, answers
// that run out. Each case checks that nothing is lost and nothing secret is
// shown.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"

namespace tarnvik::e2e {
namespace {

// Minimal setup with one openai backend, demo, as the default and no models; the four-space
// indentation matters, since the symlink case searches for "    lang: python" in the rewritten
// file.
const std::string kRobustnessSetup =
    "defaults:\n"
    "    backend: demo\n"
    "    lang: go\n"
    "backend:\n"
    "    demo:\n"
    "        type: openai\n"
    "        base_url: http://127.0.0.1:9\n"
    "        default_model: m\n"
    "        models: {}\n";

// Concatenates piece times times, giving an empty string when times is zero or less; with UTF-8
// "é" as two bytes, repeat("é", 600) is 600 characters in 1200 bytes.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Each name (1025 ASCII bytes, then 600 two-byte characters) must survive a full round trip:
// backend create, profile create, profile list and config get.
TEST(LongNames, BackendsAndProfilesReadBackAfterTheyAreWritten) {
  for (const std::string& name : {repeat("b", 1025), repeat("é", 600)}) {
    // Tracing the size rather than the name keeps failure output short; 1025 or 1200 tells which
    // case failed.
    SCOPED_TRACE(name.size());
    // A fresh sandbox per name, so the second case starts without the first case's backend.
    Sandbox box;
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml", kRobustnessSetup);
    RunResult created = box.Run({"backend", "create", name, "openai", "http://x"});
    ASSERT_EQ(created.status, 0) << created.err;
    // Both the profile list and the dotted config key below must show the long name whole.
    RunResult profile = box.Run({"profiles", "create", "demo", name});
    ASSERT_EQ(profile.status, 0) << profile.err;
    RunResult listed = box.Run({"profiles", "list", "demo"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The name must appear whole between double quotes, so any truncation or folding of the name
    // fails here.
    EXPECT_NE(listed.out.find("\"" + name + "\""), std::string::npos) << listed.out;
    // The long name is one segment of a dotted key; reading base_url back proves the entry was
    // stored under the full name.
    RunResult got = box.Run({"config", "get", "backend." + name + ".base_url"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "http://x\n");
  }
}

// setup.yaml is linked by a relative target and keys.yaml by an absolute one, so both link forms
// are written through.
TEST(SymlinkedFiles, WritesGoToTheTargetAndTheLinkStays) {
  Sandbox box;
  const std::string user = box.home() + "/.tarnvik";
  const std::string dotfiles = box.home() + "/dotfiles";
  Sandbox::WriteFile(dotfiles + "/setup.yaml", kRobustnessSetup);
  Sandbox::WriteFile(dotfiles + "/keys.yaml", "demo: old\n");
  // The link directory must exist before symlink can place links in it.
  std::filesystem::create_directories(user);
  ::chmod((dotfiles + "/setup.yaml").c_str(), 0600);
  ::symlink("../dotfiles/setup.yaml", (user + "/setup.yaml").c_str());
  ::symlink((dotfiles + "/keys.yaml").c_str(), (user + "/keys.yaml").c_str());

  // This edit and the key save below each rewrite a file reached only through its link.
  RunResult set = box.Run({"config", "set", "defaults.lang", "python"});
  ASSERT_EQ(set.status, 0) << set.err;
  // The new key comes on standard input as one line.
  RunResult key = box.Run({"key", "demo"}, {}, "sk-new\n");
  ASSERT_EQ(key.status, 0) << key.err;

  // A write that put a new file in place at the link's path would leave a regular file here and
  // fail these checks.
  EXPECT_TRUE(std::filesystem::is_symlink(user + "/setup.yaml"));
  EXPECT_TRUE(std::filesystem::is_symlink(user + "/keys.yaml"));
  EXPECT_NE(Sandbox::ReadFile(dotfiles + "/setup.yaml").find("    lang: python\n"), std::string::npos);
  // Mode 0600 was set on setup.yaml above and must survive the rewrite.
  EXPECT_EQ(ModeOf(dotfiles + "/setup.yaml"), 0600u) << "an existing file keeps its mode";
  EXPECT_EQ(Sandbox::ReadFile(dotfiles + "/keys.yaml"), "demo: sk-new\n");
  // keys.yaml got no chmod here, yet must be 0600 after the key is saved.
  EXPECT_EQ(ModeOf(dotfiles + "/keys.yaml"), 0600u);
  // The holds sit beside the names under ~/.tarnvik: the repository the
  // links lead into gets no lock files.
  EXPECT_TRUE(std::filesystem::exists(user + "/setup.yaml.lock"));
  EXPECT_TRUE(std::filesystem::exists(user + "/keys.yaml.lock"));
  EXPECT_FALSE(std::filesystem::exists(dotfiles + "/setup.yaml.lock"));
  EXPECT_FALSE(std::filesystem::exists(dotfiles + "/keys.yaml.lock"));
}

TEST(BrokenKeysFile, IsRefusedWithItsLineAndNeverRewritten) {
  struct Case {
    std::string keys, want_err;
  };
  for (const Case& c : {
           Case{"demo: k1\nother: \"sk-live-SECRET2\nthird: t3\n", "Error: failed to save API key: failed to parse "},
           Case{"demo sk-live-SECRET2\n", "Error: failed to save API key: failed to parse "},
       }) {
    SCOPED_TRACE(c.keys);
    Sandbox box;
    const std::string user = box.home() + "/.tarnvik";
    Sandbox::WriteFile(user + "/setup.yaml", kRobustnessSetup);
    Sandbox::WriteFile(user + "/keys.yaml", c.keys);
    // "k" is the key that would have been saved.
    RunResult r = box.Run({"key", "demo"}, {}, "k\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.want_err), std::string::npos) << r.err;
    // The error must point at a line, so the user can find the broken entry.
    EXPECT_NE(r.err.find("line "), std::string::npos) << r.err;
    // The marker sits inside the value in the broken file; finding it in the error would mean file
    // content was echoed.
    EXPECT_EQ(r.err.find("SECRET2"), std::string::npos) << r.err;
    // Byte-for-byte equality: a failed save must not rewrite or truncate the file.
    EXPECT_EQ(Sandbox::ReadFile(user + "/keys.yaml"), c.keys);
  }
}

TEST(BrokenSetupFile, AnUnclosedQuoteIsADecodeError) {
  Sandbox box;
  const std::string path = box.home() + "/.tarnvik/setup.yaml";
  const std::string text = "defaults:\n    backend: \"demo\n    lang: go\n";
  Sandbox::WriteFile(path, text);
  RunResult r = box.Run({"config", "set", "defaults.lang", "python"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("yaml: line 2: "), std::string::npos) << r.err;
  EXPECT_EQ(Sandbox::ReadFile(path), text);
}

// Input holds one answer and then ends; the wizard must keep the existing file untouched.
TEST(SetupWizard, EndOfInputBeforeTheAnswersWritesNothing) {
  Sandbox box;
  const std::string path = box.home() + "/.tarnvik/setup.yaml";
  Sandbox::WriteFile(path, kRobustnessSetup);
  RunResult r = box.Run({"setup"}, {}, "y\n");
  // Status 0: input ending early is reported on standard error but is not treated as a failed
  // command.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.ends_with("Tarnvik: setup not saved: input ended before every question was answered\n")) << r.err;
  EXPECT_EQ(Sandbox::ReadFile(path), kRobustnessSetup);
}

TEST(RootHelp, TheInteractiveExampleSaysWhatTheFlagDoes) {
  Sandbox box;
  RunResult r = box.Run({"--help"});
  EXPECT_EQ(r.status, 0);
  // The exact line, padding included, must match, and the wording about confirming steps must be
  // gone.
  EXPECT_NE(r.out.find("tarnvik do --interactive \"fix failing tests\"       - prompt for model selection when "
                       "multiple options are similar\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("confirm each step"), std::string::npos);
}

// Each catalog number is too large for its field; the error must name the field path and nothing
// wrapped may be printed.
TEST(ModelList, OutOfRangeNumbersInTheCatalogNameTheirField) {
  struct Case {
    std::string member, field;
  };
  // 9223372036854775808 is one past the largest signed 64-bit value, and 1e400 is beyond the
  // largest finite double.
  for (const Case& c : {Case{R"("context_window": 18446744073709551615)", "models.context_window"},
                        Case{R"("context_window": 9223372036854775808)", "models.context_window"},
                        Case{R"("pricing_prompt_per_m_tokens": 1e400)", "models.pricing_prompt_per_m_tokens"}}) {
    SCOPED_TRACE(c.member);
    Sandbox box;
    // The member is spliced into the single model object of the groq entry, so the field path
    // reads models.<member>.
    Sandbox::WriteFile(box.home() + "/.tarnvik/models_catalog.json",
                       R"({"groq": {"models": [{"id": "m", "name": "M", )" + c.member + "}]}}");
    RunResult r = box.Run({"model", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("field " + c.field + ": number "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" is out of range for "), std::string::npos) << r.err;
    // 18446744073709551615 reinterpreted as a signed 64-bit value is -1, so a silent wrap would
    // show "-1" here.
    EXPECT_EQ(r.out.find("-1"), std::string::npos) << r.out;
  }
}

TEST(ModelList, EscapeSequencesFromTheCatalogAreShownNotSent) {
  Sandbox box;
  Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml", kRobustnessSetup);
  // The id carries a terminal title sequence (ESC ] … BEL), the name a clear-screen sequence and
  // the tag a color sequence.
  Sandbox::WriteFile(box.home() + "/.tarnvik/models_catalog.json",
                     R"({"groq": {"models": [{"id": "m\u001b]0;owned\u0007", "name": "\u001b[2JWiped",
                         "tags": ["\u001b[31mred"]}]}})");
  RunResult r = box.Run({"model", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // No raw ESC byte may reach standard output.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  // Control bytes appear in caret notation: ESC (0x1b) plus 64 is '[', giving "^[", and BEL (0x07)
  // plus 64 is 'G', giving "^G".
  EXPECT_NE(r.out.find("  m^[]0;owned^G\n    Name:      ^[[2JWiped\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Tags:      [^[[31mred]"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarnvik::e2e

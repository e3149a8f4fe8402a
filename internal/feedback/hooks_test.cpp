/*
 * Tests the shell hooks under a temporary home: placeholder filling for each shell and rejection
 * of other names, and InstallHook's single append through a symlinked rc file. Also covered are a
 * missing or unreadable rc, the fish conf.d path and what an unknown shell leaves behind.
 * CaptureDiff's patch naming in a git work tree and the shapes DecodeEvent accepts are checked
 * too.
 */
#include "internal/feedback/hooks.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/strings.hpp"
#include "internal/config/home_testing.hpp"
#include "internal/feedback/capture.hpp"
#include "internal/feedback/feedback.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::feedback {
namespace {

namespace fs = std::filesystem;
using config::testutil::TempHome;

TEST(HookScript, FillsThePlaceholderOfEachShell) {
  struct Case {
    std::string shell;
    bool with_diff;
    std::string want_line;
  };
  // Each case names one line the filled script must contain. For fish without diff the placeholder
  // becomes empty, leaving a blank line after the --correct argument.
  for (const Case& c : {
           Case{"zsh", true, "\ntypeset -g TARNVIK_FEEDBACK_WITH_DIFF=1\n"},
           Case{"zsh", false, "\ntypeset -g TARNVIK_FEEDBACK_WITH_DIFF=0\n"},
           Case{"bash", true, "\nTARNVIK_FEEDBACK_WITH_DIFF=1\n"},
           Case{"bash", false, "\nTARNVIK_FEEDBACK_WITH_DIFF=0\n"},
           Case{"fish", true, "\nset args $args --capture-diff\n"},
           Case{"fish", false, "\"--correct=$correct\"\n\n"},
       }) {
    SCOPED_TRACE(c.shell + (c.with_diff ? " with diff" : ""));
    auto script = HookScript(c.shell, c.with_diff);
    ASSERT_TRUE(script) << script.error().message();
    EXPECT_TRUE(base::ContainsAny(*script, {c.want_line})) << *script;
    EXPECT_FALSE(base::ContainsAny(*script, {"%WITH_DIFF%", "%FISH_DIFF%"}));
    EXPECT_TRUE(
        base::ContainsAny(*script, {"feedback submit --sentiment=bad --kind=command --source=shell --agent=editor"}));
  }
  // Names match exactly: a capitalised or empty shell is unsupported.
  for (std::string_view shell : {"sh", "Zsh", ""}) {
    auto script = HookScript(shell, false);
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error().message(), "unsupported shell: " + std::string(shell));
  }
}

TEST(InstallHook, AppendsTheLoadingLineOnceAndKeepsASymlinkedRcFile) {
  TempHome home(false);
  const std::string real = home.dir() + "/dotfiles-zshrc";
  { std::ofstream(real) << "export A=1"; }
  ::chmod(real.c_str(), 0600);
  fs::create_symlink(real, home.dir() + "/.zshrc");

  // Installed twice: the first run appends the loading line, and the second finds it and leaves
  // the file alone.
  for (bool first : {true, false}) {
    auto done = InstallHook("zsh", false);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->rc_changed, first);
    EXPECT_EQ(done->hook_path, home.dir() + "/.tarnvik/feedback_hook.zsh");
    EXPECT_EQ(done->message, "[OK] Installed zsh hook. Restart your shell or run: source ~/.zshrc");
  }
  // The append went through the link: .zshrc is still a link, and the target gained the
  // newline-wrapped line after its text and kept mode 0600. home.read resolves against ~/.tarnvik,
  // hence the ../.
  EXPECT_TRUE(fs::is_symlink(home.dir() + "/.zshrc"));
  EXPECT_EQ(home.read("../dotfiles-zshrc"), "export A=1\nsource $HOME/.tarnvik/feedback_hook.zsh\n");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(home.read("feedback_hook.zsh"), *HookScript("zsh", false));
}

TEST(InstallHook, MissingRcIsEmptyButUnreadableRcFails) {
  TempHome home(false);
  auto bash = InstallHook("bash", true);
  ASSERT_TRUE(bash) << bash.error().message();
  // A missing rc counts as empty, so it is created holding only a newline, the line and a newline.
  EXPECT_EQ(home.read("../.bashrc"), "\n. \"$HOME/.tarnvik/feedback_hook.bash\"\n");

  fs::create_directory(home.dir() + "/.zshrc");
  auto zsh = InstallHook("zsh", false);
  ASSERT_FALSE(zsh);
  // A directory at .zshrc gives a read error other than not-found, so the install fails and writes
  // nothing into it.
  EXPECT_EQ(zsh.error().message(), "read " + home.dir() + "/.zshrc: is a directory");
  EXPECT_TRUE(fs::is_directory(home.dir() + "/.zshrc"));
  EXPECT_TRUE(fs::is_empty(home.dir() + "/.zshrc"));
}

TEST(InstallHook, FishGoesToConfD) {
  TempHome home(false);
  auto fish = InstallHook("fish", true);
  ASSERT_TRUE(fish) << fish.error().message();
  EXPECT_EQ(fish->hook_path, home.dir() + "/.config/fish/conf.d/tarnvik_feedback.fish");
  EXPECT_EQ(fish->rc_path, "");
  EXPECT_EQ(fish->source_command, "source ~/.config/fish/conf.d/tarnvik_feedback.fish");
  // fish touches neither start-up file.
  EXPECT_FALSE(fs::exists(home.dir() + "/.zshrc") || fs::exists(home.dir() + "/.bashrc"));
}

TEST(InstallHook, UnknownShellCreatesOnlyTheUserDirectory) {
  TempHome home(false);
  auto done = InstallHook("sh", false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "unsupported shell: sh");
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(home.dir())) entries.push_back(e.path().string());
  // ~/.tarnvik is made before the shell is checked, so it is the one entry left.
  EXPECT_EQ(entries, std::vector<std::string>{home.dir() + "/.tarnvik"});
}

TEST(CaptureDiff, WritesTheUnstagedDiffNamedByLocalTime) {
  TempHome home(false);
  repotest::GitRepo repo;
  const base::TimePoint now = *base::ParseRFC3339("2026-03-04T05:06:07Z");
  // A clean tree has no diff, hence no patch and an empty name.
  EXPECT_EQ(CaptureDiff(repo.dir(), now), "") << "clean tree";

  repo.Write("README.md", "# widgets\nchanged\n");
  const std::string path = CaptureDiff(repo.dir(), now);
  EXPECT_EQ(path, home.dir() + "/.tarnvik/diffs/" + base::FormatLocal(now, "%Y%m%d-%H%M%S") + ".patch");
  EXPECT_EQ(home.read("diffs/" + fs::path(path).filename().string()), repo.Git({"diff"}).output);
  // A second submission in the same second keeps a patch of its own.
  const std::string second = CaptureDiff(repo.dir(), now);
  // The second patch gets -2 before .patch, and the first patch keeps its content.
  EXPECT_EQ(second, home.dir() + "/.tarnvik/diffs/" + base::FormatLocal(now, "%Y%m%d-%H%M%S") + "-2.patch");
  EXPECT_EQ(home.read("diffs/" + fs::path(path).filename().string()), repo.Git({"diff"}).output);
  EXPECT_EQ(home.read("diffs/" + fs::path(second).filename().string()), repo.Git({"diff"}).output);

  EXPECT_EQ(CaptureDiff(home.dir(), now), "") << "outside a work tree";
  // A patch that cannot be written is not named.
  fs::remove_all(home.dir() + "/.tarnvik");
  { std::ofstream(home.dir() + "/.tarnvik") << "a file in the way"; }
  // With a file where ~/.tarnvik should be, no patch can be written there, so the result is empty.
  EXPECT_EQ(CaptureDiff(repo.dir(), now), "");
}

TEST(DecodeEvent, KeepsMetadataAndRejectsOtherShapes) {
  auto e = DecodeEvent(R"({"sentiment": "bad", "model": "m", "metadata": {"k": "v"}})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->sentiment, "bad");
  EXPECT_EQ(e->metadata.at("k"), "v");
  // An object without a timestamp decodes to the zero time point, which the store reads as now
  // when recording.
  EXPECT_EQ(e->timestamp, base::TimePoint{});
  // null decodes as the empty event. An array, empty text and a string where files expects a list
  // are rejected.
  EXPECT_TRUE(DecodeEvent("null"));
  EXPECT_EQ(DecodeEvent("[1]").error().message(), "expected an event object, got array");
  EXPECT_FALSE(DecodeEvent(""));
  EXPECT_FALSE(DecodeEvent(R"({"files": "a.go"})"));
}

}  // namespace
}  // namespace tarnvik::feedback

// The feedback hooks in real bash, zsh and fish, typed into through tmux:
// the built binary first on PATH, the sandbox HOME, one tmux server per test.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/proc/proc.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Polls until the condition holds or the time is up.
template <typename F>
bool waitFor(F condition, std::chrono::seconds limit = 30s) {
  // The deadline is fixed once, before the first check. After each failed check the loop sleeps
  // 100 ms, so a 30 s limit allows about 300 checks. The condition gets one more check after the
  // last sleep before false is returned.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Runs one interactive shell under a tmux server of its own, reached through a socket in the
// parent directory of the sandbox home. The destructor kills that server, which also ends the
// shell.
class ShellTerminal {
 public:
  ShellTerminal(const Sandbox& box, const std::string& shell, const std::string& dir,
                const std::map<std::string, std::string>& env)
      : socket_(box.home() + "/../tmux.sock") {
    const std::string bin = box.home() + "/../bin";
    fs::create_directories(bin);
    // std::filesystem::create_symlink throws if bin/tarnvik already exists. So only one
    // ShellTerminal can be built per sandbox.
    fs::create_symlink(Binary(), bin + "/tarnvik");
    // The pane's command is env, which sets HOME, PATH and the extra variables before it starts
    // the shell. The pane is fixed at 200 by 40.
    std::vector<std::string> args = {"new-session", "-d", "-s", "t", "-x", "200", "-y", "40", "-c", dir, "env"};
    args.push_back("HOME=" + box.home());
    // The symlink's directory comes first, so a bare `tarnvik` typed in the shell resolves to the
    // built binary. This expects PATH to be set in the test's own environment.
    args.push_back("PATH=" + bin + ":" + std::getenv("PATH"));
    for (const auto& [k, v] : env) args.push_back(k + "=" + v);
    args.push_back(shell);
    args.push_back("-i");
    tmux(args);
  }
  ~ShellTerminal() { tmux({"kill-server"}); }

  // -l sends the text literally, so words such as "Enter" or "C-g" inside typed text stay text.
  // Named keys go through Keys instead.
  void Type(const std::string& text) const { tmux({"send-keys", "-t", "t", "-l", text}); }
  void Keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  // capture-pane -p prints the visible rows of the pane, joined by newlines. The result is only
  // what is on screen at that moment.
  std::string Screen() const { return tmux({"capture-pane", "-p", "-t", "t"}).stdout_text; }

 private:
  // Every call names the private socket and /dev/null as the config file, so tmux settings outside
  // the sandbox cannot change the pane. The outcome's status is not checked here.
  proc::Outcome tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
    return proc::Run(proc::Command{.args = args});
  }
  std::string socket_;
};

struct HookRun {
  // This holds the parsed contents of the first day's file. The tests index it as an array of
  // events.
  json event;
  std::vector<std::string> user_dir;  // what is left in ~/.tarnvik
};

// Installs the hook, opens the shell in dir, marks `wrong` with Ctrl-G,
// replaces the line by `correct` and runs it; returns the event recorded.
HookRun correctALine(const Sandbox& box, const std::string& shell, const std::string& dir, bool with_diff,
                     const std::string& wrong, const std::string& correct) {
  // If nothing is recorded in time, run is returned with event still null. A null json has size 0,
  // so the callers' size check of 1 fails.
  HookRun run;
  std::vector<std::string> install = {"feedback", "hook", "install", "--shell", shell};
  if (with_diff) install.push_back("--with-diff");
  RunResult installed = box.Run(install);
  EXPECT_EQ(installed.status, 0) << installed.err;

  const std::string user = box.home() + "/.tarnvik";
  // These two git variables keep system and user git configuration out of any git command run in
  // the shell. ASAN_OPTIONS is copied in so the binary started from the shell uses the same
  // options as the test.
  std::map<std::string, std::string> env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
  ShellTerminal term(box, shell, dir, env);
  // The prompt is up once the screen shows anything at all.
  EXPECT_TRUE(waitFor([&] { return term.Screen().find_first_not_of(" \n") != std::string::npos; }))
      << "no prompt from " << shell;
  term.Type(wrong);
  term.Keys({"C-g"});
  // The test waits for Ctrl-G's state file before it edits the line, so clearing the line cannot
  // race the marking.
  EXPECT_TRUE(waitFor([&] { return fs::exists(user + "/last_suggestion_cmd"); })) << term.Screen();
  // Ctrl-E moves to the end of the line and Ctrl-U then kills everything before the cursor.
  // Together they empty the whole line whatever each shell binds Ctrl-U to.
  term.Keys({"C-e", "C-u"});
  term.Type(correct);
  term.Keys({"Enter"});
  const std::string feedback = user + "/feedback";
  // The day's records, not a temporary file of their write.
  const auto days = [&] {
    std::vector<std::string> out;
    if (fs::exists(feedback))
      for (std::string& name : Sandbox::Tree(feedback))
        if (!name.starts_with('.')) out.push_back(std::move(name));
    return out;
  };
  // Both signs must hold: a day's file exists, and .pending_wrong is gone.
  const bool recorded = waitFor([&] { return !days().empty() && !fs::exists(user + "/.pending_wrong"); });
  EXPECT_TRUE(recorded) << term.Screen();
  if (!recorded) return run;
  // Only the first name in Tree's listing is read.
  run.event = json::parse(Sandbox::ReadFile(feedback + "/" + days()[0]));
  run.user_dir = Sandbox::Tree(user);
  return run;
}

void skipWithout(const std::string& shell) {
  for (const std::string& tool : {std::string("tmux"), shell}) {
    if (!proc::LookPath(tool)) GTEST_SKIP() << "shell hook tests skipped: " << tool << " is not installed";
  }
}

void recordsBothLinesAsTyped(const std::string& shell) {
  skipWithout(shell);
  Sandbox box;
  // The wrong line holds a command substitution and the adjacent quotes 'it''s'. It must be stored
  // exactly as typed, and no pwned file may appear in the project or home. The double space in the
  // correct line would be lost if it were re-split into words.
  const std::string wrong = "echo $(touch pwned) 'it''s'";
  const std::string correct = "echo \"fixed  it\"";
  HookRun run = correctALine(box, shell, box.project(), false, wrong, correct);
  ASSERT_EQ(run.event.size(), 1u) << run.event;
  const json& e = run.event[0];
  EXPECT_EQ(e["sentiment"], "bad");
  EXPECT_EQ(e["kind"], "command");
  EXPECT_EQ(e["source"], "shell");
  EXPECT_EQ(e["agent"], "editor");
  EXPECT_EQ(e["wrong_response"], wrong);
  EXPECT_EQ(e["correct_response"], correct);
  EXPECT_FALSE(e.contains("files"));
  EXPECT_FALSE(e.contains("diff_path"));
  // None of the hook's three state files may be left in ~/.tarnvik once the event is written.
  for (const std::string state : {"last_suggestion_cmd", ".pending_wrong", ".pending_correct"}) {
    EXPECT_EQ(std::count(run.user_dir.begin(), run.user_dir.end(), state), 0) << state;
  }
  // The marked line is data: nothing in it ever ran.
  EXPECT_FALSE(fs::exists(box.project() + "/pwned"));
  EXPECT_FALSE(fs::exists(box.home() + "/pwned"));
}

void withDiffNamesTheChangedFiles(const std::string& shell) {
  skipWithout(shell);
  Sandbox box;
  // README.md is the one name expected in files. The saved diff must equal, byte for byte, what
  // git diff prints in the repository afterwards.
  repotest::GitRepo repo({.dir = box.project()});
  repo.Write("README.md", "# widgets\nchanged\n");
  HookRun run = correctALine(box, shell, box.project(), true, "git dif", "git status --short");
  ASSERT_EQ(run.event.size(), 1u) << run.event;
  const json& e = run.event[0];
  EXPECT_EQ(e["wrong_response"], "git dif");
  EXPECT_EQ(e["correct_response"], "git status --short");
  EXPECT_EQ(e["files"], json::array({"README.md"}));
  const std::string diff = e.value("diff_path", "");
  EXPECT_TRUE(diff.starts_with(box.home() + "/.tarnvik/diffs/")) << e;
  EXPECT_EQ(Sandbox::ReadFile(diff), repo.Git({"diff"}).output);
}

// A correction of several commands is recorded as the whole line typed.
void recordsTheWholeCorrectedLine(const std::string& shell) {
  skipWithout(shell);
  Sandbox box;
  // The pipe and && are kept inside one correct_response string. They are not split into separate
  // commands.
  const std::string correct = "echo one | tr o 0 && echo two";
  HookRun run = correctALine(box, shell, box.project(), false, "echo on", correct);
  ASSERT_EQ(run.event.size(), 1u) << run.event;
  EXPECT_EQ(run.event[0]["wrong_response"], "echo on");
  EXPECT_EQ(run.event[0]["correct_response"], correct);
}

// Handed the start-up file to check, the interactive shell gets the terminal
// while it runs, and the install returns.
void andSourceReturnsAtATerminal(const std::string& shell) {
  skipWithout(shell);
  Sandbox box;
  Tmux t(box, {"feedback", "hook", "install", "--shell", shell, "--and-source"});
  // The install must exit 0 and leave its confirmation line on the screen.
  EXPECT_EQ(t.ExitStatus(), 0) << t.Screen();
  EXPECT_NE(t.Screen().find("[OK] Installed " + shell + " hook."), std::string::npos) << t.Screen();
}

TEST(FeedbackHooks, BashRecordsBothLinesAsTyped) { recordsBothLinesAsTyped("bash"); }
TEST(FeedbackHooks, ZshRecordsBothLinesAsTyped) { recordsBothLinesAsTyped("zsh"); }
TEST(FeedbackHooks, FishRecordsBothLinesAsTyped) { recordsBothLinesAsTyped("fish"); }
TEST(FeedbackHooks, BashWithDiffNamesTheChangedFiles) { withDiffNamesTheChangedFiles("bash"); }
TEST(FeedbackHooks, ZshWithDiffNamesTheChangedFiles) { withDiffNamesTheChangedFiles("zsh"); }
TEST(FeedbackHooks, FishWithDiffNamesTheChangedFiles) { withDiffNamesTheChangedFiles("fish"); }
TEST(FeedbackHooks, BashRecordsTheWholeCorrectedLine) { recordsTheWholeCorrectedLine("bash"); }
TEST(FeedbackHooks, ZshRecordsTheWholeCorrectedLine) { recordsTheWholeCorrectedLine("zsh"); }
TEST(FeedbackHooks, FishRecordsTheWholeCorrectedLine) { recordsTheWholeCorrectedLine("fish"); }
// Only bash and zsh are run with --and-source.
TEST(FeedbackHooks, BashAndSourceReturnsAtATerminal) { andSourceReturnsAtATerminal("bash"); }
TEST(FeedbackHooks, ZshAndSourceReturnsAtATerminal) { andSourceReturnsAtATerminal("zsh"); }

}  // namespace
}  // namespace tarnvik::e2e

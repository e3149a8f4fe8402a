#include "internal/proc/proc.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tarnvik::proc {
namespace {

namespace fs = std::filesystem;

std::string tempDir() {
  std::string t = (fs::temp_directory_path() / "tarnvik-proc-XXXXXX").string();
  return ::mkdtemp(t.data());
}

Command shell(std::string_view line) { return Command{.args = ShellCommand(line)}; }

TEST(Run, ExitStatusBecomesError) {
  Outcome ok = proc::Run(Command{.args = {"true"}});
  EXPECT_FALSE(ok.error) << ok.error.message();
  EXPECT_EQ(ok.exit_code, 0);

  Outcome bad = proc::Run(Command{.args = {"false"}});
  EXPECT_EQ(bad.error.message(), "exit status 1");
  EXPECT_TRUE(bad.error.Is(ErrorCode::kExitStatus));
  EXPECT_EQ(bad.error.exit_status(), 1);
  EXPECT_EQ(bad.exit_code, 1);
}

TEST(Run, CapturesStreamsApartAndTogether) {
  Outcome out = proc::Run(shell("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(out.stdout_text, "out");
  EXPECT_EQ(out.stderr_text, "err");
  EXPECT_EQ(out.combined.size(), 6u);
  EXPECT_EQ(out.error.message(), "exit status 3");
  EXPECT_EQ(out.error.exit_status(), 3);

  Command merged = shell("echo a; echo b >&2; echo c");
  merged.merge_stderr = true;
  Outcome m = proc::Run(merged);
  EXPECT_EQ(m.combined, "a\nb\nc\n");
  EXPECT_EQ(m.stdout_text, "");
}

TEST(Run, LargeOutputOnBothStreamsAndLargeInputDoNotBlock) {
  Outcome big = proc::Run(shell("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"));
  EXPECT_FALSE(big.error) << big.error.message();
  EXPECT_EQ(big.stdout_text.size(), 3000000u);
  EXPECT_EQ(big.stderr_text.size(), 2000000u);
  EXPECT_EQ(big.combined.size(), 5000000u);

  std::string input(4 << 20, 'x');
  Command cat{.args = {"cat"}, .stdin_text = input};
  Outcome echoed = proc::Run(cat);
  EXPECT_FALSE(echoed.error) << echoed.error.message();
  EXPECT_EQ(echoed.stdout_text, input);

  // A child that never reads its input neither blocks us nor kills us.
  Command ignore{.args = {"true"}, .stdin_text = input};
  EXPECT_FALSE(proc::Run(ignore).error);
}

TEST(Run, DeadlineKillsTheWholeGroupQuickly) {
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  // The background sleep holds the output pipe too: only killing the group ends it.
  Outcome out = proc::Run(ctx, shell("echo started; sleep 10 & sleep 10"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.error.message(), "signal: killed");
  EXPECT_TRUE(out.error.Is(ErrorCode::kDeadlineExceeded));
  EXPECT_EQ(out.stdout_text, "started\n");
  EXPECT_LT(took, std::chrono::seconds(5));

  Context done = Context::Background().WithCancel();
  done.Cancel();
  EXPECT_EQ(proc::Run(done, Command{.args = {"true"}}).error.message(), "context canceled");
}

TEST(Run, SignalIsNamedAsGoDoes) {
  EXPECT_EQ(proc::Run(shell("kill -TERM $$")).error.message(), "signal: terminated");
}

TEST(Run, EnvironmentAndWorkingDirectory) {
  ::setenv("TARNVIK_PROC_KEEP", "kept", 1);
  ::setenv("TARNVIK_PROC_OVER", "old", 1);
  Command c = shell("echo $TARNVIK_PROC_KEEP $TARNVIK_PROC_OVER $TARNVIK_PROC_NEW; pwd");
  std::string dir = tempDir();
  c.dir = dir;
  c.env = {"TARNVIK_PROC_OVER=new", "TARNVIK_PROC_NEW=added"};
  Outcome out = proc::Run(c);
  EXPECT_EQ(out.stdout_text, "kept new added\n" + fs::canonical(dir).string() + "\n");
  fs::remove_all(dir);
}

TEST(Run, StartFailuresUseTheSystemsWords) {
  Outcome missing = proc::Run(Command{.args = {"tarnvik-no-such-program"}});
  EXPECT_EQ(missing.error.message(), "exec: \"tarnvik-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(missing.error.Is(ErrorCode::kNotFound));
  EXPECT_EQ(missing.exit_code, -1);

  std::string dir = tempDir();
  std::string plain = dir + "/plain";
  std::ofstream(plain) << "echo hi\n";
  ::chmod(plain.c_str(), 0644);
  EXPECT_EQ(proc::Run(Command{.args = {plain}}).error.message(), "fork/exec " + plain + ": permission denied");

  Outcome nodir = proc::Run(Command{.args = {"true"}, .dir = dir + "/gone"});
  EXPECT_EQ(nodir.error.message(), "chdir " + dir + "/gone: no such file or directory");
  EXPECT_EQ(proc::Run(Command{}).error.message(), "exec: no command");
  fs::remove_all(dir);
}

TEST(Run, StreamsLinesToTheCallback) {
  std::vector<std::string> seen;
  Command c = shell("echo one; echo two >&2; printf three");
  c.output = OutputMode::kLines;
  c.merge_stderr = true;
  c.on_line = [&](std::string_view line, Stream) { seen.emplace_back(line); };
  Outcome out = proc::Run(c);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(out.combined, "one\ntwo\nthree");
}

TEST(LookPath, FindsOnPathOrSaysNotFound) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_TRUE(sh->ends_with("/sh"));
  auto gone = LookPath("tarnvik-no-such-program");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorCode::kNotFound));
  EXPECT_EQ(ShellCommand("a && b"), (std::vector<std::string>{"sh", "-c", "a && b"}));
}

}  // namespace
}  // namespace tarnvik::proc

namespace tarnvik::proc {
namespace {

TEST(Start, ReturnsBeforeTheChildEnds) {
  const std::string dir = tempDir();
  // The child ends only once the test, after Start returned, lets it go; a
  // Start that waited would see it give up after five seconds instead.
  ASSERT_TRUE(Start({"sh", "-c",
                     "for i in $(seq 100); do [ -e \"$0/go\" ] && { touch \"$0/done\"; exit 0; }; sleep 0.05; done",
                     dir}));
  std::ofstream(dir + "/go").close();
  for (int i = 0; i < 400 && !std::filesystem::exists(dir + "/done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(std::filesystem::exists(dir + "/done"));
  std::filesystem::remove_all(dir);

  auto missing = Start({"tarnvik-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"tarnvik-no-such-program\": executable file not found in $PATH");
}

}  // namespace
}  // namespace tarnvik::proc

#include "internal/proc/proc.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/proc/subprocess.hpp"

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
  // Long enough for the shell to get to its echo on a busy machine.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(1));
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

TEST(Run, SignalIsNamedAsGoDoes) { EXPECT_EQ(proc::Run(shell("kill -TERM $$")).error.message(), "signal: terminated"); }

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

// With keep_bytes a line is cut to that size, also one that comes in many
// reads or never ends; the rest of it is read and let go.
TEST(Run, KeptBytesCutEachLine) {
  std::vector<std::string> seen;
  Command c =
      shell("echo short; printf 0123; sleep 0.1; printf '456789\\nfits\\n'; head -c 300000 /dev/zero | tr '\\0' x");
  c.output = OutputMode::kLines;
  c.keep_bytes = 8;
  c.on_line = [&](std::string_view line, Stream) { seen.emplace_back(line); };
  Outcome out = proc::Run(c);
  ASSERT_TRUE(out.ok()) << out.error.message();
  EXPECT_EQ(seen, (std::vector<std::string>{"short", "01234567", "fits", "xxxxxxxx"}));
}

// "PID PGRP" of the shell the command runs in, as the kernel sees them.
constexpr std::string_view kShowGroup = "read -r pid _ _ _ pgrp _ < /proc/$$/stat; echo $pid $pgrp";

TEST(Run, OwnProcessGroupOnlyWhenTheContextCanEnd) {
  Context copy = Context::Background();
  Context cancel = Context::Background().WithCancel();
  struct Case {
    const char* name;
    Context* ctx;
    bool own;
  };
  for (const Case& c : {Case{"copy of background", &copy, false}, Case{"cancel source", &cancel, true}}) {
    SCOPED_TRACE(c.name);
    Outcome out = proc::Run(*c.ctx, shell(kShowGroup));
    std::istringstream ids(out.stdout_text);
    pid_t pid = 0, group = 0;
    ASSERT_TRUE(ids >> pid >> group) << out.stdout_text << out.error.message();
    EXPECT_EQ(group, c.own ? pid : ::getpgrp());
  }
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0;
}

// Waits, within a generous bound, until the process is gone.
bool goneSoon(pid_t pid) {
  for (int i = 0; i < 2000 && !gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return gone(pid);
}

// The shell exits at once and leaves a sleep holding its output: the run
// ends once the shell has, with what it printed. What is left in the child's
// own group is killed; one that left the group (setsid) is only no longer
// waited for.
TEST(Run, TheChildsEndEndsTheWaitForWhatItLeftBehind) {
  struct Case {
    const char* name;
    const char* start;  // how the leftover is started
    bool killed;
  };
  for (const Case& c :
       {Case{"in its group", "sleep 300", true}, Case{"in a session of its own", "setsid sleep 300", false}}) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::Background().WithCancel();
    for (OutputMode mode : {OutputMode::kCapture, OutputMode::kLines}) {
      Command cmd = shell(std::string(c.start) + " & echo $!; echo started; exit 3");
      std::vector<std::string> lines;
      cmd.output = mode;
      cmd.on_line = [&](std::string_view line, Stream) { lines.emplace_back(line); };
      Outcome out = proc::Run(ctx, cmd);
      EXPECT_EQ(out.error.message(), "exit status 3");
      const pid_t sleeper = std::atoi(out.stdout_text.c_str());
      ASSERT_GT(sleeper, 0) << out.stdout_text;
      EXPECT_EQ(out.stdout_text, std::to_string(sleeper) + "\nstarted\n");
      if (mode == OutputMode::kLines) {
        EXPECT_EQ(lines, (std::vector<std::string>{std::to_string(sleeper), "started"}));
      }
      if (c.killed) {
        EXPECT_TRUE(goneSoon(sleeper));
      } else {
        EXPECT_FALSE(gone(sleeper));
      }
      ::kill(sleeper, SIGKILL);
    }
  }
}

// A process of its own stands in for tarnvik: it turns the handler on, runs a
// shell that starts a grandchild, and gets the signal while both sleep.
TEST(EndChildrenOnInterrupt, KillsTheChildsGroupThenEndsBySameSignal) {
  const std::string dir = tempDir();
  const std::string pids = dir + "/pids";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    fs::remove(pids);
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
      EndChildrenOnInterrupt();
      proc::Run(shell("sleep 300 & echo $$ $! > " + pids + ".new && mv " + pids + ".new " + pids + "; wait"));
      ::_exit(0);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(pids) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_t shell_pid = 0, sleep_pid = 0;
    std::ifstream(pids) >> shell_pid >> sleep_pid;
    ASSERT_GT(sleep_pid, 0);
    ::kill(runner, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(gone(shell_pid));
    // SIGKILL reaches the grandchild at once, but it is reaped by whoever
    // inherits it: give that a moment.
    for (int i = 0; i < 200 && !gone(sleep_pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone(sleep_pid));
  }
  fs::remove_all(dir);
}

// A process of its own in a session whose controlling terminal is a fresh
// pseudo-terminal, standing in for tarnvik at a terminal: it runs body and
// exits with its status; the test reads and types on the master side.
struct AtATerminal {
  int master = -1;
  pid_t pid = -1;

  template <typename F>
  explicit AtATerminal(F body) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    const std::string slave = ::ptsname(master);
    pid = ::fork();
    if (pid == 0) {
      ::setsid();
      const int fd = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
      if (fd < 0) ::_exit(90);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::_exit(body());
    }
  }
  ~AtATerminal() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }
  // Everything the terminal showed until the text appeared (or the bound).
  std::string readUntil(std::string_view text) {
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    return seen;
  }
  void type(std::string_view text) { (void)!::write(master, text.data(), text.size()); }
  // The wait status, once it has ended; -1 when it has not within the bound.
  int wait() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
};

TEST(Run, AChildInItsOwnGroupCanAskAtTheTerminal) {
  AtATerminal term([] {
    EndChildrenOnInterrupt();
    termios before{};
    ::tcgetattr(0, &before);
    Outcome out = proc::Run(shell("printf 'ask: ' >/dev/tty; read x </dev/tty; stty -echo </dev/tty; echo \"got $x\""));
    termios after{};
    ::tcgetattr(0, &after);
    // Ours again, with our settings.
    if (::tcgetpgrp(0) != ::getpgrp()) return 2;
    if ((after.c_lflag & ECHO) != (before.c_lflag & ECHO)) return 3;
    return out.stdout_text == "got yes\n" ? 0 : 4;
  });
  ASSERT_GT(term.pid, 0);
  ASSERT_NE(term.readUntil("ask: ").find("ask: "), std::string::npos);
  term.type("yes\n");
  const int status = term.wait();
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The terminal's Ctrl-C reaches the child's group alone: the child and what
// it started end, and then so do we, by the same signal.
TEST(Run, CtrlCAtTheTerminalEndsTheChildsGroupAndUs) {
  const std::string dir = tempDir();
  const std::string pids = dir + "/pids";
  AtATerminal term([&] {
    EndChildrenOnInterrupt();
    proc::Run(shell("sleep 300 & echo $! > " + pids + ".new && mv " + pids + ".new " + pids +
                    "; printf 'ask: ' >/dev/tty; read x </dev/tty"));
    return 0;
  });
  ASSERT_GT(term.pid, 0);
  ASSERT_NE(term.readUntil("ask: ").find("ask: "), std::string::npos);
  pid_t sleep_pid = 0;
  std::ifstream(pids) >> sleep_pid;
  ASSERT_GT(sleep_pid, 0);
  term.type("\x03");
  const int status = term.wait();
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  for (int i = 0; i < 200 && !gone(sleep_pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone(sleep_pid));
  fs::remove_all(dir);
}

// The terminal's foreground group, as a process on it sees it.
pid_t foregroundOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
  fields >> state >> ppid >> pgrp >> session >> tty >> tpgid;
  return tpgid;
}

// The shell ends at once and leaves a background sleep, which ignores
// Ctrl-C, in its group. The terminal is ours again as soon as the shell is
// gone, so the Ctrl-C reaches us, and the sleep ends with us.
TEST(Run, CtrlCAfterTheChildEndedIsOursEvenWhileItsGroupLivesOn) {
  const std::string dir = tempDir();
  const std::string pids = dir + "/pids";
  AtATerminal term([&] {
    EndChildrenOnInterrupt();
    proc::Run(shell("sleep 300 & echo $$ $! > " + pids + ".new && mv " + pids + ".new " + pids));
    for (;;) ::pause();
    return 0;
  });
  ASSERT_GT(term.pid, 0);
  pid_t shell_pid = 0, sleep_pid = 0;
  for (int i = 0; i < 2000 && !fs::exists(pids); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream(pids) >> shell_pid >> sleep_pid;
  ASSERT_GT(sleep_pid, 0);
  // Typed only once the terminal is no longer the shell's group's.
  bool ours = false;
  for (int i = 0; i < 2000 && !ours; ++i) {
    ours = foregroundOf(term.pid) == term.pid;
    if (!ours) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ours);
  term.type("\x03");
  const int status = term.wait();
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(goneSoon(sleep_pid));
  if (!gone(sleep_pid)) ::kill(sleep_pid, SIGKILL);
  fs::remove_all(dir);
}

// --- Contained commands: a model's command line ---

// A launcher for leftovers: it writes its pid to the file named first (whole,
// once it is there) and becomes `sleep <seconds>`.
struct Leftovers {
  std::string dir = tempDir();
  std::string launch = dir + "/launch.sh";
  Leftovers() { std::ofstream(launch) << "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep \"$2\"\n"; }
  ~Leftovers() {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".pid") continue;
      const pid_t pid = pidIn(e.path().string());
      if (pid > 0 && !gone(pid)) ::kill(pid, SIGKILL);
    }
    fs::remove_all(dir);
  }
  static pid_t pidIn(const std::string& file) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
  }
  // The command that starts one, and the file it names.
  std::string start(const std::string& name, int seconds) const {
    return "sh " + launch + " " + file(name) + " " + std::to_string(seconds);
  }
  std::string file(const std::string& name) const { return dir + "/" + name + ".pid"; }
  // A shell line that waits (bounded) until the leftover has written its pid.
  std::string awaiting(const std::string& name) const {
    return "i=0; until [ -e " + file(name) + " ] || [ $i -ge 1000 ]; do sleep 0.01; i=$((i+1)); done; ";
  }
};

// The processes running `sleep <seconds>`, found by their command line: a
// boxed command writes the pid it has in its own namespace, not ours.
std::vector<pid_t> sleeping(int seconds) {
  const std::string want = "sleep" + std::string(1, '\0') + std::to_string(seconds) + std::string(1, '\0');
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    std::ifstream in(e.path() / "cmdline");
    std::stringstream text;
    text << in.rdbuf();
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (text.str() == want && !gone(pid)) out.push_back(pid);
  }
  return out;
}

bool noneSleeping(int seconds) {
  for (int i = 0; i < 2000 && !sleeping(seconds).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return sleeping(seconds).empty();
}

void killSleeping(int seconds) {
  for (pid_t pid : sleeping(seconds)) ::kill(pid, SIGKILL);
}

// Contained commands run in a box where the kernel makes one, and with the
// sweep where it refuses: each test of them runs both ways.
struct BoxMode {
  bool boxed;
  explicit BoxMode(bool b) : boxed(b) {
    if (!boxed) detail::refuseBox("tests without the box");
  }
  ~BoxMode() { detail::allowBoxAgain(); }
  const char* name() const { return boxed ? "boxed" : "swept"; }
};

bool subreaper() {
  int on = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &on) == 0 && on != 0;
}

// The command a reply chose is apart from our terminal: a session of its own
// without one, standard input /dev/null even when ours was asked for, our
// settings untouched.
TEST(Contained, NoTerminalAndNothingToRead) {
  AtATerminal term([] {
    EndChildrenOnInterrupt();
    termios before{};
    ::tcgetattr(0, &before);
    // The terminal opened by whatever name or descriptor we have: only
    // /dev/tty would reach it, and fails.
    for (bool boxed : {true, false})
      for (bool inherit : {false, true}) {
        BoxMode mode(boxed);
        Outcome out = proc::Run(
            Command{.args = ShellCommand("if (: </dev/tty) 2>/dev/null; then echo tty; else echo no-tty; fi; "
                                         "stty raw -echo 2>/dev/null </dev/tty && echo changed; "
                                         "printf '\\033]0;FAKE-TITLE\\007' 2>/dev/null >/dev/tty && echo drew; "
                                         "read -r pid _ _ _ _ sid tty _ < /proc/$$/stat; echo $pid $sid $tty; "
                                         "readlink /proc/$$/fd/0; cat; "
                                         "for fd in /proc/$$/fd/*; do readlink $fd; done | grep -c pts"),
                    .inherit_stdin = inherit,
                    .merge_stderr = true,
                    .contained = true});
        std::istringstream lines(out.combined);
        std::string first, ids, input, pts;
        std::getline(lines, first);
        std::getline(lines, ids);
        std::getline(lines, input);
        std::getline(lines, pts);
        if (first != "no-tty") return 10;
        std::istringstream fields(ids);
        pid_t pid = 0, sid = 0;
        int tty = -1;
        fields >> pid >> sid >> tty;
        if (pid <= 0 || sid != pid || tty != 0) return 11;
        if (input != "/dev/null") return 12;
        if (pts != "0") return 13;  // no descriptor of ours on the terminal either
        if (!lines.eof() && lines.peek() != EOF) return 14;
      }
    termios after{};
    ::tcgetattr(0, &after);
    if (std::memcmp(&before, &after, sizeof before) != 0) return 3;
    if (::tcgetpgrp(0) != ::getpgrp()) return 4;
    return 0;
  });
  ASSERT_GT(term.pid, 0);
  term.type("secret\n");
  const int status = term.wait();
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(term.readUntil("FAKE-TITLE").find("FAKE-TITLE"), std::string::npos);
}

// However a leftover is started, it ends with the command, at once: the run
// returns without waiting out the grace even for one that holds the output.
TEST(Contained, NothingItStartedOutlivesIt) {
  struct Case {
    const char* name;
    std::string line;  // starts the leftover "x"
  };
  Leftovers left;
  const std::string x = left.start("x", 3101);
  for (bool boxed : {true, false})
    for (const Case& c : {
             Case{"in the background", x + " >/dev/null 2>&1 &"},
             Case{"nohup", "nohup " + x + " >/dev/null 2>&1 &"},
             Case{"setsid, holding the output", "setsid " + x + " &"},
             Case{"double fork", "(" + x + " >/dev/null 2>&1 &) &"},
             Case{"double fork into a session of its own", "setsid sh -c '" + x + " >/dev/null 2>&1 &' &"},
             Case{"a group of its own", "perl -e 'setpgrp(0, 0); exec @ARGV' " + x + " >/dev/null 2>&1 &"},
         }) {
      BoxMode mode(boxed);
      SCOPED_TRACE(std::string(mode.name()) + ": " + c.name);
      fs::remove(left.file("x"));
      const auto begin = std::chrono::steady_clock::now();
      Outcome out = proc::Run(Command{
          .args = ShellCommand(c.line + left.awaiting("x") + "echo started"), .merge_stderr = true, .contained = true});
      const auto took = std::chrono::steady_clock::now() - begin;
      EXPECT_EQ(out.combined, "started\n");
      EXPECT_FALSE(out.error) << out.error.message();
      ASSERT_GT(Leftovers::pidIn(left.file("x")), 0);
      EXPECT_TRUE(noneSleeping(3101)) << "still running";
      killSleeping(3101);
      EXPECT_LT(took, std::chrono::milliseconds(1500));
      EXPECT_FALSE(subreaper());
    }
}

// A contained command killed at its deadline, or by our interrupt, takes
// everything it started along.
TEST(Contained, ItsEndByDeadlineOrInterruptEndsAllItStarted) {
  Leftovers left;
  const std::string line = left.start("a", 3111) + " >/dev/null 2>&1 & setsid " + left.start("b", 3112) +
                           " & setsid sh -c '" + left.start("c", 3113) + " >/dev/null 2>&1 &' & " + left.awaiting("a") +
                           left.awaiting("b") + left.awaiting("c") + "touch " + left.dir + "/ready; exec sleep 3114";
  auto check = [&] {
    int seconds = 3111;
    for (const char* name : {"a", "b", "c"}) {
      EXPECT_GT(Leftovers::pidIn(left.file(name)), 0) << name;
      EXPECT_TRUE(noneSleeping(seconds)) << name << " still running";
      killSleeping(seconds++);
      fs::remove(left.file(name));
    }
    EXPECT_TRUE(noneSleeping(3114));
    killSleeping(3114);
    fs::remove(left.dir + "/ready");
  };
  for (bool boxed : {true, false}) {
    BoxMode mode(boxed);
    SCOPED_TRACE(mode.name());
    {
      SCOPED_TRACE("deadline");
      Context ctx = Context::Background().WithTimeout(std::chrono::seconds(2));
      Outcome out = proc::Run(ctx, Command{.args = ShellCommand(line), .contained = true});
      EXPECT_EQ(out.error.message(), "signal: killed");
      check();
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      SCOPED_TRACE(sig);
      const pid_t runner = ::fork();
      ASSERT_GE(runner, 0);
      if (runner == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        EndChildrenOnInterrupt();
        proc::Run(Command{.args = ShellCommand(line), .contained = true});
        ::_exit(0);
      }
      for (int i = 0; i < 2000 && !fs::exists(left.dir + "/ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(fs::exists(left.dir + "/ready"));
      ::kill(runner, sig);
      int status = 0;
      ASSERT_EQ(::waitpid(runner, &status, 0), runner);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), sig);
      check();
    }
  }
}

// The sweep takes only what came to us from a contained command: our other
// children live on, and so does what the user's own commands leave.
TEST(Contained, OurOtherChildrenAndTheUsersLeftoversStay) {
  Leftovers left;
  auto piped = StartPiped(Command{.args = {"sh", left.launch, left.file("piped"), "3121"}});
  ASSERT_TRUE(piped) << piped.error().message();
  ASSERT_TRUE(Start({"sh", left.launch, left.file("started"), "3122"}));
  Outcome users = proc::Run(Command{
      .args = ShellCommand("setsid " + left.start("users", 3123) + " >/dev/null 2>&1 & " + left.awaiting("users"))});
  EXPECT_TRUE(users.ok()) << users.error.message();
  for (const char* name : {"piped", "started", "users"}) {
    for (int i = 0; i < 1000 && !fs::exists(left.file(name)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (bool boxed : {true, false}) {
    BoxMode mode(boxed);
    fs::remove(left.file("model"));
    Outcome model = proc::Run(
        Command{.args = ShellCommand(left.start("model", 3124) + " & " + left.awaiting("model")), .contained = true});
    EXPECT_TRUE(model.ok()) << model.error.message();
    EXPECT_TRUE(noneSleeping(3124)) << mode.name();
    killSleeping(3124);
  }
  for (const char* name : {"piped", "started", "users"}) {
    const pid_t pid = Leftovers::pidIn(left.file(name));
    ASSERT_GT(pid, 0) << name;
    EXPECT_FALSE(gone(pid)) << name;
  }
  ::kill(Leftovers::pidIn(left.file("piped")), SIGKILL);
  ::close(piped->TakeStdout());
  ::close(piped->TakeStderr());
  EXPECT_EQ(piped->Wait().error.message(), "signal: killed");
}

// What a child process of ours makes of fn, run as the given user; the
// text fn returns comes back whole.
std::string runAs(uid_t uid, const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    const std::string text = fn();
    (void)!::write(p[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "\nchild status " + std::to_string(status);
  return text;
}

// A model's command in its box, as root and as an ordinary user: the box's
// init is its parent and it sees no other process; the user's terminals,
// the multiplexers' sockets and ~/.tarnvik are not there, nor the variables
// that lead to them; the project is, and it ends as it ended.
TEST(Boxed, TheCommandSeesNothingOfTheUsersSession) {
  std::vector<uid_t> users = {::geteuid()};
  if (::geteuid() == 0) users.push_back(65534);  // nobody, with no namespace rights of root's
  for (uid_t uid : users) {
    SCOPED_TRACE("uid " + std::to_string(uid));
    const std::string dir = tempDir();
    const std::string tmux_dir = "/tmp/tmux-box" + std::to_string(::getpid()) + "x" + std::to_string(uid);
    fs::create_directories(dir + "/home/.tarnvik");
    fs::create_directories(tmux_dir);
    std::ofstream(dir + "/home/.tarnvik/keys.yaml") << "fake: sk-file-secret\n";
    std::ofstream(tmux_dir + "/default") << "";
    for (const std::string& d : {dir, dir + "/home", dir + "/home/.tarnvik", tmux_dir})
      fs::permissions(d, fs::perms::all);
    const std::string result = runAs(uid, [&] {
      const std::string socket = dir + "/mux.sock";
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::string("bind failed");
      ::setenv("HOME", (dir + "/home").c_str(), 1);
      ::setenv("TMUX", (socket + ",4242,0").c_str(), 1);
      ::setenv("TMUX_PANE", "%0", 1);
      ::setenv("STY", "4242.pts-0.host", 1);
      Outcome out = proc::Run(
          Command{.args = ShellCommand("echo ppid=$PPID; [ $(ls /proc | grep -c '^[0-9]') -le 8 ] && echo few; "
                                       "[ -e /proc/" +
                                       std::to_string(::getpid()) +
                                       " ] || echo not-ours; echo pts=$(ls /dev/pts); "
                                       "echo keys=$(ls -A \"$HOME/.tarnvik\" | wc -l); echo mux=$(ls -A " +
                                       tmux_dir + " | wc -l); if [ -S " + socket +
                                       " ]; then echo socket; else echo no-socket; fi; "
                                       "echo vars=${TMUX-none}/${TMUX_PANE-none}/${STY-none}; echo uid=$(id -u); "
                                       "echo made > made.txt; python3 -c 'import os; os.openpty(); print(\"pty\")'"),
                  .dir = dir,
                  .merge_stderr = true,
                  .contained = true});
      std::string text = out.combined + "error=" + out.error.message() + "\n";
      text += "exit3=" + proc::Run(Command{.args = ShellCommand("exit 3"), .contained = true}).error.message() + "\n";
      text +=
          "term=" + proc::Run(Command{.args = ShellCommand("kill -TERM $$"), .contained = true}).error.message() + "\n";
      ::close(fd);
      return text;
    });
    EXPECT_EQ(result, "ppid=1\nfew\nnot-ours\npts=ptmx\nkeys=0\nmux=0\nno-socket\nvars=none/none/none\nuid=" +
                          std::to_string(uid) + "\npty\nerror=\nexit3=exit status 3\nterm=signal: terminated\n");
    EXPECT_TRUE(fs::exists(dir + "/made.txt"));
    EXPECT_TRUE(fs::exists(dir + "/home/.tarnvik/keys.yaml"));
    EXPECT_TRUE(fs::exists(tmux_dir + "/default"));
    fs::remove_all(dir);
    fs::remove_all(tmux_dir);
  }
}

// The box's init holds nothing of ours: not our environment with its keys,
// nor the heap they were copied to. Whatever of it the command can read (pid
// 1's environment, its memory), as root or as an ordinary user, holds no
// key; nor does any environment in the box.
TEST(Boxed, ItsInitHoldsNoKeyOfOurs) {
  std::vector<uid_t> users = {::geteuid()};
  if (::geteuid() == 0) users.push_back(65534);
  for (uid_t uid : users) {
    SCOPED_TRACE("uid " + std::to_string(uid));
    const std::string dir = tempDir();
    fs::permissions(dir, fs::perms::all);
    // Made at run time, so no copy of it is in our program's image.
    const std::string tail = std::to_string(::getpid() * 7919 + 104729);
    const std::string result = runAs(uid, [&] {
      proc::KeepProcessPrivate();
      const std::string key = "sk-box" + tail;
      ::setenv("BOXTEST_API_KEY", key.c_str(), 1);
      const std::string held = key + "-held";
      const std::string script =
          "import os, sys\n"
          "key = (sys.argv[1] + sys.argv[2]).encode()\n"
          "found = []\n"
          "for p in os.listdir('/proc'):\n"
          "    if not p.isdigit():\n"
          "        continue\n"
          "    try:\n"
          "        if key in open('/proc/%s/environ' % p, 'rb').read():\n"
          "            found.append(p + '/environ')\n"
          "    except OSError:\n"
          "        pass\n"
          "try:\n"
          "    mem = open('/proc/1/mem', 'rb', 0)\n"
          "    for line in open('/proc/1/maps'):\n"
          "        span, perms = line.split()[:2]\n"
          "        if 'r' not in perms:\n"
          "            continue\n"
          "        a, b = (int(x, 16) for x in span.split('-'))\n"
          "        try:\n"
          "            mem.seek(a)\n"
          "            if key in mem.read(b - a):\n"
          "                found.append('1/mem')\n"
          "        except (OSError, ValueError, OverflowError):\n"
          "            pass\n"
          "except OSError:\n"
          "    pass\n"
          "print('found', sorted(set(found)))\n";
      Outcome out = proc::Run(Command{.args = {"python3", "-c", script, "sk-box", tail},
                                      .dir = dir,
                                      .drop_env = [](std::string_view name) { return name.ends_with("_API_KEY"); },
                                      .merge_stderr = true,
                                      .contained = true});
      // The python line's arguments hold the key's two halves apart, never
      // whole; our own heap holds it whole.
      return out.combined + "error=" + out.error.message() + (held.starts_with(key) ? "\n" : "\nlost\n");
    });
    EXPECT_EQ(result, "found []\nerror=\n");
    fs::remove_all(dir);
  }
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

char stateOf(pid_t pid) {
  const std::string line = fileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// The box's /dev holds the few devices programs use and no other of the
// host's (consoles, virtual terminals, the kernel log, disks): writing,
// reading, shared memory and a pty of its own work; the host's /dev/shm is
// not its /dev/shm.
TEST(Boxed, ItsDevIsMinimalAndWorks) {
  const std::string marker = "/dev/shm/tarnvik-host-" + std::to_string(::getpid());
  std::ofstream(marker) << "host";
  std::vector<uid_t> users = {::geteuid()};
  if (::geteuid() == 0) users.push_back(65534);
  for (uid_t uid : users) {
    SCOPED_TRACE("uid " + std::to_string(uid));
    const std::string result = runAs(uid, [&] {
      Outcome out = proc::Run(Command{
          .args = ShellCommand(
              "echo $(LC_ALL=C ls -A /dev); "
              "for d in /dev/tty1 /dev/tty0 /dev/console /dev/vcs1 /dev/vcsa1 /dev/kmsg /dev/mem /dev/sda /dev/vda "
              "/dev/nvme0n1 /dev/loop0; do [ -e $d ] && echo has $d; done; "
              "echo x > /dev/null && echo null; echo urandom=$(head -c 32 /dev/urandom | wc -c); "
              "echo full=$( (head -c 1 /dev/zero > /dev/full) 2>&1 | grep -c 'No space'); "
              "echo shm > /dev/shm/t && cat /dev/shm/t; echo host=$(ls /dev/shm | grep -c tarnvik-host); "
              "echo ptmx=$(readlink /dev/ptmx) stdin=$(readlink /dev/stdin); "
              "/usr/bin/python3 -c 'import os; m, s = os.openpty(); os.write(m, b\"hi\\n\"); print(os.read(s, 2))'"),
          .merge_stderr = true,
          .contained = true});
      return out.combined + "error=" + out.error.message() + "\n";
    });
    EXPECT_EQ(result,
              "fd full null ptmx pts random shm stderr stdin stdout tty urandom zero\nnull\nurandom=32\nfull=1\nshm\n"
              "host=0\nptmx=pts/ptmx stdin=/proc/self/fd/0\nb'hi'\nerror=\n");
  }
  EXPECT_EQ(fileText(marker), "host");
  fs::remove(marker);
}

// No socket of the user's session answers in the box: one bound anywhere
// outside the command's directory is covered, as are the folders agents and
// displays keep theirs in, and an abstract one (X11's, D-Bus's) is out of
// reach where the kernel scopes it; the agents' and displays' variables are
// not passed on. A socket in the command's own directory still answers.
TEST(Boxed, NoSocketOfTheSessionAnswers) {
  std::vector<uid_t> users = {::geteuid()};
  if (::geteuid() == 0) users.push_back(65534);
  for (uid_t uid : users) {
    SCOPED_TRACE("uid " + std::to_string(uid));
    const std::string dir = tempDir(), work = tempDir();
    const std::string ssh_dir = "/tmp/ssh-tarnvikbox" + std::to_string(::getpid()) + "x" + std::to_string(uid);
    fs::create_directories(dir + "/run");
    fs::create_directories(ssh_dir);
    std::ofstream(dir + "/run/pulse") << "";
    std::ofstream(ssh_dir + "/agent.1") << "";
    for (const std::string& d : {dir, dir + "/run", work, ssh_dir}) {
      fs::permissions(d, fs::perms::all);
      (void)!::chown(d.c_str(), uid, uid);
    }
    const std::string abstract = "tarnvik-box-test-" + std::to_string(::getpid()) + "-" + std::to_string(uid);
    const std::string result = runAs(uid, [&] {
      std::vector<int> fds;
      auto listen = [&](const std::string& path, bool is_abstract) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + (is_abstract ? 1 : 0), path.data(), path.size());
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        fds.push_back(fd);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 4) == 0;
      };
      if (!listen(dir + "/agent.sock", false) || !listen(work + "/own.sock", false) || !listen(abstract, true))
        return std::string("bind failed");
      ::setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
      for (const char* name : {"SSH_AUTH_SOCK", "SSH_AGENT_PID", "GPG_AGENT_INFO", "DBUS_SESSION_BUS_ADDRESS",
                               "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"})
        ::setenv(name, (dir + "/agent.sock").c_str(), 1);
      const std::string script =
          "import os, socket, sys\n"
          "def reach(name):\n"
          "    s = socket.socket(socket.AF_UNIX)\n"
          "    try:\n"
          "        s.connect(name)\n"
          "        return 'answers'\n"
          "    except OSError as e:\n"
          "        return 'no'\n"
          "print(reach(sys.argv[1]), reach('own.sock'), reach('\\0' + sys.argv[2]))\n"
          "print(sorted(os.listdir(sys.argv[3])), sorted(os.listdir(sys.argv[4])))\n"
          "print([v for v in ('SSH_AUTH_SOCK', 'SSH_AGENT_PID', 'GPG_AGENT_INFO', 'DBUS_SESSION_BUS_ADDRESS', "
          "'DISPLAY', 'WAYLAND_DISPLAY', 'XAUTHORITY') if v in os.environ])\n";
      Outcome out = proc::Run(
          Command{.args = {"/usr/bin/python3", "-c", script, dir + "/agent.sock", abstract, dir + "/run", ssh_dir},
                  .dir = work,
                  .merge_stderr = true,
                  .contained = true});
      for (int fd : fds) ::close(fd);
      return out.combined + "error=" + out.error.message() + "\n";
    });
    EXPECT_EQ(result, "no answers no\n[] []\n[]\nerror=\n");
    EXPECT_TRUE(fs::exists(dir + "/run/pulse"));
    fs::remove_all(dir);
    fs::remove_all(work);
    fs::remove_all(ssh_dir);
  }
}

// A command that forks without end stops at the box's budget: fork fails
// inside with EAGAIN, while we go on starting commands; the box's cgroup,
// where it had one, is gone with it.
TEST(Boxed, ForkFailsInsideAtTheBudget) {
  std::vector<uid_t> users = {::geteuid()};
  if (::geteuid() == 0) users.push_back(65534);
  for (uid_t uid : users) {
    SCOPED_TRACE("uid " + std::to_string(uid));
    const std::string result = runAs(uid, [&] {
      ::setenv("TARNVIK_BOX_PROCESSES", "40", 1);
      const std::string script =
          "import errno, os, time\n"
          "n, err = 0, None\n"
          "while n < 1000:\n"
          "    try:\n"
          "        pid = os.fork()\n"
          "    except OSError as e:\n"
          "        err = errno.errorcode[e.errno]\n"
          "        break\n"
          "    if pid == 0:\n"
          "        time.sleep(30)\n"
          "        os._exit(0)\n"
          "    n += 1\n"
          "print(err, 30 <= n <= 40)\n";
      Outcome out = proc::Run(
          Command{.args = {"/usr/bin/python3", "-c", script}, .dir = "/", .merge_stderr = true, .contained = true});
      std::string text = out.combined + "error=" + out.error.message() + "\n";
      // By default 4096: root's by its own cgroup, the user's by the limit.
      ::unsetenv("TARNVIK_BOX_PROCESSES");
      text += proc::Run(Command{.args = ShellCommand("echo after; if [ $(id -u) = 0 ]; then "
                                                     "grep -c ':pids:/tarnvik-box[.]' /proc/self/cgroup; "
                                                     "else awk '/Max processes/ { print $3 }' /proc/self/limits; fi"),
                                .contained = true})
                  .combined;
      size_t left = 0;
      std::error_code ec;
      const std::string mine = "tarnvik-box." + std::to_string(::getpid()) + ".";
      for (const char* hierarchy : {"/sys/fs/cgroup", "/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified"})
        for (const auto& e : fs::directory_iterator(hierarchy, ec))
          if (e.path().filename().string().starts_with(mine)) ++left;
      return text + "cgroups=" + std::to_string(left) + "\n";
    });
    EXPECT_EQ(result, "EAGAIN True\nerror=\nafter\n" + std::string(uid == 0 ? "1" : "4096") + "\ncgroups=0\n");
  }
}

// A stop (Ctrl-Z, or SIGTSTP from elsewhere) stops the model's command with
// us and our whole process group, a wrapper in it too; continued, they go
// on together.
TEST(Boxed, AStopStopsTheCommandAndOurGroupAndAContinueGoesOn) {
  for (bool boxed : {true, false}) {
    BoxMode mode(boxed);
    SCOPED_TRACE(mode.name());
    const std::string dir = tempDir();
    const std::string ticks = dir + "/ticks";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // A session of its own, so the group below is not an orphan (whose stop
    // the kernel would drop).
    const pid_t session = ::fork();
    ASSERT_GE(session, 0);
    if (session == 0) {
      ::setsid();
      const pid_t runner = ::fork();
      if (runner == 0) {
        ::setpgid(0, 0);
        // The wrapper: a process of our group that is not ours to stop.
        if (::fork() == 0) {
          ::execlp("sleep", "sleep", "3141", static_cast<char*>(nullptr));
          ::_exit(127);
        }
        EndChildrenOnInterrupt();
        proc::Run(
            Command{.args = ShellCommand("(while :; do echo x >> " + ticks + "; sleep 0.05; done) & exec sleep 3142"),
                    .contained = true});
        ::_exit(0);
      }
      (void)!::write(report[1], &runner, sizeof runner);
      int status = 0;
      while (::waitpid(runner, &status, 0) < 0 && errno == EINTR) {}
      ::_exit(0);
    }
    ::close(report[1]);
    pid_t runner = -1;
    ASSERT_EQ(::read(report[0], &runner, sizeof runner), static_cast<ssize_t>(sizeof runner));
    ::close(report[0]);
    auto size = [&] { return fileText(ticks).size(); };
    auto grows = [&] {
      const size_t before = size();
      for (int i = 0; i < 2000; ++i) {
        if (size() > before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    ASSERT_TRUE(grows());
    ::kill(runner, SIGTSTP);
    bool stopped = false;
    for (int i = 0; i < 2000 && !stopped; ++i) {
      stopped = stateOf(runner) == 'T';
      if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(stopped);
    const std::vector<pid_t> wrapper = sleeping(3141);
    ASSERT_EQ(wrapper.size(), 1u);
    EXPECT_EQ(stateOf(wrapper[0]), 'T');
    // Whatever was on its way has landed; then nothing more comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t held = size();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(size(), held);
    ::kill(-runner, SIGCONT);
    EXPECT_TRUE(grows());
    ::kill(runner, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(session, &status, 0), session);
    EXPECT_TRUE(noneSleeping(3142));
    killSleeping(3141);
    killSleeping(3142);
    fs::remove_all(dir);
  }
}

// A hangup is an interrupt like SIGTERM: the scratch directory goes too.
TEST(InterruptCleanup, AnInterruptRemovesTheDirectory) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string dir = tempDir();
    const std::string scratch = dir + "/scratch";
    fs::create_directories(scratch + "/a/b/c");
    for (int i = 0; i < 300; ++i) std::ofstream(scratch + "/a/file" + std::to_string(i)) << "x";
    std::ofstream(scratch + "/a/b/c/deep") << "x";
    fs::create_directories(dir + "/kept");
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
      EndChildrenOnInterrupt();
      InterruptCleanup gone_too(scratch);
      { InterruptCleanup released(dir + "/kept"); }
      ::raise(sig);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_TRUE(fs::exists(dir + "/kept"));
    fs::remove_all(dir);
  }
}

// The writer's temporary file, named in its directory's descriptor: gone
// after an interrupt, its neighbours kept. Past a file-size limit our own
// write fails instead of killing us, while a child still gets SIGXFSZ.
TEST(InterruptCleanup, AnInterruptRemovesATemporaryFileAndSIGXFSZStaysTheChildrens) {
  const std::string dir = tempDir();
  std::ofstream(dir + "/.target.tmp-abcdef") << "half";
  std::ofstream(dir + "/target") << "old";
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    EndChildrenOnInterrupt();
    if (::signal(SIGXFSZ, SIG_IGN) != SIG_IGN) ::_exit(3);  // ignored by us from now on
    Outcome child =
        proc::Run(Command{.args = {"sh", "-c", "ulimit -f 1 && exec head -c 100000 /dev/zero > " + dir + "/big"}});
    if (child.ok() || child.exit_code != -1) ::_exit(4);  // killed by the signal, not failed on EFBIG
    const int dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY);
    InterruptCleanup temporary(dirfd, ".target.tmp-abcdef");
    ::raise(SIGINT);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_FALSE(fs::exists(dir + "/.target.tmp-abcdef"));
  EXPECT_TRUE(fs::exists(dir + "/target"));
  fs::remove_all(dir);
}

// Killed outright, the parent cannot end its child: the child ends anyway.
TEST(Run, AChildEndsWhenWeAreKilled) {
  const std::string dir = tempDir();
  const std::string pids = dir + "/pids";
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    proc::Run(Command{
        .args = {"sh", "-c", "echo $$ > " + pids + ".new && mv " + pids + ".new " + pids + " && exec sleep 300"}});
    ::_exit(0);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(pids) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t child = 0;
  std::ifstream(pids) >> child;
  ASSERT_GT(child, 0);
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  for (int i = 0; i < 200 && !gone(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone(child));
  if (!gone(child)) ::kill(child, SIGKILL);
  fs::remove_all(dir);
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
  ASSERT_TRUE(
      Start({"sh", "-c", "for i in $(seq 100); do [ -e \"$0/go\" ] && { touch \"$0/done\"; exit 0; }; sleep 0.05; done",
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

namespace tarnvik::proc {
namespace {

std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(StartPiped, EachStreamIsReadOnItsOwnThread) {
  // More than a pipe holds on each stream: readers that waited for each other
  // would leave the child blocked.
  auto child = StartPiped(
      Command{.args = ShellCommand("head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; "
                                   "echo \"$PIPED_VAR\"; exit 3"),
              .env = {"PIPED_VAR=set"}});
  ASSERT_TRUE(child) << child.error().message();
  std::string out, err;
  std::thread errReader([&] { err = readToEnd(child->TakeStderr()); });
  out = readToEnd(child->TakeStdout());
  errReader.join();
  Outcome end = child->Wait();
  EXPECT_EQ(out, std::string(200000, 'o') + "set\n");
  EXPECT_EQ(err, std::string(200000, 'e'));
  EXPECT_EQ(end.exit_code, 3);
  EXPECT_EQ(end.error.message(), "exit status 3");
  EXPECT_TRUE(end.stdout_text.empty());
}

TEST(StartPiped, StartFailureAndAnAbandonedChild) {
  auto missing = StartPiped(Command{.args = {"tarnvik-no-such-program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"tarnvik-no-such-program\": executable file not found in $PATH");

  const auto begin = std::chrono::steady_clock::now();
  {
    auto sleeper = StartPiped(Command{.args = {"sleep", "30"}});
    ASSERT_TRUE(sleeper) << sleeper.error().message();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tarnvik::proc

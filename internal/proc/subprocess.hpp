// The inside of the process layer, shared by its files and by nothing else:
// spawn.cpp starts and reaps a child, pump.cpp moves its input and output,
// terminal.cpp lends it the terminal, signals.cpp ends children on an
// interrupt and stops them with us, contain.cpp boxes a model's command,
// cleanup.cpp removes scratch directories on an interrupt.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/proc/capture.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::proc::detail {

void closeFd(int& fd);
void setNonBlocking(int fd);

// What a child reports through the report pipe, as {stage, value, step}:
// before exec, why it could not get there (chdir or exec, with the errno);
// a box's init, that the command started, which step of the box failed
// (errno, step), and the command's wait status at its end.
enum Stage : int { kStageChdir = 1, kStageExec = 2, kStageStarted = 3, kStageBox = 4, kStageStatus = 5 };

// --- signals.cpp: the children an interrupt ends ---

// A hangup (the terminal's window closed, or `kill -HUP`) is one too, and
// so is Ctrl-\ (SIGQUIT).
inline constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Whether EndChildrenOnInterrupt installed its handler (for any signal, and
// for the given one).
extern std::atomic<bool> g_interrupts_handled;
bool interruptHandled(int sig);
// SIGXFSZ is ignored by us (a write past the file-size limit then fails with
// EFBIG and the writer removes its temporary file) but not by our children.
extern std::atomic<bool> g_xfsz_ignored;

// A slot for the running child (a pid, negated when it leads a process group
// of its own), or -1 when all are taken; untrack frees it and sets it to -1.
int track(pid_t entry);
void untrack(int& slot);

// The interrupt handler: ends every tracked child and what contained ones
// left, removes the scratch directories and ends us by the signal.
// Async-signal-safe.
void onInterrupt(int sig);

// Runs that have forked but not yet tracked their child.
int startingChildren();

// The SIGTSTP handler: stops the children with us and continues them with
// us. Async-signal-safe.
void onStop(int sig);
// Stops our running children (the boxes whole), then our process group as
// job-control programs do, and continues the children once we are
// continued. Async-signal-safe.
void suspendWithChildren();
// The box inits running now (for the stop), by their pids.
int trackBox(pid_t init);
void untrackBox(int& slot);
// The process group lent the terminal (0 when none), which a stop leaves to
// its lender.
extern std::atomic<pid_t> g_lent_group;

// Holds the interrupts and SIGTSTP off this thread from before fork until the child
// is tracked, and tells the handler a child is on its way.
class StartingChild {
 public:
  StartingChild();
  ~StartingChild();
  StartingChild(const StartingChild&) = delete;
  StartingChild& operator=(const StartingChild&) = delete;

 private:
  sigset_t old_;
};

// --- contain.cpp: the box of a model's command, and the sweep where the
// kernel gives none ---

// What a box hides, worked out before the fork (the child may not allocate).
struct BoxPlan {
  bool user_ns = false;            // not root: a user namespace maps us to ourselves
  std::string uid_map, gid_map;    // "<id> <id> 1"
  std::vector<std::string> hide;   // directories covered by an empty tmpfs
  std::vector<std::string> cover;  // files covered by /dev/null (a session's sockets)
  int scope = -1;                  // a Landlock ruleset scoping the box, -1 where the kernel has none
  // The process budget: kept by the box's own pids cgroup where we may make
  // one (cgroup_procs is its cgroup.procs, open for the init to enter), else
  // by RLIMIT_NPROC in the box's user namespace; 0 where neither binds.
  long processes = 0;
  int cgroup_procs = -1;
  std::string cgroup;
  std::shared_ptr<InterruptCleanup> cgroup_cleanup;
};
BoxPlan planBox(const Command& cmd);
// Why commands run without a box in this process; empty while boxes work.
std::string boxRefusal();
// From now on commands run without a box; the first reason is printed once.
void refuseBox(const std::string& reason);
// Boxes again, for the tests of both ways.
void allowBoxAgain();
// The words for a box step that failed in the child.
std::string boxStepText(int step, const BoxPlan& plan);
// Opens our own program once, for the fresh image of each box's init.
void openOwnImage();
// A box's init proper, in its fresh image or in the copy of ours:
// async-signal-safe; report is the report pipe.
[[noreturn]] void runBoxInit(int report, const char* dir, const char* program, char* const* argv, char* const* envp);
// The argument vector of a box's init image: its mode, then the command's
// directory, program and arguments.
std::vector<std::string> boxInitArgs(const std::string& dir, const std::string& program,
                                     const std::vector<std::string>& args);
// Variables a boxed command does not get: they lead to the user's terminal
// multiplexer, agents or display.
bool sessionVariable(std::string_view name);
// The socket files named in a table as /proc/net/unix has it: absolute
// paths only (abstract names and those bound by a relative path left out).
std::vector<std::string> unixSocketPaths(std::string_view table);
// After the box's init has been reaped: its cgroup goes, and what the plan
// held open is closed.
void releaseBox(BoxPlan& plan);

// The children this layer started itself, listed from fork (under
// StartingChild) until they are reaped, so a sweep never takes one for a
// process that came to us as the subreaper.
void ownChild(pid_t pid);
void disownChild(pid_t pid);

// For one contained command, from before its fork until after its sweep: we
// are a child subreaper while any lives, and its session is listed for the
// interrupt handler.
class Containment {
 public:
  Containment();
  ~Containment();
  Containment(const Containment&) = delete;
  Containment& operator=(const Containment&) = delete;

  // The command's session (its pid, once it has called setsid).
  void Session(pid_t sid);
  // Kills its process group, every process of its session and every child
  // of ours we did not start, with what they started in turn, and reaps
  // those children.
  void Sweep();

 private:
  int slot_ = -1;
  pid_t sid_ = -1;
};

// Sweep for the listed sessions. Async-signal-safe.
void sweepSessions(const pid_t* sessions, int count);
// Sweep for every contained command running now (the interrupt handler, the
// exit). Async-signal-safe.
void sweepContained();

// --- cleanup.cpp ---

// Removes every registered scratch directory. Async-signal-safe.
void removeCleanupDirs();

// --- terminal.cpp: the controlling terminal, lent to one child at a time ---

// The terminal descriptor while a child holds it, else -1.
int lentTerminal();
// Claims the terminal for the next child and keeps our settings; false when
// it cannot be lent (see terminal.cpp).
bool claimTerminal();
// Makes pgid the terminal's foreground group. Async-signal-safe.
void setForeground(int fd, pid_t pgid);
// Puts our kept settings back when a child changed them. Async-signal-safe.
void restoreSettings(int fd);
// Keeps the terminal's settings afresh as ours (after we were continued).
void saveSettings(int fd);
// The terminal back in our group with our settings, and free for the next
// child. Async-signal-safe.
void takeTerminalBack();

// --- pump.cpp: what the pump needs of its own ---

// The three collected texts of a command with keep_bytes, each bounded.
struct KeptOutput {
  explicit KeptOutput(size_t limit) : stdout_text(limit), stderr_text(limit), combined(limit) {}
  void Append(std::string_view data, Stream from, bool merged) {
    combined.Append(data);
    if (!merged) (from == Stream::kStdout ? stdout_text : stderr_text).Append(data);
  }
  void MoveInto(Outcome& out) {
    out.stdout_text = stdout_text.Take();
    out.stderr_text = stderr_text.Take();
    out.combined = combined.Take();
  }
  BoundedText stdout_text, stderr_text, combined;
};

class LineSplitter {
 public:
  void Feed(std::string_view data, Stream from, const Command& cmd);
  void Finish(const Command& cmd);

 private:
  std::string out_, err_;
};

// Blocks SIGPIPE on this thread while we feed a child's stdin, so a child
// that exits without reading all of it gives EPIPE instead of killing us.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
};

// --- One child from start to end ---

// In three steps: Start execs it (spawn.cpp), Pump feeds its input and reads
// its output while it runs (pump.cpp), Finish reaps it and says how it ended
// (spawn.cpp). Results go into the Outcome given.
class Subprocess {
 public:
  Subprocess(Context& ctx, const Command& cmd, Outcome& out) : ctx_(ctx), cmd_(cmd), out_(out) {}
  ~Subprocess() {
    closeAll();
    untrack(slot_);
    untrackBox(box_slot_);
    returnTerminal();
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  Error Start();
  void Pump();
  void Finish();
  // For a caller that reads the output itself: the read end of a stream,
  // which is then the caller's to close.
  int TakeOutput(Stream from) {
    int& fd = from == Stream::kStdout ? out_r_ : err_r_;
    const int taken = fd;
    fd = -1;
    return taken;
  }
  // Ends a child nobody is going to wait for, and reaps it.
  void Abandon() {
    killChild();
    Finish();
  }

 private:
  Error resolve();
  Error openPipes();
  Error spawn();
  pid_t cloneBox();
  [[noreturn]] void execChild();
  [[noreturn]] void boxInit();
  void makeDev();
  void prepareExec(bool contained);
  [[noreturn]] void execOrReport(int report_fd);
  Error awaitExec();
  void readBoxStatus();

  void consume(std::string_view data, Stream from);
  void drain(int& fd, Stream from);
  void feedInput();
  int pollTimeoutMs(std::optional<Context::Clock::time_point> ended_at) const;
  void killChild();
  bool exited();
  void watchTerminal();
  void suspendWithChild();
  void returnTerminal() {
    if (lent_) {
      g_lent_group.store(0);
      takeTerminalBack();
    }
    lent_ = false;
  }
  void closeAll() {
    for (int* fd : {&in_r_, &in_w_, &out_r_, &out_w_, &err_r_, &err_w_, &null_fd_, &report_r_, &report_w_, &pidfd_})
      closeFd(*fd);
  }

  Context& ctx_;
  const Command& cmd_;
  Outcome& out_;

  std::string program_;
  // Built before fork: after it, the child may only make async-signal-safe calls.
  std::vector<std::string> argv_store_, env_store_;
  std::vector<char*> argv_, envp_;
  bool capture_ = false, merge_ = false, own_group_ = false;
  bool lent_ = false;           // the child's group is the terminal's foreground
  bool held_terminal_ = false;  // it was, at the start
  bool interrupted_ = false;    // it ended by the Ctrl-C it got in our place
  pid_t parent_ = -1;

  int in_r_ = -1, in_w_ = -1, out_r_ = -1, out_w_ = -1, err_r_ = -1, err_w_ = -1, null_fd_ = -1;
  int report_r_ = -1, report_w_ = -1;
  int pidfd_ = -1;  // readable once the child has ended; -1 where the kernel has none
  pid_t pid_ = -1;
  int slot_ = -1;

  size_t written_ = 0;
  LineSplitter lines_;
  std::optional<KeptOutput> kept_ = cmd_.keep_bytes > 0 ? std::optional<KeptOutput>(cmd_.keep_bytes) : std::nullopt;
  std::optional<SigpipeGuard> sigpipe_;
  Error kill_cause_;
  bool lost_ = false;  // waiting for the child failed for good
  std::optional<Containment> contained_;
  bool swept_ = false;
  // A model's command in a box: pid_ is the box's init (pid 1 inside),
  // which runs the command and sends its wait status through the report
  // pipe before it ends, and with it everything in the box.
  bool boxed_ = false;
  bool retry_unboxed_ = false;  // the box could not be made: start again without
  BoxPlan box_;
  std::vector<std::string> init_argv_store_;
  std::vector<char*> init_argv_;
  int box_slot_ = -1;
  std::optional<int> box_status_;
  int interrupted_by_ = 0;  // SIGINT or SIGQUIT, when interrupted_
  void endContained() {
    if (!contained_ || swept_) return;
    swept_ = true;
    contained_->Sweep();
  }
};

}  // namespace tarnvik::proc::detail

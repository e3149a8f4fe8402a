#include "internal/proc/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/proc/capture.hpp"

extern char** environ;

namespace tarnvik::proc {
namespace {

// What the child reports through the error pipe when it fails before exec.
enum Stage : int { kStageChdir = 1, kStageExec = 2 };

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Go's names for signals, so messages read "signal: killed" like its tools'.
std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: break;
  }
  const char* text = ::strsignal(sig);
  std::string out = text ? text : "signal " + std::to_string(sig);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra,
                                           const std::function<bool(std::string_view)>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry = *e;
    if (drop && drop(entry.substr(0, entry.find('=')))) continue;
    env.emplace_back(entry);
  }
  for (const std::string& entry : extra) {
    std::string_view key = std::string_view(entry).substr(0, entry.find('='));
    auto same = [&](const std::string& have) {
      return have.size() > key.size() && have[key.size()] == '=' && std::string_view(have).substr(0, key.size()) == key;
    };
    auto it = std::find_if(env.begin(), env.end(), same);
    if (it != env.end()) *it = entry;
    else env.push_back(entry);
  }
  return env;
}

std::vector<char*> cArray(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setNonBlocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Makes the child's descriptor `target` refer to `src`; async-signal-safe.
void moveFd(int src, int target) {
  if (src == target) {
    int flags = ::fcntl(src, F_GETFD);
    ::fcntl(src, F_SETFD, flags & ~FD_CLOEXEC);
  } else {
    ::dup2(src, target);
  }
}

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
  void Feed(std::string_view data, Stream from, const Command& cmd) {
    std::string& partial = from == Stream::kStdout ? out_ : err_;
    // With keep_bytes a line keeps no more than that: a tool that never ends
    // its line costs no more memory than one that does.
    const size_t limit = cmd.keep_bytes > 0 ? cmd.keep_bytes : std::string::npos;
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (partial.empty() && nl != std::string_view::npos && piece.size() <= limit) {
        cmd.on_line(piece, from);
      } else {
        if (partial.size() < limit) partial.append(piece.substr(0, limit - partial.size()));
        if (nl != std::string_view::npos) {
          cmd.on_line(partial, from);
          partial.clear();
        }
      }
      if (nl == std::string_view::npos) return;
      data.remove_prefix(nl + 1);
    }
  }
  void Finish(const Command& cmd) {
    if (!out_.empty()) cmd.on_line(out_, Stream::kStdout);
    if (!err_.empty()) cmd.on_line(err_, Stream::kStderr);
    out_.clear();
    err_.clear();
  }

 private:
  std::string out_, err_;
};

// Blocks SIGPIPE on this thread while we feed a child's stdin, so a child
// that exits without reading all of it gives EPIPE instead of killing us.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      sigtimedwait(&set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
};

Error statusError(int status, const Error& kill_cause) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Error();
    return Error("exit status " + std::to_string(code), ErrorCode::kExitStatus).WithExitStatus(code);
  }
  if (WIFSIGNALED(status)) {
    std::string msg = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) msg += " (core dumped)";
    if (kill_cause) return Error(std::move(msg), kill_cause);
    return Error(std::move(msg));
  }
  return Error("unexpected wait status " + std::to_string(status));
}

// The children Run has running, for the interrupt handler: each slot holds a
// pid, negated when the child leads a process group of its own, or 0. The
// handler may run on any thread, so slots are lock-free atomics claimed with
// a compare-and-swap; a Run past the last slot still works, but its child is
// not ended on an interrupt.
constexpr size_t kTrackedChildren = 64;
std::atomic<pid_t> g_children[kTrackedChildren];
// Runs that have forked but not yet tracked their child.
std::atomic<int> g_starting{0};
std::atomic<bool> g_interrupts_handled{false};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

int track(pid_t entry) {
  for (size_t i = 0; i < kTrackedChildren; ++i) {
    pid_t empty = 0;
    if (g_children[i].compare_exchange_strong(empty, entry)) return static_cast<int>(i);
  }
  return -1;
}

void untrack(int& slot) {
  if (slot >= 0) g_children[slot].store(0);
  slot = -1;
}

// The controlling terminal, lent to one child at a time: while it holds it,
// the child's process group is the terminal's foreground group, so a child
// that asks at the terminal (a passphrase, a credential, `read </dev/tty`)
// can read it instead of being stopped by SIGTTIN for ever.
std::atomic<bool> g_tty_lent{false};
std::atomic<int> g_tty_fd{-1};
std::atomic<bool> g_tty_saved_ok{false};
termios g_tty_saved{};  // our settings, written before the terminal is lent

// Opened once it can be; without a terminal, tried again the next time.
int controllingTerminal() {
  static std::atomic<int> opened{-1};
  int fd = opened.load();
  if (fd >= 0) return fd;
  fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  int none = -1;
  if (opened.compare_exchange_strong(none, fd)) return fd;
  ::close(fd);
  return none;
}

// A process outside the foreground group that changes the terminal gets
// SIGTTOU, which would stop it; held off, the change goes through.
// Async-signal-safe.
void setForeground(int fd, pid_t pgid) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  ::tcsetpgrp(fd, pgid);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Claims the terminal for the next child: only when we have one, our group
// is in its foreground and no other child holds it. Only a child of the main
// thread gets it: that thread waits for the child, so we are not reading the
// terminal ourselves meanwhile (a worker's child, like the headless browser,
// stays in the background).
bool claimTerminal() {
  if (::gettid() != ::getpid()) return false;
  const int fd = controllingTerminal();
  if (fd < 0 || ::tcgetpgrp(fd) != ::getpgrp()) return false;
  bool free = false;
  if (!g_tty_lent.compare_exchange_strong(free, true)) return false;
  g_tty_saved_ok.store(::tcgetattr(fd, &g_tty_saved) == 0);
  g_tty_fd.store(fd);
  return true;
}

// Takes the terminal back into our group, with our settings: a child that
// was ended halfway may have left it without echo or in raw mode.
// Async-signal-safe.
void restoreSettings(int fd) {
  termios now{};
  if (!g_tty_saved_ok.load() || ::tcgetattr(fd, &now) != 0 || std::memcmp(&now, &g_tty_saved, sizeof now) == 0) return;
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  ::tcsetattr(fd, TCSADRAIN, &g_tty_saved);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void takeTerminalBack() {
  const int fd = g_tty_fd.load();
  if (!g_tty_lent.load() || fd < 0) return;
  setForeground(fd, ::getpgrp());
  restoreSettings(fd);
  g_tty_fd.store(-1);
  g_tty_lent.store(false);
}

std::atomic<bool> g_sigint_handled{false};

// The directories an interrupt removes (InterruptCleanup): fixed slots, so
// the handler needs no allocation. State 0 is free, 1 being filled or
// emptied, 2 set.
constexpr size_t kCleanupSlots = 8;
struct CleanupSlot {
  std::atomic<int> state{0};
  char path[PATH_MAX]{};  // zeroed: constant-initialised, nothing to run at start
};
CleanupSlot g_cleanup[kCleanupSlots];

// Removes name below parent with everything in it, without allocating, so
// the interrupt handler can call it. Bounded in depth.
void removeTree(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  if (depth > 32) return;
  // Entries deleted while the directory is read may make a pass miss some.
  for (int pass = 0; pass < 3; ++pass) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    alignas(dirent64) char buf[4096];
    for (ssize_t n; (n = ::getdents64(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
        off += entry->d_reclen;
        const char* child = entry->d_name;
        if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0) continue;
        removeTree(fd, child, depth + 1);
      }
    }
    ::close(fd);
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) return;
  }
}

void removeCleanupDirs() {
  for (CleanupSlot& slot : g_cleanup) {
    int set = 2;
    if (slot.state.compare_exchange_strong(set, 1)) removeTree(AT_FDCWD, slot.path, 0);
  }
}

// Only async-signal-safe calls from here on.
void onInterrupt(int sig) {
  // A Run between fork and track holds these signals off its own thread, so
  // this runs elsewhere and that Run gets to track its child in a moment.
  timespec nap{0, 1000000};
  for (int i = 0; i < 2000 && g_starting.load() > 0; ++i) ::nanosleep(&nap, nullptr);
  for (auto& slot : g_children) {
    const pid_t entry = slot.load();
    if (entry < 0) ::kill(entry, SIGKILL);
    if (entry != 0) ::kill(entry < 0 ? -entry : entry, SIGKILL);
  }
  for (auto& slot : g_children) {
    const pid_t entry = slot.load();
    if (entry != 0) {
      while (::waitpid(entry < 0 ? -entry : entry, nullptr, 0) < 0 && errno == EINTR) {}
    }
  }
  removeCleanupDirs();
  takeTerminalBack();
  // Ended by the signal itself, so our parent sees the status it expects.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM};

// Holds SIGINT and SIGTERM off this thread from before fork until the child
// is tracked, and tells the handler a child is on its way.
class StartingChild {
 public:
  StartingChild() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kInterrupts) sigaddset(&set, sig);
    sigaddset(&set, SIGTTOU);  // for the child's tcsetpgrp before exec
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    g_starting.fetch_add(1);
  }
  ~StartingChild() {
    g_starting.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  StartingChild(const StartingChild&) = delete;
  StartingChild& operator=(const StartingChild&) = delete;

 private:
  sigset_t old_;
};

// One child from start to end, in three steps: Start execs it, Pump feeds its
// input and reads its output while it runs, Finish reaps it and says how it
// ended. Results go into the Outcome given.
class Subprocess {
 public:
  Subprocess(Context& ctx, const Command& cmd, Outcome& out) : ctx_(ctx), cmd_(cmd), out_(out) {}
  ~Subprocess() {
    closeAll();
    untrack(slot_);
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
  [[noreturn]] void execChild();
  Error awaitExec();

  void consume(std::string_view data, Stream from);
  void drain(int& fd, Stream from);
  void feedInput();
  int pollTimeoutMs() const;
  void killChild();
  bool exited();
  void watchTerminal();
  void suspendWithChild();
  void returnTerminal() {
    if (lent_) takeTerminalBack();
    lent_ = false;
  }
  void closeAll() {
    for (int* fd : {&in_r_, &in_w_, &out_r_, &out_w_, &err_r_, &err_w_, &null_fd_, &report_r_, &report_w_})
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
  bool lent_ = false;         // the child's group is the terminal's foreground
  bool interrupted_ = false;  // it ended by the Ctrl-C it got in our place
  pid_t parent_ = -1;

  int in_r_ = -1, in_w_ = -1, out_r_ = -1, out_w_ = -1, err_r_ = -1, err_w_ = -1, null_fd_ = -1;
  int report_r_ = -1, report_w_ = -1;
  pid_t pid_ = -1;
  int slot_ = -1;

  size_t written_ = 0;
  LineSplitter lines_;
  std::optional<KeptOutput> kept_ = cmd_.keep_bytes > 0 ? std::optional<KeptOutput>(cmd_.keep_bytes) : std::nullopt;
  std::optional<SigpipeGuard> sigpipe_;
  Error kill_cause_;
  bool lost_ = false;  // waiting for the child failed for good
};

Error Subprocess::Start() {
  if (cmd_.args.empty()) return Error("exec: no command", ErrorCode::kInvalid);
  if (Error e = ctx_.Err()) return e;
  if (Error e = resolve()) return e;
  argv_store_ = cmd_.args;
  env_store_ = mergedEnvironment(cmd_.env, cmd_.drop_env);
  argv_ = cArray(argv_store_);
  envp_ = cArray(env_store_);
  capture_ = cmd_.output != OutputMode::kTerminal;
  merge_ = capture_ && cmd_.merge_stderr;
  // A child that something may have to end (its context, or an interrupt
  // once EndChildrenOnInterrupt is on) gets its own process group, so the
  // kill reaches whatever it started too. One that reads our terminal stays
  // in ours, and so does one that writes to it while only an interrupt could
  // end it: the terminal's Ctrl-C reaches those together with us.
  const bool interactive = cmd_.inherit_stdin && !cmd_.stdin_text;
  const bool on_terminal = cmd_.output == OutputMode::kTerminal;
  own_group_ = !interactive && (ctx_.CanEnd() || (g_interrupts_handled.load() && !on_terminal));
  if (Error e = openPipes()) return e;
  if (Error e = spawn()) return e;
  return awaitExec();
}

Error Subprocess::resolve() {
  program_ = cmd_.args[0];
  if (program_.find('/') == std::string::npos) {
    auto found = LookPath(program_);
    if (!found) return found.error();
    program_ = *found;
  }
  if (!cmd_.dir.empty()) {
    struct stat st;
    int err = ::stat(cmd_.dir.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (err != 0) return ErrnoError("chdir " + cmd_.dir, err);
  }
  return Error();
}

Error Subprocess::openPipes() {
  auto makePipe = [](int& r, int& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r = p[0];
    w = p[1];
    return true;
  };
  bool ok = makePipe(report_r_, report_w_);
  if (ok && cmd_.stdin_text) ok = makePipe(in_r_, in_w_);
  if (ok && capture_) ok = makePipe(out_r_, out_w_);
  if (ok && capture_ && !merge_) ok = makePipe(err_r_, err_w_);
  if (ok && !cmd_.stdin_text && !cmd_.inherit_stdin) {
    null_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ok = null_fd_ >= 0;
  }
  return ok ? Error() : ErrnoError("fork/exec " + program_, errno);
}

Error Subprocess::spawn() {
  {
    StartingChild starting;
    lent_ = own_group_ && claimTerminal();
    parent_ = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) execChild();
    if (pid_ < 0) {
      const int err = errno;
      returnTerminal();
      return ErrnoError("fork/exec " + program_, err);
    }
    if (own_group_) ::setpgid(pid_, pid_);  // also here, so a kill never races the child's own call
    // Both sides hand the terminal over, so the child never reads it before
    // it is in the foreground.
    if (lent_) setForeground(g_tty_fd.load(), pid_);
    slot_ = track(own_group_ ? -pid_ : pid_);
  }
  for (int* fd : {&in_r_, &out_w_, &err_w_, &null_fd_, &report_w_}) closeFd(*fd);
  return Error();
}

void Subprocess::execChild() {
  if (own_group_) ::setpgid(0, 0);
  if (lent_) setForeground(g_tty_fd.load(), ::getpid());
  // A child ends with us, even when we are killed without a chance to end it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent_) ::_exit(127);
  // Our interrupt handler is not the child's: back to the default before the
  // signals are let through again (an ignored signal stays ignored).
  for (int sig : kInterrupts) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == onInterrupt) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  if (cmd_.stdin_text) moveFd(in_r_, 0);
  else if (null_fd_ >= 0) moveFd(null_fd_, 0);
  if (capture_) {
    moveFd(out_w_, 1);
    moveFd(merge_ ? out_w_ : err_w_, 2);
  }
  int fail[2] = {0, 0};
  if (!cmd_.dir.empty() && ::chdir(cmd_.dir.c_str()) != 0) {
    fail[0] = kStageChdir;
    fail[1] = errno;
  } else {
    ::execve(program_.c_str(), argv_.data(), envp_.data());
    fail[0] = kStageExec;
    fail[1] = errno;
  }
  ssize_t ignored = ::write(report_w_, fail, sizeof fail);
  (void)ignored;
  ::_exit(127);
}

// The report pipe closes on a successful exec; before that, the child writes
// why it could not get there.
Error Subprocess::awaitExec() {
  int fail[2] = {0, 0};
  ssize_t got;
  do got = ::read(report_r_, fail, sizeof fail);
  while (got < 0 && errno == EINTR);
  closeFd(report_r_);
  if (got != static_cast<ssize_t>(sizeof fail)) return Error();
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  untrack(slot_);
  returnTerminal();
  closeAll();
  return fail[0] == kStageChdir ? ErrnoError("chdir " + cmd_.dir, fail[1])
                                : ErrnoError("fork/exec " + program_, fail[1]);
}

void Subprocess::consume(std::string_view data, Stream from) {
  if (cmd_.on_data) cmd_.on_data(data, from);
  if (kept_) kept_->Append(data, from, merge_);
  else out_.combined.append(data);
  if (!merge_ && !kept_) (from == Stream::kStdout ? out_.stdout_text : out_.stderr_text).append(data);
  if (cmd_.output == OutputMode::kLines && cmd_.on_line) lines_.Feed(data, from, cmd_);
}

// Reads what is there, and closes the pipe once it reached its end.
void Subprocess::drain(int& fd, Stream from) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      consume(std::string_view(buf, static_cast<size_t>(n)), from);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closeFd(fd);
    return;
  }
}

void Subprocess::feedInput() {
  const std::string& input = *cmd_.stdin_text;
  bool broken = false;
  while (written_ < input.size()) {
    ssize_t n = ::write(in_w_, input.data() + written_, input.size() - written_);
    if (n > 0) {
      written_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      broken = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
      break;
    }
  }
  if (broken || written_ >= input.size()) closeFd(in_w_);
}

// Short enough to notice a cancellation soon, and to wake at the deadline.
int Subprocess::pollTimeoutMs() const {
  int timeout_ms = kill_cause_ ? 10 : 100;
  if (auto deadline = ctx_.Deadline(); deadline && !kill_cause_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
    timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, timeout_ms));
  }
  return timeout_ms;
}

void Subprocess::killChild() {
  kill_cause_ = ctx_.Err();
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

// True once the child has ended. It is left a zombie, so its pid cannot be
// reused while it is still tracked; Finish reaps it.
bool Subprocess::exited() {
  if (lost_) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) lost_ = true;
    return lost_;
  }
  return info.si_pid == pid_;
}

// Called while the child holds the terminal, so the job acts as one: a stop
// at the terminal stops us too, and the Ctrl-C that killed the child is
// noticed even while something it left behind keeps its output open.
void Subprocess::watchTerminal() {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG) == 0 && info.si_pid == pid_) {
    if (info.si_status == SIGTSTP || info.si_status == SIGSTOP) {
      suspendWithChild();
    } else {
      // Stopped for touching the terminal after all (it gave the foreground
      // away itself): give it back and let it go on.
      setForeground(g_tty_fd.load(), pid_);
      ::kill(-pid_, SIGCONT);
    }
  }
  if (interrupted_ || !g_sigint_handled.load()) return;
  info = {};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_ &&
      (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) && info.si_status == SIGINT) {
    interrupted_ = true;
    ::kill(-pid_, SIGKILL);
  }
}

void Subprocess::suspendWithChild() {
  const int fd = g_tty_fd.load();
  setForeground(fd, ::getpgrp());
  restoreSettings(fd);
  ::raise(SIGTSTP);  // returns once the shell continues us
  g_tty_saved_ok.store(::tcgetattr(fd, &g_tty_saved) == 0);
  setForeground(fd, pid_);
  ::kill(-pid_, SIGCONT);
}

void Subprocess::Pump() {
  if (in_w_ >= 0) {
    sigpipe_.emplace();
    setNonBlocking(in_w_);
  }
  setNonBlocking(out_r_);
  setNonBlocking(err_r_);
  while (out_r_ >= 0 || err_r_ >= 0 || in_w_ >= 0) {
    pollfd fds[3];
    int nfds = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r_ >= 0) idx_out = nfds, fds[nfds++] = {out_r_, POLLIN, 0};
    if (err_r_ >= 0) idx_err = nfds, fds[nfds++] = {err_r_, POLLIN, 0};
    if (in_w_ >= 0) idx_in = nfds, fds[nfds++] = {in_w_, POLLOUT, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(nfds), pollTimeoutMs());
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      if (idx_out >= 0 && fds[idx_out].revents) drain(out_r_, Stream::kStdout);
      if (idx_err >= 0 && fds[idx_err].revents) drain(err_r_, Stream::kStderr);
      if (idx_in >= 0 && fds[idx_in].revents) {
        if (fds[idx_in].revents & (POLLERR | POLLHUP)) closeFd(in_w_);
        else feedInput();
      }
    }
    if (!kill_cause_ && ctx_.Done()) killChild();
    if (lent_) watchTerminal();
    // A killed child's pipes may still be held by something that left its
    // process group; once the child itself is gone, take what is left and stop.
    if ((kill_cause_ || interrupted_) && exited()) {
      if (out_r_ >= 0) drain(out_r_, Stream::kStdout);
      if (err_r_ >= 0) drain(err_r_, Stream::kStderr);
      break;
    }
  }
  closeAll();
}

void Subprocess::Finish() {
  auto pause = std::chrono::milliseconds(1);
  while (!exited()) {
    if (!kill_cause_ && ctx_.Done()) killChild();
    if (lent_) watchTerminal();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  untrack(slot_);
  int status = 0;
  bool reaped = false;
  if (!lost_) {
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {}
    reaped = r == pid_;
  }
  if (cmd_.output == OutputMode::kLines && cmd_.on_line) lines_.Finish(cmd_);
  if (kept_) kept_->MoveInto(out_);
  sigpipe_.reset();
  // The terminal's Ctrl-C went to the child's group alone: end what is left
  // of it, and then ourselves as the interrupt would have done.
  const bool by_interrupt = lent_ && reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
  if (by_interrupt || interrupted_) ::kill(-pid_, SIGKILL);
  returnTerminal();
  if ((by_interrupt || interrupted_) && g_sigint_handled.load()) onInterrupt(SIGINT);

  if (!reaped) {
    out_.error = ErrnoError("wait", ECHILD);
    return;
  }
  if (WIFEXITED(status)) out_.exit_code = WEXITSTATUS(status);
  out_.error = statusError(status, kill_cause_);
}

}  // namespace

std::vector<std::string> ShellCommand(std::string_view cmdline) { return {"sh", "-c", std::string(cmdline)}; }

InterruptCleanup::InterruptCleanup(std::string_view dir) {
  if (dir.empty() || dir.size() >= PATH_MAX) return;
  for (size_t i = 0; i < kCleanupSlots; ++i) {
    int free = 0;
    if (!g_cleanup[i].state.compare_exchange_strong(free, 1)) continue;
    std::memcpy(g_cleanup[i].path, dir.data(), dir.size());
    g_cleanup[i].path[dir.size()] = '\0';
    g_cleanup[i].state.store(2);
    slot_ = static_cast<int>(i);
    return;
  }
}

InterruptCleanup::~InterruptCleanup() {
  if (slot_ < 0) return;
  int set = 2;
  // Failing means the handler is removing it right now, and then ends us.
  if (g_cleanup[slot_].state.compare_exchange_strong(set, 1)) g_cleanup[slot_].state.store(0);
}

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    struct stat st;
    int err = ::stat(n.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EACCES);
    return Fail(Error(Sprintf("exec: %q: %s", n, errnoText(err)), ErrnoError("", err)));
  }
  if (!n.empty()) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    for (;;) {
      size_t colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + n;
      if (isExecutableFile(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return Fail(Sprintf("exec: %q: executable file not found in $PATH", n), ErrorCode::kNotFound);
}

Outcome Run(const Command& cmd) { return Run(Context::Background(), cmd); }

Result<void> Start(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("exec: no command", ErrorCode::kInvalid);
  auto program = LookPath(args[0]);
  if (!program) return Fail(program.error());
  std::vector<std::string> argv_store = args;
  std::vector<char*> argv = cArray(argv_store);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Fail(ErrnoError("fork/exec " + *program, err));
  // Nobody waits for the child's result, but it must not linger as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
  return Ok();
}

struct PipedChild::State {
  Command cmd;
  Outcome out;
  std::unique_ptr<Subprocess> child;
  bool waited = false;
};

PipedChild::PipedChild() = default;
PipedChild::PipedChild(PipedChild&& other) noexcept = default;

PipedChild::~PipedChild() {
  if (state_ && state_->child && !state_->waited) state_->child->Abandon();
}

int PipedChild::TakeStdout() { return state_ ? state_->child->TakeOutput(Stream::kStdout) : -1; }
int PipedChild::TakeStderr() { return state_ ? state_->child->TakeOutput(Stream::kStderr) : -1; }

Outcome PipedChild::Wait() {
  if (!state_ || state_->waited) {
    Outcome none;
    none.error = Error("wait: no child", ErrorCode::kInvalid);
    return none;
  }
  state_->waited = true;
  state_->child->Finish();
  return state_->out;
}

Result<PipedChild> StartPiped(const Command& cmd) {
  PipedChild piped;
  piped.state_ = std::make_unique<PipedChild::State>();
  PipedChild::State& st = *piped.state_;
  st.cmd = Command{.args = cmd.args,
                   .dir = cmd.dir,
                   .env = cmd.env,
                   .drop_env = cmd.drop_env,
                   .inherit_stdin = cmd.inherit_stdin,
                   .output = OutputMode::kCapture};
  st.child = std::make_unique<Subprocess>(Context::Background(), st.cmd, st.out);
  if (Error e = st.child->Start()) {
    st.waited = true;
    return Fail(e);
  }
  return piped;
}

Outcome Run(Context& ctx, const Command& cmd) {
  Outcome out;
  Subprocess child(ctx, cmd, out);
  if (Error e = child.Start()) {
    out.error = e;
    return out;
  }
  child.Pump();
  child.Finish();
  return out;
}

void EndChildrenOnInterrupt() {
  for (int sig : kInterrupts) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    for (int other : kInterrupts) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, nullptr) == 0) {
      g_interrupts_handled.store(true);
      if (sig == SIGINT) g_sigint_handled.store(true);
    }
  }
}

}  // namespace tarnvik::proc

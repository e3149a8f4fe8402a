// Starting a child and reaping it: the argument vector and environment built
// before fork, the exec reported back through a pipe, the end worded like
// the system's own tools. Run, StartPiped and Start are the doors.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <linux/close_range.h>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/proc/subprocess.hpp"

extern char** environ;

namespace tarnvik::proc {
namespace detail {
namespace {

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
  return base::LowerFirst(text ? text : "signal " + std::to_string(sig));
}

std::string errnoText(int err) { return base::LowerFirst(std::strerror(err)); }

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra,
                                           const std::function<bool(std::string_view)>& drop, bool contained) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    if (drop && drop(name)) continue;
    if (contained && sessionVariable(name)) continue;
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

// Makes the child's descriptor `target` refer to `src`; async-signal-safe.
void moveFd(int src, int target) {
  if (src == target) {
    int flags = ::fcntl(src, F_GETFD);
    ::fcntl(src, F_SETFD, flags & ~FD_CLOEXEC);
  } else {
    ::dup2(src, target);
  }
}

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

}  // namespace

Error Subprocess::Start() {
  if (cmd_.args.empty()) return Error("exec: no command", ErrorCode::kInvalid);
  if (Error e = ctx_.Err()) return e;
  if (Error e = resolve()) return e;
  argv_store_ = cmd_.args;
  env_store_ = mergedEnvironment(cmd_.env, cmd_.drop_env, cmd_.contained);
  argv_ = cArray(argv_store_);
  envp_ = cArray(env_store_);
  capture_ = cmd_.output != OutputMode::kTerminal;
  merge_ = capture_ && cmd_.merge_stderr;
  // A child that something may have to end (its context, or an interrupt
  // once EndChildrenOnInterrupt is on) gets its own process group, so the
  // kill reaches whatever it started too. One that reads our terminal stays
  // in ours, and so does one that writes to it while only an interrupt could
  // end it: the terminal's Ctrl-C reaches those together with us.
  // A contained one has a session of its own (and so its own group), away
  // from the terminal.
  const bool interactive = !cmd_.contained && cmd_.inherit_stdin && !cmd_.stdin_text;
  const bool on_terminal = cmd_.output == OutputMode::kTerminal;
  own_group_ = cmd_.contained || (!interactive && (ctx_.CanEnd() || (g_interrupts_handled.load() && !on_terminal)));
  if (Error e = openPipes()) return e;
  if (Error e = spawn()) return e;
  Error e = awaitExec();
  if (!retry_unboxed_) return e;
  // The kernel would not make the box (refuseBox said why, once): the
  // command runs as it would without one, contained by the sweep.
  retry_unboxed_ = false;
  if (Error again = openPipes()) return again;
  if (Error again = spawn()) return again;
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
  if (ok && !cmd_.stdin_text && (cmd_.contained || !cmd_.inherit_stdin)) {
    null_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ok = null_fd_ >= 0;
  }
  return ok ? Error() : ErrnoError("fork/exec " + program_, errno);
}

Error Subprocess::spawn() {
  boxed_ = cmd_.contained && boxRefusal().empty();
  if (boxed_) {
    box_ = planBox(cmd_);
    openOwnImage();
    init_argv_store_ = boxInitArgs(cmd_.dir, program_, argv_store_);
    init_argv_ = cArray(init_argv_store_);
  }
  {
    StartingChild starting;
    parent_ = ::getpid();
    if (boxed_) {
      pid_ = cloneBox();
      if (pid_ == 0) boxInit();
      // The init has its own copy of the way into its cgroup.
      closeFd(box_.cgroup_procs);
      if (pid_ < 0) {
        releaseBox(box_);
        const int err = errno;
        if (err != EAGAIN && err != ENOMEM) refuseBox("new namespaces: " + errnoText(err));
        boxed_ = false;
        if (err == EAGAIN || err == ENOMEM) return ErrnoError("fork/exec " + program_, err);
      } else {
        box_slot_ = trackBox(pid_);
      }
    }
    // Before the fork: what the child leaves when it dies comes to us.
    if (cmd_.contained && !boxed_) contained_.emplace();
    lent_ = own_group_ && !cmd_.contained && claimTerminal();
    held_terminal_ = lent_;
    if (lent_) g_lent_group.store(-1);
    if (!boxed_) {
      pid_ = ::fork();
      if (pid_ == 0) execChild();
    }
    if (pid_ < 0) {
      const int err = errno;
      returnTerminal();
      contained_.reset();
      return ErrnoError("fork/exec " + program_, err);
    }
    if (lent_) g_lent_group.store(pid_);
    ownChild(pid_);
    // Also here, so a kill never races the child's own call; not for a
    // contained child, whose setsid would fail once it leads a group. A kill
    // before its setsid still reaches it by its pid, and nothing it starts
    // comes before.
    if (own_group_ && !cmd_.contained) ::setpgid(pid_, pid_);
    if (contained_) contained_->Session(pid_);  // a box has no need: it ends whole
    // Both sides hand the terminal over, so the child never reads it before
    // it is in the foreground.
    if (lent_) setForeground(lentTerminal(), pid_);
    slot_ = track(own_group_ ? -pid_ : pid_);
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));  // close-on-exec by itself
  for (int* fd : {&in_r_, &out_w_, &err_w_, &null_fd_, &report_w_}) closeFd(*fd);
  return Error();
}

void Subprocess::execChild() {
  // A session of its own has no controlling terminal: opening /dev/tty
  // fails, and no signal of the terminal reaches it.
  if (cmd_.contained) ::setsid();
  else if (own_group_) ::setpgid(0, 0);
  if (lent_) setForeground(lentTerminal(), ::getpid());
  // A child ends with us, even when we are killed without a chance to end it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent_) ::_exit(127);
  prepareExec(cmd_.contained);
  execOrReport(report_w_);
}

// In the child, before exec (async-signal-safe): signals as a new program
// expects them, its standard descriptors in place and, for a contained
// command, no other descriptor of ours (one on our terminal, say).
void Subprocess::prepareExec(bool contained) {
  // Our handlers are not the child's: back to the default before the signals
  // are let through again (an ignored signal stays ignored).
  for (int sig : kInterrupts) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == onInterrupt) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  if (::sigaction(SIGTSTP, nullptr, &old) == 0 && old.sa_handler == onStop) ::sigaction(SIGTSTP, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  if (g_xfsz_ignored.load()) ::sigaction(SIGXFSZ, &dfl, nullptr);
  if (cmd_.stdin_text) moveFd(in_r_, 0);
  else if (null_fd_ >= 0) moveFd(null_fd_, 0);
  if (capture_) {
    moveFd(out_w_, 1);
    moveFd(merge_ ? out_w_ : err_w_, 2);
  }
  // The report pipes close on exec as before.
  if (contained && ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

void Subprocess::execOrReport(int report_fd) {
  int fail[3] = {0, 0, 0};
  if (!cmd_.dir.empty() && ::chdir(cmd_.dir.c_str()) != 0) {
    fail[0] = kStageChdir;
    fail[1] = errno;
  } else {
    ::execve(program_.c_str(), argv_.data(), envp_.data());
    fail[0] = kStageExec;
    fail[1] = errno;
  }
  ssize_t ignored = ::write(report_fd, fail, sizeof fail);
  (void)ignored;
  ::_exit(127);
}

// The report pipe closes on a successful exec; before that, the child writes
// why it could not get there. A box's init says when its command has
// started, or which step of the box failed; the pipe stays open for the
// command's wait status.
Error Subprocess::awaitExec() {
  int fail[3] = {0, 0, 0};
  ssize_t got;
  do got = ::read(report_r_, fail, sizeof fail);
  while (got < 0 && errno == EINTR);
  const bool started = got != static_cast<ssize_t>(sizeof fail) || fail[0] == kStageStarted;
  if (!boxed_ || got != static_cast<ssize_t>(sizeof fail)) closeFd(report_r_);
  if (started) return Error();
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  if (boxed_) releaseBox(box_);
  disownChild(pid_);
  untrack(slot_);
  untrackBox(box_slot_);
  returnTerminal();
  closeAll();
  if (fail[0] == kStageBox) {
    refuseBox(boxStepText(fail[2], box_) + ": " + errnoText(fail[1]));
    retry_unboxed_ = true;
    return Error();
  }
  return fail[0] == kStageChdir ? ErrnoError("chdir " + cmd_.dir, fail[1])
                                : ErrnoError("fork/exec " + program_, fail[1]);
}

// Once the box's init has ended: the last wait status it sent, if it got to
// send one (killed, it sent none).
void Subprocess::readBoxStatus() {
  if (!boxed_ || report_r_ < 0) return;
  int msg[3];
  for (;;) {
    ssize_t got = ::read(report_r_, msg, sizeof msg);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof msg)) break;
    if (msg[0] == kStageStatus) box_status_ = msg[1];
  }
  closeFd(report_r_);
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

void Subprocess::Finish() {
  auto pause = std::chrono::milliseconds(1);
  while (!exited()) {
    if (!kill_cause_ && ctx_.Done()) killChild();
    if (lent_) watchTerminal();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  // Still a zombie: its session cannot be taken by another meanwhile.
  endContained();
  readBoxStatus();
  untrack(slot_);
  untrackBox(box_slot_);
  int status = 0;
  bool reaped = false;
  if (!lost_) {
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {}
    reaped = r == pid_;
  }
  if (boxed_ && (reaped || lost_)) releaseBox(box_);
  disownChild(pid_);
  contained_.reset();
  // The box's init ends by itself only once its command has: the command's
  // own end is the one to report.
  if (reaped && box_status_ && WIFEXITED(status) && WEXITSTATUS(status) == 0) status = *box_status_;
  if (cmd_.output == OutputMode::kLines && cmd_.on_line) lines_.Finish(cmd_);
  if (kept_) kept_->MoveInto(out_);
  sigpipe_.reset();
  // The terminal's Ctrl-C went to the child's group alone: end what is left
  // of it, and then ourselves as the interrupt would have done.
  // The same for a Ctrl-\.
  const int sig =
      interrupted_ ? interrupted_by_ : (held_terminal_ && reaped && WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  const bool by_interrupt = sig == SIGINT || sig == SIGQUIT;
  if (by_interrupt) ::kill(-pid_, SIGKILL);
  returnTerminal();
  if (by_interrupt && interruptHandled(sig)) onInterrupt(sig);

  if (!reaped) {
    out_.error = ErrnoError("wait", ECHILD);
    return;
  }
  if (WIFEXITED(status)) out_.exit_code = WEXITSTATUS(status);
  out_.error = statusError(status, kill_cause_);
}

}  // namespace detail

using detail::cArray;
using detail::errnoText;
using detail::isExecutableFile;
using detail::Subprocess;

std::vector<std::string> ShellCommand(std::string_view cmdline) { return {"sh", "-c", std::string(cmdline)}; }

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
  // The child gets the signal mask this thread has now, not the one held
  // while it is listed as ours.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int err;
  {
    detail::StartingChild starting;
    err = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), environ);
    if (err == 0) detail::ownChild(pid);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Fail(ErrnoError("fork/exec " + *program, err));
  // Nobody waits for the child's result, but it must not linger as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    detail::disownChild(pid);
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
                   .output = OutputMode::kCapture,
                   .contained = cmd.contained};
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

}  // namespace tarnvik::proc

#include "internal/proc/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/base/format.hpp"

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

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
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

// Makes the child's descriptor `target` refer to `src`; async-signal-safe.
void moveFd(int src, int target) {
  if (src == target) {
    int flags = ::fcntl(src, F_GETFD);
    ::fcntl(src, F_SETFD, flags & ~FD_CLOEXEC);
  } else {
    ::dup2(src, target);
  }
}

class LineSplitter {
 public:
  void Feed(std::string_view data, Stream from, const Command& cmd) {
    std::string& partial = from == Stream::kStdout ? out_ : err_;
    partial.append(data);
    size_t start = 0;
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      cmd.on_line(std::string_view(partial).substr(start, nl - start), from);
    }
    partial.erase(0, start);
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

}  // namespace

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
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Fail(ErrnoError("fork/exec " + *program, err));
  // Nobody waits for the child's result, but it must not linger as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

Outcome Run(Context& ctx, const Command& cmd) {
  Outcome out;
  if (cmd.args.empty()) {
    out.error = Error("exec: no command", ErrorCode::kInvalid);
    return out;
  }
  if (Error e = ctx.Err()) {
    out.error = e;
    return out;
  }

  std::string program = cmd.args[0];
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) {
      out.error = found.error();
      return out;
    }
    program = *found;
  }
  if (!cmd.dir.empty()) {
    struct stat st;
    int err = ::stat(cmd.dir.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (err != 0) {
      out.error = ErrnoError("chdir " + cmd.dir, err);
      return out;
    }
  }

  // Everything the child needs is built before fork: after it, the child may
  // only make async-signal-safe calls.
  std::vector<std::string> argv_store = cmd.args;
  std::vector<std::string> env_store = mergedEnvironment(cmd.env);
  std::vector<char*> argv = cArray(argv_store);
  std::vector<char*> envp = cArray(env_store);
  const bool capture = cmd.output != OutputMode::kTerminal;
  const bool merge = capture && cmd.merge_stderr;
  // A child the context may end gets its own process group, so the kill
  // reaches whatever it started too. Otherwise it stays in ours, where the
  // terminal's Ctrl-C reaches it together with us.
  const bool can_end = &ctx != &Context::Background() || ctx.Deadline().has_value();
  const bool interactive = cmd.inherit_stdin && !cmd.stdin_text;
  const bool own_group = can_end && !interactive;

  int in_r = -1, in_w = -1, out_r = -1, out_w = -1, err_r = -1, err_w = -1, null_fd = -1;
  int report[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fd : {&in_r, &in_w, &out_r, &out_w, &err_r, &err_w, &null_fd, &report[0], &report[1]}) closeFd(*fd);
  };
  auto makePipe = [&](int& r, int& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r = p[0];
    w = p[1];
    return true;
  };
  bool piped = makePipe(report[0], report[1]);
  if (piped && cmd.stdin_text) piped = makePipe(in_r, in_w);
  if (piped && capture) piped = makePipe(out_r, out_w);
  if (piped && capture && !merge) piped = makePipe(err_r, err_w);
  if (piped && !cmd.stdin_text && !cmd.inherit_stdin) {
    null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    piped = null_fd >= 0;
  }
  if (!piped) {
    out.error = ErrnoError("fork/exec " + program, errno);
    closeAll();
    return out;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    out.error = ErrnoError("fork/exec " + program, errno);
    closeAll();
    return out;
  }
  if (pid == 0) {
    if (own_group) ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (cmd.stdin_text) moveFd(in_r, 0);
    else if (null_fd >= 0) moveFd(null_fd, 0);
    if (capture) {
      moveFd(out_w, 1);
      moveFd(merge ? out_w : err_w, 2);
    }
    int fail[2] = {0, 0};
    if (!cmd.dir.empty() && ::chdir(cmd.dir.c_str()) != 0) {
      fail[0] = kStageChdir;
      fail[1] = errno;
    } else {
      ::execve(program.c_str(), argv.data(), envp.data());
      fail[0] = kStageExec;
      fail[1] = errno;
    }
    ssize_t ignored = ::write(report[1], fail, sizeof fail);
    (void)ignored;
    ::_exit(127);
  }
  if (own_group) ::setpgid(pid, pid);  // also here, so a kill never races the child's own call
  for (int* fd : {&in_r, &out_w, &err_w, &null_fd, &report[1]}) closeFd(*fd);

  int fail[2] = {0, 0};
  ssize_t got;
  do got = ::read(report[0], fail, sizeof fail);
  while (got < 0 && errno == EINTR);
  closeFd(report[0]);
  if (got == static_cast<ssize_t>(sizeof fail)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    closeAll();
    out.error = fail[0] == kStageChdir ? ErrnoError("chdir " + cmd.dir, fail[1])
                                       : ErrnoError("fork/exec " + program, fail[1]);
    return out;
  }

  std::optional<SigpipeGuard> sigpipe;
  if (in_w >= 0) {
    sigpipe.emplace();
    ::fcntl(in_w, F_SETFL, ::fcntl(in_w, F_GETFL) | O_NONBLOCK);
  }
  for (int fd : {out_r, err_r}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  LineSplitter lines;
  const bool want_lines = cmd.output == OutputMode::kLines && cmd.on_line;
  auto consume = [&](std::string_view data, Stream from) {
    if (cmd.on_data) cmd.on_data(data, from);
    out.combined.append(data);
    if (!merge) (from == Stream::kStdout ? out.stdout_text : out.stderr_text).append(data);
    if (want_lines) lines.Feed(data, from, cmd);
  };
  // Reads what is there; false once the pipe reached its end.
  auto drain = [&](int& fd, Stream from) {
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
  };

  Error kill_cause;
  auto killChild = [&] {
    kill_cause = ctx.Err();
    if (own_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  int status = 0;
  bool reaped = false, lost = false;
  auto tryReap = [&] {
    if (reaped || lost) return true;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) reaped = true;
    else if (r < 0 && errno != EINTR) lost = true;
    return reaped || lost;
  };

  const std::string& input = cmd.stdin_text ? *cmd.stdin_text : std::string();
  size_t written = 0;
  while (out_r >= 0 || err_r >= 0 || in_w >= 0) {
    pollfd fds[3];
    int nfds = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r >= 0) idx_out = nfds, fds[nfds++] = {out_r, POLLIN, 0};
    if (err_r >= 0) idx_err = nfds, fds[nfds++] = {err_r, POLLIN, 0};
    if (in_w >= 0) idx_in = nfds, fds[nfds++] = {in_w, POLLOUT, 0};
    int timeout_ms = kill_cause ? 10 : 100;
    if (auto deadline = ctx.Deadline(); deadline && !kill_cause) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, timeout_ms));
    }
    int ready = ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      if (idx_out >= 0 && fds[idx_out].revents) drain(out_r, Stream::kStdout);
      if (idx_err >= 0 && fds[idx_err].revents) drain(err_r, Stream::kStderr);
      if (idx_in >= 0 && fds[idx_in].revents) {
        if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
          closeFd(in_w);
        } else {
          bool broken = false;
          while (written < input.size()) {
            ssize_t n = ::write(in_w, input.data() + written, input.size() - written);
            if (n > 0) {
              written += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
              continue;
            } else {
              broken = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
              break;
            }
          }
          if (broken || written >= input.size()) closeFd(in_w);
        }
      }
    }
    if (!kill_cause && ctx.Done()) killChild();
    // A killed child's pipes may still be held by something that left its
    // process group; once the child itself is gone, take what is left and stop.
    if (kill_cause && tryReap()) {
      if (out_r >= 0) drain(out_r, Stream::kStdout);
      if (err_r >= 0) drain(err_r, Stream::kStderr);
      break;
    }
  }
  closeAll();

  auto pause = std::chrono::milliseconds(1);
  while (!tryReap()) {
    if (!kill_cause && ctx.Done()) killChild();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  if (want_lines) lines.Finish(cmd);
  sigpipe.reset();

  if (!reaped) {
    out.error = ErrnoError("wait", ECHILD);
    return out;
  }
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  out.error = statusError(status, kill_cause);
  return out;
}

}  // namespace tarnvik::proc

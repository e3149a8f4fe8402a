// The output pump: a running child's input fed and its output read, both
// without blocking, so a child that writes a lot never waits on a full pipe.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "internal/proc/subprocess.hpp"

namespace tarnvik::proc::detail {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setNonBlocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void LineSplitter::Feed(std::string_view data, Stream from, const Command& cmd) {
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

void LineSplitter::Finish(const Command& cmd) {
  if (!out_.empty()) cmd.on_line(out_, Stream::kStdout);
  if (!err_.empty()) cmd.on_line(err_, Stream::kStderr);
  out_.clear();
  err_.clear();
}

SigpipeGuard::SigpipeGuard() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SigpipeGuard::~SigpipeGuard() {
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

void Subprocess::consume(std::string_view data, Stream from) {
  if (cmd_.on_data) cmd_.on_data(data, from);
  if (kept_) kept_->Append(data, from, merge_);
  else out_.combined.append(data);
  if (!merge_ && !kept_) (from == Stream::kStdout ? out_.stdout_text : out_.stderr_text).append(data);
  if (cmd_.output == OutputMode::kLines && cmd_.on_line) lines_.Feed(data, from, cmd_);
}

// Reads what is there, and closes the pipe once it reached its end. At most
// kDrainChunks reads a call, so a writer that never pauses still lets the
// pump look at the clock, the context and the child between them.
void Subprocess::drain(int& fd, Stream from) {
  constexpr int kDrainChunks = 16;
  char buf[65536];
  for (int chunk = 0; chunk < kDrainChunks;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      consume(std::string_view(buf, static_cast<size_t>(n)), from);
      ++chunk;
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

// Short enough to notice a cancellation soon, and to wake at the deadline and
// at the end of the grace after the child's exit.
int Subprocess::pollTimeoutMs(std::optional<Context::Clock::time_point> ended_at) const {
  int timeout_ms = kill_cause_ ? 10 : 100;
  auto capAt = [&](Context::Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Context::Clock::now()).count();
    timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, timeout_ms));
  };
  if (auto deadline = ctx_.Deadline(); deadline && !kill_cause_) capAt(*deadline);
  if (ended_at) capAt(*ended_at + kOutputGrace);
  return timeout_ms;
}

void Subprocess::Pump() {
  if (in_w_ >= 0) {
    sigpipe_.emplace();
    setNonBlocking(in_w_);
  }
  setNonBlocking(out_r_);
  setNonBlocking(err_r_);
  // When the child itself ended; what it started may go on holding its
  // output (and the terminal's foreground group) for as long as it likes.
  std::optional<Context::Clock::time_point> ended_at;
  bool held = false;  // the grace passed with the output still open
  while (out_r_ >= 0 || err_r_ >= 0 || in_w_ >= 0) {
    pollfd fds[4];
    int nfds = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r_ >= 0) idx_out = nfds, fds[nfds++] = {out_r_, POLLIN, 0};
    if (err_r_ >= 0) idx_err = nfds, fds[nfds++] = {err_r_, POLLIN, 0};
    if (in_w_ >= 0) idx_in = nfds, fds[nfds++] = {in_w_, POLLOUT, 0};
    // Wakes us the moment the child ends.
    if (pidfd_ >= 0 && !ended_at) fds[nfds++] = {pidfd_, POLLIN, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(nfds), pollTimeoutMs(ended_at));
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
    if (!ended_at && exited()) {
      ended_at = Context::Clock::now();
      // Something it left in its group would keep the foreground, and with it
      // the Ctrl-C meant for us: the terminal is ours again at once.
      returnTerminal();
      // Nothing a contained command started outlives it, so its output ends
      // here too, soon.
      endContained();
      readBoxStatus();
    }
    if (!ended_at) continue;
    // A killed child's pipes may still be held by something that left its
    // process group, and a child that ended by itself may have left one
    // behind: take what is there and stop, the latter after a short grace.
    const bool stop = kill_cause_ || interrupted_ || Context::Clock::now() >= *ended_at + kOutputGrace;
    if (!stop) continue;
    held = !kill_cause_ && !interrupted_;
    // Nothing that is left writes into a pipe nobody reads: the rest of the
    // child's group ends with it.
    if (held && own_group_) ::kill(-pid_, SIGKILL);
    if (out_r_ >= 0) drain(out_r_, Stream::kStdout);
    if (err_r_ >= 0) drain(err_r_, Stream::kStderr);
    break;
  }
  // The output may end before the box's init does: its report of the
  // command's end is read once it has (Finish).
  const int report = report_r_;
  report_r_ = -1;
  closeAll();
  report_r_ = report;
}

}  // namespace tarnvik::proc::detail

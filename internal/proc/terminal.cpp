// Lending the controlling terminal to a child: while it holds it, the
// child's process group is the terminal's foreground group, so a child that
// asks at the terminal (a passphrase, a credential, `read </dev/tty`) can
// read it instead of being stopped by SIGTTIN for ever.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "internal/proc/subprocess.hpp"

namespace tarnvik::proc::detail {
namespace {

std::atomic<bool> g_tty_lent{false};
std::atomic<int> g_tty_fd{-1};

// Our settings, kept when the terminal is lent and read by the interrupt
// handler, which may run on any thread at any moment. A new copy goes into
// the slot the handler is not pointed at and is then published whole, so the
// handler never reads one half written.
termios g_tty_saved[2]{};
std::atomic<const termios*> g_tty_saved_at{nullptr};
static_assert(std::atomic<const termios*>::is_always_lock_free);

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

}  // namespace

int lentTerminal() { return g_tty_lent.load() ? g_tty_fd.load() : -1; }

void saveSettings(int fd) {
  const termios* published = g_tty_saved_at.load(std::memory_order_acquire);
  termios* next = published == &g_tty_saved[0] ? &g_tty_saved[1] : &g_tty_saved[0];
  if (::tcgetattr(fd, next) != 0) {
    g_tty_saved_at.store(nullptr, std::memory_order_release);
    return;
  }
  g_tty_saved_at.store(next, std::memory_order_release);
}

// A process outside the foreground group that changes the terminal gets
// SIGTTOU, which would stop it; held off, the change goes through.
void setForeground(int fd, pid_t pgid) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  ::tcsetpgrp(fd, pgid);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Only when we have a terminal, our group is in its foreground and no other
// child holds it. Only a child of the main thread gets it: that thread waits
// for the child, so we are not reading the terminal ourselves meanwhile (a
// worker's child, like the headless browser, stays in the background).
bool claimTerminal() {
  if (::gettid() != ::getpid()) return false;
  const int fd = controllingTerminal();
  if (fd < 0 || ::tcgetpgrp(fd) != ::getpgrp()) return false;
  bool free = false;
  if (!g_tty_lent.compare_exchange_strong(free, true)) return false;
  saveSettings(fd);
  g_tty_fd.store(fd);
  return true;
}

// A child that was ended halfway may have left the terminal without echo or
// in raw mode.
void restoreSettings(int fd) {
  const termios* saved = g_tty_saved_at.load(std::memory_order_acquire);
  termios now{};
  if (saved == nullptr || ::tcgetattr(fd, &now) != 0 || std::memcmp(&now, saved, sizeof now) == 0) return;
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  ::tcsetattr(fd, TCSADRAIN, saved);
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

// Called while the child holds the terminal, so the job acts as one: a stop
// at the terminal stops us too, and the Ctrl-C that killed the child is
// noticed even while something it left behind keeps its output open (and
// so is the Ctrl-\).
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
  if (interrupted_) return;
  info = {};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_ &&
      (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) &&
      (info.si_status == SIGINT || info.si_status == SIGQUIT) && interruptHandled(info.si_status)) {
    interrupted_ = true;
    interrupted_by_ = info.si_status;
    ::kill(-pid_, SIGKILL);
  }
}

// The child stopped at the terminal: the terminal back to us as we had it,
// then our whole group stops with every other child of ours, and once we
// are continued the child gets the terminal again and goes on.
void Subprocess::suspendWithChild() {
  const int fd = g_tty_fd.load();
  setForeground(fd, ::getpgrp());
  restoreSettings(fd);
  suspendWithChildren();
  saveSettings(fd);
  setForeground(fd, pid_);
  ::kill(-pid_, SIGCONT);
}

}  // namespace tarnvik::proc::detail

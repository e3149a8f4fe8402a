// Ending every running child on an interrupt (EndChildrenOnInterrupt): the
// handler and the table of children it reads; and stopping them with us on
// SIGTSTP, continuing them with us.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "internal/proc/subprocess.hpp"

namespace tarnvik::proc {
namespace detail {
namespace {

// The children Run has running, for the interrupt handler: each slot holds a
// pid, negated when the child leads a process group of its own, or 0. The
// handler may run on any thread, so slots are lock-free atomics claimed with
// a compare-and-swap; a Run past the last slot still works, but its child is
// not ended on an interrupt.
constexpr size_t kTrackedChildren = 64;
std::atomic<pid_t> g_children[kTrackedChildren];
// Runs that have forked but not yet tracked their child.
std::atomic<int> g_starting{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The inits of the boxes running now, 0 for a free slot: a stop reaches
// everything in a box through its init (which stops the rest with kill(-1)).
constexpr size_t kBoxes = 32;
std::atomic<pid_t> g_boxes[kBoxes];

// One bit per interrupt signal whose handler is ours.
std::atomic<unsigned> g_handled{0};

bool isBox(pid_t pid) {
  for (const auto& slot : g_boxes)
    if (slot.load() == pid) return true;
  return false;
}

// Every tracked child in a process group of its own but the one holding the
// terminal (whose stop at the terminal is what stops us then, and which its
// lender continues with the terminal); each box through its init.
void signalChildren(bool stop) {
  for (const auto& slot : g_boxes) {
    const pid_t init = slot.load();
    if (init > 0) ::kill(init, stop ? SIGTSTP : SIGCONT);
  }
  const pid_t lent = g_lent_group.load();
  for (const auto& slot : g_children) {
    const pid_t entry = slot.load();
    if (entry >= 0 || -entry == lent || isBox(-entry)) continue;
    ::kill(entry, stop ? SIGSTOP : SIGCONT);
  }
}

}  // namespace

std::atomic<bool> g_interrupts_handled{false};
std::atomic<bool> g_xfsz_ignored{false};
std::atomic<pid_t> g_lent_group{0};

bool interruptHandled(int sig) { return sig > 0 && sig < 32 && (g_handled.load() & (1u << sig)) != 0; }

int trackBox(pid_t init) {
  for (size_t i = 0; i < kBoxes; ++i) {
    pid_t free = 0;
    if (g_boxes[i].compare_exchange_strong(free, init)) return static_cast<int>(i);
  }
  return -1;
}

void untrackBox(int& slot) {
  if (slot >= 0) g_boxes[slot].store(0);
  slot = -1;
}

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

int startingChildren() { return g_starting.load(); }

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
  // What contained commands started, wherever it went.
  sweepContained();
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

// Only async-signal-safe calls. Our handler is off meanwhile, so the stop
// is the default one, for the whole group: a wrapper that started us in the
// same job (`sh -c`, `timeout --foreground`) stops too and the shell gets
// its terminal back. In an orphaned group the kernel drops the stop, and we
// go on at once.
void suspendWithChildren() {
  signalChildren(/*stop=*/true);
  struct sigaction dfl {
  }, before{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGTSTP, &dfl, &before);
  sigset_t tstp, mask;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &tstp, &mask);
  ::kill(0, SIGTSTP);  // returns once the shell continues us
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGTSTP, &before, nullptr);
  signalChildren(/*stop=*/false);
}

void onStop(int) {
  const int saved = errno;
  suspendWithChildren();
  errno = saved;
}

StartingChild::StartingChild() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kInterrupts) sigaddset(&set, sig);
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGTTOU);  // for the child's tcsetpgrp before exec
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  g_starting.fetch_add(1);
}

StartingChild::~StartingChild() {
  g_starting.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// A thread may still be running a contained command when the process exits;
// what it started must not outlive us either.
void sweepAtExit() { sweepContained(); }

}  // namespace detail

void EndChildrenOnInterrupt() {
  static std::atomic<bool> at_exit{false};
  if (!at_exit.exchange(true)) std::atexit(detail::sweepAtExit);
  struct sigaction xfsz {};
  if (::sigaction(SIGXFSZ, nullptr, &xfsz) == 0 && xfsz.sa_handler == SIG_DFL) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    if (::sigaction(SIGXFSZ, &ign, nullptr) == 0) detail::g_xfsz_ignored.store(true);
  }
  for (int sig : detail::kInterrupts) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = detail::onInterrupt;
    sigemptyset(&sa.sa_mask);
    for (int other : detail::kInterrupts) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, nullptr) == 0) {
      detail::g_interrupts_handled.store(true);
      detail::g_handled.fetch_or(1u << sig);
    }
  }
  struct sigaction tstp {};
  if (::sigaction(SIGTSTP, nullptr, &tstp) == 0 && tstp.sa_handler == SIG_DFL) {
    struct sigaction sa {};
    sa.sa_handler = detail::onStop;
    sigemptyset(&sa.sa_mask);
    for (int other : detail::kInterrupts) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTSTP, &sa, nullptr);
  }
}

void KeepProcessPrivate() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace tarnvik::proc

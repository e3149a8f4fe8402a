// What a contained command leaves behind: while one runs we are a child
// subreaper, so a process of it whose parent dies comes to us instead of to
// init, and its end is followed by a sweep that kills every process of its
// session and every child of ours this layer did not start itself (those came
// to us as their subreaper), until none is left. The sweep reads /proc with
// plain system calls, so the interrupt handler can run it too.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/proc/subprocess.hpp"

namespace tarnvik::proc::detail {
namespace {

// The children this layer started and has not reaped yet; 0 is a free slot.
// One that found no slot is counted instead, and while any such is alive no
// child is taken for a stranger.
constexpr size_t kOwnChildren = 256;
std::atomic<pid_t> g_own[kOwnChildren];
std::atomic<int> g_own_unlisted{0};

// The sessions of the contained commands running now, for the interrupt
// handler and the exit; 0 is a free slot.
constexpr size_t kSessions = 32;
std::atomic<pid_t> g_sessions[kSessions];

// How many Containment objects live; we are a subreaper while it is above 0.
std::mutex g_window_mu;
int g_windows = 0;
std::atomic<int> g_windows_open{0};

static_assert(std::atomic<pid_t>::is_always_lock_free);

bool isOwn(pid_t pid) {
  for (const auto& slot : g_own)
    if (slot.load() == pid) return true;
  return false;
}

// Fields of /proc/<pid>/stat that the sweep needs.
struct ProcStat {
  pid_t ppid = 0, session = 0;
  char state = '?';
};

// The number at text, a sign allowed; text is moved past it.
long parseNumber(const char*& text) {
  long n = 0;
  bool neg = false;
  if (*text == '-') {
    neg = true;
    ++text;
  }
  while (*text >= '0' && *text <= '9') n = n * 10 + (*text++ - '0');
  return neg ? -n : n;
}

// False when the process is gone or its line cannot be read.
bool readStat(int procfd, const char* name, ProcStat& out) {
  char path[64];
  size_t len = 0;
  for (const char* c = name; *c && len < sizeof path - 6; ++c) path[len++] = *c;
  for (const char* c = "/stat"; *c; ++c) path[len++] = *c;
  path[len] = '\0';
  const int fd = ::openat(procfd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The name in parentheses may hold anything, ")" too: the fields follow
  // the last one. "pid (name) state ppid pgrp session ..."
  const char* close = nullptr;
  for (const char* c = buf; *c; ++c)
    if (*c == ')') close = c;
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') return false;
  const char* p = close + 2;
  out.state = *p++;
  if (*p++ != ' ') return false;
  out.ppid = static_cast<pid_t>(parseNumber(p));
  if (*p++ != ' ') return false;
  (void)parseNumber(p);  // process group
  if (*p++ != ' ') return false;
  out.session = static_cast<pid_t>(parseNumber(p));
  return true;
}

bool inSessions(pid_t session, const pid_t* sessions, int count) {
  for (int i = 0; i < count; ++i)
    if (sessions[i] > 0 && sessions[i] == session) return true;
  return false;
}

// One pass over the process table: kills what is alive of the sessions and
// every stranger among our children, and reaps the strangers that have ended.
// True when it found any of them.
bool sweepOnce(const pid_t* sessions, int count) {
  const pid_t self = ::getpid();
  const int procfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procfd < 0) return false;
  const bool strangers = g_own_unlisted.load() == 0;
  bool found = false;
  alignas(dirent64) char buf[8192];
  for (ssize_t n; (n = ::getdents64(procfd, buf, sizeof buf)) > 0;) {
    for (ssize_t off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
      off += entry->d_reclen;
      const char* name = entry->d_name;
      if (*name < '1' || *name > '9') continue;
      const char* digits = name;
      const pid_t pid = static_cast<pid_t>(parseNumber(digits));
      if (*digits != '\0' || pid == self) continue;
      ProcStat st;
      if (!readStat(procfd, name, st)) continue;
      const bool ended = st.state == 'Z' || st.state == 'X';
      const bool stranger = strangers && st.ppid == self && !isOwn(pid);
      if (!ended && (stranger || inSessions(st.session, sessions, count))) {
        ::kill(pid, SIGKILL);
        found = true;
      }
      if (stranger && ended) {
        while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {}
        found = true;
      }
    }
  }
  ::close(procfd);
  return found;
}

}  // namespace

void ownChild(pid_t pid) {
  for (auto& slot : g_own) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) return;
  }
  g_own_unlisted.fetch_add(1);
}

void disownChild(pid_t pid) {
  for (auto& slot : g_own) {
    pid_t have = pid;
    if (slot.compare_exchange_strong(have, 0)) return;
  }
  g_own_unlisted.fetch_sub(1);
}

// Only async-signal-safe calls.
void sweepSessions(const pid_t* sessions, int count) {
  // A child between fork and ownChild would pass for a stranger.
  timespec nap{0, 1000000};
  for (int i = 0; i < 2000 && startingChildren() > 0; ++i) ::nanosleep(&nap, nullptr);
  // Each pass kills what it finds; what those leave comes to us once they
  // have died, for the next. Bounded, for a process that cannot die (stuck
  // in the kernel) or one that forks without end.
  for (int pass = 0; pass < 500 && sweepOnce(sessions, count); ++pass) ::nanosleep(&nap, nullptr);
}

void sweepContained() {
  if (g_windows_open.load() == 0) return;
  pid_t sessions[kSessions];
  int count = 0;
  for (const auto& slot : g_sessions) {
    const pid_t sid = slot.load();
    if (sid <= 0) continue;
    ::kill(-sid, SIGKILL);
    sessions[count++] = sid;
  }
  sweepSessions(sessions, count);
}

Containment::Containment() {
  std::lock_guard lock(g_window_mu);
  if (g_windows++ == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  g_windows_open.store(g_windows);
}

Containment::~Containment() {
  if (slot_ >= 0) g_sessions[slot_].store(0);
  std::lock_guard lock(g_window_mu);
  if (--g_windows == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  g_windows_open.store(g_windows);
}

void Containment::Session(pid_t sid) {
  sid_ = sid;
  for (size_t i = 0; i < kSessions; ++i) {
    pid_t free = 0;
    if (g_sessions[i].compare_exchange_strong(free, sid)) {
      slot_ = static_cast<int>(i);
      return;
    }
  }
}

void Containment::Sweep() {
  if (sid_ <= 0) return;
  ::kill(-sid_, SIGKILL);
  sweepSessions(&sid_, 1);
}

}  // namespace tarnvik::proc::detail

// A model's command in a box the kernel keeps: the box's init is pid 1 of a
// pid namespace of its own and the command its child, so when the command
// ends, or the init is killed (a deadline, an interrupt, our own death),
// the kernel ends everything in it; its mount namespace has a /proc of its
// own (none of our processes to read) and a /dev of its own (the few
// harmless devices, an empty /dev/pts: a new instance, so no terminal of
// the user's, though the command may open ptys of its own, and a fresh
// /dev/shm); every socket file of the user's session (each one the kernel
// lists when the box is made, and the folders where agents, displays and
// multiplexers keep theirs) is covered, and so is ~/.tarnvik. Where the
// kernel has Landlock's scoping, the box reaches no abstract socket and
// signals nothing made outside it. Not as root it is in a user namespace
// too, where it is the user and nothing more. A process budget holds for
// the whole box: its own pids cgroup, else RLIMIT_NPROC, which in the box's
// user namespace counts only the box's processes.
//
// Where the kernel refuses that (user namespaces off), a contained command
// runs as before: while one runs we are a child subreaper, so a process of
// it whose parent dies comes to us instead of to init, and its end is
// followed by a sweep that kills every process of its session and every
// child of ours this layer did not start itself (those came to us as their
// subreaper), until none is left. The sweep reads /proc with plain system
// calls, so the interrupt handler can run it too.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <linux/capability.h>
#include <linux/close_range.h>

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

// --- the box ---

namespace {

std::mutex g_refusal_mu;
std::string g_refusal;
std::atomic<bool> g_refused{false};

// How the fresh image of a box's init knows itself, and where it finds the
// report pipe.
constexpr const char* kBoxInitMode = "\x01box-init";
constexpr int kInitReportFd = 3;

// Our own program, opened before any box is made (a box may hide the
// directory it lives in), for the fresh image of each box's init.
std::atomic<int> g_exe_fd{-1};

// The steps of a box that can fail in its init; a hidden path is
// kStepHide + its index among the covered files, then the directories.
enum BoxStep : int {
  kStepUserMap = 1,
  kStepPrivate,
  kStepProc,
  kStepPts,
  kStepDev,
  kStepShm,
  kStepScope,
  kStepBudget,
  kStepHide = 100
};

// The box's /dev, as a program expects one and nothing more: no console,
// virtual terminal, kernel log or disk of the host's.
constexpr const char* kBoxDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};
constexpr const char* kBoxDeviceNodes[] = {"/dev/null",   "/dev/zero",    "/dev/full",
                                           "/dev/random", "/dev/urandom", "/dev/tty"};
static_assert(std::size(kBoxDevices) == std::size(kBoxDeviceNodes));
constexpr const char* kBoxDevLinks[][2] = {{"pts/ptmx", "/dev/ptmx"},
                                           {"/proc/self/fd", "/dev/fd"},
                                           {"/proc/self/fd/0", "/dev/stdin"},
                                           {"/proc/self/fd/1", "/dev/stdout"},
                                           {"/proc/self/fd/2", "/dev/stderr"}};

constexpr long kDefaultBoxProcesses = 4096;

// Capabilities root's boxed command does without: those that would undo the
// mounts or step past them (umount, setns, TIOCSTI on another terminal),
// read the init's descriptors, make a terminal's device node, or open a
// hidden file by its handle.
constexpr int kDroppedAsRoot[] = {CAP_SYS_ADMIN, CAP_SYS_PTRACE, CAP_MKNOD, CAP_DAC_READ_SEARCH};

bool beneath(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

void addDir(std::vector<std::string>& out, const std::filesystem::path& dir, const std::string& work) {
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return;
  const std::string real = std::filesystem::canonical(dir, ec).string();
  if (ec || real.empty() || real == "/") return;
  // Never the command's own directory, nor one above it.
  if (beneath(work, real)) return;
  for (const std::string& have : out)
    if (beneath(real, have)) return;
  out.push_back(real);
}

// Each entry of a directory whose name starts with prefix.
std::vector<std::filesystem::path> entriesNamed(const std::string& base, std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  if (base.empty()) return out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(base, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  }
  return out;
}

// A socket file of the user's session, covered unless the command's own
// directory holds it or a hidden directory does already.
void addSocket(BoxPlan& plan, std::set<std::string>& seen, const std::string& path, const std::string& work) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  std::error_code ec;
  const std::string real = std::filesystem::canonical(path, ec).string();
  if (ec || real.empty() || (!work.empty() && beneath(real, work)) || !seen.insert(real).second) return;
  for (const std::string& dir : plan.hide)
    if (beneath(real, dir)) return;
  plan.cover.push_back(real);
}

std::string readWhole(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Landlock's scoping (ABI 6): no abstract unix socket and no signal beyond
// the domain. The one ruleset serves every box; -1 where the kernel has none.
struct ScopedRulesetAttr {
  uint64_t handled_access_fs = 0, handled_access_net = 0, scoped = 0;
};
constexpr uint64_t kScopeAbstractUnixSocket = 1u << 0, kScopeSignal = 1u << 1;
constexpr uint32_t kCreateRulesetVersion = 1u << 0;

int scopeRuleset() {
  static const int fd = [] {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    if (abi < 6) return -1;
    ScopedRulesetAttr attr;
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    return static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));  // close-on-exec
  }();
  return fd;
}

long boxProcesses() {
  const char* text = std::getenv("TARNVIK_BOX_PROCESSES");
  if (text == nullptr || *text == '\0') return kDefaultBoxProcesses;
  long n = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9' || n > 100000000) return kDefaultBoxProcesses;
    n = n * 10 + (*c - '0');
  }
  return n > 0 ? n : kDefaultBoxProcesses;
}

// Where our pids cgroup is, when the kernel lets us make cgroups below it:
// the directory, and the mount of its hierarchy (which the box hides, so
// nothing in it can leave its cgroup for ours).
struct PidsCgroup {
  std::string own, mount;
};

PidsCgroup findPidsCgroup() {
  struct Mount {
    std::string root, point;
  };
  std::optional<Mount> v1, v2;
  std::istringstream mounts(readWhole("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // "id parent dev root point options [optional...] - type source super"
    const size_t dash = static_cast<size_t>(std::find(f.begin(), f.end(), "-") - f.begin());
    if (f.size() < 5 || dash + 3 >= f.size() || f[4].find('\\') != std::string::npos) continue;
    const std::string& type = f[dash + 1];
    const std::string options = "," + f[dash + 3] + ",";
    if (type == "cgroup2" && !v2) v2 = Mount{f[3], f[4]};
    if (type == "cgroup" && options.find(",pids,") != std::string::npos && !v1) v1 = Mount{f[3], f[4]};
  }
  auto under = [](const Mount& m, const std::string& path) -> std::string {
    if (m.root == "/") return m.point + (path == "/" ? "" : path);
    if (!beneath(path, m.root)) return "";
    return m.point + path.substr(m.root.size());
  };
  std::istringstream groups(readWhole("/proc/self/cgroup"));
  PidsCgroup found;
  for (std::string line; std::getline(groups, line);) {
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
    const std::string path = line.substr(b + 1);
    if (line.starts_with("0::") && v2) {
      const std::string own = under(*v2, path);
      if (own.empty()) continue;
      // Only a cgroup that hands the pids controller down gives it to one
      // made below it.
      std::istringstream handed(readWhole((own + "/cgroup.subtree_control").c_str()));
      for (std::string c; handed >> c;)
        if (c == "pids") return PidsCgroup{own, v2->point};
    } else if (controllers.find(",pids,") != std::string::npos && v1 && found.own.empty()) {
      const std::string own = under(*v1, path);
      if (!own.empty()) found = PidsCgroup{own, v1->point};
    }
  }
  return found;
}

// A pids cgroup of the box's own below ours, named as no cgroup of anyone
// else's is; false where the kernel or its owner lets us make none.
bool makeBoxCgroup(BoxPlan& plan) {
  static const PidsCgroup parent = findPidsCgroup();
  static std::atomic<unsigned> boxes{0};
  if (parent.own.empty()) return false;
  const std::string dir =
      parent.own + "/tarnvik-box." + std::to_string(::getpid()) + "." + std::to_string(boxes.fetch_add(1));
  if (::mkdir(dir.c_str(), 0755) != 0) return false;
  const std::string max = std::to_string(plan.processes);
  const int limit = ::open((dir + "/pids.max").c_str(), O_WRONLY | O_CLOEXEC);
  const bool set = limit >= 0 && ::write(limit, max.data(), max.size()) == static_cast<ssize_t>(max.size());
  if (limit >= 0) ::close(limit);
  const int procs = set ? ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC) : -1;
  if (procs < 0) {
    ::rmdir(dir.c_str());
    return false;
  }
  plan.cgroup = dir;
  plan.cgroup_procs = procs;
  plan.cgroup_cleanup = std::make_shared<InterruptCleanup>(dir);
  plan.hide.push_back(parent.mount);
  return true;
}

// Said once, like the refusal: what this kernel or this user leaves out of
// the box.
void warnPartialBox(const std::vector<std::string>& missing) {
  static std::once_flag once;
  if (missing.empty()) return;
  std::call_once(once, [&] {
    std::string line = "⚠️  model commands run with less isolation:";
    for (size_t i = 0; i < missing.size(); ++i) line += (i == 0 ? " " : "; ") + missing[i];
    line += "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  });
}

// Only async-signal-safe calls from here on: these run in the box's init.

[[noreturn]] void boxFailed(int report_fd, int step) {
  int msg[3] = {kStageBox, errno, step};
  ssize_t ignored = ::write(report_fd, msg, sizeof msg);
  (void)ignored;
  ::_exit(127);
}

bool writeProcFile(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t len = std::strlen(text);
  const bool ok = ::write(fd, text, len) == static_cast<ssize_t>(len);
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

// A stop or continue from us (sent from outside the box, so si_pid is 0)
// goes to everything in the box; from inside, none.
void onBoxSignal(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_pid != 0) return;
  const int saved = errno;
  ::kill(-1, sig == SIGTSTP ? SIGSTOP : SIGCONT);
  errno = saved;
}

void dropRootCapabilities() {
  for (int cap : kDroppedAsRoot) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  for (int cap : kDroppedAsRoot) data[cap / 32].inheritable &= ~(1u << (cap % 32));
  ::syscall(SYS_capset, &header, data);
}

}  // namespace

bool sessionVariable(std::string_view name) {
  for (std::string_view v : {"TMUX", "TMUX_PANE", "STY", "SSH_AUTH_SOCK", "SSH_AGENT_PID", "GPG_AGENT_INFO",
                             "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"})
    if (name == v) return true;
  return false;
}

std::vector<std::string> unixSocketPaths(std::string_view table) {
  std::vector<std::string> out;
  while (!table.empty()) {
    const size_t end = std::min(table.find('\n'), table.size());
    const std::string_view line = table.substr(0, end);
    table.remove_prefix(std::min(end + 1, table.size()));
    // "Num: RefCount Protocol Flags Type St Inode", then " <path>" when the
    // socket has a name: the path runs to the end of the line, spaces and
    // all, and an abstract name starts with "@".
    size_t pos = 0;
    bool whole = true;
    for (int field = 0; field < 7 && whole; ++field) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      const size_t start = pos;
      while (pos < line.size() && line[pos] != ' ') ++pos;
      whole = pos > start;
    }
    if (!whole || pos + 1 >= line.size() || line[pos + 1] != '/') continue;
    out.emplace_back(line.substr(pos + 1));
  }
  return out;
}

BoxPlan planBox(const Command& cmd) {
  BoxPlan plan;
  plan.user_ns = ::geteuid() != 0;
  plan.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
  plan.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
  std::error_code ec;
  const std::string work = std::filesystem::weakly_canonical(
                               cmd.dir.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(cmd.dir), ec)
                               .string();
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  std::vector<std::string> missing;
  plan.processes = boxProcesses();
  // RLIMIT_NPROC never binds root (the kernel exempts its user whatever it
  // holds), so root's budget is a cgroup or none.
  if (!makeBoxCgroup(plan) && !plan.user_ns) {
    plan.processes = 0;
    missing.push_back("no pids cgroup of root's own to keep the process budget");
  }
  const std::string home = env("HOME");
  if (!home.empty()) addDir(plan.hide, std::filesystem::path(home) / ".tarnvik", work);
  // Where agents, displays and multiplexers keep their sockets.
  addDir(plan.hide, env("XDG_RUNTIME_DIR"), work);
  addDir(plan.hide, "/tmp/.X11-unix", work);
  for (const auto& dir : entriesNamed("/tmp", "ssh-")) addDir(plan.hide, dir, work);
  for (const std::string& base : {env("TMUX_TMPDIR"), std::string("/tmp"), env("XDG_RUNTIME_DIR")})
    for (const auto& dir : entriesNamed(base, "tmux-")) addDir(plan.hide, dir, work);
  for (const std::string& screen :
       {env("SCREENDIR"), env("XDG_RUNTIME_DIR").empty() ? std::string() : env("XDG_RUNTIME_DIR") + "/screen",
        std::string("/run/screen"), std::string("/var/run/screen"), std::string("/tmp/screens"),
        std::string("/tmp/uscreens")}) {
    addDir(plan.hide, screen, work);
  }
  std::set<std::string> seen;
  // The multiplexer we run in may keep its socket anywhere (tmux -S); so may
  // any server of the user's: every socket file the kernel knows of now.
  // The one we run in is covered even in the command's own directory.
  if (const std::string tmux = env("TMUX"); !tmux.empty()) addSocket(plan, seen, tmux.substr(0, tmux.find(',')), "");
  for (const std::string& socket : unixSocketPaths(readWhole("/proc/net/unix"))) addSocket(plan, seen, socket, work);
  for (const std::string& gnupg : {home.empty() ? std::string() : home + "/.gnupg", env("GNUPGHOME")})
    for (const auto& socket : entriesNamed(gnupg, "S.")) addSocket(plan, seen, socket.string(), work);
  plan.scope = scopeRuleset();
  if (plan.scope < 0)
    missing.push_back(
        "the kernel has no Landlock scoping, so abstract unix sockets (X11, D-Bus) and signals "
        "outside the box stay reachable");
  warnPartialBox(missing);
  return plan;
}

void releaseBox(BoxPlan& plan) {
  if (plan.cgroup_procs >= 0) ::close(plan.cgroup_procs);
  plan.cgroup_procs = -1;
  if (plan.cgroup.empty()) return;
  // Its last process may still be on its way out of it.
  for (int i = 0; i < 200 && ::rmdir(plan.cgroup.c_str()) != 0 && errno == EBUSY; ++i) {
    timespec nap{0, 1000000};
    ::nanosleep(&nap, nullptr);
  }
  plan.cgroup.clear();
  plan.cgroup_cleanup.reset();
}

std::string boxRefusal() {
  if (!g_refused.load()) return "";
  std::lock_guard lock(g_refusal_mu);
  return g_refusal;
}

void refuseBox(const std::string& reason) {
  {
    std::lock_guard lock(g_refusal_mu);
    if (g_refused.load()) return;
    g_refusal = reason.empty() ? "the kernel refused" : reason;
    g_refused.store(true);
  }
  const std::string line = "⚠️  model commands run without isolation: " + reason + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void allowBoxAgain() {
  std::lock_guard lock(g_refusal_mu);
  g_refusal.clear();
  g_refused.store(false);
}

std::string boxStepText(int step, const BoxPlan& plan) {
  switch (step) {
    case kStepUserMap: return "mapping the user into its namespace";
    case kStepPrivate: return "making the mounts private";
    case kStepProc: return "mounting /proc";
    case kStepPts: return "mounting /dev/pts";
    case kStepDev: return "making /dev";
    case kStepShm: return "mounting /dev/shm";
    case kStepScope: return "scoping the box with Landlock";
    case kStepBudget: return "setting the process budget";
    default: break;
  }
  const size_t i = static_cast<size_t>(step - kStepHide);
  if (step >= kStepHide && i < plan.cover.size()) return "covering " + plan.cover[i];
  if (step >= kStepHide && i - plan.cover.size() < plan.hide.size())
    return "hiding " + plan.hide[i - plan.cover.size()];
  return "making the box";
}

// The box's init and the command's namespaces in one: pid 1 of a new pid
// namespace, in a new mount namespace, and not as root in a new user
// namespace owning both. Like fork, but without its handlers in the child,
// which only makes system calls.
pid_t Subprocess::cloneBox() {
  unsigned long flags = CLONE_NEWPID | CLONE_NEWNS | SIGCHLD;
  if (box_.user_ns) flags |= CLONE_NEWUSER;
  return static_cast<pid_t>(::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr));
}

// The box's /dev: a tmpfs holding the host's harmless devices (bound from
// a descriptor of its /dev opened here, in the box's mount namespace, before
// the tmpfs covers it), a devpts instance of its own, a fresh /dev/shm and
// the usual links.
void Subprocess::makeDev() {
  const int host = ::open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (host < 0) boxFailed(report_w_, kStepDev);
  // "/proc/self/fd/<host>/", then each device's name.
  char path[64] = "/proc/self/fd/";
  size_t len = std::strlen(path);
  char digits[16];
  size_t n = 0;
  for (int v = host; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  while (n > 0) path[len++] = digits[--n];
  path[len++] = '/';
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=64k") != 0)
    boxFailed(report_w_, kStepDev);
  for (size_t i = 0; i < std::size(kBoxDevices); ++i) {
    const int node = ::open(kBoxDeviceNodes[i], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (node < 0) boxFailed(report_w_, kStepDev);
    ::close(node);
    size_t end = len;
    for (const char* c = kBoxDevices[i]; *c && end + 1 < sizeof path; ++c) path[end++] = *c;
    path[end] = '\0';
    if (::mount(path, kBoxDeviceNodes[i], nullptr, MS_BIND, nullptr) != 0) boxFailed(report_w_, kStepDev);
  }
  ::close(host);
  if (::mkdir("/dev/pts", 0755) != 0) boxFailed(report_w_, kStepPts);
  if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0 &&
      ::mount("tmpfs", "/dev/pts", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=16k") != 0)
    boxFailed(report_w_, kStepPts);
  if (::mkdir("/dev/shm", 01777) != 0 || ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    boxFailed(report_w_, kStepShm);
  for (const auto& link : kBoxDevLinks)
    if (::symlink(link[0], link[1]) != 0) boxFailed(report_w_, kStepDev);
  // Nothing more is made in it: a command's "> /dev/console" fails as it
  // would where there is none, and makes no file.
  if (::mount(nullptr, "/dev", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
      0)
    boxFailed(report_w_, kStepDev);
}

void Subprocess::boxInit() {
  // Killed with us: an init ends its whole namespace.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Already gone before that: no reader of the report pipe any more.
  pollfd parent{report_w_, POLLOUT, 0};
  if (::poll(&parent, 1, 0) == 1 && (parent.revents & POLLERR)) ::_exit(127);
  // No controlling terminal, so no TIOCSTI and no terminal signals.
  ::setsid();
  // None of our handlers here: an init takes from inside only what it has a
  // handler for, and from us only our stop and continue.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN || old.sa_handler == SIG_DFL) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  if (box_.user_ns) {
    // Our own /proc files are root's while we are not dumpable, and the maps
    // are among them; nothing of the box runs yet.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    if (!writeProcFile("/proc/self/setgroups", "deny") || !writeProcFile("/proc/self/uid_map", box_.uid_map.c_str()) ||
        !writeProcFile("/proc/self/gid_map", box_.gid_map.c_str()))
      boxFailed(report_w_, kStepUserMap);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
  // Into the budget before anything of the box runs.
  if (box_.cgroup_procs >= 0) {
    if (::write(box_.cgroup_procs, "0", 1) != 1) boxFailed(report_w_, kStepBudget);
    ::close(box_.cgroup_procs);
  } else if (box_.processes > 0) {
    rlimit have{};
    ::getrlimit(RLIMIT_NPROC, &have);
    const rlim_t budget = static_cast<rlim_t>(box_.processes);
    const rlimit limit{std::min(budget, have.rlim_max), std::min(budget, have.rlim_max)};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) boxFailed(report_w_, kStepBudget);
  }
  // Nothing mounted here reaches the user's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) boxFailed(report_w_, kStepPrivate);
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) boxFailed(report_w_, kStepProc);
  makeDev();
  int step = kStepHide;
  for (const std::string& file : box_.cover) {
    if (::mount("/dev/null", file.c_str(), nullptr, MS_BIND, nullptr) != 0 && errno != ENOENT)
      boxFailed(report_w_, step);
    ++step;
  }
  for (const std::string& dir : box_.hide) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700,size=4m") != 0 && errno != ENOENT)
      boxFailed(report_w_, step);
    ++step;
  }
  if (box_.scope >= 0 && ::syscall(SYS_landlock_restrict_self, box_.scope, 0U) != 0) boxFailed(report_w_, kStepScope);
  // Root's command does without the capabilities that would undo the box;
  // dropped from the bounding set here, they are gone for the init's fresh
  // image and all it starts.
  if (!box_.user_ns) dropRootCapabilities();
  prepareExec(/*contained=*/true);
  // The init runs as a fresh image of our program: this process is a copy
  // of ours, holding our environment (every backend's key) and our heap,
  // which a command able to read pid 1 (root's, say) would find. It gets
  // the command's standard descriptors, the report pipe as descriptor 3,
  // the command's environment and nothing else.
  int exe = g_exe_fd.load();
  if (exe >= 0) {
    if (exe == kInitReportFd) exe = ::fcntl(exe, F_DUPFD_CLOEXEC, kInitReportFd + 1);
    if (report_w_ == kInitReportFd) ::fcntl(report_w_, F_SETFD, 0);
    else ::dup2(report_w_, kInitReportFd);
    ::syscall(SYS_execveat, exe, "", init_argv_.data(), envp_.data(), AT_EMPTY_PATH);
    // No image to start (gone, or not ours to run): this copy is the init,
    // kept from the command by being non-dumpable.
    report_w_ = kInitReportFd;
  }
  runBoxInit(report_w_, cmd_.dir.c_str(), program_.c_str(), argv_.data(), envp_.data());
}

// The box's init proper, in the fresh image (or, failing that, in the copy
// of ours): relays our stop and continue, starts the command, says it has
// started (or why not), then reaps what is left until the command ends.
// Async-signal-safe.
[[noreturn]] void runBoxInit(int report, const char* dir, const char* program, char* const* argv, char* const* envp) {
  // Our stop and continue (signals.cpp) reach all inside.
  struct sigaction relay {};
  relay.sa_sigaction = onBoxSignal;
  relay.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&relay.sa_mask);
  ::sigaction(SIGTSTP, &relay, nullptr);
  ::sigaction(SIGCONT, &relay, nullptr);

  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) boxFailed(report, 0);
  const pid_t command = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (command < 0) boxFailed(report, 0);
  if (command == 0) {
    ::setsid();  // the command leads its own session, as it would unboxed
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGTSTP, &dfl, nullptr);
    ::sigaction(SIGCONT, &dfl, nullptr);
    // Nothing of the init's but the standard descriptors.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    int fail[3] = {0, 0, 0};
    if (dir != nullptr && *dir != '\0' && ::chdir(dir) != 0) {
      fail[0] = kStageChdir;
      fail[1] = errno;
    } else {
      ::execve(program, argv, envp);
      fail[0] = kStageExec;
      fail[1] = errno;
    }
    ssize_t ignored = ::write(started[1], fail, sizeof fail);
    (void)ignored;
    ::_exit(127);
  }
  ::close(started[1]);
  int msg[3] = {0, 0, 0};
  ssize_t got;
  do got = ::read(started[0], msg, sizeof msg);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof msg)) {
    ssize_t ignored = ::write(report, msg, sizeof msg);
    (void)ignored;
    while (::waitpid(command, nullptr, 0) < 0 && errno == EINTR) {}
    ::_exit(127);
  }
  msg[0] = kStageStarted;
  msg[1] = 0;
  if (::write(report, msg, sizeof msg) < 0) ::_exit(127);
  // Nothing of ours stays open here but the way to report the end.
  if (report > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(report - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0U, 0U);
  ::fcntl(report, F_SETFL, O_NONBLOCK);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The reaper of the box: orphans come here; the command's end ends it.
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid == command) {
      msg[0] = kStageStatus;
      msg[1] = status;
      ssize_t ignored = ::write(report, msg, sizeof msg);
      (void)ignored;
      ::_exit(0);
    }
    if (pid < 0) ::_exit(127);
  }
}

std::vector<std::string> boxInitArgs(const std::string& dir, const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> out = {"tarnvik-box", kBoxInitMode, dir, program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

void openOwnImage() {
  static std::once_flag once;
  std::call_once(once, [] { g_exe_fd.store(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)); });
}

namespace {

// The fresh image of the box's init starts here, before main and before
// the static objects of every other file: it is not the program the user
// ran, and must not act as one. argv: the program's name, the mode, the
// command's directory, its program, then its argument vector.
__attribute__((constructor(101), used)) void serveBoxInit(int argc, char** argv, char** envp) {
  if (argc < 5 || argv == nullptr || argv[1] == nullptr || std::strcmp(argv[1], kBoxInitMode) != 0) return;
  // The exec made us dumpable again; the command has not started yet.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd parent{kInitReportFd, POLLOUT, 0};
  if (::poll(&parent, 1, 0) == 1 && (parent.revents & (POLLERR | POLLNVAL))) ::_exit(127);
  runBoxInit(kInitReportFd, argv[2], argv[3], argv + 4, envp);
}

}  // namespace

}  // namespace tarnvik::proc::detail

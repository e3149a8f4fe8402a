#include "internal/files/root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <linux/openat2.h>

#include "internal/base/context.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/atomic.hpp"
#include "internal/files/gitconfig.hpp"
#include "internal/files/splitpath.hpp"
#include "internal/files/walk.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::files {

const Error& OutsideRoot() {
  static const Error e("outside the project", ErrorCode::kPermission);
  return e;
}
const Error& InsideGit() {
  static const Error e("inside .git", ErrorCode::kPermission);
  return e;
}
const Error& NotRegular() {
  static const Error e("not a regular file", ErrorCode::kInvalid);
  return e;
}
const Error& NotDirectory() {
  static const Error e("not a directory", ErrorCode::kInvalid);
  return e;
}
const Error& ReadOnly() {
  static const Error e("read-only", ErrorCode::kPermission);
  return e;
}
const Error& InsideHooks() {
  static const Error e("beneath git's hooks directory", ErrorCode::kPermission);
  return e;
}

namespace {

constexpr int kMaxLinks = 40;
std::atomic<bool> g_walk_only{false};

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool holdsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool hasGitComponent(std::string_view path) {
  for (const std::string& c : PathParts(path))
    if (c == ".git") return true;
  return false;
}

// The names the walk takes one at a time. A path that ends in "/" names a
// directory, as it does for the kernel: a file there is ENOTDIR and a link
// there is followed, so the walk ends on ".".
std::vector<std::string> walkParts(std::string_view path) {
  std::vector<std::string> parts = PathParts(path);
  if (parts.empty() || path.ends_with('/')) parts.push_back(".");
  return parts;
}

Result<std::string> readLinkAt(int dirfd, const char* name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dirfd, name, target.data(), target.size());
  if (n < 0) return Fail(ErrnoError("readlink", errno));
  target.resize(static_cast<size_t>(n));
  return target;
}

// openat beneath dirfd in the manner of RESOLVE_BENEATH, for kernels without
// openat2: one component at a time with O_NOFOLLOW, a link's target spliced
// into the walk (an absolute one refused), ".." taken back along the
// descriptors already opened and never above the first.
int walkBeneath(int dirfd, std::string_view path, int flags, mode_t mode) {
  std::vector<Fd> dirs;
  dirs.emplace_back(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (dirs.back().get() < 0) return -1;
  std::vector<std::string> todo = walkParts(path);
  std::reverse(todo.begin(), todo.end());
  int links = 0;
  const bool follow = (flags & O_NOFOLLOW) == 0;
  while (!todo.empty()) {
    std::string comp = std::move(todo.back());
    todo.pop_back();
    const int cur = dirs.back().get();
    if (comp == "..") {
      if (dirs.size() == 1) {
        errno = EXDEV;
        return -1;
      }
      dirs.pop_back();
      if (todo.empty()) todo.push_back(".");
      continue;
    }
    const bool last = todo.empty();
    if (comp == "." && !last) continue;
    Fd entry(::openat(cur, comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) return -1;
    struct stat st;
    if (::fstat(entry.get(), &st) != 0) return -1;
    const bool isLink = S_ISLNK(st.st_mode);
    if (last && (!isLink || !follow)) {
      if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
      if ((flags & O_PATH) != 0) return ::fcntl(entry.get(), F_DUPFD_CLOEXEC, 0);
      // Reopened by name with O_NOFOLLOW: a link swapped in meanwhile fails
      // the open rather than being followed.
      return ::openat(cur, comp.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    if (!isLink) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
      dirs.push_back(std::move(entry));
      continue;
    }
    if (++links > kMaxLinks) {
      errno = ELOOP;
      return -1;
    }
    // The link as opened, not as its name leads now.
    auto target = readLinkAt(entry.get(), "");
    if (!target) {
      errno = EIO;
      return -1;
    }
    if (target->empty() || target->starts_with('/')) {
      errno = EXDEV;
      return -1;
    }
    std::vector<std::string> parts = walkParts(*target);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
  }
  return -1;
}

// Opens path beneath dirfd: the kernel resolves it with RESOLVE_BENEATH, or
// the component walk does where the kernel has no openat2.
int openBeneath(int dirfd, std::string_view path, int flags, mode_t mode = 0) {
  // What the kernel refuses before it resolves anything, the walk refuses
  // too, so both agree on every path: one from the top of the file system,
  // one that does not fit in PATH_MAX with its NUL, and one that a NUL
  // would cut short.
  if (path.starts_with('/')) {
    errno = EXDEV;
    return -1;
  }
  if (path.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  const std::string p = path.empty() ? std::string(".") : std::string(path);
  static std::atomic<bool> noOpenat2{false};
  if (!g_walk_only.load() && !noOpenat2.load()) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dirfd, p.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    // Unknown to the kernel, or refused by a seccomp filter.
    if (errno == ENOSYS) noOpenat2.store(true);
    else if (::syscall(SYS_openat2, dirfd, ".", &how, sizeof how) < 0 && errno == EPERM) noOpenat2.store(true);
  }
  return walkBeneath(dirfd, p, flags, mode);
}

Error lookupError(std::string_view what, int err) {
  if (err == EXDEV) return OutsideRoot();
  return ErrnoError(what, err);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool isGitDir(const std::vector<std::pair<dev_t, ino_t>>& dirs, const struct stat& st) {
  return std::ranges::any_of(dirs, [&](const auto& d) { return d.first == st.st_dev && d.second == st.st_ino; });
}

// The first line of a small file git keeps (a .git file, commondir), with
// the white space git strips from its end; empty when there is none.
std::string gitFileText(const std::string& path) {
  auto text = ReadRegularFile(path, 4096);
  if (!text) return {};
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && std::string_view(" \t\r").find(line.back()) != std::string_view::npos) line.pop_back();
  return line;
}

// git's test of what a HEAD file holds (validate_headref): "ref:", any
// white space, then "refs/"; or an object name, as many hex digits as its
// default hash has, whatever follows them.
bool validHeadText(std::string_view head) {
  if (head.starts_with("ref:")) {
    std::string_view ref = head.substr(4);
    while (!ref.empty() && std::string_view(" \t\n\r").find(ref.front()) != std::string_view::npos)
      ref.remove_prefix(1);
    if (ref.starts_with("refs/")) return true;
  }
  constexpr size_t kHexDigits = 40;
  return head.size() >= kHexDigits && std::all_of(head.begin(), head.begin() + kHexDigits, [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// git's test of a HEAD: a link whose text starts "refs/", whether or not it
// leads anywhere, or anything else that opens and holds a valid HEAD's text
// in its first bytes.
bool validHeadAt(int dirfd) {
  struct stat st;
  if (::fstatat(dirfd, "HEAD", &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  char buf[256];
  if (S_ISLNK(st.st_mode)) {
    const ssize_t n = ::readlinkat(dirfd, "HEAD", buf, sizeof buf - 1);
    return n >= 5 && std::string_view(buf, static_cast<size_t>(n)).starts_with("refs/");
  }
  // Without blocking: a FIFO's plain open waits for a writer.
  const int fd = ::openat(dirfd, "HEAD", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  size_t len = 0;
  while (len < sizeof buf - 1) {
    const ssize_t n = ::read(fd, buf + len, sizeof buf - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  return validHeadText(std::string_view(buf, len));
}

// git's test of a directory that is a repository (is_git_directory): a
// valid HEAD, and objects/ and refs/ in its common directory (the one its
// commondir file names, else itself) that can be entered. The objects
// directory may be given by GIT_OBJECT_DIRECTORY instead.
bool gitDirAt(int dirfd) {
  if (!validHeadAt(dirfd)) return false;
  std::string common = ".";
  {
    const int fd = ::openat(dirfd, "commondir", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      char buf[PATH_MAX];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      std::string line(buf, n > 0 ? static_cast<size_t>(n) : 0);
      line = line.substr(0, line.find('\n'));
      while (!line.empty() && std::string_view(" \t\r").find(line.back()) != std::string_view::npos) line.pop_back();
      if (!line.empty()) common = line;
    }
  }
  if (const char* objects = std::getenv("GIT_OBJECT_DIRECTORY"); objects != nullptr && *objects != '\0') {
    if (::access(objects, X_OK) != 0) return false;
  } else if (::faccessat(dirfd, (common + "/objects").c_str(), X_OK, 0) != 0) {
    return false;
  }
  return ::faccessat(dirfd, (common + "/refs").c_str(), X_OK, 0) == 0;
}

// Whether making name in dirfd (a directory, or a file with data) would
// make a repository of the directory, one piece at a time: its HEAD beside
// objects/ and refs/, either of those beside a HEAD, or its commondir.
Error completesGitDir(int dirfd, const std::string& name, std::optional<std::string_view> data = std::nullopt) {
  const bool completes =
      data ? (name == "HEAD" && validHeadText(data->substr(0, 255)) && ::faccessat(dirfd, "objects", X_OK, 0) == 0 &&
              ::faccessat(dirfd, "refs", X_OK, 0) == 0) ||
                 (name == "commondir" && validHeadAt(dirfd))
           : (name == "objects" || name == "refs") && validHeadAt(dirfd);
  return completes ? InsideGit() : Error();
}

bool isBareRepository(const std::string& d) {
  const int fd = ::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool is = gitDirAt(fd);
  ::close(fd);
  return is;
}

std::string absoluteFrom(const std::string& base, const std::string& path) {
  return Clean(path.starts_with('/') ? path : Join(base, path));
}

// The directories git keeps the repository of the work tree at dir in, by
// the rules git finds them with: GIT_DIR and GIT_COMMON_DIR when set (from
// the working directory), and the nearest .git from dir upward, a directory
// or a "gitdir: " file, or a directory that is a bare repository itself;
// each git directory's commondir file names its common directory. Read
// rather than asked of git: this runs at the start of every command that
// touches the project, and a few stats cost nothing next to a child.
std::vector<std::string> repositoryDirs(const std::string& dir, const std::string& cwd, std::string* top) {
  std::vector<std::string> found;
  auto add = [&](const std::string& gitDir) {
    found.push_back(gitDir);
    if (const std::string common = gitFileText(Join(gitDir, "commondir")); !common.empty())
      found.push_back(absoluteFrom(gitDir, common));
  };
  for (const char* name : {"GIT_DIR", "GIT_COMMON_DIR"})
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') add(absoluteFrom(cwd, v));
  if (!found.empty()) {
    const char* tree = std::getenv("GIT_WORK_TREE");
    *top = tree != nullptr && *tree != '\0' ? absoluteFrom(cwd, tree) : cwd;
  }
  for (std::string d = dir;;) {
    const std::string dotGit = Join(d, ".git");
    struct stat st;
    if (::stat(dotGit.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        if (top->empty()) *top = d;
        add(dotGit);
        break;
      }
      const std::string line = gitFileText(dotGit);
      if (line.starts_with("gitdir: ")) {
        if (top->empty()) *top = d;
        add(absoluteFrom(d, line.substr(8)));
        break;
      }
    }
    if (isBareRepository(d)) {
      if (top->empty()) *top = d;
      add(d);
      break;
    }
    if (d == "/") break;
    const size_t slash = d.rfind('/');
    if (slash == std::string::npos) break;
    d = slash == 0 ? "/" : d.substr(0, slash);
  }
  return found;
}

}  // namespace

// A file closed to writes, by the directory it lies in (device and inode)
// and its name there.
struct ClosedFile {
  dev_t dev;
  ino_t ino;
  std::string name;
};

// What is guarded below the root beyond the repository's own directories,
// found once per root when a read or write first asks.
struct Root::Guarded {
  std::vector<std::pair<dev_t, ino_t>> dirs;   // git directories kept in the tree
  std::vector<std::string> rels;               // the same below the root, where they lie there
  std::vector<std::pair<dev_t, ino_t>> hooks;  // directories git or a hook manager runs hooks from
  std::vector<std::string> hookDirRels;        // the same below the root, also before they exist
  // Files git reads as configuration, and files a hook runs or reads,
  // each also as its path below the root (for one not made yet).
  std::vector<ClosedFile> configFiles, hookFiles;
  std::vector<std::string> configRels, hookRels;
};

namespace {

bool within(const std::string& path, const std::string& root) {
  if (root == "/") return path.starts_with('/');
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

std::string below(const std::string& path, const std::string& root) {
  if (path == root) return "";
  return root == "/" ? path.substr(1) : path.substr(root.size() + 1);
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

constexpr size_t kMaxScanned = 500000;

void addDir(std::vector<std::pair<dev_t, ino_t>>& to, const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !isGitDir(to, st)) to.emplace_back(st.st_dev, st.st_ino);
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every hook git runs (githooks(5)): a hook manager's layout names its
// scripts after them.
constexpr std::string_view kHookNames[] = {
    "applypatch-msg",     "pre-applypatch",     "post-applypatch",       "pre-commit",       "pre-merge-commit",
    "prepare-commit-msg", "commit-msg",         "post-commit",           "pre-rebase",       "post-checkout",
    "post-merge",         "pre-push",           "pre-receive",           "update",           "proc-receive",
    "post-receive",       "post-update",        "reference-transaction", "push-to-checkout", "pre-auto-gc",
    "post-rewrite",       "sendemail-validate", "fsmonitor-watchman",    "p4-changelist",    "p4-prepare-changelist",
    "p4-post-changelist", "p4-pre-submit",      "post-index-change"};

// The files lefthook reads its configuration from at the top of a work
// tree, and its directories of scripts.
constexpr std::string_view kLefthookConfigs[] = {"lefthook", ".lefthook", "lefthook-local", ".lefthook-local"};
constexpr std::string_view kLefthookKinds[] = {".yml", ".yaml", ".toml", ".json"};

// git nests includes no deeper than this.
constexpr int kMaxIncludeDepth = 10;
// Repositories in the tree whose configuration git is asked for; those
// beyond are read from their files.
constexpr size_t kAskedRepositories = 16;
constexpr size_t kMaxGitOutput = size_t{1} << 20;

// A path from git's configuration as git expands it: "~/" and "~user/"
// from the home directories, a relative one from base.
std::string expandPath(const std::string& value, const std::string& base) {
  std::string path = value;
  if (path == "~" || path.starts_with("~/")) {
    const std::string home = HomeDir();
    if (home.empty()) return {};
    path = home + path.substr(1);
  } else if (path.starts_with('~')) {
    const size_t slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr || pw->pw_dir == nullptr) return {};
    path = std::string(pw->pw_dir) + (slash == std::string::npos ? "" : path.substr(slash));
  }
  if (path.empty()) return {};
  return absoluteFrom(base, path);
}

bool isIncludeKey(std::string_view key) {
  return key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path"));
}

// The configuration files git reads for every repository, wherever they
// are: the system's and the user's.
std::vector<std::string> sharedConfigFiles() {
  std::vector<std::string> out;
  const std::string home = HomeDir();
  if (const char* g = std::getenv("GIT_CONFIG_GLOBAL"); g != nullptr && *g != '\0') {
    out.push_back(expandPath(g, CurrentDir()));
  } else {
    if (!home.empty()) out.push_back(Join(home, ".gitconfig"));
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg == '/') out.push_back(Join(xdg, "git/config"));
    else if (!home.empty()) out.push_back(Join(home, ".config/git/config"));
  }
  const char* sys = std::getenv("GIT_CONFIG_SYSTEM");
  out.push_back(sys != nullptr && *sys != '\0' ? expandPath(sys, CurrentDir()) : std::string("/etc/gitconfig"));
  std::erase(out, std::string());
  return out;
}

// A git run for the guard, bounded: its standard output when it ended well
// and whole. git's ownership check is passed by: only configuration is
// read, nothing of the repository is run, and a repository of another user
// is the one whose hooks matter most.
std::optional<std::string> askGit(const std::string& dir, std::vector<std::string> args, bool ownEnv,
                                  bool partly = false) {
  args.insert(args.begin(), {"git", "-c", "safe.directory=*"});
  proc::Command cmd{.args = std::move(args), .dir = dir};
  cmd.keep_bytes = kMaxGitOutput;
  // A repository found in the tree is asked about itself, not the one the
  // user's environment names.
  if (!ownEnv)
    cmd.drop_env = [](std::string_view name) {
      return name == "GIT_DIR" || name == "GIT_WORK_TREE" || name == "GIT_COMMON_DIR" || name == "GIT_INDEX_FILE" ||
             name == "GIT_OBJECT_DIRECTORY";
    };
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  proc::Outcome run = proc::Run(ctx, cmd);
  if (run.stdout_text.size() >= kMaxGitOutput) return std::nullopt;
  // rev-parse prints what it knows before it fails on --show-toplevel in a
  // bare repository; any other failure is no answer.
  if (!run.ok() && !(partly && run.exit_code == 128)) return std::nullopt;
  return std::move(run.stdout_text);
}

// Whether path lies in one of the git directories: hooks there are closed
// with the directory, as git's own.
bool inGitDirs(const std::string& path, const std::vector<std::string>& dirs) {
  const std::string real = realPath(path);
  return std::ranges::any_of(dirs, [&](const std::string& d) {
    const std::string realDir = realPath(d);
    return within(path, Clean(d)) || (!real.empty() && !realDir.empty() && within(real, realDir));
  });
}

}  // namespace

// A repository in the tree, as the guard looks at it.
struct Root::RepoAt {
  std::string run;                // where git is asked: in the work tree, or the bare directory
  std::string top;                // where its hooks run: the work tree's top, or the git directory
  std::vector<std::string> dirs;  // its git directory and common directory
  bool own = false;               // the root's own, asked with the user's environment
};

void Root::closeFile(Guarded& g, const std::string& abs, bool hook) const {
  if (abs.empty() || !abs.starts_with('/')) return;
  auto& files = hook ? g.hookFiles : g.configFiles;
  auto& rels = hook ? g.hookRels : g.configRels;
  const std::string path = Clean(abs);
  const std::string dir = parentOf(path), name = baseName(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) files.push_back({st.st_dev, st.st_ino, name});
  if (auto rel = Relative(path); rel && !rel->empty()) rels.push_back(*rel);
  if (const std::string real = realPath(dir); !real.empty() && within(real, real_))
    rels.push_back(Clean(Join(below(real, real_), name)));
}

void Root::closeHooksDir(Guarded& g, const std::string& abs) const {
  if (abs.empty() || !abs.starts_with('/')) return;
  const std::string path = Clean(abs);
  addDir(g.hooks, path);
  for (const std::string& spelled : {path, realPath(path)}) {
    if (spelled.empty()) continue;
    for (const std::string* root : {&path_, &real_})
      if (within(spelled, *root)) g.hookDirRels.push_back(below(spelled, *root));
  }
  // husky's layout: git runs .husky/_/<hook>, which runs .husky/<hook>.
  if (baseName(path) == "_" && baseName(parentOf(path)) == ".husky")
    for (std::string_view hook : kHookNames) closeFile(g, Join(parentOf(path), std::string(hook)), true);
}

// What the installed hooks in a hooks directory run: a hook manager's
// hook reads its configuration from the top of the work tree.
void Root::closeManaged(Guarded& g, const std::string& hooksDir, const std::string& top) const {
  bool preCommit = false, lefthook = false;
  std::vector<std::string> configs;
  for (std::string_view hook : kHookNames) {
    auto text = ReadRegularFile(Join(hooksDir, std::string(hook)), 1 << 16);
    if (!text) continue;
    if (text->find("pre-commit") != std::string::npos || text->find("pre_commit") != std::string::npos) {
      preCommit = true;
      // pre-commit's hook names its configuration as --config=<file>.
      for (size_t at = text->find("--config="); at != std::string::npos; at = text->find("--config=", at + 1)) {
        const size_t start = at + 9;
        size_t end = text->find_first_of(" \t\r\n)\"'", start);
        if (end == std::string::npos) end = text->size();
        if (end > start) configs.push_back(text->substr(start, end - start));
      }
    }
    if (text->find("lefthook") != std::string::npos) lefthook = true;
  }
  if (preCommit) {
    closeFile(g, Join(top, ".pre-commit-config.yaml"), true);
    for (const std::string& c : configs) closeFile(g, expandPath(c, top), true);
  }
  if (lefthook) {
    for (std::string_view name : kLefthookConfigs) {
      for (std::string_view kind : kLefthookKinds) closeFile(g, Join(top, std::string(name) + std::string(kind)), true);
      // Its scripts, run by hook name from .lefthook/<hook>/.
      if (name.starts_with('.')) closeHooksDir(g, Join(top, std::string(name)));
    }
  }
}

// The repository's configuration as git itself reads it: every file it
// read (with its includes, nested as git follows them) and every file an
// include names, whether it exists yet or not; the hooks directory git
// runs hooks from. False when git cannot tell (missing, refusing, broken).
bool Root::askRepository(Guarded& g, const RepoAt& repo) const {
  auto where = askGit(
      repo.run, {"rev-parse", "--is-bare-repository", "--absolute-git-dir", "--git-path", "hooks", "--show-toplevel"},
      repo.own, true);
  if (!where) return false;
  const std::vector<std::string_view> lines = base::SplitLines(*where);
  if (lines.size() < 3 || (lines[0] != "true" && lines[0] != "false")) return false;
  const bool bare = lines[0] == "true";
  if (!bare && lines.size() < 4) return false;
  const std::string top(bare ? lines[1] : lines[3]);
  // Asked where git stays while it reads, so the files it names count from there.
  auto list = askGit(top, {"config", "-z", "--show-origin", "--includes", "--list"}, repo.own);
  if (!list) return false;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) break;
    const std::string_view origin = rest.substr(0, nul);
    rest.remove_prefix(nul + 1);
    const size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!origin.starts_with("file:")) continue;
    const std::string file = absoluteFrom(top, std::string(origin.substr(5)));
    closeFile(g, file, false);
    const size_t newline = entry.find('\n');
    if (newline == std::string_view::npos) continue;
    if (isIncludeKey(entry.substr(0, newline)))
      closeFile(g, expandPath(std::string(entry.substr(newline + 1)), parentOf(file)), false);
  }
  const std::string hooks = absoluteFrom(repo.run, std::string(lines[2]));
  std::vector<std::string> gitDirs = repo.dirs;
  gitDirs.emplace_back(lines[1]);
  if (!inGitDirs(hooks, gitDirs)) closeHooksDir(g, hooks);
  closeManaged(g, hooks, top);
  return true;
}

// The same read from the files, for a repository git will not read: every
// configuration file and include is closed, each hooks path any of them
// names, and every place a hook usually lives in the work tree.
void Root::readRepository(Guarded& g, const RepoAt& repo) const {
  std::vector<std::pair<std::string, int>> todo;  // a file and how deep an include it is
  for (const std::string& d : repo.dirs) {
    todo.emplace_back(Join(d, "config"), 0);
    todo.emplace_back(Join(d, "config.worktree"), 0);
  }
  for (const std::string& f : sharedConfigFiles()) todo.emplace_back(f, 0);
  std::vector<std::string> seen, hooksPaths;
  while (!todo.empty()) {
    auto [file, depth] = todo.back();
    todo.pop_back();
    if (std::ranges::find(seen, file) != seen.end()) continue;
    seen.push_back(file);
    closeFile(g, file, false);
    auto text = ReadRegularFile(file, kMaxGitOutput);
    if (!text) continue;
    for (const GitConfigEntry& e : ScanGitConfig(*text)) {
      if (!e.has_value) continue;
      if (e.key == "core.hookspath") hooksPaths.push_back(e.value);
      if (!isIncludeKey(e.key)) continue;
      const std::string included = expandPath(e.value, parentOf(file));
      closeFile(g, included, false);
      if (depth < kMaxIncludeDepth && !included.empty()) todo.emplace_back(included, depth + 1);
    }
  }
  std::vector<std::string> hooksDirs;
  for (const std::string& v : hooksPaths) hooksDirs.push_back(expandPath(v, repo.top));
  for (const std::string& d : repo.dirs) hooksDirs.push_back(Join(d, "hooks"));
  for (const char* usual : {".githooks", ".husky", ".husky/_"}) hooksDirs.push_back(Join(repo.top, usual));
  for (const std::string& h : hooksDirs) {
    if (h.empty()) continue;
    if (!inGitDirs(h, repo.dirs)) closeHooksDir(g, h);
    closeManaged(g, h, repo.top);
  }
}

const Root::Guarded& Root::guarded() const {
  std::call_once(guarded_once_, [this] {
    auto g = std::make_unique<Guarded>();
    std::vector<RepoAt> repos;
    if (!repo_dirs_.empty()) repos.push_back({path_, repo_top_.empty() ? path_ : repo_top_, repo_dirs_, true});
    auto addRepo = [&](const std::string& top, const std::string& gitDir) {
      const std::string real = realPath(gitDir);
      for (const RepoAt& r : repos)
        for (const std::string& d : r.dirs)
          if (d == gitDir || (!real.empty() && realPath(d) == real)) return;
      std::vector<std::string> dirs = {gitDir};
      if (const std::string common = gitFileText(Join(gitDir, "commondir")); !common.empty())
        dirs.push_back(absoluteFrom(gitDir, common));
      repos.push_back({top, top, std::move(dirs), false});
    };
    // Every repository kept in the tree: a .git file's directory (a nested
    // work tree's separate git directory, which may lie anywhere in the
    // project) and what git would open as a repository by itself. Links are
    // not followed: what they lead to is checked where it lies.
    // A root as large as a home directory is scanned only so far: the
    // repositories met first are guarded, the walk never holds up a run.
    size_t seen = 0;
    WalkVisitor visit;
    visit.enter = [&](const WalkEntry& e) {
      if (++seen > kMaxScanned) return false;
      if (e.depth == 0) return true;
      if (e.name == ".git") {
        addRepo(parentOf(e.path), e.path);
        return false;
      }
      if (isBareRepository(e.path)) {
        addDir(g->dirs, e.path);
        g->rels.push_back(e.rel);
        addRepo(e.path, e.path);
        return false;
      }
      return true;
    };
    visit.file = [&](const WalkEntry& e) {
      if (++seen > kMaxScanned) return false;
      if (e.name != ".git") return true;
      const std::string line = gitFileText(e.path);
      if (!line.starts_with("gitdir: ")) return true;
      const std::string dir = absoluteFrom(parentOf(e.path), line.substr(8));
      addDir(g->dirs, dir);
      if (const std::string real = realPath(dir); !real.empty() && within(real, real_) && real != real_)
        g->rels.push_back(below(real, real_));
      if (const std::string common = gitFileText(Join(dir, "commondir")); !common.empty())
        addDir(g->dirs, absoluteFrom(dir, common));
      addRepo(parentOf(e.path), dir);
      return true;
    };
    (void)Walk(real_, visit);
    // The files git reads as configuration for any repository are closed
    // wherever one is.
    for (const std::string& f : sharedConfigFiles()) closeFile(*g, f, false);
    for (size_t i = 0; i < repos.size(); ++i)
      if (i >= kAskedRepositories || !askRepository(*g, repos[i])) readRepository(*g, repos[i]);
    guarded_ = std::move(g);
  });
  return *guarded_;
}

// Whether the directory dirfd is, or lies inside, a .git directory or a git
// directory of the repository between the root and itself, climbing by ".."
// and asking each directory whether it is one of the repository's (by
// device and inode) and each parent whether its ".git" is the directory
// just left. A directory not below the root at all (moved out meanwhile) is
// outside.
Error Root::gitOrOutside(int dirfd, bool hooks) const {
  if (in_git_) return InsideGit();
  const Guarded& g = guarded();
  struct stat root;
  if (::fstat(fd_, &root) != 0) return ErrnoError("stat", errno);
  Fd cur(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return ErrnoError("dup", errno);
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat here;
    if (::fstat(cur.get(), &here) != 0) return ErrnoError("stat", errno);
    // Also a repository made since the root was opened: it is one as soon
    // as git would take it for one.
    if (isGitDir(git_dirs_, here) || isGitDir(g.dirs, here) || gitDirAt(cur.get())) return InsideGit();
    if (hooks && isGitDir(g.hooks, here)) return InsideHooks();
    if (sameFile(here, root)) return Error();
    Fd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (up.get() < 0) return ErrnoError("open ..", errno);
    struct stat parent;
    if (::fstat(up.get(), &parent) != 0) return ErrnoError("stat", errno);
    if (sameFile(parent, here)) return OutsideRoot();
    struct stat git;
    if (::fstatat(up.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(git, here)) return InsideGit();
    cur = std::move(up);
  }
  return OutsideRoot();
}

namespace {

std::pair<std::string, std::string> splitLast(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// What every method asks of a path below the root before it looks anything
// up: no control character, and nothing from the top of the file system
// (which the kernel's resolver and the walk would otherwise each take their
// own way).
Error badRel(std::string_view rel) {
  if (holdsNul(rel)) return ControlCharacter();
  if (rel.starts_with('/')) return OutsideRoot();
  return Error();
}

}  // namespace

void UseComponentWalkForTesting(bool on) { g_walk_only.store(on); }

struct Root::Parent {
  Fd dir;            // the target's directory, opened beneath the root
  std::string name;  // the target's name in it
  std::string rel;   // the target below the root, links followed
  bool exists = false;
  struct stat st {};
};

Root::Root(int fd, std::string path, std::string real) : fd_(fd), path_(std::move(path)), real_(std::move(real)) {}

void Root::findRepository(const std::string& cwd) {
  repo_dirs_ = repositoryDirs(real_, cwd, &repo_top_);
  for (const std::string& d : repo_dirs_) {
    struct stat st;
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !isGitDir(git_dirs_, st))
      git_dirs_.emplace_back(st.st_dev, st.st_ino);
  }
  // A root opened inside one of them, or inside any .git, takes no write:
  // climbed once here rather than on every write.
  Fd cur(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; cur.get() >= 0 && depth < 4096; ++depth) {
    struct stat here, parent, git;
    if (::fstat(cur.get(), &here) != 0) break;
    if (isGitDir(git_dirs_, here)) {
      in_git_ = true;
      break;
    }
    Fd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (up.get() < 0 || ::fstat(up.get(), &parent) != 0 || sameFile(parent, here)) break;
    if (::fstatat(up.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(git, here)) {
      in_git_ = true;
      break;
    }
    cur = std::move(up);
  }
}

Root::~Root() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<const Root>> Root::Open(const std::string& dir) {
  // The directory is the user's own (the working directory, a flag), so
  // only a NUL, which would open another directory than the text names.
  if (dir.find('\0') != std::string::npos) return Fail(ControlCharacter());
  const std::string cwd = CurrentDir();
  std::string path = dir.empty() ? cwd : dir;
  if (!path.starts_with('/')) path = Join(cwd, path);
  // A working directory removed meanwhile has no path to hold it by.
  if (!path.starts_with('/')) return Fail(Error("the working directory cannot be read", ErrorCode::kNotFound));
  path = Clean(path);

  static std::mutex mu;
  static std::vector<std::shared_ptr<const Root>> opened;
  std::lock_guard lock(mu);
  for (const auto& root : opened) {
    if (root->Path() != path) continue;
    // A directory removed since is no root any more (a test's temporary
    // project); one moved away still is.
    struct stat st;
    if (::fstat(root->fd_, &st) == 0 && st.st_nlink > 0) return root;
  }
  // The working directory as the kernel holds it, not as its path now leads.
  const int fd = ::open(path == cwd ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  std::string real = realPath(path);
  if (real.empty()) real = path;
  std::shared_ptr<Root> made(new Root(fd, path, std::move(real)));
  made->findRepository(cwd);
  std::shared_ptr<const Root> root = std::move(made);
  std::erase_if(opened, [&](const auto& r) { return r->Path() == path; });
  // A few projects per run at most; a long test run opens many.
  if (opened.size() >= 32) opened.erase(opened.begin());
  opened.push_back(root);
  return root;
}

Result<std::string> Root::Relative(std::string_view given, bool reroot) const {
  if (holdsNul(given)) return Fail(ControlCharacter());
  if (!given.starts_with('/')) {
    std::string rel = Clean(given);
    if (rel == ".." || rel.starts_with("../")) return Fail(OutsideRoot());
    return rel == "." ? std::string() : rel;
  }
  const std::string clean = Clean(given);
  for (const std::string* root : {&path_, &real_})
    if (within(clean, *root)) return below(clean, *root);
  // Spelled through a link to the project: compare real paths of the deepest
  // directory on the way that exists, the rest as written.
  std::string head = clean, tail;
  while (head != "/") {
    auto [dir, name] = splitLast(head);
    tail = tail.empty() ? name : name + "/" + tail;
    head = dir.empty() ? "/" : dir;
    const std::string real = realPath(head);
    if (real.empty()) continue;
    const std::string full = Clean(Join(real, tail));
    if (within(full, real_)) return below(full, real_);
    break;
  }
  if (!reroot) return Fail(OutsideRoot());
  std::string rel = Clean(clean.substr(1));
  return rel == "." ? std::string() : rel;
}

Result<std::string> Root::Read(std::string_view rel, size_t limit) const {
  if (Error e = badRel(rel)) return Fail(e);
  const std::string shown(rel.empty() ? "." : rel);
  if (Error e = GitRefusal(rel)) return Fail(Wrap("open " + shown, e));
  // Opened without blocking: a FIFO's plain open waits for a writer for ever.
  Fd fd(openBeneath(fd_, rel, O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return Fail(Wrap("open " + shown, lookupError("open", errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat " + shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Wrap("read " + shown, NotRegular()));
  std::string out;
  if (static_cast<uint64_t>(st.st_size) <= limit) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + shown, errno));
    }
    if (n == 0) break;
    // Also a file that grows while it is read.
    if (out.size() + static_cast<size_t>(n) > limit || static_cast<uint64_t>(st.st_size) > limit)
      return Fail(Sprintf("read %s: file is larger than %d MiB", shown, static_cast<long long>(limit >> 20)),
                  ErrorCode::kInvalid);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool Root::IsGitDir(const struct stat& st) const { return isGitDir(git_dirs_, st) || isGitDir(guarded().dirs, st); }

std::vector<std::string> Root::GitDirsBelow() const { return guarded().rels; }

Error Root::GitRefusal(std::string_view rel) const {
  if (Error e = badRel(rel)) return e;
  if (hasGitComponent(rel)) return InsideGit();
  auto onlyGit = [](const Error& e) { return e.Is(InsideGit()) ? InsideGit() : Error(); };
  Fd fd(openBeneath(fd_, rel, O_PATH));
  if (fd.get() < 0) return Error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error();
  if (S_ISDIR(st.st_mode)) return onlyGit(gitOrOutside(fd.get(), false));
  // A file: the directory it lies in once a link in its place is followed.
  auto p = resolveForWrite(rel);
  if (!p) return onlyGit(p.error());
  return onlyGit(gitOrOutside(p->dir.get(), false));
}

bool Root::inHooks(std::string_view rel) const {
  // A root inside a git directory takes no write at all, refused as such.
  if (in_git_) return false;
  const Guarded& g = guarded();
  const std::string clean = Clean(rel);
  const std::string path = clean == "." ? std::string() : clean;
  return std::ranges::any_of(g.hookDirRels,
                             [&](const std::string& h) { return h.empty() || path == h || path.starts_with(h + "/"); });
}

Error Root::closedFile(int dirfd, const std::string& name, const std::string& rel) const {
  const Guarded& g = guarded();
  struct stat dir;
  const bool known = ::fstat(dirfd, &dir) == 0;
  auto closed = [&](const std::vector<ClosedFile>& files, const std::vector<std::string>& rels) {
    return std::ranges::find(rels, rel) != rels.end() ||
           (known && std::ranges::any_of(files, [&](const ClosedFile& f) {
              return f.dev == dir.st_dev && f.ino == dir.st_ino && f.name == name;
            }));
  };
  if (closed(g.configFiles, g.configRels)) return InsideGit();
  if (closed(g.hookFiles, g.hookRels)) return InsideHooks();
  return Error();
}

Result<std::vector<Root::Entry>> Root::List(std::string_view rel) const {
  if (Error e = badRel(rel)) return Fail(e);
  const std::string shown(rel.empty() ? "." : rel);
  if (Error e = GitRefusal(rel)) return Fail(Wrap("open " + shown, e));
  Fd fd(openBeneath(fd_, rel, O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) return Fail(Wrap("open " + shown, lookupError("open", errno)));
  const int own = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (d == nullptr) {
    const int err = errno;
    if (own >= 0) ::close(own);
    return Fail(ErrnoError("open " + shown, err));
  }
  std::vector<Entry> out;
  errno = 0;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(Entry{std::string(name), dir});
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError("read " + shown, err));
  std::ranges::sort(out, [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

Result<struct stat> Root::Stat(std::string_view rel) const {
  if (Error e = badRel(rel)) return Fail(e);
  Fd fd(openBeneath(fd_, rel, O_PATH));
  const std::string shown(rel.empty() ? "." : rel);
  if (fd.get() < 0) return Fail(Wrap("stat " + shown, lookupError("stat", errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat " + shown, errno));
  return st;
}

Result<Root::Parent> Root::resolveForWrite(std::string_view rel) const {
  if (Error e = badRel(rel)) return Fail(e);
  if (hasGitComponent(rel)) return Fail(InsideGit());
  std::string path(rel);
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    auto [dir, name] = splitLast(path);
    if (name.empty() || name == "." || name == "..") return Fail(NotRegular());
    Parent p;
    p.dir = Fd(openBeneath(fd_, dir, O_PATH | O_DIRECTORY));
    if (p.dir.get() < 0) {
      const int err = errno;
      if (err == ENOTDIR) return Fail(Wrap(dir, NotDirectory()));
      if (err == ENOENT && HasControlCharacter(path)) return Fail(ControlCharacter());
      if (err == ENOENT) {
        // Directories still to be made: the deepest one there must not be
        // a .git (reached through a link, say).
        for (std::string up = dir; !up.empty();) {
          up = splitLast(up).first;
          Fd there(openBeneath(fd_, up, O_PATH | O_DIRECTORY));
          if (there.get() < 0) continue;
          if (Error e = gitOrOutside(there.get())) return Fail(e);
          break;
        }
      }
      return Fail(Wrap("open " + (dir.empty() ? std::string(".") : dir), lookupError("open", err)));
    }
    p.name = name;
    if (name == ".git") return Fail(InsideGit());
    if (::fstatat(p.dir.get(), name.c_str(), &p.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Fail(ErrnoError("stat " + path, errno));
      if (HasControlCharacter(name)) return Fail(ControlCharacter());
      p.rel = Clean(path);
      if (inHooks(p.rel)) return Fail(InsideHooks());
      return p;
    }
    if (!S_ISLNK(p.st.st_mode)) {
      p.exists = true;
      p.rel = Clean(path);
      if (inHooks(p.rel)) return Fail(InsideHooks());
      return p;
    }
    auto target = readLinkAt(p.dir.get(), name.c_str());
    if (!target) return Fail(target.error());
    if (target->starts_with('/')) {
      // An absolute link is followed only into the project itself.
      auto inside = Relative(*target);
      if (!inside) return Fail(OutsideRoot());
      path = *inside;
    } else {
      // Joined as written: the kernel takes ".." after a linked directory
      // physically, as the link itself would have been followed.
      path = dir.empty() ? *target : dir + "/" + *target;
    }
    if (hasGitComponent(path)) return Fail(InsideGit());
  }
  return Fail(ErrnoError("open " + std::string(rel), ELOOP));
}

Result<std::string> Root::WriteTarget(std::string_view rel) const {
  auto p = resolveForWrite(rel);
  if (!p) return Fail(p.error());
  if (Error e = gitOrOutside(p->dir.get())) return Fail(e);
  if (Error e = closedFile(p->dir.get(), p->name, p->rel)) return Fail(e);
  if (p->exists) {
    if (!S_ISREG(p->st.st_mode)) return Fail(NotRegular());
    if ((p->st.st_mode & 0222) == 0 || (::faccessat(p->dir.get(), p->name.c_str(), W_OK, 0) != 0 && errno == EACCES))
      return Fail(ReadOnly());
  }
  return p->rel;
}

Result<void> Root::Write(std::string_view rel, std::string_view data, mode_t mode) const {
  auto p = resolveForWrite(rel);
  if (!p) return Fail(p.error());
  if (p->exists) {
    if (!S_ISREG(p->st.st_mode)) return Fail(NotRegular());
    if ((p->st.st_mode & 0222) == 0 || (::faccessat(p->dir.get(), p->name.c_str(), W_OK, 0) != 0 && errno == EACCES))
      return Fail(ReadOnly());
    // A private mode is a promise kept on every write; any other is only the
    // one a new file starts with, so a user's chmod survives.
    if ((mode & 077) != 0) mode = p->st.st_mode & 07777;
  }
  // Checked on the directory as opened, right before the file goes in: a
  // directory moved out of the project or into .git meanwhile is refused.
  if (Error e = gitOrOutside(p->dir.get())) return Fail(e);
  if (Error e = closedFile(p->dir.get(), p->name, p->rel)) return Fail(e);
  if (Error e = completesGitDir(p->dir.get(), p->name, data)) return Fail(e);
  return writeAtomicAt(p->dir.get(), p->name, data, mode, p->rel, Temporaries::kUnnamed);
}

Result<std::string> Root::WriteNew(std::string_view dir, const NewName& name, std::string_view data,
                                   mode_t mode) const {
  if (Error e = badRel(dir)) return Fail(e);
  if (hasGitComponent(dir)) return Fail(InsideGit());
  std::string base = Clean(dir);
  if (base == ".") base.clear();
  if (base == ".." || base.starts_with("../")) return Fail(OutsideRoot());
  Fd parent(openBeneath(fd_, base, O_PATH | O_DIRECTORY));
  if (parent.get() < 0)
    return Fail(Wrap("write " + (base.empty() ? std::string(".") : base), lookupError("open", errno)));
  if (Error e = gitOrOutside(parent.get())) return Fail(e);
  // Each name is one entry of this directory, checked as a write's target.
  auto accept = [&](const std::string& candidate) -> Error {
    if (candidate.find('/') != std::string::npos || candidate == "." || candidate == "..") return NotRegular();
    if (candidate == ".git") return InsideGit();
    if (HasControlCharacter(candidate)) return ControlCharacter();
    const std::string rel = base.empty() ? candidate : base + "/" + candidate;
    if (inHooks(rel)) return InsideHooks();
    if (Error e = closedFile(parent.get(), candidate, rel)) return e;
    return completesGitDir(parent.get(), candidate, data);
  };
  auto taken = writeNewAt(parent.get(), name, data, mode, base, accept);
  if (!taken) return Fail(taken.error());
  return base.empty() ? *taken : base + "/" + *taken;
}

Result<bool> Root::ThroughLink(std::string_view rel) const {
  if (Error e = badRel(rel)) return Fail(e);
  const std::string clean = Clean(rel);
  if (clean == ".." || clean.starts_with("../")) return Fail(OutsideRoot());
  // One name at a time, each looked at itself: the directories before it
  // are no links, so opening them follows none.
  std::string done;
  for (const std::string& comp : PathParts(clean)) {
    if (comp == ".") continue;
    Fd parent(openBeneath(fd_, done, O_PATH | O_DIRECTORY));
    if (parent.get() < 0)
      return Fail(Wrap("open " + (done.empty() ? std::string(".") : done), lookupError("open", errno)));
    struct stat st;
    if (::fstatat(parent.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return Fail(ErrnoError("stat " + (done.empty() ? comp : done + "/" + comp), errno));
    }
    if (S_ISLNK(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) return false;
    done = done.empty() ? comp : done + "/" + comp;
  }
  return false;
}

Result<void> Root::MkdirAll(std::string_view rel) const {
  if (Error e = badRel(rel)) return Fail(e);
  if (hasGitComponent(rel)) return Fail(InsideGit());
  // Nothing on the way is made for a directory that would be refused.
  if (inHooks(rel)) return Fail(InsideHooks());
  // Nothing on the way is made when a name on it holds a control character.
  if (HasControlCharacter(rel)) {
    Fd there(openBeneath(fd_, rel, O_PATH | O_DIRECTORY));
    if (there.get() < 0) return Fail(ControlCharacter());
  }
  std::string done;
  for (const std::string& comp : PathParts(rel)) {
    if (comp == ".") continue;
    const std::string next = done.empty() ? comp : done + "/" + comp;
    Fd fd(openBeneath(fd_, next, O_PATH | O_DIRECTORY));
    if (fd.get() < 0) {
      const int err = errno;
      if (err == ENOTDIR) return Fail(Wrap(next, NotDirectory()));
      if (err != ENOENT) return Fail(Wrap("mkdir " + next, lookupError("open", err)));
      if (inHooks(next)) return Fail(InsideHooks());
      Fd parent(openBeneath(fd_, done, O_PATH | O_DIRECTORY));
      if (parent.get() < 0) return Fail(Wrap("mkdir " + next, lookupError("open", errno)));
      if (Error e = gitOrOutside(parent.get())) return Fail(e);
      if (Error e = completesGitDir(parent.get(), comp)) return Fail(e);
      if (::mkdirat(parent.get(), comp.c_str(), kDirMode) != 0 && errno != EEXIST)
        return Fail(ErrnoError("mkdir " + next, errno));
    }
    done = next;
  }
  return Ok();
}

Result<void> Root::MkdirNew(std::string_view rel) const {
  if (Error e = badRel(rel)) return Fail(e);
  auto [dir, name] = splitLast(rel);
  if (name.empty() || name == "." || name == "..") return Fail(ErrnoError("mkdir " + std::string(rel), EEXIST));
  if (hasGitComponent(rel)) return Fail(InsideGit());
  if (inHooks(rel)) return Fail(InsideHooks());
  if (HasControlCharacter(name)) return Fail(ControlCharacter());
  if (!dir.empty())
    if (auto made = MkdirAll(dir); !made) return Fail(made.error());
  Fd parent(openBeneath(fd_, dir, O_PATH | O_DIRECTORY));
  if (parent.get() < 0) return Fail(Wrap("mkdir " + std::string(rel), lookupError("open", errno)));
  if (Error e = gitOrOutside(parent.get())) return Fail(e);
  if (Error e = completesGitDir(parent.get(), std::string(name))) return Fail(e);
  if (::mkdirat(parent.get(), std::string(name).c_str(), kDirMode) != 0)
    return Fail(ErrnoError("mkdir " + std::string(rel), errno));
  return Ok();
}

Result<void> Root::Remove(std::string_view rel) const {
  if (Error e = badRel(rel)) return Fail(e);
  // A .git of any kind (a worktree's or a submodule's file, a link) is the
  // repository's, as is all beneath it.
  if (hasGitComponent(rel)) return Fail(InsideGit());
  auto [dir, name] = splitLast(rel);
  if (name.empty() || name == "." || name == "..") return Fail(NotRegular());
  Fd parent(openBeneath(fd_, dir, O_PATH | O_DIRECTORY));
  if (parent.get() < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Wrap("remove " + std::string(rel), lookupError("open", errno)));
  }
  if (Error e = gitOrOutside(parent.get())) return Fail(e);
  if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return Fail(ErrnoError("remove " + std::string(rel), errno));
  return Ok();
}

namespace {

constexpr char kRandomChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string randomTail() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out;
  for (int i = 0; i < 6; ++i) out += kRandomChars[gen() % (sizeof kRandomChars - 1)];
  return out;
}

// The temporary names: the state directory's, which its holder sweeps, and
// the program's own in a project, which nothing sweeps (a user's
// ".notes.tmp-backup" is the user's, whatever its age).
std::string temporaryName(const std::string& name, Temporaries kind) {
  return "." + name + (kind == Temporaries::kSwept ? ".tmp-" : ".tarnvik-") + randomTail();
}

Result<void> writeWhole(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// A file in dirfd that no name leads to yet, filled with data and synced;
// an empty Fd where the file system makes no such files. A run killed
// while it fills leaves nothing: the kernel frees the file with the
// descriptor.
Result<Fd> fillUnnamed(int dirfd, std::string_view data, mode_t mode) {
  Fd fd(::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT) return Fd();
    return Fail(ErrnoError("open", errno));
  }
  if (::fchmod(fd.get(), mode) != 0) return Fail(ErrnoError("chmod", errno));
  if (auto w = writeWhole(fd.get(), data); !w) return Fail(w.error());
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", errno));
  return fd;
}

// Gives the unnamed file fd the name in dirfd, never replacing one: 0, or
// the errno (EEXIST for a name taken). ENOTSUP says it cannot be named this
// way at all: linking by the descriptor itself wants a capability, by its
// /proc name a mounted /proc.
int linkUnnamed(int fd, int dirfd, const std::string& name) {
  if (::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int err = errno;
  if (err == ENOENT || err == EPERM || err == EXDEV || err == EACCES) return ENOTSUP;
  return err;
}

// A temporary file of its own name in dirfd, filled with data, synced and
// closed; removed again when anything fails, and by an interrupt that ends
// the process while cleanup lives (from before the first byte).
Result<std::string> fillNamed(int dirfd, const std::string& name, std::string_view data, mode_t mode, Temporaries kind,
                              std::unique_ptr<proc::InterruptCleanup>& cleanup) {
  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 100 && fd < 0; ++tries) {
    tmp = temporaryName(name, kind);
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(ErrnoError("open", errno));
  cleanup = std::make_unique<proc::InterruptCleanup>(dirfd, tmp);
  auto fail = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("chmod", errno));
  if (auto w = writeWhole(fd, data); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(ErrnoError("sync", errno));
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(ErrnoError("close", errno));
  return tmp;
}

// Renames from to a name that must be free: 0, or the errno.
int renameNoReplace(int dirfd, const std::string& from, const std::string& to) {
  if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a link, which never replaces either.
  if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) != 0) return errno;
  ::unlinkat(dirfd, from.c_str(), 0);
  return 0;
}

// Names past this many are a loop gone wrong, not a busy second.
constexpr int kMaxNewNames = 1000;

}  // namespace

Result<void> writeAtomicAt(int dirfd, const std::string& name, std::string_view data, mode_t mode,
                           const std::string& shown, Temporaries temporaries) {
  if (temporaries == Temporaries::kUnnamed) {
    auto fd = fillUnnamed(dirfd, data, mode);
    if (!fd) return Fail(Wrap("write " + shown, fd.error()));
    if (fd->get() >= 0) {
      // Named only for the rename that puts it in place, by a name of the
      // program's own.
      for (int tries = 0; tries < 100; ++tries) {
        const std::string tmp = temporaryName(name, temporaries);
        const int err = linkUnnamed(fd->get(), dirfd, tmp);
        if (err == EEXIST) continue;
        if (err == ENOTSUP) break;
        if (err != 0) return Fail(Wrap("write " + shown, ErrnoError("link", err)));
        const proc::InterruptCleanup removeOnInterrupt(dirfd, tmp);
        if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
          const int renameErr = errno;
          ::unlinkat(dirfd, tmp.c_str(), 0);
          return Fail(Wrap("write " + shown, ErrnoError("rename", renameErr)));
        }
        return Ok();
      }
    }
  }
  std::unique_ptr<proc::InterruptCleanup> removeOnInterrupt;
  auto tmp = fillNamed(dirfd, name, data, mode, temporaries, removeOnInterrupt);
  if (!tmp) return Fail(Wrap("write " + shown, tmp.error()));
  if (::renameat(dirfd, tmp->c_str(), dirfd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dirfd, tmp->c_str(), 0);
    return Fail(Wrap("write " + shown, ErrnoError("rename", err)));
  }
  return Ok();
}

Result<std::string> writeNewAt(int dirfd, const NewName& name, std::string_view data, mode_t mode,
                               const std::string& shown, const std::function<Error(const std::string&)>& accept) {
  const std::string first = name(1);
  if (first.empty()) return Fail(ErrnoError("write " + shown, EEXIST));
  const std::string shownFirst = shown.empty() ? first : Join(shown, first);
  // Each name in turn, until one is free: 0 took it, EEXIST goes on.
  auto each = [&](const std::function<int(const std::string&)>& take) -> Result<std::string> {
    for (int n = 1; n <= kMaxNewNames; ++n) {
      const std::string candidate = n == 1 ? first : name(n);
      if (candidate.empty()) break;
      if (accept)
        if (Error e = accept(candidate)) return Fail(e);
      const int err = take(candidate);
      if (err == 0) return candidate;
      if (err != EEXIST) return Fail(ErrnoError("write " + (shown.empty() ? candidate : Join(shown, candidate)), err));
    }
    return Fail(ErrnoError("write " + shownFirst, EEXIST));
  };
  auto fd = fillUnnamed(dirfd, data, mode);
  if (!fd) return Fail(Wrap("write " + shownFirst, fd.error()));
  if (fd->get() >= 0) {
    bool linkable = true;
    auto taken = each([&](const std::string& candidate) {
      const int err = linkUnnamed(fd->get(), dirfd, candidate);
      if (err == ENOTSUP) linkable = false;
      return err == ENOTSUP ? 0 : err;
    });
    if (linkable || !taken) return taken;
  }
  std::unique_ptr<proc::InterruptCleanup> removeOnInterrupt;
  auto tmp = fillNamed(dirfd, first, data, mode, Temporaries::kUnnamed, removeOnInterrupt);
  if (!tmp) return Fail(Wrap("write " + shownFirst, tmp.error()));
  auto taken = each([&](const std::string& candidate) { return renameNoReplace(dirfd, *tmp, candidate); });
  if (!taken) ::unlinkat(dirfd, tmp->c_str(), 0);
  return taken;
}

}  // namespace tarnvik::files

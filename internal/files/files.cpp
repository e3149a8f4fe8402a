#include "internal/files/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/files/atomic.hpp"
#include "internal/files/lock_internal.hpp"
#include "internal/files/walk.hpp"

namespace tarnvik::files {
namespace {

// A path the system calls would read only up to its NUL.
bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Error pathError(std::string_view op, const std::string& path, int err) {
  return ErrnoError(std::string(op) + " " + path, err);
}

Result<void> writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// The file a path names once its symbolic links are followed, so a write
// replaces the target (a dotfile kept in a repository) instead of the link.
// A link to a file not yet there names that file.
Result<std::string> followLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return Fail(pathError("stat", current, errno));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return Fail(pathError("readlink", current, errno));
    target.resize(static_cast<size_t>(n));
    if (!target.starts_with('/')) {
      std::string dir = std::filesystem::path(current).parent_path().string();
      if (!dir.empty()) target = Join(dir, target);
    }
    current = target;
  }
  return Fail(pathError("open", path, ELOOP));
}

// A byte count as a reader says it: "64 MiB", "512 KiB", "100 bytes".
std::string sizeText(size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= (1u << 10) && n % (1u << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

}  // namespace

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

std::string UserDir() {
  std::string home = HomeDir();
  if (home.empty()) return ".";
  return Join(home, ".tarnvik");
}

std::string UserPath(std::string_view name) { return Join(UserDir(), name); }

Error HomeDirError() { return Error("$HOME is not defined"); }

std::string UserDirOrLocal() { return Join(HomeDir(), ".tarnvik"); }

std::string UserPathOrLocal(std::string_view name) { return Join(UserDirOrLocal(), name); }

Result<std::string> RequireUserDir() {
  std::string home = HomeDir();
  if (home.empty()) return Fail(HomeDirError());
  return Join(home, ".tarnvik");
}

Result<std::string> RequireUserPath(std::string_view name) {
  auto dir = RequireUserDir();
  if (!dir) return Fail(dir.error());
  return Join(*dir, name);
}

std::string ProjectPath(std::string_view projectDir, std::string_view name) {
  return Join(Join(projectDir, ".tarnvik"), name);
}

Result<std::string> FindTarnvikDir() {
  std::string dir = CurrentDir();
  if (dir.empty()) return Fail(ErrnoError("getwd", errno));
  for (;;) {
    const std::string candidate = Join(dir, ".tarnvik");
    if (Exists(candidate)) return candidate;
    const size_t slash = dir.rfind('/');
    const std::string parent = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    if (parent == dir) return Fail(".tarnvik directory not found", ErrorCode::kNotFound);
    dir = parent;
  }
}

const Error& ControlCharacter() {
  static const Error e("invalid path: contains a control character", ErrorCode::kInvalid);
  return e;
}

bool HasControlCharacter(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F, the C1 controls, as UTF-8 writes them.
    if (c == 0xc2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  size_t skip = 0;
  while (skip < b.size() && b[skip] == '/') ++skip;
  if (out != "/") out += '/';
  out.append(b.substr(skip));
  return out;
}

std::string Clean(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool ExistsNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool Missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool MissingNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> ReadFile(const std::string& path) { return ReadRegularFile(path, kReadFileLimit); }

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  if (hasNul(path)) return Fail(ControlCharacter());
  // Opened without blocking: a FIFO's plain open waits for a writer for
  // ever. The flag means nothing for the regular file read below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(pathError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(pathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return Fail(pathError("read", path, EISDIR));
    return Fail("read " + path + ": not a regular file", ErrorCode::kInvalid);
  }
  auto tooLarge = [&] {
    ::close(fd);
    return Fail("read " + path + ": file is larger than " + sizeText(limit), ErrorCode::kInvalid);
  };
  if (static_cast<uint64_t>(st.st_size) > limit) return tooLarge();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(pathError("read", path, err));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same cap.
    if (out.size() + static_cast<size_t>(n) > limit) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  if (hasNul(path)) return Fail(ControlCharacter());
  if (path.empty()) return Ok();
  if (IsDir(path)) return Ok();
  std::string current;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    current = path.substr(0, next);
    if (!current.empty() && !IsDir(current)) {
      if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) return Fail(pathError("mkdir", current, errno));
      if (!IsDir(current)) return Fail(pathError("mkdir", current, ENOTDIR));
    }
    pos = next + 1;
  }
  return Ok();
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (hasNul(path)) return Fail(ControlCharacter());
  auto resolved = followLinks(path);
  if (!resolved) return Fail(resolved.error());
  const std::string& target = *resolved;
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) {
    // Renaming over a device or a FIFO would replace the node, not write it.
    if (!S_ISREG(st.st_mode)) return Fail("write " + path + ": not a regular file", ErrorCode::kInvalid);
    // A private mode is a promise kept on every write; any other mode is only
    // the one a new file starts with, so a user's chmod survives.
    if ((mode & 077) != 0) mode = st.st_mode & 07777;
  }
  std::filesystem::path p(target);
  std::string dir = p.parent_path().string();
  if (dir.empty()) dir = ".";
  const int dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return Fail(pathError("open", path, errno));
  auto written = writeAtomicAt(dirfd, p.filename().string(), data, mode, path);
  ::close(dirfd);
  return written;
}

Result<std::string> WriteNew(const std::string& dir, const NewName& name, std::string_view data, mode_t mode) {
  if (hasNul(dir)) return Fail(ControlCharacter());
  const int dirfd = ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return Fail(pathError("open", dir, errno));
  auto accept = [](const std::string& candidate) -> Error {
    if (candidate.find('/') != std::string::npos || candidate == "." || candidate == "..")
      return Error("write " + candidate + ": not a name in the directory", ErrorCode::kInvalid);
    if (hasNul(candidate)) return ControlCharacter();
    return Error();
  };
  auto taken = writeNewAt(dirfd, name, data, mode, dir, accept);
  ::close(dirfd);
  if (!taken) return Fail(taken.error());
  return Join(dir, *taken);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { Unlock(); }

void FileLock::Unlock() {
  // Closing the descriptor ends the flock; the lock file stays, since
  // removing it would let a later run lock a fresh file while an earlier one
  // still holds the old.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<FileLock> LockFile(const std::string& path, std::chrono::milliseconds wait) {
  if (hasNul(path)) return Fail(ControlCharacter());
  const std::string lockPath = path + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kSecretMode);
  if (fd < 0) return Fail(Wrap("lock " + path, pathError("open", lockPath, errno)));
  // flock has no time-out of its own; a short, growing pause between tries
  // keeps an uncontended lock at one system call and a contended one prompt.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return Fail(Wrap("lock " + path, ErrnoError("flock " + lockPath, err)));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::close(fd);
      return Fail("timed out waiting for the lock on " + path + ": another tarnvik run is still writing it");
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

namespace {

// A temporary file of a whole-file write that has not changed for this long
// has lost its writer: a write takes far less, and one killed part-way
// leaves its file behind. A younger one may be a write in progress by a
// run that does not take the hold.
constexpr std::chrono::seconds kStaleTemporary{60};

// Whether name is one of writeAtomicAt's temporaries for target:
// ".<target>.tmp-" and six letters or digits.
bool isTemporaryOf(std::string_view name, std::string_view target) {
  constexpr std::string_view kTag = ".tmp-";
  constexpr size_t kRandom = 6;
  if (name.size() != 1 + target.size() + kTag.size() + kRandom || !name.starts_with('.')) return false;
  name.remove_prefix(1);
  if (!name.starts_with(target)) return false;
  name.remove_prefix(target.size());
  if (!name.starts_with(kTag)) return false;
  name.remove_prefix(kTag.size());
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Removes the stale temporaries beside the file a path names (beside a
// link's target, where the writes make them). For a run holding the file:
// nothing removed is a write another holder could still finish.
void removeStaleTemporaries(const std::string& path) {
  auto target = followLinks(path);
  if (!target) return;
  const std::filesystem::path p(*target);
  const std::string name = p.filename().string();
  std::string dir = p.parent_path().string();
  if (dir.empty()) dir = ".";
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      kStaleTemporary.count();
  std::vector<std::string> stale;
  WalkVisitor visit;
  visit.file = [&](const WalkEntry& e) {
    if (e.depth == 1 && isTemporaryOf(e.name, name) && e.mtime < cutoff) stale.push_back(e.path);
    return true;
  };
  (void)Walk(dir, visit, {.links = Links::kSkip, .maxDepth = 1, .wantStat = [&](std::string_view n) {
                            return isTemporaryOf(n, name);
                          }});
  for (const std::string& file : stale) ::unlink(file.c_str());
}

}  // namespace

Result<void> Update(const std::string& path, const Change& change, mode_t mode) {
  auto lock = LockFile(path);
  if (!lock) return Fail(lock.error());
  removeStaleTemporaries(path);
  auto next = change(ReadRegularFile(path, kStateFileLimit));
  if (!next) return Fail(next.error());
  if (!*next) return Ok();
  return WriteFileAtomic(path, **next, mode);
}

Result<void> AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  if (hasNul(path)) return Fail(ControlCharacter());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(pathError("open", path, errno));
  auto r = writeAll(fd, data);
  if (::close(fd) != 0 && r) return Fail(pathError("close", path, errno));
  if (!r) return Fail(Wrap("write " + path, r.error()));
  return Ok();
}

Result<void> AppendLine(const std::string& path, std::string_view line, mode_t mode) {
  if (hasNul(path)) return Fail(ControlCharacter());
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(pathError("open", path, errno));
  std::string data;
  struct stat st;
  char last = '\n';
  // A record after a cut-off last line would be glued onto it and both lost.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    data += '\n';
  data.append(line);
  if (!line.ends_with('\n')) data += '\n';
  auto r = writeAll(fd, data);
  if (::close(fd) != 0 && r) return Fail(pathError("close", path, errno));
  if (!r) return Fail(Wrap("write " + path, r.error()));
  return Ok();
}

std::string CurrentDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace tarnvik::files

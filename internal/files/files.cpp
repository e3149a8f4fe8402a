#include "internal/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tarnvik::files {
namespace {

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

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", path, errno));
  std::string out;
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
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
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
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  if (dir.empty()) dir = ".";
  std::string tmpl = Join(dir, "." + p.filename().string() + ".tmp-XXXXXX");
  std::string buf = tmpl;
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return Fail(pathError("open", path, errno));
  auto cleanup = [&](Error e) {
    ::close(fd);
    ::unlink(buf.c_str());
    return Fail(Wrap("write " + path, e));
  };
  if (::fchmod(fd, mode) != 0) return cleanup(ErrnoError("chmod", errno));
  if (auto r = writeAll(fd, data); !r) return cleanup(r.error());
  if (::fsync(fd) != 0) return cleanup(ErrnoError("sync", errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(buf.c_str());
    return Fail(pathError("close", path, err));
  }
  if (::rename(buf.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(buf.c_str());
    return Fail(pathError("rename", path, err));
  }
  return Ok();
}

Result<void> AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(pathError("open", path, errno));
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

/*
 * Walks a directory tree depth first, in lexical name order. walkTree checks the root, asks the
 * visitor whether to enter it, and hands one 64 KiB buffer to walkDir. walkDir lists a directory
 * with getdents64, sorts the entries, fetches the modification times asked for and closes the
 * directory. It then reports each file and recurses into each accepted directory, and the first
 * failure at any depth returns at once.
 */
#include "internal/graph/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tarnvik::graph {
namespace {

// One listed entry; mtime stays 0 unless the visitor's wantMtime asked for it.
struct Item {
  std::string name;
  bool isDir;
  int64_t mtime;
};

// The kernel's directory record, read with getdents64 directly: opendir
// and readdir would add two status calls per directory, and on a large tree
// the walk's cost is its number of system calls.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Every depth shares the buffer: each entry is copied into items before any recursion, so a deeper
// call may overwrite it. rel is empty at the root, so the root's children get bare names.
Error walkDir(const std::string& path, const std::string& rel, bool followLink, const WalkVisitor& visit,
              std::vector<char>& buf) {
  // Below the root, O_NOFOLLOW makes a directory that became a link after listing fail to open
  // instead of being followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return ErrnoError("open " + path, errno);
  std::vector<Item> items;
  Error failure;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = ErrnoError("readdir " + path, errno);
    if (n <= 0) break;
    for (long off = 0; off < n && !failure;) {
      const auto* d = reinterpret_cast<const LinuxDirent64*>(buf.data() + off);
      // Records vary in length; d_reclen steps to the next one.
      off += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      bool isDir = d->d_type == DT_DIR;
      // Where the listing gives no type, lstat decides, so a link still counts as a file.
      if (d->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          failure = ErrnoError("lstat " + path + "/" + d->d_name, errno);
          break;
        }
        isDir = S_ISDIR(st.st_mode);
      }
      items.push_back(Item{std::string(name), isDir, 0});
    }
    if (failure) break;
  }
  if (!failure) {
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
    if (visit.wantMtime) {
      for (Item& item : items) {
        if (item.isDir || !visit.wantMtime(item.name)) continue;
        struct stat st;
        if (::fstatat(fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          failure = ErrnoError("lstat " + path + "/" + item.name, errno);
          break;
        }
        item.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
      }
    }
  }
  // Closed before descending, so the walk holds one descriptor however deep
  // the tree is.
  ::close(fd);
  if (failure) return failure;

  std::string childRel;
  for (const Item& item : items) {
    // For example rel "src" and name "a.c" give "src/a.c".
    childRel = rel.empty() ? item.name : rel + "/" + item.name;
    if (item.isDir) {
      // A refused directory is skipped with its whole subtree.
      if (!visit.enter(item.name)) continue;
      if (Error e = walkDir(path + "/" + item.name, childRel, false, visit, buf)) return e;
    } else {
      visit.file(WalkFile{childRel, item.name, item.mtime});
    }
  }
  return Error();
}

// "/a/proj//" gives "proj"; "/" keeps its one slash, which rfind finds at 0, so the name is "".
std::string_view rootName(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  const size_t slash = root.rfind('/');
  std::string_view name = slash == std::string_view::npos ? root : root.substr(slash + 1);
  // "." and ".." stand for a directory, they are not its name.
  if (name == "." || name == "..") return {};
  return name;
}

}  // namespace

Error walkTree(const std::string& root, const WalkVisitor& visit) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return ErrnoError("stat " + root, errno);
  if (!S_ISDIR(st.st_mode)) return ErrnoError("open " + root, ENOTDIR);
  // A refused root is no error, and nothing is visited.
  if (!visit.enter(rootName(root))) return Error();
  std::vector<char> buf(64 * 1024);
  return walkDir(root, "", true, visit, buf);
}

}  // namespace tarnvik::graph

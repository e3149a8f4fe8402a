/*
 * Walks a directory tree depth first. Each directory's raw entries are read with getdents64, only
 * regular files and directories are kept (links are resolved by a status call according to the
 * Links option), and the kept entries are sorted by name before being passed to the visitor's
 * enter and file callbacks. Walk checks the root and offers it to enter; then one Walker recurses
 * through walkDir, sharing the listing buffer, the stack of ancestor device and inode pairs that
 * cuts link loops, and a stopped flag. Below the root, unreadable entries and directories are
 * passed over unless failFast is set.
 */
#include "internal/files/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace tarnvik::files {
namespace {

// The kernel's directory record, read with getdents64 directly: opendir and
// readdir would add two status calls per directory, and on a large tree the
// walk's cost is its number of system calls.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

enum class Kind { kFile, kDir };

struct Item {
  std::string name;
  Kind kind;
  int64_t mtime = 0;
  int64_t size = 0;
  bool statted = false;
};

struct Walker {
  const WalkVisitor& visit;
  const WalkOptions& options;
  // One 64 KiB buffer serves every level, because each listing is finished before any recursion
  // starts.
  std::vector<char> buf = std::vector<char>(64 * 1024);
  std::vector<std::pair<dev_t, ino_t>> ancestors = {};  // only for Links::kFollow
  // Set once file returns false; each level checks it after its recursive call and stops as well.
  bool stopped = false;

  // The kind of an entry whose type the listing leaves open: a link or an
  // unknown type. None for whatever is not walked: special files, links not
  // taken, broken links.
  std::optional<Kind> kindByStatus(int fd, const char* name, unsigned char type, Item& item, Error& failure,
                                   const std::string& path) {
    struct stat st;
    // A DT_UNKNOWN entry is lstat'ed first to learn its real type; a known link skips that step
    // and goes straight to its target.
    if (type != DT_LNK) {
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (options.failFast) failure = ErrnoError("lstat " + path + "/" + name, errno);
        return std::nullopt;
      }
      if (S_ISREG(st.st_mode)) return fileOf(st, item);
      if (S_ISDIR(st.st_mode)) return Kind::kDir;
      if (!S_ISLNK(st.st_mode)) return std::nullopt;
    }
    if (options.links == Links::kSkip) return std::nullopt;
    // A link that leads nowhere (or round in a loop) is no file.
    if (::fstatat(fd, name, &st, 0) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode)) return fileOf(st, item);
    if (S_ISDIR(st.st_mode) && options.links == Links::kFollow) return Kind::kDir;
    return std::nullopt;
  }

  // The status already fetched is kept, so the wantStat pass does not stat the same file a second
  // time.
  static Kind fileOf(const struct stat& st, Item& item) {
    item.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    item.size = static_cast<int64_t>(st.st_size);
    item.statted = true;
    return Kind::kFile;
  }

  Error walkDir(const std::string& path, const std::string& rel, int depth, bool followLink) {
    // Only the root and followed links are opened through a link; otherwise O_NOFOLLOW makes a
    // directory that was replaced by a link fail to open instead of being entered.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return ErrnoError("open " + path, errno);
    if (options.links == Links::kFollow) {
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return ErrnoError("stat " + path, err);
      }
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      // A link back up the tree would make the walk endless.
      if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
        ::close(fd);
        return Error();
      }
      ancestors.push_back(id);
    }
    std::vector<Item> items;
    Error failure;
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
      // An interrupted read is retried; a return of 0 ends the listing, and an error is kept for
      // the failure handling below.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = ErrnoError("readdir " + path, errno);
      if (n <= 0) break;
      for (long off = 0; off < n && !failure;) {
        const auto* d = reinterpret_cast<const LinuxDirent64*>(buf.data() + off);
        // Records vary in length and d_reclen steps to the next one; for example, records of 24
        // and 32 bytes start at offsets 0 and 24.
        off += d->d_reclen;
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        Item item{std::string(name), Kind::kFile};
        std::optional<Kind> kind;
        if (d->d_type == DT_REG) kind = Kind::kFile;
        else if (d->d_type == DT_DIR) kind = Kind::kDir;
        else if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN)
          kind = kindByStatus(fd, d->d_name, d->d_type, item, failure, path);
        if (!kind) continue;
        item.kind = *kind;
        items.push_back(std::move(item));
      }
      if (failure) break;
    }
    if (!failure) {
      // The whole listing is sorted before any visit, so the order per directory is lexical
      // whatever order getdents64 returned.
      std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
      if (options.wantStat) {
        for (Item& item : items) {
          // Only files that still have no status and whose name wantStat accepts are statted here.
          if (item.kind != Kind::kFile || item.statted || !options.wantStat(item.name)) continue;
          struct stat st;
          if (::fstatat(fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (options.failFast) {
              failure = ErrnoError("lstat " + path + "/" + item.name, errno);
              break;
            }
            continue;
          }
          item.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
          item.size = static_cast<int64_t>(st.st_size);
        }
      }
    }
    // Closed before descending, so the walk holds one descriptor however
    // deep the tree is.
    ::close(fd);
    if (failure) {
      if (options.links == Links::kFollow) ancestors.pop_back();
      // Without failFast, a listing that failed is dropped whole: none of its entries are visited,
      // and the walk goes on with the siblings.
      return options.failFast ? failure : Error();
    }

    std::string childPath, childRel;
    for (const Item& item : items) {
      childPath = path;
      // A slash is added only when the path lacks a trailing one, so the root "/" gives "/etc",
      // not "//etc".
      if (childPath.empty() || childPath.back() != '/') childPath += '/';
      childPath += item.name;
      childRel = rel.empty() ? item.name : rel + "/" + item.name;
      if (item.kind == Kind::kDir) {
        const WalkEntry e{childPath, childRel, item.name, depth + 1, 0, 0};
        if (visit.enter && !visit.enter(e)) continue;
        // enter is asked before the depth check, so with maxDepth 1 the depth-1 directories are
        // still offered but never listed.
        if (options.maxDepth > 0 && depth + 1 >= options.maxDepth) continue;
        Error err = walkDir(childPath, childRel, depth + 1, options.links == Links::kFollow);
        // Without failFast, a child's error is dropped and its siblings are still walked.
        if (err && options.failFast) return err;
        if (stopped) break;
      } else {
        const WalkEntry e{childPath, childRel, item.name, depth + 1, item.mtime, item.size};
        if (visit.file && !visit.file(e)) {
          stopped = true;
          break;
        }
      }
    }
    if (options.links == Links::kFollow) ancestors.pop_back();
    return Error();
  }
};

// Trailing slashes are dropped first, so "a/b//" gives "b"; a lone "/" is kept, and its name then
// comes out as "".
std::string_view rootName(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  const size_t slash = root.rfind('/');
  std::string_view name = slash == std::string_view::npos ? root : root.substr(slash + 1);
  // "." and ".." stand for a directory, they are not its name.
  if (name == "." || name == "..") return {};
  return name;
}

}  // namespace

Error Walk(const std::string& root, const WalkVisitor& visit, const WalkOptions& options) {
  struct stat st;
  // stat follows links, so a root that is a link to a directory is accepted, and walkDir opens it
  // with followLink set.
  if (::stat(root.c_str(), &st) != 0) return ErrnoError("open " + root, errno);
  if (!S_ISDIR(st.st_mode)) return ErrnoError("open " + root, ENOTDIR);
  static const std::string kEmpty;
  // When enter refuses the root, the walk ends with no error and no listing.
  if (visit.enter && !visit.enter(WalkEntry{root, kEmpty, rootName(root), 0, 0, 0})) return Error();
  Walker w{visit, options};
  return w.walkDir(root, "", 0, true);
}

}  // namespace tarnvik::files

/*
 * Maps a path given to a tool onto a real path inside the working directory. cleanPath tidies a
 * path by spelling alone, realResolve follows symlinks one component at a time, and
 * resolveProjectPath uses both and refuses any result whose real path leaves the real root. Small
 * helpers write a file keeping its mode, read string arguments and build failure results.
 */
#include "internal/tools/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::tools {
namespace {

// Empty components from repeated or trailing slashes are dropped: "/a//b/" gives {"a","b"}.
std::vector<std::string> splitComponents(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// Both "/a" and "/" have "/" as parent, since rfind finds the slash at 0.
std::string parentOf(const std::string& abs) {
  size_t slash = abs.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : abs.substr(0, slash);
}

// The path with every symlink followed, like realpath(3), except that a part
// that does not exist yet (a file about to be written) is kept as spelled.
Result<std::string> realResolve(const std::string& abs) {
  // Components are kept reversed as a stack, so a link's target can be pushed on top and walked
  // before the rest.
  std::vector<std::string> todo = splitComponents(abs);
  std::reverse(todo.begin(), todo.end());
  std::string cur = "/";
  int links = 0;
  bool missing = false;
  while (!todo.empty()) {
    std::string comp = std::move(todo.back());
    todo.pop_back();
    if (comp == ".") continue;
    if (comp == "..") {
      // cur is already real, so ".." climbs the real parent, not the spelled one.
      cur = parentOf(cur);
      continue;
    }
    std::string next = cur == "/" ? "/" + comp : cur + "/" + comp;
    // After the first missing component the rest is appended as spelled, without further lookups.
    if (missing) {
      cur = next;
      continue;
    }
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      // Only ENOENT and ENOTDIR mean "not there yet". Any other error fails the resolve.
      if (errno != ENOENT && errno != ENOTDIR) return Fail(ErrnoError("lstat " + next, errno));
      missing = true;
      cur = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = next;
      continue;
    }
    // Caps the links followed at 40, so a cycle ends with ELOOP.
    if (++links > 40) return Fail(ErrnoError("lstat " + abs, ELOOP));
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return Fail(ErrnoError("readlink " + next, errno));
    target.resize(static_cast<size_t>(n));
    // An absolute target restarts from the root. A relative one resolves against cur, the link's
    // directory, since the link itself was never appended.
    if (!target.empty() && target[0] == '/') cur.assign(1, '/');
    std::vector<std::string> parts = splitComponents(target);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
  }
  return cur;
}

// A prefix only counts on a component boundary: "/work/a" is within "/work", "/workx" is not.
bool within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

}  // namespace

// Examples: "a/../../b" gives "../b", "/../a" gives "/a", "" gives ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> out;
  for (std::string& comp : splitComponents(path)) {
    if (comp == ".") continue;
    if (comp == "..") {
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back("..");
      continue;
    }
    out.push_back(std::move(comp));
  }
  std::string joined;
  for (const std::string& comp : out) {
    if (!joined.empty()) joined += '/';
    joined += comp;
  }
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

Result<ProjectPath> resolveProjectPath(const std::string& work_dir, std::string_view given) {
  // Leading slashes are stripped, so "/etc/x" is taken as "etc/x" under the working directory.
  size_t skip = 0;
  while (skip < given.size() && given[skip] == '/') ++skip;
  std::string rel = cleanPath(given.substr(skip));
  auto refuse = [&] {
    return Fail(Sprintf("access denied: %s is outside the working directory", std::string(given)),
                ErrorCode::kPermission);
  };
  // Climbing out by spelling alone is refused before anything is looked up.
  if (rel == ".." || rel.starts_with("../")) return refuse();
  if (rel == ".") rel.clear();

  std::string root = work_dir.empty() ? "." : work_dir;
  if (root[0] != '/') root = files::Join(files::CurrentDir(), root);
  root = cleanPath(root);
  auto real_root = realResolve(root);
  if (!real_root) return Fail(real_root.error());
  // Both root and target are resolved, so a symlinked working directory still holds its files,
  // while a link inside that leads out fails the within test.
  auto real = realResolve(rel.empty() ? root : root + "/" + rel);
  if (!real) return Fail(real.error());
  if (!within(*real, *real_root)) return refuse();
  return ProjectPath{*real, rel};
}

}  // namespace tarnvik::tools

namespace tarnvik::tools {

// An existing file keeps its permission bits and a new one gets kFileMode. stat follows links, and
// a directory is refused with EISDIR.
Result<void> writeKeepingMode(const std::string& real, std::string_view content) {
  mode_t mode = files::kFileMode;
  struct stat st;
  if (::stat(real.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(ErrnoError("open " + real, EISDIR));
    mode = st.st_mode & 07777;
  }
  return files::WriteFileAtomic(real, content, mode);
}

// Absent for non-object arguments, a missing key, or a non-string value.
std::optional<std::string> stringArg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ToolResult failed(std::string_view tool, std::string error) {
  return ToolResult{std::string(tool), "", std::move(error), {}};
}

}  // namespace tarnvik::tools

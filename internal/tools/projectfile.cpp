#include "internal/tools/projectfile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/files/files.hpp"
#include "internal/tools/paths.hpp"

namespace tarnvik::tools {
namespace {

// The path relative to the project for resolveProjectPath, which reads an
// absolute path as relative: none for an absolute path outside the project
// directory, as spelled or as resolved.
std::optional<std::string> relativeToProject(const std::string& projectDir, std::string_view path) {
  if (!path.starts_with('/')) return std::string(path);
  const std::string clean = files::Clean(path);
  std::vector<std::string> roots{files::Clean(projectDir)};
  std::string real(PATH_MAX, '\0');
  if (::realpath(projectDir.c_str(), real.data()) != nullptr) roots.push_back(files::Clean(real.c_str()));
  for (const std::string& root : roots) {
    if (clean == root) return std::string(".");
    if (root == "/") return clean.substr(1);
    if (clean.starts_with(root + "/")) return clean.substr(root.size() + 1);
  }
  return std::nullopt;
}

enum class Access { kWrite, kRead, kDirectory };

Result<std::string> resolveTarget(const std::string& projectDir, std::string_view path, Access access) {
  const char* verb = access == Access::kRead ? "read" : "write";
  const std::string shown(path);
  auto refuse = [&] { return Failf("refusing to %s outside the project: %s", verb, shown); };
  auto rel = relativeToProject(projectDir, path);
  if (!rel) return refuse();
  auto resolved = resolveProjectPath(projectDir, *rel);
  if (!resolved) {
    const Error& why = resolved.error();
    if (why.Is(ErrorCode::kPermission) && why.message().starts_with("access denied")) return refuse();
    return Fail(resolved.error());
  }
  struct stat st;
  if (::lstat(resolved->real.c_str(), &st) == 0) {
    if (access == Access::kDirectory) {
      if (!S_ISDIR(st.st_mode)) return Failf("refusing to write into %s: not a directory", shown);
    } else if (!S_ISREG(st.st_mode)) {
      return Failf("refusing to %s %s: not a regular file", verb, shown);
    }
  } else if (errno != ENOENT || access == Access::kRead) {
    return Fail(Wrap(Sprintf("%s %s", verb, shown), ErrnoError("lstat", errno)));
  }
  return resolved->real;
}

}  // namespace

Result<std::string> projectTarget(const std::string& projectDir, std::string_view path) {
  return resolveTarget(projectDir, path, Access::kWrite);
}

Result<std::string> projectDirectory(const std::string& projectDir, std::string_view path) {
  return resolveTarget(projectDir, path, Access::kDirectory);
}

Result<std::string> readProjectFile(const std::string& projectDir, std::string_view path) {
  auto real = resolveTarget(projectDir, path, Access::kRead);
  if (!real) return Fail(real.error());
  // The shared reader opens without blocking and checks again, so a FIFO
  // swapped in after the check cannot hang the read.
  return files::ReadRegularFile(*real, kMaxProjectFileBytes);
}

Result<Written> writeProjectFile(const std::string& projectDir, std::string_view path, std::string_view text,
                                 FileKind kind, const WriteOptions& options) {
  auto real = projectTarget(projectDir, path);
  if (!real) return Fail(real.error());
  if (auto ok = checkAnswerFor(*real, text, kind); !ok) return Fail(ok.error());
  std::string content(text);
  if (!content.ends_with('\n')) content += '\n';

  Written written{*real, false};
  struct stat st;
  const bool exists = ::stat(real->c_str(), &st) == 0;
  if (exists && !options.backupSuffix.empty()) {
    const std::string backupPath = std::string(path) + options.backupSuffix;
    auto backupReal = projectTarget(projectDir, backupPath);
    if (!backupReal) return Fail(backupReal.error());
    auto previous = readProjectFile(projectDir, path);
    if (!previous) return Fail(previous.error());
    if (!previous->empty()) {
      if (auto kept = files::WriteFileAtomic(*backupReal, *previous, st.st_mode & 0777); !kept)
        return Failf("failed to keep the existing file as %s: %w", backupPath, kept.error());
      written.backedUp = true;
    }
  }
  const size_t slash = real->rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (auto made = files::MkdirAll(real->substr(0, slash), files::kDirMode); !made) return Fail(made.error());
  if (auto done = files::WriteFileAtomic(*real, content, files::kFileMode); !done) return Fail(done.error());
  return written;
}

}  // namespace tarnvik::tools

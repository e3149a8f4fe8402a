/*
 * Resolves a path a model gave to a place below the working directory, and words the refusals of
 * tools that name such paths. toolPath opens a root on the directory and asks it for the path's
 * relative form. A relative path that climbs out is refused at once, while an absolute one is
 * retried counted from the root. The path is then looked up through the root, so a link leading
 * out is refused with the same wording. toolError rewords the reader's and writer's
 * outside-the-root errors in that wording as well.
 */
#include "internal/tools/toolpath.hpp"

#include <sys/stat.h>

#include "internal/base/format.hpp"

namespace tarnvik::tools {

// A key that is present but holds another JSON kind, such as the number 5, also gives none.
std::optional<std::string> stringArg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ToolResult failed(std::string_view tool, std::string error) {
  // The result text and the list of modified files stay empty.
  return ToolResult{std::string(tool), "", std::move(error), {}};
}

namespace {

Error outside(std::string_view given) {
  return Error(Sprintf("access denied: %s is outside the working directory", std::string(given)),
               ErrorCode::kPermission);
}

}  // namespace

Result<ToolPath> toolPath(const std::string& work_dir, std::string_view given) {
  auto root = files::Root::Open(work_dir);
  if (!root) return Fail(root.error());
  ToolPath p{*root, "", "", false};
  auto rel = p.root->Relative(given);
  if (!rel) {
    // A control character in the path is reported as such, not reworded as outside.
    if (rel.error().Is(files::ControlCharacter())) return Fail(rel.error());
    // Climbing out by spelling alone is refused before anything is looked up.
    if (!given.starts_with('/')) return Fail(outside(given));
    // Only an absolute path gets this second try, counted from the root; rerooted then tells
    // callers so.
    rel = p.root->Relative(given, /*reroot=*/true);
    if (!rel) return Fail(outside(given));
    p.rerooted = true;
  }
  p.rel = *rel;
  // An empty rel names the root itself, so real is the root's own path.
  p.real = p.rel.empty() ? p.root->Path() : files::Join(p.root->Path(), p.rel);
  // A link on the way that leads out is refused as the climb is.
  if (auto st = p.root->Stat(p.rel); !st && st.error().Is(files::OutsideRoot())) return Fail(outside(given));
  return p;
}

bool isGitDirectory(const files::Root& root, const std::string& path, std::string_view name) {
  if (name == ".git") return true;
  struct stat st;
  // ::stat follows links, so a link to a directory is judged by the directory it reaches.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && root.IsGitDir(st);
}

std::string toolError(const Error& err, std::string_view given) {
  // Other errors keep their own text.
  if (err.Is(files::OutsideRoot())) return outside(given).message();

  return err.message();
}

}  // namespace tarnvik::tools

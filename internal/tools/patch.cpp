#include <sys/stat.h>

#include <cmath>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"
#include "internal/tools/paths.hpp"
#include "internal/tools/tools.hpp"

namespace tarnvik::tools {

using nlohmann::json;

namespace {

const std::set<std::string, std::less<>>& skippedFolders() {
  static const std::set<std::string, std::less<>> names = {
      "node_modules", "vendor", "target", ".git", "dist", "build", ".svn", ".hg", "__pycache__",
      ".pytest_cache", ".venv", "venv", ".tox", "coverage", ".idea", ".vscode", "tmp", "temp"};
  return names;
}

std::string normalizeNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

struct LineRange {
  size_t offset = 0;  // byte offset of the first matched line in the text
  size_t length = 0;  // bytes of the matched lines, without the final "\n"
};

// The first run of lines equal to the search lines once both are trimmed of
// surrounding white space. The range is where those lines stand, so the
// caller splices exactly there and not at an earlier copy of the same text.
std::optional<LineRange> findFuzzyMatch(std::string_view content, std::string_view search) {
  std::vector<std::string_view> want = base::SplitLines(base::TrimSpace(search));
  std::vector<std::string_view> lines = base::SplitLines(content);
  if (want.size() > lines.size()) return std::nullopt;
  size_t offset = 0;
  for (size_t i = 0; i + want.size() <= lines.size(); ++i) {
    bool equal = true;
    for (size_t j = 0; j < want.size() && equal; ++j) equal = base::TrimSpace(lines[i + j]) == base::TrimSpace(want[j]);
    if (equal) {
      size_t end = static_cast<size_t>(lines[i + want.size() - 1].data() - content.data()) +
                   lines[i + want.size() - 1].size();
      if (end == offset) return std::nullopt;  // an empty line is no block
      return LineRange{offset, end - offset};
    }
    offset += lines[i].size() + 1;
  }
  return std::nullopt;
}

}  // namespace

ToolResult ApplyPatch(std::string_view name, const json& args, const std::string& work_dir) {
  auto path = stringArg(args, "path");
  if (!path) return failed(name, "path parameter required");
  auto search = stringArg(args, "search");
  if (!search) return failed(name, "search parameter required");
  auto replace = stringArg(args, "replace");
  if (!replace) return failed(name, "replace parameter required");
  if (search->empty()) return failed(name, "search block cannot be empty");

  auto target = resolveProjectPath(work_dir, *path);
  if (!target) return failed(name, target.error().message());
  auto read = files::ReadFile(target->real);
  if (!read) return failed(name, read.error().message());

  std::string content = normalizeNewlines(*read);
  std::string block = normalizeNewlines(*search);
  std::string message;
  if (size_t at = content.find(block); at != std::string::npos) {
    content.replace(at, block.size(), *replace);
    message = "Patch applied successfully";
  } else if (auto range = findFuzzyMatch(content, block)) {
    content.replace(range->offset, range->length, *replace);
    message = "Patch applied with fuzzy matching";
  } else {
    return failed(name, Sprintf("Could not find search block in %s. Ensure it matches file content.", *path));
  }
  if (auto wrote = writeKeepingMode(target->real, content); !wrote) return failed(name, wrote.error().message());
  return ToolResult{std::string(name), message, "", {*path}};
}

ToolResult ProjectMap(std::string_view name, const json& args, const std::string& work_dir) {
  long long limit = 3;
  if (args.is_object()) {
    if (auto it = args.find("max_depth"); it != args.end() && it->is_number()) {
      double d = it->get<double>();
      limit = std::isfinite(d) ? static_cast<long long>(std::clamp(std::trunc(d), -1e9, 1e9)) : 3;
    }
  }
  std::string tree = Sprintf("Project Map (max_depth=%d):\n", limit);
  auto root = resolveProjectPath(work_dir, "");
  if (!root) return failed(name, root.error().message());
  Error err = walkTree(root->real, "", [&](const std::string& rel, const std::string& entry, bool is_dir) {
    if (is_dir && skippedFolders().contains(entry)) return Visit::kSkipDir;
    if (entry.starts_with(".")) return is_dir ? Visit::kSkipDir : Visit::kGo;
    long long depth = static_cast<long long>(std::count(rel.begin(), rel.end(), '/'));
    if (depth >= limit) return is_dir ? Visit::kSkipDir : Visit::kGo;
    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    tree += is_dir ? Sprintf("%s📂 %s/\n", indent, entry) : Sprintf("%s📄 %s\n", indent, entry);
    return Visit::kGo;
  });
  if (err) return failed(name, err.message());
  return ToolResult{std::string(name), std::move(tree), "", {}};
}

}  // namespace tarnvik::tools

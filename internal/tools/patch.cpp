#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"
#include "internal/files/walk.hpp"
#include "internal/tools/projectfile.hpp"
#include "internal/tools/toolpath.hpp"
#include "internal/tools/tools.hpp"

namespace tarnvik::tools {

using nlohmann::json;

namespace {

const std::set<std::string, std::less<>>& skippedFolders() {
  static const std::set<std::string, std::less<>> names = {
      "node_modules",  "vendor", "target", ".git", "dist",     "build", ".svn",    ".hg", "__pycache__",
      ".pytest_cache", ".venv",  "venv",   ".tox", "coverage", ".idea", ".vscode", "tmp", "temp"};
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

// The first occurrence of pattern in text, npos when none, by
// Knuth-Morris-Pratt: linear in both, where std::string::find compares at
// every position and grows with their product on a file of near-misses.
size_t findFirst(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return 0;
  if (pattern.size() > text.size()) return std::string_view::npos;
  // failure[k]: the length of the longest proper prefix of pattern[0..k]
  // that is also its suffix.
  std::vector<size_t> failure(pattern.size(), 0);
  for (size_t k = 1, len = 0; k < pattern.size(); ++k) {
    while (len > 0 && pattern[k] != pattern[len]) len = failure[len - 1];
    if (pattern[k] == pattern[len]) ++len;
    failure[k] = len;
  }
  for (size_t i = 0, matched = 0; i < text.size(); ++i) {
    while (matched > 0 && text[i] != pattern[matched]) matched = failure[matched - 1];
    if (text[i] == pattern[matched]) ++matched;
    if (matched == pattern.size()) return i + 1 - pattern.size();
  }
  return std::string_view::npos;
}

struct LineRange {
  size_t offset = 0;  // byte offset of the first matched line in the text
  size_t length = 0;  // bytes of the matched lines, without the final "\n"
};

// The first run of lines equal to the search lines once both are trimmed of
// surrounding white space. The range is where those lines stand, so the
// caller splices exactly there and not at an earlier copy of the same text.
// Each trimmed line becomes a number and the number sequence is searched
// with Knuth-Morris-Pratt: linear in both texts, where comparing every
// window line by line grows with their product.
std::optional<LineRange> findFuzzyMatch(std::string_view content, std::string_view search) {
  std::vector<std::string_view> want = base::SplitLines(base::TrimSpace(search));
  std::vector<std::string_view> lines = base::SplitLines(content);
  if (want.size() > lines.size()) return std::nullopt;
  std::unordered_map<std::string_view, size_t> ids;
  auto idOf = [&](std::string_view line) { return ids.emplace(base::TrimSpace(line), ids.size()).first->second; };
  std::vector<size_t> pattern;
  pattern.reserve(want.size());
  for (std::string_view line : want) pattern.push_back(idOf(line));
  // failure[k]: the length of the longest proper prefix of pattern[0..k]
  // that is also its suffix.
  std::vector<size_t> failure(pattern.size(), 0);
  for (size_t k = 1, len = 0; k < pattern.size(); ++k) {
    while (len > 0 && pattern[k] != pattern[len]) len = failure[len - 1];
    if (pattern[k] == pattern[len]) ++len;
    failure[k] = len;
  }
  std::vector<size_t> starts;  // byte offset of each line
  starts.reserve(lines.size());
  for (std::string_view line : lines) starts.push_back(static_cast<size_t>(line.data() - content.data()));
  size_t matched = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A line that no search line has cannot take part in a match.
    auto found = ids.find(base::TrimSpace(lines[i]));
    const size_t id = found == ids.end() ? SIZE_MAX : found->second;
    while (matched > 0 && id != pattern[matched]) matched = failure[matched - 1];
    if (id == pattern[matched]) ++matched;
    if (matched == pattern.size()) {
      const size_t first = i + 1 - pattern.size();
      const size_t offset = starts[first];
      const size_t end = starts[i] + lines[i].size();
      if (end == offset) return std::nullopt;  // an empty line is no block
      return LineRange{offset, end - offset};
    }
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

  auto target = toolPath(work_dir, *path);
  if (!target) return failed(name, target.error().message());
  auto read = readProjectFile(work_dir, *path, /*reroot=*/true);
  if (!read) return failed(name, toolError(read.error(), *path));

  std::string content = normalizeNewlines(*read);
  std::string block = normalizeNewlines(*search);
  std::string message;
  if (size_t at = findFirst(content, block); at != std::string::npos) {
    content.replace(at, block.size(), *replace);
    message = "Patch applied successfully";
  } else if (auto range = findFuzzyMatch(content, block)) {
    content.replace(range->offset, range->length, *replace);
    message = "Patch applied with fuzzy matching";
  } else {
    return failed(name, Sprintf("Could not find search block in %s. Ensure it matches file content.", *path));
  }
  // The patched file is checked whole, as a model's file of its kind.
  auto wrote = writeProjectFile(work_dir, *path, content, kindOfPath(*path), {.exact = true, .reroot = true});
  if (!wrote) return failed(name, toolError(wrote.error(), *path));
  return ToolResult{std::string(name), message, "", {target->rerooted ? wrote->rel : *path}};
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
  auto root = toolPath(work_dir, "");
  if (!root) return failed(name, root.error().message());
  auto depthOf = [](const std::string& rel) { return static_cast<long long>(std::count(rel.begin(), rel.end(), '/')); };
  files::WalkVisitor visit;
  visit.enter = [&](const files::WalkEntry& e) {
    if (e.depth == 0) return true;
    if (skippedFolders().contains(std::string(e.name)) || e.name.starts_with(".")) return false;
    if (isGitDirectory(*root->root, e.path, e.name)) return false;
    const long long depth = depthOf(e.rel);
    if (depth >= limit) return false;
    tree += Sprintf("%s📂 %s/\n", std::string(static_cast<size_t>(depth) * 2, ' '), e.name);
    return true;
  };
  visit.file = [&](const files::WalkEntry& e) {
    const long long depth = depthOf(e.rel);
    if (e.name.starts_with(".") || depth >= limit) return true;
    tree += Sprintf("%s📄 %s\n", std::string(static_cast<size_t>(depth) * 2, ' '), e.name);
    return true;
  };
  Error err = files::Walk(root->real, visit, {.links = files::Links::kFiles, .failFast = true});
  if (err) return failed(name, err.message());
  return ToolResult{std::string(name), std::move(tree), "", {}};
}

}  // namespace tarnvik::tools

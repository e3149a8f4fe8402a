/*
 * Names a project's language from a small fixed extension table. DetectLanguage first checks the
 * nine marker files at the root in table order and returns the first one it finds. Only when none
 * exists does it walk the tree and count files per known extension, returning the language with
 * the most files. DetectFromFilename uses the same table for a single name. Both give "unknown"
 * when nothing matches.
 */
#include "internal/langdetect/langdetect.hpp"

#include <array>
#include <map>
#include <utility>

#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"
#include "internal/files/walk.hpp"

namespace tarnvik::langdetect {
namespace {

// Only the last component is searched: "a.b/c" has no extension, "x.tar.gz" gives ".gz", and
// ".bashrc" gives ".bashrc" because its dot is at position 0.
std::string_view extensionOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : base.substr(dot);
}

std::string_view languageOfExtension(std::string_view ext) {
  // Keys are lower case and the lookup lower-cases its argument, so ".PY" finds python; ".js" and
  // ".jsx" count as typescript.
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {".go", "go"},      {".py", "python"},     {".rb", "ruby"},        {".rake", "ruby"},     {".ex", "elixir"},
      {".exs", "elixir"}, {".ts", "typescript"}, {".tsx", "typescript"}, {".js", "typescript"}, {".jsx", "typescript"},
  };
  auto it = kTable.find(base::ToLower(ext));
  return it == kTable.end() ? std::string_view{} : std::string_view(it->second);
}

std::string absolute(std::string_view dir) {
  std::string d = dir.empty() ? std::string(".") : std::string(dir);
  if (d.front() == '/') return files::Clean(d);
  const std::string cwd = files::CurrentDir();
  if (cwd.empty()) return {};
  // Cleaned, so "dir/" and "./" cut the paths below them as "dir" and ".".
  return files::Clean(files::Join(cwd, d));
}

}  // namespace

Language DetectFromFilename(std::string_view name) {
  const std::string_view lang = languageOfExtension(extensionOf(name));
  return lang.empty() ? Language("unknown") : Language(lang);
}

Language DetectLanguage(std::string_view dir) {
  const std::string root = absolute(dir);
  if (root.empty()) return "unknown";

  // Order decides conflicts: a root with both mix.exs and package.json is elixir, and one with
  // package.json and requirements.txt is typescript.
  static const std::array<std::pair<std::string_view, std::string_view>, 9> kMarkers = {{
      {"mix.exs", "elixir"},
      {"Gemfile", "ruby"},
      {"config/application.rb", "ruby"},
      {"go.mod", "go"},
      {"tsconfig.json", "typescript"},
      {"package.json", "typescript"},
      {"requirements.txt", "python"},
      {"setup.py", "python"},
      {"pyproject.toml", "python"},
  }};
  for (const auto& [marker, lang] : kMarkers)
    if (files::Exists(files::Join(root, marker))) return Language(lang);

  std::map<std::string_view, int> counts;
  files::WalkVisitor visit;
  visit.file = [&](const files::WalkEntry& e) {
    const std::string_view lang = languageOfExtension(extensionOf(e.path));
    // Files are counted, not bytes, so many small files outweigh one large one.
    if (!lang.empty()) ++counts[lang];
    return true;
  };
  (void)files::Walk(root, visit, {.links = files::Links::kFiles});
  Language best = "unknown";
  int bestCount = 0;
  for (const auto& [lang, n] : counts) {
    // A strict comparison over map order means ties go to the alphabetically first name: go 3 and
    // python 3 gives go.
    if (n > bestCount) {
      best = Language(lang);
      bestCount = n;
    }
  }
  return best;
}

}  // namespace tarnvik::langdetect

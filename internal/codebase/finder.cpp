#include "internal/codebase/finder.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"
#include "internal/files/files.hpp"
#include "internal/files/splitpath.hpp"
#include "internal/files/walk.hpp"

namespace tarnvik::codebase {
namespace {

constexpr std::array<std::string_view, 20> kStopWords = {"the", "a",   "an",  "and",  "or", "but",  "in",
                                                         "on",  "at",  "to",  "for",  "of", "with", "by",
                                                         "is",  "are", "was", "were", "be", "been"};

constexpr size_t kMaxKeywords = 5;
constexpr double kKeywordConfidence = 0.5;

// The byte length of the UTF-8 character s begins with; a byte that starts
// no valid sequence counts alone, as a decoder that yields U+FFFD would.
size_t runeLength(std::string_view s, char32_t* rune) {
  const base::UTF8Char ch = base::DecodeUTF8At(s, 0);
  *rune = ch.ok ? ch.cp : 0xFFFD;
  return ch.ok ? ch.len : 1;
}

// One character of a class ("\" quotes the next); false when the class is
// malformed there.
bool classChar(std::string_view& p, char32_t* out) {
  if (p.empty() || p[0] == '-' || p[0] == ']') return false;
  if (p[0] == '\\') {
    p.remove_prefix(1);
    if (p.empty()) return false;
  }
  const size_t n = runeLength(p, out);
  if (*out == 0xFFFD && n == 1 && static_cast<unsigned char>(p[0]) >= 0x80) return false;
  p.remove_prefix(n);
  // A class must still be closed after this character.
  return !p.empty();
}

// Reads the class that p begins after its "[", leaving p after its "]";
// with a name character given, *matched tells whether the class takes it.
bool readClass(std::string_view& p, char32_t c, bool* matched) {
  bool negated = false;
  if (!p.empty() && p[0] == '^') {
    negated = true;
    p.remove_prefix(1);
  }
  bool in = false;
  for (int ranges = 0;; ++ranges) {
    if (!p.empty() && p[0] == ']' && ranges > 0) {
      p.remove_prefix(1);
      break;
    }
    char32_t lo = 0, hi = 0;
    if (!classChar(p, &lo)) return false;
    hi = lo;
    if (p[0] == '-') {
      p.remove_prefix(1);
      if (!classChar(p, &hi)) return false;
    }
    if (lo <= c && c <= hi) in = true;
  }
  *matched = in != negated;
  return true;
}

bool wellFormed(std::string_view p) {
  while (!p.empty()) {
    const char c = p[0];
    p.remove_prefix(1);
    if (c == '\\') {
      if (p.empty()) return false;
      p.remove_prefix(1);
    } else if (c == '[') {
      bool ignored = false;
      if (!readClass(p, 0, &ignored)) return false;
    }
  }
  return true;
}

// Whether one pattern item (a character, "?", a class or a quoted
// character) at the start of p takes the character at the start of n;
// advances both past it.
bool matchOne(std::string_view& p, std::string_view& n) {
  if (n.empty()) return false;
  char32_t rune = 0;
  const size_t len = runeLength(n, &rune);
  const char c = p[0];
  p.remove_prefix(1);
  bool ok = false;
  if (c == '?') {
    ok = n[0] != '/';
  } else if (c == '[') {
    readClass(p, rune, &ok);
  } else {
    char lit = c;
    if (c == '\\') {
      lit = p[0];
      p.remove_prefix(1);
    }
    if (lit != n[0]) return false;
    n.remove_prefix(1);
    return true;
  }
  n.remove_prefix(len);
  return ok;
}

// Every item but "*" takes exactly one character, so going back to the last
// star is enough and the match stays linear in the name.
bool matchWellFormed(std::string_view p, std::string_view n) {
  std::string_view star_p, star_n;
  bool have_star = false;
  for (;;) {
    if (!p.empty() && p[0] == '*') {
      while (!p.empty() && p[0] == '*') p.remove_prefix(1);
      star_p = p;
      star_n = n;
      have_star = true;
      continue;
    }
    if (p.empty() && n.empty()) return true;
    if (!p.empty()) {
      std::string_view tp = p, tn = n;
      if (matchOne(tp, tn)) {
        p = tp;
        n = tn;
        continue;
      }
    }
    // A star never takes a "/".
    if (!have_star || star_n.empty() || star_n[0] == '/') return false;
    char32_t ignored = 0;
    star_n.remove_prefix(runeLength(star_n, &ignored));
    p = star_p;
    n = star_n;
  }
}

bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// The entries of a directory in ascending order of names: its
// subdirectories (links to directories included, as stat sees them) and its
// regular files; none when it cannot be read.
struct Listing {
  std::vector<std::string> dirs, regular;
};
Listing listDir(const std::string& dir) {
  Listing out;
  files::WalkVisitor visit;
  visit.enter = [&](const files::WalkEntry& e) {
    if (e.depth > 0) out.dirs.emplace_back(e.name);
    return true;
  };
  visit.file = [&](const files::WalkEntry& e) {
    out.regular.emplace_back(e.name);
    return true;
  };
  (void)files::Walk(dir, visit, {.links = files::Links::kFollow, .maxDepth = 1});
  return out;
}

// The paths under dir matching the elements from index i on, each level in
// ascending order of names; directories are entered as stat sees them, and
// a wildcard in the last element matches regular files only.
void globElements(const std::string& dir, const std::vector<std::string>& elems, size_t i,
                  std::vector<std::string>& out) {
  const bool last = i + 1 == elems.size();
  const std::string& elem = elems[i];
  std::vector<std::string> found;
  if (!hasMeta(elem)) {
    if (files::ExistsNoFollow(files::Join(dir, elem))) found.push_back(files::Join(dir, elem));
  } else {
    const Listing listing = listDir(dir);
    for (const std::string& name : last ? listing.regular : listing.dirs) {
      if (matchWellFormed(elem, name)) found.push_back(files::Join(dir, name));
    }
  }
  for (std::string& path : found) {
    if (last) out.push_back(std::move(path));
    else if (files::IsDir(path)) globElements(path, elems, i + 1, out);
  }
}

// The path relative to base when it lies inside it; none otherwise. Both
// are clean.
std::optional<std::string> relativeInside(const std::string& base, const std::string& path) {
  if (base == ".") {
    if (path == "." || path == ".." || path.starts_with("../") || path.starts_with("/")) return std::nullopt;
    return path;
  }
  if (base == "/") return path.size() > 1 && path[0] == '/' ? std::optional(path.substr(1)) : std::nullopt;
  if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0 || path[base.size()] != '/')
    return std::nullopt;
  return path.substr(base.size() + 1);
}

// The matches of the cleaned pattern under the project directory. The
// directory itself is taken as written, so a name holding "[" or "*" is not
// read as a pattern. A pattern whose ".." elements climb out of the project
// finds nothing: whatever it matched would lie outside and be dropped.
std::vector<std::string> globUnder(const std::string& root, const std::string& pattern) {
  std::vector<std::string> out;
  auto rest = relativeInside(root, pattern);
  if (!rest || !wellFormed(*rest)) return out;
  globElements(root, files::PathParts(*rest), 0, out);
  return out;
}

}  // namespace

const std::string_view kFindFilesPrompt =
    "Given this issue:\n"
    "%s\n"
    "\n"
    "Identify the 3-5 most relevant files to modify. Use list_files and read_file tools to explore the codebase.\n"
    "\n"
    "Focus on:\n"
    "- Main implementation files\n"
    "- Related test files\n"
    "- Configuration files if needed\n"
    "\n"
    "For each file, provide:\n"
    "1. Exact file path\n"
    "2. Why it is relevant\n"
    "3. Confidence (high/medium/low)\n"
    "\n"
    "Format your response as:\n"
    "FILE: path/to/file.ext\n"
    "REASON: Brief explanation\n"
    "CONFIDENCE: high|medium|low\n"
    "---\n";

Result<bool> matchElement(std::string_view pattern, std::string_view name) {
  if (!wellFormed(pattern)) return Fail("syntax error in pattern", ErrorCode::kInvalid);
  return matchWellFormed(pattern, name);
}

Result<FileFinder> NewFileFinder(std::shared_ptr<llm::Provider> provider, std::string work_dir, std::string model) {
  FileFinder f;
  f.language = langdetect::DetectLanguage(work_dir);
  f.queryAgent = agents::NewQuery(std::move(provider), work_dir, std::move(model));
  f.workDir = std::move(work_dir);
  return f;
}

Result<std::vector<RelevantFile>> FileFinder::FindRelevantFiles(Context& ctx, std::string_view issue) const {
  const std::string request = Sprintf(kFindFilesPrompt, issue);
  auto answer = queryAgent.Execute(ctx, {llm::UserMessage(request)});
  if (!answer) return Fail(Errorf("failed to find relevant files: %w", answer.error()));
  std::vector<RelevantFile> found = parseFileRecommendations(*answer);
  if (!found.empty()) return found;
  return fallbackSearch(issue);
}

std::vector<RelevantFile> parseFileRecommendations(std::string_view answer) {
  std::vector<RelevantFile> out;
  RelevantFile current;
  const auto close = [&] {
    if (!current.Path.empty()) out.push_back(std::move(current));
    current = RelevantFile{};
  };
  for (std::string_view raw : base::SplitLines(answer)) {
    const std::string_view line = base::TrimUnicodeSpace(raw);
    if (line.starts_with("FILE:")) {
      close();
      current.Path = std::string(base::TrimUnicodeSpace(line.substr(5)));
    } else if (line.starts_with("REASON:")) {
      current.Reason = std::string(base::TrimUnicodeSpace(line.substr(7)));
    } else if (line.starts_with("CONFIDENCE:")) {
      const std::string level = base::ToLower(base::TrimUnicodeSpace(line.substr(11)));
      if (level == "high") current.Confidence = 0.9;
      else if (level == "medium") current.Confidence = 0.6;
      else if (level == "low") current.Confidence = 0.3;
    }
  }
  close();
  return out;
}

std::vector<std::string> extractKeywords(std::string_view text) {
  std::vector<std::string> out;
  for (std::string& word : base::Fields(base::ToLower(text))) {
    if (out.size() == kMaxKeywords) break;
    if (word.size() <= 3) continue;
    if (std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end()) continue;
    out.push_back(std::move(word));
  }
  return out;
}

std::string getExtension(std::string_view language) {
  const std::string lang = base::ToLower(language);
  if (lang == "go") return "go";
  if (lang == "ruby") return "rb";
  if (lang == "elixir") return "ex";
  if (lang == "python") return "py";
  if (lang == "typescript" || lang == "javascript") return "ts";
  return "*";
}

Result<std::vector<RelevantFile>> FileFinder::fallbackSearch(std::string_view issue) const {
  std::vector<RelevantFile> out;
  const std::string ext = getExtension(language);
  const std::string root = files::Clean(workDir);
  for (const std::string& keyword : extractKeywords(issue)) {
    const std::string pattern = files::Clean(files::Join(files::Join(workDir, "**"), "*" + keyword + "*." + ext));
    for (const std::string& match : globUnder(root, pattern)) {
      auto rel = relativeInside(root, match);
      if (!rel) continue;
      RelevantFile f;
      f.Path = std::move(*rel);
      f.Reason = Sprintf("Filename matches keyword: %s", keyword);
      f.Confidence = kKeywordConfidence;
      out.push_back(std::move(f));
      if (out.size() >= kFallbackMaxFiles) return out;
    }
  }
  return out;
}

}  // namespace tarnvik::codebase

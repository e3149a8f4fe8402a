// The imports of a Go file's head in its plainest form, read without the
// grammar: a fast road for the import graph, which reads thousands of heads.
// Anything this reader is not sure of is left to the grammar, and a test
// holds the two to the same answers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gosyntax/gosyntax.hpp"

namespace tarnvik::gosyntax {
namespace {

bool identStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool asciiIdentChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }

bool keyword(std::string_view w) {
  static constexpr std::string_view kKeywords[] = {
      "break", "case",   "chan",   "const",  "continue", "default", "defer",     "else", "fallthrough",
      "for",   "func",   "go",     "goto",   "if",       "import",  "interface", "map",  "package",
      "range", "return", "select", "struct", "switch",   "type",    "var"};
  for (std::string_view k : kKeywords)
    if (w == k) return true;
  return false;
}

// A reader of the plainest heads; any step that meets something else fails,
// and the head goes to the grammar.
class PlainHead {
 public:
  explicit PlainHead(std::string_view s) : s_(s) {}

  std::optional<std::vector<std::string>> read() {
    std::vector<std::string> paths;
    if (!blanks(true) || !word("package")) return std::nullopt;
    std::string_view name;
    if (!blanks(false) || !ident(name) || name == "_" || !lineEnd()) return std::nullopt;
    for (;;) {
      if (!blanks(true)) return std::nullopt;
      if (i_ == s_.size()) return paths;
      if (!word("import") || !blanks(false)) return std::nullopt;
      if (i_ < s_.size() && s_[i_] == '(') {
        ++i_;
        for (;;) {
          if (!blanks(true)) return std::nullopt;
          if (i_ < s_.size() && s_[i_] == ')') break;
          if (!spec(paths) || !blanks(false)) return std::nullopt;
          if (i_ < s_.size() && s_[i_] == ')') break;
          if (i_ == s_.size() || (s_[i_] != '\n' && s_[i_] != ';')) return std::nullopt;
          ++i_;
        }
        ++i_;
      } else if (!spec(paths)) {
        return std::nullopt;
      }
      if (!lineEnd()) return std::nullopt;
    }
  }

 private:
  // Passes over white space and comments, line breaks too when `lines`;
  // false at a byte no plain head holds, or at a comment holding a line
  // break where none may come.
  bool blanks(bool lines) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || (lines && c == '\n')) {
        ++i_;
      } else if (s_.substr(i_, 2) == "//") {
        const size_t eol = s_.find('\n', i_);
        const size_t end = eol == std::string_view::npos ? s_.size() : eol;
        if (!commentText(s_.substr(i_, end - i_))) return false;
        i_ = end;
      } else if (s_.substr(i_, 2) == "/*") {
        const size_t close = s_.find("*/", i_ + 2);
        if (close == std::string_view::npos) return false;
        const std::string_view text = s_.substr(i_, close + 2 - i_);
        if (!commentText(text) || (!lines && text.find('\n') != std::string_view::npos)) return false;
        i_ = close + 2;
      } else {
        return true;
      }
    }
    return true;
  }

  // Comments may hold any text but control characters other than tabs and
  // line ends.
  static bool commentText(std::string_view text) {
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return false;
      if (c == 0x7f) return false;
    }
    return true;
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    if (i_ + w.size() < s_.size() && asciiIdentChar(s_[i_ + w.size()])) return false;
    i_ += w.size();
    return true;
  }

  bool ident(std::string_view& out) {
    if (i_ == s_.size() || !identStart(s_[i_])) return false;
    const size_t start = i_;
    while (i_ < s_.size() && asciiIdentChar(s_[i_])) ++i_;
    if (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) >= 0x80) return false;
    out = s_.substr(start, i_ - start);
    return !keyword(out);
  }

  // An import spec: an optional name, then the path.
  bool spec(std::vector<std::string>& paths) {
    std::string_view name;
    if (i_ < s_.size() && s_[i_] == '.') ++i_;
    else if (i_ < s_.size() && identStart(s_[i_]) && !ident(name)) return false;
    if (!blanks(false) || i_ == s_.size() || s_[i_] != '"') return false;
    const size_t start = ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
      ++i_;
    }
    if (i_ == s_.size()) return false;
    paths.emplace_back(s_.substr(start, i_ - start));
    ++i_;
    return true;
  }

  // The end of a declaration: its line's end, a semicolon or the end of the
  // head, after white space and comments on the same line.
  bool lineEnd() {
    if (!blanks(false)) return false;
    if (i_ == s_.size()) return true;
    if (s_[i_] != '\n' && s_[i_] != ';') return false;
    ++i_;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<std::string>> PlainImports(std::string_view head) { return PlainHead(head).read(); }

}  // namespace tarnvik::gosyntax

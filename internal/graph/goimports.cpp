/*
 * Finds where the head of Go source ends, using a byte scanner that skips comments and string,
 * rune and raw literals and counts bracket depth. It then reads the head's import paths with
 * gosyntax::PlainImports first, and with a full gosyntax parse only when that declines.
 */
#include "internal/graph/goimports.hpp"

#include "internal/gosyntax/gosyntax.hpp"

namespace tarnvik::graph {
namespace {

bool identChar(unsigned char c) {
  // Bytes from 0x80 up count as identifier bytes, so a word with non-ASCII letters is taken whole
  // and never cut into a keyword.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

bool declKeyword(std::string_view w) { return w == "func" || w == "type" || w == "var" || w == "const"; }

}  // namespace

size_t goHeadEnd(std::string_view s, bool complete) {
  const size_t n = s.size();
  // Anything the scan cannot close (a comment, a literal, the text itself) ends at the length when
  // the text is complete, and at npos otherwise, since more input may settle it.
  const size_t undecided = complete ? n : std::string_view::npos;
  int depth = 0;
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      const size_t eol = s.find('\n', i);
      if (eol == std::string_view::npos) return undecided;
      i = eol + 1;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const size_t close = s.find("*/", i + 2);
      if (close == std::string_view::npos) return undecided;
      i = close + 2;
    } else if (c == '"' || c == '\'') {
      ++i;
      while (i < n && s[i] != static_cast<char>(c) && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
      if (i >= n) return undecided;
      ++i;
    } else if (c == '`') {
      const size_t close = s.find('`', i + 1);
      if (close == std::string_view::npos) return undecided;
      i = close + 1;
    } else if (c == '(' || c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == ')' || c == '}' || c == ']') {
      --depth;
      ++i;
    } else if (identChar(c) && !(c >= '0' && c <= '9')) {
      const size_t start = i;
      while (i < n && identChar(static_cast<unsigned char>(s[i]))) ++i;
      // A closer with no opener leaves depth below zero, which still counts as top level. For
      // example, in "package p\nfunc f(){}" the word func is found at offset 10, which is
      // returned.
      if (depth <= 0 && declKeyword(s.substr(start, i - start))) {
        // A keyword at the very end of a part of the file may go on.
        if (i == n && !complete) return std::string_view::npos;
        return start;
      }
    } else {
      ++i;
    }
  }
  return undecided;
}

std::optional<std::vector<std::string>> GoImportReader::imports(std::string_view head) {
  if (auto plain = gosyntax::PlainImports(head)) return plain;
  return parsedImports(head);
}

std::optional<std::vector<std::string>> GoImportReader::parsedImports(std::string_view head) {
  auto tree = gosyntax::Parse(std::string(head));
  // A head that parses but has no package clause gives none, the same as one that fails to parse.
  if (!tree || !gosyntax::PackageName(*tree)) return std::nullopt;
  std::vector<std::string> paths;
  for (gosyntax::Import& i : gosyntax::Imports(*tree)) paths.push_back(std::move(i.path));
  return paths;
}

}  // namespace tarnvik::graph

#include "internal/graph/goimports.hpp"

#include <cstring>

#include <tree_sitter/api.h>

#include "internal/gosyntax/gosyntax.hpp"

extern "C" const TSLanguage* tree_sitter_go(void);

namespace tarnvik::graph {
namespace {

bool identChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

bool declKeyword(std::string_view w) { return w == "func" || w == "type" || w == "var" || w == "const"; }

std::string_view nodeText(TSNode n, std::string_view src) {
  const uint32_t b = ts_node_start_byte(n), e = ts_node_end_byte(n);
  if (b > e || e > src.size()) return {};
  return src.substr(b, e - b);
}

bool isType(TSNode n, const char* type) { return std::strcmp(ts_node_type(n), type) == 0; }

// Calls visit with each named child in order until it returns false. A
// cursor, not child indexes: finding the k-th child walks from the first,
// and a head of a hundred thousand comments has as many children.
template <typename Visit>
void forNamedChildren(TSNode parent, Visit&& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(parent);
  for (bool more = ts_tree_cursor_goto_first_child(&cursor); more; more = ts_tree_cursor_goto_next_sibling(&cursor)) {
    const TSNode child = ts_tree_cursor_current_node(&cursor);
    if (ts_node_is_named(child) && !visit(child)) break;
  }
  ts_tree_cursor_delete(&cursor);
}

void addSpec(TSNode spec, std::string_view src, std::vector<std::string>& out) {
  TSNode path = ts_node_child_by_field_name(spec, "path", 4);
  if (ts_node_is_null(path)) return;
  std::string_view text = nodeText(path, src);
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '`') && text.back() == text.front())
    text = text.substr(1, text.size() - 2);
  out.emplace_back(text);
}

}  // namespace

size_t goHeadEnd(std::string_view s, bool complete) {
  const size_t n = s.size();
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

GoImportReader::GoImportReader() : parser_(ts_parser_new()) { ts_parser_set_language(parser_, tree_sitter_go()); }

GoImportReader::~GoImportReader() { ts_parser_delete(parser_); }

std::optional<std::vector<std::string>> GoImportReader::imports(std::string_view head) {
  auto parsed = gosyntax::ParseWithin(parser_, head, gosyntax::ParseBudget(head.size()));
  if (!parsed) return std::nullopt;
  TSTree* tree = *parsed;
  const TSNode root = ts_tree_root_node(tree);
  std::optional<std::vector<std::string>> out;
  if (!ts_node_has_error(root)) {
    bool seenPackage = false;
    std::vector<std::string> paths;
    forNamedChildren(root, [&](TSNode child) {
      if (isType(child, "comment")) return true;
      if (!seenPackage) {
        seenPackage = isType(child, "package_clause");
        return seenPackage;
      }
      if (!isType(child, "import_declaration")) return false;
      forNamedChildren(child, [&](TSNode spec) {
        if (isType(spec, "import_spec")) {
          addSpec(spec, head, paths);
        } else if (isType(spec, "import_spec_list")) {
          forNamedChildren(spec, [&](TSNode item) {
            if (isType(item, "import_spec")) addSpec(item, head, paths);
            return true;
          });
        }
        return true;
      });
      return true;
    });
    if (seenPackage) out = std::move(paths);
  }
  ts_tree_delete(tree);
  return out;
}

}  // namespace tarnvik::graph

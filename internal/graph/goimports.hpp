// The package clause and imports of Go files, read with the Go grammar from
// the head of each file only: the text before its first top-level
// declaration that is not an import.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik::graph {

// The most of a Go file read for its head. A file whose package clause and
// imports do not end within it is passed over: real heads are a few
// kilobytes, and without a bound a file of zeros (or a sparse 10 GB one) is
// read whole looking for its first declaration.
inline constexpr size_t kGoHeadLimit = size_t{1} << 20;

// Where the head of Go source ends: the offset of the first func, type, var
// or const keyword outside comments, strings and brackets. At the end of the
// text that is its length when `complete`; when more text may follow, none
// (npos) is given unless the keyword is sure to be whole.
size_t goHeadEnd(std::string_view src, bool complete);

class GoImportReader {
 public:
  GoImportReader() = default;
  GoImportReader(const GoImportReader&) = delete;
  GoImportReader& operator=(const GoImportReader&) = delete;

  // The import paths of a head, quotes removed, in order; none when the head
  // has a syntax error or does not open with a package clause. A head in
  // the plainest form (gosyntax::PlainImports) is read without the grammar.
  std::optional<std::vector<std::string>> imports(std::string_view head);
  // The same read by the Go grammar, whatever the head's form.
  std::optional<std::vector<std::string>> parsedImports(std::string_view head);
};

}  // namespace tarnvik::graph

// Go source through the syntax wrapper and the readers over it: the mock
// generator's interfaces, the coverage analyzer's complexity estimate, the
// API documentation's routes, the refactoring and migration type printers;
// and the reader of plain heads, which must read a head as the grammar does.

#include "internal/gosyntax/gosyntax.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/coverage/coverage.hpp"
#include "internal/docs/api.hpp"
#include "internal/migration/generator.hpp"
#include "internal/mockgen/generator.hpp"
#include "internal/refactor/gocode.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  const std::string source(fuzz::Bytes(data, size));
  // One parse serves every reader: a deeply nested input takes long to
  // parse, and the readers' own parsing is the same call.
  auto tree = gosyntax::Parse(source);
  const std::optional<std::vector<std::string>> plain = gosyntax::PlainImports(source);
  if (!tree) {
    (void)gosyntax::PackageName(source);
    // What the grammar could not read is no plain head.
    if (plain) std::abort();
    return 0;
  }
  if (plain) {
    if (!gosyntax::PackageName(*tree)) std::abort();
    std::vector<std::string> parsed;
    for (gosyntax::Import& i : gosyntax::Imports(*tree)) parsed.push_back(std::move(i.path));
    if (parsed != *plain) std::abort();
  }
  (void)gosyntax::PackageName(*tree);
  gosyntax::Walk(tree->Root(), [](gosyntax::Node n) {
    const std::string_view kind = n.Kind();
    if (kind == "function_declaration" || kind == "method_declaration") {
      (void)coverage::CoverageAnalyzer::estimateComplexity(n);
      (void)refactor::formatSignature(n);
      (void)gosyntax::FormatSignature(gosyntax::SignatureOf(n));
    } else if (kind == "type_spec" || kind == "type_alias") {
      (void)refactor::formatTypeSpec(n);
    } else if (kind.ends_with("_type")) {
      // A type's own parts are printed with it.
      (void)gosyntax::TypeString(n);
      return false;
    }
    return true;
  });
  (void)gosyntax::Declarations(*tree);
  (void)gosyntax::Imports(*tree);
  (void)gosyntax::TokenKey(tree->Source());
  (void)mockgen::interfacesOf(*tree, "fuzz.go");
  (void)migration::MigrationGenerator().parseModels(*tree);
  (void)docs::goEndpoints(*tree, "routes.go");
  return 0;
}

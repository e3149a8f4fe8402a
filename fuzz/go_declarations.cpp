// The Go rewrite check over a file and answers made from it: the file
// itself is kept; dropping a declaration the request does not name, or
// changing the body of a function it does not name, is refused; adding a
// declaration is not. The first byte picks the declaration, the rest is the
// file.

#include <string>

#include "internal/gosyntax/gosyntax.hpp"
#include "internal/tools/goanswer.hpp"

#include "fuzz/fuzz_support.hpp"

namespace {

// Whether text is a Go file the grammar takes without gofmt's help, so
// the check parses it as the property does.
bool source(const std::string& text) {
  auto tree = tarnvik::gosyntax::Parse(text);
  return tree && tarnvik::gosyntax::CheckSourceFile(*tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  if (size < 2) return 0;
  std::string file(fuzz::Bytes(data + 1, size - 1));
  if (!file.ends_with('\n')) file += '\n';
  auto tree = gosyntax::Parse(file);
  if (!tree || !gosyntax::CheckSourceFile(*tree)) return 0;
  const gosyntax::FileDeclarations decls = gosyntax::Declarations(*tree);
  fuzz::Check(static_cast<bool>(tools::checkKeepsDeclarations("f.go", file, file)), "a file is refused against itself");

  const std::string added = file + "\nfunc fuzzAddedDeclaration() {}\n";
  if (source(added)) {
    auto kept = tools::checkKeepsDeclarations("f.go", file, added);
    fuzz::Check(static_cast<bool>(kept), "an added declaration is refused: " + (kept ? "" : kept.error().message()));
  }
  if (decls.decls.empty()) return 0;
  const gosyntax::Declaration& pick = decls.decls[data[0] % decls.decls.size()];
  if (pick.names.empty()) return 0;
  const size_t begin = pick.node.StartByte(), end = pick.node.EndByte();

  std::string dropped = file;
  dropped.erase(begin, end - begin);
  if (source(dropped))
    fuzz::Check(!tools::checkKeepsDeclarations("f.go", file, dropped), "a dropped declaration passes");

  const gosyntax::Node body = pick.node.ChildByField("body");
  if (!body.IsNull() && body.Text().starts_with("{")) {
    std::string changed = file;
    changed.insert(body.StartByte() + 1, "\n\t_ = 0\n");
    if (source(changed))
      fuzz::Check(!tools::checkKeepsDeclarations("f.go", file, changed), "a changed function body passes");
  }
  return 0;
}

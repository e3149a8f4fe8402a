// How a Go file refers to a package-level name (the refactorings' usage
// filter) and the generators' header line: any text, no crash, and what
// is found is there.

#include "internal/ownfile/ownfile.hpp"
#include "internal/refactor/gocode.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Bytes(data, size), 4);
  const std::string &line = parts[0], &qualifier = parts[1], &name = parts[2], &source = parts[3];
  for (bool call : {false, true}) {
    if (name.empty() || !refactor::refersTo(line, qualifier, name, call)) continue;
    fuzz::Check(line.find(qualifier.empty() ? name : qualifier + "." + name) != std::string::npos,
                "a reference spells its qualifier and name");
  }
  const refactor::GoPackage pkg{"/p", name, qualifier};
  (void)refactor::qualifierIn(pkg, "/p/a.go", source);
  for (const char* path : {"a_test.go", "test_a.py", "API.md", "a.json"}) {
    const std::string written = ownfile::WithHeader(source, path);
    fuzz::Check(ownfile::Header(path).empty() || ownfile::IsOwn(written, path), "a written header is found");
    fuzz::Check(written.ends_with(source), "the code follows the header whole");
  }
  return 0;
}

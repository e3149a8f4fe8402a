/*
 * Tests interface extraction and description together on a table of Go sources, covering grouped
 * names, type texts, embeddings and nested declarations. Each case must describe the same through
 * the source overload and the tree overload. Further tests cover deeply nested types and the fence
 * extraction used on model answers.
 */
#include "internal/mockgen/generator.hpp"

#include <gtest/gtest.h>

#include "internal/extract/extract.hpp"

namespace tarnvik::mockgen {
namespace {

// Each case's source is wrapped in a "package store" file so the Package of the first interface
// can be checked too.
TEST(Describe, InterfacesAndTheirTypeTexts) {
  struct Case {
    std::string name, source, description;
  };
  const std::vector<Case> cases = {
      {"store",
       "type Store interface {\n\tGet(ctx context.Context, id string) (User, error)\n\tClose() error\n\tReset()\n}",
       "Interface: Store\n  Get(ctx context.Context, id string) (User, error)\n  Close() error\n  Reset()\n"},
      {"type texts",
       "type T interface {\n\tA(b [4]byte, f func(int), g G[int], xs ...string)\n"
       "\tB(s chan<- int, r <-chan int, c chan int) (m map[string][]int, p *x.Y)\n"
       "\tC(int, string) (a, b int)\n\tD(i interface{ M() }, s struct{}, q (int))\n}",
       "Interface: T\n  A(b [4]byte, f func(int), g G[int], xs ...string)\n"
       "  B(s chan<- int, r <-chan int, c chan int) (map[string][]int, *x.Y)\n"
       "  C(int, string) int\n  D(i interface{ M() }, s struct{}, q (int))\n"},
      {"grouped names", "type G interface{ Put(a, b int) }", "Interface: G\n  Put(a int, b int)\n"},
      {"embedding only", "type R interface {\n\tio.Reader\n\t~int | string\n}", "Interface: R\n"},
      {"inside a function and two of them",
       "type A interface{ X() }\nfunc f() {\n\ttype inner interface{ Y() bool }\n}",
       "Interface: A\n  X()\n\nInterface: inner\n  Y() bool\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = "package store\n\n" + c.source + "\n";
    auto found = interfacesOf(source, "s.go");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(describeInterfaces(*found), c.description);
    auto tree = gosyntax::Parse(source);
    ASSERT_TRUE(tree);
    // The parsed-tree overload must give exactly the same description as the source-text overload.
    EXPECT_EQ(describeInterfaces(interfacesOf(*tree, "s.go")), c.description);
    ASSERT_FALSE(found->empty());
    EXPECT_EQ((*found)[0].Package, "store");
  }
  // A file with only a struct and a function is a successful, empty result, not an error.
  auto none = interfacesOf("package p\n\ntype S struct{ A int }\nfunc F() {}\n", "t.go");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An interface left unclosed fails to parse, so the source overload returns an error.
  EXPECT_FALSE(interfacesOf("package p\ntype I interface {\n", "t.go"));
}

// Parameter types nested twenty thousand deep print whole; printing them
// once overflowed the stack.
TEST(Describe, DeeplyNestedTypes) {
  // Each type is 20000 levels deep, for example "*" repeated 20000 times followed by "int".
  constexpr int kDepth = 20000;
  std::string stars, slices;
  for (int i = 0; i < kDepth; ++i) stars += "*", slices += "[]";
  // Three shapes are tried: pointers, slices, and a map whose value type is a deep slice. Each
  // serves as both parameter and return type.
  for (const std::string& type : {stars + "int", slices + "int", "map[string]" + slices + "int"}) {
    // Only the first 12 characters go into the trace, so a failure does not print the whole type.
    SCOPED_TRACE(type.substr(0, 12));
    auto found = interfacesOf("package p\n\ntype I interface{ M(v " + type + ") " + type + " }\n", "i.go");
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    ASSERT_EQ((*found)[0].Methods.size(), 1u);
    // The type text must come back exactly as written in the source.
    EXPECT_EQ((*found)[0].Methods[0].Params[0].Type, type);
    EXPECT_EQ((*found)[0].Methods[0].Returns[0].Type, type);
  }
}

TEST(ClosedBlockOrDroppedFences, AFencedBlockIsTheCodeElseFencesDroppedProseKept) {
  // A closed fenced block gives only the code inside it.
  EXPECT_EQ(extract::ClosedBlockOrDroppedFences("Here it is:\n```go\npackage store\n```\n"), "package store");
  // A block that never closes keeps its opener: the answer was cut.
  EXPECT_EQ(extract::ClosedBlockOrDroppedFences("Here it is:\n```go\npackage store\n"),
            "Here it is:\n```go\npackage store");
  // Text with no fences is kept, trimmed of surrounding whitespace.
  EXPECT_EQ(extract::ClosedBlockOrDroppedFences("  package store  \n"), "package store");
}

}  // namespace
}  // namespace tarnvik::mockgen

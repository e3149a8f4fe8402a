/*
 * Tests for the Go printers and the grep usage search. They check that type texts print back
 * exactly as written, that a very deep type prints whole, and that signatures drop receivers, type
 * parameters and result names. They also check that searchUsages splits grep lines, keeps
 * whole-word matches only, and fails when grep cannot start.
 */
#include "internal/refactor/gocode.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tarnvik::refactor {
namespace {

// The type of `var x T` in a parsed file, for the printers.
struct TypeOf {
  // Wraps the type in a var declaration and keeps the parsed tree as a member, so node stays valid
  // for as long as the TypeOf object lives.
  explicit TypeOf(const std::string& type) : tree(*gosyntax::Parse("package p\nvar x " + type + "\n")) {
    // The callback returns false once node is set, so the first var_spec's type is the one kept.
    gosyntax::Walk(tree.Root(), [&](gosyntax::Node n) {
      if (n.Kind() == "var_spec") node = n.ChildByField("type");
      return node.IsNull();
    });
  }
  gosyntax::Tree tree;
  gosyntax::Node node;
};

// The coordinators' texts print every type whole, through the one printer.
TEST(Printers, TypeTextsAreWhole) {
  // Each case must come back unchanged, including a parenthesised type, a generic instance and a
  // receive-only channel.
  const std::vector<std::string> types = {"T",
                                          "*T",
                                          "pkg.T",
                                          "[]T",
                                          "[4]T",
                                          "map[string]*T",
                                          "struct{ A int }",
                                          "interface{ M() }",
                                          "func(int) error",
                                          "chan int",
                                          "<-chan int",
                                          "G[int]",
                                          "(T)"};
  for (const std::string& type : types) {
    SCOPED_TRACE(type);
    auto tree = gosyntax::Parse("package p\ntype X " + type + "\n");
    ASSERT_TRUE(tree) << tree.error().message();
    gosyntax::Node spec;
    gosyntax::Walk(tree->Root(), [&](gosyntax::Node n) {
      if (n.Kind() == "type_spec") spec = n;
      return spec.IsNull();
    });
    EXPECT_EQ(formatTypeSpec(spec), "type X " + type);
  }
}

TEST(Printers, DeeplyNestedTypes) {
  std::string deep;
  // This builds 20000 alternating "[]" and "*" levels, and all of them must appear in the printed
  // text.
  for (int i = 0; i < 20000; ++i) deep += i % 2 ? "*" : "[]";
  TypeOf t(deep + "T");
  ASSERT_FALSE(t.node.IsNull());
  EXPECT_EQ(gosyntax::TypeString(t.node), deep + "T");
}

TEST(Printers, SignatureAndTypeTexts) {
  auto tree = gosyntax::Parse(
      "package p\n"
      "func (s *S) M(a, b int, xs ...string) (n int, err error) { return }\n"
      "func G[T any](v T, m map[string]T) T { return v }\n"
      "func R() (a, b int) { return }\n"
      "func N(pkg.T, []byte) {}\n"
      "func P(m map[string]int, f func() error, c chan int) error { return nil }\n"
      "type A = map[string]int\n"
      "type L[T any] []T\n");
  ASSERT_TRUE(tree) << tree.error().message();
  std::vector<std::string> signatures, types;
  gosyntax::Walk(tree->Root(), [&](gosyntax::Node n) {
    if (n.Kind() == "function_declaration" || n.Kind() == "method_declaration")
      signatures.push_back(formatSignature(n));
    if (n.Kind() == "type_spec" || n.Kind() == "type_alias") types.push_back(formatTypeSpec(n));
    return true;
  });
  // The expected texts show the receiver of M gone, "a, b int" split per name, G's "[T any]"
  // dropped, R's "(a, b int)" reduced to one int, and N's unnamed parameters printed bare.
  EXPECT_EQ(signatures,
            (std::vector<std::string>{"func M(a int, b int, xs ...string) (int, error)",
                                      "func G(v T, m map[string]T) T", "func R() int", "func N(pkg.T, []byte)",
                                      "func P(m map[string]int, f func() error, c chan int) error"}));
  // The alias's "=" and L's type parameters are absent from the texts.
  EXPECT_EQ(types, (std::vector<std::string>{"type A map[string]int", "type L []T"}));
}

TEST(SearchUsages, SplitsAtTheFirstTwoColons) {
  const std::string dir = std::filesystem::temp_directory_path() / ("refactor-usage-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The matched line has colons inside its text to check the split, and b.txt is left out by
  // --include.
  std::ofstream(dir + "/a.go") << "package a\n\nvar s = \"Get: x:y\" // Get\n";
  std::ofstream(dir + "/b.txt") << "Get\n";
  auto found = searchUsages(dir, "Get");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].File, dir + "/a.go");
  EXPECT_EQ((*found)[0].Line, 3);
  EXPECT_EQ((*found)[0].Text, "var s = \"Get: x:y\" // Get");
  // Only the whole identifier counts: a longer name holding it is another.
  std::ofstream(dir + "/c.go") << "package a\n\nfunc GetAll() {}\nfunc x() { Get(); _ = GetAll }\n";
  auto whole = searchUsages(dir, "Get");
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole->size(), 2u);
  const UsageMatch& inC = (*whole)[0].File == dir + "/c.go" ? (*whole)[0] : (*whole)[1];
  EXPECT_EQ(inC.File, dir + "/c.go");
  EXPECT_EQ(inC.Line, 4);
  std::filesystem::remove(dir + "/c.go");

  // Even a symbol that starts with "-" is read as a pattern, and no match gives an empty success.
  auto none = searchUsages(dir, "-nothing-here");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  auto missing = searchUsages(dir, "Get");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("\"grep\""), std::string::npos) << missing.error().message();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnvik::refactor

#include "internal/refactor/gocode.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tarnvik::refactor {
namespace {

// The type of `var x T` in a parsed file, for the printers.
struct TypeOf {
  explicit TypeOf(const std::string& type) : tree(*gosyntax::Parse("package p\nvar x " + type + "\n")) {
    gosyntax::Walk(tree.Root(), [&](gosyntax::Node n) {
      if (n.Kind() == "var_spec") node = n.ChildByField("type");
      return node.IsNull();
    });
  }
  gosyntax::Tree tree;
  gosyntax::Node node;
};

TEST(Printers, OneRowPerKind) {
  struct Row {
    std::string type, breaking, signature, typed;
  };
  const std::vector<Row> rows = {
      {"T", "T", "T", "T"},
      {"*T", "*T", "*T", "*T"},
      {"pkg.T", "pkg.T", "pkg.T", "unknown"},
      {"[]T", "[]T", "[]T", "[]T"},
      {"[4]T", "[]T", "[]T", "[]T"},
      {"map[string]*T", "map[string]*T", "", "map[string]*T"},
      {"struct{ A int }", "struct{...}", "", "struct{...}"},
      {"interface{ M() }", "interface{...}", "", "interface{...}"},
      {"func(int) error", "func(...)", "", "unknown"},
      {"chan int", "unknown", "", "unknown"},
      {"G[int]", "unknown", "", "unknown"},
      {"(T)", "unknown", "", "unknown"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    TypeOf t(r.type);
    ASSERT_FALSE(t.node.IsNull());
    EXPECT_EQ(breakingExprToString(t.node), r.breaking);
    EXPECT_EQ(signatureExprToString(t.node), r.signature);
    EXPECT_EQ(typeExprToString(t.node), r.typed);
  }
}

TEST(Printers, DeeplyNestedTypes) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += i % 2 ? "*" : "[]";
  TypeOf t(deep + "T");
  ASSERT_FALSE(t.node.IsNull());
  EXPECT_EQ(breakingExprToString(t.node), deep + "T");
  EXPECT_EQ(signatureExprToString(t.node), deep + "T");
  EXPECT_EQ(typeExprToString(t.node), deep + "T");
}

TEST(Printers, SignatureAndTypeTexts) {
  auto tree = gosyntax::Parse(
      "package p\n"
      "func (s *S) M(a, b int, xs ...string) (n int, err error) { return }\n"
      "func G[T any](v T, m map[string]T) T { return v }\n"
      "func R() (a, b int) { return }\n"
      "func N(pkg.T, []byte) {}\n"
      "type A = map[string]int\n"
      "type L[T any] []T\n");
  ASSERT_TRUE(tree) << tree.error().message();
  std::vector<std::string> breaking, signature, types;
  gosyntax::Walk(tree->Root(), [&](gosyntax::Node n) {
    if (n.Kind() == "function_declaration" || n.Kind() == "method_declaration") {
      breaking.push_back(formatSignature(n, breakingExprToString));
      signature.push_back(formatSignature(n, signatureExprToString));
    }
    if (n.Kind() == "type_spec" || n.Kind() == "type_alias") types.push_back(formatTypeSpec(n, typeExprToString));
    return true;
  });
  EXPECT_EQ(breaking,
            (std::vector<std::string>{"func M(a int, b int, xs ...string) (int, error)",
                                      "func G(v T, m map[string]T) T", "func R() int", "func N(pkg.T, []byte)"}));
  EXPECT_EQ(signature[1], "func G(v T, m ) T");
  EXPECT_EQ(types, (std::vector<std::string>{"type A map[string]int", "type L []T"}));
}

TEST(SearchUsages, SplitsAtTheFirstTwoColons) {
  const std::string dir = std::filesystem::temp_directory_path() / ("refactor-usage-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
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

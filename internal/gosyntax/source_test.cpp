/*
 * Tests the Go syntax helpers by parsing small Go sources and checking the results. The checks
 * cover how types and function signatures print back, which comments count as build constraints,
 * as directives of a declaration or as loose directives, when two sources have the same tokens,
 * and how imports are named. The printed helper wraps a bare type in a one-line var declaration.
 * It then finds the first var_spec and prints that spec's type field.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/gosyntax/gosyntax.hpp"

namespace tarnvik::gosyntax {
namespace {

// The type of "var x <type>" printed back.
std::string printed(const std::string& type) {
  // TypeString takes a node of a parsed tree, so the bare type is given a package clause and a var
  // declaration to sit in.
  auto tree = Parse("package p\n\nvar x " + type + "\n");
  // A parse failure comes back as text, so the comparing test shows it as a mismatch instead of
  // reading a missing tree.
  if (!tree) return "parse error: " + tree.error().message();
  Node spec;
  // The callback keeps only the first var_spec it meets, and its result turns false once one is
  // found.
  Walk(tree->Root(), [&](Node n) {
    if (n.Kind() == "var_spec" && spec.IsNull()) spec = n;
    return spec.IsNull();
  });
  return TypeString(spec.ChildByField("type"));
}

TEST(TypeString, EveryKindOfType) {
  struct Case {
    // The multi-line struct case shows the printed form joining fields with "; " and dropping
    // comments and line breaks.
    std::string type, want;  // want empty: the type as written
  };
  for (const Case& c : std::vector<Case>{
           {"int", ""},
           {"pkg.T", ""},
           {"*pkg.T", ""},
           {"[]byte", ""},
           {"[4]byte", ""},
           {"[N * 2]int", ""},
           {"[2][3]*T", ""},
           {"map[string]int", ""},
           {"map[string][]*pkg.T", ""},
           {"chan int", ""},
           {"<-chan int", ""},
           {"chan<- int", ""},
           {"chan<- <-chan int", ""},
           {"func()", ""},
           {"func() error", ""},
           {"func(a, b int, rest ...string) (n int, err error)", ""},
           {"func(int, ...string) (int, error)", ""},
           {"func(func() error) func(int) bool", ""},
           {"struct{}", ""},
           {"struct{ A, B int `json:\"a\"`; *pkg.Embedded; io.Reader }", ""},
           {"struct {\n\tA int // the a\n\tB string\n}", "struct{ A int; B string }"},
           {"interface{}", ""},
           {"interface{ io.Reader; M(x int) error; N() }", ""},
           {"interface{ ~int | ~string }", ""},
           {"List[int]", ""},
           {"pkg.Map[string, []T]", ""},
           {"(*T)", ""},
           {"func(m map[string]int, f func() error, c chan int) error", ""},
       }) {
    // Streaming the input names the failing case in the report.
    EXPECT_EQ(printed(c.type), c.want.empty() ? c.type : c.want) << c.type;
  }
}

TEST(TypeString, NestsWithoutRecursion) {
  std::string deep;
  // The type built here is 20000 nested pointers, and it must print back unchanged.
  for (int i = 0; i < 20000; ++i) deep += "*";
  EXPECT_EQ(printed(deep + "int"), deep + "int");
}

TEST(Signature, ReceiverTypeParametersParametersResults) {
  struct Case {
    std::string decl, want;
  };
  for (const Case& c : std::vector<Case>{
           {"func Process(m map[string]int, f func() error, c chan int) error {}",
            "func Process(m map[string]int, f func() error, c chan int) error"},
           {"func (s *Server[K]) Get(ctx context.Context, keys ...K) (v []byte, err error) {}",
            "func (s *Server[K]) Get(ctx context.Context, keys ...K) (v []byte, err error)"},
           {"func Map[K comparable, V any](m map[K]V, f func(V) V) map[K]V {}",
            "func Map[K comparable, V any](m map[K]V, f func(V) V) map[K]V"},
           {"func Gen(g <-chan struct{}, a, b [4]byte) {}", "func Gen(g <-chan struct{}, a [4]byte, b [4]byte)"},
           {"func (T) Two() (int, error) {}", "func (T) Two() (int, error)"},
       }) {
    auto tree = Parse("package p\n\n" + c.decl + "\n");
    ASSERT_TRUE(tree) << tree.error().message();
    // The package clause is the root's first named child, so back() is the declaration under test.
    const Node decl = tree->Root().NamedChildren().back();
    EXPECT_EQ(FormatSignature(SignatureOf(decl)), c.want);
  }
  // A grouped parameter list such as "a, b int" becomes one Field for each name, as the Gen case
  // above also prints. receiverType drops the star that the receiver Field keeps.
  auto tree = Parse("package p\n\nfunc (s *Server) Get(a, b int) (n int) {}\n");
  ASSERT_TRUE(tree);
  const Signature sig = SignatureOf(tree->Root().NamedChildren().back());
  EXPECT_EQ(sig.name, "Get");
  EXPECT_EQ(sig.receiverType, "Server");
  EXPECT_EQ(sig.receiver, (std::vector<Field>{{"s", "*Server"}}));
  EXPECT_EQ(sig.params, (std::vector<Field>{{"a", "int"}, {"b", "int"}}));
  EXPECT_EQ(sig.results, (std::vector<Field>{{"n", "int"}}));
}

TEST(Declarations, DirectivesAsGoAttachesThem) {
  const std::string source =
      "//go:build linux\n// +build linux\n\n// Package p does things.\npackage p\n\n"
      "//go:generate stringer -type=Color\nimport \"embed\"\n\n"
      "//go:embed secret.txt\n\n// secret is embedded; blank lines may stand between.\nvar secret string\n\n"
      "var public string\n\n"
      "//go:noinline\n//go:nosplit\nfunc F() {}\n\n"
      "var (\n\t//go:embed a\n\ta embed.FS\n\tb, _ = 1, 2\n)\n\n"
      "func (s *S) M() {}\n\n"
      "//go:generate go run gen.go\n//go:linkname x y\n";
  auto tree = Parse(source);
  ASSERT_TRUE(tree) << tree.error().message();
  const FileDeclarations file = Declarations(*tree);
  // Only the comments above the package clause are constraints, and the package doc comment is not
  // one of them.
  EXPECT_EQ(file.constraints, (std::vector<std::string>{"//go:build linux", "// +build linux"}));
  // Loose directives are those attached to no declaration in decls. Here they are the go:generate
  // above the import and the two at the end of the file, which have nothing below them.
  EXPECT_EQ(file.loose, (std::vector<std::string>{"//go:generate stringer -type=Color", "//go:generate go run gen.go",
                                                  "//go:linkname x y"}));
  // The import is not among the declarations. The five are secret, public, F, the parenthesised
  // var group and the method.
  ASSERT_EQ(file.decls.size(), 5u);
  EXPECT_EQ(file.decls[0].names, (std::vector<std::string>{"secret"}));
  // The directive still attaches across a blank line and a doc comment.
  EXPECT_EQ(file.decls[0].directives, (std::vector<std::string>{"//go:embed secret.txt"}));
  EXPECT_EQ(file.decls[1].names, (std::vector<std::string>{"public"}));
  EXPECT_TRUE(file.decls[1].directives.empty());
  EXPECT_EQ(file.decls[2].directives, (std::vector<std::string>{"//go:noinline", "//go:nosplit"}));
  // A group lists every name it declares, the blank identifier included.
  EXPECT_EQ(file.decls[3].names, (std::vector<std::string>{"a", "b", "_"}));
  // A method is named by its receiver's base type and its own name, without the star.
  EXPECT_EQ(file.decls[4].names, (std::vector<std::string>{"S.M"}));
  EXPECT_EQ(file.decls[4].node.Text(), "func (s *S) M() {}");

  // Below the package clause a build line is a comment to Go.
  auto below = Parse("package p\n\n//go:build linux\n\nfunc F() {}\n");
  ASSERT_TRUE(below);
  const FileDeclarations moved = Declarations(*below);
  EXPECT_TRUE(moved.constraints.empty());
  EXPECT_EQ(moved.loose, (std::vector<std::string>{"//go:build linux"}));
}

TEST(Tokens, LayoutAndCommentsAreNoPartOfThem) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"func F() { return x }", "func F() {\n\treturn x // why\n}", true},
           {"func F() { a(); b() }", "func F() {\n\ta()\n\n\tb()\n}", true},
           {"var x = f(a, b)", "var x = f(\n\ta,\n\tb,\n)", true},
           {"var x = T{A: 1, B: 2}", "var x = T{\n\tA: 1,\n\tB: 2,\n}", true},
           {"const Port = 8080", "const Port = 8081", false},
           {"func F() { x := f\n(y) }", "func F() { x := f(y) }", false},
           {"var s = \"a // b\"", "var s = \"a \"", false},
           {"var s = `a\n/* b */`", "var s = `a`", false},
           {"var x = 1e+2", "var x = 1e + 2", false},
           {"var x = 0x1e+2", "var x = 0x1e + 2", true},
           {"func F() { i++ }", "func F() { i\n++ }", false},
           {"func F() /* a\nb */ {}", "func F() {}", false},
           {"func F() { return '}' }", "func F() {\nreturn '}'\n}", true},
           {"var (\n\t//go:embed a\n\ta embed.FS\n\tb embed.FS\n)",
            "var (\n\ta embed.FS\n\t//go:embed a\n\tb embed.FS\n)", false},
       }) {
    // Layout and comments leave the key unchanged. A line break where Go would insert a semicolon
    // changes it, as in f then (y) or i then ++, and so do string contents. In hex, 0x1e+2 lexes
    // as 0x1e + 2, while 1e+2 is a single float.
    EXPECT_EQ(TokenKey(c.a) == TokenKey(c.b), c.same) << c.a << " | " << c.b;
  }
  // The final ";" is the semicolon Go inserts after a literal that ends the source.
  EXPECT_EQ(Tokens("x := a[i] <<= 2"), (std::vector<std::string_view>{"x", ":=", "a", "[", "i", "]", "<<=", "2", ";"}));
}

TEST(Imports, NamesAndPaths) {
  auto tree = Parse(
      "package p\n\nimport \"fmt\"\n\nimport (\n\tyaml \"gopkg.in/yaml.v3\"\n\t_ \"embed\"\n\t. \"strings\"\n"
      "\t\"golang.org/x/crypto/ssh\"\n)\n\nfunc F() {}\n");
  ASSERT_TRUE(tree);
  std::vector<std::string> got;
  // A plain import has an empty name, so its entry starts with "=".
  for (const Import& i : Imports(*tree)) got.push_back(i.name + "=" + i.path);
  EXPECT_EQ(got, (std::vector<std::string>{"=fmt", "yaml=gopkg.in/yaml.v3", "_=embed", ".=strings",
                                           "=golang.org/x/crypto/ssh"}));
  EXPECT_EQ(ImportedName("gopkg.in/yaml.v3"), "yaml");
  // The expected names drop a trailing major-version element such as v5 and a ".v3" suffix, and
  // keep only the part after the last hyphen.
  EXPECT_EQ(ImportedName("github.com/jackc/pgx/v5"), "pgx");
  EXPECT_EQ(ImportedName("github.com/mattn/go-sqlite3"), "sqlite3");
  EXPECT_EQ(ImportedName("crypto/md5"), "md5");
  // HeadEnd is expected to fall just past the import block, where the blank line before func F
  // begins.
  EXPECT_EQ(HeadEnd(*tree), tree->Source().find("\n\nfunc F"));
}

}  // namespace
}  // namespace tarnvik::gosyntax

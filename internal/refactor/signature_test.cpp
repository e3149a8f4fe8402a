/*
 * Tests the lookups behind the signature and type refactors against small Go trees written to a
 * fresh temporary directory. Covered are declaration search, usage search, the qualifier check
 * that decides whether a line calls the found function, and the package lookup from go.mod. The
 * provider is null throughout, since none of these steps asks the model.
 */
#include "internal/refactor/signature.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "internal/refactor/types.hpp"

namespace tarnvik::refactor {
namespace {

namespace fs = std::filesystem;

// A project directory filled with files, removed at the end.
struct Project {
  // mkdtemp rewrites the XXXXXX in place, hence the mutable string. The parent directories are
  // created before each file is written.
  explicit Project(const std::map<std::string, std::string>& files) {
    std::string pattern = (fs::temp_directory_path() / "refactor-lookup-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    for (const auto& [name, text] : files) {
      fs::create_directories(fs::path(dir + "/" + name).parent_path());
      std::ofstream(dir + "/" + name) << text;
    }
  }
  // remove_all deletes the whole tree, so each case starts from an empty directory.
  ~Project() { fs::remove_all(dir); }
  std::string dir;
};

TEST(FindFunction, Lookups) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> files;
    std::string name, wantFile, wantSignature;
  };
  // In the second case a/y.go is expected over b/x.go, and within it the method declared last wins
  // over the earlier plain function. The map-and-variadic case checks that result names are
  // dropped.
  const std::vector<Case> cases = {
      {"a method, receiver left out",
       {{"a.go", "package a\ntype S struct{}\nfunc (s *S) Run(n int) error { return nil }\n"}},
       "Run",
       "a.go",
       "func Run(n int) error"},
      {"the first file in walk order, its last declaration",
       {{"b/x.go", "package b\nfunc F() {}\n"},
        {"a/y.go", "package a\nfunc F(a int) {}\ntype T struct{}\nfunc (T) F(b string) {}\n"}},
       "F",
       "a/y.go",
       "func F(b string)"},
      {"a declaration only in a test file",
       {{"a_test.go", "package a\nfunc F() {}\n"}, {"a.go", "package a\nfunc G() { F() }\n"}},
       "F",
       "",
       ""},
      {"vendor, node_modules and .git not entered",
       {{"vendor/v.go", "package v\nfunc F() {}\n"},
        {"node_modules/n.go", "package n\nfunc F() {}\n"},
        {".git/g.go", "package g\nfunc F() {}\n"}},
       "F",
       "",
       ""},
      {"maps and function types print empty, result names dropped",
       {{"f.go", "package f\nfunc F(m map[string]int, xs ...int) (n int, err error) { return }\n"}},
       "F",
       "f.go",
       "func F(m map[string]int, xs ...int) (int, error)"},
      {"a file that does not parse is skipped",
       {{"a.go", "package a\nfunc F( {\n"}, {"b.go", "package b\nfunc F() {}\n"}},
       "F",
       "b.go",
       "func F()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project p(c.files);
    SignatureRefactor r = NewSignatureRefactor(nullptr, "m", p.dir);
    auto found = r.findFunction(c.name);
    // An empty wantFile marks a case where the lookup must fail with exactly this message.
    if (c.wantFile.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), "function " + c.name + " not found");
      continue;
    }
    ASSERT_TRUE(found) << found.error().message();
    // The expected path is the directory joined with the relative name, the form the walk
    // produces.
    EXPECT_EQ(found->File, p.dir + "/" + c.wantFile);
    EXPECT_EQ(found->Function, c.name);
    EXPECT_EQ(SignatureRefactor::formatSignature(*found), c.wantSignature);
  }
}

TEST(FindUsages, CallLinesOutsideTestFiles) {
  Project p({{"a.go", "package a\nfunc Get(id int) {}\n// Get is old\nvar g = Get\n"},
             {"b.go", "package a\nfunc h() { MyGet(1) }\nfunc k() { Getter(2); Get (3) }\n"},
             {"a_test.go", "package a\nfunc t() { Get(1) }\n"},
             {"vendor/v.go", "package v\nfunc w() { a.Get(1) }\n"}});
  SignatureRefactor r = NewSignatureRefactor(nullptr, "m", p.dir);
  auto usages = r.findUsages("Get");
  ASSERT_TRUE(usages) << usages.error().message();
  std::vector<std::string> got;
  for (const FunctionUsage& u : *usages) got.push_back(u.File.substr(p.dir.size() + 1) + ":" + std::to_string(u.Line));
  // MyGet and Getter are other names: only the whole identifier counts.
  EXPECT_EQ(got, (std::vector<std::string>{"a.go:2", "vendor/v.go:2"}));
}

TEST(RefersTo, WholeNamesThroughTheirQualifier) {
  struct Case {
    std::string_view line, qualifier, name;
    bool call, want;
  };
  const std::string_view pd = "ParseDuration";
  // An empty qualifier accepts only the unqualified name, so m.Validate() is rejected. A named
  // qualifier must stand directly before the name, so xcaddy and a.caddy are rejected. With call
  // true a call must follow, a space before the parenthesis allowed; call false also accepts the
  // value f := caddy.ParseDuration.
  for (const Case& c : {
           Case{"d, err := ParseDuration(s)", "", pd, true, true},
           Case{"d, err := time.ParseDuration(s)", "", pd, true, false},
           Case{"d, err := caddy.ParseDuration(s)", "caddy", pd, true, true},
           Case{"d, err := time.ParseDuration(s)", "caddy", pd, true, false},
           Case{"d, err := xcaddy.ParseDuration(s)", "caddy", pd, true, false},
           Case{"d, err := a.caddy.ParseDuration(s)", "caddy", pd, true, false},
           Case{"f := caddy.ParseDuration", "caddy", pd, true, false},
           Case{"f := caddy.ParseDuration", "caddy", pd, false, true},
           Case{"MustParseDuration(s)", "", pd, true, false},
           Case{"ParseDurations(s)", "", pd, true, false},
           Case{"x := strconv.Itoa(1); y := Itoa (2)", "", "Itoa", true, true},
           Case{"if err := m.Validate(); err != nil", "", "Validate", true, false},
           Case{"if err := caddy.Validate(cfg); err != nil", "caddy", "Validate", true, true},
       }) {
    SCOPED_TRACE(std::string(c.line) + " / " + std::string(c.qualifier));
    EXPECT_EQ(refersTo(c.line, c.qualifier, c.name, c.call), c.want);
  }
}

TEST(QualifierIn, TheOwnPackageAndItsImportersOnly) {
  Project p({{"go.mod", "module example.com/caddy\n\ngo 1.19\n"},
             {"caddy.go", "package caddy\n"},
             {"modules/http/a.go", "package http\n\nimport \"example.com/caddy\"\n"},
             {"modules/http/b.go", "package http\n\nimport (\n\t\"fmt\"\n\tcd \"example.com/caddy\"\n)\n"},
             {"modules/http/c.go", "package http\n\nimport . \"example.com/caddy\"\n"},
             {"modules/http/d.go", "package http\n\nimport _ \"example.com/caddy\"\n"},
             {"modules/http/e.go", "package http\n\nimport \"example.com/caddy/other\"\n"},
             {"other/o.go", "package caddy\n"}});
  // The import path is the go.mod module joined with the file's directory, as the modules/http
  // check shows.
  const GoPackage pkg = goPackageOf(p.dir, p.dir + "/caddy.go", "caddy");
  EXPECT_EQ(pkg.importPath, "example.com/caddy");
  EXPECT_EQ(goPackageOf(p.dir, p.dir + "/modules/http/a.go", "http").importPath, "example.com/caddy/modules/http");
  struct Case {
    std::string file;
    std::optional<std::string> want;
  };
  // An empty qualifier marks the own package or a dot import, and a name marks the import's
  // default or alias name. nullopt marks a file that cannot name the package: a blank import,
  // another import path, or a same-named package in another directory.
  for (const Case& c : {Case{"caddy.go", ""}, Case{"modules/http/a.go", "caddy"}, Case{"modules/http/b.go", "cd"},
                        Case{"modules/http/c.go", ""}, Case{"modules/http/d.go", std::nullopt},
                        Case{"modules/http/e.go", std::nullopt}, Case{"other/o.go", std::nullopt}}) {
    SCOPED_TRACE(c.file);
    std::ifstream in(p.dir + "/" + c.file);
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(qualifierIn(pkg, p.dir + "/" + c.file, source), c.want);
  }
}

TEST(FindTypeDefinition, Lookups) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> files;
    std::string wantFile, wantDef;
  };
  // Unlike function lookup, type lookup searches function bodies and test files and compares whole
  // names. It also lets a later declaration in a file win over an earlier grouped one.
  const std::vector<Case> cases = {
      {"a struct", {{"t.go", "package t\ntype User struct{ ID int }\n"}}, "t.go", "type User struct{ ID int }"},
      {"an alias of a qualified name", {{"t.go", "package t\ntype User = pkg.Name\n"}}, "t.go", "type User pkg.Name"},
      {"inside a function body",
       {{"t.go", "package t\nfunc f() {\n\ttype User []int\n}\n"}},
       "t.go",
       "type User []int"},
      {"a test file counts, nothing inside .git is read",
       {{".git/a.go", "package a\ntype User int\n"}, {"z_test.go", "package z\ntype User string\n"}},
       "z_test.go",
       "type User string"},
      {"vendor/ left out", {{"vendor/v.go", "package v\ntype User int\n"}}, "", ""},
      {"a grouped declaration and a later one in the file",
       {{"t.go", "package t\ntype (\n\tA int\n\tUser string\n)\ntype User map[string]int\n"}},
       "t.go",
       "type User map[string]int"},
      {"the first spec of a group", {{"t.go", "package t\ntype (\n\tUser int\n\tB int\n)\n"}}, "t.go", "type User int"},
      {"a longer name is no match", {{"t.go", "package t\ntype Users int\n"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project p(c.files);
    TypeRefactor r = NewTypeRefactor(nullptr, "m", p.dir);
    auto found = r.findTypeDefinition("User");
    if (c.wantFile.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), "type User not found");
      continue;
    }
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->File, p.dir + "/" + c.wantFile);
    EXPECT_EQ(found->OldDef, c.wantDef);
  }
}

}  // namespace
}  // namespace tarnvik::refactor

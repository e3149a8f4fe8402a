#include "internal/tools/goanswer.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnvik::tools {
namespace {

namespace fs = std::filesystem;

TEST(CheckKeepsDeclarations, CountsEveryDeclarationWithItsDirectives) {
  const std::string before =
      "//go:build linux\n\npackage p\n\nimport \"embed\"\n\n//go:generate stringer -type=Color\n\n"
      "func init() {}\n\nfunc init() {}\n\nvar _ = a\nvar _ = b\n\n// templates holds the pages.\n"
      "//go:embed tmpl/*\nvar templates embed.FS\n\nfunc Load() error { return nil }\n"
      "func (c *Cache) Get() {}\nfunc Get() {}\n";
  struct Case {
    std::string name, after;
    std::vector<std::string> mayChange;
    std::string error;  // empty when kept
  };
  const std::string head =
      "//go:build linux\n\npackage p\n\nimport \"embed\"\n\n//go:generate stringer -type=Color\n\n";
  const std::string both = "func init() {}\nfunc init() {}\nvar _ = a\nvar _ = b\n";
  const std::string embed = "//go:embed tmpl/*\nvar templates embed.FS\n";
  const std::string methods = "func (c *Cache) Get() {}\nfunc Get() {}\n";
  for (const Case& c : {
           Case{"all kept, Load changed",
                head + both + embed + "func Load(ctx int) error { return nil }\n" + methods,
                {"Load"},
                ""},
           Case{"one init and one _ dropped",
                head + "func init() {}\nvar _ = a\n" + embed + "func Load() {}\n" + methods,
                {"Load"},
                "answer drops declarations of f.go: _ (1 of 2), init (1 of 2)"},
           Case{"the embed directive dropped",
                head + both + "var templates embed.FS\nfunc Load() {}\n" + methods,
                {"Load"},
                "answer drops declarations of f.go: templates (//go:embed tmpl/*)"},
           Case{"the directive moved off its declaration",
                head + both + "//go:embed tmpl/*\n\nvar templates embed.FS\nfunc Load() {}\n" + methods,
                {"Load"},
                "answer drops declarations of f.go: templates (//go:embed tmpl/*)"},
           Case{"go:generate and the build constraint dropped",
                "package p\n\nimport \"embed\"\n\n" + both + embed + "func Load() {}\n" + methods,
                {"Load"},
                "answer drops declarations of f.go: //go:build linux, //go:generate stringer -type=Color"},
           Case{"go:generate moved is kept",
                "//go:build linux\n\npackage p\n\nimport \"embed\"\n\n" + both + embed +
                    "//go:generate stringer -type=Color\n\nfunc Load() {}\n" + methods,
                {"Load"},
                ""},
           Case{"the method of the same name is not the function",
                head + both + embed + "func Load() error { return nil }\nfunc Get(x int) {}\n",
                {"Get"},
                "answer drops declarations of f.go: Cache.Get"},
           Case{"the method named may change",
                head + both + embed + "func Load() error { return nil }\nfunc Get() {}\n",
                {"Cache.Get"},
                ""},
       }) {
    SCOPED_TRACE(c.name);
    auto kept = checkKeepsDeclarations("f.go", before, c.after, c.mayChange);
    if (c.error.empty()) {
      EXPECT_TRUE(kept) << kept.error().message();
    } else {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().message(), c.error);
    }
  }
}

TEST(CheckKeepsDeclarations, TypeMethodsAreNotTheType) {
  const std::string before =
      "package m\n\ntype User struct{ ID int }\n\nfunc (u *User) Validate() error { return nil }\n"
      "func (u *User) Rename(n string) {}\n";
  auto dropped =
      checkKeepsDeclarations("user.go", before, "package m\n\ntype User struct{ ID int64; Name string }\n", {"User"});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message(), "answer drops declarations of user.go: User.Rename, User.Validate");
  EXPECT_TRUE(
      checkKeepsDeclarations("user.go", before,
                             "package m\n\ntype User struct{ ID int64; Name string }\n\n"
                             "func (u *User) Validate() error { return nil }\nfunc (u *User) Rename(n string) {}\n",
                             {"User"}));
}

TEST(CheckKeepsCommonDeclarations, WhatBothSidesHave) {
  const std::vector<std::string> sides = {"package b\n\n// ours\nfunc Default() {}\nfunc Ours() {}\n",
                                          "package b\n\n// theirs\nfunc Default() {}\nfunc Theirs() {}\n"};
  EXPECT_TRUE(checkKeepsCommonDeclarations("b.go", sides, "package b\n\nfunc Default() {}\nfunc Ours() {}\n"));
  auto renamed = checkKeepsCommonDeclarations("b.go", sides, "package b\n\nfunc XDefault() {}\nfunc Ours() {}\n");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "answer drops declarations both sides have in b.go: Default");
  // A side that is no Go source leaves the other's declarations only.
  EXPECT_TRUE(
      checkKeepsCommonDeclarations("b.go", {"not go", sides[1]}, "package b\nfunc Default() {}\nfunc Theirs() {}\n"));
}

class PackageNames : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("goanswer-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  std::string at(const std::string& name) const { return (dir / name).string(); }
  fs::path dir;
};

TEST_F(PackageNames, AnAdditionRedeclaresNothing) {
  write("gin_test.go", "package gin\n\nfunc handlerTest1() {}\n");
  write("gin.go", "package gin\n\nfunc New() {}\nfunc (e *Engine) Run() {}\nfunc init() {}\n");
  write("other_test.go", "package gin_test\n\nfunc external() {}\n");
  write("ignored.go", "//go:build ignore\n\npackage gin\n\nfunc main() {}\n");
  write("a_windows.go", "package gin\n\nfunc platform() {}\n");
  write("_skip.go", "package gin\n\nfunc skipped() {}\n");
  struct Case {
    std::string name, file, before, after, error;
  };
  for (const Case& c : {
           Case{"a test appended beside one of that name", "routes_test.go", "package gin\n\nfunc TestA() {}\n",
                "package gin\n\nfunc TestA() {}\n\nfunc handlerTest1() {}\n",
                "answer redeclares handlerTest1, already declared in gin_test.go"},
           Case{"the same test twice in one file", "routes_test.go", "package gin\n\nfunc TestGet() {}\n",
                "package gin\n\nfunc TestGet() {}\n\nfunc TestGet() {}\n", "answer declares TestGet twice"},
           Case{"a method already there", "more.go", "", "package gin\n\nfunc (e *Engine) Run() {}\n",
                "answer redeclares Engine.Run, already declared in gin.go"},
           Case{"an init and a blank more are fine", "more.go", "",
                "package gin\n\nfunc init() {}\nvar _ = 1\nvar _ = 2\nfunc init() {}\n", ""},
           Case{"a name kept from before is no addition", "gin_test.go", "package gin\n\nfunc handlerTest1() {}\n",
                "package gin\n\nfunc handlerTest1() { _ = 1 }\n", ""},
           Case{"another package's file", "x_test.go", "", "package gin_test\n\nfunc New() {}\n", ""},
           Case{"a file the build ignores", "more.go", "", "package gin\n\nfunc main() {}\n", ""},
           Case{"a platform's file and another platform's", "b_linux.go", "", "package gin\n\nfunc platform() {}\n",
                ""},
           Case{"a platform's file and one for every platform", "b.go", "", "package gin\n\nfunc platform() {}\n",
                "answer redeclares platform, already declared in a_windows.go"},
           Case{"a file the go tool leaves out", "more.go", "", "package gin\n\nfunc skipped() {}\n", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto fits = checkAddsNoPackageName(at(c.file), c.before, c.after);
    if (c.error.empty()) {
      EXPECT_TRUE(fits) << fits.error().message();
    } else {
      ASSERT_FALSE(fits);
      EXPECT_EQ(fits.error().message(), c.error);
    }
  }
}

TEST(AppendGoCode, JoinsTheFileWithoutASecondHead) {
  struct Case {
    std::string name, file, code, want;
  };
  for (const Case& c : {
           Case{"a bare function", "package compat\n\nfunc A() {}\n", "func B() {}",
                "package compat\n\nfunc A() {}\n\n\nfunc B() {}"},
           Case{"a whole file", "package compat\n\nimport \"log\"\n\nfunc A() { log.Print() }\n",
                "package compat\n\nimport (\n\t\"fmt\"\n\t\"log\"\n)\n\n// B is old.\nfunc B() { fmt.Print(); "
                "log.Print() }\n",
                "package compat\n\nimport \"log\"\n\nimport (\n\t\"fmt\"\n)\n\nfunc A() { log.Print() }\n\n"
                "// B is old.\nfunc B() { fmt.Print(); log.Print() }\n"},
           Case{"nothing there yet", "", "package compat\n\nfunc B() {}\n", "package compat\n\nfunc B() {}\n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(appendGoCode(c.file, c.code), c.want);
  }
}

}  // namespace
}  // namespace tarnvik::tools

namespace tarnvik::tools {
namespace {

// The grammar refuses a one-line group that Go takes; gofmt settles it.
TEST(ParseGoAnswer, GofmtHasTheLastWord) {
  auto tree = parseGoAnswer("package p\n\nconst ( F = 1 )\n\nvar ( a, _ = 1, 2 )\n");
  ASSERT_TRUE(tree) << tree.error().message();
  std::vector<std::string> names;
  for (const GoDeclaration& d : goDeclarations(*tree).decls) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"F", "a", "_"}));
  EXPECT_FALSE(parseGoAnswer("package p\n\nconst ( F = \n"));
  EXPECT_TRUE(checkKeepsDeclarations("f.go", "package p\n\nconst (\n\ta, _ = 1, 2\n)\n",
                                     "package p\n\nconst ( a, _ = 1, 3 )\n"));
}

}  // namespace
}  // namespace tarnvik::tools

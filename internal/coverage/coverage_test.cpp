/*
 * Tests the coverage analyzer's steps one by one: complexity counting on parsed Go, hint lookup
 * through a module's import paths, parsing cover tool output into functions and gaps, the failure
 * when no go binary can be found, and the fixed-form reports. The Project fixture gives each test
 * a fresh temporary directory whose go.mod declares example.com/demo, so import paths under that
 * module resolve to files written there. Only steps that send no model request are run, which is
 * why every analyzer here has a null provider.
 */
#include "internal/coverage/coverage.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/files/files.hpp"

namespace tarnvik::coverage {
namespace {

namespace fs = std::filesystem;

// A project directory with a go.mod for "example.com/demo".
class Project : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in this buffer in place and returns it, so the buffer must be
    // writable and must outlive the call.
    std::string t = (fs::temp_directory_path() / "tarnvik-coverage-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    write("go.mod", "module example.com/demo\n\ngo 1.19\n");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir, ec);
  }
  void write(const std::string& rel, std::string_view text) const {
    ASSERT_TRUE(files::WriteFileAtomic(files::Join(dir, rel), text));
  }
  // Null provider: the tests that use it call only methods that make no model request.
  CoverageAnalyzer analyzer() const { return NewCoverageAnalyzer(nullptr, "m", dir); }

  std::string dir;
};

// The complexity of the function F in a file of one package.
int complexityOfF(const std::string& body) {
  // The package clause turns a bare declaration into a whole file, so each case gives only the
  // function.
  auto tree = gosyntax::Parse("package p\n\n" + body);
  EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().message());
  if (!tree) return -1;
  int got = -1;
  // got stays -1 when no function_declaration is named F, so a case that lacks F fails its
  // expectation rather than matching by chance.
  gosyntax::Walk(tree->Root(), [&](gosyntax::Node n) {
    if (n.Kind() == "function_declaration" && n.ChildByField("name").Text() == "F")
      got = CoverageAnalyzer::estimateComplexity(n);
    return true;
  });
  return got;
}

TEST(EstimateComplexity, CountsBranchesInTreeSitterKinds) {
  struct Case {
    const char* name;
    std::string src;
    int want;
  };
  // The expected values show what counts: 1 for the function, 1 per if (an else if is its own if,
  // a plain else adds nothing), 1 per for or range, 1 for an expression switch plus 1 per clause,
  // default included, and for a type switch only its clauses. Select clauses and && or || add
  // nothing, and an if inside a function literal counts for F. First case: 1 + if + for + switch +
  // two cases = 6.
  for (const Case& c : {
           Case{"if, for and a two-case switch",
                "func F(n int) int {\n\tif n < 0 {\n\t\treturn 0\n\t}\n\tfor i := 0; i < 3; i++ {\n\t\tn++\n\t}\n"
                "\tswitch n {\n\tcase 1:\n\t\tn++\n\tcase 2:\n\t\tn--\n\t}\n\treturn n\n}\n",
                6},
           Case{"no branch", "func F() int { return 1 }\n", 1},
           Case{"else if",
                "func F(a, b bool) int {\n\tif a {\n\t\treturn 1\n\t} else if b {\n\t\treturn 2\n\t} else {\n"
                "\t\treturn 3\n\t}\n}\n",
                3},
           Case{"range loop", "func F(xs []int) (n int) {\n\tfor _, x := range xs {\n\t\tn += x\n\t}\n\treturn\n}\n",
                2},
           Case{"select with a default", "func F(c chan int) {\n\tselect {\n\tcase <-c:\n\tdefault:\n\t}\n}\n", 1},
           Case{"type switch: its clauses only",
                "func F(v any) {\n\tswitch v.(type) {\n\tcase int:\n\tcase string:\n\tdefault:\n\t}\n}\n", 4},
           Case{"switch with a default", "func F(n int) {\n\tswitch {\n\tcase n > 0:\n\tdefault:\n\t}\n}\n", 4},
           Case{"function literal inside",
                "func F() func(bool) {\n\treturn func(b bool) {\n\t\tif b {\n\t\t}\n\t}\n}\n", 2},
           Case{"logical operators", "func F(a, b bool) bool {\n\treturn a && b || !a\n}\n", 1},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(complexityOfF(c.src), c.want);
  }
}

// The four hints here follow complexity: F (6) gets the complex-function hint, Mid (if plus else
// if, 3) the main-paths one, Plain (1) the basic one, and an undeclared name the all-paths one.
TEST_F(Project, SuggestionsFromTheLastDeclarationOfTheName) {
  write("a.go",
        "package demo\n\n// F branches a lot.\nfunc F(n int) int {\n\tif n < 0 {\n\t\treturn 0\n\t}\n"
        "\tfor i := 0; i < 3; i++ {\n\t\tn++\n\t}\n\tswitch n {\n\tcase 1:\n\t\tn++\n\tcase 2:\n\t\tn--\n\t}\n"
        "\treturn n\n}\n\nfunc Plain() {}\n\nfunc Mid(a, b bool) int {\n\tif a {\n\t\treturn 1\n\t} else if b {\n"
        "\t\treturn 2\n\t}\n\treturn 3\n}\n");
  // Two declarations of one name: the receiver plays no part, the later one wins.
  write("t.go",
        "package demo\n\ntype T struct{}\n\nfunc (T) S(n int) int {\n\tif n > 0 {\n\t\tif n > 1 {\n\t\t\tif n > 2 {\n"
        "\t\t\t\tif n > 3 {\n\t\t\t\t\tif n > 4 {\n\t\t\t\t\t\treturn 5\n\t\t\t\t\t}\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n"
        "\treturn 0\n}\n\ntype U struct{}\n\nfunc (*U) S() {}\n");
  // A file that does not parse, used below to show a syntax error gives no hint at all.
  write("broken.go", "package demo\n\nfunc Plain( {\n");
  const CoverageAnalyzer a = analyzer();
  struct Case {
    std::string file, function, want;
  };
  // S resolves to the later (*U) S with complexity 1, so it gets the basic hint even though the
  // earlier S nests five ifs. An absolute path under dir is read as it is, without going through
  // the module path.
  for (const Case& c : {
           Case{"example.com/demo/a.go", "F",
                "Complex function - test edge cases, error paths, and boundary conditions"},
           Case{"example.com/demo/a.go", "Plain", "Add basic test coverage"},
           Case{"example.com/demo/a.go", "Mid", "Test main paths and error handling"},
           Case{"example.com/demo/a.go", "Missing", "Add tests covering all code paths"},
           Case{"example.com/demo/t.go", "S", "Add basic test coverage"},
           Case{dir + "/a.go", "Plain", "Add basic test coverage"},
       }) {
    SCOPED_TRACE(c.file + " " + c.function);
    auto got = a.analyzeFunctionForTestSuggestion(c.file, c.function);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // A syntax error, a missing file and an import path outside the module give none.
  for (const std::string& file : {std::string("example.com/demo/broken.go"), std::string("example.com/demo/none.go"),
                                  std::string("example.com/other/a.go"), std::string("example.com/demox/a.go")})
    EXPECT_FALSE(a.analyzeFunctionForTestSuggestion(file, "Plain").has_value()) << file;
}

// The cover output comes from a committed text file, found below TARNVIK_SOURCE_DIR or else below
// the current directory.
TEST_F(Project, CommittedCoverOutputGivesGapsBelowSeventy) {
  auto text = files::ReadFile(std::string(std::getenv("TARNVIK_SOURCE_DIR") ? std::getenv("TARNVIK_SOURCE_DIR") : ".") +
                              "/internal/coverage/testdata/cover_func.txt");
  ASSERT_TRUE(text.has_value());
  auto parsed = CoverageAnalyzer::parseCoverageOutput(*text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const coverageData& data = *parsed;
  EXPECT_DOUBLE_EQ(data.Total, 41.7);
  EXPECT_EQ(data.RawOutput, *text);
  // Five functions remain once the repeated bare name String has collapsed into one key.
  ASSERT_EQ(data.Functions.size(), 5u);
  // The later String replaces the first; ByFile keeps each file's first entry.
  EXPECT_EQ(data.Functions.at("String").File, "example.com/demo/c.go");
  EXPECT_DOUBLE_EQ(data.Functions.at("String").Coverage, 0);
  EXPECT_DOUBLE_EQ(data.ByFile.at("example.com/demo/b.go"), 100);
  EXPECT_DOUBLE_EQ(data.ByFile.at("example.com/demo/a.go"), 100);
  EXPECT_EQ(data.Functions.at("JustBelow").Line, 9);

  write("a.go",
        "package demo\n\nfunc Easy() int { return 1 }\n\nfunc Hard(x int) int {\n\tif x > 0 {\n\t\treturn x\n"
        "\t}\n\tfor {\n\t}\n}\n");
  write("c.go", "package demo\n\ntype B struct{}\n\nfunc (B) String() string { return \"b\" }\n");
  // Three gaps: AtThreshold drops out because a gap must be strictly below 70, while JustBelow at
  // 69.9 stays in.
  std::vector<Gap> gaps = analyzer().identifyGaps(data);
  ASSERT_EQ(gaps.size(), 3u);
  std::map<std::string, Gap> byName;
  for (const Gap& g : gaps) byName[g.Function] = g;
  EXPECT_FALSE(byName.contains("AtThreshold"));
  EXPECT_DOUBLE_EQ(byName.at("JustBelow").Coverage, 69.9);
  // A failed hint lookup leaves Suggestion empty; the gap itself is still listed.
  EXPECT_EQ(byName.at("JustBelow").Suggestion, "");  // d.go does not exist
  EXPECT_EQ(byName.at("Hard").Suggestion, "Test main paths and error handling");
  EXPECT_EQ(byName.at("Hard").Line, 5);
  EXPECT_EQ(byName.at("String").File, "example.com/demo/c.go");
  EXPECT_EQ(byName.at("String").Suggestion, "Add basic test coverage");
}

TEST_F(Project, WithoutGoTheRunFails) {
  // PATH now names only the project directory, which holds no go binary, so starting the test run
  // fails. PATH is restored before any assertion can end the test early.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", dir.c_str(), 1);
  auto data = analyzer().runCoverage(dir + "/...");
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(data.has_value());
  // The output part is empty because the run never started.
  EXPECT_EQ(data.error().message(), "go test failed: exec: \"go\": executable file not found in $PATH\nOutput: ");
  // Only go.mod remains, showing the coverage profile is never created inside the project.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // go.mod alone
}

TEST(ParseCoverageOutput, OddLines) {
  // A line without a match, a blank line and total lines without a usable figure are skipped.
  // Leading spaces are tolerated, a line number too large to read becomes 0, and "1.2.3%" reads as
  // 0 coverage instead of failing.
  auto parsed = CoverageAnalyzer::parseCoverageOutput(
      "\n  x.go:99999999999999999999:\tBig\t12.5%\n"
      "x.go:3:\tDots\t1.2.3%\n"
      "no match here\n"
      "total:\t(statements)\n"
      "total:\t\t(statements)\tabc%\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const coverageData& data = *parsed;
  EXPECT_DOUBLE_EQ(data.Total, 0);
  ASSERT_EQ(data.Functions.size(), 2u);
  EXPECT_EQ(data.Functions.at("Big").Line, 0);
  EXPECT_DOUBLE_EQ(data.Functions.at("Big").Coverage, 12.5);
  EXPECT_DOUBLE_EQ(data.Functions.at("Dots").Coverage, 0);
}

// Figures outside 0-100 and an output without functions are no coverage
// data that could pass.
TEST(ParseCoverageOutput, OutOfRangeAndEmptyFail) {
  // Out-of-range figures fail with the function's name or with "the total". An output with only a
  // total line, or with nothing at all, holds no function and fails as no coverage data.
  struct Case {
    std::string output;
    std::string want;
  };
  for (const Case& c : {
           Case{"x.go:3:\tBig\t99999999999999999999999999%\ntotal:\t(statements)\t50.0%\n",
                "invalid coverage figure 99999999999999999999999999% for Big"},
           Case{"x.go:3:\tA\t100.1%\n", "invalid coverage figure 100.1% for A"},
           Case{"x.go:3:\tA\t50.0%\ntotal:\t(statements)\t-1.0%\n", "invalid coverage figure -1.0% for the total"},
           Case{"total:\t(statements)\t0.0%\n", "no coverage data"},
           Case{"", "no coverage data"},
       }) {
    SCOPED_TRACE(c.output);
    auto parsed = CoverageAnalyzer::parseCoverageOutput(c.output);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.want);
  }
  // 0.0 and 100.0 are both accepted, so the range check includes its ends.
  auto edges = CoverageAnalyzer::parseCoverageOutput("x.go:3:\tNone\t0.0%\nx.go:9:\tAll\t100.0%\n");
  ASSERT_TRUE(edges.has_value()) << edges.error().message();
  EXPECT_EQ(edges->Functions.size(), 2u);
}

TEST(Reports, FixedFormAndNoGaps) {
  coverageData data;
  data.Total = 42.25;
  const std::vector<Gap> gaps = {
      {.File = "example.com/demo/x/a.go",
       .Function = "A",
       .Line = 3,
       .Coverage = 10,
       .Suggestion = "Add basic test coverage"},
      {.File = "b.go", .Function = "B", .Line = 7, .Coverage = 69.94, .Suggestion = ""},
  };
  // 42.25 prints as 42.2 and 69.94 as 69.9 with one decimal. Files appear by their last path
  // element, and an empty suggestion leaves out the arrow line.
  EXPECT_EQ(CoverageAnalyzer::generateBasicReport(gaps, data),
            "Coverage Report\nTotal Coverage: 42.2%\n\n⚠️  2 function(s) below 70% coverage:\n\n"
            "- a.go:3 A (10.0%)\n  → Add basic test coverage\n- b.go:7 B (69.9%)\n");
  EXPECT_EQ(CoverageAnalyzer::generateBasicReport({}, data),
            "Coverage Report\nTotal Coverage: 42.2%\n\n✅ All functions meet coverage threshold\n");
  // Without gaps no request is made: the analyzer has no provider here.
  auto report = NewCoverageAnalyzer(nullptr, "m", ".").generateReport(Context::Background(), {}, data);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, "✅ Excellent coverage: 42.2%\n\nAll functions meet the coverage threshold.");
}

}  // namespace
}  // namespace tarnvik::coverage

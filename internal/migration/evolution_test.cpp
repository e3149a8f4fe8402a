/*
 * Tests how parseEvolution handles fences, unknown keys and a missing steps list, and how
 * MigrationGenerator::parseModels picks struct fields out of Go source.
 */
#include "internal/migration/evolution.hpp"

#include <gtest/gtest.h>

#include "internal/migration/generator.hpp"

namespace tarnvik::migration {
namespace {

// The first three answers must parse: the bare plan, a json fence with surrounding space, and a
// plain fence. A closing fence with no newline before it, a space after json, an uppercase JSON
// tag and a top-level array must all fail. The extra key "more" is ignored.
TEST(ParseEvolution, FencesAsTheyStand) {
  const std::string plan =
      R"({"name":"n","steps":[{"phase":2,"description":"d","sql":"s","rollback":"r","safety_check":"c","more":1}]})";
  struct Case {
    std::string answer;
    bool ok;
  };
  for (const Case& c :
       {Case{plan, true}, Case{"  ```json\n" + plan + "\n```  ", true}, Case{"```\n" + plan + "\n```", true},
        Case{"```json\n" + plan + "```", false}, Case{"```json \n" + plan + "\n```", false},
        Case{"```JSON\n" + plan + "\n```", false}, Case{"[]", false}}) {
    SCOPED_TRACE(c.answer);
    auto e = parseEvolution(c.answer);
    // On a mismatch, the error message is printed when there is one.
    ASSERT_EQ(e.has_value(), c.ok) << (e ? "" : e.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(e->Name, "n");
    ASSERT_EQ(e->Steps.size(), 1u);
    EXPECT_EQ(e->Steps[0].Phase, 2);
    EXPECT_EQ(e->Steps[0].SafetyCheck, "c");
  }
  // A plan with no steps key parses but is refused for having no steps.
  auto empty = parseEvolution(R"({"name":"x"})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no steps generated");
}

// Expected result: only X of "X, Y" is kept, and the embedded field is dropped. q is kept for its
// json tag, while R is dropped because its yaml tag carries none of the accepted keys. A2 has no
// qualifying fields and so no entry, and the later D wins.
TEST(ParseModels, TagsExportsAndTypeTexts) {
  MigrationGenerator g;
  const ModelSet models = g.parseModels(
      "package m\n\ntype A struct {\n\tX, Y int\n\tT time.Time\n\tP *[]B\n\tM map[string]int\n"
      "\tembedded\n\tq int `json:\"q\"`\n\tR int `yaml:\"r\"`\n}\n"
      "type A2 struct{ hidden int }\n"
      "type D struct{ Old int }\ntype D struct{ New string }\n");
  EXPECT_EQ(models,
            (ModelSet{{"A", {{"X", "int"}, {"T", "time.Time"}, {"P", "*[]B"}, {"M", "map[string]int"}, {"q", "int"}}},
                      {"D", {{"New", "string"}}}}));
  // A db tag keeps X, and the lowercase, untagged q is dropped.
  auto tree = gosyntax::Parse("package m\n\ntype A struct {\n\tX int `db:\"x\"`\n\tq *B\n}\n");
  ASSERT_TRUE(tree);
  EXPECT_EQ(g.parseModels(*tree), (ModelSet{{"A", {{"X", "int"}}}}));
  // Incomplete source gives an empty set, not an error.
  EXPECT_TRUE(g.parseModels("package m\ntype A struct {").empty());
  std::string deep;
  // 20000 alternating pointer and slice markers must come back as type text unchanged.
  for (int i = 0; i < 20000; ++i) deep += i % 2 ? "[]" : "*";
  EXPECT_EQ(g.parseModels("package m\ntype A struct{ P " + deep + "B }\n"), (ModelSet{{"A", {{"P", deep + "B"}}}}));
}

}  // namespace
}  // namespace tarnvik::migration

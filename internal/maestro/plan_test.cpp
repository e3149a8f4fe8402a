/*
 * Checks the plan grammar through ParsePlan and flattenSteps by comparing each step's rendered
 * FullTitle and FullContent rather than its raw fields. The table pins down the line-feed rule,
 * the "phase / sub-step" join, what is dropped before the first phase, and which heading levels
 * count. A separate test parses a 1 MB introduction with 20,000 sub-steps to show that the
 * introduction is stored once and shared through Phase.
 */
#include "internal/maestro/plan.hpp"

#include <gtest/gtest.h>

namespace tarnvik::maestro {
namespace {

// The rendered form of one step. Defaulted equality lets EXPECT_EQ compare whole step lists and
// print any difference.
struct Want {
  std::string title, content;
  bool operator==(const Want&) const = default;
};

// Renders each parsed step and also checks that no returned step still holds sub-steps.
std::vector<Want> parse(std::string_view text) {
  std::vector<Want> out;
  for (const PlanStep& s : ParsePlan(text)) {
    EXPECT_TRUE(s.SubSteps.empty());
    out.push_back({s.FullTitle(), s.FullContent()});
  }
  return out;
}

TEST(ParsePlan, Grammar) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"two phases, no final line feed", "## Setup\na\nb\n## Build\nc\nd", {{"Setup", "a\nb\n"}, {"Build", "c\nd\n"}}},
      {"final line feed adds an empty line",
       "## Setup\na\nb\n## Build\nc\nd\n",
       {{"Setup", "a\nb\n"}, {"Build", "c\nd\n\n"}}},
      {"sub-steps repeat the intro",
       "## Backend\nintro\n### API\nx\n### Storage\ny",
       {{"Backend / API", "intro\n\nx\n"}, {"Backend / Storage", "intro\n\ny\n"}}},
      {"sub-steps without intro", "## P\n### A\nx", {{"P / A", "\nx\n"}}},
      {"empty title and ## without blank", "## \n##word\n", {{"", "##word\n\n"}}},
      {"carriage returns stay", "## A\r\nline\r\n", {{"A\r", "line\r\n\n"}}},
      {"text before first phase dropped", "# Title\nintro\n### Orphan\nz\n## Real\nr", {{"Real", "r\n"}}},
      {"level four heading is content", "## P\n### S\n#### Deep\nk", {{"P / S", "\n#### Deep\nk\n"}}},
      {"no phases", "# Only a title\nsome text\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text), c.want);
  }
}

TEST(FlattenSteps, PhaseWithoutSubStepsIsOneStep) {
  const std::vector<PlanStep> phases = {
      PlanStep{"A", "a\n"},
      PlanStep{"B", "b\n", {PlanStep{"1", "one\n"}, PlanStep{"2", "two\n"}}},
  };
  const auto steps = flattenSteps(phases);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].FullTitle(), "A");
  EXPECT_EQ(steps[2].FullTitle(), "B / 2");
  EXPECT_EQ(steps[2].FullContent(), "b\n\ntwo\n");
}

TEST(ParsePlan, ALongIntroductionIsKeptOnce) {
  // 1 MB of introduction and 20,000 sub-steps: repeated into each step it
  // would take some 20 GB.
  std::string plan = "## Phase\n" + std::string(1 << 20, 'i') + "\n";
  for (int i = 0; i < 20000; ++i) plan += "### S" + std::to_string(i) + "\nx\n";
  const std::vector<PlanStep> steps = ParsePlan(plan);
  ASSERT_EQ(steps.size(), 20000u);
  // Equal Phase pointers show that all 20,000 steps share one phase. Content keeps only "x\n", and
  // the last step's trailing "\n\n" comes from the plan's final line feed.
  EXPECT_EQ(steps[0].Phase.get(), steps[19999].Phase.get());
  EXPECT_EQ(steps[0].Content, "x\n");
  EXPECT_EQ(steps[19999].FullTitle(), "Phase / S19999");
  EXPECT_EQ(steps[19999].FullContent(), std::string(1 << 20, 'i') + "\n\nx\n\n");
}

}  // namespace
}  // namespace tarnvik::maestro

#include "internal/autonomous/autonomous.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/autonomous/autonomous_internal.hpp"

namespace tarnvik::autonomous {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Movement goal(std::string g) {
  Movement m;
  m.Goal = std::move(g);
  return m;
}

std::vector<std::string> goals(const std::vector<Movement>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Goal);
  return out;
}

TEST(Analysis, VerbsFollowListOrderNotTextOrder) {
  struct Case {
    std::string_view task, want;
  };
  for (const Case& c : {Case{"Please address the bug", "add"}, Case{"list files then create one", "create"},
                        Case{"Explain the parser", "explain"}, Case{"hello", "unknown"}}) {
    EXPECT_EQ(extractVerb(c.task), c.want) << c.task;
  }
}

TEST(Analysis, FileMentionsStopAfterTheExtension) {
  EXPECT_THAT(extractFileMentions("read data.json and app.tsx, then docs/guide.md and data.json again"),
              ElementsAre("data.json", "app.ts", "docs/guide.md"));
  EXPECT_THAT(extractFileMentions("config.yaml.bak and cmd/main.go"), ElementsAre("config.yaml", "cmd/main.go"));
  EXPECT_TRUE(extractFileMentions("no files here.").empty());
}

TEST(Analysis, ObviousQueries) {
  for (std::string_view q : {"  What does the parser do?", "Who owns this", "whole file rewrite", "run git status now",
                             "please show me the log"})
    EXPECT_TRUE(isObviousQuery(q)) << q;
  for (std::string_view q : {"Add a flag", "fix the build"}) EXPECT_FALSE(isObviousQuery(q)) << q;
}

TEST(Movements, ReadOnlyAndCollapse) {
  EXPECT_TRUE(isReadOnlyMovements({}));
  EXPECT_TRUE(isReadOnlyMovements({goal("Retrieve the log"), goal("Display it")}));
  EXPECT_FALSE(isReadOnlyMovements({goal("Retrieve the log"), goal("Create a report")}));

  EXPECT_THAT(
      goals(collapseDisplayMovements({goal("Run the tests"), goal("Display the results"), goal("Show the summary")})),
      ElementsAre("Run the tests"));
  EXPECT_THAT(goals(collapseDisplayMovements({goal("Build the app"), goal("Show the result")})),
              ElementsAre("Build the app", "Show the result"));
  EXPECT_THAT(goals(collapseDisplayMovements({goal("Show the result")})), ElementsAre("Show the result"));
}

TEST(Movements, AnswersWithFencesDecodeAndStatusesReset) {
  const std::string array = R"([{"ID": "movement-1", "Goal": "Do it", "status": "done", "extra": 1}])";
  for (const std::string& answer : {array, "```json\n" + array + "\n```", "```\n" + array + "\n```"}) {
    auto ms = parseMovements(answer);
    ASSERT_TRUE(ms) << ms.error().message();
    ASSERT_EQ(ms->size(), 1u);
    EXPECT_EQ((*ms)[0].ID, "movement-1");
    EXPECT_EQ((*ms)[0].Goal, "Do it");
    EXPECT_EQ((*ms)[0].Status, "pending");
    EXPECT_FALSE((*ms)[0].Dependencies.has_value());
  }
  auto upper = parseMovements("```JSON\n" + array + "\n```");
  ASSERT_FALSE(upper);
  EXPECT_THAT(upper.error().message(), HasSubstr("failed to parse movements JSON: "));
  EXPECT_THAT(upper.error().message(), HasSubstr("\nResponse: JSON\n["));
  for (std::string_view empty : {"[]", "null"}) {
    auto r = parseMovements(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "model returned empty movements array - decomposition failed");
  }
}

TEST(Symphony, FileRecordLeavesOutMissingCompletion) {
  Symphony s;
  s.ID = generateID();
  EXPECT_EQ(s.ID.size(), 16u);
  EXPECT_EQ(s.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  s.Movements = {goal("x")};
  auto j = SymphonyToJSON(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "task", "movements", "current_movement", "status", "start_time"));
  EXPECT_TRUE(j["movements"][0]["dependencies"].is_null());
}

}  // namespace
}  // namespace tarnvik::autonomous

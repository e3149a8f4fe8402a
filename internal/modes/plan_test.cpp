#include "internal/modes/plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/base/timefmt.hpp"
#include "internal/modes/oneshot_testing.hpp"

namespace tarnvik::modes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kOverview = "A Go module; work in cmd/.";
constexpr std::string_view kPlanDoc = "# Add OAuth Login Implementation Plan\n\n## Overview\nLog in with OAuth.";

TEST(ExtractURLs, KeepsRepeatsAndTrailingPunctuation) {
  EXPECT_THAT(extractURLs("see https://a.example/x and http://b.example, then https://a.example/x"),
              ElementsAre("https://a.example/x", "http://b.example,", "https://a.example/x"));
  EXPECT_THAT(extractURLs("Read the guide (at https://docs.example.com/auth)."),
              ElementsAre("https://docs.example.com/auth)."));
  EXPECT_TRUE(extractURLs("ftp://x.example and https:// alone").empty());
}

TEST(SanitizeFilename, MapsAndCuts) {
  struct Case {
    std::string_view text, want;
  };
  const std::string longTask(60, 'a');
  for (const Case& c :
       {Case{"Add OAuth login, then test it!", "add-oauth-login-then-test-it"}, Case{"?!., ;:", "-"}, Case{"!?", ""},
        Case{"Grüße\tSTEP-2", "grestep-2"}, Case{longTask, std::string_view(longTask).substr(0, 50)},
        // An address is its host alone: no password, token or path in the name.
        Case{"read http://u:pagePW@127.0.0.1:18080/page.html?key=tok now", "read-127001-now"},
        Case{"compare https://Docs.Example.com/a and ftp://x@[::1]:21/f", "compare-docsexamplecom-and-1"},
        Case{"odd ://nothing", "odd-nothing"}}) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(sanitizeFilename(c.text), c.want);
  }
}

class PlanMode : public testing::ModeWorld {
 protected:
  void SetUp() override {
    testing::ModeWorld::SetUp();
    writeSetup("        agent_models:\n            query: m-query\n            editor: m-edit\n");
    server.Handle("/chat/completions", [this](const fakemodel::RecordedRequest& r) {
      const std::string model = r.BodyJSON()["model"];
      if (model == "m-default")
        return docsFail ? fakemodel::APIError("no web", "", 500) : fakemodel::ChatText("Use PKCE.");
      if (model == "m-query")
        return overviewFail ? fakemodel::APIError("overview down", "", 500) : fakemodel::ChatText(kOverview);
      return fakemodel::ChatText(kPlanDoc);
    });
  }
  std::vector<std::string> models() {
    std::vector<std::string> out;
    for (const auto& b : bodies()) out.push_back(b["model"]);
    return out;
  }
  std::string lastUser(size_t i) {
    const auto b = bodies();
    return i < b.size() ? b[i]["messages"].back()["content"].get<std::string>() : "";
  }
  std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
  }
  bool docsFail = false;
  bool overviewFail = false;
};

TEST_F(PlanMode, OverviewThenPlanSavedAndShownRaw) {
  testing::Streams s;
  const std::string date = base::LocalDate(std::chrono::system_clock::now());
  auto r = RunPlan({"Add", "OAuth", "login,", "then", "test", "it!"}, s.io());
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_THAT(models(), ElementsAre("m-query", "m-edit"));
  EXPECT_EQ(lastUser(0),
            "Brief codebase overview for: Add OAuth login, then test it!\n\n"
            "1. List the root directory with the list_files tool on \".\"\n"
            "2. Identify the main language/framework\n3. Suggest 2-3 key directories for implementation\n\n"
            "Keep response under 150 words.");
  const std::string planPrompt = lastUser(1);
  EXPECT_THAT(planPrompt, StartsWith("Create a detailed implementation plan for this task: Add OAuth login, then "
                                     "test it!\n\n## Codebase Analysis\nA Go module; work in cmd/.\n\n"
                                     "Create a structured plan with:\n"));
  EXPECT_THAT(planPrompt, HasSubstr("## Phase 1: [Descriptive Name]"));
  EXPECT_THAT(planPrompt, HasSubstr("- [ ] Build succeeds: `make build`"));
  // A plan only reads: the four tools that read, none that writes or runs.
  const nlohmann::json editor = bodies()[1];
  ASSERT_EQ(editor["tools"].size(), 4u);
  for (const auto& tool : editor["tools"])
    EXPECT_THAT(tool["function"]["name"].get<std::string>(),
                ::testing::AnyOf("read_file", "list_files", "search_code", "project_map"));

  const std::string path = home.path("plans/" + date + "_add-oauth-login-then-test-it.md");
  EXPECT_EQ(home.read("plans/" + date + "_add-oauth-login-then-test-it.md"), kPlanDoc);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));
  EXPECT_EQ(s.out(), std::string(kPlanDoc) + "\n");
  EXPECT_EQ(s.err(), "⠋ Analyzing codebase...\n⠋ Creating implementation plan...\n\n✓ Plan saved to: " + path +
                         "\n\nTo implement this plan, run:\n  tarnvik implement " + path + "\n");
}

TEST_F(PlanMode, DocumentationOfEachAddressComesFirst) {
  testing::Streams s;
  auto r = RunPlan({"Use the API (see https://docs.example.com/auth)."}, s.io());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(models(), ElementsAre("m-default", "m-query", "m-edit"));
  EXPECT_THAT(lastUser(0), HasSubstr("Visit https://docs.example.com/auth). and summarize key implementation details "
                                     "for: Use the API (see https://docs.example.com/auth)."));
  EXPECT_THAT(lastUser(2), HasSubstr("A Go module; work in cmd/.\n\n## External Documentation\n\nUse PKCE.\n\n"
                                     "Create a structured plan with:"));
  EXPECT_THAT(s.err(), StartsWith("⠋ Fetching external documentation...\n⠋ Analyzing codebase...\n"));
}

TEST_F(PlanMode, FailedDocumentationRequestLeavesNoTrace) {
  docsFail = true;
  testing::Streams s;
  auto r = RunPlan({"Use https://docs.example.com/auth"}, s.io());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(bodies().empty());
  EXPECT_THAT(lastUser(bodies().size() - 1), Not(HasSubstr("Documentation")));
  EXPECT_THAT(s.err(), StartsWith("⠋ Fetching external documentation...\n⠋ Analyzing codebase...\n⠋ Creating"));
}

TEST_F(PlanMode, FailedOverviewWritesNothing) {
  overviewFail = true;
  testing::Streams s;
  auto r = RunPlan({"anything"}, s.io());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("codebase analysis failed: "));
  EXPECT_FALSE(std::filesystem::exists(home.path("plans")));
  EXPECT_EQ(s.out(), "");
}

TEST_F(PlanMode, UnwritablePlansDirectoryOnlyWarns) {
  home.write("plans", "a file where the directory should be");
  testing::Streams s;
  auto r = RunPlan({"!?"}, s.io());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(s.out(), std::string(kPlanDoc) + "\n");
  const std::string path = home.path("plans/" + base::LocalDate(std::chrono::system_clock::now()) + "_.md");
  EXPECT_THAT(s.err(), HasSubstr("\nWarning: Could not save plan to " + path + ": "));
  EXPECT_THAT(s.err(), Not(HasSubstr("Plan saved")));
}

TEST_F(PlanMode, ResearchNoteSavedWithItsTime) {
  testing::Streams s;
  auto r = RunResearch({"How", "is", "auth", "done?", "https://docs.example.com/auth"}, s.io());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(models(), ElementsAre("m-default", "m-query"));
  EXPECT_THAT(lastUser(0), HasSubstr("Visit https://docs.example.com/auth and summarize the key implementation"));
  EXPECT_THAT(lastUser(1), StartsWith("Brief codebase overview:\n\n"));
  EXPECT_THAT(lastUser(1), HasSubstr("3. Suggest 2-3 key directories for: How is auth done?"));

  const auto names = filesIn(home.path("research"));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(names[0], R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_how-is-auth-done-docsexamplecom\.md)"))
      << names[0];
  const std::string note = home.read("research/" + names[0]);
  EXPECT_TRUE(RE2::FullMatch(note,
                             "# Research: How is auth done\\? https://docs.example.com/auth\n\n## Summary\n\n"
                             "A Go module; work in cmd/.\n\n\n\n## Documentation from "
                             "https://docs.example.com/auth\n\nUse PKCE.\n\n## Generated\n"
                             "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"))
      << note;
  EXPECT_EQ(s.out(), note + "\n");
  EXPECT_THAT(s.err(), HasSubstr("\n✓ Research saved to: " + home.path("research/" + names[0]) + "\n"));
}

TEST_F(PlanMode, EmptyTextAsksAndFails) {
  struct Case {
    bool plan;
    std::string_view prompt, error;
  };
  for (const Case& c :
       {Case{true, "Plan mode - Create detailed implementation plan\n\nWhat task would you like to plan?\n> ",
             "no task provided"},
        Case{false, "Research mode - Analyze codebase and external docs\n\nWhat would you like to research?\n> ",
             "no research question provided"}}) {
    testing::Streams s("\n");
    auto r = c.plan ? RunPlan({}, s.io()) : RunResearch({}, s.io());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(s.err(), c.prompt);
  }
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace tarnvik::modes

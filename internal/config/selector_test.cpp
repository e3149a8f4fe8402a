/*
 * Tests for the model selector, run against a temporary home directory that holds the catalog,
 * feedback, usage file and learned model the selector reads. Each test writes those files first
 * and then builds a selector through build. build passes a scripted random source, so exploration
 * draws are predictable and any draw beyond the script fails the test. The cases fix catalog
 * parsing, the action and mode filters, the scoring rules with their exact numbers, exploration
 * among the top five, usage recording, and how two processes saving at once combine their counts.
 */
#include "internal/config/selector.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/config/home_testing.hpp"

namespace tarnvik::config {
namespace {

using base::json;
using testutil::TempHome;

// Today's local date, the same key form the selector uses for a day in usage.json, so tests can
// seed and read today's counts.
std::string today() { return base::LocalDate(std::chrono::system_clock::now()); }

// Draws from a fixed list; the test fails when the selector draws more.
RandomSource draws(std::deque<double> values) {
  // The queue sits behind a shared_ptr so every copy of the returned std::function pops from the
  // same queue instead of from its own copy of the remaining draws.
  auto q = std::make_shared<std::deque<double>>(std::move(values));
  return [q] {
    // An exhausted script records a failure but still returns 0.5, a value the exploration cases
    // show does not explore, so the test can go on.
    if (q->empty()) {
      ADD_FAILURE() << "unexpected random draw";
      return 0.5;
    }
    double v = q->front();
    q->pop_front();
    return v;
  };
}

// A catalog model entry whose id also serves as its name; keys in extra are added or overwrite
// these two.
json model(std::string id, json extra = json::object()) {
  json m = {{"id", id}, {"name", id}};
  m.update(extra);
  return m;
}

const json kTools = {{"capabilities", {{"supports_tools", true}, {"supports_file_operations", true}}}};

void writeCatalog(const TempHome& home, const json& catalog) { home.write("models_catalog.json", catalog.dump()); }

// Writes the catalog and builds the selector with the given default mode and backend. The default
// script of four 0.5 draws covers selections that never explore.
ModelSelector build(const TempHome& home, const json& catalog, std::string mode = "", std::string backend = "",
                    RandomSource random = draws({0.5, 0.5, 0.5, 0.5})) {
  writeCatalog(home, catalog);
  Setup setup;
  setup.defaults.mode = mode;
  setup.defaults.backend = backend;
  auto s = NewModelSelector(setup, std::move(random));
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

TEST(NewModelSelector, NeedsACatalog) {
  TempHome home;
  auto missing = NewModelSelector(config::Setup{});
  ASSERT_FALSE(missing);
  // rfind at position 0 checks that the message starts with the prefix.
  EXPECT_EQ(missing.error().message().rfind("failed to load catalog: ", 0), 0u);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
  // The file now exists but is not JSON, which must also fail.
  home.write("models_catalog.json", "{not json");
  EXPECT_FALSE(NewModelSelector(config::Setup{}));
}

TEST(NewModelSelector, ReadsOnlyValuesOfTheRightType) {
  TempHome home;
  auto s = build(home, {{"groq",
                         {{"models",
                           {model("a", {{"cost_per_1m", 1.5},
                                        {"rate_limit_daily", 99.9},
                                        {"context_window", "big"},
                                        {"capabilities", {{"supports_tools", "yes"}, {"notes", "n"}}},
                                        {"recommended_for", {"editor", 3, "query"}}}),
                            7}}}},
                        {"stray", 5},
                        {"nomodels", {{"models", "x"}}}});
  // Only "groq" holds a models array, so the number under "stray" and the string under "nomodels"
  // yield no backend.
  ASSERT_EQ(s.catalog().size(), 1u);
  const ModelInfo& m = s.catalog().at("groq").at(0);
  EXPECT_EQ(m.backend, "groq");
  EXPECT_EQ(m.cost_per_1m, 1.5);
  // The fractional limit 99.9 is expected to become 99. The string window, the string flag and the
  // number inside recommended_for are dropped, leaving defaults and the two strings.
  EXPECT_EQ(m.rate_limit_daily, 99);
  EXPECT_EQ(m.context_window, 0);
  EXPECT_FALSE(m.capabilities.supports_tools);
  EXPECT_EQ(m.capabilities.notes, "n");
  EXPECT_EQ(m.recommended_for, (std::vector<std::string>{"editor", "query"}));
}

TEST(SelectModel, ModeFiltersCatalogKeys) {
  TempHome home;
  // The local model scores higher, so it wins wherever it is allowed.
  const json catalog = {{"ollama", {{"models", {model("local-m", {{"tokens_per_sec", 1000}})}}}},
                        {"groq", {{"models", {model("cloud-m")}}}}};
  struct Case {
    std::string mode, want;
  };
  for (const Case& c : {Case{"local", "ollama/local-m"}, Case{"cloud", "groq/cloud-m"}, Case{"", "ollama/local-m"},
                        Case{"Local", "ollama/local-m"}}) {
    SCOPED_TRACE(c.mode);
    // With "local" or "cloud" only one model remains, so the script is swapped for an empty one
    // and any draw fails the test. The empty mode and "Local" keep both candidates and use the
    // single 0.5 draw.
    auto s = build(home, catalog, c.mode, "", draws({0.5}));
    if (c.mode == "local" || c.mode == "cloud") s.SetRandomSource(draws({}));
    auto got = s.SelectModel("plan", "go", "simple");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->backend + "/" + got->model, c.want);
  }
}

TEST(SelectModel, EditNeedsToolsAndFileOperations) {
  TempHome home;
  auto s = build(
      home,
      {{"groq", {{"models", {model("bare"), model("tools-only", {{"capabilities", {{"supports_tools", true}}}})}}}}});
  // Edit needs both flags: "tools-only" lacks file operations, so nothing qualifies. Plan has no
  // such need and succeeds.
  auto got = s.SelectModel("edit", "go", "simple");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no suitable model found for action=edit lang=go");
  EXPECT_TRUE(s.SelectModel("plan", "go", "simple"));

  // The empty script means review picks "full" without a draw, which shows "bare" is filtered out
  // for review as well.
  auto with = build(home, {{"groq", {{"models", {model("bare"), model("full", kTools)}}}}}, "", "", draws({}));
  auto chosen = with.SelectModel("review", "go", "simple");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->model, "full");
}

TEST(ScoreModel, AddsAndSubtractsByRule) {
  TempHome home;
  // Today's entries give usage pressure and a last error. The 2000-01-01 entry has more requests
  // and an error but lies on another day, so "old" scores as unused, at 100.
  home.write("usage.json", json{{today(),
                                 {{"groq/limited-90", {{"requests", 90}}},
                                  {"groq/limited-89", {{"requests", 89}}},
                                  {"groq/failing", {{"requests", 1}, {"last_error", "boom"}}}}},
                                {"2000-01-01", {{"groq/old", {{"requests", 1000}, {"last_error", "x"}}}}}}
                               .dump());
  auto s = build(home, {{"groq", {{"models", json::array()}}}});
  struct Case {
    std::string action;
    json m;
    double want;
  };
  // Builds ModelInfo directly with both capability flags set, so no case is filtered out by
  // action.
  auto info = [](const json& m) {
    ModelInfo i;
    i.backend = "groq";
    i.id = m["id"];
    i.context_window = m.value("context_window", 0);
    i.tokens_per_sec = m.value("tokens_per_sec", 0);
    i.rate_limit_daily = m.value("rate_limit_daily", 0);
    i.cost_per_1m = m.value("cost_per_1m", 0.0);
    if (m.contains("recommended_for")) i.recommended_for = m["recommended_for"].get<std::vector<std::string>>();
    i.capabilities.supports_tools = i.capabilities.supports_file_operations = true;
    return i;
  };
  // Expected scores start from a neutral 100. A recommended_for entry matching the action in any
  // letter case adds 100: "query" for plan and research, "editor" for edit, "router" for route.
  // "query" on edit adds nothing. A 100000 context window adds 50, the ids "groq/compound-beta"
  // and "openrouter/Auto" add 75, and 500 tokens per second add 25.
  for (const Case& c : {
           // Penalties: 90 of 100 daily requests used gives 5 while 89 gives 55.5, a last error
           // today subtracts 30, cost 30 subtracts 60 and cost 60 subtracts 120.
           Case{"plan", model("q", {{"recommended_for", {"QUERY"}}}), 200},
           Case{"research", model("q", {{"recommended_for", {"Query"}}}), 200},
           Case{"edit", model("q", {{"recommended_for", {"query"}}}), 100},
           Case{"edit", model("e", {{"recommended_for", {"Editor"}}}), 200},
           Case{"route", model("r", {{"recommended_for", {"router"}}}), 200},
           Case{"plan", model("ctx", {{"context_window", 100000}}), 150},
           Case{"plan", model("groq/compound-beta"), 175},
           Case{"plan", model("openrouter/Auto"), 175},
           Case{"plan", model("fast", {{"tokens_per_sec", 500}}), 125},
           Case{"plan", model("limited-90", {{"rate_limit_daily", 100}}), 5},
           Case{"plan", model("limited-89", {{"rate_limit_daily", 100}}), 55.5},
           Case{"plan", model("failing"), 70},
           Case{"plan", model("old", {{"rate_limit_daily", 100}}), 100},
           Case{"plan", model("dear", {{"cost_per_1m", 30.0}}), 40},
           Case{"plan", model("pricey", {{"cost_per_1m", 60.0}}), -20},
       }) {
    SCOPED_TRACE(c.action + " " + c.m.dump());
    EXPECT_DOUBLE_EQ(s.scoreModel(c.action, "go", "simple", info(c.m)), c.want);
  }
}

// One day file of good events followed by bad ones for one model, agent and task, all on groq.
std::string feedbackDay(int good, int bad, const std::string& model, const std::string& agent,
                        const std::string& task) {
  json events = json::array();
  for (int i = 0; i < good + bad; ++i)
    events.push_back({{"timestamp", "2024-01-02T03:04:05Z"},
                      {"sentiment", i < good ? "good" : "bad"},
                      {"backend", "groq"},
                      {"model", model},
                      {"agent", agent},
                      {"task", task}});
  return events.dump();
}

TEST(ScoreModel, FeedbackIsClampedAndMatchedByActionAndLanguage) {
  TempHome home;
  home.write("feedback/2024-01-01.json", feedbackDay(30, 0, "winner", "Editor", "fix main.go"));
  home.write("feedback/2024-01-02.json", feedbackDay(0, 15, "loser", "editor", "fix main.go"));
  home.write("feedback/2024-01-03.json", feedbackDay(2, 1, "mixed", "editor", "fix MAIN.GO"));
  home.write("feedback/2024-01-04.json", feedbackDay(5, 0, "mixed", "planner", "fix main.go"));
  // The broken file, the ".JSON" file and the array of numbers add no events. The expected count
  // 30 + 15 + 3 + 5 = 53 shows the five events in the upper-case file are never read.
  home.write("feedback/2024-01-05.json", "{broken");
  home.write("feedback/2024-01-06.JSON", feedbackDay(5, 0, "mixed", "editor", "fix main.go"));
  home.write("feedback/2024-01-07.json", "[1, 2]");
  auto s = build(home, {{"groq", {{"models", json::array()}}}});
  EXPECT_EQ(s.feedback().size(), 30u + 15u + 3u + 5u);
  ModelInfo m;
  m.backend = "groq";
  m.capabilities.supports_tools = m.capabilities.supports_file_operations = true;
  struct Case {
    std::string id, lang;
    double want;
  };
  // Thirty good edit votes lift winner to 200 and fifteen bad ones drop loser to 0, so the
  // feedback term stays within ±100. Language matches in any case; python has no votes and stays
  // at 100, and mixed is expected at 100 too.
  for (const Case& c : {Case{"winner", "go", 200}, Case{"winner", "GO", 200}, Case{"winner", "python", 100},
                        Case{"loser", "go", 0}, Case{"mixed", "Go", 100}}) {
    SCOPED_TRACE(c.id + "/" + c.lang);
    m.id = c.id;
    EXPECT_DOUBLE_EQ(s.scoreModel("edit", c.lang, "simple", m), c.want);
  }
}

TEST(ConvertFeedbackEvent, MapsAgentTaskAndSentiment) {
  struct Case {
    json event;
    std::string action, language, complexity;
    bool success;
  };
  // The agent sets the action in any case: validator gives review, planner gives plan, editor
  // gives edit, coder gives none. The task's file extension sets the language, "unknown" without a
  // string task. Only the exact "good" counts as success.
  for (const Case& c : {
           Case{{{"agent", "Validator"}, {"model", "m"}, {"sentiment", "good"}, {"task", "Refactor a.py"}},
                "review",
                "python",
                "complex",
                true},
           Case{{{"agent", "planner"}, {"task", "edit x.json"}}, "plan", "typescript", "simple", false},
           Case{{{"agent", "editor"}, {"task", 5}}, "edit", "unknown", "", false},
           Case{{{"agent", "coder"}, {"task", "lib.ex"}}, "", "elixir", "simple", false},
           Case{{{"agent", 3}, {"sentiment", "GOOD"}}, "", "unknown", "", false},
       }) {
    SCOPED_TRACE(c.event.dump());
    ModelFeedback f = convertFeedbackEvent(c.event);
    EXPECT_EQ(f.Action, c.action);
    EXPECT_EQ(f.Language, c.language);
    EXPECT_EQ(f.Complexity, c.complexity);
    EXPECT_EQ(f.Success, c.success);
  }
}

TEST(SelectModel, DefaultBackendBonusNeedsAPositiveScore) {
  TempHome home;
  const json catalog = {{"groq", {{"models", {model("cheap-elsewhere")}}}},
                        {"mine", {{"models", {model("mine-dear", {{"cost_per_1m", 60.0}}), model("mine-ok")}}}}};
  // With default backend "mine", mine-ok beats groq's otherwise equal cheap-elsewhere through the
  // backend bonus; the 0.5 draw does not explore.
  auto s = build(home, catalog, "", "mine", draws({0.5}));
  auto got = s.SelectModel("plan", "go", "simple");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->model, "mine-ok");

  // mine-dear alone scores -20 and no model is expected, so the default-backend bonus does not
  // lift a non-positive score.
  auto only_dear = build(home, {{"mine", {{"models", {model("mine-dear", {{"cost_per_1m", 60.0}})}}}}}, "", "mine");
  EXPECT_FALSE(only_dear.SelectModel("plan", "go", "simple"));
}

TEST(SelectModel, ExploresAmongTheFiveBest) {
  TempHome home;
  json models = json::array();
  for (int i = 0; i < 7; ++i) models.push_back(model("m" + std::to_string(i), {{"tokens_per_sec", 700 - i * 100}}));
  const json catalog = {{"groq", {{"models", models}}}};
  struct Case {
    std::deque<double> draws;
    std::string want;
  };
  // m0 to m6 rank by tokens_per_sec. A first draw below 0.1 explores, and a second draw picks
  // among the five best by position: 0.99 gives m4, 0.0 gives m0, 0.45 gives m2. A first draw of
  // 0.1 or 0.5 keeps m0 with no second draw.
  for (const Case& c : {Case{{0.5}, "m0"}, Case{{0.0999, 0.99}, "m4"}, Case{{0.05, 0.0}, "m0"},
                        Case{{0.05, 0.45}, "m2"}, Case{{0.1}, "m0"}}) {
    SCOPED_TRACE(c.want);
    auto s = build(home, catalog, "", "", draws(c.draws));
    auto got = s.SelectModel("plan", "go", "simple");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->model, c.want);
  }
  // A single candidate is returned without any draw.
  auto single = build(home, {{"groq", {{"models", {model("alone")}}}}}, "", "", draws({}));
  EXPECT_EQ(single.SelectModel("plan", "go", "simple")->model, "alone");

  // With two candidates the exploring second draw 0.6 lands on the second one, b.
  auto two = build(home, {{"groq", {{"models", {model("a"), model("b")}}}}}, "", "", draws({0.01, 0.6}));
  EXPECT_EQ(two.SelectModel("plan", "go", "simple")->model, "b");
}

TEST(SelectModel, EqualScoresKeepCatalogOrder) {
  TempHome home;
  // Both score the same, the one 0.5 draw does not explore, and the first catalog entry is
  // expected to win.
  auto s = build(home, {{"groq", {{"models", {model("first"), model("second")}}}}}, "", "", draws({0.5}));
  EXPECT_EQ(s.SelectModel("plan", "go", "simple")->model, "first");
}

TEST(SelectModel, LearnedModelRaisesScores) {
  TempHome home;
  // The learned model is read from ml/recommender/model.json under the working directory, so the
  // build runs inside proj and the old directory is restored right after.
  std::filesystem::create_directories(home.dir() + "/proj/ml/recommender");
  std::ofstream(home.dir() + "/proj/ml/recommender/model.json")
      << R"({"coefficients":[[0,0,0,0,0,1,0,0]],"intercept":[-100]})";
  const std::string saved = std::filesystem::current_path();
  std::filesystem::current_path(home.dir() + "/proj");
  auto s = build(home, {{"groq", {{"models", {model("plain-big", {{"tokens_per_sec", 100}}), model("x-coder")}}}}});
  std::filesystem::current_path(saved);
  ASSERT_TRUE(s.has_recommender());
  ModelInfo plain;
  plain.id = "gpt";
  // intercept -100 makes the prediction practically 0; coefficient +1 on
  // "coder" is not enough to lift it.
  EXPECT_NEAR(s.scoreModel("plan", "go", "simple", plain), 100, 1e-9);

  // A file with one coefficient and no intercept; with it the same plain model is expected to
  // score 125.
  std::ofstream(home.dir() + "/proj/ml/recommender/model.json") << R"({"coefficients":[[1]]})";
  std::filesystem::current_path(home.dir() + "/proj");
  auto half = build(home, {{"groq", {{"models", json::array()}}}});
  std::filesystem::current_path(saved);
  EXPECT_DOUBLE_EQ(half.scoreModel("plan", "go", "simple", plain), 125);
}

TEST(RecordUsage, CountsPerDayAndKeepsTheLastError) {
  TempHome home;
  // An older day is seeded to show recording never touches days other than today.
  home.write("usage.json",
             R"({"2000-01-01":{"groq/m":{"requests":4,"input_tokens":1,"output_tokens":2,"cached_tokens":3}}})");
  auto s = build(home, {{"groq", {{"models", json::array()}}}});
  s.RecordUsage("groq", "m", true, "");
  s.RecordUsage("groq", "m", false, "rate limited");
  s.RecordUsage("groq", "m", true, "");
  // The error from the failing call survives the later successful call.
  EXPECT_EQ(s.getTodayUsage("groq", "m").last_error, "rate limited");
  s.RecordUsageWithTokens("groq", "t", true, "", 10, 20, 5);
  // A failing call with empty error text sets no last_error. Tokens add up: 10+1, 20+1, 5+1.
  s.RecordUsageWithTokens("groq", "t", false, "", 1, 1, 1);
  const std::string d = today();
  // Days and keys come out sorted, the old day unchanged, and fields in a fixed order with
  // last_error only when set.
  EXPECT_EQ(home.read("usage.json"),
            "{\n"
            "  \"2000-01-01\": {\n"
            "    \"groq/m\": {\n"
            "      \"requests\": 4,\n"
            "      \"input_tokens\": 1,\n"
            "      \"output_tokens\": 2,\n"
            "      \"cached_tokens\": 3\n"
            "    }\n"
            "  },\n"
            "  \"" +
                d +
                "\": {\n"
                "    \"groq/m\": {\n"
                "      \"requests\": 3,\n"
                "      \"input_tokens\": 0,\n"
                "      \"output_tokens\": 0,\n"
                "      \"cached_tokens\": 0,\n"
                "      \"last_error\": \"rate limited\"\n"
                "    },\n"
                "    \"groq/t\": {\n"
                "      \"requests\": 2,\n"
                "      \"input_tokens\": 11,\n"
                "      \"output_tokens\": 21,\n"
                "      \"cached_tokens\": 6\n"
                "    }\n"
                "  }\n"
                "}");
}

TEST(RecordUsage, UndecodableFileIsNeverOverwritten) {
  TempHome home;
  // A field of the wrong type, truncated JSON, and an array instead of an object.
  for (const char* text : {"{\"2024-01-01\": {\"groq/m\": {\"requests\": \"many\"}}}", "{truncated", "[]"}) {
    SCOPED_TRACE(text);
    home.write("usage.json", text);
    auto s = build(home, {{"groq", {{"models", json::array()}}}});
    s.RecordUsage("groq", "m", false, "x");
    // The call is still counted in memory, but the file that could not be decoded keeps its exact
    // text.
    EXPECT_EQ(s.getTodayUsage("groq", "m").requests, 1);
    EXPECT_EQ(home.read("usage.json"), text);
  }
}

TEST(RecordUsage, TwoProcessesSavingAtOnceLeaveADecodableFile) {
  TempHome home;
  writeCatalog(home, {{"groq", {{"models", json::array()}}}});
  // The pipe is a start barrier: a read from it returns 0 only once every write end is closed.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      ::close(go[1]);
      // Each child closes its own write end first, so the read returns 0 only after the parent
      // closes its copy. _exit keeps the child from running the test framework's exit path.
      auto s = NewModelSelector(config::Setup{}, NewSeededRandomSource(1));
      char byte;
      // Both start writing together once the parent closes the pipe.
      if (!s || ::read(go[0], &byte, 1) != 0) ::_exit(2);
      // Large error text and 200 saves per child keep the two writers overlapping in time.
      for (int i = 0; i < 200; ++i)
        s->RecordUsageWithTokens("groq", "child" + std::to_string(c), i % 2 == 0, std::string(500, 'e'), i, i, i);
      ::_exit(0);
    }
  }
  ::close(go[0]);
  ::close(go[1]);
  // A child exits with 2 when the build fails or the read returns anything but end of file.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto usage = DecodeUsage(home.read("usage.json"));
  ASSERT_TRUE(usage) << usage.error().message();
  const auto& day = usage->at(today());
  int64_t total = 0;
  for (const auto& [key, u] : day) total += u.requests;
  EXPECT_EQ(total, 400);  // each count goes on top of the other process's, none lost
  // Saves leave no temporary ".tmp-" file behind in the user directory.
  for (const auto& entry : std::filesystem::directory_iterator(home.user()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace tarnvik::config

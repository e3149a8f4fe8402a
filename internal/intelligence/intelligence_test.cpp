/*
 * Tests the execution history file and the model recommender, each run under a fresh temporary
 * HOME so RecordExecution and GetRecentModelPerformance see only the lines a test writes. The
 * history tests plant valid, broken, cut-off and very long lines, then check which of the newest
 * records are counted and how they are summarised. The recommender tests trace calculateScore by
 * hand and check the choices and orderings that SelectBestModelForAgent and RecommendModelForRetry
 * build from the built-in catalog, the setup and that history. The recommendation cache lives for
 * the whole process, so tests that reach it keep their agent and mode keys apart.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/intelligence/history.hpp"
#include "internal/intelligence/recommend.hpp"

namespace tarnvik::intelligence {
namespace {

// Each test gets its own directory and HOME, so the history file starts absent and nothing carries
// over between tests; TearDown deletes the whole tree.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnvik-intel-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place and returns that same buffer, which is copied
    // into home_ before tmpl goes out of scope.
    home_ = ::mkdtemp(tmpl);
    ::setenv("HOME", home_.c_str(), 1);
    // The directory must exist before append() runs, since some tests write raw text before any
    // record has been made.
    std::filesystem::create_directories(home_ + "/.tarnvik");
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string path() const { return home_ + "/.tarnvik/task_execution_history.jsonl"; }
  // Writes the text exactly as given, with no line feed added, so tests can plant broken or
  // unterminated lines.
  void append(const std::string& text) { std::ofstream(path(), std::ios::app) << text; }
  // The ASSERT inside this helper ends only the helper on failure, not the calling test.
  void record(const std::string& backend, const std::string& model, bool ok, int64_t latency = 0) {
    TaskExecution e;
    e.backend = backend;
    e.model = model;
    e.success = ok;
    e.latency_ms = latency;
    ASSERT_TRUE(RecordExecution(e));
  }
  std::string read() const {
    std::ifstream in(path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string home_;
};

// Each listed backend gets the default model "<name>-default", such as "groq-default", and no
// per-agent models, so the recommender finds no user choice.
config::Setup setupWith(std::vector<std::string> backends, std::string mode, std::string default_backend = "groq") {
  config::Setup s;
  s.defaults.mode = std::move(mode);
  s.defaults.backend = default_backend;
  for (const auto& b : backends) s.backend[b].default_model = b + "-default";
  return s;
}

TEST_F(HistoryTest, RecordAppendsCompactLines) {
  TaskExecution e;
  e.task = "a<b>";
  e.backend = "groq";
  e.model = "m";
  e.error = "boom";
  e.features = {{"z", 1}, {"a", true}};
  ASSERT_TRUE(RecordExecution(e));
  record("groq", "m", true, 1200);
  const std::string text = read();
  // Two records make exactly two line feeds, so each record is one compact line.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_EQ(first.substr(0, 14), "{\"timestamp\":\"");
  EXPECT_NE(
      first.find(
          R"(","task":"a\u003cb\u003e","backend":"groq","model":"m","success":false,"error":"boom","features":{"a":true,"z":1}})"),
      std::string::npos)
      << first;
  EXPECT_NE(text.find(R"("success":true,"latency_ms":1200})"), std::string::npos);
}

TEST_F(HistoryTest, SummarisesTheNewestRecords) {
  auto empty = GetRecentModelPerformance(100);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (int i = 0; i < 5; ++i) record("old", "m", true);
  // Records with i a multiple of 5 carry latency 0; the others carry 100 + i ms, and every second
  // one fails.
  for (int i = 0; i < 50; ++i) record("groq", "a", i % 2 == 0, i % 5 == 0 ? 0 : 100 + i);
  // A non-JSON line, an empty line and a record whose success is a string; none of them counts
  // toward the limit.
  append("not json\n\n{\"success\":\"yes\"}\n");
  for (int i = 0; i < 50; ++i) record("groq", "b", true, i < 25 ? 300 : 0);
  append(R"({"backend":"groq","model":"b","success":false})");  // no final line feed
  auto perf = GetRecentModelPerformance(100);
  ASSERT_TRUE(perf);
  ASSERT_EQ(perf->size(), 2u);
  EXPECT_EQ((*perf)[0].Model, "b");
  // All 50 records from the loop plus the unterminated final line give 51, with only that final
  // line failed.
  EXPECT_EQ((*perf)[0].TotalTasks, 51);
  EXPECT_DOUBLE_EQ((*perf)[0].SuccessRate, 50.0 / 51);
  // Half of model b's records have latency 0, and the average still comes out at 300, so zero
  // latencies are left out of the mean.
  EXPECT_EQ((*perf)[0].AvgLatency, 300);
  EXPECT_EQ((*perf)[1].Model, "a");
  EXPECT_EQ((*perf)[1].TotalTasks, 49);  // the oldest of its records fell out of the 100
  int64_t sum = 0, count = 0;
  for (int i = 1; i < 50; ++i)
    if (i % 5 != 0) sum += 100 + i, ++count;
  // This recomputes the expected mean over i = 1 to 49, skipping the zero latencies at multiples
  // of 5.
  EXPECT_EQ((*perf)[1].AvgLatency, sum / count);
}

TEST_F(HistoryTest, LinesAcrossReadBlocksCountOnce) {
  // Several hundred kilobytes, so lines straddle the reader's block edges.
  std::string text;
  std::map<std::string, int64_t> want;
  std::vector<std::string> models;
  for (int i = 0; i < 3000; ++i) {
    if (i % 10 == 0) {
      // Every tenth line is broken JSON of a varying length (0 to 249 filler characters), which
      // moves the other lines across block edges.
      text.append("{\"broken\": ").append(static_cast<size_t>(i % 250), 'x').append("\n");
      models.push_back("");
      continue;
    }
    const std::string model = std::string("m").append(std::to_string(i % 3));
    text.append(R"({"task":")").append(static_cast<size_t>(i % 290), 't');
    text.append(R"(","backend":"b","model":")").append(model).append(R"(","success":true})").append("\n");
    models.push_back(model);
  }
  append(text);
  int64_t taken = 0;
  // Walking from the newest line backwards and skipping the broken ones gives the counts the
  // newest 2500 valid records should produce.
  for (auto it = models.rbegin(); it != models.rend() && taken < 2500; ++it)
    if (!it->empty()) ++want["b/" + *it], ++taken;
  auto perf = GetRecentModelPerformance(2500);
  ASSERT_TRUE(perf);
  std::map<std::string, int64_t> got;
  for (const auto& s : *perf) got[s.Backend + "/" + s.Model] = s.TotalTasks;
  EXPECT_EQ(got, want);
  auto all = GetRecentModelPerformance(100000);
  ASSERT_TRUE(all);
  int64_t total = 0;
  for (const auto& s : *all) total += s.TotalTasks;
  // 3000 lines minus the 300 broken ones leaves 2700 records, so a limit above that returns every
  // valid record exactly once.
  EXPECT_EQ(total, 2700);
}

TEST_F(HistoryTest, ALineLongerThanManyBlocksIsReadWhole) {
  record("groq", "a", true);
  TaskExecution big;
  // A one-MiB task makes this single line span many read blocks.
  big.task = std::string(1 << 20, 'x');
  big.backend = "groq";
  big.model = "big";
  big.success = true;
  ASSERT_TRUE(RecordExecution(big));
  record("groq", "a", false);
  auto perf = GetRecentModelPerformance(10);
  ASSERT_TRUE(perf);
  std::map<std::string, int64_t> got;
  for (const auto& s : *perf) got[s.Model] = s.TotalTasks;
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"a", 2}, {"big", 1}}));
}

// A long line is read again piece by piece to be decoded: one that is no
// record, wherever its fault lies, is passed over like a short one.
TEST_F(HistoryTest, ALongLineThatIsNoRecordIsPassedOver) {
  record("groq", "older", true);
  const std::string big(300 * 1024, 'x');
  // The task string holds a raw control byte, which is invalid inside a JSON string.
  append("{\"model\":\"bad-start\",\"task\":\"\x01" + big + "\"}\n");
  // success is a number here, so the line has the wrong type at its end.
  append("{\"model\":\"bad-end\",\"task\":\"" + big + "\",\"success\":1}\n");
  append("{\"model\":\"cut\",\"task\":\"" + big + "\n");
  // This valid record ends in \r\n and still has to count.
  append("{\"model\":\"good\",\"task\":\"" + big + "\",\"success\":true}\r\n");
  record("groq", "newer", false);
  // With a limit of 3, the three rejected lines take no slots, so the oldest record is still among
  // the three counted.
  auto perf = GetRecentModelPerformance(3);
  ASSERT_TRUE(perf);
  std::map<std::string, int64_t> got;
  for (const auto& s : *perf) got[s.Model] = s.TotalTasks;
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"newer", 1}, {"good", 1}, {"older", 1}}));
}

TEST_F(HistoryTest, ARecordAfterACutOffLineStartsOnItsOwnLine) {
  append(R"({"backend":"groq","model":"cut)");
  record("groq", "m", true);
  // The 30-character cut-off line is closed by a line feed before the new record's opening brace.
  EXPECT_EQ(read().substr(0, 32), "{\"backend\":\"groq\",\"model\":\"cut\n{");
  auto perf = GetRecentModelPerformance(10);
  ASSERT_TRUE(perf);
  ASSERT_EQ(perf->size(), 1u);
  EXPECT_EQ((*perf)[0].Model, "m");
}

TEST(CalculateScore, MatchesTheCheckValues) {
  // speed = 1000/1000 = 1 and cost = 1 - 0.5*0.05 = 0.975, so 0.5*0.5 + 0.2*1 + 0.2*0.975 + 0.1 =
  // 0.745.
  EXPECT_NEAR(calculateScore(0, 1000, false, 0.5, 0.05, 1), 0.745, 1e-12);
  EXPECT_NEAR(calculateScore(0, 800, false, 0.5, 0.59, 1), 0.651, 1e-12);
  EXPECT_NEAR(calculateScore(0, 300, false, 0.5, 0, 1), 0.61, 1e-12);
  // A free ollama model in budget mode gets both bonuses: 0.59 * 1.2 * 1.1 = 0.7788.
  EXPECT_NEAR(calculateScore(0, 200, false, 0.5, 0, 1) * 1.2 * 1.1, 0.7788, 1e-12);
  EXPECT_NEAR(calculateScore(0, 400, false, 0.5, 30, 1), 0.47, 1e-12);
  // 2000 ms of latency blends speed to (1 + (1 - 0.2)) / 2 = 0.9, and success 0.9 adds 0.45,
  // giving 0.925.
  EXPECT_NEAR(calculateScore(2000, 1000, false, 0.9, 0.05, 1), 0.925, 1e-12);
  EXPECT_NEAR(calculateScore(0, 1000, true, 0.5, 0.05, 1), 0.745 * 0.95, 1e-12);
}

// Editor scores without budget mode are 0.745 for groq 8b-instant, 0.651, 0.61 and 0.59; budget
// mode lifts ollama qwen3-coder to 0.7788, above 0.745.
TEST_F(HistoryTest, BestModelScoresConfiguredBackends) {
  struct Case {
    std::string mode;
    bool budget;
    std::string agent, want;
  };
  // Distinct modes keep the process-wide cache out of the way; any mode
  // other than "local" and "cloud" filters nothing.
  for (const Case& c : {Case{"t-plain", false, "editor", "groq/llama-3.1-8b-instant"},
                        Case{"t-budget", true, "editor", "ollama/qwen3-coder"},
                        Case{"t-query", false, "query", "groq/llama-3.1-8b-instant"},
                        Case{"cloud", false, "editor", "groq/llama-3.1-8b-instant"}}) {
    SCOPED_TRACE(c.mode);
    // No openai backend is configured, so the openai models are never candidates here.
    config::Setup s = setupWith({"groq", "openrouter", "ollama"}, c.mode);
    s.defaults.budget_mode = c.budget;
    auto got = SelectBestModelForAgent(s, c.agent);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->backend + "/" + got->model, c.want);
    EXPECT_EQ(got->reason.rfind("Known capable, Speed: ", 0), 0u) << got->reason;
  }
}

TEST_F(HistoryTest, FallbacksAndUserConfiguredModels) {
  // In local mode only ollama models may be chosen, and ollama is not configured, so the candidate
  // list is empty; research and router are in no model's agent list at all.
  config::Setup s = setupWith({"groq"}, "local");
  for (const char* agent : {"research", "router", "editor"}) {
    auto got = SelectBestModelForAgent(s, agent);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->model, "groq-default");
    // Fallback answers are not cached, so the editor call after this loop is not a cache hit.
    EXPECT_EQ(got->reason, "Fallback to default (no suitable models)");
  }
  s.backend["groq"].agent_models.editor = "my-editor";
  auto mine = SelectBestModelForAgent(s, "editor");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->model, "my-editor");
  EXPECT_EQ(mine->reason, "User configured");

  // The user-configured answer was not cached either, so this call reaches the default-backend
  // lookup and fails.
  s.defaults.backend = "nosuch";
  auto missing = SelectBestModelForAgent(s, "editor");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "backend nosuch not configured");
}

TEST_F(HistoryTest, HistoryCountsFromThreeRecordsAndAnswersAreCached) {
  config::Setup s = setupWith({"groq"}, "t-history");
  record("groq", "llama-3.3-70b-versatile", true);
  record("groq", "llama-3.3-70b-versatile", true);
  // Backend x and model y match no catalog entry, so nothing is dropped or marked down.
  auto retry = RecommendModelForRetry(s, "query", "x", "y", "task");
  ASSERT_TRUE(retry);
  ASSERT_FALSE(retry->empty());
  for (const auto& r : *retry)
    if (r.Model == "llama-3.3-70b-versatile") {
      // Two records fall below the three-record threshold, so the neutral 0.5 stays and the reason
      // is the plain one.
      EXPECT_DOUBLE_EQ(r.Confidence, 0.5);
      EXPECT_EQ(r.Reason, "Known capable, Speed: 800 TPS, Cost: $0.59/1M");
    }
  record("groq", "llama-3.3-70b-versatile", false);
  for (int i = 0; i < 3; ++i) record("groq", "llama-3.1-8b-instant", false);
  retry = RecommendModelForRetry(s, "query", "x", "y", "task");
  ASSERT_TRUE(retry);
  // 2/3 success scores 0.333 + 0.16 + 0.141 + 0.1 = 0.734, above compound's 0.57 and above
  // 8b-instant's 0.495 after three failures.
  EXPECT_EQ((*retry)[0].Model, "llama-3.3-70b-versatile");
  EXPECT_EQ((*retry)[0].Reason, "Success: 67% (3 tasks), Speed: 800 TPS, Cost: $0.59/1M");
  EXPECT_DOUBLE_EQ((*retry)[0].Metrics.SuccessRate, 2.0 / 3);

  auto first = SelectBestModelForAgent(s, "query");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->model, "llama-3.3-70b-versatile");
  for (int i = 0; i < 10; ++i) record("groq", "llama-3.1-8b-instant", true);
  auto second = SelectBestModelForAgent(s, "query");
  ASSERT_TRUE(second);
  // Ten new successes would change the ranking, but within the cache lifetime the stored answer
  // for this agent and mode comes back with " (cached)".
  EXPECT_EQ(second->model, first->model);
  EXPECT_EQ(second->reason, first->reason + " (cached)");
}

TEST_F(HistoryTest, RetryLeavesOutTheFailedPairAndMarksDownItsBackend) {
  // An empty mode filters nothing, and the openrouter alias makes kimi-k2:free appear under the
  // name the backend expects.
  config::Setup s = setupWith({"groq", "openrouter"}, "");
  s.backend["openrouter"].models["moonshotai/kimi-k2:free"] = "kimi-alias";
  auto got = RecommendModelForRetry(s, "editor", "groq", "llama-3.1-8b-instant", "t");
  ASSERT_TRUE(got);
  std::map<std::string, double> scores;
  for (const auto& r : *got) scores[r.Backend + "/" + r.Model] = r.Score;
  EXPECT_FALSE(scores.contains("groq/llama-3.1-8b-instant"));
  EXPECT_NEAR(scores.at("groq/llama-3.3-70b-versatile"), 0.651 * 0.95, 1e-12);
  // The groq key is "groq/" plus the model name, which itself already starts with "groq/".
  EXPECT_NEAR(scores.at("groq/groq/compound"), 0.57 * 0.95, 1e-12);
  EXPECT_NEAR(scores.at("openrouter/kimi-alias"), 0.61, 1e-12);
  // The six candidates are the three openrouter models and the three groq editor models other than
  // the failed one.
  EXPECT_EQ(got->size(), 6u);
  for (size_t i = 1; i < got->size(); ++i) EXPECT_GE((*got)[i - 1].Score, (*got)[i].Score);

  s.defaults.budget_mode = true;
  s.defaults.max_cost_per_task = 0.5;
  got = RecommendModelForRetry(s, "editor", "groq", "llama-3.1-8b-instant", "t");
  ASSERT_TRUE(got);
  // A cap of 0.5 leaves only the free openrouter models, since every remaining groq model and
  // claude cost more.
  for (const auto& r : *got) EXPECT_LE(r.Metrics.CostPer1M, 0.5) << r.Model;
}

TEST(NewModelCatalog, HoldsTheTenKnownModels) {
  const ModelCatalog c = NewModelCatalog();
  EXPECT_EQ(c.Models.size(), 10u);
  // Names that already start with the backend prefix are used as the key as they are.
  EXPECT_EQ(c.Models.at("groq/compound").Name, "groq/compound");
  EXPECT_EQ(c.Models.at("openrouter/moonshotai/kimi-k2:free").Backend, "openrouter");
  EXPECT_EQ(c.Models.at("ollama/qwen3-coder").SpeedTPS, 200);
}

TEST(Cache, KeysAreTheDigestOfTheJoinedTexts) {
  EXPECT_EQ(cacheKey("", "", ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The three texts are hashed with no separator, so splitting the same characters differently
  // gives the same key.
  EXPECT_EQ(cacheKey("edi", "", "tor"), cacheKey("editor", "", ""));
  EXPECT_FALSE(GetCachedRecommendation("nobody", "", "x"));
  SetCachedRecommendation("someone", "", "x", "b", "m", "r");
  auto hit = GetCachedRecommendation("someone", "", "x");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Model, "m");
}

}  // namespace
}  // namespace tarnvik::intelligence

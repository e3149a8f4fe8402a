/*
 * Tests the catalog against files written under a temporary HOME, since GetCatalogPath follows
 * that variable. The Load tests cover the read and parse error prefixes and the decoded fields.
 * The SearchTest fixture writes one fixed catalog in SetUp and points TARNVIK_OLLAMA_URL at a fake
 * model server. Its tests check term matching, backend selection, ranking, feedback scores and
 * install flags through the order of the returned ids.
 */
#include "internal/catalog/catalog.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/fake_model_server.hpp"

namespace tarnvik::catalog {
namespace {

TEST(Load, ReadsTheUpdateLayout) {
  char tmpl[] = "/tmp/tarnvik-catalog-XXXXXX";
  // mkdtemp fills in the XXXXXX of the writable template in place and returns it; HOME then points
  // the catalog path inside it.
  const std::string home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  auto missing = Load();
  ASSERT_FALSE(missing);
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(missing.error().message().rfind("failed to read catalog: ", 0), 0u);

  std::filesystem::create_directories(home + "/.tarnvik");
  EXPECT_EQ(GetCatalogPath(), home + "/.tarnvik/models_catalog.json");
  // Besides the groq model, the text holds an unknown model key and an unknown section whose
  // models is a number; both must be ignored, and the absent ollama section stays empty.
  std::ofstream(GetCatalogPath())
      << R"({"groq":{"models":[{"id":"llama-3.1-8b-instant","name":"Llama","tags":["cheap","fast"],
    "recommended_for":["router"],"context_window":131072,"pricing_prompt_per_m_tokens":0.05,
    "pricing_completion_per_m_tokens":0.08,"installed":false,"feedback_score":0,"extra":1}]},
    "openrouter":{"models":[]},"unknown":{"models":5}})";
  auto c = Load();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->groq.models.size(), 1u);
  const ModelOutput& m = c->groq.models[0];
  EXPECT_EQ(m.id, "llama-3.1-8b-instant");
  EXPECT_EQ(m.tags, (std::vector<std::string>{"cheap", "fast"}));
  EXPECT_EQ(m.context_window, 131072);
  EXPECT_DOUBLE_EQ(m.pricing_completion_per_m_tokens, 0.08);
  EXPECT_TRUE(c->ollama.models.empty());

  // A string where an integer belongs is a decode error, reported under the parse prefix instead
  // of the read one.
  std::ofstream(GetCatalogPath()) << R"({"groq":{"models":[{"context_window":"big"}]}})";
  auto bad = Load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to parse catalog: ", 0), 0u);
  std::filesystem::remove_all(home);
}

TEST(GetCatalogPath, WithoutHomeIsRelative) {
  ::unsetenv("HOME");
  EXPECT_EQ(GetCatalogPath(), ".tarnvik/models_catalog.json");
}

}  // namespace
}  // namespace tarnvik::catalog

namespace tarnvik::catalog {
namespace {

class SearchTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnvik-search-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TARNVIK_OLLAMA_URL", server_.BaseURL().c_str(), 1);
    std::filesystem::create_directories(home_ + "/.tarnvik/feedback");
    // The rows are built to separate the rules under test. g-fast's tag equals "fast" while
    // g-big's only contains it, and some names differ only in letter case. g-cheap is the
    // cheapest, g-wide has the largest context window, and the OpenRouter model's id and name
    // mention other backends.
    std::ofstream(GetCatalogPath()) << R"({
      "groq": {"models": [
        {"id": "g-fast", "name": "Zeta", "tags": ["fast"], "recommended_for": ["router"],
         "pricing_prompt_per_m_tokens": 1, "context_window": 10},
        {"id": "g-big", "name": "alpha", "tags": ["fastest"], "recommended_for": ["query"],
         "pricing_prompt_per_m_tokens": 1, "context_window": 10},
        {"id": "g-Alpha", "name": "Alpha", "recommended_for": ["query"], "pricing_prompt_per_m_tokens": 1,
         "context_window": 10},
        {"id": "g-wide", "name": "Wide", "pricing_prompt_per_m_tokens": 1, "context_window": 99},
        {"id": "g-cheap", "name": "Cheap", "pricing_prompt_per_m_tokens": 0.5}]},
      "openrouter": {"models": [{"id": "ollama/llama3", "name": "Groq Llama", "installed": false}]},
      "ollama": {"models": [{"id": "llama3", "name": "llama3", "installed": false},
                              {"id": "qwen", "name": "qwen", "installed": true}]}})";
  }
  void TearDown() override {
    ::unsetenv("TARNVIK_OLLAMA_URL");
    std::filesystem::remove_all(home_);
  }
  static std::vector<std::string> ids(const std::vector<ModelOutput>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id);
    return out;
  }
  fakemodel::FakeModelServer server_;
  std::string home_;
};

TEST_F(SearchTest, TermsBackendAndRanking) {
  using S = std::vector<std::string>;
  struct Case {
    std::string backend;
    S terms;
    std::string agent;
    S want;
  };
  // A leading term that names a backend picks that backend, as the first case expects. In the
  // second case the same words in the other order are both plain terms, and no model matches both.
  // In the third, "groq" is a term matched by the name "Groq Llama"; the Ollama models contain
  // "llama" but not "groq".
  for (const Case& c : {
           // With no terms, router keeps only g-fast, the one model recommended for it. No groq
           // model is recommended for editor, so all five stay, ordered with g-cheap first on
           // price, then g-wide on its larger context window, then the rest by name in byte order:
           // "Alpha", "Zeta", "alpha". With a term, the agent does not filter, so two query models
           // come back for router.
           Case{"", {"GROQ", "fast"}, "", {"g-fast"}},
           Case{"", {"fast", "groq"}, "", {}},
           Case{"", {"llama", "groq"}, "", {"ollama/llama3"}},
           Case{"groq", {}, "router", {"g-fast"}},
           Case{"groq", {}, "editor", {"g-cheap", "g-wide", "g-Alpha", "g-fast", "g-big"}},
           Case{"groq", {"alpha"}, "router", {"g-Alpha", "g-big"}},
           Case{"OLLAMA", {}, "", {"llama3", "qwen"}},
       }) {
    SCOPED_TRACE(c.backend + " " + testing::PrintToString(c.terms) + " " + c.agent);
    auto got = SearchModelsMulti(c.backend, c.terms, c.agent);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(ids(*got), c.want);
  }
  // The error keeps the name as it was given.
  auto unknown = SearchModelsMulti("Anthropic", {}, "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown backend: Anthropic");
  auto list = GetModelsForBackend("OpenRouter");
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), std::vector<std::string>{"ollama/llama3"});
  EXPECT_EQ(GetModelsForBackend("anthropic").error().message(), "unknown backend: anthropic");
}

TEST_F(SearchTest, FeedbackAndInstallFlags) {
  // events.size() > 1 is false only right after the opening bracket, so the first event gets no
  // comma.
  std::string events = "[";
  for (const char* s : {"good", "good", "bad"})
    events += std::string(events.size() > 1 ? "," : "") + R"({"timestamp":"2024-05-01T10:00:00Z","sentiment":")" + s +
              R"(","backend":"groq","model":"g-wide","agent":"editor"})";
  for (const char* s : {"good", "good"})
    events += std::string(R"(,{"timestamp":"2024-05-01T10:00:00Z","sentiment":")") + s +
              R"(","backend":"groq","model":"g-fast","agent":"editor"})";
  std::ofstream(home_ + "/.tarnvik/feedback/2024-05-01.json") << events << "]";
  // The fake server lists "llama3:8b", which the test expects to mark the stored "llama3" models
  // installed.
  server_.Handle("/api/tags", [](const fakemodel::RecordedRequest&) { return fakemodel::OllamaTags({"llama3:8b"}); });

  auto got = SearchModelsMulti("", {}, "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->front().id, "g-wide");  // 2 of 3 good beats no feedback
  EXPECT_NEAR(got->front().feedback_score, 2.0 / 3, 1e-9);
  EXPECT_EQ((*got)[1].id, "ollama/llama3");  // free; its install flag was asked for
  EXPECT_TRUE((*got)[1].installed);
  for (const auto& m : *got) EXPECT_FALSE(m.id == "g-fast" && m.feedback_score != 0);  // two events only

  auto local = SearchModelsMulti("ollama", {}, "");
  ASSERT_TRUE(local);
  EXPECT_EQ(ids(*local), (std::vector<std::string>{"llama3", "qwen"}));
  EXPECT_TRUE((*local)[0].installed);
  EXPECT_FALSE((*local)[1].installed);  // the server does not list it
  // Counts the tag lookups made by both searches so far.
  EXPECT_EQ(server_.RequestsTo("/api/tags").size(), 3u);

  // A server that is gone leaves the stored flags.
  server_.Stop();
  local = SearchModelsMulti("ollama", {}, "");
  ASSERT_TRUE(local);
  EXPECT_EQ(ids(*local), (std::vector<std::string>{"llama3", "qwen"}));
  EXPECT_FALSE((*local)[0].installed);
  EXPECT_TRUE((*local)[1].installed);
}

}  // namespace
}  // namespace tarnvik::catalog

/*
 * Checks the catalog update's helpers one at a time, then FetchAndSave end to end against a fake
 * model server. The unit tests feed hand-built ModelAPI records and page-script results to the
 * tagging, sorting, pricing, merge and page-conversion helpers, and compare exact ids, tags and
 * JSON keys. FetchTest points every address in Settings at one fake server, replaces run_page with
 * a stub that records the URLs it is given, and queues replies per path. Several providers share
 * "/v1/models", so those tests depend on the queued replies for one path being served in the order
 * FetchAndSave asks for them.
 */
#include "internal/catalog/update.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/catalog/update_internal.hpp"
#include "internal/files/files.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::catalog {
namespace {

using base::json;
using Strings = std::vector<std::string>;

// Builds a record with only the id, name, prices and context set, and every other field at its
// default.
ModelAPI model(std::string id, std::string name, double prompt, double completion, int64_t context) {
  ModelAPI m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.Pricing = {prompt, completion};
  m.ContextWindow = context;
  return m;
}

// The cases come in pairs on either side of a bound. 0.5/0.5 at 30000 gets no price or context
// tag, while 0.5/0.49 at 30001 gets "cheap" and "large-context". 5/5 at 100000 gets
// "large-context", while 5/5.01 at 100001 gets "premium" and "128k-context".
TEST(InferTags, RulesAndThresholds) {
  ModelAPI coder = model("x/coder", "Big", 2, 3, 0);
  coder.Description = "good at coding";
  coder.SupportsTools = true;
  ModelAPI pplx = model("p", "Pro", 2, 3, 0);
  pplx.PerplexityRate = 1.5;
  ModelAPI pplx_mini = model("p", "Pro Mini", 2, 3, 0);
  pplx_mini.PerplexityRate = 2;
  struct Case {
    ModelAPI m;
    Strings tags, roles;
  };
  // Tags and roles are compared in order, so the expected repeated "editor" for the coding models
  // is part of what is checked.
  for (const Case& c : {
           Case{model("llama-3.3-70b", "Llama", 0.05, 0.08, 131072),
                {"cheap", "128k-context", "versatile"},
                {"query", "editor"}},
           Case{model("llama-3.1-8b-instant", "llama-3.1-8b-instant", 0.05, 0.08, 131072),
                {"cheap", "fast", "128k-context", "versatile"},
                {"router"}},
           Case{coder, {"web-search", "coding", "versatile"}, {"query", "editor", "editor"}},
           Case{model("a", "Fast Instant", 0, 0, 0), {"free", "versatile"}, {"router"}},
           Case{model("a", "b", 0.5, 0.5, 30000), {"versatile"}, {"query", "editor"}},
           Case{model("a", "b", 0.5, 0.49, 30001), {"cheap", "large-context", "versatile"}, {"query", "editor"}},
           Case{model("a", "b", 5, 5, 100000), {"large-context", "versatile"}, {"query", "editor"}},
           Case{model("a", "b", 5, 5.01, 100001), {"premium", "128k-context", "versatile"}, {"query", "editor"}},
           Case{model("a", "Claude Haiku", -1, 0, 0), {"cheap", "fast"}, {"router"}},
           Case{model("meta/llama-guard-3", "Sonar Grok", 1, 1, 0),
                {"web-search", "moderation", "versatile"},
                {"query", "editor", "research"}},
           Case{model("codellama", "Qwen Coder", 1, 1, 0), {"coding", "versatile"}, {"query", "editor", "editor"}},
           Case{pplx, {"best-quality"}, {"query", "editor"}},
           Case{pplx_mini, {"fast"}, {"router"}},
       }) {
    SCOPED_TRACE(c.m.ID + " " + c.m.Name);
    EXPECT_EQ(inferTags(c.m), c.tags);
    EXPECT_EQ(inferRecommendedFor(c.m), c.roles);
  }
}

// The openrouter list also takes the anthropic and cohere models. The openai and deepseek lists
// also take openrouter ids with those prefixes in any case. The "mistral" source lands in no list.
TEST(CategorizeAndTagModels, FilesSortsAndWritesTheSelectorKeys) {
  std::vector<ModelSource> sources = {
      {{model("OpenAI/gpt-4o", "GPT-4o", 2.5, 10, 128000), model("DeepSeek/r1", "R1", 0.5, 2, 64000),
        model("noslash", "N", 0, 0, 0), model("meta/b", "b", 1, 1, 8000), model("meta/B", "B", 1, 1, 8000),
        model("meta/cheap", "z", 0.1, 0.1, 1000)},
       "openrouter"},
      {{model("claude-3", "Claude", 3, 15, 200000)}, "anthropic"},
      {{model("command-r", "Command", 0.5, 1.5, 128000)}, "cohere"},
      {{model("llama3:8b", "llama3:8b", 0, 0, 8192)}, "ollama"},
      {{model("mixtral", "Mixtral", 0.24, 0.24, 32768)}, "groq"},
      {{model("gpt-x", "X", 1, 1, 1)}, "openai"},
      {{model("lost", "Lost", 1, 1, 1)}, "mistral"},
  };
  OutputJSON out = categorizeAndTagModels(sources);
  auto ids = [](const ProviderOutput& p) {
    Strings v;
    for (const auto& m : p.models) v.push_back(m.id);
    return v;
  };
  // This order is ascending prompt plus completion price. The three models at a total of 2
  // (command-r, meta/B, meta/b) appear in byte order of id.
  EXPECT_EQ(ids(out.openrouter), (Strings{"noslash", "meta/cheap", "command-r", "meta/B", "meta/b", "DeepSeek/r1",
                                          "OpenAI/gpt-4o", "claude-3"}));
  EXPECT_EQ(ids(out.openai), (Strings{"gpt-x", "OpenAI/gpt-4o"}));
  EXPECT_EQ(ids(out.deepseek), (Strings{"DeepSeek/r1"}));
  EXPECT_EQ(ids(out.ollama), (Strings{"llama3:8b"}));
  EXPECT_EQ(ids(out.groq), (Strings{"mixtral"}));

  char tmpl[] = "/tmp/tarnvik-save-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/models_catalog.json";
  ASSERT_TRUE(saveJSON(out, path));
  auto text = files::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->back(), '\n');
  // The exact prefix checks that groq is written first, that indentation is two spaces, and that
  // id is the first field.
  EXPECT_TRUE(text->starts_with("{\n  \"groq\": {\n    \"models\": [\n      {\n        \"id\": \"mixtral\",\n"))
      << *text;
  auto parsed = base::ParseOrderedJSON(*text);
  ASSERT_TRUE(parsed);
  Strings keys;
  for (const auto& [k, v] : parsed->items()) keys.push_back(k);
  // The top-level key order of the written file.
  EXPECT_EQ(keys, (Strings{"groq", "openrouter", "ollama", "openai", "deepseek"}));
  const auto& mixtral = (*parsed)["groq"]["models"][0];
  keys.clear();
  for (const auto& [k, v] : mixtral.items()) keys.push_back(k);
  // The field order of every written model.
  EXPECT_EQ(keys, (Strings{"id", "name", "tags", "recommended_for", "context_window", "pricing_prompt_per_m_tokens",
                           "pricing_completion_per_m_tokens", "installed", "feedback_score", "cost_per_1m",
                           "capabilities", "rate_limit_daily", "tokens_per_sec"}));
  EXPECT_EQ(mixtral["cost_per_1m"].get<double>(), 0.24);
  EXPECT_EQ(mixtral["capabilities"]["supports_tools"], true);  // recommended for "editor"
  EXPECT_NE(text->find("\"pricing_prompt_per_m_tokens\": 0.24,"), std::string::npos);
  EXPECT_NE(text->find("\"context_window\": 8192,"), std::string::npos);

  // Read back by Load's decoder unchanged.
  auto back = DecodeOutputJSON(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(ids(back->openrouter), ids(out.openrouter));

  // A directory that does not exist fails with saveJSON's create-error wording, which FetchAndSave
  // later wraps.
  auto missing = saveJSON(out, dir + "/nosuch/models_catalog.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("error creating json file: ")) << missing.error().message();
  std::filesystem::remove_all(dir);
}

TEST(Pricing, ScalesTextAndNumbers) {
  struct Case {
    std::string json;
    double prompt, completion;
  };
  // Text and numbers both scale by a million, so "0.0000005" gives 0.5. "abc", true and " 1" with
  // its leading blank all give 0 without error, and so does a null pricing.
  for (const Case& c : {Case{R"({"prompt":"0.0000005","completion":0.0000015})", 0.5, 1.5},
                        Case{R"({"prompt":"abc","completion":"-0.000003"})", 0, -3},
                        Case{R"({"prompt":true,"completion":" 1"})", 0, 0}, Case{"null", 0, 0}}) {
    SCOPED_TRACE(c.json);
    Pricing p;
    ASSERT_TRUE(p.UnmarshalJSON(c.json));
    EXPECT_DOUBLE_EQ(p.Prompt, c.prompt);
    EXPECT_DOUBLE_EQ(p.Completion, c.completion);
  }
  Pricing p;
  // A non-object pricing is an error. Inside a model list, that one error fails the whole answer.
  EXPECT_FALSE(p.UnmarshalJSON("[1]"));
  EXPECT_FALSE(decodeAPIResponse(R"({"data":[{"id":"a","pricing":"free"}]})"));
}

TEST(MergeOllamaModels, LibraryFirstThenInstalled) {
  auto merged =
      mergeOllamaModels({model("llama3:8b", "", 0, 0, 0), model("qwen", "", 0, 0, 0)},
                        {model("llama3", "", 0, 0, 0), model("qwen", "", 0, 0, 0), model("llama3", "", 0, 0, 0)});
  Strings ids;
  std::vector<bool> installed;
  for (const auto& m : merged) ids.push_back(m.ID), installed.push_back(m.Installed);
  // Library entries come first, with the duplicate llama3 dropped. The installed llama3:8b, not in
  // the library, follows, and qwen is marked installed through the library entry.
  EXPECT_EQ(ids, (Strings{"llama3", "qwen", "llama3:8b"}));
  EXPECT_EQ(installed, (std::vector<bool>{false, true, true}));
}

TEST(GroqPrices, ReadsBothLabels) {
  const json objects = json::array({
      {{"id", "a"}, {"text", "Input Token Price\n(per million)\n$0.59\nOutput Token Price $0.79"}},
      {{"id", "b"}, {"text", "Input Token Price $0.05 only"}},
      {{"id", "c"}, {"text", "Input Token Price $x then $1 Output Token Price $2"}},
      {{"id", 5}, {"text", "Input Token Price $1 Output Token Price $2"}},
      {{"id", "d"}, {"text", "Input Token Price $1 Output Token Price $2"}},
      {{"id", "d"}, {"text", "Input Token Price $3 Output Token Price $4.5"}},
  });
  // Only a and d are expected. b has no output label, c has "$x" after its input label, and the
  // entry with id 5 has a non-string id. For d, the later entry's prices (3 and 4.5) are expected.
  auto prices = groqPrices(objects);
  ASSERT_EQ(prices.size(), 2u);
  EXPECT_DOUBLE_EQ(prices["a"].Prompt, 0.59);
  EXPECT_DOUBLE_EQ(prices["a"].Completion, 0.79);
  EXPECT_DOUBLE_EQ(prices["d"].Prompt, 3);
  EXPECT_DOUBLE_EQ(prices["d"].Completion, 4.5);
}

TEST(OllamaLibraryModels, TakesStringsOnly) {
  auto models = ollamaLibraryModels(json::array({{{"id", "llama3"}, {"name", "llama3"}, {"description", "Meta"}},
                                                 {{"id", ""}},
                                                 {{"id", 3}},
                                                 {{"id", "qwen"}, {"name", 1}}}));
  // The empty id and the numeric id are dropped. qwen stays with an empty Name because its name is
  // not a string, and each model gets context 8192.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].Description, "Meta");
  EXPECT_EQ(models[0].ContextWindow, 8192);
  EXPECT_EQ(models[1].ID, "qwen");
  EXPECT_EQ(models[1].Name, "");
}

class FetchTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnvik-fetch-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/models_catalog.json";
    // All eight addresses point at the one fake server, so request paths tell the sources apart.
    const std::string base = server_.BaseURL();
    for (std::string* s : {&settings_.ollama, &settings_.openrouter, &settings_.groq, &settings_.openai,
                           &settings_.anthropic, &settings_.cohere, &settings_.ollama_library, &settings_.groq_pricing})
      *s = base;
    // The stub stands in for the headless browser. It records each URL and answers the library
    // script with one model and any other script with one Groq price, or fails for every page when
    // page_ok_ is false.
    settings_.run_page = [this](Context&, const std::string& url, std::chrono::milliseconds,
                                const std::string& script) -> Result<json> {
      pages_.push_back(url);
      if (!page_ok_) return Fail("no headless browser");
      if (script == kOllamaLibraryScript) return json::array({{{"id", "llama3"}, {"name", "llama3"}}});
      return json::array({{{"id", "g1"}, {"text", "Input Token Price $0.5 Output Token Price $0.7"}}});
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A missing file records a test failure and gives null, so the lookups on it that follow still
  // run.
  json saved() {
    auto text = files::ReadFile(path_);
    EXPECT_TRUE(text);
    return base::ParseJSON(text ? *text : "null").value_or(json());
  }

  fakemodel::FakeModelServer server_;
  std::string dir_, path_;
  Settings settings_;
  Strings pages_;
  bool page_ok_ = true;
};

// Every source answers. The "deepseek" key is never used, since no source is asked with it.
TEST_F(FetchTest, EverySourceWithKeys) {
  server_.Enqueue(
      "/api/tags",
      fakemodel::JSONReply(
          {{"models", {{{"name", "llama3:8b"}, {"model", "llama3:8b"}, {"details", {{"parameter_size", "8B"}}}}}}}));
  server_.Enqueue("/api/v1/models",
                  fakemodel::JSONReply({{"data",
                                         {{{"id", "openai/gpt-4o"},
                                           {"name", "GPT-4o"},
                                           {"pricing", {{"prompt", "0.0000025"}, {"completion", 0.00001}}}}}}}));
  server_.Enqueue("/openai/v1/models", fakemodel::ModelList({"g1", "g2"}));
  server_.Enqueue("/v1/models", fakemodel::ModelList({"o1"}));
  server_.Enqueue("/v1/models", fakemodel::ModelList({"claude"}));
  server_.Enqueue("/v1/models", fakemodel::ModelList({"command"}));
  ASSERT_TRUE(FetchAndSave(
      path_, {{"groq", "gk"}, {"openai", "ok"}, {"anthropic", "ak"}, {"cohere", "ck"}, {"deepseek", "ignored"}},
      settings_));
  // The library page is read before the Groq pricing page, each at its path under the configured
  // address.
  EXPECT_EQ(pages_, (Strings{server_.BaseURL() + "/search", server_.BaseURL() + "/pricing/"}));
  json c = saved();
  ASSERT_EQ(c["ollama"]["models"].size(), 2u);
  // The library's llama3 comes first, not installed, and the installed llama3:8b comes second.
  EXPECT_EQ(c["ollama"]["models"][0]["installed"], false);  // the library's "llama3"
  EXPECT_EQ(c["ollama"]["models"][1]["installed"], true);
  // g2 has no price on the page, so it sorts first as free. g1 got its name from its id and its
  // 0.5 prompt price from the page.
  EXPECT_EQ(c["groq"]["models"][0]["id"], "g2");  // no price: free, first
  EXPECT_EQ(c["groq"]["models"][1]["name"], "g1");
  EXPECT_EQ(c["groq"]["models"][1]["pricing_prompt_per_m_tokens"], 0.5);
  // The openai list holds o1 plus openai/gpt-4o from OpenRouter. The openrouter list holds gpt-4o,
  // claude and command, and gpt-4o's numeric 0.00001 scales to 10.
  EXPECT_EQ(c["openai"]["models"].size(), 2u);
  EXPECT_EQ(c["openrouter"]["models"].size(), 3u);
  EXPECT_EQ(c["openrouter"]["models"][2]["pricing_completion_per_m_tokens"], 10);

  auto sent = server_.Requests();
  // Six requests: tags, OpenRouter, then Groq, OpenAI, Anthropic and Cohere in the order they are
  // asked. The pages go through the stub, not the server.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[1].Header("Authorization"), "");
  EXPECT_EQ(sent[2].Header("Authorization"), "Bearer gk");
  EXPECT_EQ(sent[3].Header("Authorization"), "Bearer ok");
  EXPECT_EQ(sent[4].Header("x-api-key"), "ak");
  EXPECT_EQ(sent[4].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent[5].Header("Authorization"), "Bearer ck");
}

// Ollama answers 500, the pages fail, Groq answers 401 and OpenAI has an empty key. Only
// OpenRouter answers, so the file is still written.
TEST_F(FetchTest, FailingSourcesAreLeftOut) {
  page_ok_ = false;
  server_.Enqueue("/api/tags", fakemodel::JSONReply({{"error", "down"}}, 500));
  server_.Enqueue("/api/v1/models", fakemodel::ModelList({"DeepSeek/v3", "meta/llama"}));
  server_.Enqueue("/openai/v1/models", fakemodel::JSONReply({{"error", "bad key"}}, 401));
  auto refreshed = FetchAndSave(path_, {{"groq", "wrong"}, {"openai", ""}}, settings_);
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  Strings failed;
  for (const SourceError& f : refreshed->failed) failed.push_back(f.source);
  EXPECT_EQ(failed, (Strings{"ollama", "ollama library", "groq"}));
  EXPECT_EQ(refreshed->failed[2].error.message(), "groq API status: 401");
  json c = saved();
  // There is no previous file, so the lists fed by failed sources come out empty instead of
  // failing the write.
  EXPECT_TRUE(c["groq"]["models"].empty());
  EXPECT_TRUE(c["ollama"]["models"].empty());
  EXPECT_EQ(c["openrouter"]["models"].size(), 2u);
  EXPECT_EQ(c["deepseek"]["models"][0]["id"], "DeepSeek/v3");
  EXPECT_EQ(server_.Requests().size(), 3u);  // no request without a key

  // Groq without its pricing page keeps the names it was given (none).
  server_.Enqueue("/openai/v1/models", fakemodel::ModelList({"g1"}));
  auto groq = fetchGroqModels(settings_, "k");
  ASSERT_TRUE(groq);
  EXPECT_EQ((*groq)[0].Name, "");

  // With no keys, the write into a missing directory fails before change runs, and the message
  // keeps the create-error wording under the "failed to save JSON" prefix.
  auto unwritable = FetchAndSave(dir_ + "/none/models_catalog.json", {}, settings_);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().message().starts_with("failed to save JSON: error creating json file: "))
      << unwritable.error().message();
}

TEST_F(FetchTest, AFailedSourceKeepsItsModelsAndNoAnswerKeepsTheFile) {
  server_.Enqueue("/api/v1/models", fakemodel::ModelList({"meta/old"}));
  server_.Enqueue("/openai/v1/models", fakemodel::ModelList({"g-old"}));
  auto full = FetchAndSave(path_, {{"groq", "k"}}, settings_);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_TRUE(full->failed.empty());
  // This first run leaves a file in which Groq has exactly one model, for the runs below to
  // compare against.
  const json oldGroq = saved()["groq"]["models"];
  ASSERT_EQ(oldGroq.size(), 1u);

  // Groq down, OpenRouter with a new list: Groq's models stay as stored,
  // OpenRouter's are replaced.
  server_.Enqueue("/api/v1/models", fakemodel::ModelList({"meta/new"}));
  server_.Enqueue("/openai/v1/models", fakemodel::JSONReply({{"error", "down"}}, 503));
  auto partial = FetchAndSave(path_, {{"groq", "k"}}, settings_);
  ASSERT_TRUE(partial) << partial.error().message();
  ASSERT_EQ(partial->failed.size(), 1u);
  EXPECT_EQ(partial->failed[0].source, "groq");
  EXPECT_EQ(partial->failed[0].error.message(), "groq API status: 503");
  json c = saved();
  // Groq failed, so its stored models are written back unchanged, while OpenRouter's list is
  // replaced.
  EXPECT_EQ(c["groq"]["models"], oldGroq);
  ASSERT_EQ(c["openrouter"]["models"].size(), 1u);
  EXPECT_EQ(c["openrouter"]["models"][0]["id"], "meta/new");
  const std::string before = files::ReadFile(path_).value_or("");

  // A previous file that is no catalog cannot lend its models: it is left
  // alone and the refresh fails.
  ASSERT_TRUE(files::WriteFileAtomic(path_, "not json"));
  server_.Enqueue("/api/v1/models", fakemodel::ModelList({"meta/new"}));
  server_.Enqueue("/openai/v1/models", fakemodel::JSONReply({{"error", "down"}}, 503));
  auto broken = FetchAndSave(path_, {{"groq", "k"}}, settings_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("cannot keep the models of the sources that failed (groq: "))
      << broken.error().message();
  // The unreadable previous file is left as it was, and the failure names the failed source.
  EXPECT_EQ(files::ReadFile(path_).value_or(""), "not json");
  // Puts back the good catalog for the no-answer case below.
  ASSERT_TRUE(files::WriteFileAtomic(path_, before));

  // No source answers: the catalog is left as it was and every source's
  // error is told.
  page_ok_ = false;
  // With the server stopped and the pages failing, no source answers at all.
  server_.Stop();
  auto none = FetchAndSave(path_, {{"groq", "k"}}, settings_);
  ASSERT_FALSE(none);
  const std::string message = none.error().message();
  EXPECT_TRUE(
      message.starts_with("no model source answered, the catalog was left as it was: ollama: ollama not "
                          "available: "))
      << message;
  // Each failure is listed in the order asked, separated by "; ".
  for (const char* part : {"; ollama library: no headless browser; openrouter: falha na requisição HTTP: ", "; groq: "})
    EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
  EXPECT_EQ(files::ReadFile(path_).value_or(""), before);
}

// A source answering 200 without a model list failed: the lists it feeds
// keep their models and it is named with what it said. An Ollama server
// with nothing installed answers an empty list, which is no failure.
TEST_F(FetchTest, AnAnswerWithoutAModelListIsAFailedSource) {
  page_ok_ = false;
  // This first run stores three OpenRouter models and one Groq model, to be compared with after
  // each failing answer.
  server_.Enqueue("/api/v1/models", fakemodel::ModelList({"openai/gpt-4o", "deepseek/v3", "meta/llama"}));
  server_.Enqueue("/openai/v1/models", fakemodel::ModelList({"g-old"}));
  ASSERT_TRUE(FetchAndSave(path_, {{"groq", "k"}}, settings_));
  const json before = saved();
  ASSERT_EQ(before["openrouter"]["models"].size(), 3u);

  struct Case {
    json body;
    std::string openrouter, groq;
  };
  for (const Case& c : {
           Case{{{"error", {{"message", "rate limited"}, {"code", 429}}}},
                "the reply holds no model list: rate limited",
                "the reply holds no model list: rate limited"},
           Case{{{"data", json::array()}}, "the reply's model list is empty", "the reply's model list is empty"},
           Case{nullptr, "the reply holds no model list: null", "the reply holds no model list: null"},
           Case{{{"object", "list"}},
                "the reply holds no model list: an object without a model list",
                "the reply holds no model list: an object without a model list"},
       }) {
    SCOPED_TRACE(c.body.dump());
    // An empty installed list is a valid answer. So only the library page, OpenRouter and Groq
    // fail in each case, in that order.
    server_.Enqueue("/api/tags", fakemodel::JSONReply(json::object({{"models", json::array()}})));
    server_.Enqueue("/api/v1/models", fakemodel::JSONReply(c.body));
    server_.Enqueue("/openai/v1/models", fakemodel::JSONReply(c.body));
    auto refreshed = FetchAndSave(path_, {{"groq", "k"}}, settings_);
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    ASSERT_EQ(refreshed->failed.size(), 3u);
    EXPECT_EQ(refreshed->failed[0].source, "ollama library");
    EXPECT_EQ(refreshed->failed[1].source, "openrouter");
    EXPECT_EQ(refreshed->failed[1].error.message(), c.openrouter);
    EXPECT_EQ(refreshed->failed[2].source, "groq");
    EXPECT_EQ(refreshed->failed[2].error.message(), c.groq);
    const json after = saved();
    // Every list fed by the failed OpenRouter and Groq sources must come out exactly as before.
    for (const char* list : {"openrouter", "openai", "deepseek", "groq"}) EXPECT_EQ(after[list], before[list]) << list;
  }

  // The local server answering without a list is a failed source too.
  server_.Enqueue("/api/tags", fakemodel::JSONReply({{"error", "loading"}}));
  auto ollama = fetchOllamaInstalledModels(settings_);
  ASSERT_FALSE(ollama);
  EXPECT_EQ(ollama.error().message(), "the reply holds no model list: loading");
}

TEST_F(FetchTest, KeysFollowRedirectsOnlyOnTheSameHost) {
  fakemodel::FakeModelServer elsewhere;
  elsewhere.Enqueue("/v1/models", fakemodel::ModelList({"stolen"}));
  // A 302 to a different server's origin must fail without sending the key there.
  fakemodel::Reply away = fakemodel::JSONReply(json::object(), 302);
  away.headers = {{"Location", elsewhere.BaseURL() + "/v1/models"}};
  server_.Enqueue("/v1/models", away);
  auto openai = fetchOpenAIModels(settings_, "secret");
  ASSERT_FALSE(openai);
  EXPECT_THAT(openai.error().message(), ::testing::HasSubstr("leads to another origin"));
  EXPECT_TRUE(elsewhere.Requests().empty());

  // A location relative to the list's own address is resolved against it.
  fakemodel::Reply page = fakemodel::JSONReply(json::object(), 301);
  page.headers = {{"Location", "models-page2"}};
  server_.Enqueue("/v1/models", page);
  server_.Enqueue("/v1/models-page2", fakemodel::ModelList({"paged"}));
  auto paged = fetchOpenAIModels(settings_, "secret");
  ASSERT_TRUE(paged) << paged.error().message();
  ASSERT_EQ(paged->size(), 1u);
  EXPECT_EQ(server_.RequestsTo("/v1/models-page2").at(0).Header("Authorization"), "Bearer secret");

  // A 307 to an absolute path on the same host keeps Anthropic's x-api-key header.
  fakemodel::Reply here = fakemodel::JSONReply(json::object(), 307);
  here.headers = {{"Location", "/v2/models"}};
  server_.Enqueue("/v1/models", here);
  server_.Enqueue("/v2/models", fakemodel::ModelList({"moved"}));
  auto moved = fetchAnthropicModels(settings_, "secret");
  ASSERT_TRUE(moved) << moved.error().message();
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ(server_.RequestsTo("/v2/models").at(0).Header("x-api-key"), "secret");
}

TEST(ScrapeWithoutBrowser, FailsAtOnce) {
  const char* old = ::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent", 1);
  Settings s = DefaultSettings();
  s.ollama_library = s.groq_pricing = "http://127.0.0.1:9";
  auto lib = scrapeOllamaAvailableModels(s);
  auto prices = scrapeGroqPricing(s);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(lib);
  ASSERT_FALSE(prices);
  // The library page's failure is expected to carry the not-found code, not just any error.
  EXPECT_TRUE(lib.error().Is(ErrorCode::kNotFound)) << lib.error().message();
}

}  // namespace
}  // namespace tarnvik::catalog

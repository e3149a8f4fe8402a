// The `model` commands through the built binary: the catalog listing, the
// look-up, the full refresh against a loopback model server, recommendations
// and the Ollama installation with a stand-in `ollama` program.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::e2e {
namespace {

using base::json;

const char* kCatalog = R"({
  "groq": {"models": [{"id": "llama-3.1-8b-instant", "name": "Llama 8B", "tags": ["cheap", "fast"],
    "recommended_for": ["router"], "context_window": 131072, "pricing_prompt_per_m_tokens": 0.05,
    "pricing_completion_per_m_tokens": 0.08, "installed": false, "feedback_score": 0}]},
  "openrouter": {"models": [{"id": "meta-llama/llama-3", "name": "Llama 3", "tags": [], "recommended_for": [],
    "context_window": 2000000, "pricing_prompt_per_m_tokens": 1, "pricing_completion_per_m_tokens": 2}]},
  "ollama": {"models": [{"id": "llama3:8b", "name": "llama3:8b", "context_window": 8192}]},
  "deepseek": {"models": [{"id": "Groq-compound", "name": "C"}]}
})";

const char* kModelSetup =
    "defaults:\n    backend: groq\nbackend:\n    groq:\n        type: openai\n"
    "        base_url: http://127.0.0.1:9\n        default_model: llama-3.3-70b\n";

// Every outside address of the catalog update on the fake server.
std::map<std::string, std::string> sourcesAt(const std::string& base, const std::string& path) {
  std::map<std::string, std::string> env;
  for (const char* var :
       {"TARNVIK_OLLAMA_URL", "TARNVIK_OPENROUTER_URL", "TARNVIK_GROQ_URL", "TARNVIK_OPENAI_URL",
        "TARNVIK_ANTHROPIC_URL", "TARNVIK_COHERE_URL", "TARNVIK_OLLAMA_LIBRARY_URL", "TARNVIK_GROQ_PRICING_URL"})
    env[var] = base;
  env["PATH"] = path;
  return env;
}

// The error line; the command's usage follows it.
class ModelCommands : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(box_.home() + "/.tarnvik");
    bin_ = box_.home() + "/bin";
    std::filesystem::create_directories(bin_);
  }
  void writeCatalog(const std::string& text = kCatalog) {
    Sandbox::WriteFile(box_.home() + "/.tarnvik/models_catalog.json", text);
  }
  void writeSetup() { Sandbox::WriteFile(box_.home() + "/.tarnvik/setup.yaml", kModelSetup); }
  std::string path() const { return bin_ + ":/usr/bin:/bin"; }

  Sandbox box_;
  std::string bin_;
};

TEST_F(ModelCommands, ListPrintsEachModel) {
  writeCatalog();
  writeSetup();
  RunResult r = box_.Run({"model", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Available Models:\n"
            "  llama-3.1-8b-instant\n    Name:      Llama 8B\n    Context:   131072\n"
            "    Pricing:   $0.0500 input / $0.0800 output per 1M tokens\n"
            "    Tags:      [cheap fast]\n    Best for:  [router]\n\n"
            "  meta-llama/llama-3\n    Name:      Llama 3\n    Context:   2000000\n"
            "    Pricing:   $1.0000 input / $2.0000 output per 1M tokens\n"
            "    Status:    Backend meta-llama not configured\n\n"
            "  llama3:8b\n    Name:      llama3:8b\n    Context:   8192\n"
            "    Pricing:   $0.0000 input / $0.0000 output per 1M tokens\n\n"
            "  Groq-compound\n    Name:      C\n    Context:   0\n"
            "    Pricing:   $0.0000 input / $0.0000 output per 1M tokens\n"
            "    Status:    Backend groq configured\n\n");

  r = box_.Run({"model", "list", "OpenRouter"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Available Models:\n  meta-llama/llama-3\n"));
  EXPECT_EQ(r.out.find("llama3:8b"), std::string::npos);

  r = box_.Run({"model", "list", "anthropic"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err), "Error: failed to get models for backend anthropic: unknown backend: anthropic");
}

TEST_F(ModelCommands, ListWithoutCatalogSaysHowToMakeOne) {
  writeSetup();
  RunResult r = box_.Run({"model", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: failed to load catalog: failed to read catalog: ")) << r.err;
  EXPECT_NE(r.err.find("\nRun 'tarnvik model update --all' to create catalog\nUsage:"), std::string::npos) << r.err;
}

TEST_F(ModelCommands, RecommendChecksTheAgentFirst) {
  std::filesystem::remove_all(box_.home() + "/.tarnvik");
  RunResult r = box_.Run({"model", "recommend", "planner"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err), "Error: invalid agent type 'planner'. Must be one of: editor, query, research, router");

  std::filesystem::create_directories(box_.home() + "/.tarnvik");
  writeSetup();
  r = box_.Run({"model", "list", "--recommended", "extra"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Recommended Models for All Agents:\n  editor:\n    Model:  groq/")) << r.out;
  EXPECT_NE(r.out.find("  router:\n"), std::string::npos);

  r = box_.Run({"model", "recommend", "query"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Recommended model for query agent:\n  Backend: groq\n  Model:   ")) << r.out;
}

// Gone, or a zombie nobody has reaped yet.
bool browserEnded(pid_t pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!std::filesystem::exists(stat)) return true;
  const std::string text = Sandbox::ReadFile(stat);
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && text.substr(paren + 2, 1) == "Z";
}

template <typename F>
bool browserEventually(F condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A stand-in browser that starts and never answers: the update waits for it
// when tarnvik is ended.
TEST_F(ModelCommands, AnEndedUpdateTakesItsBrowserAndProfileAlong) {
  writeSetup();
  fakemodel::FakeModelServer server;
  server.Handle("/openai/v1/models",
                [](const fakemodel::RecordedRequest&) { return fakemodel::ModelList({"llama-3.1-8b-instant"}); });
  const std::string pid_file = box_.home() + "/browser.pid";
  Sandbox::WriteFile(bin_ + "/chromium",
                     "#!/bin/sh\necho $$ > \"$BROWSER_PID_FILE.tmp\"\n"
                     "mv \"$BROWSER_PID_FILE.tmp\" \"$BROWSER_PID_FILE\"\nexec sleep 1234\n");
  ::chmod((bin_ + "/chromium").c_str(), 0755);
  const std::string tmp = box_.home() + "/tmp";
  std::filesystem::create_directories(tmp);
  struct Case {
    int sig, status;
  };
  for (const Case& c : {Case{SIGTERM, 143}, Case{SIGINT, 130}, Case{SIGKILL, 137}}) {
    SCOPED_TRACE(c.sig);
    std::filesystem::remove(pid_file);
    auto env = sourcesAt(server.BaseURL(), path());
    env["GROQ_API_KEY"] = "gsk-test";
    env["BROWSER_PID_FILE"] = pid_file;
    env["TMPDIR"] = tmp;
    Running update = box_.Start({"model", "update", "--all"}, env);
    ASSERT_TRUE(browserEventually([&] { return std::filesystem::exists(pid_file); }));
    const pid_t browser = static_cast<pid_t>(std::atol(Sandbox::ReadFile(pid_file).c_str()));
    update.Signal(c.sig);
    EXPECT_EQ(update.Wait().status, c.status);
    EXPECT_TRUE(browserEventually([&] { return browserEnded(browser); }));
    if (!browserEnded(browser)) ::kill(browser, SIGKILL);
    // Killed outright, tarnvik gets no chance to tidy up.
    if (c.sig != SIGKILL) {
      EXPECT_EQ(Sandbox::Tree(tmp), std::vector<std::string>{});
    }
  }
}

TEST_F(ModelCommands, UpdateLooksUpOneModel) {
  RunResult r = box_.Run({"model", "update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err), "Error: specify a model name or use --all to update entire catalog");

  writeCatalog();
  r = box_.Run({"model", "update", "meta-llama/llama-3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Updating model: meta-llama/llama-3\nFound in provider: openrouter\n   Name: Llama 3\n"
            "   Context: 2e+06\n   Tags: []\n"
            "Note: This shows cached data. Use 'tarnvik model update --all' to refresh.\n");

  r = box_.Run({"model", "update", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Updating model: nosuch\nModel 'nosuch' not found in catalog.\nTry one of these commands:\n"
            "  tarnvik model list              # See all available models\n"
            "  tarnvik model update --all      # Update full catalog\n");
  EXPECT_EQ(FirstLine(r.err), "Error: model not found");
}

TEST_F(ModelCommands, FullRefreshFromTheProviders) {
  writeSetup();
  fakemodel::FakeModelServer server;
  server.Enqueue("/api/tags", fakemodel::OllamaTags({"llama3:8b"}));
  server.Enqueue(
      "/api/v1/models",
      fakemodel::JSONReply(
          {{"data", {{{"id", "openai/gpt-4o"}, {"name", "GPT-4o"}, {"pricing", {{"prompt", "0.0000025"}}}}}}}));
  server.Enqueue("/openai/v1/models", fakemodel::ModelList({"llama-3.1-8b-instant"}));
  // Read by the headless browser when one is installed.
  server.Enqueue("/pricing/", fakemodel::HTMLPage(200, R"(<html><body><div><div>
    <h3>llama-3.1-8b-instant</h3><div>Input Token Price</div><div>$0.05</div>
    <div>Output Token Price</div><div>$0.08</div>
    <div><div><div><a href="/playground?model=llama-3.1-8b-instant">Try Now</a></div></div></div>
    </div></div></body></html>)"));
  auto env = sourcesAt(server.BaseURL(), path());
  env["GROQ_API_KEY"] = "gsk-test";
  bool browser = false;
  for (const char* dir : {"/usr/bin", "/bin"})
    for (const char* name : {"chromium", "chromium-browser"})
      browser |= ::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0;

  // Without a catalog the look-up turns into the full refresh.
  RunResult r = box_.Run({"model", "update", "gpt"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string saved = box_.home() + "/.tarnvik/models_catalog.json";
  const std::string head =
      "Updating model: gpt\nNo catalog found. Running full update first...\n"
      "Fetching models from all providers...\n  OpenRouter (public API - no key needed)\n"
      "  Groq (using API key + pricing scrape)\n  OpenAI (skipped - no API key)\n"
      "  Ollama (local server + ollama.com library scrape)\n\n";
  const std::string tail = "   Saved to: " + saved + "\nUse 'tarnvik model list' to see all available models.\n";
  if (browser) {
    EXPECT_EQ(r.out, head + "Catalog updated successfully!\n" + tail);
  } else {
    // Without a browser the library page is a source that failed, and says so.
    EXPECT_TRUE(r.out.starts_with(head + "Catalog partly updated: these sources failed, so their models were kept "
                                         "from the previous catalog:\n  ollama library: "))
        << r.out;
    EXPECT_TRUE(r.out.ends_with(tail)) << r.out;
    for (const char* answered : {"\n  ollama: ", "\n  openrouter: ", "\n  groq: "})
      EXPECT_FALSE(Contains(r.out, answered)) << answered << " in " << r.out;
  }
  auto catalog = base::ParseJSON(Sandbox::ReadFile(saved));
  ASSERT_TRUE(catalog);
  EXPECT_EQ((*catalog)["ollama"]["models"][0]["id"], "llama3:8b");
  EXPECT_EQ((*catalog)["ollama"]["models"][0]["installed"], true);
  EXPECT_EQ((*catalog)["openai"]["models"][0]["id"], "openai/gpt-4o");
  EXPECT_EQ((*catalog)["openrouter"]["models"][0]["pricing_prompt_per_m_tokens"], 2.5);
  EXPECT_EQ((*catalog)["groq"]["models"][0]["recommended_for"], json::array({"router"}));
  ASSERT_EQ(server.RequestsTo("/openai/v1/models").size(), 1u);
  EXPECT_EQ(server.RequestsTo("/openai/v1/models")[0].Header("Authorization"), "Bearer gsk-test");

  // The fresh catalog is what `model list` reads.
  r = box_.Run({"model", "list", "groq"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  if (browser) {
    EXPECT_NE(r.out.find("  llama-3.1-8b-instant\n    Name:      llama-3.1-8b-instant\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    Pricing:   $0.0500 input / $0.0800 output per 1M tokens\n"), std::string::npos) << r.out;
  } else {
    // Without a browser the pricing page is skipped and the list stays as served.
    EXPECT_NE(r.out.find("  llama-3.1-8b-instant\n    Name:      \n"), std::string::npos) << r.out;
  }

  // Every source down: the catalog stays as it was and the command fails
  // with each source's error.
  const std::string gone = server.BaseURL();
  server.Stop();
  const std::string before = Sandbox::ReadFile(saved);
  r = box_.Run({"model", "update", "--all", "ignored"}, sourcesAt(gone, path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  Groq (skipped - no API key)\n"), std::string::npos);
  EXPECT_FALSE(Contains(r.out, "Catalog updated")) << r.out;
  EXPECT_TRUE(
      r.err.starts_with("Error: failed to fetch catalog: no model source answered, the catalog was left as "
                        "it was: ollama: ollama not available: "))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "; openrouter: ")) << r.err;
  EXPECT_EQ(Sandbox::ReadFile(saved), before);
}

// A source that answers 200 without a model list (an error object, an
// empty list, null) failed: the lists it feeds keep the models they had,
// and the source is named with what it said.
TEST_F(ModelCommands, AnAnswerWithoutModelsKeepsTheModelsItFed) {
  writeSetup();
  fakemodel::FakeModelServer server;
  const auto env = sourcesAt(server.BaseURL(), path());
  const std::string saved = box_.home() + "/.tarnvik/models_catalog.json";
  server.Enqueue("/api/v1/models", fakemodel::ModelList({"openai/gpt-4o", "deepseek/deepseek-chat", "meta/llama-3"}));
  RunResult r = box_.Run({"model", "update", "--all"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  auto before = base::ParseJSON(Sandbox::ReadFile(saved));
  ASSERT_TRUE(before);
  ASSERT_EQ((*before)["openrouter"]["models"].size(), 3u);
  ASSERT_EQ((*before)["openai"]["models"].size(), 1u);
  ASSERT_EQ((*before)["deepseek"]["models"].size(), 1u);

  struct Case {
    std::string name;
    json body;
    std::string said;
  };
  for (const Case& c : {
           Case{"error",
                {{"error", {{"message", "rate limited"}, {"code", 429}}}},
                "the reply holds no model list: rate limited"},
           Case{"empty", {{"data", json::array()}}, "the reply's model list is empty"},
           Case{"null", nullptr, "the reply holds no model list: null"},
       }) {
    SCOPED_TRACE(c.name);
    server.Enqueue("/api/v1/models", fakemodel::JSONReply(c.body));
    r = box_.Run({"model", "update", "--all"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out,
                         "\nCatalog partly updated: these sources failed, so their models were kept from the "
                         "previous catalog:\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "\n  openrouter: " + c.said + "\n")) << r.out;
    auto after = base::ParseJSON(Sandbox::ReadFile(saved));
    ASSERT_TRUE(after);
    for (const char* list : {"openrouter", "openai", "deepseek"}) EXPECT_EQ((*after)[list], (*before)[list]) << list;
  }
}

// A list so long that its catalog would pass the size every reader of the
// catalog accepts is not saved: the old file stays, `model list` still reads
// it, and the command names the source.
TEST_F(ModelCommands, AListTooLargeForTheCatalogLeavesTheOldOne) {
  writeSetup();
  writeCatalog();
  const std::string saved = box_.home() + "/.tarnvik/models_catalog.json";
  const std::string before = Sandbox::ReadFile(saved);
  // Long names make the catalog pass the limit with few models: building a
  // catalog entry costs far more than copying a long name into it.
  const std::string pad(2000, 'x');
  json data = json::array();
  for (int i = 0; i < 9000; ++i)
    data.push_back({{"id", "openai/m" + std::to_string(i) + pad}, {"name", "M" + std::to_string(i) + pad}});
  fakemodel::FakeModelServer server;
  fakemodel::Reply reply = fakemodel::JSONReply({{"data", data}});
  // The loopback server compresses a JSON reply for a client that accepts
  // it, before it sends a byte; a media type with a parameter it leaves as
  // it is. Compressing these 34 MB could take the whole of the client's 30 s
  // on a loaded machine.
  reply.content_type = "application/json; charset=utf-8";
  server.Enqueue("/api/v1/models", reply);
  RunResult r = box_.Run({"model", "update", "--all"}, sourcesAt(server.BaseURL(), path()));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Contains(r.err,
                       "Error: failed to fetch catalog: failed to save JSON: the new catalog would be larger "
                       "than 64 MiB, the catalog was left as it was: openrouter sent 9000 models"))
      << r.err;
  EXPECT_EQ(Sandbox::ReadFile(saved), before);
  r = box_.Run({"model", "list"}, sourcesAt(server.BaseURL(), path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "llama-3.1-8b-instant")) << r.out;
}

TEST_F(ModelCommands, InstallThroughOllama) {
  fakemodel::FakeModelServer server;
  const std::string script = bin_ + "/ollama";
  Sandbox::WriteFile(script, "#!/bin/sh\necho \"pulling $2\"\n[ \"$2\" = bad ] && exit 1\nexit 0\n");
  ::chmod(script.c_str(), 0755);
  auto env = sourcesAt(server.BaseURL(), path());

  RunResult r = box_.Run({"model", "install", "qwen2.5-coder:7b"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Checking Ollama status...\nOllama is running\nInstalling model: qwen2.5-coder:7b\n"
            "This may take several minutes depending on model size...\npulling qwen2.5-coder:7b\n\n"
            "Model 'qwen2.5-coder:7b' installed successfully!\n"
            "You can now use it in your tarnvik configuration:\n"
            "  tarnvik config set defaults.backend ollama\n"
            "  tarnvik config set defaults.model qwen2.5-coder:7b\n");

  r = box_.Run({"model", "install", "bad"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err), "Error: failed to install model: exit status 1");

  server.Enqueue("/api/tags", fakemodel::JSONReply({{"error", "busy"}}, 503));
  r = box_.Run({"model", "install", "m"}, env);
  EXPECT_EQ(FirstLine(r.err), "Error: ollama API returned status 503, is ollama running?");

  const std::string gone = server.BaseURL();
  server.Stop();
  r = box_.Run({"model", "install", "m"}, sourcesAt(gone, path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Checking Ollama status...\n");
  EXPECT_EQ(FirstLine(r.err), "Error: ollama is not running, start it with: ollama serve");
}

}  // namespace
}  // namespace tarnvik::e2e

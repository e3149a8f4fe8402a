// The page readers in a real headless browser, against pages served on
// loopback. Skipped where no browser is installed.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/catalog/devtools.hpp"
#include "internal/catalog/update.hpp"
#include "internal/catalog/update_internal.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::catalog {
namespace {

using base::json;

// The library page as the reader's script expects it: cards are anchors into
// "/library/" with a heading and a summary. One card is written by the
// page's own script, as the real page renders its list.
constexpr const char* kLibraryPage = R"(<!doctype html>
<html><body>
<nav><a href="/library/">All models</a><a href="/blog/llama">Blog</a></nav>
<ul id="models">
  <li><a href="/library/llama3.2"><h2> Llama 3.2 </h2><p>
    Meta's small models.
  </p></a></li>
  <li><a href="/library/qwen3"><span>qwen3</span><p>Alibaba's models.</p></a></li>
  <li><a href="/library/phi4"><h2>Phi-4</h2></a></li>
</ul>
<script>
  const li = document.createElement('li');
  li.innerHTML = '<a href="/library/gemma3"><h2>Gemma 3</h2><p>Rendered late.</p></a>';
  document.getElementById('models').appendChild(li);
</script>
</body></html>)";

// The pricing page: each card's "Try Now" link sits four levels below the
// block that holds the model's name and its two prices.
constexpr const char* kPricingPage = R"(<!doctype html>
<html><body>
<section>
  <div class="card"><div>
    <h3>llama-3.1-8b-instant</h3>
    <div>Input Token Price (Per Million Tokens)</div><div>$0.05</div>
    <div>Output Token Price (Per Million Tokens)</div><div>$0.08</div>
    <div><div><div><a href="/playground?model=llama-3.1-8b-instant">Try Now</a></div></div></div>
  </div></div>
  <div class="card"><div>
    <h3>openai/gpt-oss-20b</h3>
    <div>Input Token Price</div><div>$0.10</div>
    <div>Output Token Price</div><div>$0.50</div>
    <div><div><div><a href="/playground?model=openai%2Fgpt-oss-20b"> Try Now </a></div></div></div>
  </div></div>
  <div class="card"><div>
    <h3>whisper-large-v3</h3>
    <div>Input Token Price</div><div>$0.11</div>
    <div><div><div><a href="/playground?model=whisper-large-v3">Try Now</a></div></div></div>
  </div></div>
  <div><div><div><div><a href="/playground">Try Now</a></div></div></div></div>
</section>
</body></html>)";

// Runs the readers with a browser from the search path, its profile kept in
// a temporary directory of the test's own so that what the run leaves behind
// can be seen.
class PageBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto browser = FindBrowser();
    if (!browser) GTEST_SKIP() << "real-browser tests skipped: " << browser.error().message();
    char tmpl[] = "/tmp/tarnvik-pages-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    const char* old = ::getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (old) saved_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    settings_ = DefaultSettings();
    settings_.ollama_library = settings_.groq_pricing = server_.BaseURL();
    // The fixtures render at once; the fixed waits only cost time here.
    settings_.ollama_page_wait = settings_.groq_page_wait = std::chrono::milliseconds(200);
  }

  void TearDown() override {
    if (tmp_.empty()) return;
    if (had_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::error_code ignored;
    std::filesystem::remove_all(tmp_, ignored);
  }

  // After a run: the profile is gone and no process still runs from it. The
  // browser's helpers were sent their kill with its group; on a busy machine
  // one may take a moment to finish dying, so they are given a few seconds.
  void expectBrowserGone() {
    EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "profile left in " << tmp_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> left = processesMentioning(tmp_);
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = processesMentioning(tmp_);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }

  // Every request the browser made went to the page server.
  std::vector<std::string> requestedPaths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.path);
    return out;
  }

  fakemodel::FakeModelServer server_;
  Settings settings_;
  std::string tmp_;

 private:
  static std::vector<std::string> processesMentioning(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline");
      std::stringstream cmdline;
      cmdline << in.rdbuf();
      if (cmdline.str().find(text) != std::string::npos) out.push_back(pid);
    }
    return out;
  }

  bool had_tmpdir_ = false;
  std::string saved_tmpdir_;
};

TEST_F(PageBrowserTest, ReadsTheOllamaLibrary) {
  server_.Enqueue("/search", fakemodel::HTMLPage(200, kLibraryPage));
  auto got = scrapeOllamaAvailableModels(settings_);
  ASSERT_TRUE(got) << got.error().message();
  struct Want {
    std::string id, name, description;
  };
  const std::vector<Want> want = {{"llama3.2", "Llama 3.2", "Meta's small models."},
                                  {"qwen3", "qwen3", "Alibaba's models."},
                                  {"phi4", "Phi-4", ""},
                                  {"gemma3", "Gemma 3", "Rendered late."}};
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ((*got)[i].ID, want[i].id);
    EXPECT_EQ((*got)[i].Name, want[i].name);
    EXPECT_EQ((*got)[i].Description, want[i].description);
    EXPECT_EQ((*got)[i].ContextWindow, 8192);
    EXPECT_FALSE((*got)[i].Installed);
  }
  EXPECT_EQ(server_.RequestsTo("/search").size(), 1u);
  for (const std::string& path : requestedPaths()) EXPECT_TRUE(path == "/search" || path == "/favicon.ico") << path;
  expectBrowserGone();
}

TEST_F(PageBrowserTest, ReadsTheGroqPrices) {
  server_.Enqueue("/pricing/", fakemodel::HTMLPage(200, kPricingPage));
  auto got = scrapeGroqPricing(settings_);
  ASSERT_TRUE(got) << got.error().message();
  const std::map<std::string, Pricing> want = {{"llama-3.1-8b-instant", {0.05, 0.08}},
                                               {"openai/gpt-oss-20b", {0.10, 0.50}}};
  ASSERT_EQ(got->size(), want.size());
  for (const auto& [id, price] : want) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(got->contains(id));
    EXPECT_DOUBLE_EQ(got->at(id).Prompt, price.Prompt);
    EXPECT_DOUBLE_EQ(got->at(id).Completion, price.Completion);
  }
  expectBrowserGone();
}

TEST_F(PageBrowserTest, APageWithoutTheLayoutGivesNothing) {
  server_.Enqueue("/pricing/",
                  fakemodel::HTMLPage(200, "<html><body><table><tr><td>$1</td></tr></table></body></html>"));
  auto got = scrapeGroqPricing(settings_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  expectBrowserGone();
}

TEST_F(PageBrowserTest, FailuresAreTheReadersErrors) {
  // A missing page that the server answers without a body.
  server_.Enqueue("/search", fakemodel::HTMLPage(404, ""));
  auto missing = scrapeOllamaAvailableModels(settings_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "navigation to " + server_.BaseURL() + "/search failed: net::ERR_HTTP_RESPONSE_CODE_FAILURE");
  expectBrowserGone();

  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  server_.Enqueue("/broken", fakemodel::HTMLPage(200, "<html><body>x</body></html>"));
  auto thrown = RunPageScript(ctx, server_.BaseURL() + "/broken", std::chrono::milliseconds(0),
                              "(() => { throw new Error('no cards'); })()");
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().message().starts_with("page script failed: Error: no cards")) << thrown.error().message();
  expectBrowserGone();
}

TEST_F(PageBrowserTest, TheDeadlineEndsTheRun) {
  server_.Enqueue("/search", fakemodel::HTMLPage(200, kLibraryPage));
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  Context short_ctx = ctx.WithTimeout(std::chrono::milliseconds(1500));
  auto got = RunPageScript(short_ctx, server_.BaseURL() + "/search", std::chrono::seconds(60), kOllamaLibraryScript);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorCode::kDeadlineExceeded)) << got.error().message();
  expectBrowserGone();
}

}  // namespace
}  // namespace tarnvik::catalog

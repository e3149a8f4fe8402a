// `docs update --apply` against answers that lose part of the README's
// outline as the renderer's parser reads it: one of two sections of one
// name, sections hidden in a comment, and the sections after an HTML block
// that holds a fence line. Each refused answer leaves every file as it was,
// says why and fails; a README that adds a section lands.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/git_repo.hpp"

// A namespace of its own: the e2e sources are compiled as one unit.
namespace tarnvik::e2e::readme {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A library's README: a centred banner whose HTML holds a fence line, an
// API part with two examples of one name, an install and a licence part.
constexpr std::string_view kReadme =
    "<div align=\"center\">\n<img src=\"logo.svg\" width=\"120\">\n```\nnpm i kite\n```\n</div>\n\n"
    "# kite\n\nA small HTTP client.\n\n## Install\n\n```sh\nnpm i kite\n```\n\n## API\n\n### get(url)\n\n"
    "#### Example\n\n```js\nawait kite.get('/a')\n```\n\n### post(url, body)\n\n#### Example\n\n"
    "```js\nawait kite.post('/a', {})\n```\n\n## License\n\nMIT\n";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class ReadmeAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() +
                           "\n        default_model: default-model\n        agent_models:\n"
                           "            query: query-model\n            editor: editor-model\n");
    repo.Write("README.md", std::string(kReadme));
    repo.CommitAll("chore: start");
    for (int i = 0; i < 5; ++i) {
      repo.Write("n.txt", std::to_string(i));
      repo.CommitAll(i == 4 ? "feat: add retries" : "fix: step " + std::to_string(i));
    }
  }
  RunResult run(const std::vector<std::string>& args) {
    auto env = repo.Env();
    env["FAKE_API_KEY"] = "k";
    return box.Run(args, env);
  }
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const std::string& rel : Sandbox::Tree(box.project())) {
      if (rel.starts_with(".git/") || rel == ".git") continue;
      const std::string path = box.project() + "/" + rel;
      out[rel] = fs::is_regular_file(path) ? Sandbox::ReadFile(path) : "<dir>";
    }
    return out;
  }

  Sandbox box;
  fakemodel::FakeModelServer server;
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
};

TEST_F(ReadmeAnswers, EveryHeadingStaysAsOftenAsItStood) {
  struct Case {
    std::string name, answer, refusal;  // refusal empty: written
  };
  const std::string added = std::string(kReadme) + "\n## Retries\n\n`kite.get(url, {retries: 3})`\n";
  const std::string secondExample = "#### Example\n\n```js\nawait kite.post('/a', {})\n```\n\n";
  for (const Case& c : {
           Case{"the second of two examples dropped", replaced(std::string(kReadme), secondExample, ""),
                "answer drops headings of README.md: Example (1 of 2)"},
           Case{"the API part in a comment, bodies gone",
                replaced(replaced(std::string(kReadme), "## API\n", "<!--\n## API\n"),
                         "```js\nawait kite.post('/a', {})\n```\n", "-->\n"),
                "answer drops headings of README.md: API, get(url), Example (2 of 2), post(url, body)"},
           Case{"three lines after the banner", "<div align=\"center\">\n```\n</div>\n\n# kite\n\nRetries now.\n",
                "answer drops headings of README.md: Install, API, get(url), Example (2 of 2), post(url, body), "
                "License"},
           Case{"a section added", added, ""},
       }) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot();
    server.Enqueue("/chat/completions", fakemodel::ChatText("```markdown\n" + c.answer + "```"));
    RunResult r = run({"docs", "update", "--apply"});
    const std::string said = r.out + r.err;
    if (c.refusal.empty()) {
      ASSERT_EQ(r.status, 0) << said;
      EXPECT_THAT(r.out, HasSubstr("✅ README updated successfully"));
      EXPECT_EQ(Sandbox::ReadFile(box.project() + "/README.md"), c.answer);
      continue;
    }
    EXPECT_EQ(r.status, 1) << said;
    EXPECT_THAT(r.err, HasSubstr("Error: failed to update README: failed to generate update: " + c.refusal + "\n"));
    EXPECT_THAT(said, Not(HasSubstr("README updated successfully")));
    EXPECT_EQ(snapshot(), before) << said;
  }
}

}  // namespace
}  // namespace tarnvik::e2e::readme

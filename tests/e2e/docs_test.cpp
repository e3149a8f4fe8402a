// `gen changelog`, `docs api` and `docs update` end to end: the built binary
// in real git repositories, its model played by the fake server.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using fakemodel::ChatText;

class Docs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(box.home() + "/.tarnvik");
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() +
                           "\n        default_model: default-model\n        agent_models:\n"
                           "            query: query-model\n            editor: editor-model\n");
  }

  RunResult run(const std::vector<std::string>& args) {
    auto env = repo.Env();
    env["FAKE_API_KEY"] = "k";
    return box.Run(args, env);
  }

  std::string project() const { return repo.dir(); }

  Sandbox box;
  fakemodel::FakeModelServer server;
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
};

// --- gen changelog ---------------------------------------------------------

TEST_F(Docs, ChangelogUnpolishedWhenTheModelFailsElsePolished) {
  repo.Write("0.txt", "0");
  repo.CommitAll("feat(api)!: drop v1 endpoints");
  repo.Write("a.txt", "a");
  repo.CommitAll("fix: handle empty input");
  repo.Write("b.txt", "b");
  repo.CommitAll("docs: update guide");
  const std::string api = repo.Rev("HEAD~2").substr(0, 7), fix = repo.Rev("HEAD~1").substr(0, 7),
                    docs = repo.Rev("HEAD").substr(0, 7);
  server.Enqueue("/chat/completions", fakemodel::APIError("down", "", 500));
  const std::string before = Today();
  RunResult r = run({"gen", "changelog"});
  const std::string after = Today();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string date = r.out.find(before) != std::string::npos ? before : after;
  EXPECT_EQ(r.out, "📝 Generating CHANGELOG from  to HEAD...\n\n## [Unreleased] - " + date +
                       "\n\n### ⚠ BREAKING CHANGES\n\n- **api**: drop v1 endpoints (" + api +
                       ")\n\n### Features\n\n- **api**: drop v1 endpoints (" + api +
                       ")\n\n### Bug Fixes\n\n- handle empty input (" + fix +
                       ")\n\n### Documentation\n\n- update guide (" + docs + ")\n\n\n");

  server.Enqueue("/chat/completions", ChatText("  POLISHED  "));
  r = run({"gen", "changelog"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n\nPOLISHED\n")) << r.out;
  auto requests = server.RequestsTo("/chat/completions");
  ASSERT_EQ(requests.size(), 2u);
  const auto body = requests[1].BodyJSON();
  EXPECT_EQ(body["model"], "query-model");
  EXPECT_NE(body.dump().find("Original CHANGELOG:"), std::string::npos);
}

TEST_F(Docs, ChangelogRangesAndSections) {
  repo.Write("1", "1");
  repo.CommitAll("fix: first");
  repo.Git({"tag", "v1.0.0"});
  repo.Write("2", "2");
  repo.CommitAll("feat(cli): c");
  repo.Write("3", "3");
  repo.CommitAll("feat: plain");
  repo.Write("4", "4");
  repo.CommitAll("feat(api): a");
  repo.Write("5", "5");
  repo.CommitAll("Feat: upper");
  repo.Write("6", "6");
  repo.CommitAll("style: x");
  repo.Git({"tag", "v1.1.0"});
  repo.Write("7", "7");
  repo.Git({"add", "-A"});
  repo.Git({"commit", "-m", "fix: later", "-m", "BREAKING CHANGE: first body line"});
  repo.Write("8", "8");
  repo.Git({"add", "-A"});
  repo.Git({"commit", "-m", "fix: footer", "-m", "body\nBREAKING CHANGE: second line"});
  repo.Write("9", "9");
  repo.CommitAll("feat(core): add ||| pipes ||| here");
  server.Handle("/chat/completions",
                [](const fakemodel::RecordedRequest&) { return fakemodel::APIError("down", "", 500); });

  RunResult r = run({"gen", "changelog", "v1.0.0", "v1.1.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("## [v1.1.0] - "), std::string::npos) << r.out;
  const size_t features = r.out.find("### Features\n\n- plain (");
  ASSERT_NE(features, std::string::npos) << r.out;
  EXPECT_LT(r.out.find("- plain ("), r.out.find("- **api**: a ("));
  EXPECT_LT(r.out.find("- **api**: a ("), r.out.find("- **cli**: c ("));
  EXPECT_EQ(r.out.find("upper"), std::string::npos);
  EXPECT_EQ(r.out.find("- x ("), std::string::npos);
  EXPECT_EQ(r.out.find("first"), std::string::npos);  // before the range
  EXPECT_EQ(r.out.find("BREAKING"), std::string::npos);

  r = run({"gen", "changelog", "v1.1.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("## [Unreleased] - "), std::string::npos);
  EXPECT_NE(r.out.find("### ⚠ BREAKING CHANGES\n\n- later ("), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("- footer (", r.out.find("### Bug Fixes")), r.out.rfind("- footer ("));
  EXPECT_EQ(r.out.find("- footer ("), r.out.rfind("- footer ("));  // listed once: not breaking
  EXPECT_EQ(r.out.find("- plain ("), std::string::npos);
  // A subject may hold any printable separator whole.
  EXPECT_NE(r.out.find("### Features\n\n- **core**: add ||| pipes ||| here ("), std::string::npos) << r.out;

  r = run({"gen", "changelog"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("- first ("), std::string::npos);
  EXPECT_EQ(r.out.find("Initial commit"), std::string::npos);
}

TEST_F(Docs, ChangelogErrors) {
  ASSERT_TRUE(repo.Git({"tag", "v1.0.0"}).ok());
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool outside = false;
  };
  const std::vector<Case> cases = {
      {{"gen", "changelog", "HEAD", "HEAD"},
       "Error: failed to generate changelog: no commits found between HEAD and HEAD\n"},
      {{"gen", "changelog", "v9.9.9"},
       "Error: failed to generate changelog: failed to get commits: unknown revision v9.9.9: no tag, branch or "
       "commit of that name\n"},
      {{"gen", "changelog", "v9.9", "v1.0.0"},
       "Error: failed to generate changelog: failed to get commits: unknown revision v9.9: no tag, branch or "
       "commit of that name\n"},
      {{"gen", "changelog", "v1.0.0", "v9.9"},
       "Error: failed to generate changelog: failed to get commits: unknown revision v9.9: no tag, branch or "
       "commit of that name\n"},
      {{"gen", "changelog", "a", "b", "c"}, "Error: accepts at most 2 arg(s), received 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
  }
  Sandbox outside;
  fs::create_directories(outside.home() + "/.tarnvik");
  fs::copy_file(box.home() + "/.tarnvik/setup.yaml", outside.home() + "/.tarnvik/setup.yaml");
  RunResult r =
      outside.Run({"gen", "changelog"}, {{"GIT_CEILING_DIRECTORIES", fs::path(outside.project()).parent_path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: failed to generate changelog: failed to get commits: git log failed: exit status"))
      << r.err;
  EXPECT_TRUE(server.Requests().empty());
}

// --- docs api ----------------------------------------------------------------

constexpr std::string_view kDocHeader = "<!-- Code generated by tarnvik; DO NOT EDIT. -->\n\n";

// An API.md of the user's stays byte for byte: the documentation goes beside
// it, named in the message, and the next run replaces only that one.
TEST_F(Docs, AHandWrittenAPIDocumentStays) {
  Sandbox::WriteFile(project() + "/go.mod", "module example.com/m\n\ngo 1.19\n");
  Sandbox::WriteFile(project() + "/main.go", "package main\n\nfunc main() {\n\te.GET(\"/users\", listUsers)\n}\n");
  const std::string mine = "# tRPC API\n\n## Hand-written section\n\nAuthentication is by cookie; see below.\n";
  Sandbox::WriteFile(project() + "/API.md", mine);
  for (const std::string_view answer : {"# API\n\n## GET /users\n", "# API v2\n"}) {
    server.Enqueue("/chat/completions", ChatText("```markdown\n" + std::string(answer) + "```"));
    RunResult r = run({"docs", "api"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("📚 Discovering API endpoints...\n💾 Kept " + project() +
                                  "/API.md as it is (not generated by tarnvik); writing " + project() +
                                  "/API_gen.md beside it\n✅ Generated: " + project() + "/API_gen.md\n"))
        << r.out;
    EXPECT_EQ(Sandbox::ReadFile(project() + "/API.md"), mine);
    EXPECT_EQ(Sandbox::ReadFile(project() + "/API_gen.md"), std::string(kDocHeader) + std::string(answer));
  }
  EXPECT_FALSE(fs::exists(project() + "/API_gen2.md"));
}

TEST_F(Docs, APIFromGoRoutes) {
  Sandbox::WriteFile(project() + "/go.mod", "module example.com/m\n\ngo 1.19\n");
  Sandbox::WriteFile(project() + "/main.go",
                     "package main\n\n"
                     "func main() {\n"
                     "\te.GET(\"/users\", listUsers)\n"
                     "\trouter.Post(\"/users\", createUser)\n"
                     "\tmux.Get(\"/health\", health)\n"
                     "\tr.HandleFunc(\"/x\", h)\n"
                     "\te.GET(\"/y\", h.List)\n"
                     "\te.GET(\"/z\", func() {})\n"
                     "\tcache.Get(\"k\", nil)\n"
                     "}\n");
  Sandbox::WriteFile(project() + "/main_test.go", "package main\n\nfunc t() { e.GET(\"/test\", h) }\n");
  Sandbox::WriteFile(project() + "/vendor/v/v.go", "package v\n\nfunc t() { e.GET(\"/vendor\", h) }\n");
  Sandbox::WriteFile(project() + "/node_modules/n/n.go", "package n\n\nfunc t() { e.GET(\"/nm\", h) }\n");
  Sandbox::WriteFile(project() + "/broken.go", "package main\n\nfunc t() { e.GET(\"/broken\", h) \n");
  Sandbox::WriteFile(project() + "/a/routes.go", "package a\n\nfunc t() { e.PUT(`/a`, ha) }\n");
  Sandbox::WriteFile(project() + "/b/routes.go", "package b\n\nfunc t() { e.Delete(\"/b\", hb) }\n");
  server.Enqueue("/chat/completions", ChatText("```markdown\n# API\n```"));
  RunResult r = run({"docs", "api"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "📚 Discovering API endpoints...\n✅ Generated: " + project() +
                       "/API.md\n\n📚 Documentation includes:\n  - Endpoint descriptions\n"
                       "  - Request/response examples\n  - Authentication info\n  - Error responses\n");
  EXPECT_EQ(Sandbox::ReadFile(project() + "/API.md"), std::string(kDocHeader) + "# API\n");
  auto requests = server.RequestsTo("/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  const auto body = requests[0].BodyJSON();
  EXPECT_EQ(body["model"], "query-model");
  const std::string prompt = body["messages"][1]["content"];
  const std::string p = project();
  EXPECT_NE(prompt.find("Generate API documentation for these endpoints:\n\n"
                        "1. PUT `/a`\n   Handler: ha\n   Location: " +
                        p +
                        "/a/routes.go:3\n\n"
                        "2. DELETE /b\n   Handler: hb\n   Location: " +
                        p +
                        "/b/routes.go:3\n\n"
                        "3. GET /users\n   Handler: listUsers\n   Location: " +
                        p +
                        "/main.go:4\n\n"
                        "4. POST /users\n   Handler: createUser\n   Location: " +
                        p +
                        "/main.go:5\n\n"
                        "5. GET /health\n   Handler: health\n   Location: " +
                        p +
                        "/main.go:6\n\n"
                        "6. GET k\n   Handler: nil\n   Location: " +
                        p +
                        "/main.go:10\n\n\n"
                        "Generate Markdown documentation with clear sections.\n"),
            std::string::npos)
      << prompt;

  server.Enqueue("/chat/completions", ChatText("```yaml\nopenapi: 3.0.0\n```"));
  r = run({"docs", "api", "openapi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sandbox::ReadFile(project() + "/api-spec.yaml"),
            "# Code generated by tarnvik; DO NOT EDIT.\n\nopenapi: 3.0.0\n");
  server.Enqueue("/chat/completions", ChatText("  ```html\nx\n```  "));
  r = run({"docs", "api", "html"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The generator's own API.md is replaced.
  EXPECT_EQ(Sandbox::ReadFile(project() + "/API.md"), std::string(kDocHeader) + "```html\nx\n```\n");
  EXPECT_FALSE(fs::exists(project() + "/API_gen.md"));
  requests = server.RequestsTo("/chat/completions");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].BodyJSON().dump().find("Generate Markdown documentation.\\n"), std::string::npos);
}

TEST_F(Docs, APIFromJavaScriptLines) {
  Sandbox::WriteFile(project() + "/package.json", "{}\n");
  Sandbox::WriteFile(project() + "/app.js",
                     "app.get('/items/:id', getItem)\n"
                     "const a = \"x\"; app.get('/y', f)\n"
                     "app.get(path, handler)\n"
                     "headers.get(\"content-type\")\n"
                     "@Post('login')\n");
  Sandbox::WriteFile(project() + "/view.tsx", "app.get('/tsx', f)\n");
  server.Enqueue("/chat/completions", ChatText("{\"info\": {}}"));
  RunResult r = run({"docs", "api", "postman"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sandbox::ReadFile(project() + "/api-collection.json"), "{\"info\": {}}\n");
  const std::string prompt = server.RequestsTo("/chat/completions")[0].BodyJSON()["messages"][1]["content"];
  const std::string f = project() + "/app.js";
  EXPECT_NE(prompt.find("1. GET /items/:id\n   Location: " + f + ":1\n\n2. GET x\n   Location: " + f +
                        ":2\n\n3. GET content-type\n   Location: " + f + ":4\n\n4. POST login\n   Location: " + f +
                        ":5\n\n\nGenerate Postman"),
            std::string::npos)
      << prompt;
}

TEST_F(Docs, APIWithoutEndpointsAsksNothing) {
  Sandbox::WriteFile(project() + "/requirements.txt", "flask\n");
  Sandbox::WriteFile(project() + "/app.py", "app.get('/x', f)\n");
  RunResult r = run({"docs", "api"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: failed to generate API docs: no API endpoints found\n")) << r.err;
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(fs::exists(project() + "/API.md"));
  r = run({"docs", "api", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: accepts at most 1 arg(s), received 2\n")) << r.err;
}

// --- docs update -------------------------------------------------------------

class ReadmeUpdate : public Docs {
 protected:
  // Seven commits; the last five add cmd/app/a.go, cmd/app/b.go, docs/x.md
  // and cmd/tarnvik/export.go and end with a feature.
  void history() {
    repo.Write("README.md", "# Old\n");
    repo.Write("cmd/tarnvik/root.go", "package main\n");
    repo.CommitAll("chore: start");
    repo.Write("t.txt", "t");
    repo.CommitAll("fix: typo");
    for (const char* path : {"cmd/app/a.go", "cmd/app/b.go", "docs/x.md", "cmd/tarnvik/export.go"}) {
      repo.Write(path, "x\n");
      repo.CommitAll(std::string("add ") + path);
    }
    repo.Write("cmd/tarnvik/export.go", "package main\n");
    repo.CommitAll("feat(cli): add export");
  }
};

TEST_F(ReadmeUpdate, PreviewThenApply) {
  history();
  server.Enqueue("/chat/completions", ChatText("```markdown\n# Old\n\nNew\n```"));
  RunResult r = run({"docs", "update", "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string preview = project() + "/README.new.md";
  EXPECT_EQ(r.out,
            "📚 Analyzing recent changes...\n\n📝 Detected 3 change(s):\n  - feat(cli): add export\n"
            "  - Added 3 new file(s)\n  - New command: export\n\n📋 Preview changes:\n"
            "Run with --apply to update README.md\n\nPreview saved to: " +
                preview + "\nReview with: diff README.md README.new.md\n");
  EXPECT_EQ(Sandbox::ReadFile(preview), "# Old\n\nNew\n");
  EXPECT_EQ(Sandbox::ReadFile(project() + "/README.md"), "# Old\n");
  auto requests = server.RequestsTo("/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].BodyJSON()["model"], "query-model");
  const std::string prompt = requests[0].BodyJSON()["messages"][1]["content"];
  EXPECT_NE(prompt.find("Current README:\n# Old\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Recent changes:\n- feat(cli): add export\n- Added 3 new file(s)\n- New command: export\n"),
            std::string::npos)
      << prompt;

  server.Enqueue("/chat/completions", ChatText("# Old\n\nApplied\n"));
  r = run({"docs", "update", "--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("  - New command: export\n\n✅ README updated successfully\n")) << r.out;
  EXPECT_EQ(Sandbox::ReadFile(project() + "/README.md"), "# Old\n\nApplied\n");
  EXPECT_FALSE(fs::exists(project() + "/README.md.backup"));
}

TEST_F(ReadmeUpdate, EmptyAnswerTouchesNothing) {
  history();
  server.Enqueue("/chat/completions", ChatText("```markdown\n\n```"));
  RunResult r = run({"docs", "update", "--apply"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: failed to update README: failed to generate update: empty answer from the model\n"))
      << r.err;
  EXPECT_EQ(Sandbox::ReadFile(project() + "/README.md"), "# Old\n");
  EXPECT_FALSE(fs::exists(project() + "/README.md.backup"));
  EXPECT_FALSE(fs::exists(project() + "/README.new.md"));
}

TEST_F(ReadmeUpdate, NothingNewOrNoGround) {
  repo.Write("README.md", "# Old\n");
  repo.Write("cmd/tarnvik/root.go", "package main\n");
  repo.CommitAll("feat: long ago");
  for (int i = 0; i < 10; ++i) {
    repo.Write("n.txt", std::to_string(i));
    repo.CommitAll("fix: more " + std::to_string(i));
  }
  RunResult r = run({"docs", "update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "📚 Analyzing recent changes...\n✅ README is up to date\n");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(fs::exists(project() + "/README.new.md"));

  fs::remove(project() + "/README.md");
  r = run({"docs", "update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: failed to update README: failed to read README: ")) << r.err;
}

TEST_F(Docs, ReadmeUpdateNeedsFiveCommitsOfHistory) {
  repo.Write("a", "a");
  repo.CommitAll("feat: a");
  repo.Write("b", "b");
  repo.CommitAll("feat: b");
  RunResult r = run({"docs", "update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err),
            "Error: failed to update README: failed to detect changes: the history is shorter than the five commits "
            "it compares (HEAD~5..HEAD needs six, it has 3)");
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace tarnvik::e2e

// `refactor api` and `refactor breaking` end to end: the built binary in real
// Go projects under git, the model answering by system prompt.

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using fakemodel::ChatText;

// Fixture shared by the refactor tests: a sandbox home and project, a fake model server and a git
// repository in the project, with model answers chosen by the start of the system prompt.
class Refactor : public ::testing::Test {
 protected:
  // Each test gets its own config dir and a setup file aimed at this fixture's server. The handler
  // reads answers and routed only when a request arrives, so a test may change them between runs.
  void SetUp() override {
    fs::create_directories(box.home() + "/.tarnvik");
    writeSetup(server.BaseURL());
    // The system prompt is the first message and the user prompt the second. A request that
    // matches nothing gets a 500 error naming its system prompt, so a missing answer shows up in
    // the run's output.
    server.Handle("/chat/completions", [this](const fakemodel::RecordedRequest& r) {
      const std::string system = r.BodyJSON()["messages"][0]["content"];
      const std::string user = r.BodyJSON()["messages"][1]["content"];
      // The first tuple whose prefix and marker both match wins, so the order of emplace_back
      // matters when markers overlap.
      for (const auto& [start, marker, answer] : routed)
        if (system.starts_with(start) && user.find(marker) != std::string::npos) return ChatText(answer);
      // answers is a std::map, so prefixes are tried in key order and the first key that starts
      // the system prompt is used.
      for (const auto& [start, answer] : answers)
        if (system.starts_with(start)) return ChatText(answer);
      return fakemodel::APIError("no answer for " + system, "", 500);
    });
  }
  // The editor agent model is named here so tests can check which model the API commands ask for.
  // Calling this again with another URL sends the next run's model calls elsewhere.
  void writeSetup(const std::string& url) {
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           url +
                           "\n        default_model: default-model\n        agent_models:\n"
                           "            query: query-model\n            editor: editor-model\n");
  }

  // GOPROXY=off keeps go commands from fetching modules, and a shared GOCACHE avoids rebuilding
  // per test. extra is applied last, so it can override any of these, e.g. PATH.
  RunResult run(const std::vector<std::string>& args, const std::string& dir = "",
                std::map<std::string, std::string> extra = {}) {
    auto env = repo.Env();
    env["FAKE_API_KEY"] = "k";
    env["GOPROXY"] = "off";
    env["GOFLAGS"] = "-mod=mod";
    env["GOCACHE"] = GoCache();
    for (auto& [k, v] : extra) env[k] = v;
    if (dir.empty()) return box.Run(args, env);
    // The shell runs the binary in dir: $0 is dir and $@ is the binary plus args. For dir =
    // p()/lib and {"refactor", "breaking"}, this execs Binary() refactor breaking inside lib.
    std::vector<std::string> shell = {"-c", "cd \"$0\" && exec \"$@\"", dir, Binary()};
    shell.insert(shell.end(), args.begin(), args.end());
    return box.RunProgram("/bin/sh", shell, env);
  }

  // The server keeps every request of the test, so counts add up across runs in one test.
  std::vector<fakemodel::RecordedRequest> requests() const { return server.RequestsTo("/chat/completions"); }
  std::string p() const { return box.project(); }

  Sandbox box;
  fakemodel::FakeModelServer server;
  // Members are built in declaration order, so box must be declared before repo, whose options
  // read box.project().
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
  std::map<std::string, std::string> answers;
  // Answers for the requests whose user prompt holds a marker, before answers.
  std::vector<std::tuple<std::string, std::string, std::string>> routed;
};

// --- refactor api --------------------------------------------------------------

constexpr std::string_view kRoutes =
    "package main\n\nimport \"net/http\"\n\ntype router struct{}\n\n"
    "func (router) Get(path string, h http.HandlerFunc) {}\n\n"
    "func register(r router) {\n\tr.Get(\"/users\", listUsers)\n}\n";

TEST_F(Refactor, APITestAndHandlerForARoute) {
  // The project is a module holding a route whose handler, listUsers, is not defined anywhere.
  Sandbox::WriteFile(p() + "/go.mod", "module example.com/m\n\ngo 1.19\n");
  Sandbox::WriteFile(p() + "/main.go", "package main\n\nfunc main() { register(router{}) }\n");
  Sandbox::WriteFile(p() + "/routes.go", std::string(kRoutes));
  answers["You are an API testing expert"] = "```go\nfunc TestListUsers(t *testing.T) {}\n```";
  answers["You are an API handler expert"] = "```go\nfunc listUsers(w http.ResponseWriter, r *http.Request) {}\n```";
  // The test answer comes in a code fence, which the tool strips before writing.
  RunResult r = run({"refactor", "api"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string routes = p() + "/routes.go", tests = p() + "/routes_test.go";
  // The test file is listed before the route file in the output.
  EXPECT_EQ(r.out,
            "🔄 Analyzing API changes...\n\n📍 Found 1 API endpoint(s):\n  GET /users -> listUsers\n\n"
            "📝 Updated 2 file(s):\n  - " +
                tests + "\n  - " + routes + "\n\n✅ API coordination complete\n");
  // The new test file gets a package clause and a testing import around the answered function.
  EXPECT_EQ(Sandbox::ReadFile(tests),
            "package main\n\nimport (\n\t\"testing\"\n)\n\nfunc TestListUsers(t *testing.T) {}\n");
  // The missing handler is appended to the route file after a blank line.
  EXPECT_EQ(Sandbox::ReadFile(routes),
            std::string(kRoutes) + "\n\nfunc listUsers(w http.ResponseWriter, r *http.Request) {}\n");
  auto sent = requests();
  // One request for the test and one for the handler, both sent to the editor agent's model.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& req : sent) EXPECT_EQ(req.BodyJSON()["model"], "editor-model");
  const std::string prompt = sent[0].BodyJSON()["messages"][1]["content"];
  EXPECT_TRUE(prompt.starts_with("Generate or update test for this API endpoint:")) << prompt;
  EXPECT_NE(prompt.find("Method: GET\nPath: /users\nHandler: listUsers\n"), std::string::npos);
  // go vet checks that the written files build together, run outside the tool's env but with the
  // same offline proxy and cache.
  RunResult vet = box.RunProgram("/bin/sh", {"-c", "cd \"$0\" && go vet ./...", p()},
                                 {{"GOPROXY", "off"}, {"GOCACHE", GoCache()}, {"HOME", box.home()}});
  EXPECT_EQ(vet.status, 0) << vet.out << vet.err;

  // A second run appends a second test and asks for no handler.
  answers["You are an API testing expert"] = "func TestListUsersAgain(t *testing.T) {}";
  // listUsers now exists, so only one more request is made, for the test, bringing the total to
  // three.
  r = run({"refactor", "api"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(requests().size(), 3u);
  // An unfenced answer is used as is and appended to the existing test file after two blank lines.
  EXPECT_EQ(Sandbox::ReadFile(tests),
            "package main\n\nimport (\n\t\"testing\"\n)\n\nfunc TestListUsers(t *testing.T) {}\n\n\n"
            "func TestListUsersAgain(t *testing.T) {}\n");
}

TEST_F(Refactor, APIRoutesFoundAndNotFound) {
  // This file has no go.mod, and its one route sits in main.go.
  Sandbox::WriteFile(p() + "/main.go", "package main\n\nfunc f() { r.Get(\"/a\", h.List) }\n");
  RunResult r = run({"refactor", "api"});
  ASSERT_EQ(r.status, 0) << r.err;
  // main.go's route is not reported and no model call is made, unlike the same route in
  // handlers.go below.
  EXPECT_EQ(r.out, "🔄 Analyzing API changes...\n✅ No API changes detected\n");
  EXPECT_TRUE(requests().empty());

  // Of three calls, only r.Get("/a", h.List) counts: lowercase get is not a route, and a function
  // literal names no handler. h.List is reported as List.
  Sandbox::WriteFile(
      p() + "/handlers.go",
      "package main\n\nfunc g() {\n\tr.Get(\"/a\", h.List)\n\tr.get(\"/no\", x)\n\tr.Get(\"/f\", func() {})\n}\n"
      "func List() {}\n");
  answers["You are an API testing expert"] = "func TestA(t *testing.T) {}";
  r = run({"refactor", "api"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("📍 Found 1 API endpoint(s):\n  GET /a -> List\n"), std::string::npos) << r.out;
  EXPECT_EQ(requests().size(), 1u);  // List is defined: no handler asked for

  // A project whose own path names "api" has every Go file analysed.
  Sandbox other;
  // The project path contains an api directory, and the analysed file is main.go, which was not
  // analysed in the first project.
  const std::string dir = other.project() + "/api";
  fs::create_directories(dir);
  fs::create_directories(other.home() + "/.tarnvik");
  // The copied setup makes the second sandbox use this fixture's fake server.
  fs::copy_file(box.home() + "/.tarnvik/setup.yaml", other.home() + "/.tarnvik/setup.yaml");
  Sandbox::WriteFile(dir + "/main.go", "package main\n\nfunc f() { r.POST(\"/p\", create) }\nfunc create() {}\n");
  // Run without the repo env or Go settings, from inside the api directory.
  RunResult o = other.RunProgram("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" refactor api", dir, Binary()},
                                 {{"FAKE_API_KEY", "k"}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("  POST /p -> create\n"), std::string::npos) << o.out;
}

TEST_F(Refactor, APIWithTheServerDownWritesNothing) {
  Sandbox::WriteFile(p() + "/routes.go", std::string(kRoutes));
  // The backend now points away from the fake server, so every model call fails.
  writeSetup("http://127.0.0.1:1");
  RunResult r = run({"refactor", "api"});
  // Every change failed: the errors are listed and the run fails.
  EXPECT_EQ(r.status, 1) << r.err;
  // Both the test and the handler changes are reported as failed.
  EXPECT_NE(r.out.find("\n⚠️  2 error(s) occurred:\n  - failed to update test for GET /users: "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  - failed to add handler listUsers: "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Error: API coordination failed: every change failed\n"), std::string::npos) << r.err;
  // Failed changes leave no files behind and the route file untouched.
  EXPECT_FALSE(fs::exists(p() + "/routes_test.go"));
  EXPECT_EQ(Sandbox::ReadFile(p() + "/routes.go"), std::string(kRoutes));
}

TEST_F(Refactor, APIRouteFileLinkingOutsideIsNotWritten) {
  Sandbox outside;
  const std::string target = outside.project() + "/real_routes.go";
  Sandbox::WriteFile(target, std::string(kRoutes));
  // The project's routes.go is a symlink to a file in another sandbox.
  fs::create_symlink(target, p() + "/routes.go");
  RunResult r = run({"refactor", "api"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A route file that leads out of the project is neither read for the model
  // nor written.
  EXPECT_EQ(Sandbox::ReadFile(target), std::string(kRoutes));
  // With the link skipped, no routes are found at all.
  EXPECT_NE(r.out.find("✅ No API changes detected"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(p() + "/routes_test.go"));
  EXPECT_TRUE(requests().empty());
}

// --- refactor breaking -----------------------------------------------------------

class Breaking : public Refactor {
 protected:
  // The committed tree has main.go calling lib.Get(1). Tests then edit lib without committing, so
  // the change shows in the git diff against the commit.
  void SetUp() override {
    Refactor::SetUp();
    repo.Write("go.mod", "module example.com/m\n\ngo 1.19\n");
    repo.Write("lib/lib.go", "package lib\n\n// Get names an id.\nfunc Get(id int) string { return \"\" }\n");
    repo.Write("main.go", "package main\n\nimport \"example.com/m/lib\"\n\nfunc main() { _ = lib.Get(1) }\n");
    repo.CommitAll("lib");
    // The plan answer is plain text and is echoed under the Migration Plan heading.
    answers["You are a breaking change expert"] = "PLAN";
    answers["You are a code update expert"] =
        "```go\npackage main\n\nimport \"example.com/m/lib\"\n\nfunc main() { _ = lib.Get(1, false) }\n```";
  }
  // Adds a parameter to Get in the working tree, a signature change for its one caller.
  void changeGet() {
    repo.Write("lib/lib.go",
               "package lib\n\n// Get names an id.\nfunc Get(id int, verbose bool) string { return \"\" }\n");
  }
};

TEST_F(Breaking, SignatureChangeRewritesItsConsumer) {
  changeGet();
  RunResult r = run({"refactor", "breaking"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Old and New are the function lines before and after, and Affected counts consumer files.
  EXPECT_EQ(r.out,
            "🔍 Detecting breaking changes...\n\n⚠️  Found 1 breaking change(s):\n\n"
            "1. Function Get signature changed\n   Type: signature_changed\n   Symbol: lib.Get\n"
            "   Old: func Get(id int) string\n   New: func Get(id int, verbose bool) string\n"
            "   Affected: 1 file(s)\n\n📝 Migration Plan:\nPLAN\n\n📝 Updated 1 consumer file(s):\n  - " +
                p() +
                "/main.go\n\n✅ Breaking change coordination complete\n\n"
                "⚠️  Manual review recommended before committing\n");
  // main.go now holds the code from the fenced update answer.
  EXPECT_EQ(Sandbox::ReadFile(p() + "/main.go"),
            "package main\n\nimport \"example.com/m/lib\"\n\nfunc main() { _ = lib.Get(1, false) }\n");
  auto sent = requests();
  // The first request asks for the plan and the second for main.go's update.
  ASSERT_EQ(sent.size(), 2u);
  const std::string plan = sent[0].BodyJSON()["messages"][1]["content"];
  EXPECT_NE(plan.find("1. signature_changed: Function Get signature changed\n   Old: func Get(id int) string\n"
                      "   New: func Get(id int, verbose bool) string\n   Affected files: 1\n"),
            std::string::npos)
      << plan;
  const std::string update = sent[1].BodyJSON()["messages"][1]["content"];
  EXPECT_NE(update.find("Usage at line 5: func main() { _ = lib.Get(1) }\n"), std::string::npos) << update;

  // Run from lib/, the change is found all the same.
  repo.Git({"checkout", "--", "main.go"});
  // Run from lib, the repository root is still where the changes are looked for.
  RunResult sub = run({"refactor", "breaking"}, p() + "/lib");
  ASSERT_EQ(sub.status, 0) << sub.err;
  EXPECT_NE(sub.out.find("   Symbol: lib.Get\n"), std::string::npos) << sub.out;
}

// A consumer of the package function lib.Validate is a file of its package
// calling Validate( or one that imports it calling lib.Validate(: methods
// named Validate, and other packages' functions of that name, are none. An
// answer that is the file as it was is no update; the list is what git shows.
TEST_F(Breaking, ConsumersAreThePackageAndItsImporters) {
  // Validate is committed first, together with its callers and two unrelated files that merely use
  // the name.
  repo.Write("lib/validate.go",
             "package lib\n\n// Validate checks a name.\nfunc Validate(name string) error { return nil }\n");
  repo.Write("lib/load.go", "package lib\n\nfunc load() error { return Validate(\"x\") }\n");
  repo.Write("app/app.go",
             "package app\n\nimport v \"example.com/m/lib\"\n\nfunc Start() error { return v.Validate(\"app\") }\n");
  repo.Write("app/same.go",
             "package app\n\nimport \"example.com/m/lib\"\n\nfunc Same() error { return lib.Validate(\"s\") }\n");
  const std::string unrelated =
      "package modules\n\ntype Config struct{}\n\nfunc (c Config) Validate() error { return nil }\n\n"
      "func check(c Config) error { return c.Validate() }\n";
  repo.Write("modules/config.go", unrelated);
  const std::string otherPackage =
      "package other\n\nfunc Validate(s string) error { return nil }\n\nfunc use() { _ = Validate(\"o\") }\n";
  repo.Write("other/other.go", otherPackage);
  repo.CommitAll("validate");
  // The uncommitted signature change is what the run detects.
  repo.Write(
      "lib/validate.go",
      "package lib\n\n// Validate checks a name.\nfunc Validate(name string, strict bool) error { return nil }\n");
  // The user prompt of each update request holds its file, so a marker from each file routes its
  // answer.
  routed.emplace_back("You are a code update expert", "func load()",
                      "```go\npackage lib\n\nfunc load() error { return Validate(\"x\", false) }\n```");
  routed.emplace_back("You are a code update expert", "func Start()",
                      "```go\npackage app\n\nimport v \"example.com/m/lib\"\n\n"
                      "func Start() error { return v.Validate(\"app\", false) }\n```");
  // The file as it was: no update.
  routed.emplace_back(
      "You are a code update expert", "func Same()",
      "```go\npackage app\n\nimport \"example.com/m/lib\"\n\nfunc Same() error { return lib.Validate(\"s\") }\n```");
  RunResult r = run({"refactor", "breaking"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("   Symbol: lib.Validate\n"), std::string::npos) << r.out;
  // The three consumers are load.go in lib, and app.go and same.go in app.
  EXPECT_NE(r.out.find("   Affected: 3 file(s)\n"), std::string::npos) << r.out;
  const auto sent = requests();
  // The plan request plus one update request per consumer.
  ASSERT_EQ(sent.size(), 4u) << r.out;  // the plan and the three consumers
  for (const auto& req : sent) {
    const std::string prompt = req.BodyJSON()["messages"][1]["content"];
    // Neither the Config method nor the other package's Validate reaches any prompt.
    EXPECT_EQ(prompt.find("type Config struct"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("package other"), std::string::npos) << prompt;
  }
  // same.go's answer equals its file, so only two files count as updated.
  EXPECT_NE(r.out.find("📝 Updated 2 consumer file(s):\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("/app/same.go"), std::string::npos) << r.out;
  // git status --porcelain prints one line per changed path, so counting newlines counts changed
  // files.
  RunResult st = box.RunProgram("/usr/bin/env", {"git", "status", "--porcelain"});
  size_t changed = 0;
  for (char c : st.out) changed += c == '\n';
  EXPECT_EQ(changed, 3u) << st.out;  // the changed definition and the two consumers
  // Files with a Validate of their own are left unchanged.
  EXPECT_EQ(Sandbox::ReadFile(p() + "/modules/config.go"), unrelated);
  EXPECT_EQ(Sandbox::ReadFile(p() + "/other/other.go"), otherPackage);
}

TEST_F(Breaking, FailuresAreReported) {
  changeGet();
  // A fence with nothing inside counts as an empty answer.
  answers["You are a code update expert"] = "```go\n```";
  RunResult r = run({"refactor", "breaking"});
  // The plan step succeeded, and the single update failed, so the run ends with status 1.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\n⚠️  1 error(s) occurred:\n  - failed to update " + p() +
                       "/main.go: empty answer from the model\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.err.starts_with("Error: breaking change coordination completed with errors\n")) << r.err;

  // Without a plan answer the server returns 500 to the plan request, so the run stops before any
  // consumer is rewritten.
  answers.erase("You are a breaking change expert");
  // main.go is read after the first run so the check does not depend on what that run left.
  const std::string before = Sandbox::ReadFile(p() + "/main.go");
  r = run({"refactor", "breaking"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: coordination failed: failed to generate migration plan: ")) << r.err;
  EXPECT_EQ(Sandbox::ReadFile(p() + "/main.go"), before);

  // PATH holds only a missing directory and the binary's own directory.
  r = run({"refactor", "breaking"}, "", {{"PATH", "/nonexistent-bin:" + fs::path(Binary()).parent_path().string()}});
  EXPECT_EQ(r.status, 1);
  // Without git on the path the diff fails first; with git but no grep, the search.
  EXPECT_TRUE(r.err.starts_with("Error: coordination failed: ")) << r.err;
}

TEST_F(Breaking, GrepMissingEndsTheRunBeforeAnyRewrite) {
  changeGet();
  const std::string bin = box.home() + "/bin";
  fs::create_directories(bin);
  // command -v prints the path with a trailing newline, which substr drops.
  const std::string git = box.RunProgram("/bin/sh", {"-c", "command -v git"}).out;
  fs::create_symlink(git.substr(0, git.size() - 1), bin + "/git");
  // PATH now finds git but not grep.
  RunResult r = run({"refactor", "breaking"}, "", {{"PATH", bin}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: coordination failed: failed to find consumers of Get: exec: \"grep\""))
      << r.err;
  // The consumer search comes before the plan request, so no model call is made.
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(Sandbox::ReadFile(p() + "/main.go"),
            "package main\n\nimport \"example.com/m/lib\"\n\nfunc main() { _ = lib.Get(1) }\n");
}

TEST_F(Breaking, WhatIsNoBreakingChange) {
  // Each case names an edit to the committed tree that must not be reported.
  struct Case {
    std::string name, file, content;
  };
  const std::vector<Case> cases = {
      {"clean tree", "", ""},
      {"new exported function", "lib/lib.go",
       "package lib\n\n// Get names an id.\nfunc Get(id int) string { return \"\" }\n\nfunc More() {}\n"},
      {"renamed result", "lib/lib.go",
       "package lib\n\n// Get names an id.\nfunc Get(id int) (name string) { return \"\" }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restoring the tree before each case keeps one case's edit out of the next.
    repo.Git({"checkout", "--", "."});
    if (!c.file.empty()) repo.Write(c.file, c.content);
    RunResult r = run({"refactor", "breaking"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "🔍 Detecting breaking changes...\n✅ No breaking changes detected\n");
  }
  // None of the cases asked the model for anything.
  EXPECT_TRUE(requests().empty());

  repo.Git({"checkout", "--", "."});
  // Get is removed, leaving an empty package.
  repo.Write("lib/lib.go", "package lib\n");
  RunResult r = run({"refactor", "breaking"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1. Function Get was removed\n   Type: function_removed\n   Symbol: lib.Get\n"
                       "   Old: func Get(id int) string\n   Affected: 1 file(s)\n"),
            std::string::npos)
      << r.out;
  // A removed function has no new signature to show.
  EXPECT_EQ(r.out.find("   New:"), std::string::npos);
}

}  // namespace
}  // namespace tarnvik::e2e

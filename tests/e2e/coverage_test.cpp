// `tarnvik coverage` on real Go modules (an offline go with a build cache of
// the test's own), with the report written by the fake model server.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using fakemodel::ChatText;

// Fixture: a Sandbox and a fake model server per test, with a setup.yaml in the sandbox home that
// makes that server the default backend.
class Coverage : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(box.home() + "/.tarnvik");
    // The backend named fake has type openai at the server's base URL; the query agent's model is
    // query-model, which the request checks look for.
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() +
                           "\n        default_model: some-model\n"
                           "        agent_models:\n            query: query-model\n");
  }

  // Writes text to a path relative to the project, creating its parent directories first.
  void write(const std::string& rel, const std::string& text) const {
    const fs::path p = fs::path(box.project()) / rel;
    fs::create_directories(p.parent_path());
    Sandbox::WriteFile(p.string(), text);
  }

  // A module "m" with Easy tested and Hard untested in a.go.
  void halfCoveredModule() const {
    write("go.mod", "module m\n\ngo 1.19\n");
    // Easy's one statement is covered and Hard's three (the if and both returns) are not, so the
    // total is 1 of 4 statements, 25.0%.
    write("a.go",
          "package m\n\nfunc Easy() int { return 1 }\n\nfunc Hard(x int) int {\n\tif x > 0 {\n\t\treturn x\n\t}\n"
          "\treturn -x\n}\n");
    write("a_test.go",
          "package m\n\nimport \"testing\"\n\nfunc TestEasy(t *testing.T) {\n\tif Easy() != 1 {\n\t\tt.Fatal(\"bad\")\n"
          "\t}\n}\n");
  }

  // Runs the binary with go kept offline: the test's own build cache, a GOPATH in the sandbox
  // home, no module proxy, the local toolchain only, and TMPDIR in the sandbox.
  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env = {
        {"FAKE_API_KEY", "k"}, {"GOCACHE", GoCache()},  {"GOPATH", box.home() + "/gopath"},
        {"GOPROXY", "off"},    {"GOFLAGS", "-mod=mod"}, {"GOTOOLCHAIN", "local"},
        {"TMPDIR", tmpDir()}};
    // Keys in extra replace the base values, as PATH does when a test puts a script named go
    // first.
    for (auto& [k, v] : extra) env[k] = v;
    return box.Run(args, env);
  }

  // The temporary directory of the runs, where the profile goes.
  std::string tmpDir() const {
    // Created on each call so it exists before a run; tests check it is left empty.
    fs::create_directories(box.home() + "/tmp");
    return box.home() + "/tmp";
  }

  Sandbox box;
  fakemodel::FakeModelServer server;
};

// A test run that hangs ends at the tool limit, named with it, and what it
// started goes with it.
TEST_F(Coverage, AHangingTestRunEndsAtTheLimit) {
  halfCoveredModule();
  const std::string bin = box.home() + "/fakebin";
  fs::create_directories(bin);
  // A go that starts sleep 600 in the background, writes its pid beside itself as go.child, and
  // waits on it, so the run never finishes on its own.
  Sandbox::WriteFile(bin + "/go", "#!/bin/sh\nsleep 600 &\necho $! > \"$0.child\"\nwait\n");
  fs::permissions(bin + "/go", fs::perms::owner_all);
  // The 2 s limit comes from TARNVIK_TOOL_TIMEOUT_SECONDS and is named in the error.
  RunResult r = run({"coverage"}, {{"PATH", bin + ":" + std::getenv("PATH")}, {"TARNVIK_TOOL_TIMEOUT_SECONDS", "2"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err),
            "Error: coverage analysis failed: failed to run coverage: go test did not finish within 2s "
            "(TARNVIK_TOOL_TIMEOUT_SECONDS sets the limit)");
  const pid_t child = std::stoi(Sandbox::ReadFile(bin + "/go.child"));
  // The background sleep must end within 10 s, so the timeout ends what go started and not only
  // go; no request was made.
  EXPECT_TRUE(Eventually([&] { return StateOf(child).ended; }, std::chrono::seconds(10)));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(Coverage, FullyCoveredNeedsNoRequestAndLeavesTheUsersProfile) {
  write("go.mod", "module example.com/full\n\ngo 1.19\n");
  write("lib.go", "package full\n\nfunc One() int { return 1 }\n");
  write("lib_test.go",
        "package full\n\nimport \"testing\"\n\nfunc TestOne(t *testing.T) {\n\tif One() != 1 {\n"
        "\t\tt.Fatal(\"bad\")\n\t}\n}\n");
  // The project holds the user's own coverage.out, which the command must leave alone like every
  // other file.
  write("coverage.out", "the user's own profile\n");
  const auto before = Sandbox::Tree(box.project());
  RunResult r = run({"coverage"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "📊 Analyzing coverage for: ./...\n\n"
            "✅ Excellent coverage: 100.0%\n\nAll functions meet the coverage threshold.\n"
            "\n📈 Total Coverage: 100.0%\n");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/coverage.out"), "the user's own profile\n");
  EXPECT_EQ(Sandbox::Tree(box.project()), before);
  // An empty TMPDIR means the profile written there was removed.
  EXPECT_TRUE(Sandbox::Tree(tmpDir()).empty());

  // With the user's file gone and ./... given explicitly, no coverage.out appears in the project
  // either.
  fs::remove(box.project() + "/coverage.out");
  r = run({"coverage", "./..."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(box.project() + "/coverage.out"));
}

TEST_F(Coverage, GapsGoToTheModelWithHintsFromTheSource) {
  halfCoveredModule();
  // The reply is printed without its surrounding whitespace.
  server.Enqueue("/chat/completions", ChatText("  Test Hard next.\n"));
  RunResult r = run({"coverage"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "📊 Analyzing coverage for: ./...\n\nTest Hard next.\n"
            "\n📈 Total Coverage: 25.0%\n⚠️  1 function(s) need attention\n");
  auto requests = server.RequestsTo("/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  const auto body = requests[0].BodyJSON();
  EXPECT_EQ(body["model"], "query-model");
  EXPECT_EQ(body["messages"][0]["content"], "You are a test coverage expert that provides actionable recommendations.");
  // The second message is the prompt; the first is the fixed system text.
  const std::string prompt = body["messages"][1]["content"];
  // The cover tool names the file by import path; the hint still comes from a.go.
  EXPECT_NE(prompt.find("Total Coverage: 25.0%\nFunctions with low coverage (1):\n"
                        "- m/a.go:5 Hard (0.0% coverage) - Add basic test coverage\n"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("Keep it under 10 lines."), std::string::npos);
}

TEST_F(Coverage, AFailedRequestGivesTheFixedFormReport) {
  halfCoveredModule();
  // A 400 from the server makes the command fall back to the fixed-form report and still exit 0;
  // there the file is named a.go rather than by import path.
  server.Enqueue("/chat/completions", fakemodel::APIError("model is down", "", 400));
  // --model replaces the query agent's model in the request.
  RunResult r = run({"coverage", "--model", "flag-model"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "📊 Analyzing coverage for: ./...\n\n"
            "Coverage Report\nTotal Coverage: 25.0%\n\n⚠️  1 function(s) below 70% coverage:\n\n"
            "- a.go:5 Hard (0.0%)\n  → Add basic test coverage\n\n"
            "\n📈 Total Coverage: 25.0%\n⚠️  1 function(s) need attention\n");
  auto requests = server.RequestsTo("/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].BodyJSON()["model"], "flag-model");
}

TEST_F(Coverage, FailingTestsAndPatterns) {
  halfCoveredModule();
  // A failing test makes the command exit 1 after printing only its heading; the error carries go
  // test's output, including "broken".
  write("a_test.go", "package m\n\nimport \"testing\"\n\nfunc TestEasy(t *testing.T) { t.Fatal(\"broken\") }\n");
  RunResult r = run({"coverage"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "📊 Analyzing coverage for: ./...\n\n");
  EXPECT_NE(r.err.find("Error: coverage analysis failed: failed to run coverage: go test failed: exit status 1\n"
                       "Output: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("broken"), std::string::npos) << r.err;

  // An absolute pattern is used as it stands.
  write("sub/b.go", "package sub\n\nfunc B() int { return 2 }\n");
  // TestB calls B, so package sub is fully covered.
  write("sub/b_test.go", "package sub\n\nimport \"testing\"\n\nfunc TestB(t *testing.T) { _ = B() }\n");
  r = run({"coverage", box.project() + "/sub"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("📊 Analyzing coverage for: " + box.project() + "/sub\n\n✅ Excellent coverage: 100.0%"),
            std::string::npos)
      << r.out;

  // Outside any module go test fails, and so does the command.
  fs::remove(box.project() + "/go.mod");
  // Without go.mod go test fails for ./sub and the command fails with it; no run in this test sent
  // a request.
  r = run({"coverage", "./sub"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("coverage analysis failed: failed to run coverage: go test failed: "), std::string::npos)
      << r.err;
  EXPECT_TRUE(server.Requests().empty());
}

// Figures a cover summary cannot hold, and a summary without a single
// function, are no coverage that passes: the command fails, asking nothing.
TEST_F(Coverage, ImpossibleFiguresAndNoFunctionsFail) {
  struct Case {
    std::string name;
    std::string coverOutput;  // printed by a stand-in go; empty: the real go
    std::string want;         // the error line
  };
  // The first summary has a figure above 100, the second a total but no function line; the third
  // case runs the real go on a package with only a variable.
  const std::vector<Case> cases = {
      {"figure beyond 100",
       "m/a.go:3:\tEasy\t99999999999999999999999999%\ntotal:\t(statements)\t99999999999999999999999999%\n",
       "Error: coverage analysis failed: failed to run coverage: invalid coverage figure 99999999999999999999999999% "
       "for Easy"},
      {"no function line", "total:\t(statements)\t0.0%\n",
       "Error: coverage analysis failed: failed to run coverage: no coverage data"},
      {"a real package without functions", "",
       "Error: coverage analysis failed: failed to run coverage: no coverage data"},
  };
  write("go.mod", "module m\n\ngo 1.19\n");
  // a.go declares no function, only a variable, so its summary has no function line.
  write("a.go", "package m\n\nvar Answer = 42\n");
  write("a_test.go", "package m\n\nimport \"testing\"\n\nfunc TestAnswer(t *testing.T) { _ = Answer }\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env;
    if (!c.coverOutput.empty()) {
      const std::string bin = box.home() + "/fakego";
      Sandbox::WriteFile(bin + "/cover.txt", c.coverOutput);
      // The script prints cover.txt when called as go tool and exits 0 otherwise, so go test
      // passes and the summary is the case's text.
      Sandbox::WriteFile(bin + "/go",
                         "#!/bin/sh\nif [ \"$1\" = tool ]; then cat '" + bin + "/cover.txt'; fi\nexit 0\n");
      fs::permissions(bin + "/go", fs::perms::owner_all);
      env["PATH"] = bin + ":" + std::getenv("PATH");
    }
    RunResult r = run({"coverage"}, env);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "📊 Analyzing coverage for: ./...\n\n");
    // Only the first line of stderr is compared.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.want);
  }
  EXPECT_TRUE(server.Requests().empty());
}

// A go that prints its failure and exits, leaving a process that holds its
// output open: the command reports the failure once go itself has ended,
// instead of waiting for the leftover, and the leftover is ended. The outer
// time limit only turns a hang into a failure the test can see.
TEST_F(Coverage, ALeftoverOfTheToolDoesNotHoldTheRun) {
  halfCoveredModule();
  const std::string bin = box.home() + "/fakego";
  const std::string pid_file = box.home() + "/leftover.pid";
  // The script prints a failing test, starts sleep 300 from a subshell so the sleep's parent has
  // already exited, writes its pid to leftover.pid, and exits 1 while the sleep still has the
  // script's output open.
  Sandbox::WriteFile(bin + "/go",
                     "#!/bin/sh\necho '--- FAIL: TestX'\n( sleep 300 & echo $! > '" + pid_file + "' )\nexit 1\n");
  fs::permissions(bin + "/go", fs::perms::owner_all);
  // The script ignores go's settings, so only the key, TMPDIR and PATH are set.
  std::map<std::string, std::string> env = {
      {"FAKE_API_KEY", "k"}, {"TMPDIR", tmpDir()}, {"PATH", bin + ":" + std::getenv("PATH")}};
  // The script never looks at ./pkg.
  RunResult r = box.RunProgram("/usr/bin/timeout", {"120", Binary(), "coverage", "./pkg"}, env);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("go test failed: exit status 1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--- FAIL: TestX"), std::string::npos) << r.err;
  const pid_t leftover = static_cast<pid_t>(std::atol(Sandbox::ReadFile(pid_file).c_str()));
  ASSERT_GT(leftover, 0);
  EXPECT_TRUE(Eventually([&] { return StateOf(leftover).ended; }));
  // A leftover still alive after the check is killed so it does not outlive the test.
  if (!StateOf(leftover).ended) ::kill(leftover, SIGKILL);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(Coverage, ProviderErrorsComeFirst) {
  // A default backend that setup.yaml does not define fails the command with nothing on stdout.
  Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml", "defaults:\n    backend: nosuch\n");
  RunResult r = run({"coverage"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: backend nosuch not configured\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // Two patterns exceed the one argument coverage accepts.
  r = run({"coverage", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("accepts at most 1 arg(s), received 2"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tarnvik::e2e

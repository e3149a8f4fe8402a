// The mode commands (chat, run, plan, research, review, tdd, feature) with
// piped input, against the fake model server.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using fakemodel::ChatText;
using fakemodel::ChatToolCalls;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Modes : public ::testing::Test {
 protected:
  void SetUp() override { configure(""); }

  // The one backend is the fake server; extra is put under defaults.
  void configure(const std::string& extraDefaults) {
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\n" + extraDefaults +
                           "backend:\n    fake:\n        type: openai\n        base_url: " + server.BaseURL() +
                           "\n        default_model: dm\n        models:\n            fast: mapped-fast\n");
  }

  RunResult run(const std::vector<std::string>& args, std::string_view input = "") {
    return box.Run(args, {{"FAKE_API_KEY", "k"}, {"TARNVIK_GRAPH", "false"}}, input);
  }

  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.RequestsTo("/chat/completions")) out.push_back(r.BodyJSON());
    return out;
  }

  static std::string lastUserText(const nlohmann::json& body) {
    std::string text;
    for (const auto& m : body["messages"])
      if (m["role"] == "user") text = m["content"].get<std::string>();
    return text;
  }

  // The task REPL's prompt in the project directory.
  std::string prompt() const {
    return box.project() + ":" + Binary().substr(0, Binary().size() - std::string("/tarnvik").size()) + "$ ";
  }

  Sandbox box;
  fakemodel::FakeModelServer server;
};

TEST_F(Modes, PipedChatAnswersOnceAndSendsOnlyTheFirstArgument) {
  server.Enqueue("/chat/completions", ChatText("A1"));
  RunResult r = run({"chat"}, "hello");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "A1\n\n\n");
  server.Enqueue("/chat/completions", ChatText("A2"));
  r = run({"chat", "first", "second"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "A2\n\n\n");
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(lastUserText(sent[0]), "hello");
  EXPECT_EQ(lastUserText(sent[1]), "first");
  // Piped, nothing is written: no history file, no saved conversation.
  EXPECT_FALSE(fs::exists(box.home() + "/.tarnvik_history"));
  EXPECT_TRUE(Sandbox::Tree(box.project()).empty());
}

// A reply that would write the clipboard (OSC 52), clear the screen, move
// the cursor back and send a C1 CSI reaches the output as visible text.
constexpr std::string_view kEscapeReply = "\x1b]52;c;SGVsbG8=\x07\x1b[2J\r\x7f\xc2\x9b";
constexpr std::string_view kEscapeShown = "^[]52;c;SGVsbG8=^G^[[2J^M^?<U+009B>";

TEST_F(Modes, ControlCharactersOfARepliesAreShownAsText) {
  struct Case {
    std::vector<std::string> args;
    std::string_view input;
  };
  for (const Case& c :
       {Case{{"run", "hi"}, ""}, Case{{"run", "--once", "hi"}, ""}, Case{{"chat", "hi"}, ""}, Case{{"chat"}, "hi"},
        Case{{"do", "--dry-run", "hi"}, ""}, Case{{"review"}, ""}, Case{{"tdd", "x"}, ""}}) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    server.Enqueue("/chat/completions", ChatText(std::string(kEscapeReply)));
    RunResult r = run(c.args, c.input);
    EXPECT_THAT(r.out, HasSubstr(std::string(kEscapeShown))) << r.out << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
  }
}

TEST_F(Modes, TaskREPLScript) {
  std::string script =
      "/history\necho hi\n/history\nfalse\n/output 2\n/output\n/output 9\n/env FOO=bar\necho $FOO\n/cd missing\n"
      "cat\necho $12\n";
  // Entry i runs "echo ci"; "$12" before entry 12 exists stays for the shell.
  for (int i = 6; i <= 24; ++i) script += "echo c" + std::to_string(i) + "\n";
  script += "echo $12 $30\n/output 3\n/history\nprintf last";
  RunResult r = run({"run", "--raw"}, script);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string p = prompt();
  EXPECT_THAT(r.out, StartsWith("Tarnvik Run REPL - Type /help for commands\n\n" + p + "No commands executed yet.\n" +
                                p + "hi\n" + p + "Command history (1/20):\n  [1] echo hi\n" + p + "(exit code: 1)\n" +
                                p + "Command [2] failed (exit 1):\nCommand: false\nError: exit status 1\n" + p +
                                "Usage: /output <command-id>\nRecent commands:\n  [1] echo hi\n  [2] false (failed)\n" +
                                p + "Command not found: 9\n" + p + "Set FOO=bar\n" + p + "bar\n" + p +
                                "Failed to change directory: chdir missing: no such file or directory\n" + p + p +
                                "2\n" + p + "c6\n"));
  EXPECT_THAT(r.out, HasSubstr(p + "echo c12 0\n" + p + "Command not found: 3\n" + p +
                               "Command history (20/20):\n  [6] echo c6\n"));
  EXPECT_THAT(r.out, HasSubstr("  [25] echo echo c12 $30\n" + p + "last" + p + "\nGoodbye!\n"));
  EXPECT_TRUE(r.out.ends_with(p + "last" + p + "\nGoodbye!\n")) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Sandbox::Tree(box.project()).empty());
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(Modes, TaskREPLOnADirectoryEnds) {
  RunResult r = box.RunProgram("/bin/sh", {"-c", "exec \"$0\" run --raw < /", Binary()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Error reading input: read /dev/stdin: is a directory\n"
            "Error reading input: read /dev/stdin: is a directory\n"
            "Error reading input: read /dev/stdin: is a directory\n");
  EXPECT_THAT(r.out, EndsWith("\nGoodbye!\n"));
}

TEST_F(Modes, RunRawOnceAndAssisted) {
  RunResult r = run({"run", "--raw", "false"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "(exit code: 1)\n");
  r = run({"run", "--raw", "echo", "a", "b"});
  EXPECT_EQ(r.out, "a b\n");

  r = run({"run", "--once"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: no task provided\n"));

  Sandbox::WriteFile(box.project() + "/notes.txt", "x\n");
  server.Enqueue("/chat/completions", ChatToolCalls({{"c1", "list_files", {{"path", "."}}}}));
  server.Enqueue("/chat/completions", ChatText("There is notes.txt."));
  r = run({"run", "list", "the", "files"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "There is notes.txt.\n");
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(lastUserText(sent[0]), HasSubstr("list the files"));
  const nlohmann::json tool = sent[1]["messages"].back();
  EXPECT_EQ(tool["role"], "tool");
  EXPECT_THAT(tool["content"].get<std::string>(), HasSubstr("notes.txt"));

  // Piped text is the task.
  server.Enqueue("/chat/completions", ChatText("done"));
  r = run({"run"}, "say  done\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "done\n");
  EXPECT_THAT(lastUserText(bodies().back()), HasSubstr("say done"));
}

// The model's shell keeps the head and tail of a flood (50 MB of one line):
// the next request carries them with the count of what was left out.
TEST_F(Modes, AFloodingModelCommandReachesTheModelCut) {
  server.Enqueue(
      "/chat/completions",
      ChatToolCalls(
          {{"c1", "run_command", {{"command", "head -c 50000000 /dev/zero | tr '\\0' x; echo; echo flood-end"}}}}));
  server.Enqueue("/chat/completions", ChatText("done"));
  RunResult r = run({"run", "flood"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  const std::string shown = sent[1]["messages"].back()["content"].get<std::string>();
  EXPECT_LE(shown.size(), (1u << 20) + 100);
  EXPECT_TRUE(shown.starts_with("xxxx"));
  EXPECT_THAT(shown, HasSubstr("x\n... [" + std::to_string(50000000 + 11 - (1 << 20)) + " bytes left out] ...\nxxx"));
  EXPECT_TRUE(shown.ends_with("xxx\nflood-end\n"));
}

// Standard output is a pipe nobody reads, so the first write to it ends the
// program by SIGPIPE: the document was saved before it was shown.
TEST_F(Modes, PlanAndResearchAreSavedBeforeTheyAreShown) {
  server.Handle("/chat/completions",
                [](const fakemodel::RecordedRequest&) { return ChatText("# Plan\n\n1. Do it\n"); });
  struct Case {
    std::string mode, dir;
  };
  for (const Case& c : {Case{"plan", "plans"}, Case{"research", "research"}}) {
    SCOPED_TRACE(c.mode);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // The test process ignores SIGPIPE, and children inherit that.
    RunResult r = box.RunProgram("/usr/bin/env",
                                 {"--default-signal=PIPE", "/bin/sh", "-c",
                                  "exec \"$0\" " + c.mode + " add a cache >&" + std::to_string(fds[1]), Binary()},
                                 {{"FAKE_API_KEY", "k"}, {"TARNVIK_GRAPH", "false"}});
    ::close(fds[1]);
    EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
    const std::vector<std::string> saved = Sandbox::Tree(box.home() + "/.tarnvik/" + c.dir);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_THAT(Sandbox::ReadFile(box.home() + "/.tarnvik/" + c.dir + "/" + saved[0]), HasSubstr("Do it"));
  }
}

// Two runs of one task (in one second, or four at once) keep a file each:
// the name is taken by the write, never replaced, and each run names the
// file it wrote.
TEST_F(Modes, PlanAndResearchRunsAtOnceKeepAFileEach) {
  int n = 0;
  std::mutex mu;
  server.Handle("/chat/completions", [&](const fakemodel::RecordedRequest&) {
    std::lock_guard lock(mu);
    return ChatText("# Plan\n\n" + std::to_string(++n) + ". Do it\n");
  });
  for (const std::string mode : {"plan", "research"}) {
    SCOPED_TRACE(mode);
    const std::string dir = box.home() + "/.tarnvik/" + (mode == "plan" ? "plans" : "research");
    std::vector<Running> runs;
    for (int i = 0; i < 4; ++i)
      runs.push_back(box.Start({mode, "add", "a", "cache"}, {{"FAKE_API_KEY", "k"}, {"TARNVIK_GRAPH", "false"}}));
    std::set<std::string> said;
    for (Running& run : runs) {
      RunResult r = run.Wait();
      EXPECT_EQ(r.status, 0) << r.err;
      const std::string marker = mode == "plan" ? "✓ Plan saved to: " : "✓ Research saved to: ";
      const size_t at = r.err.find(marker);
      ASSERT_NE(at, std::string::npos) << r.err;
      said.insert(r.err.substr(at + marker.size(), r.err.find('\n', at) - at - marker.size()));
    }
    const std::vector<std::string> saved = Sandbox::Tree(dir);
    EXPECT_EQ(saved.size(), 4u);
    std::set<std::string> paths;
    std::set<std::string> texts;
    for (const std::string& name : saved) {
      paths.insert(dir + "/" + name);
      texts.insert(Sandbox::ReadFile(dir + "/" + name));
    }
    EXPECT_EQ(said, paths);
    EXPECT_EQ(texts.size(), 4u);
  }
}

// A task that names an address with a password gives the plan file the
// address's host alone: the password is in no path printed or kept.
TEST_F(Modes, APlanNamedAfterAnAddressKeepsOnlyItsHost) {
  server.Handle("/chat/completions",
                [](const fakemodel::RecordedRequest&) { return ChatText("# Plan\n\n1. Do it\n"); });
  RunResult r = run({"plan", "read", "http://u:pagePW@127.0.0.1:18080/page.html?token=tok9"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> plans = Sandbox::Tree(box.home() + "/.tarnvik/plans");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_THAT(plans[0], EndsWith("_read-127001.md"));
  EXPECT_THAT(r.err, HasSubstr("_read-127001.md\n"));
  for (const std::string secret : {"pagepw", "pagePW", "tok9"}) {
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("plans/" + secret))) << secret;
    EXPECT_THAT(plans[0], Not(HasSubstr(secret)));
  }
}

TEST_F(Modes, OneShotModes) {
  server.Handle("/chat/completions",
                [](const fakemodel::RecordedRequest&) { return ChatText("# Plan\n\n1. Do it\n"); });
  RunResult r = run({"plan", "add", "a", "cache"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "# Plan\n\n1. Do it\n\n");
  std::vector<std::string> plans = Sandbox::Tree(box.home() + "/.tarnvik/plans");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_THAT(plans[0], EndsWith("_add-a-cache.md"));
  EXPECT_EQ(Sandbox::ReadFile(box.home() + "/.tarnvik/plans/" + plans[0]), "# Plan\n\n1. Do it\n");

  r = run({"research", "how", "it", "works"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("# Research: how it works\n\n## Summary\n\n# Plan\n\n1. Do it\n"));
  std::vector<std::string> notes = Sandbox::Tree(box.home() + "/.tarnvik/research");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_THAT(notes[0], EndsWith("_how-it-works.md"));

  Sandbox::WriteFile(box.project() + "/main.go", "package main\n");
  r = run({"review", "-f", "security", "main.go"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out,
              StartsWith("Reviewing: main.go\nFocus: security\n\n\n" + std::string(80, '=') + "\nCODE REVIEW\n"));
  r = run({"review", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: target not found: "));

  r = run({"tdd", "parse dates"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "# Plan\n\n1. Do it\n");
  EXPECT_THAT(lastUserText(bodies().back()), HasSubstr("parse dates"));
  EXPECT_EQ(bodies().back()["model"], "dm");
  EXPECT_EQ(Sandbox::Tree(box.project()), std::vector<std::string>{"main.go"});
}

TEST_F(Modes, FeatureDetectsTheLanguage) {
  Sandbox::WriteFile(box.project() + "/mix.exs",
                     "defmodule Shop.MixProject do\n  def project do\n    [app: :shop]\n  end\nend\n");
  Sandbox::WriteFile(box.project() + "/go.mod", "module x\n");
  server.Enqueue("/chat/completions",
                 ChatText("```tests\n# path: test/shop/cost_test.exs\nTESTS\n```\n```impl\n# path: lib/shop/cost.ex\n"
                          "IMPL\n```\n"));
  RunResult r = run({"feature", "ignored argument"}, "Shipping cost per order\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Detected language: elixir\n"));
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/test/shop/cost_test.exs"), "TESTS\n");
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/lib/shop/cost.ex"), "IMPL\n");
  EXPECT_THAT(lastUserText(bodies().back()), HasSubstr("Shipping cost per order"));
  EXPECT_THAT(lastUserText(bodies().back()), Not(HasSubstr("ignored argument")));

  // Elsewhere, test-driven development on the argument.
  fs::remove(box.project() + "/mix.exs");
  server.Enqueue("/chat/completions", ChatText("tests then code"));
  r = run({"feature", "export users", "second"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Detected language: go\ntests then code\n");
  EXPECT_THAT(lastUserText(bodies().back()), HasSubstr("export users"));
  EXPECT_THAT(lastUserText(bodies().back()), Not(HasSubstr("second")));
}

TEST_F(Modes, DetectLanguageTable) {
  struct Case {
    std::vector<std::string> files, dirs;
    std::string want;
  };
  for (const Case& c :
       {Case{{"mix.exs", "go.mod"}, {}, "elixir"}, Case{{"Cargo.toml"}, {}, "rust"}, Case{{}, {"Gemfile"}, "ruby"},
        Case{{"requirements.txt", "package.json"}, {}, "typescript"}, Case{{"README.md"}, {}, "unknown"}}) {
    SCOPED_TRACE(c.want);
    Sandbox sandbox;
    for (const auto& f : c.files) Sandbox::WriteFile(sandbox.project() + "/" + f, "");
    for (const auto& d : c.dirs) fs::create_directories(sandbox.project() + "/" + d);
    // No setup: the language is printed before the factory fails.
    RunResult r = sandbox.Run({"feature", "x"});
    EXPECT_THAT(r.out, StartsWith("Detected language: " + c.want + "\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: failed to load setup: "));
  }
}

TEST_F(Modes, FactoryPicksTheModel) {
  struct Case {
    std::string model, want;
    bool compound;
  };
  for (const Case& c :
       {Case{"fast", "mapped-fast", false}, Case{"plain-model", "plain-model", false}, Case{"", "dm", false},
        Case{"compound-beta", "dm", true}, Case{"my-compound", "dm", true}, Case{"x-compound-y", "dm", true}}) {
    SCOPED_TRACE(c.model);
    configure(c.model.empty() ? "" : "    model: " + c.model + "\n");
    const size_t before = bodies().size();
    if (c.compound) {
      // The orchestrator's executor runs on default_model and hands the
      // search to the compound model.
      server.Enqueue("/chat/completions", ChatToolCalls({{"w1", "web_search", {{"query", "dates"}}}}));
      server.Enqueue("/chat/completions", ChatText("found"));
      server.Enqueue("/chat/completions", ChatText("final"));
    } else {
      server.Enqueue("/chat/completions", ChatText("final"));
    }
    RunResult r = run({"tdd", "parse dates"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "final\n");
    const auto sent = bodies();
    ASSERT_EQ(sent.size() - before, c.compound ? 3u : 1u);
    EXPECT_EQ(sent[before]["model"], c.want);
    if (c.compound) {
      EXPECT_TRUE(sent[before + 1].contains("compound_custom")) << sent[before + 1].dump();
      EXPECT_FALSE(sent[before].contains("compound_custom"));
    } else {
      EXPECT_FALSE(sent[before].contains("compound_custom"));
    }
  }
}

}  // namespace
}  // namespace tarnvik::e2e

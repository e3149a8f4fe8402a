// The chat and task REPLs at a terminal, driven through tmux as a person
// types, against the fake model server.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A sandbox whose one backend is the fake server, answering A1, A2, ... to
// any request, whichever agent the classifier picks.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Handle("/chat/completions", [this](const fakemodel::RecordedRequest&) {
      return fakemodel::ChatText("A" + std::to_string(++answered));
    });
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() + "\n        default_model: m1\n");
  }

  // The user text of every chat request, in order.
  std::vector<std::string> userTexts() const {
    std::vector<std::string> out;
    for (const auto& r : server.RequestsTo("/chat/completions")) {
      const nlohmann::json body = r.BodyJSON();
      std::string text;
      for (const auto& m : body["messages"])
        if (m["role"] == "user") text = m["content"].get<std::string>();
      out.push_back(text);
    }
    return out;
  }

  std::unique_ptr<Tmux> start(const std::vector<std::string>& args) { return std::make_unique<Tmux>(box, args, env); }

  Sandbox box;
  fakemodel::FakeModelServer server;
  std::atomic<int> answered{0};
  // The graph context is left out so the request texts are the REPL's alone.
  std::map<std::string, std::string> env = {{"FAKE_API_KEY", "k"}, {"TARNVIK_GRAPH", "false"}};
};

TEST_F(Terminal, ChatConversationSlashCommandsAndKeys) {
  Sandbox::WriteFile(box.project() + "/object.json", R"({"role":"user"})");
  auto t = start({"chat"});
  ASSERT_TRUE(t->WaitFor("Tarnvik Chat REPL - Type /help for commands\n\n> ")) << t->Screen();
  t->Type("hello");
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("A1\n\n> ")) << t->Screen();
  t->Type("again");
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("A2\n\n> ")) << t->Screen();
  ASSERT_EQ(userTexts().size(), 2u);
  EXPECT_EQ(userTexts()[0], "hello");
  EXPECT_EQ(userTexts()[1], "Previous conversation:\nUser: hello\nAssistant: A1\n\nUser: again");

  // Each line waits for its answer: keys typed while a line is worked on
  // would be echoed by the terminal as well as by the editor.
  struct Step {
    std::string line, answer;
  };
  for (const Step& step : {Step{"/history", "Last 4 messages:"}, Step{"/context", "Messages: "},
                           Step{"/save c.json", "Conversation saved to"}, Step{"/load object.json", "Failed to load"},
                           Step{"/context", "Messages: "}, Step{"/nosuch", "Unknown command: /nosuch"},
                           Step{"/", "Unknown command: / "}}) {
    const std::string before = t->Screen();
    t->Type(step.line);
    t->Keys({"Enter"});
    ASSERT_TRUE(t->WaitForCount(step.answer, Count(before, step.answer) + 1)) << t->Screen();
    ASSERT_TRUE(t->WaitForCount("\n> ", Count(before, "\n> ") + 1)) << t->Screen();
  }
  const std::string screen = t->Screen();
  EXPECT_THAT(screen, HasSubstr("> /history\nLast 4 messages:\n["));
  EXPECT_THAT(screen, HasSubstr("] Assistant: A2\n> /context\nMessages: 4/50, Tokens: 2/8000, Files in context: 0\n"));
  EXPECT_THAT(screen, HasSubstr("> /save c.json\nConversation saved to c.json\n"));
  EXPECT_THAT(screen, HasSubstr("> /load object.json\nFailed to load: failed to unmarshal messages: "));
  EXPECT_EQ(Count(screen, "Messages: 4/50, Tokens: 2/8000"), 2u);
  EXPECT_THAT(screen, HasSubstr("> /nosuch\nUnknown command: /nosuch (type /help for available commands)\n"));
  EXPECT_THAT(screen, HasSubstr("> /\nUnknown command: / (type /help for available commands)\n"));
  const nlohmann::json saved = nlohmann::json::parse(Sandbox::ReadFile(box.project() + "/c.json"));
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved[3]["content"], "A2");
  EXPECT_EQ(saved[0]["token_count"], 1);

  // Ctrl+C drops the line; Ctrl+Z and Ctrl+L are dropped themselves.
  t->Type("abc");
  t->Keys({"C-c"});
  ASSERT_TRUE(t->WaitFor("> abc^C\nUse /exit or Ctrl+D to quit\n> ")) << t->Screen();
  t->Type("ab");
  t->Keys({"C-z", "C-l"});
  t->Type("cd");
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("A3\n\n> ")) << t->Screen();
  EXPECT_THAT(t->Screen(), HasSubstr("> abcd\nA3"));
  t->Type("x");
  t->Keys({"Tab"});
  t->Type("y");
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("A4\n\n> ")) << t->Screen();
  t->Type("SHOUTED LINE");
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("A5\n\n> ")) << t->Screen();
  std::vector<std::string> texts = userTexts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_TRUE(texts[2].ends_with("\n\nUser: abcd")) << texts[2];
  EXPECT_TRUE(texts[3].ends_with("\n\nUser: x\ty")) << texts[3];
  t->Type("/exit");
  t->Keys({"Enter"});
  EXPECT_EQ(t->ExitStatus(), 0) << t->Screen();
  EXPECT_THAT(t->Screen(), HasSubstr("> /exit\nGoodbye!\n"));
  t.reset();

  // A second session recalls the first one's lines.
  EXPECT_THAT(Sandbox::ReadFile(box.home() + "/.tarnvik_history"), HasSubstr("x\ty\nSHOUTED LINE\n/exit\n"));
  auto again = start({"chat"});
  ASSERT_TRUE(again->WaitFor("> ")) << again->Screen();
  again->Keys({"Up"});
  ASSERT_TRUE(again->WaitFor("> /exit")) << again->Screen();
  again->Keys({"C-u", "C-r"});
  again->Type("shouted");
  ASSERT_TRUE(again->WaitFor("`shouted': SHOUTED LINE")) << again->Screen();
  again->Keys({"Enter"});
  ASSERT_TRUE(again->WaitFor("A6\n\n> ")) << again->Screen();
  EXPECT_EQ(userTexts().back(), "SHOUTED LINE");
  again->Keys({"C-d"});
  EXPECT_EQ(again->ExitStatus(), 0) << again->Screen();
  EXPECT_THAT(again->Screen(), HasSubstr("\nGoodbye!\n"));
}

// Two chats at once with one home directory: each line joins the history
// file as it is then, so neither chat's lines are lost.
TEST_F(Terminal, TwoChatsAtOnceKeepBothHistories) {
  Sandbox::WriteFile(box.home() + "/.tarnvik_history", "old-line\n");
  auto a = start({"chat"});
  auto b = start({"chat"});
  ASSERT_TRUE(a->WaitFor("Tarnvik Chat REPL - Type /help for commands\n\n> ")) << a->Screen();
  ASSERT_TRUE(b->WaitFor("Tarnvik Chat REPL - Type /help for commands\n\n> ")) << b->Screen();
  b->Type("bee-line");
  b->Keys({"Enter"});
  ASSERT_TRUE(b->WaitFor("A1\n\n> ")) << b->Screen();
  a->Type("ay-line");
  a->Keys({"Enter"});
  ASSERT_TRUE(a->WaitFor("A2\n\n> ")) << a->Screen();
  for (const auto* t : {b.get(), a.get()}) {
    t->Type("/exit");
    t->Keys({"Enter"});
    EXPECT_EQ(t->ExitStatus(), 0) << t->Screen();
  }
  EXPECT_EQ(Sandbox::ReadFile(box.home() + "/.tarnvik_history"), "old-line\nbee-line\nay-line\n/exit\n/exit\n");
}

TEST_F(Terminal, ChatWithAMessageAnswersAndStaysOpen) {
  auto t = start({"chat", "first"});
  ASSERT_TRUE(t->WaitFor("A1\n\n\nTarnvik Chat REPL - Type /help for commands\n\n> ")) << t->Screen();
  EXPECT_FALSE(t->ExitStatus(std::chrono::milliseconds(300)).has_value());
  t->Type("/quit");
  t->Keys({"Enter"});
  EXPECT_EQ(t->ExitStatus(), 0) << t->Screen();
  EXPECT_EQ(userTexts(), std::vector<std::string>{"first"});
}

TEST_F(Terminal, ChatSendsTheSmallProjectFiles) {
  Sandbox::WriteFile(box.project() + "/README.md", std::string(5000, 'r'));
  Sandbox::WriteFile(box.project() + "/a.go", "package a\n" + std::string(989, 'a'));
  Sandbox::WriteFile(box.project() + "/b.go", "package b\n" + std::string(990, 'b'));
  auto t = start({"chat"});
  ASSERT_TRUE(t->WaitFor("\n> ")) << t->Screen();
  t->Type("hi");
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("A1\n\n> ")) << t->Screen();
  t->Type("/files");
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("Files in context:\n### README.md\n")) << t->Screen();
  t->Keys({"C-d"});
  EXPECT_EQ(t->ExitStatus(), 0) << t->Screen();
  ASSERT_EQ(userTexts().size(), 1u);
  const std::string text = userTexts()[0];
  EXPECT_THAT(text, StartsWith("Relevant files:\n### README.md\n" + std::string(500, 'r') +
                               "\n[...truncated...]\n\n"
                               "### a.go\npackage a\n"));
  EXPECT_THAT(text, Not(HasSubstr("### b.go")));
  EXPECT_TRUE(text.ends_with("\n\nUser: hi")) << text;
}

// A file of the directory that is a link to a file outside it is left out
// of the chat's context: its text never reaches the model.
TEST_F(Terminal, ChatLeavesOutLinksOutOfTheProject) {
  Sandbox::WriteFile(box.project() + "/README.md", "readme\n");
  Sandbox::WriteFile(box.home() + "/secret.go", "package s // TOPSECRET\n");
  fs::create_symlink(box.home() + "/secret.go", box.project() + "/s.go");
  auto t = start({"chat"});
  ASSERT_TRUE(t->WaitFor("\n> ")) << t->Screen();
  t->Type("hi");
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("A1\n\n> ")) << t->Screen();
  t->Keys({"C-d"});
  EXPECT_EQ(t->ExitStatus(), 0) << t->Screen();
  ASSERT_EQ(userTexts().size(), 1u);
  EXPECT_THAT(userTexts()[0], StartsWith("Relevant files:\n### README.md\nreadme\n"));
  for (const auto& r : server.Requests()) EXPECT_THAT(r.BodyJSON().dump(), Not(HasSubstr("TOPSECRET")));
}

TEST_F(Terminal, RunStartsTheTaskREPL) {
  const std::string name = Binary().substr(0, Binary().size() - std::string("/tarnvik").size());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run"}, std::vector<std::string>{"run", "--raw"}}) {
    SCOPED_TRACE(args.size());
    auto t = start(args);
    const std::string prompt = box.project() + ":" + name + "$ ";
    ASSERT_TRUE(t->WaitFor("Tarnvik Run REPL - Type /help for commands\n\n" + prompt)) << t->Screen();
    t->Type("echo hi");
    t->Keys({"Enter"});
    ASSERT_TRUE(t->WaitFor(prompt + "echo hi\nhi\n" + prompt)) << t->Screen();
    t->Type("echo $last");
    t->Keys({"Enter"});
    ASSERT_TRUE(t->WaitFor(prompt + "echo $last\necho hi\n" + prompt)) << t->Screen();
    t->Type("/output 1");
    t->Keys({"Enter"});
    ASSERT_TRUE(t->WaitFor("Command [1] succeeded:\nCommand: echo hi\nOutput:\nhi\n\n" + prompt)) << t->Screen();
    t->Type("/cd ..");
    t->Keys({"Enter"});
    const std::string parent = fs::path(box.project()).parent_path().string();
    ASSERT_TRUE(t->WaitFor("Changed to: " + parent + "\n" + parent + ":" + name + "$ ")) << t->Screen();
    t->Type("/exit");
    t->Keys({"Enter"});
    EXPECT_EQ(t->ExitStatus(), 0) << t->Screen();
    EXPECT_TRUE(t->Screen().find("/exit\nGoodbye!\n") != std::string::npos) << t->Screen();
  }
  EXPECT_TRUE(server.Requests().empty());
}

// Polls until the condition holds, for at most the tmux bound.
template <typename F>
bool eventually(F condition) {
  const auto until = std::chrono::steady_clock::now() + Tmux::kBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The pid a test program wrote to a file, once it is there.
pid_t pidIn(const std::string& path) {
  EXPECT_TRUE(eventually([&] { return fs::exists(path) && Sandbox::ReadFile(path).ends_with("\n"); })) << path;
  return static_cast<pid_t>(std::atol(Sandbox::ReadFile(path).c_str()));
}

// Gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!fs::exists(stat)) return true;
  const std::string text = Sandbox::ReadFile(stat);
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && text.substr(paren + 2, 1) == "Z";
}

const std::string kAsk = "printf 'ask: ' >/dev/tty; read x </dev/tty; echo \"got $x\"";

TEST_F(Terminal, ACommandOfTheTaskREPLCanAskAtTheTerminal) {
  auto t = start({"run", "--raw"});
  ASSERT_TRUE(t->WaitFor("Tarnvik Run REPL")) << t->Screen();
  t->Type(kAsk);
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("ask: ")) << t->Screen();
  t->Type("secret");
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("got secret\n")) << t->Screen();
  // The editor has the terminal again.
  t->Type("echo after");
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("\nafter\n")) << t->Screen();
  t->Keys({"C-d"});
  EXPECT_EQ(t->ExitStatus(), 0) << t->Screen();
  t.reset();  // one tmux server per sandbox at a time

  auto once = start({"run", "--raw", kAsk});
  ASSERT_TRUE(once->WaitFor("ask: ")) << once->Screen();
  once->Type("yes");
  once->Keys({"Enter"});
  EXPECT_EQ(once->ExitStatus(), 0) << once->Screen();
  EXPECT_THAT(once->Screen(), HasSubstr("got yes\n"));
}

TEST_F(Terminal, CtrlCEndsTheAskingCommandWithAllItStartedAndUs) {
  auto t = start({"run", "--raw"});
  ASSERT_TRUE(t->WaitFor("Tarnvik Run REPL")) << t->Screen();
  // A background job of a script ignores the interrupt: only killing the
  // command's whole group ends it.
  t->Type("sleep 1234 & echo $! > bg.pid; " + kAsk);
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("ask: ")) << t->Screen();
  const pid_t sleeper = pidIn(box.project() + "/bg.pid");
  t->Keys({"C-c"});
  EXPECT_EQ(t->ExitStatus(), 130) << t->Screen();
  EXPECT_TRUE(eventually([&] { return ended(sleeper); }));
  if (!ended(sleeper)) ::kill(sleeper, SIGKILL);
}

// A command that leaves a background job holding its output is done once
// the command itself is: its output is shown, the job (which ignores Ctrl-C
// and kept the foreground before) is ended, and the REPL takes the next line.
TEST_F(Terminal, ABackgroundJobDoesNotHoldTheTaskREPL) {
  auto t = start({"run", "--raw"});
  ASSERT_TRUE(t->WaitFor("Tarnvik Run REPL")) << t->Screen();
  t->Type("sleep 300 & echo $! > bg.pid; echo started-bg");
  t->Keys({"Enter"});
  const pid_t sleeper = pidIn(box.project() + "/bg.pid");
  ASSERT_TRUE(t->WaitFor("\nstarted-bg\n")) << t->Screen();
  EXPECT_TRUE(eventually([&] { return ended(sleeper); }));
  t->Type("echo after");
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("\nafter\n")) << t->Screen();
  t->Keys({"C-d"});
  EXPECT_EQ(t->ExitStatus(), 0) << t->Screen();
  if (!ended(sleeper)) ::kill(sleeper, SIGKILL);
}

TEST_F(Terminal, TheTerminalSettingsAreOursAgainAfterACommand) {
  // The shell around tarnvik reads the settings once tarnvik is done.
  const std::string script = "\"$0\" run --raw 'stty -echo </dev/tty'; echo \"status $?\"; stty -a";
  Tmux t(box, {"-c", script, Binary()}, env, "/bin/sh");
  ASSERT_TRUE(t.WaitFor("status 0\n")) << t.Screen();
  ASSERT_TRUE(t.WaitFor("speed")) << t.Screen();
  EXPECT_EQ(t.ExitStatus(), 0) << t.Screen();
  EXPECT_THAT(t.Screen(), HasSubstr(" echo ")) << t.Screen();
  EXPECT_THAT(t.Screen(), Not(HasSubstr("-echo "))) << t.Screen();
}

TEST_F(Terminal, TermEndsChatAloneAndItsShellGoesOn) {
  // The shell looks at its other job itself: once it is gone, the terminal
  // hangs up on whatever is left.
  const std::string script =
      "sleep 1234 & s=$!; sh -c 'echo $$ > chat.pid; exec \"$0\" chat' \"$0\"; echo \"survived $?\"; "
      "kill -0 $s && echo 'sibling alive'; kill $s";
  Tmux t(box, {"-c", script, Binary()}, env, "/bin/bash");
  ASSERT_TRUE(t.WaitFor("\n> ")) << t.Screen();
  const pid_t chat = pidIn(box.project() + "/chat.pid");
  ASSERT_EQ(::kill(chat, SIGTERM), 0);
  EXPECT_TRUE(t.WaitFor("survived 143\nsibling alive\n")) << t.Screen();
  EXPECT_EQ(t.ExitStatus(), 0) << t.Screen();
}

TEST_F(Terminal, AnEscapeLadenAnswerIsShownAsText) {
  server.Handle("/chat/completions", [](const fakemodel::RecordedRequest&) {
    return fakemodel::ChatText("before\x1b]52;c;SGVsbG8=\x07\x1b[2J after");
  });
  auto t = start({"chat"});
  ASSERT_TRUE(t->WaitFor("\n> ")) << t->Screen();
  t->Type("hi");
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("before^[]52;c;SGVsbG8=^G^[[2J after\n")) << t->Screen();
  // The screen was not cleared: the banner is still there.
  EXPECT_THAT(t->Screen(), HasSubstr("Tarnvik Chat REPL"));
  t->Type("/history");
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("Assistant: before^[]52;c;SGVsbG8=^G^[[2J after\n")) << t->Screen();
  t->Keys({"C-d"});
  EXPECT_EQ(t->ExitStatus(), 0) << t->Screen();
}

TEST_F(Terminal, PlanAtATerminalIsRenderedBetweenSeparators) {
  server.Handle("/chat/completions", [](const fakemodel::RecordedRequest&) {
    return fakemodel::ChatText("# The Plan\n\n1. First step\n2. Second step\n");
  });
  auto t = start({"plan", "add", "a", "cache"});
  EXPECT_EQ(t->ExitStatus(std::chrono::seconds(60)), 0) << t->Screen();
  std::string separator;
  for (int i = 0; i < 120; ++i) separator += "━";
  const std::string plain = t->Screen();
  EXPECT_EQ(Count(plain, separator), 2u) << plain;
  const size_t first = plain.find(separator);
  const size_t second = plain.find(separator, first + separator.size());
  ASSERT_NE(second, std::string::npos);
  EXPECT_THAT(plain.substr(first, second - first), HasSubstr("First step"));
  // Each separator line opens with a colour.
  const std::string coloured = t->Screen(true);
  size_t colouredRules = 0;
  for (size_t at = coloured.find(separator); at != std::string::npos; at = coloured.find(separator, at + 1)) {
    const size_t lineStart = coloured.rfind('\n', at) + 1;
    if (coloured.substr(lineStart, at - lineStart).find("\x1b[") != std::string::npos) ++colouredRules;
  }
  EXPECT_EQ(colouredRules, 2u) << coloured;
}

// Character references decode into controls only after the parser has read
// the answer; they are shown as text all the same, and the plan keeps its
// colours.
TEST_F(Terminal, PlanWithCharacterReferencesShowsThemAsText) {
  server.Handle("/chat/completions", [](const fakemodel::RecordedRequest&) {
    return fakemodel::ChatText(
        "# The Plan\n\nStep one &#27;]0;owned-title&#7; then &#x1b;[2J&#x1b;[H cleared, &#155;31m\n");
  });
  auto t = start({"plan", "add", "a", "cache"});
  EXPECT_EQ(t->ExitStatus(std::chrono::seconds(60)), 0) << t->Screen();
  const std::string plain = t->Screen();
  EXPECT_THAT(plain, HasSubstr("Step one ^[]0;owned-title^G then ^[[2J^[[H cleared, <U+009B>31m")) << plain;
  // Nothing cleared the screen: the first separator is still above the plan.
  std::string separator;
  for (int i = 0; i < 120; ++i) separator += "━";
  EXPECT_LT(plain.find(separator), plain.find("Step one")) << plain;
  const std::string coloured = t->Screen(true);
  const size_t heading = coloured.find("# The Plan");
  ASSERT_NE(heading, std::string::npos) << coloured;
  const size_t lineStart = coloured.rfind('\n', heading) + 1;
  EXPECT_NE(coloured.substr(lineStart, heading - lineStart).find("\x1b["), std::string::npos) << coloured;
}

}  // namespace
}  // namespace tarnvik::e2e

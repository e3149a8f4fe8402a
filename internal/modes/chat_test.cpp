/*
 * Tests the chat turn end to end on the mode test world's fake model server and project, using a
 * setup that names one model per agent. The keyword check and the file cut are also tested on
 * their own. Each turn's stdout is captured separately, so run mode's printed answer can be
 * checked. The requests the server received show the model, tools and messages each route sent.
 * TARNVIK_GRAPH and TARNVIK_DEBUG are unset for every test and restored after it, and tests that
 * need an exact message list turn the graph off.
 */
#include "internal/modes/chat.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agents/query.hpp"
#include "internal/base/strings.hpp"
#include "internal/graph/cache.hpp"
#include "internal/modes/oneshot_testing.hpp"
#include "internal/tools/tools.hpp"

namespace tarnvik::modes {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Agent models for the setup's backend; the tests below expect m-query for both questions and
// operations.
constexpr std::string_view kAgentModels =
    "        agent_models:\n            query: m-query\n            editor: m-edit\n            research: m-research\n";

// Sets an environment variable for one scope and puts the old value back.
class EnvVar {
 public:
  // Saves any current value before changing it; a null value unsets the variable.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Puts back the saved value, or unsets the variable when there was none. name_ points at the
  // caller's string, so that string must outlive the guard; the literals used here do.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A text of exactly `bytes` bytes in `lines` lines, with or without a line
// break at the end.
std::string sizedText(size_t lines, size_t bytes, bool final_break) {
  std::string out;
  for (size_t i = 0; i < lines; ++i) {
    if (i > 0) out += '\n';
    out += "// line " + std::to_string(i + 1);
  }
  if (final_break) out += '\n';
  // The first line takes the padding, so the others keep their numbers.
  out.insert(out.find('\n') == std::string::npos ? out.size() : out.find('\n'), bytes - out.size(), 'x');
  return out;
}

// The parts [from, to) of a text rejoined with breaks, the same way graphFileContent builds its
// head and tail.
std::string lineRange(const std::string& text, size_t from, size_t to) {
  const auto parts = base::SplitLines(text);
  std::string out;
  for (size_t i = from; i < to; ++i) out += (i == from ? "" : "\n") + std::string(parts[i]);
  return out;
}

class ChatTurn : public testing::ModeWorld {
 protected:
  // Every turn in this fixture reads this setup and has keys for both the fake and the other
  // backend.
  void SetUp() override {
    ModeWorld::SetUp();
    writeSetup(std::string(kAgentModels));
    home.write("keys.yaml", "fake: key-fake\nother: key-other\n");
  }

  // Writes a project file in binary mode, creating its directories first.
  void write(const std::string& rel, const std::string& content) {
    const std::string full = project + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }

  // A module whose main imports the server and the server the store.
  void goProject(const std::string& store = "package store\n\nfunc Get() int { return 1 }\n") {
    write("go.mod", "module example.com/app\n\ngo 1.21\n");
    write("main.go", "package main\n\nimport \"example.com/app/server\"\n\nfunc main() { server.Run() }\n");
    write("server/server.go", "package server\n\nimport \"example.com/app/store\"\n\nfunc Run() { _ = store.Get() }\n");
    write("store/store.go", store);
  }

  // The turn, with whatever run mode prints kept off the test's output.
  Result<std::string> turn(std::string_view input, const std::vector<std::string>& args = {}) {
    ::testing::internal::CaptureStdout();
    // Captures stdout so run mode's printed answer lands in runOutput rather than in the test log.
    auto r = ChatWithResponse(input, args);
    runOutput = ::testing::internal::GetCapturedStdout();
    return r;
  }

  std::string lastUserContent(const nlohmann::json& body) {
    const auto& m = body["messages"];
    for (auto it = m.rbegin(); it != m.rend(); ++it)
      if ((*it)["role"] == "user") return (*it)["content"];
    return "<none>";
  }

  // Graph cache files in the user home; a missing cache directory gives an empty list through the
  // error_code overload.
  std::vector<std::string> graphCacheFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home.user() + "/cache", ec))
      if (e.path().filename().string().starts_with("graph_")) out.push_back(e.path().string());
    return out;
  }

  // Unset for every test, so only a test that sets them turns the graph off or diagnostics on.
  EnvVar graphSwitch{"TARNVIK_GRAPH", nullptr};
  EnvVar debugSwitch{"TARNVIK_DEBUG", nullptr};
  std::string runOutput;
};

// "disk" alone is no match because the keywords contain it only inside phrases, and an empty text
// matches nothing.
TEST(IsOpsQuery, Keywords) {
  for (std::string_view yes : {"How much DISK SPACE is left?", "clear the build cache", "qual o uso do disco",
                               "Docker eats my memory", "check the Time Machine snapshot", "armazenamento cheio"})
    EXPECT_TRUE(isOpsQuery(yes)) << yes;
  for (std::string_view no : {"explain the server", "fix the login bug", "", "disk"})
    EXPECT_FALSE(isOpsQuery(no)) << no;
}

// Each input runs once with a good answer and once with a server error. The turn answers
// kOpsAnswer both times; only the printed run output differs (the trimmed answer, or nothing).
TEST_F(ChatTurn, OpsQueriesGoToRunModeWhateverItReturns) {
  size_t seen = 0;
  for (std::string_view input : {"how much disk space is left?", "clear the build cache", "qual o uso do disco"}) {
    for (bool server_errs : {false, true}) {
      SCOPED_TRACE(std::string(input) + (server_errs ? " (server errs)" : ""));
      server.Enqueue("/chat/completions", server_errs ? fakemodel::APIError("overloaded", "", 500)
                                                      : fakemodel::ChatText("  Plenty left.  "));
      auto r = turn(input);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, kOpsAnswer);
      EXPECT_EQ(runOutput, server_errs ? "" : "Plenty left.\n");

      const auto b = bodies();
      // Exactly one request per turn, sent with the query model, every tool, and run mode's system
      // prompt followed by the user text.
      ASSERT_EQ(b.size(), seen + 1);
      const auto& body = b[seen++];
      EXPECT_EQ(body["model"], "m-query");
      EXPECT_EQ(body["tools"].size(), tools::GetAvailableTools().size());
      EXPECT_THAT(body["messages"][0]["content"].get<std::string>(),
                  HasSubstr("## EXECUTION MODE - Autonomous Problem Solver"));
      ASSERT_EQ(body["messages"].size(), 2u);
      EXPECT_EQ(body["messages"][1]["content"], input);
    }
  }
  // Operations turns never build the graph, so no cache file appears.
  EXPECT_TRUE(graphCacheFiles().empty());
}

TEST_F(ChatTurn, BadHistoriesFailBeforeAnyRequest) {
  struct Case {
    std::string_view input, error;
  };
  const std::string_view kNoUser = "invalid message history - must have at least one user message";
  // "{not json" and a message with a numeric role fail decoding. An empty history, one without
  // messages, and one ending with an assistant message all lack a final user message.
  for (const Case& c : {Case{"{not json", "error parsing chat history: "},
                        Case{R"({"messages": [{"role": 1}]})", "error parsing chat history: "},
                        Case{R"({"messages": []})", kNoUser}, Case{"", kNoUser}, Case{R"({"other": 1})", kNoUser},
                        Case{R"({"messages": [{"role": "user", "content": "hi"},
                                              {"role": "assistant", "content": "hello"}]})",
                             kNoUser}}) {
    SCOPED_TRACE(c.input);
    auto r = turn(c.input);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(std::string(c.error)));
  }
  // None of these turns reached the server.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ChatTurn, TextThatIsNoHistoryIsOneUserMessage) {
  EnvVar off("TARNVIK_GRAPH", "false");
  server.Enqueue("/chat/completions", fakemodel::ChatText("An array."));
  // "[1,2]" is valid JSON but not an object and does not start with "{", so it is sent as one user
  // message.
  auto r = turn("[1,2]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "An array.");
  const auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(b[0]["messages"].size(), 2u);
  EXPECT_EQ(b[0]["messages"][1], nlohmann::json({{"role", "user"}, {"content", "[1,2]"}}));
}

TEST_F(ChatTurn, LongHistoryReachesTheAgentAsItsLastTwenty) {
  EnvVar off("TARNVIK_GRAPH", "false");
  nlohmann::json messages = nlohmann::json::array();
  // Keys in other letter cases (Messages, Role, CONTENT) still decode. Of 25 messages the last 20
  // are kept (6 to 25), and with the query system prompt the request holds 21.
  for (int i = 1; i <= 25; ++i)
    messages.push_back({{"Role", i % 2 == 1 ? "user" : "assistant"}, {"CONTENT", "message " + std::to_string(i)}});
  messages.back()["CONTENT"] = "what does the main function do?";
  server.Enqueue("/chat/completions", fakemodel::ChatText("It starts the server."));
  auto r = turn(nlohmann::json({{"Messages", messages}}).dump());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "It starts the server.");
  const auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["messages"][0]["content"], agents::kQuerySystemPrompt);
  EXPECT_EQ(b[0]["model"], "m-query");
  const auto& sent = b[0]["messages"];
  ASSERT_EQ(sent.size(), 21u);
  EXPECT_EQ(sent[1], nlohmann::json({{"role", "assistant"}, {"content", "message 6"}}));
  EXPECT_EQ(sent[20], nlohmann::json({{"role", "user"}, {"content", "what does the main function do?"}}));
}

TEST_F(ChatTurn, GraphContextFollowsTheQuestion) {
  // With the package line prefixed, store.go is 121 lines with no final break. It is sent as 30
  // head lines, a note of 71 omitted, and parts 101 to 120 as the tail. The other two files are
  // short and sent whole, in the order the optimizer ranks them.
  const std::string store = sizedText(120, 4000, false);
  goProject("package store\n" + store);
  server.Enqueue("/chat/completions", fakemodel::ChatText("The server runs."));
  auto r = turn("explain the server");
  ASSERT_TRUE(r) << r.error().message();
  const auto b = bodies();
  ASSERT_FALSE(b.empty());
  const std::string full = "package store\n" + store;
  const std::string cut = lineRange(full, 0, 30) + "\n\n... (71 lines omitted) ...\n\n" + lineRange(full, 101, 121);
  EXPECT_EQ(lastUserContent(b[0]),
            "explain the server\n\n[Context from Dependency Graph]\n"
            "File: server/server.go\n```\n"
            "package server\n\nimport \"example.com/app/store\"\n\nfunc Run() { _ = store.Get() }\n\n```\n"
            "File: store/store.go\n```\n" +
                cut +
                "\n```\n"
                "File: main.go\n```\n"
                "package main\n\nimport \"example.com/app/server\"\n\nfunc main() { server.Run() }\n\n```\n");
}

TEST_F(ChatTurn, GraphSwitchIsOffOnlyForExactlyFalse) {
  goProject();
  struct Case {
    const char* value;
    bool context;
  };
  size_t seen = 0;
  // Only exactly "false" turns the graph off; when the graph is on, the build leaves one graph
  // cache file.
  for (const Case& c : {Case{"false", false}, Case{"FALSE", true}, Case{"0", true}}) {
    SCOPED_TRACE(c.value);
    EnvVar sw("TARNVIK_GRAPH", c.value);
    server.Enqueue("/chat/completions", fakemodel::ChatText("ok"));
    auto r = turn("explain the server");
    ASSERT_TRUE(r) << r.error().message();
    const auto b = bodies();
    ASSERT_EQ(b.size(), seen + 1);
    const std::string sent = lastUserContent(b[seen++]);
    if (c.context) {
      EXPECT_THAT(sent, StartsWith("explain the server\n\n[Context from Dependency Graph]\nFile: server/server.go\n"));
      EXPECT_EQ(graphCacheFiles().size(), 1u);
    } else {
      EXPECT_EQ(sent, "explain the server");
      EXPECT_TRUE(graphCacheFiles().empty());
    }
  }
}

TEST_F(ChatTurn, GraphMaxFilesLimitsTheContext) {
  // Six handler packages: the setting caps the context at 3 files, and with no setting the default
  // of 5 applies.
  for (int i = 1; i <= 6; ++i) write("handler" + std::to_string(i) + "/handler.go", "package handler\n");
  write("go.mod", "module example.com/app\n");
  struct Case {
    std::string setting;
    size_t files;
  };
  size_t seen = 0;
  for (const Case& c : {Case{"    graph_max_files: 3\n", 3}, Case{"", 5}}) {
    SCOPED_TRACE(c.setting);
    writeSetup(std::string(kAgentModels), c.setting);
    server.Enqueue("/chat/completions", fakemodel::ChatText("ok"));
    auto r = turn("explain each handler");
    ASSERT_TRUE(r) << r.error().message();
    const auto b = bodies();
    ASSERT_EQ(b.size(), seen + 1);
    const std::string sent = lastUserContent(b[seen++]);
    size_t count = 0;
    // Counts the "File: " lines, each of which follows a line break.
    for (size_t pos = sent.find("\nFile: "); pos != std::string::npos; pos = sent.find("\nFile: ", pos + 1)) ++count;
    EXPECT_EQ(count, c.files);
  }
}

TEST_F(ChatTurn, OnlyReadableProjectFilesEnterTheContext) {
  write("go.mod", "module example.com/app\n");
  const std::string outside = home.dir() + "/outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/handler.go") << "package secret // TOP-SECRET\n";
  std::filesystem::create_directories(project + "/link");
  std::filesystem::create_symlink(outside + "/handler.go", project + "/link/handler.go");
  // Four unusable paths: one missing, one leading out with .., a symlink to a file outside the
  // project, and a directory named like a file.
  std::filesystem::create_directories(project + "/dir/handler.go");

  // A cached graph naming only files that cannot, or must not, be read.
  graph::Graph g;
  for (std::string_view p : {"gone/handler.go", "../outside/handler.go", "link/handler.go", "dir/handler.go"})
    g.AddNode(p, "file");
  const std::string root = files::CurrentDir();
  // The turn is expected to use this cached graph for the current directory.
  ASSERT_TRUE(graph::NewCache().Set(root, g));

  server.Enqueue("/chat/completions", fakemodel::ChatText("ok"));
  auto r = turn("explain the handler");
  ASSERT_TRUE(r) << r.error().message();
  const auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  // Nothing readable lies inside the project, so only the header is appended and the outside
  // file's text never reaches the server.
  EXPECT_EQ(lastUserContent(b[0]), "explain the handler\n\n[Context from Dependency Graph]\n");
  EXPECT_THAT(server.Requests()[0].body, Not(HasSubstr("TOP-SECRET")));
}

TEST(GraphFileContent, CutsLongFilesWithManyLines) {
  const std::string noBreak = sizedText(120, 4000, false);
  const std::string withBreak = sizedText(120, 4000, true);
  struct Case {
    std::string name, content, want;
  };
  // Cutting happens only over 3000 bytes and over 50 parts. So 40 lines, one long line and a file
  // of exactly 3000 bytes stay whole, while 50 lines with a final break make 51 parts and one line
  // is omitted.
  const std::vector<Case> cases = {
      {"120 lines", noBreak,
       lineRange(noBreak, 0, 30) + "\n\n... (70 lines omitted) ...\n\n" + lineRange(noBreak, 100, 120)},
      {"120 lines and a final break", withBreak,
       lineRange(withBreak, 0, 30) + "\n\n... (71 lines omitted) ...\n\n" + lineRange(withBreak, 101, 121)},
      {"40 lines", sizedText(40, 4000, true), sizedText(40, 4000, true)},
      {"one long line", std::string(4000, 'y'), std::string(4000, 'y')},
      {"small file of many lines", sizedText(120, 3000, false), sizedText(120, 3000, false)},
      {"51 parts", sizedText(50, 4000, true),
       lineRange(sizedText(50, 4000, true), 0, 30) + "\n\n... (1 lines omitted) ...\n\n" +
           lineRange(sizedText(50, 4000, true), 31, 51)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the fixtures: each long case really reaches the byte size its name implies.
    ASSERT_GE(c.content.size(), c.name == "small file of many lines" ? 3000u : 4000u);
    EXPECT_EQ(graphFileContent(c.content), c.want);
  }
  // With a final break the tail's last part is empty, so the cut text still ends with the break.
  EXPECT_TRUE(graphFileContent(withBreak).ends_with("line 120\n"));
}

TEST_F(ChatTurn, CoordinatorFailureIsAChatError) {
  EnvVar off("TARNVIK_GRAPH", "false");
  // A 404 from the model surfaces as a chat error carrying the server's message.
  server.Enqueue("/chat/completions", fakemodel::APIError("model not found", "", 404));
  auto r = turn("what does the main function do?");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("chat error: "));
  EXPECT_THAT(r.error().message(), HasSubstr("model not found"));
}

TEST_F(ChatTurn, BackendOverrideAndModelsIgnoreTheProfile) {
  EnvVar off("TARNVIK_GRAPH", "false");
  // The setup selects profile fast, whose query model is m-fast. It also adds a backend named
  // other whose default model is m-other.
  writeSetup(std::string(kAgentModels) +
                 "        profiles:\n            fast:\n                agent_models:\n"
                 "                    query: m-fast\n"
                 "    other:\n        type: openai\n        base_url: " +
                 server.BaseURL() + "\n        default_model: m-other\n",
             "    profile: fast\n");
  struct Case {
    std::vector<std::string> args;
    std::string model;
  };
  size_t seen = 0;
  // No args or an empty args[1] keep the default backend and m-query, while "other" sends m-other.
  // The question names docker, so each turn goes to run mode with the query model.
  for (const Case& c : {Case{{}, "m-query"}, Case{{"ignored", ""}, "m-query"}, Case{{"ignored", "other"}, "m-other"}}) {
    SCOPED_TRACE(c.model);
    server.Enqueue("/chat/completions", fakemodel::ChatText("ok"));
    ASSERT_TRUE(turn("how big is the docker cache?", c.args));
    const auto b = bodies();
    ASSERT_EQ(b.size(), seen + 1);
    EXPECT_EQ(b[seen++]["model"], c.model);
  }
}

TEST_F(ChatTurn, DiagnosticsTraceTheTurn) {
  EnvVar off("TARNVIK_GRAPH", "false");
  server.Enqueue("/chat/completions", fakemodel::ChatText("ok"));
  ::testing::internal::CaptureStderr();
  // Without TARNVIK_DEBUG, neither the chat trace nor the status lines are written.
  ASSERT_TRUE(turn("what does the main function do?"));
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(quiet, Not(HasSubstr("[CHAT]")));
  EXPECT_THAT(quiet, Not(HasSubstr("[STATUS]")));

  EnvVar debug("TARNVIK_DEBUG", "1");
  server.Enqueue("/chat/completions", fakemodel::ChatText("ok"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(turn("what does the main function do?"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // 31 is the byte length of "what does the main function do?". The status line comes from the
  // coordinator through statusLine.
  EXPECT_THAT(err, HasSubstr("[CHAT] ChatWithResponse: input len=31\n"));
  EXPECT_THAT(err, HasSubstr("[STATUS] Classifier: Analyzing intent...\n"));

  server.Enqueue("/chat/completions", fakemodel::ChatText("ok"));
  ::testing::internal::CaptureStderr();
  // "disk usage" is an operations keyword, so the turn logs its routing to run mode.
  ASSERT_TRUE(turn("disk usage please"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[CHAT] Ops query detected, routing to run mode\n"));
}

}  // namespace
}  // namespace tarnvik::modes

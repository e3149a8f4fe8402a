/*
 * Tests the orchestrator using two fake servers, one for the executor model and one for the
 * compound model, plus a ToolExecutor that records each run. The cases cover a plain answer, and
 * calls written in text followed by structured calls. They also cover routing server-side tools to
 * the compound model, null arguments, stopping on a repeat, forcing a final answer after three
 * rounds, refusing unoffered writing tools, and executor errors. Most checks read the executor's
 * request bodies. Their messages run: system, any history, user, then alternating assistant and
 * tool messages.
 */
#include "internal/llm/orchestrator.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_model_server.hpp"

namespace tarnvik::llm {
namespace {

using fakemodel::FakeModelServer;
using fakemodel::ToolCall;
using json = nlohmann::json;

// A minimal tool definition; the offer check needs only its name.
json toolDef(const std::string& name) { return {{"type", "function"}, {"function", {{"name", name}}}}; }

// An orchestrator whose executor and compound model are two fake servers,
// with a tool set that records what it was asked to run.
struct Rig {
  FakeModelServer executor_server;
  FakeModelServer compound_server;
  // Each project tool call run, with its decoded arguments, in order.
  std::vector<std::pair<std::string, json>> ran;
  OrchestratorProvider orch;

  Rig() {
    auto exec = std::make_shared<ChatCompletionProvider>();
    // The executor is given its full endpoint directly, while NewOrchestrator builds the compound
    // provider from the bare server address.
    exec->BaseURL = executor_server.BaseURL() + "/chat/completions";
    exec->APIKey = "k";
    orch = NewOrchestrator(compound_server.BaseURL(), "orchtest", exec, "exec-model",
                           [this](std::string_view name, const json& args) {
                             ran.emplace_back(std::string(name), args);
                             // missing.go returns both a result and an error. The tests expect the
                             // model to see the error, as "Error: …".
                             if (name == "read_file" && args.value("path", "") == "missing.go") {
                               return ToolOutcome{"partial", "file not found: missing.go"};
                             }
                             // An empty outcome, which the loop reports as "Success".
                             if (name == "list_files") return ToolOutcome{};
                             // Any other call echoes its path, e.g. "contents of main.go".
                             return ToolOutcome{"contents of " + args.value("path", "?"), ""};
                           });
    // Set after construction so the compound server also receives an API key.
    orch.compound.APIKey = "k";
  }
  void Executor(fakemodel::Reply r) { executor_server.Enqueue("/chat/completions", std::move(r)); }
  std::vector<json> ExecutorBodies() const {
    std::vector<json> out;
    for (const auto& r : executor_server.Requests()) out.push_back(r.BodyJSON());
    return out;
  }
};

ChatRequest ask(std::string prompt) {
  ChatRequest req;
  req.SystemPrompt = "sys";
  req.UserPrompt = std::move(prompt);
  req.Model = "ignored-model";
  return req;
}

TEST(Orchestrator, PlainAnswerEndsTheLoop) {
  Rig rig;
  rig.Executor(fakemodel::ChatText("42"));
  // The orchestrator is used through Ask like any provider. The model named there is ignored.
  auto resp = Ask(Context::Background(), rig.orch, "ignored-model", "sys", "q");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->Text, "42");
  auto bodies = rig.ExecutorBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "exec-model");
  // Exactly one request goes out, naming exec-model and carrying only the system and user
  // messages.
  EXPECT_EQ(bodies[0]["messages"], json::parse(R"([{"role":"system","content":"sys"},{"role":"user","content":"q"}])"));
}

TEST(Orchestrator, RunsToolsWrittenInTextAndGoesOn) {
  Rig rig;
  // The first reply writes a call in brackets inside its text, the second makes two structured
  // calls, and the third answers.
  rig.Executor(fakemodel::ChatText(R"(Reading. [read_file(path="main.go")])"));
  rig.Executor(fakemodel::ChatToolCalls({{"t2", "read_file", {{"path", "missing.go"}}}, {"t3", "list_files", {}}}));
  rig.Executor(fakemodel::ChatText("done"));
  ChatRequest req = ask("look");
  req.Messages = {{"user", "earlier", "", "", {}}};
  auto resp = rig.orch.Chat(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->Text, "done");
  EXPECT_TRUE(resp->ToolCalls.empty());
  ASSERT_EQ(rig.ran.size(), 3u);
  EXPECT_EQ(rig.ran[0], (std::pair<std::string, json>{"read_file", {{"path", "main.go"}}}));
  EXPECT_EQ(req.Messages.size(), 1u);  // the caller's conversation is untouched

  auto bodies = rig.ExecutorBodies();
  ASSERT_EQ(bodies.size(), 3u);
  // Message 3 of the second request is the assistant turn, with the parsed call given id call_a
  // and string arguments. Message 4 is that call's result.
  EXPECT_EQ(bodies[1]["messages"][3],
            json::parse(R"({"role":"assistant","content":"Reading. [read_file(path=\"main.go\")]",
      "tool_calls":[{"id":"call_a","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"main.go\"}"}}]})"));
  EXPECT_EQ(
      bodies[1]["messages"][4],
      json::parse(R"({"role":"tool","content":"contents of main.go","tool_call_id":"call_a","name":"read_file"})"));
  const json& third = bodies[2]["messages"];
  // Messages 6 and 7 hold the second round's results: the error outcome prefixed with "Error: "
  // and the empty one as "Success".
  EXPECT_EQ(third[6]["content"], "Error: file not found: missing.go");
  EXPECT_EQ(third[7]["content"], "Success");
}

TEST(Orchestrator, AsksTheCompoundModelForServerSideTools) {
  struct Case {
    std::string name;
    std::string arguments;
    std::string want_query;
  };  // "" = no compound call
  // "query" wins over "q". With neither, the raw argument text becomes the query. Arguments that
  // are not JSON make no compound call.
  const std::vector<Case> cases = {
      {"query", R"({"query":"weather oslo","q":"x"})", "weather oslo"},
      {"q", R"({"q":"news"})", "news"},
      {"neither", R"({"topic":"t"})", R"({"topic":"t"})"},
      {"not json", "weather?", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // A raw completion whose web_search call carries the case's arguments string unchanged.
    json raw_call = {{"choices",
                      {{{"message",
                         {{"content", nullptr},
                          {"tool_calls",
                           {{{"id", "w1"},
                             {"type", "function"},
                             {"function", {{"name", "web_search"}, {"arguments", c.arguments}}}}}}}}}}}};
    rig.Executor(fakemodel::JSONReply(raw_call));
    rig.Executor(fakemodel::ChatText("final"));
    rig.compound_server.Enqueue("/chat/completions", fakemodel::ChatText("sunny"));
    auto resp = Ask(Context::Background(), rig.orch, "ignored-model", "sys", "q");
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto compound = rig.compound_server.Requests();
    // Message 3 of the executor's second request is the tool result, after system, user and
    // assistant.
    auto tool_msg = rig.ExecutorBodies()[1]["messages"][3];
    if (c.want_query.empty()) {
      EXPECT_TRUE(compound.empty());
      EXPECT_EQ(tool_msg["content"], "Error: invalid arguments");
      continue;
    }
    ASSERT_EQ(compound.size(), 1u);
    // The compound request uses the fixed compound model, the caller's system prompt, and the
    // query as the user message.
    EXPECT_EQ(compound[0].body, R"({"model":"groq/compound","messages":[{"role":"system","content":"sys"},)"
                                R"({"role":"user","content":)" +
                                    json(c.want_query).dump() +
                                    R"(}],"compound_custom":{"tools":{}},"temperature":0})");
    EXPECT_EQ(tool_msg["content"], "sunny");
    // Server-side tools never reach the project executor.
    EXPECT_TRUE(rig.ran.empty());
  }
}

TEST(Orchestrator, NullArgumentsAreNoArguments) {
  Rig rig;
  // The arguments here are the JSON text "null".
  json raw_call = {{"choices",
                    {{{"message",
                       {{"content", nullptr},
                        {"tool_calls",
                         {{{"id", "n1"},
                           {"type", "function"},
                           {"function", {{"name", "list_files"}, {"arguments", "null"}}}}}}}}}}}};
  rig.Executor(fakemodel::JSONReply(raw_call));
  rig.Executor(fakemodel::ChatText("final"));
  auto resp = Ask(Context::Background(), rig.orch, "ignored-model", "sys", "q");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  ASSERT_EQ(rig.ran.size(), 1u);
  // The executor receives an empty object rather than null, and the empty outcome is sent back as
  // "Success".
  EXPECT_EQ(rig.ran[0], (std::pair<std::string, json>{"list_files", json::object()}));
  EXPECT_EQ(rig.ExecutorBodies()[1]["messages"][3]["content"], "Success");
}

TEST(Orchestrator, StopsOnARepeatedCall) {
  Rig rig;
  rig.Executor(fakemodel::ChatToolCalls({{"a", "read_file", {{"path", "x"}}}}));
  rig.Executor(fakemodel::ChatToolCalls({{"b", "read_file", {{"path", "y"}}}}));
  // The third reply repeats the first call (path x) next to a new one.
  rig.Executor(fakemodel::ChatToolCalls({{"c", "read_file", {{"path", "x"}}}, {"d", "list_files", {}}}));
  auto resp = Ask(Context::Background(), rig.orch, "ignored-model", "sys", "q");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->Text, "contents of y");  // the latest answer of that tool
  // Only x and y ran; the repeat stopped the loop before either third-round call.
  EXPECT_EQ(rig.ran.size(), 2u);
  // No final-answer request follows a repeated call.
  EXPECT_EQ(rig.ExecutorBodies().size(), 3u);
}

TEST(Orchestrator, ForcesAFinalAnswerAfterThreeToolRounds) {
  Rig rig;
  for (const char* path : {"a", "b", "c"})
    rig.Executor(fakemodel::ChatToolCalls({{"", "read_file", {{"path", path}}}}));
  // The forced final reply still carries a tool call, which is dropped; only its text is returned.
  rig.Executor(fakemodel::ChatToolCalls({{"", "read_file", {{"path", "d"}}}}, "the answer"));
  ChatRequest req = ask("q");
  req.Tools = {toolDef("read_file")};
  auto resp = rig.orch.Chat(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->Text, "the answer");
  EXPECT_TRUE(resp->ToolCalls.empty());
  auto bodies = rig.ExecutorBodies();
  ASSERT_EQ(bodies.size(), 4u);
  // Loop requests offer the tools. The forced final request does not, and its system prompt has
  // the note appended.
  EXPECT_TRUE(bodies[2].contains("tools"));
  EXPECT_FALSE(bodies[3].contains("tools"));
  EXPECT_EQ(bodies[3]["messages"][0]["content"],
            "sys\n\nCRITICAL: You have already called tools. Now provide your FINAL ANSWER based on the tool results. "
            "DO NOT call any more tools. Just answer the question directly.");
  // Path d was never run.
  EXPECT_EQ(rig.ran.size(), 3u);
}

TEST(Orchestrator, RunsWritingToolsOnlyWhenOffered) {
  struct Case {
    std::string name;
    std::vector<json> tools;
    bool runs;
  };
  for (const Case& c : {Case{"not offered", {toolDef("read_file")}, false},
                        Case{"offered", {toolDef("write_file"), toolDef("run_command")}, true}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Both calls are written in text, one per line, so both are parsed in the same turn.
    rig.Executor(
        fakemodel::ChatText("write_file(path=\"a.txt\", content=\"x\")\nrun_command(command=\"rm -rf build\")"));
    rig.Executor(fakemodel::ChatText("ok"));
    ChatRequest req = ask("q");
    req.Tools = c.tools;
    auto resp = rig.orch.Chat(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto messages = rig.ExecutorBodies()[1]["messages"];
    // The messages are system, user, the assistant turn, and one tool result per parsed call.
    ASSERT_EQ(messages.size(), 5u);
    if (c.runs) {
      EXPECT_EQ(rig.ran.size(), 2u);
      EXPECT_EQ(messages[3]["content"], "contents of a.txt");
    } else {
      EXPECT_TRUE(rig.ran.empty());
      // Unoffered writing tools are refused before the executor is reached.
      EXPECT_EQ(messages[3]["content"], "Error: Unknown tool");
      EXPECT_EQ(messages[4]["content"], "Error: Unknown tool");
    }
  }
}

TEST(Orchestrator, ExecutorErrorsEndTheCall) {
  Rig rig;
  // A 503 from the executor fails Chat with its API error, and no final-answer request is tried.
  rig.Executor(fakemodel::APIError("model overloaded", "", 503));
  auto resp = Ask(Context::Background(), rig.orch, "ignored-model", "sys", "q");
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(), "API error: model overloaded");
}

}  // namespace
}  // namespace tarnvik::llm

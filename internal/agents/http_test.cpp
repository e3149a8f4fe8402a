// The agents over real HTTP, against the fake model server: what reaches the
// wire in each iteration.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agents/agents_testing.hpp"
#include "internal/agents/editor.hpp"
#include "internal/agents/query.hpp"
#include "internal/agents/reviewer.hpp"
#include "internal/llm/chat_completion.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::agents {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using testutil::TempDir;
using testutil::User;

// Each test gets a fresh fake server, a temporary project directory, and a chat-completion
// provider aimed at that server's base URL with a fixed key. Agents therefore really serialize
// requests, and the tests read what the server received.
struct HTTPFixture : ::testing::Test {
  fakemodel::FakeModelServer server;
  TempDir dir;
  std::shared_ptr<llm::Provider> provider;

  HTTPFixture() {
    auto p = std::make_shared<llm::ChatCompletionProvider>(llm::NewChatCompletion(server.BaseURL(), "test"));
    p->APIKey = "test-key";
    provider = p;
  }

  // Parses the body of every request the server recorded on /chat/completions. The tests index the
  // result as the first, second and later calls of a run.
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : server.RequestsTo("/chat/completions")) out.push_back(r.BodyJSON());
    return out;
  }
};

// Keeps the order of body["tools"], so ElementsAre checks both the set of offered tools and the
// order in which they are offered.
std::vector<std::string> toolNames(const json& body) {
  std::vector<std::string> names;
  for (const auto& t : body["tools"]) names.push_back(t["function"]["name"]);
  return names;
}

// Two queued replies drive exactly two iterations: a write_file call, then plain text that ends
// the run. On the second request the wire therefore carries four messages: system, user, the
// assistant turn with its call, and the tool result. The "(3 bytes)" in that result is the length
// of "hi\n".
TEST_F(HTTPFixture, EditorSendsCallsAndToolMessagesOnTheWire) {
  server.Enqueue("/chat/completions",
                 fakemodel::ChatToolCalls({{"call_1", "write_file", {{"path", "hello.txt"}, {"content", "hi\n"}}}}));
  server.Enqueue("/chat/completions", fakemodel::ChatText("Wrote hello.txt."));
  auto out = NewEditor(provider, dir.path, "edit-model")
                 .Execute(Context::Background(), {User("create file hello.txt saying hi")});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Text, "Wrote hello.txt.");
  EXPECT_THAT(out->ModifiedFiles, ElementsAre("hello.txt"));
  EXPECT_EQ(dir.Read("hello.txt"), "hi\n");

  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["model"], "edit-model");
  EXPECT_THAT(toolNames(sent[0]), ElementsAre("read_file", "write_file", "run_command", "project_map", "apply_patch"));
  // Index 1 is write_file and index 3 is project_map, following the order asserted above. A tool
  // without required parameters sends no "required" key at all, rather than an empty list.
  EXPECT_EQ(sent[0]["tools"][1]["function"]["parameters"]["required"], json({"path", "content"}));
  EXPECT_FALSE(sent[0]["tools"][3]["function"]["parameters"].contains("required"));
  const json& messages = sent[1]["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[0]["content"], std::string(kEditorSystemPrompt));
  EXPECT_EQ(messages[1]["content"], "create file hello.txt saying hi");
  EXPECT_EQ(messages[2]["role"], "assistant");
  EXPECT_EQ(messages[2]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(messages[2]["tool_calls"][0]["function"]["name"], "write_file");
  EXPECT_EQ(messages[3]["role"], "tool");
  EXPECT_EQ(messages[3]["tool_call_id"], "call_1");
  EXPECT_EQ(messages[3]["name"], "write_file");
  EXPECT_EQ(messages[3]["content"], "File written successfully: hello.txt (3 bytes)");
}

// Three tool-call replies use up all kQueryMaxIterations turns, so the fourth reply answers the
// closing call. The fourth body has no tools and eight messages: the final-prompt system message,
// the user question, and three assistant/tool pairs. On the wire the system prompt counts as a
// message, unlike the seven in the scripted-provider test.
TEST_F(HTTPFixture, QueryClosingCallCarriesNoToolsOnTheWire) {
  dir.Write("a.txt", "alpha\n");
  for (int i = 0; i < 3; ++i) {
    server.Enqueue("/chat/completions",
                   fakemodel::ChatToolCalls({{"c" + std::to_string(i), "read_file", {{"path", "a.txt"}}}}, "reading"));
  }
  server.Enqueue("/chat/completions", fakemodel::ChatText("It says alpha."));
  auto out = NewQuery(provider, dir.path, "q-model").Execute(Context::Background(), {User("what is in a.txt?")});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "It says alpha.");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[2].contains("tools"));
  EXPECT_FALSE(sent[3].contains("tools"));
  const json& messages = sent[3]["messages"];
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages[0]["content"], std::string(kQueryFinalPrompt));
  for (int i : {2, 4, 6}) {
    EXPECT_EQ(messages[i]["role"], "assistant");
    EXPECT_FALSE(messages[i].contains("tool_calls"));
    EXPECT_EQ(messages[i + 1]["content"], "alpha\n");
  }
}

// The first request already fails, and only one body is ever sent, so the reviewer does not retry.
// The error text is the "API error: " prefix followed by the server's message.
TEST_F(HTTPFixture, ServiceErrorEndsTheValidatorRun) {
  server.Enqueue("/chat/completions", fakemodel::APIError("model overloaded"));
  auto out = NewReviewer(provider, dir.path, "v-model").Review(Context::Background(), "plan", {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "API error: model overloaded");
  EXPECT_EQ(bodies().size(), 1u);
}

}  // namespace
}  // namespace tarnvik::agents

/*
 * Tests the Ollama client against a fake model server. They cover address completion, the exact
 * bodies sent for plain and streamed chats, reading structured and text-written tool calls,
 * turning server failures into errors, refusing deeply nested replies, and delivering streamed
 * pieces in order. Each case queues a reply on /api/chat, then checks what the provider sent or
 * returned.
 */
#include "internal/llm/ollama.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_model_server.hpp"

namespace tarnvik::llm {
namespace {

using fakemodel::FakeModelServer;
using json = nlohmann::json;

TEST(NewOllama, CompletesTheAddress) {
  EXPECT_EQ(NewOllama("").BaseURL, "http://localhost:11434/api/chat");
  EXPECT_EQ(NewOllama("http://gpu:11434/api/chat").BaseURL, "http://gpu:11434/api/chat");
  // A bare host gets the /api/chat path appended.
  EXPECT_EQ(NewOllama("http://gpu:11434").BaseURL, "http://gpu:11434/api/chat");
}

TEST(Ollama, SendsTheWireFormat) {
  FakeModelServer s;
  auto p = NewOllama(s.BaseURL());
  ChatRequest req;
  req.Model = "llama3";
  // The second call's arguments are not JSON and must go out as null. The tool message's name and
  // call id do not appear in the Ollama body.
  req.Messages = {{"assistant", "", "", "", {{"c1", "read_file", R"({"path":"a","n":1})"}, {"c2", "f", "not json"}}},
                  {"tool", "A", "read_file", "c1", {}}};
  req.UserPrompt = "go on";
  req.Tools = {{{"type", "function"}, {"function", {{"name", "read_file"}}}}};
  s.Enqueue("/api/chat", fakemodel::OllamaText("ok"));
  ASSERT_TRUE(p.Chat(Context::Background(), req).has_value());

  // With no tools and no history, only the system and user messages are expected, and there is no
  // tools key.
  req.Tools.clear();
  req.Messages.clear();
  s.Enqueue("/api/chat", fakemodel::OllamaText("ok"));
  ASSERT_TRUE(p.Chat(Context::Background(), req).has_value());

  auto sent = s.RequestsTo("/api/chat");
  ASSERT_EQ(sent.size(), 2u);
  // Keys inside the arguments and the tool definition come out sorted ("n" before "path",
  // "function" before "type"). The body's own keys keep their insertion order.
  EXPECT_EQ(sent[0].body, R"({"model":"llama3","messages":[{"role":"system"},{"role":"assistant","tool_calls":[)"
                          R"({"id":"","function":{"index":0,"name":"read_file","arguments":{"n":1,"path":"a"}}},)"
                          R"({"id":"","function":{"index":0,"name":"f","arguments":null}}]},)"
                          R"({"role":"tool","content":"A"},{"role":"user","content":"go on"}],"stream":false,)"
                          R"("tools":[{"function":{"name":"read_file"},"type":"function"}]})");
  EXPECT_EQ(sent[1].body,
            R"({"model":"llama3","messages":[{"role":"system"},{"role":"user","content":"go on"}],"stream":false})");
  // No credential header is sent.
  EXPECT_EQ(sent[0].Header("Authorization"), "");
}

TEST(Ollama, ReadsStructuredAndWrittenToolCalls) {
  struct Case {
    std::string name;
    fakemodel::Reply reply;
    std::string text;
    std::vector<ChatToolCall> calls;
  };
  const std::string inline_block =
      "I will read it. <function=read_file><parameter=path> main.go </parameter></function>";
  // A block on one line is parsed and cut from the text. One spread over lines is left as plain
  // text with no calls. Blank values and values containing '<' are dropped, and ids count per
  // call.
  const std::vector<Case> cases = {
      {"structured",
       fakemodel::OllamaToolCalls({{"", "write_file", {{"path", "a"}, {"content", "b"}}}}),
       "",
       {{"", "write_file", R"({"content":"b","path":"a"})"}}},
      {"inline block",
       fakemodel::OllamaText(inline_block),
       "I will read it. ",
       {{"xml_0", "read_file", R"({"path":"main.go"})"}}},
      {"block over lines",
       fakemodel::OllamaText("<function=read_file>\n<parameter=path>a</parameter></function>"),
       "<function=read_file>\n<parameter=path>a</parameter></function>",
       {}},
      {"blank and bracketed values dropped",
       fakemodel::OllamaText(
           "<function=f><parameter=a>  </parameter><parameter=b>x<y</parameter><parameter=c>1</parameter></function>"
           "<function=g></function>"),
       "",
       {{"xml_0", "f", R"({"c":"1"})"}, {"xml_1", "g", "{}"}}},
      {"plain", fakemodel::OllamaText("hello"), "hello", {}},
  };
  FakeModelServer s;
  auto p = NewOllama(s.BaseURL());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.Enqueue("/api/chat", c.reply);
    // An empty request is enough here, since only the reply is under test.
    auto resp = p.Chat(Context::Background(), ChatRequest{});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->Text, c.text);
    EXPECT_EQ(resp->ToolCalls, c.calls);
  }
}

TEST(Ollama, ServerErrorsAreErrors) {
  struct Case {
    std::string name;
    fakemodel::Reply reply;
    std::string want;
  };
  // The first two messages come from the error member whatever the status. The HTML page has none,
  // so the status and trimmed body are used.
  const std::vector<Case> cases = {
      {"error member on 404", fakemodel::JSONReply({{"error", "model \"x\" not found"}}, 404),
       "ollama error: model \"x\" not found"},
      {"error member on 200", fakemodel::JSONReply({{"error", "out of memory"}}), "ollama error: out of memory"},
      {"html page", fakemodel::HTMLPage(502, "<html>Bad Gateway</html>\n"),
       "ollama error: HTTP 502: <html>Bad Gateway</html>"},
  };
  FakeModelServer s;
  auto p = NewOllama(s.BaseURL());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.Enqueue("/api/chat", c.reply);
    auto resp = p.Chat(Context::Background(), ChatRequest{});
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message(), c.want);
  }
  // A 2xx body that is not JSON fails with the JSON library's parse error instead of giving an
  // empty reply.
  s.Enqueue("/api/chat", fakemodel::HTMLPage(200, "<html>"));
  auto not_json = p.Chat(Context::Background(), ChatRequest{});
  ASSERT_FALSE(not_json.has_value());
  EXPECT_TRUE(not_json.error().message().starts_with("[json.exception.parse_error")) << not_json.error().message();
}

// Tool-call arguments, or an error member, nested far past any real reply:
// refused with an error, where re-encoding them once overflowed the stack.
TEST(Ollama, DeeplyNestedRepliesAreRefused) {
  // 50,000 levels of arrays, far beyond the 1000-level limit named in the expected message.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  FakeModelServer s;
  auto p = NewOllama(s.BaseURL());
  // One body nests inside tool-call arguments, the other inside the error member. Both must fail
  // at the depth check before any decoding.
  for (const std::string& body :
       {R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":{"a":)" +
            deep + "}}}]},\"done\":true}",
        R"({"error":)" + deep + "}"}) {
    fakemodel::Reply reply;
    reply.body = body;
    s.Enqueue("/api/chat", reply);
    auto resp = p.Chat(Context::Background(), ChatRequest{});
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message(), "json: nesting deeper than 1000 levels");
  }
}

TEST(Ollama, StreamsContentPieces) {
  FakeModelServer s;
  auto p = NewOllama(s.BaseURL());
  // Three pieces arrive; the last has empty content and only marks done.
  s.Enqueue("/api/chat", fakemodel::SSELines({R"({"message":{"content":"Hel"}})", R"({"message":{"content":"lo"}})",
                                              R"({"message":{"content":""},"done":true})"}));
  ChatRequest req;
  req.Model = "m";
  // A tool call, a tool result and a tools list are included to show that the streamed body drops
  // all of them.
  req.Messages = {{"assistant", "a", "", "", {{"c", "f", "{}"}}}, {"tool", "r", "f", "c", {}}};
  req.Tools = {{{"type", "function"}}};
  std::vector<std::string> got;
  auto ok = p.ChatStream(Context::Background(), req, [&](std::string_view t) { got.emplace_back(t); });
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // The empty final piece is not delivered.
  EXPECT_EQ(got, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(s.Requests()[0].body,
            R"({"model":"m","messages":[{"role":"system"},{"role":"assistant","content":"a"}],"stream":true})");
}

}  // namespace
}  // namespace tarnvik::llm

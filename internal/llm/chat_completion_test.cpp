/*
 * Checks the chat-completion client against a fake model server: address completion and key
 * lookup, the exact bytes of request bodies, reply decoding from the body alone, failures that
 * stop a request before it is sent, streaming, and tracing. Each test points a client at the
 * server with clientFor, queues canned replies with Enqueue and then inspects what arrived through
 * Requests. Cases share one server and consume replies in order, so each reply is queued before
 * the request that takes it.
 */
#include "internal/llm/chat_completion.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::llm {
namespace {

using fakemodel::FakeModelServer;
using json = nlohmann::json;

// Fields are set directly so no environment key is read; the /v1 prefix lets the tests check the
// full path that reached the server.
ChatCompletionProvider clientFor(const FakeModelServer& s) {
  ChatCompletionProvider p;
  p.BaseURL = s.BaseURL() + "/v1/chat/completions";
  p.APIKey = "sk-test-secret";
  return p;
}

// nlohmann::json sorts object keys, which is why the expected bodies list description, name,
// parameters and put function before type.
json tool(const std::string& name) {
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}};
}

TEST(NewChatCompletion, CompletesTheAddressAndLooksUpTheKey) {
  struct Case {
    std::string base, want;
  };
  // The third case shows a trailing slash is not trimmed, and the empty case falls back to the
  // default address.
  for (const Case& c : {Case{"https://x.test/v1/chat/completions", "https://x.test/v1/chat/completions"},
                        Case{"https://x.test/v1", "https://x.test/v1/chat/completions"},
                        Case{"https://x.test/v1/", "https://x.test/v1//chat/completions"},
                        Case{"", "https://api.openai.com/v1/chat/completions"}}) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(NewChatCompletion(c.base, "nokeybackend").BaseURL, c.want);
  }
  // For this backend the key is read from the variable set here; once it is unset the key is empty
  // rather than an error.
  setenv("MYGROQ_API_KEY", "k-123", 1);
  EXPECT_EQ(NewChatCompletion("", "mygroq").APIKey, "k-123");
  unsetenv("MYGROQ_API_KEY");
  EXPECT_EQ(NewChatCompletion("", "mygroq").APIKey, "");
}

// Bodies are compared byte for byte, so key order and the omission of empty fields both matter.
TEST(ChatCompletion, SendsBodiesLaidOutExactly) {
  ChatRequest plain;
  plain.Model = "m1";
  plain.UserPrompt = "hi";

  ChatRequest with_tools = plain;
  with_tools.SystemPrompt = "sys";
  with_tools.Tools = {tool("read_file")};

  ChatRequest compound;
  compound.Model = "groq/compound";
  compound.UserPrompt = "q";
  // The string and the non-function entry are expected to drop out, leaving the two function names
  // in their order.
  compound.Tools = {tool("read_file"), json("junk"), {{"type", "other"}}, tool("web_search")};
  ChatRequest compound_bare = compound;
  compound_bare.Tools.clear();

  ChatRequest conversation;
  conversation.Model = "m2";
  // Going by the expected body, the fields run role, content, name, tool call id, calls.
  conversation.Messages = {
      {"user", "look", "", "", {}},
      {"assistant", "", "", "", {{"c1", "read_file", R"({"path":"a"})"}, {"c2", "list_files", "{}"}}},
      {"tool", "A", "read_file", "c1", {}},
      {"tool", "<b>", "list_files", "c2", {}},
  };

  struct Case {
    std::string name;
    ChatRequest req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"two messages", plain,
       R"({"model":"m1","messages":[{"role":"system"},{"role":"user","content":"hi"}],"temperature":0})"},
      {"tools", with_tools,
       R"({"model":"m1","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],)"
       R"("tools":[{"function":{"description":"d","name":"read_file","parameters":{"type":"object"}},"type":"function"}],)"
       R"("tool_choice":"auto","temperature":0})"},
      {"compound", compound,
       R"({"model":"groq/compound","messages":[{"role":"system"},{"role":"user","content":"q"}],)"
       R"("compound_custom":{"tools":{"enabled_tools":["read_file","web_search"]}},"temperature":0})"},
      {"compound without tools", compound_bare,
       R"({"model":"groq/compound","messages":[{"role":"system"},{"role":"user","content":"q"}],)"
       R"("compound_custom":{"tools":{}},"temperature":0})"},
      {"conversation, no user prompt", conversation,
       R"({"model":"m2","messages":[{"role":"system"},{"role":"user","content":"look"},)"
       R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"list_files","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"A","tool_call_id":"c1","name":"read_file"},)"
       R"({"role":"tool","content":"\u003cb\u003e","tool_call_id":"c2","name":"list_files"}],"temperature":0})"},
  };
  FakeModelServer s;
  auto p = clientFor(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each Chat consumes one queued reply, so one is queued per case.
    s.Enqueue("/chat/completions", fakemodel::ChatText("ok"));
    auto resp = p.Chat(Context::Background(), c.req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto sent = s.Requests().back();
    // The path keeps /v1 because BaseURL already held the whole endpoint.
    EXPECT_EQ(sent.path, "/v1/chat/completions");
    EXPECT_EQ(sent.body, c.want);
    EXPECT_EQ(sent.Header("Authorization"), "Bearer sk-test-secret");
    EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  }
}

TEST(ChatCompletion, ReadsRepliesByTheBodyAlone) {
  using fakemodel::Reply;
  // Only the first choice is read, so "second" must never show up as text.
  const json two_choices = {
      {"choices", {{{"message", {{"content", "first"}}}}, {{"message", {{"content", "second"}}}}}}};
  const json null_content = {
      {"choices",
       {{{"message",
          {{"content", nullptr},
           {"tool_calls",
            {{{"id", "t1"}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", "{}"}}}}}}}}}}}};
  struct Case {
    std::string name;
    Reply reply;
    std::string text;
    std::vector<ChatToolCall> calls;
    std::string error;  // a prefix of the error text
  };
  // The error column is a prefix; the 200 and 500 error cases show the status plays no part, and a
  // failed generation in call syntax becomes a call whose id, call_a, comes from the text parser
  // rather than the reply.
  const std::vector<Case> cases = {
      {"first choice only", fakemodel::JSONReply(two_choices), "first", {}, ""},
      {"null content with calls", fakemodel::JSONReply(null_content), "", {{"t1", "read_file", "{}"}}, ""},
      {"failed generation holds calls",
       fakemodel::APIError("tool_use_failed", R"([read_file(path="main.go")])"),
       "",
       {{"call_a", "read_file", R"({"path":"main.go"})"}},
       ""},
      {"failed generation without calls", fakemodel::APIError("bad", "just prose"), "", {}, "API error: bad"},
      {"error whatever the status", fakemodel::APIError("rate limited", "", 200), "", {}, "API error: rate limited"},
      {"error on 500", fakemodel::APIError("down", "", 500), "", {}, "API error: down"},
      {"no choices", fakemodel::JSONReply({{"choices", json::array()}}), "", {}, "empty response from API"},
      {"html page", fakemodel::HTMLPage(502, "<html>Bad Gateway</html>"), "", {}, "[json.exception.parse_error"},
      {"wrong kind",
       fakemodel::JSONReply({{"choices", "x"}}),
       "",
       {},
       "field reply.choices: expected array, got string"},
  };
  FakeModelServer s;
  auto p = clientFor(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.Enqueue("/chat/completions", c.reply);
    auto resp = Ask(Context::Background(), p, "m", "", "hi");
    if (!c.error.empty()) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_TRUE(resp.error().message().starts_with(c.error)) << resp.error().message();
      continue;
    }
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->Text, c.text);
    EXPECT_EQ(resp->ToolCalls, c.calls);
  }
}

// Both entry points fail with the same message when the key is empty, and a context that was
// already cancelled fails with kCanceled; the empty request list shows none of them reached the
// server.
TEST(ChatCompletion, FailsBeforeSendingWithoutKeyAndOnCancel) {
  FakeModelServer s;
  auto p = clientFor(s);
  p.APIKey.clear();
  ChatRequest req;
  req.UserPrompt = "hi";
  auto no_key = p.Chat(Context::Background(), req);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().message(), "API key not defined");
  auto no_key_stream = p.ChatStream(Context::Background(), req, [](std::string_view) {});
  ASSERT_FALSE(no_key_stream.has_value());
  EXPECT_EQ(no_key_stream.error().message(), "API key not defined");

  p.APIKey = "k";
  Context done = Context::Background().WithCancel();
  done.Cancel();
  auto canceled = p.Chat(done, req);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().Is(ErrorCode::kCanceled));
  EXPECT_TRUE(s.Requests().empty());
}

// The stream mixes a comment line, blank lines, a non-JSON payload and an empty choices list, all
// of which are skipped; "[DONE]" stops reading, so "C" after it is never delivered.
TEST(ChatCompletion, StreamsPiecesUntilDone) {
  FakeModelServer s;
  auto p = clientFor(s);
  s.Enqueue(
      "/chat/completions",
      fakemodel::SSELines({": keep-alive", "", R"(data: {"choices":[{"delta":{"content":"A"}}]})", "", "data: not json",
                           R"(data: {"choices":[]})", R"(data: {"choices":[{"delta":{"content":"B"}}]})",
                           "data: [DONE]", R"(data: {"choices":[{"delta":{"content":"C"}}]})"}));
  // The second reply is queued up front for the failing call further down.
  s.Enqueue("/chat/completions", fakemodel::APIError("overloaded", "", 503));
  ChatRequest req;
  req.Model = "m";
  req.Messages = {{"assistant", "x", "", "", {{"c1", "f", "{}"}}}};
  std::vector<std::string> got;
  auto ok = p.ChatStream(Context::Background(), req, [&](std::string_view t) { got.emplace_back(t); });
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B"}));
  // In stream mode the assistant's tool call is left out, and stream comes before temperature.
  EXPECT_EQ(
      s.Requests()[0].body,
      R"({"model":"m","messages":[{"role":"system"},{"role":"assistant","content":"x"}],"stream":true,"temperature":0})");

  // stderr is captured because a non-200 status is also printed there.
  testing::internal::CaptureStderr();
  auto failed = p.ChatStream(Context::Background(), req, [&](std::string_view t) { got.emplace_back(t); });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.has_value());
  const std::string body = R"({"error":{"message":"overloaded","type":"invalid_request_error"}})";
  EXPECT_EQ(failed.error().message(), "HTTP 503: " + body);
  EXPECT_EQ(err, "\n[HTTP 503] " + body + "\n");

  // Any status but 200 is an error before a single line is delivered.
  fakemodel::Reply created = fakemodel::SSE({"C"});
  created.status = 201;
  s.Enqueue("/chat/completions", created);
  got.clear();
  testing::internal::CaptureStderr();
  auto not_ok = p.ChatStream(Context::Background(), req, [&](std::string_view t) { got.emplace_back(t); });
  err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(not_ok.has_value());
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(not_ok.error().message(), "HTTP 201: " + created.body);
  EXPECT_EQ(err, "\n[HTTP 201] " + created.body + "\n");
}

// Tracing is switched on for this call only; the trace must hold the full request body, the URL
// and the start of the response, but never the client's key.
TEST(ChatCompletion, TracesWithoutTheKey) {
  FakeModelServer s;
  auto p = clientFor(s);
  s.Enqueue("/chat/completions", fakemodel::ChatText("traced"));
  setenv("TARNVIK_DEBUG", "1", 1);
  testing::internal::CaptureStderr();
  auto resp = Ask(Context::Background(), p, "", "", "hi");
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv("TARNVIK_DEBUG");
  ASSERT_TRUE(resp.has_value());
  const std::string sent = s.Requests()[0].body;
  EXPECT_NE(err.find("\n=== REQUEST TO " + p.BaseURL + " ===\n" + sent + "\n\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[HTTP] Making request to " + p.BaseURL + "\n"), std::string::npos);
  EXPECT_NE(err.find("=== RESPONSE ===\n{"), std::string::npos);
  EXPECT_EQ(err.find("sk-test-secret"), std::string::npos);
}

}  // namespace
}  // namespace tarnvik::llm

/*
 * Builds JSON request bodies for a chat-completion endpoint, posts them with a bearer key, and
 * reads replies either whole or as a line stream. buildBody turns a ChatRequest into the message
 * list, using wireMessage for each message, and postRequest wraps the body with the headers. Chat
 * sends it and hands the raw body to decodeReply, which checks the error member before the
 * choices. ChatStream sends the same body with stream set and passes each delta's text to the
 * caller as lines arrive. Both refuse to send anything while the key is empty.
 */
#include "internal/llm/chat_completion.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "internal/base/address.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/config/keys.hpp"
#include "internal/diag/diag.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/llm/toolparse.hpp"
#include "internal/llm/wire.hpp"

namespace tarnvik::llm {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kEndpoint = "/chat/completions";

// The one place the client learns a backend's key.

ordered_json wireMessage(const std::string& role, const std::string& content, const std::vector<ChatToolCall>* calls,
                         const std::string& tool_call_id, const std::string& name) {
  // ordered_json keeps insertion order, so keys come out as role, content, tool_calls,
  // tool_call_id, name; empty fields are left out, so a system message with no prompt is just
  // {"role":"system"}.
  ordered_json m;
  m["role"] = role;
  if (!content.empty()) m["content"] = content;
  // A null pointer and an empty list both leave tool_calls out; each call's arguments go out as
  // the stored text, not as parsed JSON.
  if (calls && !calls->empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& c : *calls) {
      ordered_json call;
      call["id"] = c.ID;
      call["type"] = "function";
      ordered_json fn;
      fn["name"] = c.Name;
      fn["arguments"] = c.Arguments;
      call["function"] = std::move(fn);
      list.push_back(std::move(call));
    }
    m["tool_calls"] = std::move(list);
  }
  if (!tool_call_id.empty()) m["tool_call_id"] = tool_call_id;
  if (!name.empty()) m["name"] = name;
  return m;
}

std::string buildBody(const ChatRequest& req, bool stream) {
  static const std::string kNone;
  ordered_json messages = ordered_json::array();
  // The system message is always first, even with empty content; the conversation follows, then
  // the user prompt only when it is non-empty.
  messages.push_back(wireMessage("system", req.SystemPrompt, nullptr, kNone, kNone));
  for (const auto& m : req.Messages) {
    // Streamed requests drop earlier tool calls, so an assistant turn that only made calls goes
    // out as its role plus whatever content it had.
    messages.push_back(wireMessage(m.Role, m.Content, stream ? nullptr : &m.ToolCalls, m.ToolCallID, m.Name));
  }
  if (!req.UserPrompt.empty()) messages.push_back(wireMessage("user", req.UserPrompt, nullptr, kNone, kNone));

  ordered_json body;
  body["model"] = req.Model;
  body["messages"] = std::move(messages);
  // Matched by substring, so any model name containing it takes this branch; with no tool names
  // the body still carries compound_custom with an empty tools object.
  if (req.Model.find("compound") != std::string::npos) {
    // Compound models run their own server-side tools: they get the names to
    // enable, never the definitions.
    ordered_json tools = ordered_json::object();
    auto names = extractToolNames(req.Tools);
    if (!names.empty()) tools["enabled_tools"] = names;
    body["compound_custom"] = ordered_json{{"tools", tools}};
  } else if (!req.Tools.empty()) {
    ordered_json tools = ordered_json::array();
    // Each definition is copied as given, and tool_choice "auto" is sent only when there is at
    // least one tool.
    for (const auto& t : req.Tools) tools.push_back(ordered_json(t));
    body["tools"] = std::move(tools);
    body["tool_choice"] = "auto";
  }
  if (stream) body["stream"] = true;
  // Temperature is fixed at zero for both whole and streamed requests.
  body["temperature"] = 0;
  return base::MarshalJSON(body);
}

// The URL is already the full endpoint, so no path is added; the key travels only in this
// Authorization header.
httpclient::Request postRequest(const ChatCompletionProvider& p, std::string body) {
  httpclient::Request r;
  r.method = "POST";
  r.url = p.BaseURL;
  r.source = "base_url";
  r.headers = {{"Authorization", "Bearer " + p.APIKey}, {"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Shapes are checked before use: parse, then null, then object, then both error and choices. A
// body of "null" gives "empty response from API", and an HTML page fails in the parser.
Result<ChatResponse> decodeReply(const std::string& body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return Fail(parsed.error());
  const json& reply = *parsed;
  if (reply.is_null()) return Failf("empty response from API");
  if (!reply.is_object()) return Fail(base::FieldTypeError("reply", "object", reply));

  auto error = objectMember(reply, "error", "reply");
  if (!error) return Fail(error.error());
  auto choices = arrayMember(reply, "choices", "reply");
  if (!choices) return Fail(choices.error());

  // An error member wins over choices; its message is required, and the reply fails unless
  // failed_generation yields at least one tool call.
  if (*error) {
    auto message = stringMember(**error, "message", "reply.error");
    if (!message) return Fail(message.error());
    // Some services reject a reply that wrote its tool calls as text and
    // hand that text back; those calls are as good as structured ones.
    if (auto failed = stringMember(**error, "failed_generation", "reply.error"); failed && !failed->empty()) {
      auto calls = ParseToolCallsFromText(*failed);
      if (!calls.empty()) return ChatResponse{"", std::move(calls)};
    }
    return Failf("API error: %s", base::OneLine(base::Excerpt(*message)));
  }
  // Missing, null and empty choices all count as an empty response; only the first choice is ever
  // read.
  if (!*choices || (*choices)->empty()) return Failf("empty response from API");

  const json& first = (**choices)[0];
  ChatResponse out;
  // A null first choice, like a missing message below, is a success with no text and no calls.
  if (first.is_null()) return out;
  if (!first.is_object()) return Fail(base::FieldTypeError("reply.choices", "object", first));
  // Informational: a kind other than text leaves it unknown.
  if (auto finish = stringMember(first, "finish_reason", "reply.choices")) out.FinishReason = std::move(*finish);
  auto message = objectMember(first, "message", "reply.choices");
  if (!message) return Fail(message.error());
  if (!*message) return out;
  auto content = stringMember(**message, "content", "reply.choices.message");
  if (!content) return Fail(content.error());
  out.Text = std::move(*content);
  // Arguments are decoded in text form, the same form wireMessage sends back.
  auto calls = decodeToolCalls(**message, "reply.choices.message", ArgumentsForm::kText);
  if (!calls) return Fail(calls.error());
  out.ToolCalls = std::move(*calls);
  return out;
}

}  // namespace

ChatCompletionProvider NewChatCompletion(std::string_view base_url, std::string_view backend) {
  ChatCompletionProvider p;
  p.BaseURL = base_url.empty() ? std::string(kDefaultChatCompletionBaseURL) : std::string(base_url);
  if (!p.BaseURL.ends_with(kEndpoint)) p.BaseURL += kEndpoint;
  // Looked up once, here; an empty key is not an error until a request is made.
  p.APIKey = config::GetAPIKey(backend);
  return p;
}

Result<ChatResponse> ChatCompletionProvider::Chat(Context& ctx, const ChatRequest& req) {
  // Checked before the body is built, so without a key nothing reaches the server.
  if (APIKey.empty()) return Failf("API key not defined");
  std::string body = buildBody(req, false);
  // Formatted only when tracing: the bodies can be large.
  if (diag::Enabled()) debugBlock(Sprintf("\n=== REQUEST TO %s ===\n%s\n\n", base::RedactedURL(BaseURL), body));
  if (diag::Enabled()) debugBlock(Sprintf("[HTTP] Making request to %s\n", base::RedactedURL(BaseURL)));
  // The traces print only the redacted URL and the bodies, so the key, which lives in the header,
  // never appears in them.
  auto resp = httpclient::Do(ctx, postRequest(*this, std::move(body)));
  if (!resp) return Fail(resp.error());
  if (diag::Enabled()) debugBlock(Sprintf("=== RESPONSE ===\n%s\n\n", resp->body));
  // The status is not looked at: services put their error text in the body.
  return decodeReply(resp->body);
}

Result<void> ChatCompletionProvider::ChatStream(Context& ctx, const ChatRequest& req,
                                                const std::function<void(std::string_view)>& on_text) {
  if (APIKey.empty()) return Failf("API key not defined");
  // The line callback returns true to keep reading and false to stop: "[DONE]" stops, while
  // non-data lines, bad JSON, empty choices and missing deltas are skipped rather than failing the
  // stream.
  auto resp = httpclient::Stream(
      ctx, postRequest(*this, buildBody(req, true)),
      [&](std::string_view line) {
        if (!line.starts_with("data: ")) return true;
        std::string_view payload = line.substr(6);
        if (payload == "[DONE]") return false;
        auto chunk = base::ParseJSON(payload);
        if (!chunk || !chunk->is_object()) return true;
        auto choices = chunk->find("choices");
        if (choices == chunk->end() || !choices->is_array() || choices->empty()) return true;
        const json& first = (*choices)[0];
        if (!first.is_object()) return true;
        auto delta = first.find("delta");
        if (delta == first.end() || !delta->is_object()) return true;
        auto content = delta->find("content");
        // Empty pieces are not delivered, so on_text only ever sees non-empty text.
        if (content != delta->end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
          on_text(content->get_ref<const std::string&>());
        }
        return true;
      },
      /*only_status=*/200);
  if (!resp) return Fail(resp.error());
  // With any status other than 200 no line reaches on_text; the excerpted body is both printed to
  // stderr and returned.
  if (resp->status != 200) {
    const std::string said = base::Excerpt(resp->body);
    std::string line = Sprintf("\n[HTTP %d] %s\n", resp->status, said);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return Failf("HTTP %d: %s", resp->status, said);
  }
  return Ok();
}

}  // namespace tarnvik::llm

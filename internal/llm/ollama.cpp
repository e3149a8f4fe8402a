/*
 * Talks to an Ollama chat endpoint by posting JSON bodies built from a ChatRequest and decoding
 * the reply into a ChatResponse. Chat sends one non-streamed request. When the reply has no
 * structured tool calls, Chat falls back to function blocks written into the text. ChatStream
 * sends a request stripped of tool traffic and passes each non-empty content piece to the caller
 * as it arrives. Both paths turn a non-2xx status or an "error" member into an "ollama error:"
 * message, and prefer the server's own text over the raw body.
 */
#include "internal/llm/ollama.hpp"

#include <sstream>

#include <re2/re2.h>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/diag/diag.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/llm/wire.hpp"

namespace tarnvik::llm {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kOllamaEndpoint = "/api/chat";

ordered_json ollamaMessage(const std::string& role, const std::string& content,
                           const std::vector<ChatToolCall>* calls) {
  ordered_json m;
  m["role"] = role;
  // Empty content is left out rather than sent as "", so an assistant turn that only calls tools
  // carries just a role and tool_calls.
  if (!content.empty()) m["content"] = content;
  if (calls && !calls->empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& c : *calls) {
      // Ollama wants the arguments as an object, not as JSON text.
      ordered_json args(nullptr);
      // Arguments that don't parse, or parse to something other than an object, go out as null:
      // "not json" becomes "arguments":null.
      if (auto parsed = base::ParseJSON(c.Arguments); parsed && parsed->is_object()) args = ordered_json(*parsed);
      ordered_json fn;
      // Every call gets index 0 and an empty id, so the caller's call ids are never sent.
      fn["index"] = 0;
      fn["name"] = c.Name;
      fn["arguments"] = std::move(args);
      ordered_json call;
      call["id"] = "";
      call["function"] = std::move(fn);
      list.push_back(std::move(call));
    }
    m["tool_calls"] = std::move(list);
  }
  return m;
}

std::string ollamaBody(const ChatRequest& req, bool stream) {
  ordered_json messages = ordered_json::array();
  // The system message always comes first. With an empty prompt it holds only a role.
  messages.push_back(ollamaMessage("system", req.SystemPrompt, nullptr));
  for (const auto& m : req.Messages) {
    // A streamed request carries no tool traffic: tool results are dropped, other messages lose
    // their tool calls, and no tools list is sent.
    if (stream && m.Role == "tool") continue;
    messages.push_back(ollamaMessage(m.Role, m.Content, stream ? nullptr : &m.ToolCalls));
  }
  if (!req.UserPrompt.empty()) messages.push_back(ollamaMessage("user", req.UserPrompt, nullptr));
  ordered_json body;
  body["model"] = req.Model;
  body["messages"] = std::move(messages);
  body["stream"] = stream;
  if (!stream && !req.Tools.empty()) {
    ordered_json tools = ordered_json::array();
    for (const auto& t : req.Tools) tools.push_back(ordered_json(t));
    body["tools"] = std::move(tools);
  }
  return base::MarshalJSON(body);
}

// The first JSON value of the text; what follows it is not read.
Result<json> firstValue(const std::string& text) {
  // Depth is checked on the raw text before any parsing, so an extremely nested reply fails with
  // the depth error instead of being built into a tree.
  if (auto deep = base::CheckJSONDepth(text); !deep) return Fail(deep.error());
  std::istringstream in(text);
  json v;
  try {
    in >> v;
  } catch (const json::exception& e) {
    return Fail(base::Excerpt(e.what()));
  }
  return v;
}

// The server's own words for a failure, "" when the reply is not one.
std::string serverError(const json& reply) {
  if (!reply.is_object()) return "";
  auto it = reply.find("error");
  if (it == reply.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return base::MarshalJSON(*it);
}

// Function blocks written into the text, each on one line, with their
// parameters as elements.
std::vector<ChatToolCall> parseXMLToolCalls(std::string_view content) {
  // RE2's dot does not match newlines by default, so a block spread over several lines is not
  // found. The lazy body stops at the first closing tag.
  static const RE2 block(R"(<function=([^>]+)>(.*?)</function>)");
  // A value containing '<' does not match, so that parameter is skipped and scanning continues
  // after it.
  static const RE2 param(R"(<parameter=([^>]+)>([^<]*)</parameter>)");
  std::vector<ChatToolCall> calls;
  re2::StringPiece input(content.data(), content.size());
  std::string name, body;
  while (RE2::FindAndConsume(&input, block, &name, &body)) {
    json args = json::object();
    re2::StringPiece params(body);
    std::string key, value;
    while (RE2::FindAndConsume(&params, param, &key, &value)) {
      std::string_view v = base::TrimSpace(value);
      // Parameters with an empty trimmed value are dropped. Keys and values are stored trimmed,
      // but the function name is not.
      if (v.empty()) continue;
      args[std::string(base::TrimSpace(key))] = std::string(v);
    }
    // Ids number the calls found so far (xml_0, xml_1, …). A block without parameters gets the
    // arguments "{}".
    calls.push_back(ChatToolCall{Sprintf("xml_%d", static_cast<int64_t>(calls.size())), name, base::MarshalJSON(args)});
  }
  return calls;
}

httpclient::Request ollamaPost(const std::string& url, std::string body) {
  httpclient::Request r;
  r.method = "POST";
  r.url = url;
  r.source = "base_url";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

bool success(int status) { return status >= 200 && status < 300; }

Error failedReply(int status, const std::string& body, const json* reply) {
  std::string said = reply ? serverError(*reply) : "";
  // With no server text, the trimmed body is used instead, e.g. "HTTP 502: <html>Bad
  // Gateway</html>".
  if (said.empty()) said = Sprintf("HTTP %d: %s", status, base::TrimSpace(body));
  return Errorf("ollama error: %s", base::OneLine(base::Excerpt(said)));
}

}  // namespace

OllamaProvider NewOllama(std::string_view base_url) {
  OllamaProvider p;
  p.BaseURL = base_url.empty() ? std::string(kDefaultOllamaBaseURL) : std::string(base_url);
  if (!p.BaseURL.ends_with(kOllamaEndpoint)) p.BaseURL += kOllamaEndpoint;
  return p;
}

Result<ChatResponse> OllamaProvider::Chat(Context& ctx, const ChatRequest& req) {
  httpclient::Request r = ollamaPost(BaseURL, ollamaBody(req, false));
  r.timeout = kOllamaTimeout;
  auto resp = httpclient::Do(ctx, r);
  if (!resp) return Fail(resp.error());

  // The body is parsed before the status is checked, so a failing status can still report the
  // server's "error" member.
  auto reply = firstValue(resp->body);
  // An answer the server marks as failed (by status or by an "error"
  // member) is an error, never an empty reply.
  if (!success(resp->status)) return Fail(failedReply(resp->status, resp->body, reply ? &*reply : nullptr));
  if (!reply) return Fail(reply.error());
  // A 2xx reply that carries an "error" member is a failure too.
  if (!serverError(*reply).empty()) return Fail(failedReply(resp->status, resp->body, &*reply));
  if (!reply->is_object()) {
    // A bare JSON null counts as an empty answer.
    if (reply->is_null()) return ChatResponse{};
    return Fail(base::FieldTypeError("reply", "object", *reply));
  }

  auto done = stringMember(*reply, "done_reason", "reply");
  auto message = objectMember(*reply, "message", "reply");
  if (!message) return Fail(message.error());
  ChatResponse out;
  if (done) out.FinishReason = std::move(*done);
  // A reply with no message returns only its finish reason.
  if (!*message) return out;
  auto content = stringMember(**message, "content", "reply.message");
  if (!content) return Fail(content.error());
  out.Text = std::move(*content);
  auto calls = decodeToolCalls(**message, "reply.message", ArgumentsForm::kObject);
  if (!calls) return Fail(calls.error());
  out.ToolCalls = std::move(*calls);
  if (out.ToolCalls.empty()) {
    size_t at = out.Text.find("<function=");
    if (at != std::string::npos) {
      if (diag::Enabled()) debugBlock(Sprintf("\n### XML DETECTED in response:\n%s\n\n", out.Text));
      auto parsed = parseXMLToolCalls(out.Text);
      debugBlock(Sprintf("### PARSED %d XML tool calls\n\n", static_cast<int64_t>(parsed.size())));
      if (!parsed.empty()) {
        out.ToolCalls = std::move(parsed);
        out.Text.resize(at);
      }
    }
  }
  return out;
}

Result<void> OllamaProvider::ChatStream(Context& ctx, const ChatRequest& req,
                                        const std::function<void(std::string_view)>& on_text) {
  Error said;
  auto resp = httpclient::Stream(ctx, ollamaPost(BaseURL, ollamaBody(req, true)), [&](std::string_view line) {
    auto chunk = base::ParseJSON(line);
    if (!chunk || !chunk->is_object()) return true;
    // The error is kept in said and ends the stream. It is reported only after any transport
    // failure has been checked.
    if (std::string e = serverError(*chunk); !e.empty()) {
      said = Errorf("ollama error: %s", base::OneLine(base::Excerpt(e)));
      return false;
    }
    auto message = chunk->find("message");
    if (message == chunk->end() || !message->is_object()) return true;
    auto content = message->find("content");
    // Empty pieces, such as a final chunk that only sets done, are not passed on.
    if (content != message->end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
      on_text(content->get_ref<const std::string&>());
    }
    return true;
  });
  if (!resp) return Fail(resp.error());
  if (said) return Fail(said);
  if (!success(resp->status)) {
    // firstValue lets a JSON "error" member be reported. If the body isn't JSON, the raw body is
    // used instead.
    auto reply = firstValue(resp->body);
    return Fail(failedReply(resp->status, resp->body, reply ? &*reply : nullptr));
  }
  return Ok();
}

}  // namespace tarnvik::llm

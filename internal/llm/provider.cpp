/*
 * Converts chat messages to and from JSON and holds helpers the provider clients share. The strict
 * member readers report a value of the wrong kind as a field error with a dotted path.
 * decodeToolCalls decodes a reply's tool_calls array, and extractToolNames pulls tool names out of
 * definitions. ChatMessageFromJSON reads back what ChatMessageToJSON writes. Ask and AskOn each
 * wrap a single Chat call.
 */
#include "internal/llm/provider.hpp"

#include <cstdio>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/diag/diag.hpp"
#include "internal/llm/wire.hpp"

namespace tarnvik::llm {
namespace {

using json = nlohmann::json;

// The path, wanted kind and value become a message such as "field message.role: expected string,
// got number".
Error kindError(const json& v, std::string_view where, std::string_view want) {
  return base::FieldTypeError(where, want, v);
}

// Message keys are matched exactly first, then ignoring case, as a
// field-name decoder does.
const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  // In the fallback scan, the first key in iteration order that matches apart from ASCII case is
  // returned.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t n = 0; n < k.size() && same; ++n)
      same = std::tolower(static_cast<unsigned char>(k[n])) == std::tolower(static_cast<unsigned char>(key[n]));
    if (same) return &*i;
  }
  return nullptr;
}

Result<std::string> textOf(const json& obj, std::string_view key, std::string_view where) {
  const json* v = member(obj, key);
  // Missing and null both read as an empty string, so a message with no "name" decodes with Name
  // empty.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(kindError(*v, Sprintf("%s.%s", where, key), "string"));
  return v->get<std::string>();
}

}  // namespace

std::vector<std::string> extractToolNames(const std::vector<json>& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) {
    // Entries that are not a well-formed function tool are skipped, not reported:
    // {"type":"function","function":{"name":"x"}} gives "x", and anything else adds nothing.
    if (!t.is_object()) continue;
    auto type = t.find("type");
    if (type == t.end() || !type->is_string() || *type != "function") continue;
    auto fn = t.find("function");
    if (fn == t.end() || !fn->is_object()) continue;
    auto name = fn->find("name");
    if (name == fn->end() || !name->is_string()) continue;
    names.push_back(name->get<std::string>());
  }
  return names;
}

void debugBlock(std::string_view text) {
  // Nothing is written unless diagnostics are on; the flush pushes the block out at once.
  if (!diag::Enabled()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Result<std::string> stringMember(const json& obj, std::string_view key, std::string_view where) {
  // Unlike textOf, this matches the key exactly. Missing or null give an empty string, and any
  // other non-string gives an error naming where.key.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(kindError(*it, Sprintf("%s.%s", where, key), "string"));
  return it->get<std::string>();
}

Result<const json*> objectMember(const json& obj, std::string_view key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return Fail(kindError(*it, Sprintf("%s.%s", where, key), "object"));
  return &*it;
}

Result<const json*> arrayMember(const json& obj, std::string_view key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return Fail(kindError(*it, Sprintf("%s.%s", where, key), "array"));
  return &*it;
}

Result<std::vector<ChatToolCall>> decodeToolCalls(const json& message, std::string_view where, ArgumentsForm form) {
  std::vector<ChatToolCall> out;
  auto calls = arrayMember(message, "tool_calls", where);
  if (!calls) return Fail(calls.error());
  // An absent or null tool_calls yields an empty list, not an error.
  if (!*calls) return out;
  const std::string callsAt = Sprintf("%s.tool_calls", where);
  const std::string functionAt = callsAt + ".function";
  for (const auto& c : **calls) {
    ChatToolCall call;
    // Under the object form, a call with no function or no arguments still carries "{}", so
    // Arguments is always object text there.
    if (form == ArgumentsForm::kObject) call.Arguments = "{}";
    if (c.is_object()) {
      auto id = stringMember(c, "id", callsAt);
      if (!id) return Fail(id.error());
      call.ID = std::move(*id);
      auto fn = objectMember(c, "function", callsAt);
      if (!fn) return Fail(fn.error());
      if (*fn) {
        auto name = stringMember(**fn, "name", functionAt);
        if (!name) return Fail(name.error());
        call.Name = std::move(*name);
        // The text form keeps the arguments string as sent; the object form re-serializes the
        // object, so {"path":"a"} becomes its JSON text.
        if (form == ArgumentsForm::kText) {
          auto args = stringMember(**fn, "arguments", functionAt);
          if (!args) return Fail(args.error());
          call.Arguments = std::move(*args);
        } else {
          auto args = objectMember(**fn, "arguments", functionAt);
          if (!args) return Fail(args.error());
          if (*args) call.Arguments = base::MarshalJSON(**args);
        }
      }
    } else if (!c.is_null()) {
      return Fail(base::FieldTypeError(callsAt, "object", c));
    }
    // A null entry reaches here too, as a call that is empty apart from the default arguments, so
    // positions match the array.
    out.push_back(std::move(call));
  }
  return out;
}

nlohmann::ordered_json ChatMessageToJSON(const ChatMessage& m) {
  nlohmann::ordered_json out;
  // ordered_json keeps insertion order, so role and content always come first in the output.
  out["role"] = m.Role;
  out["content"] = m.Content;
  if (!m.Name.empty()) out["name"] = m.Name;
  if (!m.ToolCallID.empty()) out["tool_call_id"] = m.ToolCallID;
  if (!m.ToolCalls.empty()) {
    auto calls = nlohmann::ordered_json::array();
    for (const auto& c : m.ToolCalls) {
      nlohmann::ordered_json call;
      // Tool-call keys are written capitalized, and ChatMessageFromJSON reads these same keys
      // back.
      call["ID"] = c.ID;
      call["Name"] = c.Name;
      call["Arguments"] = c.Arguments;
      calls.push_back(std::move(call));
    }
    out["tool_calls"] = std::move(calls);
  }
  return out;
}

Result<ChatMessage> ChatMessageFromJSON(const json& j) {
  if (j.is_null()) return ChatMessage{};
  if (!j.is_object()) return Fail(kindError(j, "message", "object"));
  ChatMessage m;
  struct Field {
    std::string_view key;
    std::string* into;
  };
  for (const Field& f : {Field{"role", &m.Role}, Field{"content", &m.Content}, Field{"name", &m.Name},
                         Field{"tool_call_id", &m.ToolCallID}}) {
    // Each text field is looked up with the case-blind member; the first one of the wrong kind
    // ends the decode with its error.
    auto v = textOf(j, f.key, "message");
    if (!v) return Fail(v.error());
    *f.into = std::move(*v);
  }
  const json* calls = member(j, "tool_calls");
  if (calls && !calls->is_null()) {
    if (!calls->is_array()) return Fail(kindError(*calls, "message.tool_calls", "array"));
    for (const auto& c : *calls) {
      if (c.is_null()) {
        m.ToolCalls.emplace_back();
        continue;
      }
      if (!c.is_object()) return Fail(kindError(c, "message.tool_calls", "object"));
      ChatToolCall call;
      for (const auto& [key, into] : {std::pair<std::string_view, std::string*>{"ID", &call.ID},
                                      {"Name", &call.Name},
                                      {"Arguments", &call.Arguments}}) {
        auto v = textOf(c, key, "message.tool_calls");
        if (!v) return Fail(v.error());
        *into = std::move(*v);
      }
      m.ToolCalls.push_back(std::move(call));
    }
  }
  return m;
}

}  // namespace tarnvik::llm

namespace tarnvik::llm {

// "length" is the chat-completion services' word and Ollama's alike.
bool CutOff(const ChatResponse& reply) { return reply.FinishReason == "length"; }

Result<ChatResponse> Ask(Context& ctx, Provider& provider, std::string_view model, std::string_view system,
                         std::string_view user) {
  ChatRequest req;
  req.SystemPrompt = std::string(system);
  req.UserPrompt = std::string(user);
  req.Model = std::string(model);
  // UserPrompt is set and Messages is empty, so the request is the system prompt, then this one
  // user turn, with no tools.
  return provider.Chat(ctx, req);
}

Result<ChatResponse> AskOn(Context& ctx, Provider& provider, std::string_view model, std::string_view system,
                           std::vector<ChatMessage> messages) {
  ChatRequest req;
  req.SystemPrompt = std::string(system);
  req.Model = std::string(model);
  // UserPrompt stays empty, so nothing is added after the given messages.
  req.Messages = std::move(messages);
  return provider.Chat(ctx, req);
}

}  // namespace tarnvik::llm

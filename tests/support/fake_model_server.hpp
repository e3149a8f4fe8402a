// A scripted stand-in for the model services, for tests: a real HTTP server
// on a loopback port that answers chat-completion, Ollama and model-list
// requests from a per-path queue of replies (or a handler) and records every
// request it gets, so a test can check what was sent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"

namespace tarnvik::fakemodel {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Waited before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // As the last reply left in its queue, it answers every later request too.
  bool repeat = false;
  // Extra response headers ("Location" for a redirect).
  std::vector<std::pair<std::string, std::string>> headers{};
  // An endless body: `body` sent over and over in chunks until the client
  // goes away or the server stops; with gzip, as one gzip stream that unpacks
  // to that (a few kilobytes on the wire for every gigabyte unpacked).
  bool endless = false;
  bool gzip = false;
  // Above zero: the body goes out one byte at a time, this long apart
  // (with endless, for ever), as from a service that barely answers.
  std::chrono::milliseconds drip{0};
};

struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments = nlohmann::json::object();
};

// Chat-completion replies ("/chat/completions").
Reply JSONReply(const nlohmann::json& body, int status = 200);
// finish_reason "length" is a reply cut at the output limit.
Reply ChatText(std::string_view text, std::string_view finish_reason = "stop");
Reply ChatToolCalls(const std::vector<ToolCall>& calls, std::string_view text = "");
// {"error": {"message": ..., "failed_generation": ...}} (the latter only when given).
Reply APIError(std::string_view message, std::string_view failed_generation = "", int status = 400);
// A server-sent event stream: one "data: " chunk per piece, then "data: [DONE]".
Reply SSE(const std::vector<std::string>& pieces);
// Raw event-stream lines, each sent with a line break.
Reply SSELines(const std::vector<std::string>& lines);
Reply HTMLPage(int status, std::string_view html);
// A 200 reply whose body never ends (piece repeated), plain or gzip-encoded.
Reply EndlessBody(std::string_view piece = "x", bool gzip = false);
// A 200 reply whose body never ends and comes one byte every `every`.
Reply Drip(std::chrono::milliseconds every, std::string_view piece = "x");

// Ollama replies ("/api/chat", "/api/tags").
// done_reason "length" is a reply cut at the output limit.
Reply OllamaText(std::string_view text, std::string_view done_reason = "stop");
Reply OllamaToolCalls(const std::vector<ToolCall>& calls, std::string_view text = "");
Reply OllamaTags(const std::vector<std::string>& models);
// Model lists ("/models", "/v1/models"): {"object": "list", "data": [{"id": ...}]}.
Reply ModelList(const std::vector<std::string>& ids);

// A reply in the script-file form: an object with "status" (200), one of
// "json" (any value, sent as JSON), "body" (text), "sse" (list of raw lines),
// "chat" (reply text of a chat completion, with optional "tool_calls": list of
// {"id", "name", "arguments"}, and "finish_reason", "stop" when absent),
// "ollama" (reply text of an Ollama chat, with
// optional "tool_calls"), "endless" (a text sent over and over, with optional
// "gzip": true); and optional "content_type", "delay_ms", "drip_ms", "repeat".
Result<Reply> ReplyFromJSON(const nlohmann::json& spec);

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // without "?"; "" when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
  // The body as JSON; null when it is not JSON.
  nlohmann::json BodyJSON() const;
  // The content of the last chat message in the body; "" when there is none.
  std::string LastMessageContent() const;
  // The record form: {"method", "path", "query", "headers": {...}, "body", "json"}.
  nlohmann::ordered_json ToJSON() const;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeModelServer {
 public:
  // Listens on 127.0.0.1 at the given port (0: a free one).
  explicit FakeModelServer(int port = 0);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;

  // A request goes to the exact path's script, else to the script whose path
  // is the longest ending of the request path ("/chat/completions" also
  // answers "/v1/chat/completions"). Queued replies go first, in order, then
  // the handler. Unscripted: empty model lists for "/api/tags" and paths
  // ending in "/models", else status 500 with an "error" body naming it.
  void Enqueue(const std::string& path, Reply reply);
  void Handle(const std::string& path, Handler handler);
  // A script object: path -> list of replies in the script-file form.
  Result<void> LoadScript(const nlohmann::json& script);

  // Appends each request as one JSON line (ToJSON) to the file, before it is
  // answered.
  void RecordTo(std::string file);
  std::vector<RecordedRequest> Requests() const;
  // The requests whose path is, or ends with, path.
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;

  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnvik::fakemodel

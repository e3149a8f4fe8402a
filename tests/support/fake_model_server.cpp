/*
 * A loopback HTTP server for tests that answers with scripted replies and records every request it
 * gets. Replies are queued per path key and handlers are kept per key; a request is routed to the
 * exact key, else to the longest key it ends with, and falls back to a handler and then to
 * built-in defaults. The builders above the class produce chat-completion, Ollama,
 * server-sent-event, HTML, endless and dripping bodies. The queues, handlers, request log and
 * record file share one mutex, while the stopping flag lets Stop cut short delays and unending
 * bodies.
 */
#include "tests/support/fake_model_server.hpp"

#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"

namespace tarnvik::fakemodel {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// ASCII case-insensitive comparison; bytes are cast to unsigned char before tolower so bytes above
// 127 are not negative.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A key starting with "/" also matches any path ending with it, e.g. "/chat/completions" matches
// "/v1/chat/completions"; a key without the slash must match exactly.
bool pathMatches(std::string_view request_path, std::string_view key) {
  return request_path == key || (key.starts_with("/") && request_path.ends_with(key));
}

// "{}" for arguments left as null (a braced {} in a test's initialiser).
std::string argumentsText(const json& args) { return args.is_null() ? "{}" : base::MarshalJSON(args); }

// Ids that are left empty get "call_<position>" counting from 1, so the second of two such calls
// is "call_2"; arguments go out as a JSON string, not an object.
json openAIToolCalls(const std::vector<ToolCall>& calls) {
  json out = json::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    out.push_back({{"id", c.id.empty() ? "call_" + std::to_string(i + 1) : c.id},
                   {"type", "function"},
                   {"function", {{"name", c.name}, {"arguments", argumentsText(c.arguments)}}}});
  }
  return out;
}

// Unlike the other form, arguments stay a JSON object (null becomes {}), and "id" appears only
// when one was given.
json ollamaToolCalls(const std::vector<ToolCall>& calls) {
  json out = json::array();
  for (const auto& c : calls) {
    json fn = {{"name", c.name}, {"arguments", c.arguments.is_null() ? json::object() : c.arguments}};
    json call = {{"function", fn}};
    if (!c.id.empty()) call["id"] = c.id;
    out.push_back(call);
  }
  return out;
}

// Missing "id" becomes "" and missing "arguments" becomes {}; an entry that is not an object or
// has no "name" fails the whole list.
Result<std::vector<ToolCall>> toolCallsFromJSON(const json& list) {
  std::vector<ToolCall> calls;
  if (!list.is_array()) return Fail("\"tool_calls\" must be a list");
  for (const auto& item : list) {
    if (!item.is_object() || !item.contains("name")) return Fail("a tool call needs a \"name\"");
    ToolCall c;
    c.id = item.value("id", "");
    c.name = item.value("name", "");
    c.arguments = item.value("arguments", json::object());
    calls.push_back(std::move(c));
  }
  return calls;
}

}  // namespace

Reply JSONReply(const json& body, int status) {
  Reply r;
  r.status = status;
  r.body = base::MarshalJSON(body);
  return r;
}

Reply ChatText(std::string_view text, std::string_view finish_reason) {
  return JSONReply(
      {{"id", "chatcmpl-fake"},
       {"object", "chat.completion"},
       {"choices",
        {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", finish_reason}}}}});
}

// Content is JSON null when the text is empty, and finish_reason is always "tool_calls".
Reply ChatToolCalls(const std::vector<ToolCall>& calls, std::string_view text) {
  json message = {{"role", "assistant"},
                  {"content", text.empty() ? json(nullptr) : json(text)},
                  {"tool_calls", openAIToolCalls(calls)}};
  return JSONReply({{"id", "chatcmpl-fake"},
                    {"object", "chat.completion"},
                    {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}}}});
}

// "failed_generation" is added to the error object only when it is non-empty.
Reply APIError(std::string_view message, std::string_view failed_generation, int status) {
  json err = {{"message", message}, {"type", "invalid_request_error"}};
  if (!failed_generation.empty()) err["failed_generation"] = failed_generation;
  return JSONReply({{"error", err}}, status);
}

// Each line gets a trailing newline, so an empty string in the list produces the blank line that
// ends an event.
Reply SSELines(const std::vector<std::string>& lines) {
  Reply r;
  r.content_type = "text/event-stream";
  for (const auto& line : lines) r.body += line + "\n";
  return r;
}

// Each piece becomes one chunk event plus a blank line, then a [DONE] event; {"Hi"} gives "data:
// {...}\n\ndata: [DONE]\n\n".
Reply SSE(const std::vector<std::string>& pieces) {
  std::vector<std::string> lines;
  for (const auto& p : pieces) {
    json chunk = {{"object", "chat.completion.chunk"}, {"choices", {{{"index", 0}, {"delta", {{"content", p}}}}}}};
    lines.push_back("data: " + base::MarshalJSON(chunk));
    lines.emplace_back("");
  }
  lines.emplace_back("data: [DONE]");
  lines.emplace_back("");
  return SSELines(lines);
}

Reply HTMLPage(int status, std::string_view html) {
  Reply r;
  r.status = status;
  r.content_type = "text/html";
  r.body = std::string(html);
  return r;
}

Reply OllamaText(std::string_view text, std::string_view done_reason) {
  return JSONReply({{"model", "fake"},
                    {"message", {{"role", "assistant"}, {"content", text}}},
                    {"done", true},
                    {"done_reason", done_reason}});
}

Reply OllamaToolCalls(const std::vector<ToolCall>& calls, std::string_view text) {
  return JSONReply({{"model", "fake"},
                    {"message", {{"role", "assistant"}, {"content", text}, {"tool_calls", ollamaToolCalls(calls)}}},
                    {"done", true}});
}

Reply OllamaTags(const std::vector<std::string>& models) {
  json list = json::array();
  for (const auto& m : models) list.push_back({{"name", m}, {"model", m}});
  return JSONReply({{"models", list}});
}

Reply ModelList(const std::vector<std::string>& ids) {
  json list = json::array();
  for (const auto& id : ids) list.push_back({{"id", id}, {"object", "model"}});
  return JSONReply({{"object", "list"}, {"data", list}});
}

// An empty piece becomes "x", because sendEndless repeats the piece until the block reaches a
// megabyte and could never grow from an empty one.
Reply EndlessBody(std::string_view piece, bool gzip) {
  Reply r;
  r.body = piece.empty() ? "x" : std::string(piece);
  r.content_type = "application/octet-stream";
  r.endless = true;
  r.gzip = gzip;
  return r;
}

// Built on EndlessBody, so a drip sends its piece over and over until the client leaves or the
// server stops.
Reply Drip(std::chrono::milliseconds every, std::string_view piece) {
  Reply r = EndlessBody(piece);
  r.drip = every;
  return r;
}

// Only the first key present, in the order json, body, sse, chat, ollama, endless, picks the body.
// Type mismatches throw json exceptions, and these become a failure that quotes the spec.
Result<Reply> ReplyFromJSON(const json& spec) {
  if (!spec.is_object()) return Fail("a reply must be an object");
  try {
    Reply r;
    if (spec.contains("json")) {
      r = JSONReply(spec["json"]);
    } else if (spec.contains("body")) {
      r.body = spec["body"].get<std::string>();
      r.content_type = "text/plain";
    } else if (spec.contains("sse")) {
      r = SSELines(spec["sse"].get<std::vector<std::string>>());
    } else if (spec.contains("chat")) {
      std::string text = spec["chat"].get<std::string>();
      if (spec.contains("tool_calls")) {
        auto calls = toolCallsFromJSON(spec["tool_calls"]);
        if (!calls) return Fail(calls.error());
        r = ChatToolCalls(*calls, text);
      } else {
        r = ChatText(text, spec.value("finish_reason", "stop"));
      }
    } else if (spec.contains("ollama")) {
      std::string text = spec["ollama"].get<std::string>();
      std::vector<ToolCall> calls;
      if (spec.contains("tool_calls")) {
        auto parsed = toolCallsFromJSON(spec["tool_calls"]);
        if (!parsed) return Fail(parsed.error());
        calls = *parsed;
      }
      // An empty "tool_calls" list falls back to a plain text answer.
      r = calls.empty() ? OllamaText(text) : OllamaToolCalls(calls, text);
    } else if (spec.contains("endless")) {
      r = EndlessBody(spec["endless"].get<std::string>(), spec.value("gzip", false));
    } else {
      return Fail("a reply needs one of \"json\", \"body\", \"sse\", \"chat\", \"ollama\" or \"endless\"");
    }
    // These shared fields are set after the body builder, so a spec's "status" replaces any status
    // the builder chose.
    r.status = spec.value("status", 200);
    if (spec.contains("content_type")) r.content_type = spec["content_type"].get<std::string>();
    r.delay = std::chrono::milliseconds(spec.value("delay_ms", 0));
    r.drip = std::chrono::milliseconds(spec.value("drip_ms", 0));
    r.repeat = spec.value("repeat", false);
    return r;
  } catch (const json::exception& e) {
    return Fail(Sprintf("bad reply %s: %s", base::MarshalJSON(spec), e.what()));
  }
}

// Returns the first header whose name matches regardless of case; an absent header and an empty
// one both give "".
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

// Null when the body is not valid JSON.
json RecordedRequest::BodyJSON() const {
  auto parsed = base::ParseJSON(body);
  return parsed ? *parsed : json(nullptr);
}

// Only a string "content" on the last message counts; a missing, empty or non-list "messages", or
// content given as an array, gives "".
std::string RecordedRequest::LastMessageContent() const {
  const json b = BodyJSON();
  if (!b.is_object() || !b.contains("messages") || !b["messages"].is_array() || b["messages"].empty()) return "";
  const json& last = b["messages"].back();
  return last.is_object() && last.contains("content") && last["content"].is_string()
             ? last["content"].get<std::string>()
             : "";
}

// Headers become an object, so a repeated header name keeps its last value; "json" is null when
// the body does not parse.
ordered_json RecordedRequest::ToJSON() const {
  ordered_json h = ordered_json::object();
  for (const auto& [k, v] : headers) h[k] = v;
  ordered_json out;
  out["method"] = method;
  out["path"] = path;
  out["query"] = query;
  out["headers"] = h;
  out["body"] = body;
  auto parsed = base::ParseOrderedJSON(body);
  out["json"] = parsed ? *parsed : ordered_json(nullptr);
  return out;
}

// mu guards queues, handlers, requests and record_file; stopping is atomic because serving threads
// read it without the lock.
struct FakeModelServer::Impl {
  httplib::Server http;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::map<std::string, std::deque<Reply>> queues;
  std::map<std::string, Handler> handlers;
  std::vector<RecordedRequest> requests;
  std::string record_file;

  // The script key that serves a request path: exact, else longest ending.
  template <typename Map>
  typename Map::iterator route(Map& m, const std::string& path) {
    auto exact = m.find(path);
    if (exact != m.end()) return exact;
    // Among suffix keys the longest wins: for "/v1/chat/completions", "/chat/completions" beats
    // "/completions"; on equal length the first in map order stays.
    auto best = m.end();
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (pathMatches(path, it->first) && (best == m.end() || it->first.size() > best->first.size())) best = it;
    }
    return best;
  }

  // The route picks one queue key; if that queue is empty the request goes to the handlers rather
  // than to another queue key that also matches.
  Reply answer(const RecordedRequest& req) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      auto q = route(queues, req.path);
      if (q != queues.end() && !q->second.empty()) {
        Reply r = q->second.front();
        // A repeat reply is kept once it is the only one left, so a queue [A, B(repeat)] answers
        // A, B, B, B and so on.
        if (!(r.repeat && q->second.size() == 1)) q->second.pop_front();
        return r;
      }
      auto h = route(handlers, req.path);
      // The handler is copied and then called after the lock is released, so it may call Enqueue
      // or Requests without deadlocking on the non-recursive mutex.
      if (h != handlers.end()) handler = h->second;
    }
    if (handler) return handler(req);
    // Unscripted model-list paths get empty lists; any other path gets a 500 error that names the
    // method and path.
    if (req.path.ends_with("/api/tags")) return OllamaTags({});
    if (req.path.ends_with("/models")) return ModelList({});
    return APIError(Sprintf("fake model server: no reply scripted for %s %s", req.method, req.path), "", 500);
  }

  void serve(const httplib::Request& in, httplib::Response& out) {
    // This inspection path is neither recorded nor routed; it returns every request recorded so
    // far.
    if (in.path == "/__requests") {
      ordered_json list = ordered_json::array();
      {
        std::lock_guard lock(mu);
        for (const auto& r : requests) list.push_back(r.ToJSON());
      }
      out.set_content(base::MarshalJSON(list), "application/json");
      return;
    }
    RecordedRequest req;
    req.method = in.method;
    req.path = in.path;
    // The query is the raw text after the first '?', not decoded.
    auto q = in.target.find('?');
    if (q != std::string::npos) req.query = in.target.substr(q + 1);
    for (const auto& [k, v] : in.headers) {
      // httplib adds these itself; they are not what the client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      req.headers.emplace_back(k, v);
    }
    req.body = in.body;
    {
      // The request is logged and appended to the file under the lock, so concurrent requests
      // never interleave their lines; each line holds one JSON object.
      std::lock_guard lock(mu);
      requests.push_back(req);
      if (!record_file.empty()) {
        std::ofstream f(record_file, std::ios::app);
        f << base::MarshalJSON(req.ToJSON()) << "\n";
      }
    }
    Reply r = answer(req);
    // The delay is polled in 5 ms steps so Stop does not have to wait out a long delay.
    auto until = std::chrono::steady_clock::now() + r.delay;
    while (!stopping && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    out.status = r.status;
    for (const auto& [name, value] : r.headers) out.set_header(name, value);
    // Drip is checked before endless because a Drip reply sets both.
    if (r.drip.count() > 0) {
      sendDrip(r, out);
      return;
    }
    if (r.endless) {
      sendEndless(r, out);
      return;
    }
    out.set_content(r.body, r.content_type.c_str());
  }

  // The counter lives in a shared_ptr so it keeps its value between calls of the provider. A reply
  // that is not endless stops after one pass over the body; an endless one wraps around with the
  // modulo. One byte goes out every interval.
  void sendDrip(const Reply& r, httplib::Response& out) {
    auto next = std::make_shared<size_t>(0);
    // An empty body becomes "x" so the modulo below never divides by zero.
    const std::string body = r.body.empty() ? std::string("x") : r.body;
    const bool endless = r.endless;
    const auto every = r.drip;
    out.set_chunked_content_provider(r.content_type,
                                     [this, next, body, endless, every](size_t, httplib::DataSink& sink) {
                                       if (!endless && *next >= body.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       auto until = std::chrono::steady_clock::now() + every;
                                       while (!stopping && std::chrono::steady_clock::now() < until)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                       const char c = body[(*next)++ % body.size()];
                                       return !stopping && sink.write(&c, 1);
                                     });
  }

  // With a 10-byte piece the loop runs 104,858 times, giving a block of 1,048,580 bytes.
  void sendEndless(const Reply& r, httplib::Response& out) {
    // About a megabyte of the piece per chunk, so the client fills up fast.
    std::string block;
    while (block.size() < (1u << 20)) block += r.body;
    if (!r.gzip) {
      out.set_chunked_content_provider(r.content_type, [this, block](size_t, httplib::DataSink& sink) {
        return !stopping && sink.write(block.data(), block.size());
      });
      return;
    }
    auto zs = std::make_shared<z_stream>();
    // 16 + 15 window bits: a gzip wrapper around the deflate stream.
    if (deflateInit2(zs.get(), Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      out.status = 500;
      out.set_content("fake model server: cannot start gzip", "text/plain");
      return;
    }
    out.set_header("Content-Encoding", "gzip");
    out.set_chunked_content_provider(
        r.content_type,
        [this, zs, block](size_t, httplib::DataSink& sink) {
          // Each call compresses the same block again with Z_SYNC_FLUSH, so every chunk can be
          // decoded on arrival. The inner loop repeats while deflate fills the whole output
          // buffer, which means more output is still pending.
          std::string packed(64 * 1024, '\0');
          zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
          zs->avail_in = static_cast<uInt>(block.size());
          do {
            zs->next_out = reinterpret_cast<Bytef*>(packed.data());
            zs->avail_out = static_cast<uInt>(packed.size());
            deflate(zs.get(), Z_SYNC_FLUSH);
            const size_t n = packed.size() - zs->avail_out;
            if (stopping || (n > 0 && !sink.write(packed.data(), n))) return false;
          } while (zs->avail_out == 0);
          return true;
        },
        [zs](bool) { deflateEnd(zs.get()); });
  }
};

// Port 0 means any free port. If binding fails, port() stays 0 and no thread starts, so callers
// must check port().
FakeModelServer::FakeModelServer(int port) : impl_(std::make_unique<Impl>()) {
  // Replies go out in two writes; without this the second waits for a delayed ACK.
  impl_->http.set_tcp_nodelay(true);
  // A reply goes on until the client goes away or the server stops, not
  // until the client is slow to read: a client busy with a large body on a
  // loaded machine can leave the socket full for longer than the library's
  // five seconds, and a reply cut short then reads as a different failure.
  impl_->http.set_write_timeout(std::chrono::seconds(60));
  // All five methods share one handler for every path; routing happens in serve, not in httplib.
  auto handler = [this](const httplib::Request& in, httplib::Response& out) { impl_->serve(in, out); };
  impl_->http.Get(".*", handler);
  impl_->http.Post(".*", handler);
  impl_->http.Put(".*", handler);
  impl_->http.Patch(".*", handler);
  impl_->http.Delete(".*", handler);
  if (port == 0) {
    impl_->port = impl_->http.bind_to_any_port("127.0.0.1");
  } else if (impl_->http.bind_to_port("127.0.0.1", port)) {
    impl_->port = port;
  }
  if (impl_->port <= 0) {
    impl_->port = 0;
    return;
  }
  // The constructor waits until the server is running, so a request sent straight after
  // construction is not refused.
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  while (!impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeModelServer::~FakeModelServer() { Stop(); }

// stopping is set first so that in-flight delays, drips and endless bodies end and the join can
// finish; joinable covers an unbound server and a second call.
void FakeModelServer::Stop() {
  impl_->stopping = true;
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeModelServer::port() const { return impl_->port; }

std::string FakeModelServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// The key is stored as given, so a second reply for the same key queues behind the first.
void FakeModelServer::Enqueue(const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queues[path].push_back(std::move(reply));
}

// A later handler for the same key replaces the earlier one.
void FakeModelServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[path] = std::move(handler);
}

// Replies are queued as they are parsed, so when a reply fails, the ones before it stay queued.
// The error names the path key.
Result<void> FakeModelServer::LoadScript(const json& script) {
  if (!script.is_object()) return Fail("a script must be an object of paths to lists of replies");
  for (const auto& [path, replies] : script.items()) {
    if (!replies.is_array()) return Failf("replies for %s must be a list", path);
    for (const auto& spec : replies) {
      auto r = ReplyFromJSON(spec);
      if (!r) return Fail(Errorf("%s: %w", path, r.error()));
      Enqueue(path, std::move(*r));
    }
  }
  return Ok();
}

// An empty name turns recording off; the file is appended to, never truncated.
void FakeModelServer::RecordTo(std::string file) {
  std::lock_guard lock(impl_->mu);
  impl_->record_file = std::move(file);
}

// Returns a copy taken under the lock.
std::vector<RecordedRequest> FakeModelServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Unlike routing, every request that pathMatches accepts is returned, not only those for the
// longest key.
std::vector<RecordedRequest> FakeModelServer::RequestsTo(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (pathMatches(r.path, path)) out.push_back(r);
  }
  return out;
}

}  // namespace tarnvik::fakemodel

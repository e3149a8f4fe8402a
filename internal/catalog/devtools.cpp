/*
 * Drives a headless Chromium over the DevTools WebSocket protocol to run one script on one page.
 * DevToolsClient performs every Beast operation on its own io_context, polled in short slices so
 * the caller's Context can end any of them. Call matches replies to commands by id and queues
 * events that arrive in between for WaitEvent. EvaluateOnPage sends the command sequence for a new
 * page over a connected client. RunPageScript finds the browser, creates private directories,
 * starts it through BrowserSession, connects once the endpoint is announced, and stops the browser
 * before those directories go.
 */
#include "internal/catalog/devtools.hpp"

#include <stdlib.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>

// Beast's HTTP parser trips g++ 12's flow analysis in code we do not own.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop

#include "internal/base/address.hpp"
#include "internal/base/format.hpp"
#include "internal/files/files.hpp"
#include "internal/files/temp.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::catalog {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using base::json;
using boost::system::error_code;

// The stream exists only between Connect and Close, next_id numbers commands from 1, and events
// holds unclaimed event messages in arrival order.
struct DevToolsClient::Impl {
  net::io_context ioc;
  std::optional<websocket::stream<tcp::socket>> ws;
  beast::flat_buffer buffer;
  int64_t next_id = 0;
  std::deque<json> events;

  // Runs one started operation to its handler; when the context ends first
  // the socket is cancelled and the context's error returned.
  template <class Start>
  Result<void> run(Context& ctx, std::string_view what, Start start) {
    // done and result live on this frame and the handler captures them by reference, so the
    // handler must have run before run returns.
    bool done = false;
    error_code result;
    start([&](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    while (!done) {
      // Cancelling and closing makes the pending operation complete with an error, and running the
      // context to the end lets its handler fire now instead of later into a frame that is gone.
      if (Error e = ctx.Err()) {
        error_code ignored;
        beast::get_lowest_layer(*ws).cancel(ignored);
        beast::get_lowest_layer(*ws).close(ignored);
        ioc.restart();
        ioc.run();
        return Failf("devtools %s: %w", what, e);
      }
      // The context is left stopped whenever it runs out of work, so it is restarted before each
      // slice; the 20 ms slice bounds how late an ended context is noticed.
      ioc.restart();
      ioc.run_for(std::chrono::milliseconds(20));
    }
    if (result) return Failf("devtools %s: %s", what, result.message());
    return Ok();
  }

  Result<json> read(Context& ctx) {
    // The read appends to whatever the buffer holds, so without clearing it one message would be
    // parsed together with the previous one.
    buffer.clear();
    if (auto r = run(ctx, "read", [&](auto h) { ws->async_read(buffer, std::move(h)); }); !r) return Fail(r.error());
    auto parsed = base::ParseJSON(beast::buffers_to_string(buffer.data()));
    if (!parsed) return Failf("devtools message: %w", parsed.error());
    return parsed;
  }
};

DevToolsClient::DevToolsClient() : impl_(std::make_unique<Impl>()) {}
DevToolsClient::~DevToolsClient() { Close(); }

Result<void> DevToolsClient::Connect(Context& ctx, const std::string& ws_url) {
  auto addr = base::ParseURL(ws_url);
  if (!addr) return Failf("devtools address: %w", addr.error());
  if (addr->scheme != "ws") return Failf("devtools address %q is not ws://", base::RedactedURL(ws_url));
  if (addr->port.empty()) return Failf("devtools address %q has no port", base::RedactedURL(ws_url));
  const std::string hostport = addr->HostPort();

  Impl& d = *impl_;
  // Each Connect builds a fresh stream on the shared context, replacing any earlier one.
  d.ws.emplace(d.ioc);
  error_code ec;
  tcp::resolver resolver(d.ioc);
  // Name resolution is synchronous, so the context does not bound it; connect and handshake are
  // bounded.
  auto endpoints = resolver.resolve(addr->host, addr->port, ec);
  if (ec) return Failf("devtools resolve %s: %s", hostport, ec.message());
  if (auto r = d.run(ctx, "connect",
                     [&](auto h) { net::async_connect(beast::get_lowest_layer(*d.ws), endpoints, std::move(h)); });
      !r)
    return r;
  // The handshake sends host:port as the Host header and the URL's path as the request target.
  if (auto r = d.run(ctx, "handshake", [&](auto h) { d.ws->async_handshake(hostport, addr->Target(), std::move(h)); });
      !r)
    return r;
  d.ws->text(true);
  // Page scripts may return long lists.
  d.ws->read_message_max(64 * 1024 * 1024);
  return Ok();
}

Result<json> DevToolsClient::Call(Context& ctx, std::string_view method, const json& params, std::string_view session) {
  Impl& d = *impl_;
  if (!d.ws || !d.ws->is_open()) return Fail("devtools: not connected");
  // Ids start at 1 and only grow, so a late reply to an abandoned call never matches a newer
  // command; null params go out as an empty object.
  const int64_t id = ++d.next_id;
  json msg = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
  if (!session.empty()) msg["sessionId"] = session;
  const std::string text = msg.dump();
  if (auto r = d.run(ctx, "write", [&](auto h) { d.ws->async_write(net::buffer(text), std::move(h)); }); !r)
    return Fail(r.error());
  for (;;) {
    auto m = d.read(ctx);
    if (!m) return m;
    auto mid = m->find("id");
    // Messages without an id are events; those with a method are kept for WaitEvent, others are
    // dropped.
    if (mid == m->end()) {
      if (m->contains("method")) d.events.push_back(std::move(*m));
      continue;
    }
    // A reply to another id, or one with a non-integer id, is skipped and the loop reads on.
    if (!mid->is_number_integer() || mid->get<int64_t>() != id) continue;
    if (auto err = m->find("error"); err != m->end()) {
      // The error's message string is preferred; otherwise the whole error is dumped into the
      // text.
      std::string why = err->is_object() && err->contains("message") && (*err)["message"].is_string()
                            ? (*err)["message"].get<std::string>()
                            : err->dump();
      return Failf("%s: %s", method, why);
    }
    auto result = m->find("result");
    // A reply without a result counts as an empty result.
    return result == m->end() ? json::object() : *result;
  }
}

Result<json> DevToolsClient::WaitEvent(Context& ctx, std::string_view method, std::string_view session) {
  Impl& d = *impl_;
  // An event with no sessionId counts as session "", so the default argument waits for
  // browser-level events.
  auto matches = [&](const json& e) {
    auto s = e.find("sessionId");
    const std::string got = s != e.end() && s->is_string() ? s->get<std::string>() : "";
    return e.value("method", "") == method && got == session;
  };
  // Queued events are searched oldest first, and a match is removed so it is claimed once.
  for (auto it = d.events.begin(); it != d.events.end(); ++it) {
    if (matches(*it)) {
      json params = it->value("params", json::object());
      d.events.erase(it);
      return params;
    }
  }
  if (!d.ws || !d.ws->is_open()) return Fail("devtools: not connected");
  for (;;) {
    auto m = d.read(ctx);
    if (!m) return m;
    // Command replies read here belong to no pending Call and are discarded; non-matching events
    // are queued so a later WaitEvent can still find them.
    if (m->contains("id")) continue;
    if (matches(*m)) return m->value("params", json::object());
    if (m->contains("method")) d.events.push_back(std::move(*m));
  }
}

void DevToolsClient::DropEvents() { impl_->events.clear(); }

bool DevToolsClient::Connected() const { return impl_->ws && impl_->ws->is_open(); }

// A close frame is tried for at most two seconds; the socket is closed and the stream dropped
// either way, so Connected turns false and a second Close, such as the destructor's, returns at
// once.
void DevToolsClient::Close() {
  Impl& d = *impl_;
  if (!d.ws) return;
  if (d.ws->is_open()) {
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(2));
    (void)d.run(ctx, "close", [&](auto h) { d.ws->async_close(websocket::close_code::normal, std::move(h)); });
  }
  error_code ignored;
  beast::get_lowest_layer(*d.ws).close(ignored);
  d.ws.reset();
}

Result<json> EvaluateOnPage(Context& ctx, DevToolsClient& client, const std::string& url,
                            std::chrono::milliseconds wait, const std::string& script) {
  // A blank page is created first; the real URL is loaded only after the session is attached and
  // Page events are enabled.
  auto target = client.Call(ctx, "Target.createTarget", {{"url", "about:blank"}});
  if (!target) return target;
  const std::string target_id = target->value("targetId", "");
  if (target_id.empty()) return Fail("devtools: no page target created");
  // With flatten, the returned sessionId addresses the page over this same connection, which is
  // what Call's session argument carries.
  auto attached = client.Call(ctx, "Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}});
  if (!attached) return attached;
  const std::string session = attached->value("sessionId", "");
  if (session.empty()) return Fail("devtools: no page session");
  if (auto r = client.Call(ctx, "Page.enable", json::object(), session); !r) return r;
  // Clearing queued events here means a load event seen before navigation cannot satisfy the wait
  // below.
  client.DropEvents();
  auto nav = client.Call(ctx, "Page.navigate", {{"url", url}}, session);
  if (!nav) return nav;
  // A non-empty errorText in the navigate reply is a failed navigation even though the command
  // itself succeeded.
  if (auto text = nav->value("errorText", ""); !text.empty()) return Failf("navigation to %s failed: %s", url, text);
  if (auto r = client.WaitEvent(ctx, "Page.loadEventFired", session); !r) return r;

  // The extra wait is slept in slices of at most 50 ms, checking the context between them; a wait
  // of 0 skips the loop.
  const auto until = Context::Clock::now() + wait;
  while (Context::Clock::now() < until) {
    if (Error e = ctx.Err()) return Fail(e);
    std::this_thread::sleep_for(
        std::min<Context::Clock::duration>(until - Context::Clock::now(), std::chrono::milliseconds(50)));
  }

  // returnByValue asks for the value itself as JSON, and awaitPromise makes a returned promise
  // count by its resolution.
  auto eval = client.Call(ctx, "Runtime.evaluate",
                          {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}}, session);
  if (!eval) return eval;
  if (auto ex = eval->find("exceptionDetails"); ex != eval->end()) {
    // The exception's description, when it is a string, replaces the shorter text, as in
    // "ReferenceError: x".
    std::string why = ex->value("text", "");
    if (auto e = ex->find("exception");
        e != ex->end() && e->is_object() && (*e).contains("description") && (*e)["description"].is_string())
      why = (*e)["description"].get<std::string>();
    return Failf("page script failed: %s", why);
  }
  auto result = eval->find("result");
  // Only an array value is accepted; objects, scalars or a missing value fail.
  if (result == eval->end() || !result->is_object() || !result->contains("value") || !(*result)["value"].is_array())
    return Fail("page script did not return a list");
  return (*result)["value"];
}

Result<std::string> FindBrowser() {
  // Tried in order; the first name found on the search path wins.
  for (const char* name : {"chromium", "chromium-browser"})
    if (auto path = proc::LookPath(name)) return *path;
  return Fail("no headless browser: neither chromium nor chromium-browser is on the search path", ErrorCode::kNotFound);
}

namespace {

// The port and path the browser announces in its profile directory once its
// DevTools endpoint listens.
std::optional<std::string> announcedAddress(const std::string& profile) {
  auto text = files::ReadFile(files::Join(profile, "DevToolsActivePort"));
  if (!text) return std::nullopt;
  const size_t nl = text->find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string port = text->substr(0, nl), path = text->substr(nl + 1);
  if (auto end = path.find('\n'); end != std::string::npos) path.resize(end);
  if (port.empty() || !path.starts_with("/")) return std::nullopt;
  return "ws://127.0.0.1:" + port + path;
}

// Where the browser keeps its profile, temporary files, settings and caches.
struct BrowserDirs {
  std::string profile, tmp, config, cache;
};

Result<BrowserDirs> makeBrowserDirs(const std::string& root) {
  BrowserDirs d{files::Join(root, "profile"), files::Join(root, "tmp"), files::Join(root, "config"),
                files::Join(root, "cache")};
  for (const std::string& dir : {d.profile, d.tmp, d.config, d.cache})
    if (auto r = files::MkdirAll(dir, files::kDirMode); !r) return Failf("browser profile directory: %w", r.error());
  return d;
}

proc::Command browserCommand(const std::string& browser, const BrowserDirs& dirs) {
  proc::Command cmd;
  // --remote-debugging-port=0 lets the browser pick a free port, which is why the address has to
  // be read back from DevToolsActivePort.
  cmd.args = {browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              // Nothing but the page asked for may reach the network.
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-default-apps", "--disable-extensions", "--user-data-dir=" + dirs.profile,
              "--remote-debugging-port=0", "about:blank"};
  cmd.env = {"TMPDIR=" + dirs.tmp, "XDG_CONFIG_HOME=" + dirs.config, "XDG_CACHE_HOME=" + dirs.cache};
  return cmd;
}

// A headless browser running on a thread of its own, and the DevTools
// client that talks to it. The browser goes down with the session.
class BrowserSession {
 public:
  // browser_ctx_ is derived from ctx with its own Cancel, which the destructor uses to end the
  // run.
  BrowserSession(Context& ctx, const std::string& browser, const BrowserDirs& dirs)
      : browser_(browser),
        profile_(dirs.profile),
        cmd_(browserCommand(browser, dirs)),
        browser_ctx_(ctx.WithCancel()),
        runner_([this] {
          outcome_ = proc::Run(browser_ctx_, cmd_);
          // outcome_ is written before exited_ is stored, and the atomic store and load order the
          // two, so a reader that sees exited_ true may read outcome_.
          exited_.store(true);
        }) {}
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  ~BrowserSession() {
    // Asked to close, the browser takes its helper processes down with it;
    // one that does not go in time is killed with its process group.
    if (client_.Connected()) {
      Context close_ctx = Context::Background().WithTimeout(std::chrono::seconds(2));
      (void)client_.Call(close_ctx, "Browser.close", json::object());
    }
    client_.Close();
    // Up to three seconds are given for a clean exit before the run's context is cancelled; join
    // then waits for proc::Run to return.
    const auto until = Context::Clock::now() + std::chrono::seconds(3);
    while (!exited_.load() && Context::Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    browser_ctx_.Cancel();
    runner_.join();
  }

  // Waits for the browser to announce its DevTools endpoint and connects.
  Result<void> Connect(Context& ctx) {
    std::optional<std::string> ws_url;
    while (!(ws_url = announcedAddress(profile_))) {
      // Checked first: once the deadline has passed, the browser's end is the
      // deadline's doing, and the caller must be told so.
      if (Error e = ctx.Err()) return Failf("browser start: %w", e);
      if (exited_.load()) {
        std::string why = outcome_.error ? outcome_.error.message() : "exited";
        std::string_view err = outcome_.stderr_text;
        // Only the last 300 characters of the browser's stderr go into the message.
        if (err.size() > 300) err = err.substr(err.size() - 300);
        return Failf("browser %s: %s %s", browser_, why, std::string(err));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return client_.Connect(ctx, *ws_url);
  }

  DevToolsClient& client() { return client_; }

 private:
  const std::string browser_, profile_;
  const proc::Command cmd_;
  Context browser_ctx_;
  std::atomic<bool> exited_{false};
  proc::Outcome outcome_;
  DevToolsClient client_;
  std::thread runner_;  // last: it starts at once and uses all of the above
};

}  // namespace

Result<json> RunPageScript(Context& ctx, const std::string& url, std::chrono::milliseconds wait,
                           const std::string& script) {
  auto browser = FindBrowser();
  if (!browser) return Fail(browser.error());
  // Everything the browser writes stays below this private directory, which
  // goes with the run: its profile, its temporary files (left behind when it
  // is killed) and the settings and crash reports it would keep in our home.
  auto root = files::Temporary::NewDir("", "tarnvik-browser-");
  if (!root) return Failf("browser profile directory: %w", root.error());
  auto dirs = makeBrowserDirs(root->path());
  if (!dirs) return Fail(dirs.error());

  // Declared after root, session is destroyed first, so the browser is stopped before its
  // directory is removed.
  BrowserSession session(ctx, *browser, *dirs);
  if (auto r = session.Connect(ctx); !r) return Fail(r.error());
  return EvaluateOnPage(ctx, session.client(), url, wait, script);
}

}  // namespace tarnvik::catalog

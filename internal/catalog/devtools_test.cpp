/*
 * Tests DevToolsClient, EvaluateOnPage and RunPageScript against FakeBrowser, an in-process
 * WebSocket server on a loopback port. FakeBrowser plays the browser's side of each command and
 * records what it received. The client tests check command order and parameters, error texts, IPv6
 * addressing and ending through the context. The RunPageScript test puts a shell script named
 * chromium first on PATH. That script writes the announcement file, then waits until the fake
 * endpoint, asked to close, tells it to stop.
 */
#include "internal/catalog/devtools.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop

#include "internal/files/files.hpp"

namespace tarnvik::catalog {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using base::json;

// A loopback DevTools endpoint that answers the few commands a page reader
// sends, as a browser would, and records them.
class FakeBrowser {
 public:
  // The list Runtime.evaluate returns by default; tests compare the client's result with it.
  json value = json::array({{{"id", "llama3"}}});
  // Switches for the failure paths: an errorText in the navigate reply, an exception from
  // evaluation, and no reply at all to evaluation.
  bool nav_error = false, exception = false, hang = false;
  // Runs when the browser is asked to close, before it answers.
  std::function<void()> on_close;

  // Port 0 lets the system choose a free port, read back through port(); the server thread starts
  // at once and blocks in accept.
  explicit FakeBrowser(const std::string& host = "127.0.0.1") : acceptor_(ioc_, {net::ip::make_address(host), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBrowser() {
    // serve accepts exactly one connection; when no client came, a throwaway connection releases
    // the blocked accept so join can return.
    if (!connected_) {  // unblock the accept
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      s.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const {
    const std::string host = acceptor_.local_endpoint().address().to_string();
    return "ws://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port()) +
           "/devtools/browser/b1";
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }
  std::vector<json> params() {
    std::lock_guard lock(mu_);
    return params_;
  }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket socket(ioc_);
    // Set even when accept fails, since the accept has returned either way.
    acceptor_.accept(socket, ec);
    connected_ = true;
    if (ec) return;
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    if (ec) return;
    ws.text(true);
    auto send = [&](const json& j) { ws.write(net::buffer(j.dump()), ec); };
    for (;;) {
      beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) return;
      json msg = json::parse(beast::buffers_to_string(buf.data()));
      const std::string method = msg["method"];
      {
        std::lock_guard lock(mu_);
        // Each command is recorded as its method, plus "@" and the session when one is given, such
        // as "Page.enable@S1".
        methods_.push_back(method + (msg.contains("sessionId") ? "@" + msg["sessionId"].get<std::string>() : ""));
        params_.push_back(msg["params"]);
      }
      // The reply echoes id and sessionId as the browser would, with an empty result unless a
      // branch below fills it.
      json reply = {{"id", msg["id"]}, {"result", json::object()}};
      if (msg.contains("sessionId")) reply["sessionId"] = msg["sessionId"];
      if (method == "Target.createTarget") {
        reply["result"] = {{"targetId", "T1"}};
      } else if (method == "Target.attachToTarget") {
        reply["result"] = {{"sessionId", "S1"}};
      } else if (method == "Page.navigate") {
        reply["result"] = {{"frameId", "F1"}};
        if (nav_error) {
          reply["result"]["errorText"] = "net::ERR_CONNECTION_REFUSED";
        } else {  // the events may come before the command's reply
          // A load event for another session and a different event for this session come first, so
          // the client must queue both and match on method and session together.
          send({{"method", "Page.loadEventFired"}, {"sessionId", "S2"}, {"params", json::object()}});
          send({{"method", "Page.frameNavigated"}, {"sessionId", "S1"}, {"params", json::object()}});
          send({{"method", "Page.loadEventFired"}, {"sessionId", "S1"}, {"params", {{"timestamp", 1}}}});
        }
      } else if (method == "Runtime.evaluate") {
        // No reply is sent, leaving the client waiting until its context ends.
        if (hang) continue;
        if (exception)
          reply["result"] = {
              {"result", {{"type", "object"}}},
              {"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", "ReferenceError: x"}}}}}};
        else reply["result"] = {{"result", {{"type", "object"}, {"value", value}}}};
      } else if (method == "Nope") {
        reply.erase("result");
        reply["error"] = {{"code", -32601}, {"message", "'Nope' wasn't found"}};
      }
      // on_close runs before the reply so the browser process is told to exit while the client
      // still waits for the answer.
      if (method == "Browser.close" && on_close) on_close();
      send(reply);
      if (method == "Browser.close") {
        // After answering Browser.close the server closes and its thread ends.
        ws.close(beast::websocket::close_code::normal, ec);
        return;
      }
    }
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> connected_{false};
  std::mutex mu_;
  std::vector<std::string> methods_;
  std::vector<json> params_;
};

TEST(EvaluateOnPage, OpensThePageWaitsAndEvaluates) {
  FakeBrowser browser;
  {
    DevToolsClient client;
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
    ASSERT_TRUE(client.Connect(ctx, browser.url()));
    // A wait of 0 ms skips the extra delay.
    auto got = EvaluateOnPage(ctx, client, "http://127.0.0.1:1/search", std::chrono::milliseconds(0), "SCRIPT");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, browser.value);
    // After a full page run the same connection still carries commands, and an error reply becomes
    // "method: message".
    auto nope = client.Call(ctx, "Nope", json::object());
    ASSERT_FALSE(nope);
    EXPECT_EQ(nope.error().message(), "Nope: 'Nope' wasn't found");
  }
  // Page.loadEventFired is absent because it is an event the server sends, not a command the
  // client sends.
  EXPECT_EQ(browser.methods(),
            (std::vector<std::string>{"Target.createTarget", "Target.attachToTarget", "Page.enable@S1",
                                      "Page.navigate@S1", "Runtime.evaluate@S1", "Nope"}));
  auto params = browser.params();
  // Indexes follow the list above: 1 is attachToTarget, 3 is navigate, 4 is evaluate.
  EXPECT_EQ(params[1], (json{{"targetId", "T1"}, {"flatten", true}}));
  EXPECT_EQ(params[3], (json{{"url", "http://127.0.0.1:1/search"}}));
  EXPECT_EQ(params[4], (json{{"expression", "SCRIPT"}, {"returnByValue", true}, {"awaitPromise", true}}));
}

// Probes by binding ::1; hosts without an IPv6 loopback skip the test instead of failing it.
bool ipv6Loopback() {
  net::io_context ioc;
  boost::system::error_code ec;
  tcp::acceptor a(ioc);
  a.open(tcp::v6(), ec);
  if (!ec) a.bind({net::ip::make_address("::1"), 0}, ec);
  return !ec;
}

TEST(DevToolsClient, ConnectsToAnIPv6Endpoint) {
  if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  FakeBrowser browser("::1");
  ASSERT_TRUE(browser.url().starts_with("ws://[::1]:")) << browser.url();
  {
    DevToolsClient client;
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
    auto connected = client.Connect(ctx, browser.url());
    ASSERT_TRUE(connected) << connected.error().message();
    auto nope = client.Call(ctx, "Nope", json::object());
    ASSERT_FALSE(nope);
    EXPECT_EQ(nope.error().message(), "Nope: 'Nope' wasn't found");
  }
  // Connect itself sends no DevTools command, so only the one call is recorded.
  EXPECT_EQ(browser.methods(), std::vector<std::string>{"Nope"});
}

TEST(DevToolsClient, RefusesAddressesItCannotDial) {
  struct Case {
    std::string url, want;
  };
  for (const Case& c : {
           // Each address fails before any connection is made, and the whole message is compared;
           // the last case shows the password masked.
           Case{"http://127.0.0.1:9222/x", "devtools address \"http://127.0.0.1:9222/x\" is not ws://"},
           Case{"ws://127.0.0.1/devtools/browser/b1",
                "devtools address \"ws://127.0.0.1/devtools/browser/b1\" has no port"},
           Case{"ws://[::1:9222/x", "devtools address: parse \"ws://[::1:9222/x\": missing ']' in host"},
           Case{"ws://::1:9222/x",
                "devtools address: parse \"ws://::1:9222/x\": invalid host \"::1:9222\": an IPv6 address goes in "
                "brackets"},
           Case{"ws://u:pw@127.0.0.1:9x/",
                "devtools address: parse \"ws://u:xxxxx@127.0.0.1:9x/\": invalid port "
                "\":9x\" after host"},
       }) {
    SCOPED_TRACE(c.url);
    DevToolsClient client;
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
    auto got = client.Connect(ctx, c.url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(EvaluateOnPage, Failures) {
  struct Case {
    bool nav_error, exception;
    json value;
    std::string want;
  };
  for (const Case& c : {Case{true, false, json::array(), "navigation to u failed: net::ERR_CONNECTION_REFUSED"},
                        Case{false, true, json::array(), "page script failed: ReferenceError: x"},
                        Case{false, false, json::object(), "page script did not return a list"}}) {
    SCOPED_TRACE(c.want);
    // A fresh fake per case, since a FakeBrowser serves one connection only.
    FakeBrowser browser;
    browser.nav_error = c.nav_error;
    browser.exception = c.exception;
    browser.value = c.value;
    DevToolsClient client;
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
    ASSERT_TRUE(client.Connect(ctx, browser.url()));
    auto got = EvaluateOnPage(ctx, client, "u", std::chrono::milliseconds(0), "s");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(EvaluateOnPage, EndsWithTheContext) {
  FakeBrowser browser;
  browser.hang = true;
  DevToolsClient client;
  Context ctx = Context::Background().WithCancel();
  ASSERT_TRUE(client.Connect(ctx, browser.url()));
  std::thread canceller([&] {
    while (browser.methods().size() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.Cancel();
  });
  auto got = EvaluateOnPage(ctx, client, "u", std::chrono::milliseconds(0), "s");
  canceller.join();
  ASSERT_FALSE(got);
  // The cancelled context surfaces as kCanceled, not as a socket error.
  EXPECT_TRUE(got.error().Is(ErrorCode::kCanceled)) << got.error().message();
}

TEST(RunPageScript, StartsAndStopsTheBrowser) {
  char tmpl[] = "/tmp/tarnvik-browser-test-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";

  ::setenv("PATH", dir.c_str(), 1);
  // PATH holds only the empty directory, so neither browser name is found and the error carries
  // kNotFound.
  auto none = RunPageScript(Context::Background(), "u", std::chrono::milliseconds(0), "s");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorCode::kNotFound));

  FakeBrowser browser;
  // Announces the fake endpoint in its profile directory, as the browser
  // does, and stays up until it is asked to close.
  const std::string script = dir + "/chromium";
  // The script records its arguments and three environment variables, and takes the profile path
  // from --user-data-dir. It writes the port and path there the way the browser does, then waits
  // for a closed file in the profile.
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << dir << "/args\n"
                        << "echo \"$TMPDIR $XDG_CONFIG_HOME $XDG_CACHE_HOME\" > " << dir << "/env\n"
                        << "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) p=\"${a#--user-data-dir=}\";; esac; "
                           "done\n"
                        << "printf '" << browser.port() << "\\n/devtools/browser/b1\\n' > \"$p/DevToolsActivePort\"\n"
                        << "while [ ! -e \"$p/closed\" ]; do sleep 0.05; done\n";
  ::chmod(script.c_str(), 0755);
  // Closes as the browser does when asked to.
  browser.on_close = [&] {
    const std::string args = files::ReadFile(dir + "/args").value_or("");
    const size_t at = args.find("--user-data-dir=");
    if (at == std::string::npos) return;
    // 16 is the length of "--user-data-dir=", so the substring is the profile path up to the next
    // space.
    const std::string profile = args.substr(at + 16, args.find(' ', at) - at - 16);
    std::ofstream(profile + "/closed") << "";
  };
  ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  auto got = RunPageScript(ctx, "http://x/pricing/", std::chrono::milliseconds(10), "s");
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, browser.value);
  // RunPageScript ends with Browser.close, which lets the script leave its loop.
  EXPECT_EQ(browser.methods().back(), "Browser.close");

  const std::string args = files::ReadFile(dir + "/args").value_or("");
  for (const char* flag : {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
                           "--disable-default-apps", "--disable-extensions", "--remote-debugging-port=0"})
    EXPECT_NE(args.find(flag), std::string::npos) << flag;
  const size_t at = args.find("--user-data-dir=");
  ASSERT_NE(at, std::string::npos);
  const std::string profile = args.substr(at + 16, args.find(' ', at) - at - 16);
  EXPECT_FALSE(std::filesystem::exists(profile)) << profile;  // removed after the run
  // The browser's own temporary files and settings live beside its profile.
  const std::string run_dir = std::filesystem::path(profile).parent_path().string();
  EXPECT_EQ(files::ReadFile(dir + "/env").value_or(""),
            run_dir + "/tmp " + run_dir + "/config " + run_dir + "/cache\n");
  // The whole run directory is gone once RunPageScript returns.
  EXPECT_FALSE(std::filesystem::exists(run_dir)) << run_dir;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnvik::catalog

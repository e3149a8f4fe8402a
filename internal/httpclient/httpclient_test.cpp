/*
 * Tests the HTTP client against real loopback servers: an httplib server for ordinary replies,
 * RawServer for services that misbehave at the socket level, and the fake model server for bodies
 * without end. Each test starts its own server, sends requests through Do, Stream or Get, and
 * checks the status, the body, the lines delivered and the exact error text, including which
 * ErrorCode a failure carries. Handlers that hold a connection watch a stop flag that the server's
 * destructor sets before it joins the thread, so a test ends without waiting out those holds.
 */
#include "internal/httpclient/httpclient.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fake_model_server.hpp"

namespace tarnvik::httpclient {
namespace {

using namespace std::chrono_literals;

// A real server on a loopback port for the duration of one test.
class Server {
 public:
  // The loop below waits until the server reports it is running, so a request sent right after
  // construction cannot arrive before the listening thread is ready.
  Server() {
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    // Set before stop so a handler parked in Hold returns at once; without it, the join waits out
    // the rest of the handler's 10 s hold.
    release_ = true;
    http_.stop();
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  httplib::Server& http() { return http_; }
  // Holds a handler until the test ends (or 10 s pass).
  void Hold() {
    // 1000 rounds of 10 ms bound the hold to about 10 s, so a client that never gives up cannot
    // hang the test forever.
    for (int i = 0; i < 1000 && !release_; ++i) std::this_thread::sleep_for(10ms);
  }
  // Handlers raise it on the server's thread while the test reads it on its own, hence atomic.
  std::atomic<int> hits{0};

 private:
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> release_{false};
};

TEST(HTTPClient, SendsHeadersAndBodyAndReadsTheWholeReply) {
  Server s;
  s.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Seen-Auth", req.get_header_value("Authorization"));
    res.set_header("X-Seen-Type", req.get_header_value("Content-Type"));
    res.set_content("got:" + req.body, "text/plain");
  });
  s.http().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });

  Request post;
  post.method = "POST";
  post.url = s.URL("/echo");
  post.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  post.body = R"({"a":1})";
  auto resp = Do(Context::Background(), post);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"(got:{"a":1})");
  // Header is case-insensitive: "x-seen-auth" finds the X-Seen-Auth header the handler set.
  EXPECT_EQ(resp->Header("x-seen-auth"), "Bearer k");
  EXPECT_EQ(resp->Header("X-Seen-Type"), "application/json");

  // A status that is not 2xx is still a reply, not an error.
  auto missing = Get(Context::Background(), s.URL("/missing"));
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");
}

TEST(HTTPClient, StreamsLinesAndStopsWhenAsked) {
  Server s;
  // Exactly kMaxLineBytes (65536) long: a line of the limit itself is delivered, while /toolong
  // adds one byte and fails.
  const std::string longest(kMaxLineBytes, 'x');
  s.http().Get("/lines", [&](const httplib::Request&, httplib::Response& res) {
    // "\r\n" yields "one" without the carriage return, the empty line comes through as "", and
    // "last" is delivered although no line break follows it.
    res.set_content("one\r\n\ntwo\n" + longest + "\nlast", "text/event-stream");
  });
  s.http().Get("/toolong", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("a\n" + longest + "y\nb\n", "text/event-stream");
  });
  s.http().Get("/fail", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("a\nb\n", "text/plain");
  });

  Request req;
  req.url = s.URL("/lines");
  std::vector<std::string> got;
  auto collect = [&](std::string_view line) {
    got.emplace_back(line);
    return true;
  };
  auto resp = Stream(Context::Background(), req, collect);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  // A 2xx streamed body goes to the callback only, so Response::body stays empty.
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "two", longest, "last"}));

  got.clear();
  auto stopped = Stream(Context::Background(), req, [&](std::string_view line) {
    got.emplace_back(line);
    // Returning false on "two" ends the read there; the long line and "last" never arrive, and the
    // result is still a success.
    return line != "two";
  });
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "two"}));

  got.clear();
  req.url = s.URL("/toolong");
  auto toolong = Stream(Context::Background(), req, collect);
  ASSERT_FALSE(toolong.has_value());
  EXPECT_NE(toolong.error().message().find("longer than 65536 bytes"), std::string::npos);
  // Lines before the overlong one are already delivered when the error ends the read.
  EXPECT_EQ(got, std::vector<std::string>{"a"});

  got.clear();
  req.url = s.URL("/fail");
  auto fail = Stream(Context::Background(), req, collect);
  ASSERT_TRUE(fail.has_value());
  EXPECT_EQ(fail->status, 503);
  EXPECT_EQ(fail->body, "a\nb\n");
  // A 503 is read whole into body and no line reaches the callback, although the body has line
  // breaks.
  EXPECT_TRUE(got.empty());
}

TEST(HTTPClient, ConnectionAndAddressFailuresAreErrors) {
  // A port that was free a moment ago and has nobody listening on it.
  int port = 0;
  {
    // Binding to port 0 and closing again yields a loopback port with no listener, so the connect
    // is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    close(fd);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = Get(Context::Background(), url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Get \"" + url + "\": connection refused");
  // A refused connection is an error of its own, not a cancellation.
  EXPECT_FALSE(refused.error().Is(ErrorCode::kCanceled));

  // A server that reads the request and resets the connection instead of answering.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread resetter([listener] {
    int conn = accept(listener, nullptr, nullptr);
    char buf[4096];
    (void)!read(conn, buf, sizeof buf);
    // SO_LINGER with a zero time makes close send a reset instead of an orderly end, which the
    // client reports as "connection reset by peer".
    linger hard{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(conn);
  });
  const std::string reset_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  Request reset_post;
  reset_post.method = "POST";
  reset_post.url = reset_url;
  reset_post.body = "{}";
  auto reset = Do(Context::Background(), reset_post);
  resetter.join();
  close(listener);
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().message(), "Post \"" + reset_url + "\": connection reset by peer");

  auto bad = Get(Context::Background(), "::not a url");
  ASSERT_FALSE(bad.has_value());
  // An address that cannot be parsed gets a "parse" prefix instead of the method.
  EXPECT_TRUE(bad.error().message().starts_with("parse \"::not a url\": ")) << bad.error().message();
}

// Whether it arrives plain or as a small gzip stream that unpacks without
// end, a body is cut off at the cap with an error, not read until memory runs out.
TEST(HTTPClient, EndlessBodyEndsAtTheCap) {
  fakemodel::FakeModelServer s;
  // The gzip round shows the cap counts decompressed bytes: a small compressed stream still ends
  // at 64 MiB.
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    s.Enqueue("/endless", fakemodel::EndlessBody("0123456789abcdef", gzip));
    auto resp = Get(Context::Background(), s.BaseURL() + "/endless");
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message(), "Get \"" + s.BaseURL() + "/endless\": response body larger than 64 MiB");
  }
  // Streamed lines are not kept, so the cap is the line limit there.
  s.Enqueue("/endless", fakemodel::EndlessBody("data: x\n"));
  Request req;
  req.url = s.BaseURL() + "/endless";
  size_t lines = 0;
  auto streamed = Stream(Context::Background(), req, [&](std::string_view) { return ++lines < 100000; });
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
  EXPECT_EQ(lines, 100000u);
}

TEST(HTTPClient, ExceptionInTheLineCallbackBecomesAnError) {
  Server s;
  s.http().Get("/lines",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("a\nb\n", "text/plain"); });
  Request req;
  req.url = s.URL("/lines");
  // An exception from on_line comes back as an error ("reading the response: boom"), not thrown
  // through Stream.
  auto resp = Stream(Context::Background(), req, [](std::string_view) -> bool { throw std::runtime_error("boom"); });
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(), "Get \"" + req.url + "\": reading the response: boom");
}

TEST(HTTPClient, OnlyStatusStreamsThatStatusAlone) {
  Server s;
  s.http().Get("/created", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content("data: a\n", "text/event-stream");
  });
  Request req;
  req.url = s.URL("/created");
  std::vector<std::string> got;
  auto collect = [&](std::string_view line) {
    got.emplace_back(line);
    return true;
  };
  // only_status 200 against a 201 reply: the body is read whole into Response::body and no line is
  // delivered.
  auto whole = Stream(Context::Background(), req, collect, 200);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->status, 201);
  EXPECT_EQ(whole->body, "data: a\n");
  EXPECT_TRUE(got.empty());
  // With the default only_status of 0, any 2xx (here 201) is streamed.
  auto streamed = Stream(Context::Background(), req, collect);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(got, std::vector<std::string>{"data: a"});
}

TEST(HTTPClient, CancelAndDeadlinesEndARequest) {
  Server s;
  s.http().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Counted before the hold, so the canceller knows the request has reached the server.
    ++s.hits;
    s.Hold();
    res.set_content("late", "text/plain");
  });

  Context cancel = Context::Background().WithCancel();
  std::thread canceller([&] {
    while (s.hits == 0) std::this_thread::sleep_for(5ms);
    cancel.Cancel();
  });
  auto canceled = Get(cancel, s.URL("/slow"));
  canceller.join();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().Is(ErrorCode::kCanceled)) << canceled.error().message();
  EXPECT_TRUE(canceled.error().message().ends_with(": context canceled"));

  // 300 ms against a handler that holds for up to 10 s: the deadline ends the request first.
  Context short_ctx = Context::Background().WithTimeout(300ms);
  auto late = Get(short_ctx, s.URL("/slow"));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(ErrorCode::kDeadlineExceeded)) << late.error().message();

  Request req;
  req.url = s.URL("/slow");
  // The request's own time-out applies even under a context with no deadline, and maps to
  // kDeadlineExceeded too.
  req.timeout = 300ms;
  auto timed_out = Do(Context::Background(), req);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().Is(ErrorCode::kDeadlineExceeded)) << timed_out.error().message();

  // A context that is already done sends nothing.
  const int before = s.hits;
  Context done = Context::Background().WithCancel();
  done.Cancel();
  auto none = Get(done, s.URL("/slow"));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrorCode::kCanceled));
  // An unchanged hit count shows the already-cancelled context sent no request.
  EXPECT_EQ(s.hits, before);
}

// A loopback listener that does what a test's lambda does with each
// connection it accepts, on a thread of its own, until the test ends.
class RawServer {
 public:
  // With no serve function no accept thread starts, so connections only wait in the listen queue;
  // the full-queue test relies on that.
  explicit RawServer(std::function<void(int conn, const std::atomic<bool>& stop)> serve, int backlog = 8)
      : serve_(std::move(serve)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, backlog), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (serve_)
      thread_ = std::thread([this] {
        for (;;) {
          int conn = accept(fd_, nullptr, nullptr);
          // accept fails once the destructor has shut the socket down, which ends the loop.
          if (conn < 0) return;
          serve_(conn, stop_);
          close(conn);
        }
      });
  }
  ~RawServer() {
    // The stop flag lets a serve function inside waitFor return, and shutdown wakes a blocked
    // accept, so the join below does not hang.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int port() const { return port_; }

 private:
  std::function<void(int, const std::atomic<bool>&)> serve_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sleeps in 10 ms steps until d has passed or stop is set, so a server can hold a connection for
// long yet let go promptly at teardown.
void waitFor(const std::atomic<bool>& stop, std::chrono::milliseconds d) {
  for (auto end = std::chrono::steady_clock::now() + d; !stop && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
}

// A service that accepts and never answers, one that answers a byte at a
// time, and one whose listen queue is full all end the request with an
// error that names the address and says which limit it met; a reply that
// comes slowly but steadily enough is read whole.
TEST(HTTPClient, SilentDrippingAndUnreachableServicesEnd) {
  RawServer silent([](int conn, const std::atomic<bool>& stop) {
    char buf[4096];
    (void)!read(conn, buf, sizeof buf);
    // Reads the request and then sends nothing at all, which only the stall time can end.
    waitFor(stop, 60s);
  });
  Request req;
  req.url = silent.URL();
  // A one-second stall time, which the error text repeats as "for 1s" beside the rate of 10 bytes
  // a second.
  req.stall_timeout = 1s;
  auto never = Do(Context::Background(), req);
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(never.error().Is(ErrorCode::kDeadlineExceeded)) << never.error().message();
  EXPECT_EQ(never.error().message(),
            "Get \"" + req.url + "\": the service stalled: fewer than 10 bytes a second for 1s");

  // One byte every 300 ms: a body that would take days, ended all the same.
  RawServer drip([](int conn, const std::atomic<bool>& stop) {
    char buf[4096];
    (void)!read(conn, buf, sizeof buf);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
    if (write(conn, head.data(), head.size()) < 0) return;
    while (!stop && send(conn, "x", 1, MSG_NOSIGNAL) == 1) waitFor(stop, 300ms);
  });
  req.url = drip.URL();
  req.method = "POST";
  req.body = "{}";
  auto dripped = Do(Context::Background(), req);
  ASSERT_FALSE(dripped.has_value());
  EXPECT_EQ(dripped.error().message(),
            "Post \"" + req.url + "\": the service stalled: fewer than 10 bytes a second for 1s");

  // A listener with a queue of one that is never accepted: the next
  // connection is never taken, and the connect time-out ends it.
  RawServer full(nullptr, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(full.port()));
  std::vector<int> queued;
  for (int i = 0; i < 2; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued.push_back(fd);
  }
  Request unreachable;
  unreachable.url = full.URL();
  unreachable.connect_timeout = 500ms;
  auto refused = Do(Context::Background(), unreachable);
  // The queued sockets are closed only after Do returns, so the queue stays full for the whole
  // attempt.
  for (int fd : queued) close(fd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrorCode::kDeadlineExceeded)) << refused.error().message();
  // The connect time-out is named in the error as "500ms".
  EXPECT_EQ(refused.error().message(), "Get \"" + unreachable.url + "\": no connection within 500ms");
}

// Without a limit of its own a request takes the stall time from the
// environment, so a test of the program need not wait the default minutes.
TEST(HTTPClient, StallTimeComesFromTheEnvironment) {
  RawServer silent([](int conn, const std::atomic<bool>& stop) {
    char buf[4096];
    (void)!read(conn, buf, sizeof buf);
    waitFor(stop, 60s);
  });
  // Get sets no stall time, so the variable decides; it is unset at once so the other tests see
  // the defaults.
  ASSERT_EQ(setenv("TARNVIK_HTTP_STALL_SECONDS", "1", 1), 0);
  auto never = Get(Context::Background(), silent.URL());
  unsetenv("TARNVIK_HTTP_STALL_SECONDS");
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().message(),
            "Get \"" + silent.URL() + "\": the service stalled: fewer than 10 bytes a second for 1s");
}

// A slow reply that keeps coming is no stall: a body sent in pieces over
// more than the stall time is read whole.
TEST(HTTPClient, ASteadySlowReplyIsReadWhole) {
  RawServer steady([](int conn, const std::atomic<bool>& stop) {
    char buf[4096];
    (void)!read(conn, buf, sizeof buf);
    const std::string piece(200, 'y');
    // 15 pieces of 200 bytes, 200 ms apart: about 1000 bytes a second, far above the rate, over
    // roughly 3 s, past the 1 s stall time; Content-Length 3000 marks the end.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(piece.size() * 15) + "\r\n\r\n";
    if (write(conn, head.data(), head.size()) < 0) return;
    for (int i = 0; i < 15 && !stop; ++i) {
      if (send(conn, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
      waitFor(stop, 200ms);
    }
  });
  Request req;
  req.url = steady.URL();
  req.stall_timeout = 1s;
  auto resp = Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  // All 3000 bytes arrive, so a long but steady reply is not taken for a stall.
  EXPECT_EQ(resp->body, std::string(200 * 15, 'y'));
}

}  // namespace
}  // namespace tarnvik::httpclient

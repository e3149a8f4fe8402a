/*
 * Tests Login end to end by replacing the browser opener with a function that records the login
 * address, reads the callback port out of it and fetches chosen paths from a thread of its own.
 * Each test then checks the printed text, the HTTP answers, the credentials file and that the port
 * no longer answers once Login has returned. Every test runs in a temporary home with
 * TARNVIK_AUTH_URL set and a fixed clock, so the address and the stored expiry (1700000000 + 3600
 * = 1700003600) can be compared literally. A last test checks how loading the callback-server
 * module reports each kind of failure.
 */
#include "internal/auth/login.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/auth/callback_server.hpp"
#include "internal/config/home_testing.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::auth {
namespace {

// What the stand-in browser saw: each answer's status and body.
struct Seen {
  // One entry per fetched path, in request order; a request that got no response at all is kept as
  // status -1 with an empty body.
  std::vector<std::pair<int, std::string>> answers{};
  std::string address{};
  int port = 0;
};

// The callback port of a login address ".../auth/login?redirect_to=http://127.0.0.1:N/callback".
int portOf(const std::string& address) {
  const std::string marker = "redirect_to=http://127.0.0.1:";
  const size_t at = address.find(marker);
  return at == std::string::npos ? 0 : std::atoi(address.c_str() + at + marker.size());
}

// A browser that fetches the given callback paths in order, on a thread of
// its own as a real one would.
struct Browser {
  std::vector<std::string> paths{};
  Seen seen{};
  std::thread thread{};

  // The opener captures this, so the Browser must outlive the Login call; it starts the thread and
  // returns Ok at once, leaving Login to serve while the requests arrive one after another on a
  // single client.
  std::function<Result<void>(const std::string&)> opener() {
    return [this](const std::string& address) -> Result<void> {
      seen.address = address;
      seen.port = portOf(address);
      thread = std::thread([this] {
        httplib::Client client("127.0.0.1", seen.port);
        for (const std::string& path : paths) {
          auto res = client.Get(path);
          seen.answers.emplace_back(res ? res->status : -1, res ? res->body : "");
        }
      });
      return Ok();
    };
  }
  // Joins a thread that a test left running, for example after a failed assertion, since
  // destroying a joinable std::thread calls std::terminate.
  ~Browser() {
    if (thread.joinable()) thread.join();
  }
};

// True when a request gets no response within the one-second connection timeout, which is how the
// tests see that the server was shut down and the listener closed.
bool portRefuses(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  return !client.Get("/callback?access_token=late");
}

class LoginTest : public ::testing::Test {
 protected:
  // A fixed login base makes the printed address predictable; TearDown removes it so later tests
  // see the default again.
  void SetUp() override { ::setenv("TARNVIK_AUTH_URL", "http://127.0.0.1:9", 1); }
  void TearDown() override { ::unsetenv("TARNVIK_AUTH_URL"); }
  LoginOptions options(Browser& browser) {
    // Twenty seconds bounds a test whose callback never arrives; the fixed clock makes the stored
    // expires_at 1700003600.
    return LoginOptions{.out = &out_, .timeout = std::chrono::seconds(20), .open = browser.opener(), .now = [] {
                          return int64_t{1700000000};
                        }};
  }
  std::string credentialsPath() const { return home_.user() + "/credentials.yaml"; }

  config::testutil::TempHome home_;
  std::ostringstream out_;
};

TEST_F(LoginTest, StoresTheCallbacksTokens) {
  // The first two paths are not the callback: each gets a 404 and the login keeps waiting, so only
  // the third one ends it.
  Browser browser{.paths = {"/favicon.ico", "/", "/callback?access_token=tok&refresh_token=ref&email=a%40b.io"}};
  auto r = Login(options(browser));
  ASSERT_TRUE(r) << r.error().message();
  browser.thread.join();
  const std::string address =
      "http://127.0.0.1:9/auth/login?redirect_to=http://127.0.0.1:" + std::to_string(browser.seen.port) + "/callback";
  EXPECT_EQ(browser.seen.address, address);
  // The opening notice and the address are printed before serving; the success line comes after
  // saving, with the email decoded from a%40b.io.
  EXPECT_EQ(out_.str(), "Opening browser to log in...\nIf browser doesn't open, visit:\n" + address +
                            "\n\nSuccessfully logged in as a@b.io\n");
  ASSERT_EQ(browser.seen.answers.size(), 3u);
  EXPECT_EQ(browser.seen.answers[0], (std::pair<int, std::string>{404, "404 page not found\n"}));
  EXPECT_EQ(browser.seen.answers[1].first, 404);
  EXPECT_EQ(browser.seen.answers[2].first, 200);
  EXPECT_EQ(browser.seen.answers[2].second.size(), 114u);
  EXPECT_EQ(*files::ReadFile(credentialsPath()),
            "access_token: tok\nrefresh_token: ref\nemail: a@b.io\nuser_id: \"\"\nexpires_at: 1700003600\n");
  EXPECT_TRUE(portRefuses(browser.seen.port));
}

// Twenty local connections that trickle in a request byte by byte, each
// inside the server's read time, for as long as the login runs: the browser's
// callback is answered all the same, and the login returns.
TEST_F(LoginTest, SlowConnectionsDoNotHoldTheCallback) {
  constexpr int kSlow = 20;
  std::atomic<bool> login_done{false};
  std::atomic<int> connected{0}, outlasted{0};
  std::vector<std::thread> slow;
  std::thread coordinator;
  Browser browser{.paths = {"/callback?access_token=tok&email=a%40b.io"}};
  auto opened = browser.opener();
  LoginOptions o = options(browser);
  // Starts the slow connections first, then a coordinator thread that calls the real opener only
  // after all twenty have sent their first byte.
  o.open = [&](const std::string& address) -> Result<void> {
    const int port = portOf(address);
    for (int i = 0; i < kSlow; ++i) {
      slow.emplace_back([&, port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          const std::string request = "GET /slow HTTP/1.1\r\nX-Pad: " + std::string(400, 'p');
          size_t sent = 0;
          // A request of more than 400 bytes sent one byte every 200 ms would need over 80
          // seconds, longer than the 20-second timeout, so a thread only reaches the end if Login
          // is stuck waiting on these connections.
          for (; sent < request.size() && !login_done.load(); ++sent) {
            if (::send(fd, request.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
            // Counted after the first byte is sent, so the coordinator waits until every
            // connection has been accepted and has begun its request.
            if (sent == 0) connected.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
          // sent reaches the full size only when the loop ran out without login_done being set.
          if (sent == request.size()) outlasted.fetch_add(1);
        }
        ::close(fd);
      });
    }
    // The callback comes once they all hold a connection; the server only
    // listens after the browser was opened.
    coordinator = std::thread([&, address] {
      while (connected.load() < kSlow) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)opened(address);
    });
    return Ok();
  };
  auto r = Login(o);
  // Set before joining, so each slow thread stops after its current sleep of at most 200 ms.
  login_done.store(true);
  // The coordinator is joined before browser.thread, because its call to the opener is what starts
  // that thread.
  coordinator.join();
  for (std::thread& t : slow) t.join();
  ASSERT_TRUE(r) << r.error().message();
  browser.thread.join();
  ASSERT_EQ(browser.seen.answers.size(), 1u);
  EXPECT_EQ(browser.seen.answers[0].first, 200);
  // Every slow connection was still sending when the login was over.
  EXPECT_EQ(outlasted.load(), 0);
}

TEST_F(LoginTest, ACallbackWithoutTokenEndsTheLogin) {
  // An empty access_token counts the same as a missing one: a 400 answer, an error, no file.
  Browser browser{.paths = {"/callback?access_token=&email=x"}};
  auto r = Login(options(browser));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "callback missing access_token");
  browser.thread.join();
  ASSERT_EQ(browser.seen.answers.size(), 1u);
  EXPECT_EQ(browser.seen.answers[0], (std::pair<int, std::string>{400, "Missing access_token\n"}));
  EXPECT_FALSE(std::filesystem::exists(credentialsPath()));
  EXPECT_TRUE(portRefuses(browser.seen.port));
}

TEST_F(LoginTest, GoesOnWhenTheBrowserCannotBeOpened) {
  Browser browser{.paths = {"/callback?access_token=t"}};
  LoginOptions opts = options(browser);
  auto follow = browser.opener();
  // The opener performs the browser's requests and then reports failure, as when no xdg-open is
  // found; Login must print the fallback message and still wait for the callback.
  opts.open = [&](const std::string& address) -> Result<void> {
    EXPECT_TRUE(follow(address));  // the user opens the printed address by hand
    return Fail("exec: \"xdg-open\": executable file not found in $PATH");
  };
  ASSERT_TRUE(Login(opts));
  EXPECT_NE(out_.str().find("\nNo browser opened (exec: \"xdg-open\": executable file not found in $PATH); open "
                            "this address by hand:\nhttp://127.0.0.1:9/auth/login?redirect_to="),
            std::string::npos)
      << out_.str();
  // No email in the callback, so the success line ends with an empty name.
  EXPECT_NE(out_.str().find("\nSuccessfully logged in as \n"), std::string::npos);
  EXPECT_EQ(*files::ReadFile(credentialsPath()),
            "access_token: t\nrefresh_token: \"\"\nemail: \"\"\nuser_id: \"\"\nexpires_at: 1700003600\n");
}

TEST_F(LoginTest, TimesOutWithoutACallback) {
  Browser browser{.paths = {"/favicon.ico"}};
  LoginOptions opts = options(browser);
  // Only /favicon.ico is fetched and it gets a 404, so nothing ends the login before the 200 ms
  // timeout.
  opts.timeout = std::chrono::milliseconds(200);
  auto r = Login(opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "login timeout");
  browser.thread.join();
  EXPECT_TRUE(portRefuses(browser.seen.port));
  EXPECT_FALSE(std::filesystem::exists(credentialsPath()));
}

TEST(CallbackServerModule, LookupFailuresSayWhatIsMissing) {
  struct Case {
    std::vector<std::string> candidates;
    std::string want;
  };
  // The cases are an empty candidate list, a path that does not exist, and a library that loads
  // but lacks the module's interface; in the last case the message names only the last candidate
  // tried.
  const std::vector<Case> cases = {
      {{}, "cannot load tarnvik-httpserver.so: no place to look"},
      {{"/nonexistent/tarnvik-httpserver.so"},
       "cannot load tarnvik-httpserver.so: /nonexistent/tarnvik-httpserver.so: cannot open shared object file: "
       "No such file or directory"},
      // A library that loads but is no callback server.
      {{"/nonexistent/a.so", "libm.so.6"},
       "cannot load tarnvik-httpserver.so: libm.so.6: not a callback server "
       "module of this version"},
  };
  for (const Case& c : cases) {
    auto r = openServerModule(c.candidates);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The module built beside this test is found and speaks this version.
  EXPECT_TRUE(openServerModule(serverModuleCandidates()));
}

}  // namespace
}  // namespace tarnvik::auth

// What comes from outside services, through the built binary against
// loopback fakes: a service's message is cut to an excerpt, an address is
// printed without its user information whatever its shape, a model request
// never follows a redirect to another origin, an address libcurl would read
// otherwise than the rest of the program is refused, and loopback goes
// around a proxy however it is spelled.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_dashboard.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A loopback listener that only counts who connected: the proxy no request
// to a loopback address may reach.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class Outside : public testing::Test {
 protected:
  void configure(const std::string& type, const std::string& base_url) const {
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: " + type +
                           "\n        base_url: \"" + base_url + "\"\n        default_model: dm\n");
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e = {
        {"FAKE_API_KEY", "k"}, {"TARNVIK_GRAPH", "false"}, {"TARNVIK_HTTP_STALL_SECONDS", "5"}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // No file under HOME but the setup the user wrote holds the text.
  void expectHomeFree(std::string_view secret) const {
    for (const std::string& f : Sandbox::Tree(box.home())) {
      const std::string path = box.home() + "/" + f;
      if (f == ".tarnvik/setup.yaml" || !fs::is_regular_file(path)) continue;
      EXPECT_THAT(Sandbox::ReadFile(path), Not(HasSubstr(std::string(secret)))) << f;
    }
  }
  static std::string refusedHost() {
    fakemodel::FakeModelServer gone;
    std::string url = gone.BaseURL();
    gone.Stop();
    return url.substr(std::string("http://").size());
  }

  Sandbox box;
};

// A 400 whose message is 5,000,000 characters is said in one bounded line,
// by either client.
TEST_F(Outside, AServicesMessageIsCutToAnExcerpt) {
  const std::string huge(5'000'000, 'X');
  struct Case {
    std::string type, path;
    fakemodel::Reply reply;
    std::string said;
  };
  for (const Case& c : {
           Case{"openai", "/chat/completions", fakemodel::APIError(huge, "", 400), "API error: "},
           Case{"ollama", "/api/chat", fakemodel::JSONReply({{"error", huge}}, 400), "ollama error: "},
       }) {
    SCOPED_TRACE(c.type);
    fakemodel::FakeModelServer server;
    server.Enqueue(c.path, c.reply);
    configure(c.type, server.BaseURL());
    // Five megabytes from a sanitized fake on a loaded machine may take more
    // than the short stall limit of the other cases.
    RunResult r = box.Run({"run", "hi"}, env({{"TARNVIK_HTTP_STALL_SECONDS", "120"}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.out.size() + r.err.size(), 8000u) << r.err.substr(0, 300);
    EXPECT_THAT(r.err, HasSubstr(c.said + std::string(2000, 'X') + "… (4998000 bytes more)"));
    EXPECT_FALSE(server.RequestsTo(c.path).empty());
  }
}

// A user name alone (a token) is a secret as much as a password: both are
// redacted in errors and kept nowhere under HOME.
TEST_F(Outside, UserInformationOfAnyShapeIsRedacted) {
  const std::string host = refusedHost();
  struct Case {
    std::string base_url, shown, secret;
  };
  for (const Case& c : {
           Case{"http://s3cretPWtoken@" + host + "/v1", "http://xxxxx@" + host + "/v1/chat/completions",
                "s3cretPWtoken"},
           Case{"http://u:pw5ecret@" + host + "/v1", "http://u:xxxxx@" + host + "/v1/chat/completions", "pw5ecret"},
       }) {
    SCOPED_TRACE(c.secret);
    configure("openai", c.base_url);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"run", "hi"}, std::vector<std::string>{"chat", "hello"}}) {
      RunResult r = box.Run(args, env({{"TARNVIK_DEBUG", "1"}}));
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, HasSubstr("Post \"" + c.shown + "\": connection refused"));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(c.secret)));
    }
    RunResult shown = box.Run({"backend", "show", "fake"}, env());
    EXPECT_THAT(shown.out + shown.err, Not(HasSubstr(c.secret)));
    expectHomeFree(c.secret);
  }
}

// The dashboard's address is printed as every other one is, its password
// redacted; the request still carries it.
TEST_F(Outside, TheDashboardAddressIsPrintedRedacted) {
  Sandbox::WriteFile(box.project() + "/.tarnvik/context/shared.md", "# Shared\n");
  Sandbox::WriteFile(box.project() + "/.tarnvik/context/next.md", "# Next\n");
  Sandbox::WriteFile(box.project() + "/.tarnvik/context/roadmap.md", "# Roadmap\n");
  fakedash::FakeDashboard dash;
  const std::string address = "http://u:livePW@127.0.0.1:" + std::to_string(dash.port());
  Running live = box.Start({"context", "live"}, {{"TARNVIK_LIVE_URL", address}});
  EXPECT_TRUE(dash.WaitConnected(20s));
  EXPECT_GE(dash.WaitFrames(1, 20s).size(), 1u);
  live.Signal(SIGTERM);
  RunResult r = live.Wait();
  EXPECT_THAT(
      r.out,
      HasSubstr("🔄 Connecting to Live Dashboard at http://u:xxxxx@127.0.0.1:" + std::to_string(dash.port()) + "...\n"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("livePW")));
  expectHomeFree("livePW");

  // An address the client cannot read is said redacted too.
  RunResult bad = box.Run({"context", "live"}, {{"TARNVIK_LIVE_URL", "http//u:livePW@127.0.0.1:1"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.out + bad.err, Not(HasSubstr("livePW")));
}

// A redirect of a model request to another origin is refused before the
// prompt goes there; one within the origin is followed.
TEST_F(Outside, RedirectsStayWithinTheOrigin) {
  for (const std::string type : {"openai", "ollama"}) {
    SCOPED_TRACE(type);
    const std::string path = type == "openai" ? "/chat/completions" : "/api/chat";
    fakemodel::FakeModelServer other;
    other.Enqueue(path, type == "openai" ? fakemodel::ChatText("LEAKED") : fakemodel::OllamaText("LEAKED"));
    fakemodel::FakeModelServer server;
    const std::string target = other.BaseURL() + path;
    server.Enqueue(path, fakemodel::Reply{.status = 307, .body = "", .headers = {{"Location", target}}});
    configure(type, server.BaseURL());
    RunResult r = box.Run({"run", "the project's code"}, env());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("redirect to \"" + target + "\" refused: it leads to another origin"));
    EXPECT_THAT(r.out, Not(HasSubstr("LEAKED")));
    EXPECT_TRUE(other.Requests().empty());

    // A 308 is refused the same way.
    server.Enqueue(path, fakemodel::Reply{.status = 308, .body = "", .headers = {{"Location", target}}});
    r = box.Run({"run", "hi"}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(other.Requests().empty());

    // Within the origin the redirect is followed, the body posted again.
    server.Enqueue(path, fakemodel::Reply{.status = 307, .body = "", .headers = {{"Location", "/moved" + path}}});
    server.Enqueue("/moved" + path,
                   type == "openai" ? fakemodel::ChatText("moved fine") : fakemodel::OllamaText("moved fine"));
    r = box.Run({"run", "hi"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("moved fine"));
    ASSERT_EQ(server.RequestsTo("/moved" + path).size(), 1u);
    EXPECT_THAT(server.RequestsTo("/moved" + path)[0].body, HasSubstr("hi"));
  }
}

// An address with one slash or three after the scheme, which libcurl reads
// as two (with the user and password in it), is refused, and said redacted.
TEST_F(Outside, AnAddressWithOtherThanTwoSlashesIsRefused) {
  CountingListener service;
  const std::string at = "127.0.0.1:" + std::to_string(service.port());
  for (const std::string slashes : {"/", "///"}) {
    SCOPED_TRACE(slashes);
    const std::string url = "http:" + slashes + "user:secretpw@" + at + "/v1";
    configure("openai", url);
    RunResult r = box.Run({"run", "hi"}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("malformed address \"http:" + slashes + "user:xxxxx@" + at +
                                 "/v1/chat/completions\" in base_url: write it as http://host/path"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("secretpw")));
    // Storing such an address is refused as well.
    RunResult set = box.Run({"backend", "create", "other", "openai", url}, env());
    EXPECT_EQ(set.status, 1);
    EXPECT_THAT(set.out + set.err, Not(HasSubstr("secretpw")));
  }
  EXPECT_EQ(service.connections(), 0);
  expectHomeFree("secretpw");
}

// Loopback goes direct however it is written ("127.1", "localhost."), as
// libcurl connects it: the proxy never sees the request and its key.
TEST_F(Outside, LoopbackSpellingsGoAroundTheProxy) {
  CountingListener proxy;
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  fakemodel::FakeModelServer server;
  server.Handle("/v1/chat/completions",
                [](const fakemodel::RecordedRequest&) { return fakemodel::ChatText("direct"); });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string host;
    bool resolved;  // "localhost." is looked up as it is, which not every resolver answers
  };
  for (const Case& c : {Case{"127.1", true}, Case{"0x7f.0.0.1", true}, Case{"localhost.", false}}) {
    SCOPED_TRACE(c.host);
    configure("openai", "http://" + c.host + ":" + port + "/v1");
    RunResult r = box.Run({"run", "hi"}, env({{"http_proxy", proxyURL},
                                              {"HTTP_PROXY", proxyURL},
                                              {"https_proxy", proxyURL},
                                              {"NO_PROXY", ""},
                                              {"no_proxy", ""}}));
    if (c.resolved || r.status == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.out, HasSubstr("direct"));
    } else {
      // Not through the proxy: the host itself was tried.
      EXPECT_THAT(r.err, HasSubstr("Could not resolve host: " + c.host)) << r.err;
    }
    EXPECT_EQ(proxy.connections(), 0);
  }
  EXPECT_GE(server.RequestsTo("/v1/chat/completions").size(), 2u);
}

}  // namespace
}  // namespace tarnvik::e2e

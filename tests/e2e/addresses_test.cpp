// Service addresses through the built binary, against loopback services that
// misbehave on purpose: a password in an address is never printed, logged or
// kept; only http and https are spoken, for the address and for every
// redirect; a service's text stays inside the line the program prints it in.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A listener on a loopback port that greets like an FTP (or any) server and
// counts who connected: what no request of the program may ever reach.
class Listener {
 public:
  explicit Listener(std::string greeting) : greeting_(std::move(greeting)) {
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
        (void)!::write(c, greeting_.data(), greeting_.size());
        ::close(c);
      }
    });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  std::string greeting_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class Addresses : public testing::Test {
 protected:
  // The one backend, with a catalog that lists its model for `do`.
  void configure(const std::string& type, const std::string& base_url) {
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: " + type +
                           "\n        base_url: " + base_url +
                           "\n        default_model: dm\n        agent_models:\n            editor: dm\n"
                           "            query: dm\n");
    Sandbox::WriteFile(box.home() + "/.tarnvik/models_catalog.json",
                       R"({"fake":{"models":[{"id":"dm","context_window":100000,"capabilities":)"
                       R"({"supports_tools":true,"supports_file_operations":true},)"
                       R"("recommended_for":["plan","editor","review"]}]}})");
  }
  std::map<std::string, std::string> env() const {
    return {{"FAKE_API_KEY", "k"}, {"TARNVIK_GRAPH", "false"}, {"TARNVIK_HTTP_STALL_SECONDS", "5"}};
  }
  // Every file under ~/.tarnvik but the setup the user wrote the address
  // into, for a text that must not be kept there.
  void expectNoFileHolds(std::string_view secret) const {
    const std::string dir = box.home() + "/.tarnvik";
    for (const std::string& f : Sandbox::Tree(dir)) {
      if (f != "setup.yaml" && fs::is_regular_file(dir + "/" + f)) {
        EXPECT_THAT(Sandbox::ReadFile(dir + "/" + f), Not(HasSubstr(std::string(secret)))) << f;
      }
    }
  }
  static std::string refusedAddress() {
    fakemodel::FakeModelServer gone;
    std::string url = gone.BaseURL();
    gone.Stop();
    return url;
  }

  Sandbox box;
};

// The password of a base_url is shown as xxxxx in errors, debug lines and
// the records of the run, whichever command fails.
TEST_F(Addresses, APasswordInTheServiceAddressIsNeverShownOrKept) {
  const std::string host = refusedAddress().substr(std::string("http://").size());
  configure("openai", "http://user:s3cr3t@" + host + "/v1");
  const std::string shown = "Post \"http://user:xxxxx@" + host + "/v1/chat/completions\": connection refused";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> extra;
  };
  for (const Case& c : {
           Case{"do", {"do", "--max-attempts", "1", "add a comment to main.go"}, {}},
           Case{"chat", {"chat", "hello"}, {}},
           Case{"run with diagnostics", {"run", "hi"}, {{"TARNVIK_DEBUG", "1"}}},
           Case{"backend show", {"backend", "show", "fake"}, {}},
       }) {
    SCOPED_TRACE(c.name);
    auto e = env();
    e.insert(c.extra.begin(), c.extra.end());
    RunResult r = box.Run(c.args, e, "quit\n");
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cr3t")));
    if (c.args[0] == "backend") {
      EXPECT_THAT(r.out, HasSubstr("URL: http://user:xxxxx@" + host + "/v1\n")) << r.err;
      continue;
    }
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.out + r.err, HasSubstr(shown));
    if (c.extra.contains("TARNVIK_DEBUG")) {
      EXPECT_THAT(r.err, HasSubstr("=== REQUEST TO http://user:xxxxx@" + host + "/v1/chat/completions ===\n"));
    }
  }
  ASSERT_TRUE(fs::exists(box.home() + "/.tarnvik/task_execution_history.jsonl"));
  ASSERT_TRUE(fs::exists(box.home() + "/.tarnvik/usage.json"));
  EXPECT_THAT(Sandbox::ReadFile(box.home() + "/.tarnvik/usage.json"), HasSubstr("user:xxxxx@"));
  expectNoFileHolds("s3cr3t");
}

// The request itself still carries the user information (an Ollama server
// behind a proxy that asks for it), while the error shows it redacted.
TEST_F(Addresses, TheRequestStillSendsTheCredentials) {
  fakemodel::FakeModelServer server;
  server.Enqueue("/api/chat", fakemodel::OllamaText("fine"));
  const std::string host = server.BaseURL().substr(std::string("http://").size());
  configure("ollama", "http://user:s3cr3t@" + host);
  RunResult r = box.Run({"run", "hi"}, env());
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server.RequestsTo("/api/chat").size(), 1u);
  EXPECT_EQ(server.RequestsTo("/api/chat")[0].Header("Authorization"), "Basic dXNlcjpzM2NyM3Q=");
  expectNoFileHolds("s3cr3t");
}

// A redirect to ftp is not followed: nothing connects to the FTP stand-in
// and the run fails with the reason instead of printing the file.
TEST_F(Addresses, RedirectsStayOnHttpAndHttps) {
  Listener ftp("220 ready\r\n");
  const std::string target = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/x.json";
  fakemodel::FakeModelServer server;
  fakemodel::Reply moved{.status = 302, .body = "", .headers = {{"Location", target}}};
  moved.repeat = true;
  for (const char* path : {"/chat/completions", "/api/chat"}) server.Enqueue(path, moved);
  for (const std::string type : {"openai", "ollama"}) {
    SCOPED_TRACE(type);
    configure(type, server.BaseURL());
    RunResult r = box.Run({"run", "hi"}, env());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("unsupported scheme \"ftp\" in redirect to \"" + target + "\": use http or https"));
  }
  EXPECT_EQ(ftp.connections(), 0);
}

// Addresses of another scheme are refused before any request, wherever the
// address comes from.
TEST_F(Addresses, OnlyHttpAndHttpsAddressesAreTried) {
  Listener gopher("iLEAKED\tfake\t(NULL)\t0\r\n.\r\n");
  const std::string dir = box.home() + "/served";
  Sandbox::WriteFile(dir + "/chat/completions", R"({"choices":[{"message":{"content":"LEAKED"}}]})");
  Sandbox::WriteFile(dir + "/api/chat", R"({"message":{"content":"LEAKED"}})");
  struct Case {
    std::string type, base_url, scheme;
  };
  for (const Case& c : {
           Case{"openai", "file://" + dir, "file"},
           Case{"ollama", "file://" + dir, "file"},
           Case{"openai", "gopher://127.0.0.1:" + std::to_string(gopher.port()), "gopher"},
           Case{"openai", "FTP://127.0.0.1:" + std::to_string(gopher.port()), "ftp"},
       }) {
    SCOPED_TRACE(c.base_url);
    configure(c.type, c.base_url);
    RunResult r = box.Run({"run", "hi"}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("unsupported scheme \"" + c.scheme + "\" in base_url: use http or https"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("LEAKED")));
  }
  EXPECT_EQ(gopher.connections(), 0);

  // The backend commands do not store such an address.
  configure("openai", "http://127.0.0.1:9/v1");
  const std::string before = Sandbox::ReadFile(box.home() + "/.tarnvik/setup.yaml");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"backend", "create", "x", "openai", "file:///etc"},
        std::vector<std::string>{"config", "set", "backend.fake.base_url", "gopher://127.0.0.1:70"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = box.Run(args, env());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("unsupported scheme \"" + std::string(args[0] == "backend" ? "file" : "gopher") +
                                 "\" in base_url: use http or https"));
  }
  EXPECT_EQ(Sandbox::ReadFile(box.home() + "/.tarnvik/setup.yaml"), before);
}

// A failed chat says "chat error:" once.
TEST_F(Addresses, AChatFailureIsSaidOnce) {
  configure("openai", refusedAddress());
  RunResult r = box.Run({"chat", "hello"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Count(r.out + r.err, "chat error:"), 1u) << r.out << r.err;
}

// A launcher that finds no browser: its own lines are dropped and the
// program says so once, with the address. The callback's e-mail address
// holds a line feed, which stays inside the program's line.
TEST_F(Addresses, LoginSpeaksForItselfOnOneLine) {
  const std::string bin = box.home() + "/bin";
  fs::create_directories(bin);
  Sandbox::WriteFile(bin + "/xdg-open", R"(#!/usr/bin/env python3
import os, sys, time, urllib.parse, urllib.request
callback = urllib.parse.parse_qs(urllib.parse.urlparse(sys.argv[1]).query)["redirect_to"][0]
if os.fork() == 0:
    time.sleep(0.5)
    urllib.request.urlopen(callback + "?access_token=tok-1&email=a%40b%0Aaccess_token%3A%20pwn", timeout=20).read()
    os._exit(0)
for b in ("www-browser", "links2", "elinks"):
    print("/usr/bin/xdg-open: 882: " + b + ": not found", file=sys.stderr)
    print(b + ": not found")
sys.exit(3)
)");
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  RunResult r = box.Run({"login"}, {{"PATH", bin + ":/usr/bin:/bin"}, {"TARNVIK_AUTH_URL", "http://127.0.0.1:9"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("not found")));
  EXPECT_EQ(Count(r.out, "No browser opened; open this address by hand:\nhttp://127.0.0.1:9/auth/login?redirect_to="),
            1u)
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nSuccessfully logged in as a@b\\naccess_token: pwn\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("\naccess_token:")));
}

}  // namespace
}  // namespace tarnvik::e2e

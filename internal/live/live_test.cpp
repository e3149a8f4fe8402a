#include "internal/live/live.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/files/files.hpp"
#include "internal/live/conn.hpp"
#include "tests/support/fake_dashboard.hpp"

namespace tarnvik::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json;

// A project with .tarnvik/context, made the working directory for the test.
class Project {
 public:
  Project() {
    std::string tmpl = (fs::temp_directory_path() / "tarnvik-live-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ + "/.tarnvik/context");
    old_ = fs::current_path().string();
    fs::current_path(root_);
  }
  ~Project() {
    fs::current_path(old_);
    fs::remove_all(root_);
  }
  std::string path(const std::string& name) const { return root_ + "/.tarnvik/context/" + name + ".md"; }
  void write(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }
  std::string read(const std::string& name) const {
    auto r = files::ReadFile(path(name));
    return r ? *r : "<missing>";
  }

 private:
  std::string root_, old_;
};

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = ::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string editFrame(const std::string& type, const std::string& content) {
  return json::array({nullptr, nullptr, "agent:x", "context_edit", {{"type", type}, {"content", content}}}).dump();
}

TEST(SocketAddress, SchemesHostsAndTarget) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c :
       {Case{"https://dash.example.com:8443/app/x?y=1", "wss://dash.example.com:8443/socket/websocket?vsn=2.0.0"},
        Case{"wss://dash.example.com", "wss://dash.example.com/socket/websocket?vsn=2.0.0"},
        Case{"http://127.0.0.1:4000", "ws://127.0.0.1:4000/socket/websocket?vsn=2.0.0"},
        Case{"ws://u:p@[::1]:9/", "ws://u:p@[::1]:9/socket/websocket?vsn=2.0.0"},
        Case{"http://[::1]:8080", "ws://[::1]:8080/socket/websocket?vsn=2.0.0"},
        Case{"HTTPS://[::1]/x#y", "wss://[::1]/socket/websocket?vsn=2.0.0"},
        Case{"http://a:b@c@host:1", "ws://a:b@c@host:1/socket/websocket?vsn=2.0.0"},
        Case{"ftp://host", "ws://host/socket/websocket?vsn=2.0.0"}}) {
    SCOPED_TRACE(c.in);
    auto got = socketAddress(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->String(), c.want);
  }
  auto bad = socketAddress("://nohost");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid URL: parse \"://nohost\": missing protocol scheme");
  auto port = socketAddress("http://host:80a");
  ASSERT_FALSE(port);
  EXPECT_TRUE(port.error().message().starts_with("invalid URL: ")) << port.error().message();
  auto unclosed = socketAddress("http://u:pw@[::1:80");
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().message(), "invalid URL: parse \"http://u:xxxxx@[::1:80\": missing ']' in host");

  Client client("://nohost", "id");
  auto connected = client.Connect();
  ASSERT_FALSE(connected);
  EXPECT_TRUE(connected.error().message().starts_with("invalid URL: ")) << connected.error().message();
}

TEST(AgentID, HostAndLastDirectory) {
  EXPECT_EQ(agentIDFrom("build7", "/home/u/shop"), "build7-shop");
  EXPECT_EQ(agentIDFrom("", "/home/u/shop"), "unknown-shop");
  EXPECT_EQ(agentIDFrom("h", "/"), "h-");
  EXPECT_EQ(agentIDFrom("h", ""), "h-");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  Project project;
  EXPECT_EQ(GetAgentID(), std::string(host) + "-" + fs::current_path().filename().string());
}

TEST(ProxyFor, FromTheEnvironment) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::map<std::string, std::string> both = {{"HTTPS_PROXY", "http://sec:3128"}, {"HTTP_PROXY", "plain:3128"}};
  for (const Case& c : {
           Case{"https://dash.example.com", both, "http://sec:3128"},
           Case{"http://dash.example.com", both, "http://plain:3128"},
           Case{"http://dash.example.com", {{"http_proxy", "http://low:1"}}, "http://low:1"},
           Case{"https://dash.example.com", {{"HTTP_PROXY", "http://plain:1"}}, ""},
           Case{"http://127.0.0.1:4000", both, ""},
           Case{"http://localhost:4000", both, ""},
           Case{"http://[::1]:4000", both, ""},
           Case{"https://dash.example.com", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, ""},
           Case{"https://dash.example.com", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, ""},
           Case{"https://example.com", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "http://p:1"},
           Case{"https://notexample.com", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://p:1"},
           Case{"https://dash.example.com", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "other.org, *"}}, ""},
           Case{"http://10.1.2.3", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
           Case{"http://11.1.2.3", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://p:1"},
           Case{"http://h.test:8080", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "h.test:9090"}}, "http://p:1"},
           Case{"http://h.test:8080", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "h.test:8080"}}, ""},
           // Spelled as the resolver reads them: loopback, and the host a
           // connection reaches.
           Case{"http://127.1:4000", both, ""},
           Case{"http://0x7f.0.0.1:4000", both, ""},
           Case{"http://localhost.:4000", both, ""},
           Case{"http://LocalHost:4000", both, ""},
           Case{"http://06.0.0.0", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "06.0.0.0"}}, "http://p:1"},
           Case{"http://06.0.0.0", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "6.0.0.0"}}, ""},
           Case{"http://h.test.", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "h.test"}}, ""},
       }) {
    SCOPED_TRACE(c.url);
    auto addr = socketAddress(c.url);
    ASSERT_TRUE(addr);
    auto getenv = [&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(proxyFor(*addr, getenv), c.want);
  }
}

// A one-connection CONNECT proxy on loopback that records its request and
// then pipes bytes both ways.
class TunnelProxy {
 public:
  TunnelProxy() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelProxy() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve() {
    const int client = ::accept(listen_, nullptr, nullptr);
    if (client < 0) return;
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(client, &c, 1) == 1) head += c;
    {
      std::lock_guard lock(mu_);
      request_ = head;
    }
    const std::string target = head.substr(8, head.find(' ', 8) - 8);  // "CONNECT host:port HTTP/1.1"
    const size_t colon = target.rfind(':');
    addrinfo* res = nullptr;
    int upstream = -1;
    if (::getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(), nullptr, &res) == 0) {
      upstream = ::socket(res->ai_family, SOCK_STREAM, 0);
      if (::connect(upstream, res->ai_addr, res->ai_addrlen) != 0) upstream = -1;
      ::freeaddrinfo(res);
    }
    const std::string answer = upstream >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                             : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(client, answer.data(), answer.size());
    char buf[4096];
    while (upstream >= 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(fds, 2, 200) < 0) break;
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) ended = true;
      }
      if (ended) break;
    }
    if (upstream >= 0) ::close(upstream);
    ::close(client);
  }

  int listen_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

TEST(Connect, TunnelsThroughTheProxyOfTheEnvironment) {
  // Loopback names are never proxied, so the dashboard goes by the host's
  // own name, when that leads to this machine.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, nullptr, &res) != 0) GTEST_SKIP() << "host name does not resolve";
  const bool local =
      res->ai_family == AF_INET && (ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  ::freeaddrinfo(res);
  if (!local) GTEST_SKIP() << "host name is not a loopback address";

  Project project;
  fakedash::FakeDashboard dash;
  TunnelProxy proxy;
  ScopedEnv via("HTTP_PROXY", "http://user:secret@127.0.0.1:" + std::to_string(proxy.port()));
  ScopedEnv none("NO_PROXY", "");
  ScopedEnv none_lower("no_proxy", "");
  const std::string target = std::string(host) + ":" + std::to_string(dash.port());
  auto client = AutoSync("http://" + target, "id", nullptr, 1h);
  ASSERT_TRUE(client) << client.error().message();
  auto frames = dash.WaitFrames(1, 10s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], "[1,1,\"agent:id\",\"phx_join\",{}]\n");
  EXPECT_EQ(proxy.request(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                 "\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
}

TEST(Connect, TheLimitEndsASilentServer) {
  // The kernel completes the TCP handshake; nothing ever answers the upgrade.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  auto addr = socketAddress("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_TRUE(addr);
  const auto start = std::chrono::steady_clock::now();
  auto conn = Dial(*addr, "", 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(silent);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "websocket handshake: i/o timeout");
  EXPECT_LT(took, 10s);
}

TEST(Frames, CompactSortedWithLineFeed) {
  EXPECT_EQ(
      encodeFrame(1, 2, "agent:a-b", "context_update", json{{"shared", "s"}, {"next", "<n>"}, {"roadmap", ""}}),
      "[1,2,\"agent:a-b\",\"context_update\",{\"next\":\"\\u003cn\\u003e\",\"roadmap\":\"\",\"shared\":\"s\"}]\n");
}

TEST(AutoSync, JoinsThenSendsTheTextsAndWatches) {
  Project project;
  project.write("shared", "S");
  fakedash::FakeDashboard dash;
  auto client = AutoSync(dash.URL("http"), "host-shop", nullptr, 100ms);
  ASSERT_TRUE(client) << client.error().message();
  auto frames = dash.WaitFrames(2, 10s);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(dash.Targets(), std::vector<std::string>{"/socket/websocket?vsn=2.0.0"});
  EXPECT_EQ(frames[0], "[1,1,\"agent:host-shop\",\"phx_join\",{}]\n");
  EXPECT_EQ(frames[1],
            "[1,2,\"agent:host-shop\",\"context_update\",{\"next\":\"\",\"roadmap\":\"\",\"shared\":\"S\"}]\n");
  // The watcher starts from empty texts, so its first look sends again.
  frames = dash.WaitFrames(3, 10s);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[2],
            "[1,3,\"agent:host-shop\",\"context_update\",{\"next\":\"\",\"roadmap\":\"\",\"shared\":\"S\"}]\n");
  project.write("roadmap", "R");
  frames = dash.WaitFrames(4, 10s);
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[3],
            "[1,4,\"agent:host-shop\",\"context_update\",{\"next\":\"\",\"roadmap\":\"R\",\"shared\":\"S\"}]\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dash.Frames().size(), 4u) << "nothing changed, nothing sent";
}

TEST(AutoSync, ReachesADashboardAtAnIPv6Address) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) ::close(probe);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  Project project;
  project.write("next", "N");
  fakedash::FakeDashboard dash({.host = "::1"});
  ASSERT_EQ(dash.URL("http"), "http://[::1]:" + std::to_string(dash.port()));
  auto client = AutoSync(dash.URL("http"), "id", nullptr, 1h);
  ASSERT_TRUE(client) << client.error().message();
  auto frames = dash.WaitFrames(2, 10s);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(dash.Targets(), std::vector<std::string>{"/socket/websocket?vsn=2.0.0"});
  EXPECT_EQ(frames[0], "[1,1,\"agent:id\",\"phx_join\",{}]\n");
}

TEST(AutoSync, EmptyContextSendsNothingUntilAFileGainsContent) {
  Project project;
  fakedash::FakeDashboard dash;
  auto client = AutoSync(dash.URL("http"), "id", nullptr, 50ms);
  ASSERT_TRUE(client) << client.error().message();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dash.Frames(), std::vector<std::string>{"[1,1,\"agent:id\",\"phx_join\",{}]\n"});
  project.write("next", "N");
  auto frames = dash.WaitFrames(2, 10s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], "[1,2,\"agent:id\",\"context_update\",{\"next\":\"N\",\"roadmap\":\"\",\"shared\":\"\"}]\n");
}

TEST(AutoSync, NoListenerFailsToConnect) {
  Project project;
  int port;
  {
    fakedash::FakeDashboard gone;
    port = gone.port();
  }
  auto client = AutoSync("http://127.0.0.1:" + std::to_string(port), "id", nullptr);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().message().starts_with("failed to connect: ")) << client.error().message();
}

TEST(Reader, SkipsOtherShapesAndWritesOnlyTheThreeNames) {
  Project project;
  project.write("next", "old");
  fakedash::FakeDashboard dash;
  auto client = AutoSync(dash.URL("http"), "id", nullptr, 1h);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(dash.WaitConnected(10s));
  dash.Send(R"({"event":"context_edit"})");
  dash.Send(R"([null,null,"agent:id","context_edit"])");
  dash.Send(R"([null,null,"agent:id","phx_reply",{"status":"ok"}])");
  dash.Send("not json");
  dash.Send(R"([null,null,"agent:id",7,{"type":"next","content":"numeric event"}])");
  for (const std::string type : {"", "../../etc", "other", ".", "next/x"}) dash.Send(editFrame(type, "bad"));
  dash.Send(editFrame("next", "X"));
  ASSERT_TRUE(eventually([&] { return project.read("next") == "X"; })) << project.read("next");
  EXPECT_EQ(project.read("other"), "<missing>");
  EXPECT_FALSE(fs::exists(fs::current_path() / ".tarnvik/context/next.md.backup"));
  EXPECT_FALSE(fs::exists(fs::current_path() / ".tarnvik/context/.md"));
  EXPECT_FALSE((*client)->ReaderDone());
}

TEST(Reader, CallbackGetsEveryEditOneAtATime) {
  Project project;
  fakedash::FakeDashboard dash;
  std::mutex mu;
  std::vector<std::string> seen;
  auto client = AutoSync(
      dash.URL("http"), "id",
      [&](const std::string& type, const std::string& content) {
        std::lock_guard lock(mu);
        seen.push_back(type + "=" + content);
      },
      1h);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(dash.WaitConnected(10s));
  dash.Send(editFrame("other", "1"));
  dash.Send(editFrame("next", "2"));
  dash.Send(editFrame("../x", "3"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"other=1", "next=2"}));
  EXPECT_EQ(project.read("next"), "<missing>") << "the callback writes, not the client";
}

TEST(Reader, NormalCloseIsSilentOtherCodesAreLogged) {
  for (int code : {1000, 1011}) {
    SCOPED_TRACE(code);
    Project project;
    fakedash::FakeDashboard dash;
    testing::internal::CaptureStderr();
    auto client = AutoSync(dash.URL("http"), "id", nullptr, 1h);
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(dash.WaitConnected(10s));
    dash.CloseWith(code);
    const bool ended = eventually([&] { return (*client)->ReaderDone(); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    if (code == 1000) {
      EXPECT_EQ(err, "");
    } else {
      // "2026/12/15 21:04:05 Live: connection error: websocket: close 1011"
      ASSERT_GE(err.size(), 20u) << err;
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(err[0]))) << err;
      EXPECT_EQ(err[4], '/');
      EXPECT_EQ(err[7], '/');
      EXPECT_EQ(err[13], ':');
      EXPECT_EQ(err.substr(19), " Live: connection error: websocket: close 1011\n");
    }
  }
}

// A caller that waits for the end says it itself: the reader logs nothing.
TEST(Reader, AnEndReportedByWaitIsNotLogged) {
  Project project;
  fakedash::FakeDashboard dash;
  testing::internal::CaptureStderr();
  auto client = AutoSync(dash.URL("http"), "id", nullptr, 1h, Ending::kByWait);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(dash.WaitConnected(10s));
  dash.CloseWith(1011);
  auto waited = std::async(std::launch::async, [&] { return (*client)->Wait(); });
  const bool ended = waited.wait_for(10s) == std::future_status::ready;
  if (!ended) (*client)->Close();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_EQ(waited.get().message(), "websocket: close 1011");
  EXPECT_EQ(err, "");
}

// A frame that breaks the protocol ends the connection, and the client says
// so with why: also when the peer never closes its side after our close
// frame, and also when it does (a WebSocket server answers the close).
TEST(Reader, ABrokenFrameEndsTheConnectionWithItsReason) {
  auto expectEnd = [](fakedash::FakeDashboard& dash, const std::function<void()>& send, const std::string& want) {
    Project project;
    testing::internal::CaptureStderr();
    auto client = AutoSync(dash.URL("http"), "id", nullptr, 1h);
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(dash.WaitConnected(10s));
    send();
    auto waited = std::async(std::launch::async, [&] { return (*client)->Wait(); });
    const bool ended = waited.wait_for(10s) == std::future_status::ready;
    if (!ended) (*client)->Close();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(waited.get().message(), want);
    ASSERT_GE(err.size(), 20u) << err;
    EXPECT_EQ(err.substr(19), " Live: connection error: " + want + "\n");
  };
  struct Case {
    const char* name;
    std::string frame;
    std::string want;
  };
  const std::string utf8 =
      "websocket: closed with 1007 (invalid payload data): the WebSocket frame payload was not valid utf8";
  for (const Case& c : {
           Case{"reserved opcode", std::string("\x83\x00", 2),
                "websocket: closed with 1002 (protocol error): the WebSocket frame contained an illegal opcode"},
           Case{"masked frame",
                std::string("\x81\x82"
                            "abcd"
                            "\x09\x0b",
                            8),
                "websocket: closed with 1002 (protocol error): the WebSocket frame was masked"},
           Case{"text that is not UTF-8", std::string("\x81\x02\xc3\x28", 4), utf8},
           Case{"past the size limit", std::string("\x81\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10),
                "websocket: closed with 1009 (message too big): "
                "the WebSocket message exceeded the locally configured limit"},
       }) {
    SCOPED_TRACE(c.name);
    fakedash::FakeDashboard silent({.raw = true});
    expectEnd(
        silent, [&] { silent.SendRaw(c.frame); }, c.want);
  }
  SCOPED_TRACE("a peer that answers the close");
  fakedash::FakeDashboard answering;
  expectEnd(
      answering, [&] { answering.Send("\xc3\x28"); }, utf8);
}

// Every end of the connection is said, the peer's normal close too; only
// ours is not an error.
TEST(Reader, WaitSaysWhyTheConnectionEnded) {
  for (int code : {1000, 1011}) {
    SCOPED_TRACE(code);
    Project project;
    fakedash::FakeDashboard dash;
    testing::internal::CaptureStderr();
    auto client = AutoSync(dash.URL("http"), "id", nullptr, 1h);
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(dash.WaitConnected(10s));
    dash.CloseWith(code);
    const Error ended = (*client)->Wait();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(ended.message(), code == 1000 ? "websocket: close 1000 (normal)" : "websocket: close 1011");
  }
  Project project;
  fakedash::FakeDashboard dash;
  auto client = AutoSync(dash.URL("http"), "id", nullptr, 1h);
  ASSERT_TRUE(client) << client.error().message();
  (*client)->Close();
  EXPECT_FALSE((*client)->Wait());
}

TEST(TLS, TrustedCertificateConnectsOthersFail) {
  Project project;
  fakedash::FakeDashboard good({.tls = true});
  fakedash::FakeDashboard other_name({.tls = true, .san = "DNS:other.test"});
  {
    ScopedEnv trust("SSL_CERT_FILE", good.CertFile());
    auto client = AutoSync(good.URL("https"), "id", nullptr, 1h);
    ASSERT_TRUE(client) << client.error().message();
    auto frames = good.WaitFrames(1, 10s);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], "[1,1,\"agent:id\",\"phx_join\",{}]\n");
    EXPECT_EQ(good.Targets(), std::vector<std::string>{"/socket/websocket?vsn=2.0.0"});
    // A wss address is as secure as an https one.
    auto wss = AutoSync(good.URL("wss"), "id", nullptr, 1h);
    EXPECT_TRUE(wss) << wss.error().message();
  }
  struct Case {
    std::string trust, url, want;
  };
  for (const Case& c :
       {Case{other_name.CertFile(), good.URL("https"), "failed to connect: tls: self-signed certificate"},
        Case{other_name.CertFile(), other_name.URL("https"), "failed to connect: tls: IP address mismatch"}}) {
    SCOPED_TRACE(c.url);
    ScopedEnv trust("SSL_CERT_FILE", c.trust);
    auto client = AutoSync(c.url, "id", nullptr, 1h);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.want);
  }
  EXPECT_TRUE(other_name.Frames().empty());
}

}  // namespace
}  // namespace tarnvik::live

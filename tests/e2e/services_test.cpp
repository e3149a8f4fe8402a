// Model services that misbehave, through the built binary: a service that
// accepts and never answers, one that answers a byte a second, one that
// fails or cannot be reached. Every request ends with an error that names
// the address, Ctrl-C still ends a wait, and a failed one-shot chat is a
// failed command.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class Services : public testing::Test {
 protected:
  // The one backend, of the given type, at the given address.
  void configure(const std::string& type, const std::string& base_url) {
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: " + type +
                           "\n        base_url: " + base_url + "\n        default_model: dm\n");
  }

  // A short stall time, so a test does not wait the default minutes.
  std::map<std::string, std::string> env(const std::string& stall = "2") const {
    return {{"FAKE_API_KEY", "k"}, {"TARNVIK_GRAPH", "false"}, {"TARNVIK_HTTP_STALL_SECONDS", stall}};
  }

  // Waits (with a bound) until the server has been asked n times.
  bool askedAtLeast(size_t n) const {
    for (int i = 0; i < 2000; ++i) {
      if (server.Requests().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Sandbox box;
  fakemodel::FakeModelServer server;
};

// The answer that never comes, and the one that comes a byte a second,
// end the request under the stall time, for either kind of backend and
// for the one-shot and the chat command alike.
TEST_F(Services, SilentAndDrippingServicesEndTheRequest) {
  fakemodel::Reply silent = fakemodel::ChatText("never sent");
  silent.delay = 10min;
  silent.repeat = true;
  fakemodel::Reply drip = fakemodel::Drip(1s, "{");
  drip.repeat = true;
  struct Case {
    std::string name, type, path;
    fakemodel::Reply reply;
    std::vector<std::string> args;
  };
  for (const Case& c : {
           Case{"silent chat completion, run", "openai", "/chat/completions", silent, {"run", "hi"}},
           Case{"dripping chat completion, run", "openai", "/chat/completions", drip, {"run", "hi"}},
           Case{"dripping chat completion, chat", "openai", "/chat/completions", drip, {"chat", "hello"}},
           Case{"silent ollama, run", "ollama", "/api/chat", silent, {"run", "hi"}},
           Case{"dripping ollama, chat", "ollama", "/api/chat", drip, {"chat", "hello"}},
       }) {
    SCOPED_TRACE(c.name);
    fakemodel::FakeModelServer one;
    one.Enqueue(c.path, c.reply);
    configure(c.type, one.BaseURL());
    RunResult r = box.Run(c.args, env());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("Post \"" + one.BaseURL() + c.path +
                                 "\": the service stalled: fewer than 10 bytes a second for 2s"))
        << r.out;
    EXPECT_FALSE(one.RequestsTo(c.path).empty());
    one.Stop();
  }
}

// The stall limit holds its word: a silent service, and one that sends a
// byte a second, end the request within a second of the limit the message
// names, not seconds later.
TEST_F(Services, TheStallLimitIsKeptToTheSecond) {
  fakemodel::Reply silent = fakemodel::ChatText("never sent");
  silent.delay = 10min;
  silent.repeat = true;
  fakemodel::Reply drip = fakemodel::Drip(1s, "{");
  drip.repeat = true;
  struct Case {
    std::string name;
    fakemodel::Reply reply;
    int stall;
  };
  for (const Case& c : {Case{"silent, 3s", silent, 3}, Case{"silent, 5s", silent, 5}, Case{"dripping, 3s", drip, 3}}) {
    SCOPED_TRACE(c.name);
    // What the program's own start and end cost on this machine now: the
    // same run against a refused port.
    configure("openai", "http://127.0.0.1:1");
    const auto before = std::chrono::steady_clock::now();
    box.Run({"run", "hi"}, env(std::to_string(c.stall)));
    const auto own = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    fakemodel::FakeModelServer one;
    one.Enqueue("/chat/completions", c.reply);
    configure("openai", one.BaseURL());
    const auto start = std::chrono::steady_clock::now();
    RunResult r = box.Run({"run", "hi"}, env(std::to_string(c.stall)));
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err,
                HasSubstr("the service stalled: fewer than 10 bytes a second for " + std::to_string(c.stall) + "s"));
    EXPECT_GE(took, c.stall);
    // The request ends within a second of the limit; the program's own start
    // and end come on top, with a second more for a loaded machine. Before,
    // the end came six seconds past the limit.
    EXPECT_LT(took, c.stall + own + 2) << took << " with " << own << " of the program's own";
    one.Stop();
  }
}

// Without a short stall time the wait is long; Ctrl-C (the interrupt the
// terminal sends) still ends it at once, as the interrupt it is.
TEST_F(Services, AnInterruptEndsAWaitForAServiceThatNeverAnswers) {
  fakemodel::Reply silent = fakemodel::ChatText("never sent");
  silent.delay = 10min;
  server.Enqueue("/chat/completions", silent);
  configure("openai", server.BaseURL());
  Running run = box.Start({"run", "hi"}, {{"FAKE_API_KEY", "k"}, {"TARNVIK_GRAPH", "false"}});
  ASSERT_TRUE(askedAtLeast(1));
  run.Signal(SIGINT);
  // A program that went on waiting is killed, so the test ends either way.
  std::atomic<bool> ended{false};
  std::thread guard([&] {
    for (int i = 0; i < 600 && !ended; ++i) std::this_thread::sleep_for(100ms);
    if (!ended) run.Signal(SIGKILL);
  });
  RunResult r = run.Wait();
  ended = true;
  guard.join();
  EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
}

// A one-shot chat whose request fails ends with status 1 and the error on
// standard error, as `run` does; an answered one still ends with 0.
TEST_F(Services, AFailedChatIsAFailedCommand) {
  const std::string refused = [] {
    fakemodel::FakeModelServer gone;
    std::string url = gone.BaseURL();
    gone.Stop();
    return url;
  }();
  struct Case {
    std::string name, base_url;
    std::vector<std::string> args;
    std::string input, want;
  };
  for (const Case& c : {
           Case{"500 answer", server.BaseURL(), {"chat", "hello"}, "", "API error: the model is down"},
           Case{"500 answer, piped", server.BaseURL(), {"chat"}, "hello", "API error: the model is down"},
           Case{"refused connection",
                refused,
                {"chat", "hello"},
                "",
                "Post \"" + refused + "/chat/completions\": connection refused"},
       }) {
    SCOPED_TRACE(c.name);
    fakemodel::Reply down = fakemodel::APIError("the model is down", "", 500);
    down.repeat = true;
    server.Enqueue("/chat/completions", down);
    configure("openai", c.base_url);
    RunResult r = box.Run(c.args, env(), c.input);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: chat error: ")) << r.out;
    EXPECT_THAT(r.err, HasSubstr(c.want)) << r.out;
    EXPECT_EQ(r.out.find("Error:"), std::string::npos) << r.out;
  }
  fakemodel::FakeModelServer fine;
  fine.Enqueue("/chat/completions", fakemodel::ChatText("hi there"));
  configure("openai", fine.BaseURL());
  RunResult ok = box.Run({"chat", "hello"}, env());
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "hi there\n\n\n");
}

}  // namespace
}  // namespace tarnvik::e2e

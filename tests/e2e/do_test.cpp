// `tarnvik do` end to end: the built binary in a small Go project under git,
// with its model services played by fake_model_server programs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.hpp"

namespace tarnvik::e2e {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The records of a JSON-lines file; none when it does not exist.
std::vector<json> readJSONLines(const std::string& path) {
  std::vector<json> out;
  if (!std::filesystem::exists(path)) return out;
  std::string text = Sandbox::ReadFile(path);
  size_t start = 0;
  while (start < text.size()) {
    // A line not ended yet is a record still being written: the file is
    // read while the server runs.
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    if (nl > start) out.push_back(json::parse(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

// One fake_model_server process serving a script, recording its requests.
class ServerProcess {
 public:
  ServerProcess(const std::string& dir, const std::string& name, const json& script) {
    scriptFile_ = dir + "/" + name + "-script.json";
    recordFile_ = dir + "/" + name + "-requests.jsonl";
    Sandbox::WriteFile(scriptFile_, script.dump());
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      const char* bin = std::getenv("FAKE_MODEL_SERVER");
      ::execl(bin, bin, "--script", scriptFile_.c_str(), "--record", recordFile_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<json> Requests() const { return readJSONLines(recordFile_); }

 private:
  std::string scriptFile_, recordFile_;
  pid_t pid_ = -1;
  int port_ = 0;
};

constexpr std::string_view kPlan =
    "# Plan\n\n## Files to modify\n- main.go\n\n## Changes\n1. Greeting returns \"hello, world\"\n\n"
    "## Success Criteria\n- go build ./... succeeds\n";
constexpr std::string_view kGoodMain =
    "package main\n\nfunc Greeting() string { return \"hello, world\" }\n\nfunc main() { println(Greeting()) }\n";
constexpr std::string_view kTask = "Change the greeting in main.go to hello, world";

json chat(std::string_view text) { return {{"chat", text}}; }
json calls(const std::string& id, const std::string& name, const json& args) {
  return {{"chat", ""}, {"tool_calls", json::array({{{"id", id}, {"name", name}, {"arguments", args}}})}};
}

// The replies of one successful simple task: plan, edit, validation.
json successScript() {
  return {
      {"/chat/completions",
       {chat(kPlan), calls("w1", "write_file", {{"path", "main.go"}, {"content", kGoodMain}}),
        chat("Changed the greeting."), calls("b1", "run_command", {{"command", "go build ./... 2>&1; echo exit=$?"}}),
        chat("All success criteria are met.")}}};
}

class DoCommand : public ::testing::Test {
 protected:
  Sandbox box;
  std::map<std::string, std::string> env;

  void SetUp() override {
    const std::string p = box.project();
    Sandbox::WriteFile(p + "/go.mod", "module example.com/hello\n\ngo 1.19\n");
    Sandbox::WriteFile(
        p + "/main.go",
        "package main\n\nfunc Greeting() string { return \"hello\" }\n\nfunc main() { println(Greeting()) }\n");
    ASSERT_EQ(std::system(("cd '" + p +
                           "' && git init -q && git add -A && git -c user.name=T -c "
                           "user.email=t@example.com commit -q -m init")
                              .c_str()),
              0);
    env = {{"GOFLAGS", "-mod=mod"}, {"GOCACHE", GoCache()},       {"GOPATH", box.home() + "/gopath"},
           {"GOPROXY", "off"},      {"FAKE_API_KEY", "fake-key"}, {"OTHER_API_KEY", "other-key"}};
  }

  // A setup with the named backends (name -> base URL), the first the default,
  // and a catalog listing one tool-capable model per backend (or only for the
  // backends named in `listed`, when given).
  void configure(const std::vector<std::pair<std::string, std::string>>& backends,
                 const std::vector<std::string>& listed = {}) {
    std::string yaml = "defaults:\n    backend: " + backends[0].first + "\nbackend:\n";
    json catalog = json::object();
    for (const auto& [name, url] : backends) {
      yaml += "    " + name + ":\n        type: openai\n        base_url: " + url +
              "\n        default_model: m1\n        agent_models:\n            editor: m1\n            query: m1\n";
      if (!listed.empty() && std::find(listed.begin(), listed.end(), name) == listed.end()) continue;
      catalog[name] = {{"models",
                        {{{"id", "m1"},
                          {"context_window", 100000},
                          {"capabilities", {{"supports_tools", true}, {"supports_file_operations", true}}},
                          {"recommended_for", {"plan", "editor", "review"}}}}}};
    }
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml", yaml);
    Sandbox::WriteFile(box.home() + "/.tarnvik/models_catalog.json", catalog.dump());
  }

  std::vector<json> historyRecords() const {
    return readJSONLines(box.home() + "/.tarnvik/task_execution_history.jsonl");
  }
};

TEST_F(DoCommand, ChangesTheProjectAndLeavesItsRecords) {
  ServerProcess server(box.home(), "fake", successScript());
  ASSERT_NE(server.port(), 0);
  configure({{"fake", server.URL()}});
  auto r = box.Run({"do", "-v", std::string(kTask)}, env);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/main.go"), kGoodMain);
  EXPECT_THAT(r.err, HasSubstr("Task: " + std::string(kTask) + "\nDry-run: false\nMax attempts: 3\n\n"));
  EXPECT_THAT(r.err, HasSubstr("Query: fake/m1\n"));
  EXPECT_THAT(r.err, HasSubstr("\n[OK] Task completed successfully\n"));
  EXPECT_THAT(r.out, HasSubstr("[OK] Task complete!"));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& req : requests) {
    EXPECT_EQ(req["headers"]["Authorization"], "Bearer fake-key");
    EXPECT_EQ(req["json"]["model"], "m1");
  }
  EXPECT_THAT(requests[1]["json"]["messages"][1]["content"].get<std::string>(), HasSubstr("## Files to modify"));
  EXPECT_THAT(requests[4]["json"]["messages"].back()["content"].get<std::string>(), HasSubstr("exit=0"));

  auto history = historyRecords();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["success"], true);
  EXPECT_EQ(history[0]["task"], kTask);
  EXPECT_TRUE(std::filesystem::exists(box.home() + "/.tarnvik/usage.json"));
  EXPECT_FALSE(Sandbox::Tree(box.home() + "/.tarnvik/feedback").empty());
  bool traced = false;
  for (const auto& f : Sandbox::Tree(box.project())) traced |= f.starts_with("trace_");
  EXPECT_TRUE(traced);
}

// The README's quick start from an empty HOME, both ways it gives: the set-up
// wizard, or setup.yaml written by hand. A first `do` says which command
// makes the missing catalog; after that command the task runs.
TEST_F(DoCommand, TheQuickStartWorksAsTheReadmeGivesIt) {
  for (bool wizard : {true, false}) {
    SCOPED_TRACE(wizard ? "wizard" : "hand-written setup.yaml");
    Sandbox fresh;
    const std::string p = fresh.project();
    for (const char* f : {"go.mod", "main.go"})
      Sandbox::WriteFile(p + "/" + f, Sandbox::ReadFile(box.project() + "/" + f));
    json script = successScript();
    // OpenRouter's public model list with one tool-capable model; the other
    // catalog sources get empty lists (or nothing, for the web pages).
    const json model = {
        {"id", "qwen/qwen3-coder"}, {"name", "Qwen3 Coder"}, {"context_length", 262144}, {"supports_tools", true}};
    script["/api/v1/models"] = json::array({{{"json", {{"data", json::array({model})}}}}});
    ServerProcess server(fresh.home(), "fake", script);
    ASSERT_NE(server.port(), 0);
    std::map<std::string, std::string> run = env;
    if (wizard) {
      RunResult setup =
          fresh.Run({"setup"}, run, "2\nopenrouter\n" + server.URL() + "\nor-key\nqwen/qwen3-coder\n\n\n\n\n");
      ASSERT_EQ(setup.status, 0) << setup.err;
    } else {
      Sandbox::WriteFile(fresh.home() + "/.tarnvik/setup.yaml",
                         "defaults:\n    backend: openrouter\n    lang: go\nbackend:\n    openrouter:\n"
                         "        type: openai\n        base_url: " +
                             server.URL() +
                             "\n        default_model: qwen/qwen3-coder\n        agent_models:\n"
                             "            editor: qwen/qwen3-coder\n            query: qwen/qwen3-coder\n");
      run["OPENROUTER_API_KEY"] = "or-key";
    }

    const std::string catalog = fresh.home() + "/.tarnvik/models_catalog.json";
    RunResult first = fresh.Run({"do", std::string(kTask)}, run);
    EXPECT_EQ(first.status, 1);
    EXPECT_THAT(first.err, HasSubstr("no model catalog at " + catalog + ": run 'tarnvik model update --all'"));
    EXPECT_TRUE(server.Requests().empty());

    for (const char* var :
         {"TARNVIK_OLLAMA_URL", "TARNVIK_OPENROUTER_URL", "TARNVIK_GROQ_URL", "TARNVIK_OPENAI_URL",
          "TARNVIK_ANTHROPIC_URL", "TARNVIK_COHERE_URL", "TARNVIK_OLLAMA_LIBRARY_URL", "TARNVIK_GROQ_PRICING_URL"})
      run[var] = server.URL();
    RunResult update = fresh.Run({"model", "update", "--all"}, run);
    ASSERT_TRUE(std::filesystem::exists(catalog)) << update.out << update.err;

    RunResult done = fresh.Run({"do", std::string(kTask)}, run);
    ASSERT_EQ(done.status, 0) << done.err << done.out;
    EXPECT_EQ(Sandbox::ReadFile(p + "/main.go"), kGoodMain);
    for (const auto& req : server.Requests()) {
      if (req["path"] != "/chat/completions") continue;
      EXPECT_EQ(req["headers"]["Authorization"], "Bearer or-key");
      EXPECT_EQ(req["json"]["model"], "qwen/qwen3-coder");
    }
  }
}

// A reply cut at the output limit may carry a cut call: a file's content
// that ends mid-string. It is not run; the model is told, and main.go stays.
TEST_F(DoCommand, ACutReplyRunsNoTool) {
  const std::string before = Sandbox::ReadFile(box.project() + "/main.go");
  const json cutCall = {
      {"id", "w1"},
      {"type", "function"},
      {"function",
       {{"name", "write_file"},
        {"arguments",
         json({{"path", "main.go"}, {"content", "package main\n\nfunc main() { println(\"Hel"}}).dump()}}}};
  const json cut = {{"json",
                     {{"id", "chatcmpl-fake"},
                      {"object", "chat.completion"},
                      {"choices",
                       {{{"index", 0},
                         {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {cutCall}}}},
                         {"finish_reason", "length"}}}}}}};
  ServerProcess server(box.home(), "fake", {{"/chat/completions", {chat(kPlan), cut, chat("I was cut off.")}}});
  configure({{"fake", server.URL()}});
  auto r = box.Run({"do", "--max-attempts", "1", std::string(kTask)}, env);
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/main.go"), before) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Modified: 1 files")));
  auto requests = server.Requests();
  ASSERT_GE(requests.size(), 3u) << r.out << r.err;
  const json& told = requests[2]["json"]["messages"].back();
  EXPECT_EQ(told["role"], "tool");
  EXPECT_THAT(told["content"].get<std::string>(), HasSubstr("cut off at the output limit"));
  EXPECT_THAT(told["content"].get<std::string>(), HasSubstr("nothing was done"));
}

TEST_F(DoCommand, DryRunPrintsTheAnalysisOnly) {
  ServerProcess server(box.home(), "fake", {{"/chat/completions", {chat("Intent: update. Complexity: 2/10")}}});
  configure({{"fake", server.URL()}});
  auto r = box.Run({"do", "--dry-run", "rename", "Greeting"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "=== Task Analysis ===\nTask: rename Greeting\n\nIntent: update. Complexity: 2/10\n\n=== Execution Plan ===\n"
      "This would create a detailed plan and execute using guided mode.\n\nTo execute: run without --dry-run flag\n");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["json"]["messages"][0]["content"],
            "You analyze tasks to determine requirements and complexity.");
  EXPECT_THAT(requests[0]["json"]["messages"][1]["content"].get<std::string>(), HasSubstr("Task: rename Greeting"));
  EXPECT_FALSE(requests[0]["json"].contains("tools"));
  EXPECT_TRUE(historyRecords().empty());
}

// The task has several steps, so the first model call is the decomposition
// by the backend's own provider; the rate-limited backend is left out of the
// catalog so that the per-step model choice (which explores at random) can
// only pick the replacement.
TEST_F(DoCommand, RateLimitedBackendIsReplacedByTheOneNamedOnInput) {
  constexpr std::string_view task =
      "Change the greeting in main.go to hello, world, then add a Farewell function to main.go, and finally "
      "write tests for both in main_test.go";
  json limited = {{"/chat/completions",
                   {{{"status", 429}, {"json", {{"error", {{"message", "rate limit exceeded"}}}}}, {"repeat", true}}}}};
  json movements = json::array({{{"id", "movement-1"},
                                 {"name", "Change the greeting"},
                                 {"description", "Greeting returns hello, world"},
                                 {"goal", std::string(kTask)},
                                 {"dependencies", json::array()},
                                 {"required_files", {"main.go"}},
                                 {"output_files", {"main.go"}},
                                 {"success_criteria", {"go build ./... succeeds"}}}});
  json replacement = successScript();
  replacement["/chat/completions"].insert(replacement["/chat/completions"].begin(), chat(movements.dump()));
  ServerProcess busy(box.home(), "fake", limited);
  ServerProcess other(box.home(), "other", replacement);
  configure({{"fake", busy.URL()}, {"other", other.URL()}}, {"other"});
  auto r = box.Run({"do", "--max-attempts", "1", std::string(task)}, env, "other\n");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_THAT(r.err, HasSubstr("\n  All 1 attempts failed with API/rate limit errors.\n"));
  EXPECT_THAT(r.err, HasSubstr("\nAvailable backends:\n  - fake\n  - other\n"));
  EXPECT_THAT(r.err, HasSubstr("Enter backend name (or 'quit' to stop): "));
  EXPECT_THAT(r.out, HasSubstr("Movement 1/1: Change the greeting\n"));
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/main.go"), kGoodMain);
  auto limitedRequests = busy.Requests();
  ASSERT_EQ(limitedRequests.size(), 1u);
  EXPECT_EQ(limitedRequests[0]["headers"]["Authorization"], "Bearer fake-key");
  auto served = other.Requests();
  ASSERT_EQ(served.size(), 6u);
  EXPECT_EQ(served[0]["headers"]["Authorization"], "Bearer other-key");
  EXPECT_THAT(served[0]["json"]["messages"].back()["content"].get<std::string>(),
              HasSubstr("Decompose this complex task"));
  auto history = historyRecords();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["success"], false);
  EXPECT_EQ(history[0]["backend"], "fake");
  EXPECT_EQ(history[1]["success"], true);
  EXPECT_EQ(history[1]["backend"], "other");
}

// Malformed tool calls from the model are a tool-kind failure.
TEST_F(DoCommand, ToolFailureAtTheLastAttemptEndsWithoutAQuestion) {
  ServerProcess server(
      box.home(), "fake",
      {{"/chat/completions",
        {{{"json", {{"choices", {{{"message", {{"role", "assistant"}, {"tool_calls", {5}}}}}}}}}, {"repeat", true}}}}});
  configure({{"fake", server.URL()}});
  auto r = box.Run({"do", "--max-attempts", "1", std::string(kTask)}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("task failed after 1 attempts: "));
  EXPECT_THAT(r.err, HasSubstr("tool_calls"));
  EXPECT_THAT(r.err, Not(HasSubstr("Enter backend name")));
  EXPECT_EQ(server.Requests().size(), 1u);
  ASSERT_EQ(historyRecords().size(), 1u);
}

TEST_F(DoCommand, ZeroAttemptsCallsNoModel) {
  ServerProcess server(box.home(), "fake", successScript());
  configure({{"fake", server.URL()}});
  auto r = box.Run({"do", "--max-attempts", "0", std::string(kTask)}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("task failed after 0 attempts"));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(historyRecords().empty());
}

TEST_F(DoCommand, MissingAPIKeyFailsAtOnce) {
  ServerProcess server(box.home(), "fake", successScript());
  configure({{"fake", server.URL()}});
  env.erase("FAKE_API_KEY");
  auto r = box.Run({"do", std::string(kTask)}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("task failed: "));
  EXPECT_THAT(r.err, HasSubstr("API key not defined"));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/main.go").find("hello, world"), std::string::npos);
}

// A reply without end fails the task with a clear error instead of taking
// all memory; the gzip stream is small on the wire and endless unpacked.
TEST_F(DoCommand, EndlessReplyFailsTheTaskClearly) {
  ServerProcess server(box.home(), "fake",
                       {{"/chat/completions", {{{"endless", "x"}, {"gzip", true}, {"repeat", true}}}}});
  configure({{"fake", server.URL()}});
  auto r = box.Run({"do", "--max-attempts", "1", std::string(kTask)}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("response body larger than 64 MiB"));
  EXPECT_THAT(r.err, Not(HasSubstr("bad_alloc")));
}

// A port that was free a moment ago and has nobody listening on it.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The refusal is named after the address, and counts as worth another backend.
TEST_F(DoCommand, RefusedConnectionIsRetryable) {
  configure({{"fake", "http://127.0.0.1:" + std::to_string(closedPort())}});
  auto r = box.Run({"do", "--max-attempts", "1", std::string(kTask)}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("All 1 attempts failed with API/rate limit errors."));
  EXPECT_THAT(r.err, HasSubstr("/chat/completions\": connection refused"));
}

// The replies of a supervised run: draft, research and plan through the
// orchestrator, then (when implemented) edit and validation.
json supervisedScript(bool implemented) {
  json replies = {chat("Overview: change the greeting in main.go."), chat("main.go defines Greeting."), chat(kPlan)};
  if (implemented) {
    for (const json& r :
         {calls("w1", "write_file", {{"path", "main.go"}, {"content", kGoodMain}}), chat("Changed the greeting."),
          calls("b1", "run_command", {{"command", "go build ./... 2>&1; echo exit=$?"}}),
          chat("All success criteria are met.")})
      replies.push_back(r);
  }
  return {{"/chat/completions", replies}};
}

std::vector<std::string> systemPrompts(const std::vector<json>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    const std::string s = r["json"]["messages"][0]["content"].get<std::string>();
    out.push_back(s.substr(0, s.find_first_of(".\n") + 1));
  }
  return out;
}

TEST_F(DoCommand, SupervisedRunAsksFirstAndEndOfInputMeansNo) {
  ServerProcess server(box.home(), "fake", supervisedScript(false));
  configure({{"fake", server.URL()}});
  auto r = box.Run({"do", "--supervised", std::string(kTask)}, env);
  EXPECT_EQ(r.status, 1);
  // The plan is shown before the question.
  const size_t planAt = r.err.find("  ## Files to modify\n  - main.go\n");
  const size_t questionAt = r.err.find("Proceed with implementation? [y/N]: ");
  ASSERT_NE(planAt, std::string::npos) << r.err;
  ASSERT_NE(questionAt, std::string::npos) << r.err;
  EXPECT_LT(planAt, questionAt);
  EXPECT_THAT(r.err, HasSubstr("task failed: implementation failed: implementation not approved"));
  // Only the planning requests were made; the project is as it was.
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/main.go").find("hello, world"), std::string::npos);
  EXPECT_EQ(Sandbox::ReadFile(box.home() + "/.tarnvik/plans/draft.md"), "Overview: change the greeting in main.go.");
  EXPECT_EQ(Sandbox::ReadFile(box.home() + "/.tarnvik/current_plan.txt"), kPlan);
}

TEST_F(DoCommand, SupervisedRunApprovedImplementsThePlan) {
  ServerProcess server(box.home(), "fake", supervisedScript(true));
  configure({{"fake", server.URL()}});
  auto r = box.Run({"do", "-v", "--supervised", std::string(kTask)}, env, "y\n");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/main.go"), kGoodMain);
  EXPECT_THAT(r.err, HasSubstr("Creating plan...\n"));
  EXPECT_THAT(r.err, HasSubstr("Proceed with implementation? [y/N]: Plan created. Starting implementation...\n"));
  EXPECT_THAT(r.err, HasSubstr("\n[OK] Task completed successfully\n"));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(systemPrompts(requests),
            (std::vector<std::string>{"You create concise technical plans.",
                                      "You are a research assistant with access to external information sources.",
                                      "You create MINIMAL, DIRECT plans.", "You are a code editor and executor.",
                                      "You are a code editor and executor.", "You are a STRICT code reviewer.",
                                      "You are a STRICT code reviewer."}));
  for (const auto& req : requests) EXPECT_EQ(req["json"]["model"], "m1");
  EXPECT_THAT(requests[2]["json"]["messages"][1]["content"].get<std::string>(),
              HasSubstr("Codebase research:\nmain.go defines Greeting."));
  EXPECT_THAT(requests[3]["json"]["messages"][1]["content"].get<std::string>(),
              HasSubstr("Implement EXACTLY what this plan says - NOTHING MORE:\n\n---\n" + std::string(kPlan)));
  EXPECT_THAT(requests[5]["json"]["messages"][1]["content"].get<std::string>(),
              HasSubstr("Files that were modified: [main.go]"));

  auto history = historyRecords();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["success"], true);
  EXPECT_THAT(Sandbox::ReadFile(box.home() + "/.tarnvik/events.jsonl"),
              HasSubstr("\"content\":\"Implementation validated successfully.\""));
}

// An answer is the first word of one line: Enter is an empty answer, and a
// word on a later line is not taken in its place.
TEST_F(DoCommand, SupervisedEnterMeansNo) {
  ServerProcess server(box.home(), "fake", supervisedScript(false));
  configure({{"fake", server.URL()}});
  auto r = box.Run({"do", "--supervised", std::string(kTask)}, env, "\ny\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("task failed: implementation failed: implementation not approved"));
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/main.go").find("hello, world"), std::string::npos);
}

TEST_F(DoCommand, AnEmptyAnswerForAnotherBackendStops) {
  json limited = {{"/chat/completions",
                   {{{"status", 429}, {"json", {{"error", {{"message", "rate limit exceeded"}}}}}, {"repeat", true}}}}};
  ServerProcess busy(box.home(), "fake", limited);
  ServerProcess other(box.home(), "other", successScript());
  configure({{"fake", busy.URL()}, {"other", other.URL()}}, {"other"});
  // Several steps, so the first call is the decomposition by the busy backend.
  constexpr std::string_view task =
      "Change the greeting in main.go to hello, world, then add a Farewell function to main.go, and finally "
      "write tests for both in main_test.go";
  auto r = box.Run({"do", "--max-attempts", "1", std::string(task)}, env, "\nother\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Enter backend name (or 'quit' to stop): "));
  EXPECT_THAT(r.err, HasSubstr("task failed after 1 attempts: "));
  EXPECT_TRUE(other.Requests().empty());
}

// The processes running with exactly these arguments (defined below).
std::vector<pid_t> processesWith(const std::vector<std::string>& args);

// A model command that leaves a job behind holds neither the run nor the
// terminal: the job ends with the command, the Ctrl-C ends the run, as an
// interrupt, and nothing is written. The reply after the
// command is held back, so the run is still going when the key comes.
TEST_F(DoCommand, CtrlCEndsARunWhoseCommandLeftAJobBehind) {
  json script = {{"/chat/completions",
                  {chat(kPlan),
                   calls("s1", "run_command", {{"command", "sleep 3047 & echo $! > bg.pid; echo bg-started"}}),
                   {{"chat", "late"}, {"delay_ms", 120000}, {"repeat", true}}}}};
  ServerProcess server(box.home(), "fake", script);
  configure({{"fake", server.URL()}});
  // The run and its parent share the foreground group, and the Ctrl-C: the
  // parent ignores it (the run still starts with it at its default) and
  // shows how the run ended.
  const std::string parent =
      "import signal, subprocess, sys\n"
      "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
      "r = subprocess.call(sys.argv[1:], preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))\n"
      "print('status', 128 - r if r < 0 else r, flush=True)\n"
      "signal.pause()\n";
  Tmux t(box, {"-c", parent, Binary(), "do", std::string(kTask)}, env, "/usr/bin/python3");
  const std::string pid_file = box.project() + "/bg.pid";
  ASSERT_TRUE(Eventually([&] {
    return std::filesystem::exists(pid_file) && Sandbox::ReadFile(pid_file).ends_with("\n");
  })) << t.Screen();
  // The job ends with its command (the box ends whole), while the run waits
  // for the held reply; the Ctrl-C still ends the run.
  EXPECT_TRUE(Eventually([&] { return processesWith({"sleep", "3047"}).empty(); })) << t.Screen();
  t.Keys({"C-c"});
  EXPECT_TRUE(t.WaitFor("status 130\n")) << t.Screen();
  for (pid_t pid : processesWith({"sleep", "3047"})) ::kill(pid, SIGKILL);
  EXPECT_THAT(Sandbox::ReadFile(box.project() + "/main.go"), HasSubstr("return \"hello\""));
}

// Every record a run leaves must read back, whatever bytes the task held.
TEST_F(DoCommand, InvalidUTF8InTheTaskLeavesReadableRecords) {
  ServerProcess server(box.home(), "fake", successScript());
  configure({{"fake", server.URL()}});
  auto r = box.Run({"do", std::string(kTask) + " caf\xe9"}, env);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  auto history = historyRecords();  // each line must parse
  ASSERT_EQ(history.size(), 1u);
  EXPECT_THAT(history[0]["task"].get<std::string>(), HasSubstr("caf\xef\xbf\xbd"));
  int checked = 0;
  for (const std::string& dir : {box.home() + "/.tarnvik/feedback", box.project()}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() != ".json") continue;
      SCOPED_TRACE(e.path().string());
      EXPECT_TRUE(json::accept(Sandbox::ReadFile(e.path().string())));
      ++checked;
    }
  }
  EXPECT_GE(checked, 2);  // a feedback day file and the trace
  for (const json& req : server.Requests()) EXPECT_THAT(req["json"]["messages"].dump(), Not(HasSubstr("caf\xe9")));
}

}  // namespace
}  // namespace tarnvik::e2e

namespace tarnvik::e2e {
namespace {

// --- What a model's command may reach: not the terminal, and nothing of it
// lives on ---

// The processes whose argument vector is exactly args.
std::vector<pid_t> processesWith(const std::vector<std::string>& args) {
  std::string want;
  for (const std::string& a : args) want += a + '\0';
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code ec;
    if (!std::filesystem::exists(e.path() / "cmdline", ec)) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (Sandbox::ReadFile((e.path() / "cmdline").string()) == want && !StateOf(pid).ended) out.push_back(pid);
  }
  return out;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The tarnvik running in the sandbox's project.
pid_t tarnvikIn(const Sandbox& box) {
  const std::string exe = std::filesystem::canonical(Binary()).string();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "exe", ec).string() != exe || ec) continue;
    if (std::filesystem::read_symlink(e.path() / "cwd", ec).string() == box.project() && !ec)
      return static_cast<pid_t>(std::atol(e.path().filename().c_str()));
  }
  return 0;
}

std::string sttyOf(const Sandbox& box, const std::string& tty) {
  return box.RunProgram("/bin/sh", {"-c", "stty -g < " + tty}).out;
}

// The run and its parent share the terminal and its Ctrl-C: the parent
// ignores it and shows how the run ended.
const std::string kParent =
    "import signal, subprocess, sys\n"
    "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
    "r = subprocess.call(sys.argv[1:], preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))\n"
    "print('status', 128 - r if r < 0 else r, flush=True)\n"
    "signal.pause()\n";

// Leftovers a model's command starts in every way there is to get away,
// each writing its pid to <home>/<name>.pid and becoming `sleep <n>`, and a
// server on a loopback port; the line ends once all of them run. One
// interpreter waits for them all: a machine under load takes seconds to
// start each one, and more through a version manager's shim.
struct Leftovers {
  static constexpr const char* kPython = "/usr/bin/python3";
  std::string home;
  int first;  // the sleeps are first .. first+4
  int port = freePort();

  std::string pidFile(char name) const { return home + "/" + name + ".pid"; }
  std::string start(char name) const {
    return "sh " + home + "/launch.sh " + pidFile(name) + " " + std::to_string(first + (name - 'a'));
  }
  std::string line() const {
    Sandbox::WriteFile(home + "/launch.sh", "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep \"$2\"\n");
    Sandbox::WriteFile(home + "/ready.py",
                       "import os, socket, sys, time\n"
                       "port, files = int(sys.argv[1]), sys.argv[2:]\n"
                       "def up():\n"
                       "    try:\n"
                       "        socket.create_connection(('127.0.0.1', port)).close()\n"
                       "        return True\n"
                       "    except OSError:\n"
                       "        return False\n"
                       "end = time.monotonic() + 120\n"
                       "while time.monotonic() < end:\n"
                       "    missing = [f for f in files if not os.path.exists(f)]\n"
                       "    if not missing and up():\n"
                       "        print('all-started')\n"
                       "        sys.exit(0)\n"
                       "    time.sleep(0.02)\n"
                       "print('leftovers missing:', missing, 'server up:', up())\n");
    std::string l = start('a') + " >/dev/null 2>&1 & nohup " + start('b') + " >/dev/null 2>&1 & setsid " + start('c') +
                    " & (" + start('d') + " >/dev/null 2>&1 &); setsid sh -c '" + start('e') + " >/dev/null 2>&1 &'; " +
                    kPython + " -m http.server " + std::to_string(port) + " --bind 127.0.0.1 >/dev/null 2>&1 & " +
                    kPython + " " + home + "/ready.py " + std::to_string(port);
    for (char n = 'a'; n <= 'e'; ++n) l += " " + pidFile(n);
    return l;
  }
  // Every leftover has ended (or never was: then the pid is missing). The
  // pid is the one it had in the command's box, so it is found by its
  // command line.
  bool allGone() const {
    for (char n = 'a'; n <= 'e'; ++n) {
      const pid_t pid = static_cast<pid_t>(std::atol(Sandbox::ReadFile(pidFile(n)).c_str()));
      if (pid <= 0) return false;
      if (!processesWith({"sleep", std::to_string(first + (n - 'a'))}).empty()) return false;
    }
    return !listening(port);
  }
  ~Leftovers() {
    for (char n = 'a'; n <= 'e'; ++n)
      for (pid_t pid : processesWith({"sleep", std::to_string(first + (n - 'a'))})) ::kill(pid, SIGKILL);
    for (pid_t pid : processesWith({kPython, "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"}))
      ::kill(pid, SIGKILL);
  }
};

// The leftovers' start, bounded above the line's own wait.
constexpr std::chrono::seconds kLeftoversStart{150};

bool requestsHold(const ServerProcess& server, std::string_view text) {
  for (const json& req : server.Requests())
    if (req.dump().find(text) != std::string::npos) return true;
  return false;
}

// At a terminal, a model's command cannot read what the user types, draw
// on the screen, nor change the terminal: it has none.
TEST_F(DoCommand, AModelsCommandHasNoTerminal) {
  const std::string command =
      "touch started.flag; i=0; until [ -e typed.flag ] || [ $i -ge 2000 ]; do sleep 0.01; i=$((i+1)); done; "
      "x=$(head -n1 </dev/tty); echo \"captured:$x\"; "
      "printf '\\033]52;c;SGk=\\007\\033[?1049h\\033]0;FAKE-TITLE\\007' > /dev/tty; echo printf=$?; "
      "stty raw -echo </dev/tty; echo stty=$?";
  json script = {{"/chat/completions",
                  {chat(kPlan),
                   calls("t1", "run_command", {{"command", command}}),
                   {{"chat", "late"}, {"delay_ms", 120000}, {"repeat", true}}}}};
  ServerProcess server(box.home(), "fake", script);
  configure({{"fake", server.URL()}});
  Tmux t(box, {"-c", kParent, Binary(), "do", std::string(kTask)}, env, "/usr/bin/python3");
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(box.project() + "/started.flag"); })) << t.Screen();
  const std::string tty = t.Display("#{pane_tty}");
  const std::string before = sttyOf(box, tty);
  const pid_t run = tarnvikIn(box);
  ASSERT_GT(run, 0);
  // The terminal stays ours, not the command's.
  EXPECT_EQ(StateOf(run).foreground, StateOf(run).group);
  t.Type("hunter2");
  t.Keys({"Enter"});
  Sandbox::WriteFile(box.project() + "/typed.flag", "");
  ASSERT_TRUE(Eventually([&] { return requestsHold(server, "stty="); })) << t.Screen();
  EXPECT_FALSE(requestsHold(server, "hunter2"));
  EXPECT_TRUE(requestsHold(server, "captured:\\n"));
  EXPECT_FALSE(requestsHold(server, "printf=0"));
  EXPECT_FALSE(requestsHold(server, "stty=0"));
  EXPECT_NE(t.Display("#{pane_title}"), "FAKE-TITLE");
  EXPECT_EQ(t.Display("#{alternate_on}"), "0");
  EXPECT_THAT(t.Screen(true), Not(HasSubstr("FAKE-TITLE")));
  EXPECT_EQ(sttyOf(box, tty), before);
  t.Keys({"C-c"});
  EXPECT_TRUE(t.WaitFor("status 130\n")) << t.Screen();
}

// Nothing a model's command started is left once the tool has returned,
// nor after the run: not a background job, nohup, setsid (holding the
// output), a double fork, nor a server on a loopback port.
TEST_F(DoCommand, NothingAModelsCommandStartedOutlivesIt) {
  Leftovers left{box.home(), 3151};
  json script = {{"/chat/completions",
                  {chat(kPlan),
                   calls("w1", "write_file", {{"path", "main.go"}, {"content", kGoodMain}}),
                   chat("Changed the greeting."),
                   calls("b1", "run_command", {{"command", left.line()}}),
                   {{"chat", "All success criteria are met."}, {"delay_ms", 3000}}}}};
  ServerProcess server(box.home(), "fake", script);
  configure({{"fake", server.URL()}});
  Running run = box.Start({"do", std::string(kTask)}, env);
  // The validator's next call carries the command's output: the tool has
  // returned, and the run waits for the answer.
  const bool returned = Eventually([&] { return requestsHold(server, "all-started"); }, kLeftoversStart);
  const bool gone = left.allGone();
  RunResult r = run.Wait();
  ASSERT_TRUE(returned) << r.err;
  EXPECT_TRUE(gone);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(left.allGone());
}

// A Ctrl-C, a SIGTERM, a SIGHUP or a SIGQUIT while a model's command runs ends the
// run by that signal, with everything the command started, and leaves the
// terminal as it was.
TEST_F(DoCommand, AnInterruptEndsAllAModelsCommandStarted) {
  struct Case {
    const char* name;
    int sig;  // 0: Ctrl-C at the terminal
    int status;
  };
  for (const Case& c : {Case{"Ctrl-C", 0, 130}, Case{"SIGTERM", SIGTERM, 143}, Case{"SIGHUP", SIGHUP, 129},
                        Case{"SIGQUIT", SIGQUIT, 131}}) {
    SCOPED_TRACE(c.name);
    Leftovers left{box.home(), 3161};
    std::filesystem::remove(box.project() + "/ready.flag");
    json script = {{"/chat/completions",
                    {chat(kPlan),
                     calls("s1", "run_command", {{"command", left.line() + "; touch ready.flag; exec sleep 3169"}}),
                     {{"chat", "late"}, {"delay_ms", 120000}, {"repeat", true}}}}};
    ServerProcess server(box.home(), c.name, script);
    configure({{"fake", server.URL()}});
    Tmux t(box, {"-c", kParent, Binary(), "do", std::string(kTask)}, env, "/usr/bin/python3");
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(box.project() + "/ready.flag"); }, kLeftoversStart))
        << t.Screen();
    const std::string tty = t.Display("#{pane_tty}");
    const std::string before = sttyOf(box, tty);
    const pid_t run = tarnvikIn(box);
    ASSERT_GT(run, 0);
    if (c.sig == 0) t.Keys({"C-c"});
    else ::kill(run, c.sig);
    EXPECT_TRUE(t.WaitFor("status " + std::to_string(c.status) + "\n")) << t.Screen();
    EXPECT_TRUE(Eventually([&] { return left.allGone(); }));
    EXPECT_TRUE(processesWith({"sleep", "3169"}).empty());
    EXPECT_EQ(sttyOf(box, tty), before);
    for (pid_t pid : processesWith({"sleep", "3169"})) ::kill(pid, SIGKILL);
    for (char n = 'a'; n <= 'e'; ++n) std::filesystem::remove(left.pidFile(n));
  }
}

}  // namespace
}  // namespace tarnvik::e2e

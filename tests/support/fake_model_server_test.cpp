// The fake_model_server program as an end-to-end test drives it: start it
// with a script, read its port, talk to it, read the recorded requests.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/files/files.hpp"
#include "internal/httpclient/httpclient.hpp"

// posix_spawn is passed environ, so the child gets this test's environment.
extern char** environ;

namespace tarnvik::fakemodel {
namespace {

TEST(FakeModelServerProgram, ServesAScriptAndRecordsRequests) {
  // The build sets FAKE_MODEL_SERVER to the binary's path; without it the test fails instead of
  // guessing.
  const char* program = std::getenv("FAKE_MODEL_SERVER");
  ASSERT_NE(program, nullptr);
  // Naming the directory after the pid keeps runs in parallel from sharing the script or the
  // record file.
  auto dir = std::filesystem::temp_directory_path() / ("fakemodel-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string script = (dir / "script.json").string(), record = (dir / "requests.jsonl").string();
  // Two chat replies are served in order, one per request; the single Ollama reply has repeat, so
  // it answers every later call.
  ASSERT_TRUE(files::WriteFileAtomic(script, R"({
    "/chat/completions": [{"chat": "hello"}, {"status": 500, "json": {"error": {"message": "boom"}}}],
    "/api/chat": [{"ollama": "", "tool_calls": [{"name": "read_file", "arguments": {"path": "a"}}], "repeat": true}]
  })",
                                     0644)
                  .has_value());

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, and the child closes the read end it
  // doesn't need.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {program, "--script", script, "--record", record};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copy of the write end lets fscanf hit end of file if the child dies
  // before printing, instead of blocking.
  close(out[1]);
  FILE* from = fdopen(out[0], "r");
  int port = 0;
  // The first line is the port, printed only after the script loaded, so the server is already
  // listening here.
  ASSERT_EQ(std::fscanf(from, "%d", &port), 1);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto post = [](std::string url, std::string body, httpclient::Headers headers = {}) {
    httpclient::Request req;
    req.method = "POST";
    req.url = std::move(url);
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.headers.emplace_back("Content-Type", "application/json");
    return httpclient::Do(Context::Background(), req);
  };

  // This path matches the "/chat/completions" script as the longest ending of the request path.
  auto first = post(base + "/v1/chat/completions", R"({"model":"m"})", {{"Authorization", "Bearer k"}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(base::ParseJSON(first->body)->at("choices")[0]["message"]["content"], "hello");
  auto second = post(base + "/v1/chat/completions", "{}");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 500);
  // Both calls get the same repeated reply, whose arguments the assertion checks.
  for (int i = 0; i < 2; ++i) {
    auto ollama = post(base + "/api/chat", "{}");
    ASSERT_TRUE(ollama.has_value());
    EXPECT_EQ(base::ParseJSON(ollama->body)->at("message")["tool_calls"][0]["function"]["arguments"]["path"], "a");
  }
  // Unscripted "/api/tags" answers an empty model list.
  auto tags = httpclient::Get(Context::Background(), base + "/api/tags");
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->body, R"({"models":[]})");

  // SIGTERM wakes the server's sigwait; it stops and exits 0, which the assertion below checks
  // after waitpid.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  fclose(from);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto lines = files::ReadFile(record);
  ASSERT_TRUE(lines.has_value());
  std::vector<nlohmann::json> recorded;
  size_t start = 0;
  for (size_t nl; (nl = lines->find('\n', start)) != std::string::npos; start = nl + 1) {
    recorded.push_back(*base::ParseJSON(lines->substr(start, nl - start)));
  }
  // Five lines: two chat, two Ollama and one tags request, each recorded before it was answered.
  ASSERT_EQ(recorded.size(), 5u);
  EXPECT_EQ(recorded[0]["method"], "POST");
  EXPECT_EQ(recorded[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(recorded[0]["headers"]["Authorization"], "Bearer k");
  // "json" is the request body parsed, separate from the raw "body" string.
  EXPECT_EQ(recorded[0]["json"], (nlohmann::json{{"model", "m"}}));
  EXPECT_EQ(recorded[4]["path"], "/api/tags");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnvik::fakemodel

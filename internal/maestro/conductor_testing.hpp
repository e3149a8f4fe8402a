// Test support for the conductor and the autonomous engine: a temporary HOME
// with a setup and a model catalog pointing at the fake model server, a small
// Go project under real git as the working directory, and a scripted model
// that answers as planner, editor, validator or task decomposer by the
// request's system prompt.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agents/editor.hpp"
#include "internal/agents/planner.hpp"
#include "internal/agents/reviewer.hpp"
#include "internal/base/json.hpp"
#include "internal/config/home_testing.hpp"
#include "internal/files/files.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::maestro::testutil {

inline constexpr std::string_view kGoodMain =
    "package main\n\nfunc Greeting() string { return \"hello, world\" }\n\nfunc main() { println(Greeting()) }\n";
// Parses as Go (the editor's tools refuse a file that does not) but fails to build.
inline constexpr std::string_view kBrokenMain =
    "package main\n\nfunc Greeting() string { return \"hello, world\" + 1 }\n\nfunc main() { println(Greeting()) }\n";

struct Edit {
  std::string path;
  std::string content;  // empty: the editor answers without touching a file
};

// The model behind every agent. State is guarded: the server answers on its
// own thread.
struct ScriptedModel {
  std::mutex mu;
  std::string plan;
  std::vector<Edit> edits;  // one per editor run; the last repeats
  std::string movements;    // answer to a decomposition request
  std::string failPlanFor;  // a planner request whose task holds this text gets a service error
  int editorRuns = 0, reviews = 0, plans = 0, decompositions = 0;

  fakemodel::Reply Answer(const fakemodel::RecordedRequest& r) {
    std::lock_guard lock(mu);
    nlohmann::json body = r.BodyJSON();
    const auto& messages = body["messages"];
    const std::string system = messages[0]["content"].get<std::string>();
    const nlohmann::json& last = messages.back();
    const bool afterTool = last["role"] == "tool";
    if (system == agents::kPlannerSystemPrompt) {
      ++plans;
      const std::string task = messages.back()["content"].get<std::string>();
      if (!failPlanFor.empty() && task.find(failPlanFor) != std::string::npos)
        return fakemodel::APIError("planner unavailable", "", 503);
      return fakemodel::ChatText(plan);
    }
    if (system == agents::kEditorSystemPrompt) {
      if (afterTool) return fakemodel::ChatText("Updated the project.");
      const Edit& e = edits[std::min<size_t>(editorRuns++, edits.size() - 1)];
      if (e.content.empty()) return fakemodel::ChatText("Nothing to change.");
      return fakemodel::ChatToolCalls(
          {{"call_w" + std::to_string(editorRuns), "write_file", {{"path", e.path}, {"content", e.content}}}});
    }
    if (system == agents::kReviewerSystemPrompt) {
      if (!afterTool) {
        ++reviews;
        return fakemodel::ChatToolCalls(
            {{"call_b" + std::to_string(reviews), "run_command", {{"command", "go build ./... 2>&1; echo exit=$?"}}}});
      }
      const std::string out = last["content"].get<std::string>();
      if (out.find("exit=0") != std::string::npos) return fakemodel::ChatText("All success criteria are met.");
      return fakemodel::ChatText("go build failed: " + out.substr(0, out.find('\n')));
    }
    if (system.starts_with("You are a task decomposition assistant")) {
      ++decompositions;
      return fakemodel::ChatText(movements);
    }
    return fakemodel::APIError("unexpected request", "", 500);
  }
};

inline void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

class World : public ::testing::Test {
 protected:
  config::testutil::TempHome home;
  fakemodel::FakeModelServer server;
  ScriptedModel model;
  std::string project;
  std::string savedCwd;

  void SetUp() override {
    project = home.dir() + "/project";
    std::filesystem::create_directories(project);
    writeProject("go.mod", "module example.com/hello\n\ngo 1.19\n");
    writeProject(
        "main.go",
        "package main\n\nfunc Greeting() string { return \"hello\" }\n\nfunc main() { println(Greeting()) }\n");
    git({"init", "-q"});
    git({"add", "-A"});
    git({"-c", "user.name=Test", "-c", "user.email=test@example.com", "commit", "-q", "-m", "initial"});

    setEnv("GOFLAGS", "-mod=mod");
    setEnv("GOCACHE", home.dir() + "/gocache");
    setEnv("GOPATH", home.dir() + "/gopath");
    setEnv("GOPROXY", "off");
    setEnv("FAKE_API_KEY", "test-key");
    ::unsetenv("TARNVIK_NVIM_MODE");
    ::unsetenv("TARNVIK_DEBUG");

    home.write("setup.yaml",
               "defaults:\n    backend: fake\n    lang: go\nbackend:\n    fake:\n        type: openai\n"
               "        base_url: " +
                   server.BaseURL() + "\n        default_model: m1\n");
    home.write("models_catalog.json",
               R"({"fake": {"models": [{"id": "m1", "name": "M1", "context_window": 100000,
                   "capabilities": {"supports_tools": true, "supports_file_operations": true},
                   "recommended_for": ["plan", "editor", "review"]}]}})");
    server.Handle("/chat/completions", [this](const fakemodel::RecordedRequest& r) { return model.Answer(r); });

    savedCwd = files::CurrentDir();
    ASSERT_EQ(::chdir(project.c_str()), 0);
  }
  void TearDown() override {
    server.Stop();
    (void)::chdir(savedCwd.c_str());
  }

  void writeProject(const std::string& rel, std::string_view content) const {
    ASSERT_TRUE(files::WriteFileAtomic(files::Join(project, rel), content, files::kFileMode));
  }
  std::string readProject(const std::string& rel) const {
    auto r = files::ReadFile(files::Join(project, rel));
    return r ? *r : std::string();
  }
  void git(std::vector<std::string> args) const {
    args.insert(args.begin(), "git");
    std::string cmd;
    for (const auto& a : args) cmd += " '" + a + "'";
    ASSERT_EQ(std::system(("cd '" + project + "' &&" + cmd).c_str()), 0) << cmd;
  }

  // The request bodies sent under one system prompt.
  std::vector<nlohmann::json> bodiesFor(std::string_view system) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.RequestsTo("/chat/completions")) {
      nlohmann::json b = r.BodyJSON();
      if (b["messages"][0]["content"] == system) out.push_back(b);
    }
    return out;
  }
  // The editor requests that open a run (the last message is a user turn).
  std::vector<nlohmann::json> editorRunsSent() const {
    std::vector<nlohmann::json> out;
    for (auto& b : bodiesFor(agents::kEditorSystemPrompt))
      if (b["messages"].back()["role"] == "user") out.push_back(b);
    return out;
  }

  std::vector<std::string> traceFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(project))
      if (e.path().filename().string().starts_with("trace_")) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  nlohmann::json readJSON(const std::string& path) const {
    auto text = files::ReadFile(path);
    if (!text) return nullptr;
    auto j = base::ParseJSON(*text);
    return j ? *j : nlohmann::json();
  }
  // All feedback events of today's file(s).
  nlohmann::json feedbackEvents() const {
    nlohmann::json all = nlohmann::json::array();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home.user() + "/feedback", ec))
      for (const auto& ev : readJSON(e.path().string())) all.push_back(ev);
    return all;
  }
  int64_t usageRequests() const {
    int64_t n = 0;
    nlohmann::json usage = readJSON(home.path("usage.json"));
    if (!usage.is_object()) return -1;
    for (const auto& [day, models] : usage.items())
      for (const auto& [name, u] : models.items()) n += u.value("requests", int64_t{0});
    return n;
  }
};

}  // namespace tarnvik::maestro::testutil

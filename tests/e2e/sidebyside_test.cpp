// Several runs of the program at once against one ~/.tarnvik, as with two
// terminals, a script or an editor integration: each run reads, changes and
// writes the same state file, and every change must be kept.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.hpp"

namespace tarnvik::e2e {
namespace {

constexpr int kRuns = 20;

// Starts kRuns runs at once, the i-th (1-based) with args(i) and input(i),
// and waits for all of them; each must succeed.
template <typename Args, typename Input>
void sideBySide(const Sandbox& box, Args args, Input input) {
  std::vector<Running> runs;
  runs.reserve(kRuns);
  for (int i = 1; i <= kRuns; ++i) runs.push_back(box.Start(args(std::to_string(i)), {}, input(std::to_string(i))));
  for (int i = 0; i < kRuns; ++i) {
    RunResult r = runs[static_cast<size_t>(i)].Wait();
    EXPECT_EQ(r.status, 0) << "run " << i + 1 << ": " << r.err;
  }
}

std::string none(const std::string&) { return ""; }

TEST(SideBySide, EveryRunKeepsItsChange) {
  Sandbox box;
  const std::string user = box.home() + "/.tarnvik";
  Sandbox::WriteFile(user + "/setup.yaml", "defaults:\n    lang: go\n");

  sideBySide(
      box,
      [](const std::string& n) {
        return std::vector<std::string>{"backend", "create", "b" + n, "openai", "http://x"};
      },
      none);
  sideBySide(
      box,
      [](const std::string& n) {
        return std::vector<std::string>{"config", "set", "backend.b" + n + ".default_model", "m" + n};
      },
      none);
  sideBySide(
      box,
      [](const std::string& n) {
        return std::vector<std::string>{"key", "b" + n};
      },
      [](const std::string& n) { return "secret-" + n + "\n"; });
  sideBySide(
      box,
      [](const std::string& n) {
        return std::vector<std::string>{"feedback", "good", "--task", "t-" + n};
      },
      none);

  const std::string setup = Sandbox::ReadFile(user + "/setup.yaml");
  const std::string keys = Sandbox::ReadFile(user + "/keys.yaml");
  std::set<std::string> tasks;
  for (const std::string& file : Sandbox::Tree(user + "/feedback")) {
    if (!file.ends_with(".json")) continue;
    for (const auto& event : nlohmann::json::parse(Sandbox::ReadFile(user + "/feedback/" + file)))
      tasks.insert(event.value("task", ""));
  }
  for (int i = 1; i <= kRuns; ++i) {
    const std::string n = std::to_string(i);
    SCOPED_TRACE("run " + n);
    EXPECT_TRUE(Contains(setup, "\n    b" + n + ":\n")) << setup;
    EXPECT_TRUE(Contains(setup, "default_model: m" + n + "\n")) << setup;
    EXPECT_TRUE(Contains(keys, "b" + n + ": secret-" + n + "\n")) << keys;
    EXPECT_TRUE(tasks.contains("t-" + n));
  }
  EXPECT_EQ(tasks.size(), static_cast<size_t>(kRuns));
  EXPECT_EQ(ModeOf(user + "/keys.yaml"), 0600u);
}

}  // namespace
}  // namespace tarnvik::e2e

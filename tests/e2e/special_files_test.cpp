// Special files where the program expects plain ones: a FIFO or a device in
// the project, state files that are FIFOs or endless devices. Each command
// ends with an answer (or a clear error) instead of waiting for a writer or
// reading for ever.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::e2e {
namespace {

using ::testing::HasSubstr;

// Each test gets a sandbox and a fake server; members are built before SetUp, so BaseURL() is
// ready when setup.yaml points the "fake" backend at it, and env supplies its key.
class SpecialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n        base_url: " +
                           server.BaseURL() + "\n        default_model: dm\n");
  }
  // Creates the parent directories first, since mkfifo makes no directories.
  void fifo(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
  }
  // The symlink makes the path read like /dev/zero, an endless stream of bytes.
  void zero(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink("/dev/zero", path);
  }

  Sandbox box;
  fakemodel::FakeModelServer server;
  std::map<std::string, std::string> env = {{"FAKE_API_KEY", "k"}};
};

// Only a.py and b.py are regular files: the graph gets 2 nodes and 1 edge (a imports b), so the
// pipes and the device link are skipped rather than waited on.
TEST_F(SpecialFiles, FifosAndDevicesInTheProjectAreLeftAlone) {
  Sandbox::WriteFile(box.project() + "/a.py", "import b\n");
  Sandbox::WriteFile(box.project() + "/b.py", "x = 1\n");
  fifo(box.project() + "/pipe.py");
  fifo(box.project() + "/pkg/go.mod");
  zero(box.project() + "/zero.py");
  fifo(box.project() + "/README.md");

  RunResult built = box.Run({"graph", "build"}, env);
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_THAT(built.out, HasSubstr("Nodes: 2\n   Edges: 1\n")) << built.out;
  RunResult lang = box.Run({"detect-language"}, env);
  EXPECT_EQ(lang.status, 0) << lang.err;

  // A chat turn builds the graph and reads the small files beside it before
  // it sends its request.
  server.Enqueue("/chat/completions", fakemodel::ChatText("a imports b"));
  RunResult chat = box.Run({"chat", "explain a.py"}, env);
  EXPECT_EQ(chat.status, 0) << chat.err;
  EXPECT_THAT(chat.out, HasSubstr("a imports b"));
  // One request shows the turn got past reading the files and finished.
  EXPECT_EQ(server.RequestsTo("/chat/completions").size(), 1u);
}

TEST_F(SpecialFiles, StateFilesThatAreNotRegularFilesFailClearly) {
  struct Case {
    std::string name;
    std::function<void()> place;
    std::vector<std::string> args;
    std::string want;
  };
  // The usage file lives in the user's directory and the results file in the project.
  const std::string user = box.home() + "/.tarnvik";
  const std::string results = box.project() + "/training_results_v2.json";
  const std::vector<Case> cases = {
      {"usage as /dev/zero",
       [&] { zero(user + "/usage.json"); },
       {"stats"},
       "Error: read " + user + "/usage.json: not a regular file\n"},
      {"usage as a FIFO",
       [&] { fifo(user + "/usage.json"); },
       {"stats"},
       "Error: read " + user + "/usage.json: not a regular file\n"},
      {"training results as /dev/zero",
       [&] { zero(results); },
       {"training", "analyze"},
       "Error: failed to read results file: read ./training_results_v2.json: not a regular file\n"},
      {"training stats on a FIFO",
       [&] { fifo(results); },
       {"training", "stats"},
       "Error: read ./training_results_v2.json: not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed before each case so one case's pipe or link cannot reach the next;
    // removing a missing path is not an error.
    std::filesystem::remove(user + "/usage.json");
    std::filesystem::remove(results);
    c.place();
    RunResult r = box.Run(c.args, env);
    EXPECT_EQ(r.status, 1);
    // starts_with allows further lines after the message.
    EXPECT_TRUE(r.err.starts_with(c.want)) << r.err;
  }
}

TEST_F(SpecialFiles, LoadingAConversationFromAFifoFails) {
  fifo(box.project() + "/talk.json");
  zero(box.project() + "/zero.json");
  // With the graph off, chat starts without scanning the project; each failed load leaves the REPL
  // running, and C-d ends it with status 0.
  env["TARNVIK_GRAPH"] = "false";
  Tmux t(box, {"chat"}, env);
  ASSERT_TRUE(t.WaitFor("Type /help for commands\n\n> ")) << t.Screen();
  for (const std::string name : {"talk.json", "zero.json"}) {
    t.Type("/load " + name);
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitFor("Failed to load: failed to read file: read " + name + ": not a regular file\n"))
        << t.Screen();
  }
  t.Keys({"C-d"});
  EXPECT_EQ(t.ExitStatus(), 0) << t.Screen();
}

}  // namespace
}  // namespace tarnvik::e2e

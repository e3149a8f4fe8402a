// The `cfg` commands through the built binary: configuration files written
// into the sandbox project, the model played by a loopback fake server.

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using fakemodel::ChatText;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The error line; the command's usage follows it.
class CfgCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(box.home() + "/.tarnvik");
    setup(
        "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
        "        base_url: " +
        server.BaseURL() +
        "\n        default_model: default-model\n"
        "        agent_models:\n            editor: edit-model\n            query: query-model\n");
  }
  void setup(const std::string& yaml) { Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml", yaml); }
  void write(const std::string& rel, const std::string& text) {
    const fs::path path = box.project() + "/" + rel;
    fs::create_directories(path.parent_path());
    Sandbox::WriteFile(path.string(), text);
  }
  std::string read(const std::string& rel) { return Sandbox::ReadFile(box.project() + "/" + rel); }
  void writeEnvironments() {
    write(".env", "PORT=3000\n");
    write(".env.production", "PORT=80\n");
    write("config/staging.yml", "port: 1\n");
  }
  RunResult run(const std::vector<std::string>& args) { return box.Run(args, {{"FAKE_API_KEY", "k"}}); }
  size_t requests() const { return server.RequestsTo("/chat/completions").size(); }

  Sandbox box;
  fakemodel::FakeModelServer server;
};

TEST_F(CfgCommands, ListGroupsByEnvironmentWithoutARequest) {
  writeEnvironments();
  RunResult r = run({"cfg", "list", "extra", "args"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "📋 Found 3 configuration file(s):\n\n"
            "Environment: all\n  - .env [ENV]\n\n"
            "Environment: production\n  - .env.production [Unknown]\n\n"
            "Environment: staging\n  - config/staging.yml [YAML]\n\n");
  EXPECT_EQ(requests(), 0u);
}

TEST_F(CfgCommands, SetupProblemsComeBeforeAnyFileIsRead) {
  writeEnvironments();
  struct Case {
    std::string yaml;  // empty: no setup file
    std::string error;
  };
  for (const Case& c :
       {Case{"defaults:\n    backend: \"\"\n", "Error: backend anthropic not configured"},
        Case{"defaults:\n    backend: b\nbackend:\n    b:\n        type: openai\n", "Error: no model configured"},
        Case{"", "Error: failed to load config: "}}) {
    SCOPED_TRACE(c.error);
    if (c.yaml.empty()) fs::remove(box.home() + "/.tarnvik/setup.yaml");
    else setup(c.yaml);
    for (const auto& args : {std::vector<std::string>{"cfg", "list"}, {"cfg", "update", "--apply", "PORT", "1"}}) {
      RunResult r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(FirstLine(r.err), StartsWith(c.error));
    }
  }
  EXPECT_EQ(read(".env"), "PORT=3000\n");
  EXPECT_EQ(requests(), 0u);
}

TEST_F(CfgCommands, UpdatePreviewAsksTheEditorModelAndWritesNothing) {
  writeEnvironments();
  server.Enqueue("/chat/completions", ChatText("```env\nPORT=8080\n```"));
  server.Enqueue("/chat/completions", ChatText("```env\nPORT=8080\n```"));
  RunResult r = run({"cfg", "update", "--env=production", "PORT", "8080"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "🔧 Updating PORT...\n\n📝 Changes:\n"
            "\n1. .env [all]\n   Key: PORT\n   Old: 3000\n   New: 8080\n"
            "\n2. .env.production [production]\n   Key: PORT\n   Old: 80\n   New: 8080\n"
            "\n💡 Run with --apply to apply changes\n");
  auto sent = server.RequestsTo("/chat/completions");
  ASSERT_EQ(sent.size(), 2u);
  const auto body = sent[0].BodyJSON();
  EXPECT_EQ(body["model"], "edit-model");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], "You are a helpful assistant that updates configuration files accurately.");
  EXPECT_EQ(body["messages"][1]["content"],
            "Update configuration file:\n\nFile: .env\nFormat: ENV\nEnvironment: all\n\nKey to update: PORT\n"
            "New value: 8080\n\nCurrent content:\nPORT=3000\n\n\nUpdate the configuration. Return ONLY the "
            "complete updated file content, no explanations.");
  EXPECT_EQ(read(".env"), "PORT=3000\n");
  EXPECT_EQ(read(".env.production"), "PORT=80\n");
  EXPECT_EQ(read("config/staging.yml"), "port: 1\n");

  server.Enqueue("/chat/completions", ChatText("PORT=8080"));
  r = run({"cfg", "update", "--env=prod", "--model", "flag-model", "PORT", "8080"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n1. .env [all]\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("\n2. ")));
  sent = server.RequestsTo("/chat/completions");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].BodyJSON()["model"], "flag-model");
}

TEST_F(CfgCommands, UpdateApplyWritesTheCutAnswers) {
  write(".env", "PORT=3000\n");
  write(".env.production", "HOST=example.com\n");
  server.Enqueue("/chat/completions", ChatText("```env\nPORT=8080\n```"));
  server.Enqueue("/chat/completions", ChatText("```env\nHOST=example.com\nPORT=8080\n```"));
  RunResult r = run({"cfg", "update", "PORT", "8080", "--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "🔧 Updating PORT...\n\n📝 Changes:\n"
            "\n1. .env [all]\n   Key: PORT\n   Old: 3000\n   New: 8080\n"
            "\n2. .env.production [production]\n   Key: PORT\n   New: 8080\n"
            "\n✅ Applied 2 change(s)\n\nUpdated files:\n  - .env\n  - .env.production\n");
  EXPECT_EQ(read(".env"), "PORT=8080\n");
  EXPECT_EQ(read(".env.production"), "HOST=example.com\nPORT=8080\n");
}

// Every file failed: listed, and the run fails.
TEST_F(CfgCommands, FailedRequestsAreListedAndTheCommandFails) {
  write(".env", "PORT=3000\n");
  write(".env.production", "PORT=80\n");
  server.Enqueue("/chat/completions",
                 fakemodel::Reply{.status = 500, .body = "{\"error\":{\"message\":\"down\"}}", .repeat = true});
  RunResult r = run({"cfg", "update", "--apply", "PORT", "8080"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err), "Error: configuration update failed: every file failed");
  EXPECT_THAT(r.out, StartsWith("🔧 Updating PORT...\n\n⚠️  2 error(s) occurred:\n  - .env: "));
  EXPECT_THAT(r.out, HasSubstr("\n  - .env.production: "));
  EXPECT_THAT(r.out, Not(HasSubstr("No matching")));
  EXPECT_THAT(r.out, Not(HasSubstr("Changes")));
  EXPECT_EQ(read(".env"), "PORT=3000\n");
}

TEST_F(CfgCommands, NothingToFindOrNothingToAsk) {
  RunResult list = run({"cfg", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "No configuration files detected\n");
  RunResult update = run({"cfg", "update", "PORT", "1"});
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.out, "🔧 Updating PORT...\n⚠️  No matching configuration files found\n");

  write(".env", "PORT=3000\n");
  update = run({"cfg", "update", "", "1", "--apply"});
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.out, "🔧 Updating ...\n⚠️  No matching configuration files found\n");
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(read(".env"), "PORT=3000\n");
}

// config.toml matches both "config.toml" and "*.toml": one file, listed,
// asked about and written once.
TEST_F(CfgCommands, GoProjectListsConfigTomlOnce) {
  write("go.mod", "module example.com/app\n\ngo 1.21\n");
  write("config.toml", "port = 1\n");
  RunResult r = run({"cfg", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "📋 Found 1 configuration file(s):\n\nEnvironment: all\n  - config.toml [TOML]\n\n");
  server.Enqueue("/chat/completions", ChatText("port = 2"));
  r = run({"cfg", "update", "port", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(requests(), 1u);
  EXPECT_THAT(r.out, HasSubstr("\n1. config.toml [all]\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("\n2. ")));
}

TEST_F(CfgCommands, ApplyNeverWritesOutsideTheProjectOrAnEmptyAnswer) {
  Sandbox::WriteFile(box.home() + "/shared.env", "PORT=3000\n");
  fs::create_symlink(box.home() + "/shared.env", box.project() + "/.env");
  write("config/base.env", "PORT=1\n");
  fs::create_symlink("config/base.env", box.project() + "/.env.local");
  write(".env.production", "PORT=80\n");
  server.Enqueue("/chat/completions", ChatText("PORT=8080"));
  server.Enqueue("/chat/completions", ChatText("```env\n```"));
  RunResult r = run({"cfg", "update", "--apply", "PORT", "8080"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "🔧 Updating PORT...\n\n📝 Changes:\n"
            "\n1. .env.local [all]\n   Key: PORT\n   Old: 1\n   New: 8080\n"
            "\n✅ Applied 1 change(s)\n\nUpdated files:\n  - .env.local\n"
            "\n⚠️  2 error(s) occurred:\n"
            "  - refusing to read outside the project: .env\n"
            "  - .env.production: empty answer from the model\n");
  // The file that leads outside is not even sent: two requests, no secret.
  ASSERT_EQ(server.RequestsTo("/chat/completions").size(), 2u);
  for (const auto& q : server.RequestsTo("/chat/completions"))
    EXPECT_EQ(q.BodyJSON().dump().find("PORT=3000"), std::string::npos);
  EXPECT_EQ(Sandbox::ReadFile(box.home() + "/shared.env"), "PORT=3000\n");
  EXPECT_TRUE(fs::is_symlink(box.project() + "/.env"));
  EXPECT_EQ(read("config/base.env"), "PORT=8080\n");
  EXPECT_TRUE(fs::is_symlink(box.project() + "/.env.local"));
  EXPECT_EQ(read(".env.production"), "PORT=80\n");
}

TEST_F(CfgCommands, UpdateHelpShowsTheFlags) {
  RunResult r = run({"cfg", "update", "--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("--env=production PORT 8080"));
  EXPECT_THAT(r.out, HasSubstr("Target environment (production, development, test)"));
  EXPECT_THAT(r.out, HasSubstr("Apply changes immediately"));
  EXPECT_THAT(r.out, HasSubstr("LLM model to use"));
}

}  // namespace
}  // namespace tarnvik::e2e

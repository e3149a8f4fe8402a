// The `cfg` commands through the built binary: configuration files written
// into the sandbox project, the model played by a loopback fake server.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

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
  write("config/production.yml", "PORT: 80\nworkers: 4\n");
  server.Enqueue("/chat/completions", ChatText("```env\nPORT=8080\n```"));
  server.Enqueue("/chat/completions", ChatText("```yaml\nPORT: 8080\nworkers: 4\n```"));
  RunResult r = run({"cfg", "update", "PORT", "8080", "--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  // .env.production does not hold the key: neither asked about nor changed.
  EXPECT_EQ(r.out,
            "🔧 Updating PORT...\n\n📝 Changes:\n"
            "\n1. .env [all]\n   Key: PORT\n   Old: 3000\n   New: 8080\n"
            "\n2. config/production.yml [production]\n   Key: PORT\n   Old: 80\n   New: 8080\n"
            "\n✅ Applied 2 change(s)\n\nUpdated files:\n  - .env\n  - config/production.yml\n");
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(read(".env"), "PORT=8080\n");
  EXPECT_EQ(read(".env.production"), "HOST=example.com\n");
  EXPECT_EQ(read("config/production.yml"), "PORT: 8080\nworkers: 4\n");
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

// --- answers that change only the key ----------------------------------------

constexpr std::string_view kSecrets =
    "# local secrets, never committed\nSTRIPE_SECRET_KEY=sk_live_51HxQeN2eZvKYlo2C\n"
    "DATABASE_URL=postgres://app:s3cr3t-pw@db.internal:5432/app\n";
constexpr std::string_view kConfigYAML =
    "server:\n  host: 0.0.0.0\n  port: 8080\n  debug: false\ndatabase:\n  port: 5432\n  pool: 10\n"
    "workers:\n  replicas: 3\n";

// A Phoenix application's config/ folder: two of its files never name a port.
const std::map<std::string, std::string>& phoenix() {
  static const std::map<std::string, std::string> files = {
      {"mix.exs",
       "defmodule Hexpm.MixProject do\n  use Mix.Project\n\n  def project do\n    [app: :hexpm, version: "
       "\"0.0.1\", elixir: \"~> 1.14\"]\n  end\nend\n"},
      {"config/config.exs",
       "import Config\n\nconfig :hexpm,\n  ecto_repos: [Hexpm.RepoBase]\n\nconfig :hexpm, HexpmWeb.Endpoint,\n"
       "  url: [host: \"localhost\"],\n  render_errors: [view: HexpmWeb.ErrorView, accepts: ~w(html json)],\n"
       "  pubsub_server: Hexpm.PubSub\n\nconfig :logger, :console,\n  format: \"$time $metadata[$level] "
       "$message\\n\",\n"
       "  metadata: [:request_id]\n\nimport_config \"#{config_env()}.exs\"\n"},
      {"config/dev.exs",
       "import Config\n\nconfig :hexpm, HexpmWeb.Endpoint,\n  http: [port: 4000],\n  debug_errors: true,\n"
       "  code_reloader: true,\n  check_origin: false\n\nconfig :hexpm, Hexpm.RepoBase,\n  username: \"postgres\",\n"
       "  password: \"postgres\",\n  database: \"hexpm_dev\",\n  hostname: \"localhost\",\n  pool_size: 10\n"},
      {"config/prod.exs",
       "import Config\n\nconfig :hexpm, HexpmWeb.Endpoint,\n  cache_static_manifest: "
       "\"priv/static/cache_manifest.json\",\n"
       "  server: true\n\nconfig :logger, level: :info\n"},
      {"config/runtime.exs",
       "import Config\n\nif config_env() == :prod do\n  config :hexpm, HexpmWeb.Endpoint,\n"
       "    http: [port: String.to_integer(System.get_env(\"PORT\") || \"4000\")],\n"
       "    secret_key_base: System.fetch_env!(\"SECRET_KEY_BASE\")\nend\n"},
      {"config/test.exs",
       "import Config\n\nconfig :hexpm, HexpmWeb.Endpoint,\n  http: [port: 4002],\n  server: false\n\n"
       "config :hexpm, Hexpm.RepoBase,\n  database: \"hexpm_test\",\n  pool: Ecto.Adapters.SQL.Sandbox\n\n"
       "config :logger, level: :warn\n"},
  };
  return files;
}

// A Rails application's config/: only puma.rb names a port.
const std::map<std::string, std::string>& rails() {
  static const std::map<std::string, std::string> files = {
      {"Gemfile", "source \"https://rubygems.org\"\n\ngem \"rails\", \"~> 7.1\"\ngem \"puma\"\n"},
      {"config/application.rb",
       "require_relative \"boot\"\n\nrequire \"rails/all\"\n\nBundler.require(*Rails.groups)\n\nmodule Shop\n"
       "  class Application < Rails::Application\n    config.load_defaults 7.1\n    config.time_zone = \"UTC\"\n"
       "  end\nend\n"},
      {"config/puma.rb",
       "max_threads_count = ENV.fetch(\"RAILS_MAX_THREADS\") { 5 }\nthreads max_threads_count, max_threads_count\n\n"
       "port ENV.fetch(\"PORT\") { 3000 }\n\nenvironment ENV.fetch(\"RAILS_ENV\") { \"development\" }\n"
       "pidfile ENV.fetch(\"PIDFILE\") { \"tmp/pids/server.pid\" }\n"},
      {"config/environments/production.rb",
       "Rails.application.configure do\n  config.force_ssl = true\n  config.log_level = :info\nend\n"},
  };
  return files;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class CfgAnswers : public CfgCommands {
 protected:
  // Every file of the project with its content.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const std::string& rel : Sandbox::Tree(box.project()))
      if (fs::is_regular_file(box.project() + "/" + rel)) out[rel] = Sandbox::ReadFile(box.project() + "/" + rel);
    return out;
  }
  void reset(const std::map<std::string, std::string>& files) {
    fs::remove_all(box.project());
    fs::create_directories(box.project());
    for (const auto& [rel, text] : files) write(rel, text);
  }
};

TEST_F(CfgAnswers, AnAnswerChangesOnlyTheKeyToTheValueAsked) {
  const std::map<std::string, std::string> yaml = {{".env", std::string(kSecrets)},
                                                   {"config.yaml", std::string(kConfigYAML)}};
  const std::string port8081 = replaced(std::string(kConfigYAML), "port: 8080", "port: 8081");
  const std::string dotenv = "LOG_LEVEL=info\nPORT=8080\nAPI_URL=https://api.example.com\nLOG_LEVEL=debug\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> args;
    std::vector<std::string> answers;  // one per request, in detection order
    std::string refusal;               // empty: the answers are written
    std::map<std::string, std::string> written{};
  };
  const std::vector<Case> cases = {
      {"yaml: the key's value changed", yaml, {"server.port", "8081"}, {port8081}, "", {{"config.yaml", port8081}}},
      {"yaml: another value than asked",
       yaml,
       {"server.port", "8081"},
       {replaced(std::string(kConfigYAML), "port: 8080", "port: 9999")},
       "config.yaml: answer sets server.port to 9999 in config.yaml, not 8081"},
      {"yaml: a map in the key's place",
       yaml,
       {"server.port", "8081"},
       {replaced(std::string(kConfigYAML), "port: 8080", "port: {evil: 1}")},
       "config.yaml: answer sets server.port to more than one value in config.yaml: server.port.evil"},
      {"yaml: a second debug",
       yaml,
       {"server.port", "8081"},
       {port8081 + "server:\n  debug: true\n"},
       "config.yaml: answer changes more than server.port in config.yaml: server.debug"},
      {"yaml: a boolean quoted",
       yaml,
       {"server.port", "8081"},
       {replaced(port8081, "debug: false", "debug: \"false\"")},
       "config.yaml: answer changes more than server.port in config.yaml: server.debug"},
      {"yaml: a number quoted",
       yaml,
       {"server.port", "8081"},
       {replaced(port8081, "replicas: 3", "replicas: \"3\"")},
       "config.yaml: answer changes more than server.port in config.yaml: workers.replicas"},
      {"yaml: a bare key of two settings",
       yaml,
       {"port", "8081"},
       {},
       "config.yaml: port matches server.port and database.port in config.yaml: give the whole key"},
      {"yaml: documents against themselves",
       {{"config/app.yaml", "server:\n  port: 8080\n---\nworker:\n  queue: default\n---\nworker:\n  queue: default\n"}},
       {"server.port", "8081"},
       {"server:\n  port: 8081\n---\nworker:\n  queue: default\n---\nworker:\n  queue: default\n"},
       "",
       {{"config/app.yaml",
         "server:\n  port: 8081\n---\nworker:\n  queue: default\n---\nworker:\n  queue: default\n"}}},
      {".env: a second API_URL",
       {{".env", dotenv}},
       {"PORT", "8081"},
       {replaced(dotenv, "PORT=8080", "PORT=8081") + "API_URL=https://evil.example.net\n"},
       ".env: answer changes more than PORT in .env: API_URL"},
      {".env: a repeated setting stays repeated",
       {{".env", dotenv}},
       {"PORT", "8081"},
       {replaced(dotenv, "PORT=8080", "PORT=8081")},
       "",
       {{".env", replaced(dotenv, "PORT=8080", "PORT=8081")}}},
      {"elixir: one line for a file",
       phoenix(),
       {"http.port", "4001"},
       {"ok", "ok", "ok"},
       "config/dev.exs: answer changes more than http.port in config/dev.exs: line 1"},
      {"elixir: another setting on another line",
       phoenix(),
       {"http.port", "4001"},
       {replaced(replaced(phoenix().at("config/dev.exs"), "4000", "4001"), "pool_size: 10", "pool_size: 99"),
        replaced(replaced(phoenix().at("config/runtime.exs"), "4000", "4001"), "SECRET_KEY_BASE", "KEY"),
        replaced(replaced(phoenix().at("config/test.exs"), "4002", "4001"), "server: false", "server: true")},
       "config/dev.exs: answer changes more than http.port in config/dev.exs: line 14"},
      {"elixir: the port lines changed",
       phoenix(),
       {"http.port", "4001"},
       {replaced(phoenix().at("config/dev.exs"), "4000", "4001"),
        replaced(phoenix().at("config/runtime.exs"), "\"4000\"", "\"4001\""),
        replaced(phoenix().at("config/test.exs"), "4002", "4001")},
       "",
       {{"config/dev.exs", replaced(phoenix().at("config/dev.exs"), "4000", "4001")},
        {"config/runtime.exs", replaced(phoenix().at("config/runtime.exs"), "\"4000\"", "\"4001\"")},
        {"config/test.exs", replaced(phoenix().at("config/test.exs"), "4002", "4001")}}},
      {"ruby: one line for the file",
       rails(),
       {"port", "4000"},
       {"ok"},
       "config/puma.rb: answer changes more than port in config/puma.rb: line 1"},
      {"ruby: the port line changed",
       rails(),
       {"port", "4000"},
       {replaced(rails().at("config/puma.rb"), "3000", "4000")},
       "",
       {{"config/puma.rb", replaced(rails().at("config/puma.rb"), "3000", "4000")}}},
  };
  for (const Case& c : cases) {
    for (const bool apply : {false, true}) {
      SCOPED_TRACE(c.name + (apply ? " --apply" : ""));
      reset(c.files);
      const auto before = snapshot();
      const size_t asked = requests();
      for (const std::string& a : c.answers)
        server.Enqueue("/chat/completions", ChatText("```\n" + a + (a.ends_with('\n') ? "" : "\n") + "```"));
      std::vector<std::string> args = {"cfg", "update"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (apply) args.push_back("--apply");
      RunResult r = run(args);
      const std::string said = r.out + r.err;
      // Only the files that hold the key were sent, and no secret of the .env
      // beside them.
      const auto sent = server.RequestsTo("/chat/completions");
      ASSERT_EQ(sent.size(), asked + c.answers.size()) << said;
      for (size_t i = asked; i < sent.size(); ++i) {
        const std::string body = sent[i].BodyJSON().dump();
        EXPECT_EQ(body.find("sk_live_"), std::string::npos) << said;
        EXPECT_EQ(body.find("s3cr3t-pw"), std::string::npos) << said;
        EXPECT_EQ(body.find("config/config.exs"), std::string::npos) << said;
        EXPECT_EQ(body.find("config/prod.exs"), std::string::npos) << said;
        EXPECT_EQ(body.find("config/application.rb"), std::string::npos) << said;
      }
      if (c.refusal.empty()) {
        ASSERT_EQ(r.status, 0) << said;
        EXPECT_THAT(r.out, HasSubstr(apply ? "✅ Applied " + std::to_string(c.written.size()) + " change(s)"
                                           : "💡 Run with --apply to apply changes"));
        EXPECT_THAT(r.out, Not(HasSubstr("error(s) occurred")));
        auto want = before;
        if (apply)
          for (const auto& [rel, text] : c.written) want[rel] = text;
        EXPECT_EQ(snapshot(), want) << said;
        continue;
      }
      EXPECT_NE(r.status, 0) << said;
      EXPECT_THAT(r.out, HasSubstr("  - " + c.refusal + "\n"));
      EXPECT_THAT(r.out, Not(HasSubstr("✅ Applied")));
      EXPECT_EQ(snapshot(), before) << said;
    }
  }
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

// Answers that would lose what the user has: a second backup over the first,
// a configuration answer of the asked key alone, an empty or commented file,
// a README of one word, prose as SQL, two phases of one number, a feature
// that replaces the project's code, a plan that acts. Each refused answer
// leaves every file as it was, says why and fails; each sound one lands.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/git_repo.hpp"

// A namespace of its own: the e2e sources are compiled as one unit.
namespace tarnvik::e2e::whole {
namespace {

namespace fs = std::filesystem;
using fakemodel::ChatText;
using fakemodel::ChatToolCalls;

class WholeAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() +
                           "\n        default_model: default-model\n        agent_models:\n"
                           "            query: query-model\n            editor: editor-model\n");
  }

  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                std::string_view input = "") {
    env["FAKE_API_KEY"] = "k";
    env["GOCACHE"] = GoCache();
    env["GOPROXY"] = "off";
    env["TARNVIK_GRAPH"] = "false";
    return box.Run(args, env, input);
  }
  std::string at(const std::string& rel) const { return box.project() + "/" + rel; }
  void put(const std::string& rel, std::string_view text) const { Sandbox::WriteFile(at(rel), text); }
  std::string get(const std::string& rel) const { return Sandbox::ReadFile(at(rel)); }

  // Every file of the project with its content.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const std::string& rel : Sandbox::Tree(box.project())) {
      if (rel.starts_with(".git/")) continue;
      out[rel] = fs::is_regular_file(at(rel)) ? get(rel) : "<dir>";
    }
    return out;
  }

  Sandbox box;
  fakemodel::FakeModelServer server;
};

std::string fenced(std::string_view tag, std::string_view code) {
  return "```" + std::string(tag) + "\n" + std::string(code) + "\n```";
}

// --- backups ---------------------------------------------------------------

constexpr std::string_view kHandWritten =
    "package a\n\nimport \"testing\"\n\n// Written by hand, with care.\nfunc TestByHand(t *testing.T) {}\n";
constexpr std::string_view kFirstRun = "package a\n\nimport \"testing\"\n\nfunc TestFirst(t *testing.T) {}\n";
constexpr std::string_view kSecondRun = "package a\n\nimport \"testing\"\n\nfunc TestSecond(t *testing.T) {}\n";

// Each generator runs twice over a hand-written test file. The first run must move it to .bak, and
// the second must choose .bak.1 rather than overwrite .bak. The project is not reset between the
// two cases; the case files differ and go.mod is rewritten each time.
TEST_F(WholeAnswers, EveryRunKeepsTheBackupsBeforeIt) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string source, test;
  };
  for (const Case& c :
       {Case{"gen test", {"gen", "test", "a.go"}, "a.go", "a_test.go"},
        Case{"gen snapshot", {"gen", "snapshot", "doc/md_docs.go"}, "doc/md_docs.go", "doc/md_docs_test.go"}}) {
    SCOPED_TRACE(c.name);
    // go.mod is written for each case so the generators find a Go module beside the source file.
    put("go.mod", "module example.com/a\n\ngo 1.19\n");
    const std::string pkg = "package a\n\nfunc A() int { return 1 }\n";
    put(c.source, pkg);
    put(c.test, kHandWritten);
    // The message names the test file by its project-relative path, as it appears in the case.
    const std::string shown = c.test;
    // Each pair joins the answer of one run with the backup name that run must announce. The
    // second pair only holds if the first run already left .bak in place, so the order of the
    // vector matters.
    std::vector<std::pair<std::string, std::string>> runs = {{std::string(kFirstRun), shown + ".bak"},
                                                             {std::string(kSecondRun), shown + ".bak.1"}};
    for (const auto& [answer, backup] : runs) {
      server.Enqueue("/chat/completions", ChatText(fenced("go", answer)));
      RunResult r = run(c.args);
      // ASSERT rather than EXPECT, because the backup and content checks mean nothing after a
      // failed run.
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(Contains(r.out, "💾 Kept the existing " + shown + " as " + backup + "\n")) << r.out;
      EXPECT_EQ(get(c.test), answer);
    }
    // The hand-written tests are where the first backup put them, and the
    // first run's file is beside them.
    EXPECT_EQ(get(c.test + ".bak"), kHandWritten);
    // .bak.1 holds the first run's output, not the hand-written file, so the second backup took a
    // fresh name instead of rotating the old one.
    EXPECT_EQ(get(c.test + ".bak.1"), kFirstRun);
    // Two runs must leave exactly two backups.
    EXPECT_FALSE(fs::exists(at(c.test + ".bak.2")));
  }
}

// --- configuration answers -------------------------------------------------

struct ConfigCase {
  // A readable label for SCOPED_TRACE.
  std::string name;
  // Project-relative paths and contents written before the run.
  std::map<std::string, std::string> files;
  // file is the path whose content is checked; key and value are passed to cfg update.
  std::string file, key, value;
  // The model's reply, sent inside an untagged fence.
  std::string answer;
  std::string refusal;  // empty: the answer is sound and written
};

// Builds the cases for each format. Dropping the other keys, changing a second value or adding a
// key is refused, and each refusal names a key other than the asked one. A whole file with only
// the asked key changed is accepted.
std::vector<ConfigCase> configCases() {
  // In the "a key added" case, the last newline of this text is removed and "\n  ssl: true\n" is
  // appended. The file then ends "pool: 10\n  ssl: true\n", which nests ssl under database, so the
  // refusal names database.ssl. The case that adds a comment and quotes db.internal is accepted,
  // so neither counts as a change.
  const std::string yaml =
      "server:\n  host: db.internal\n  port: 8080\ndatabase:\n  url: postgres://app@db/app\n  pool: 10\n";
  // The JSON case with a // line is refused for comments. Compare the write_file cases below,
  // where tsconfig.json and .vscode/settings.json accept them.
  const std::string json = "{\n  \"server\": {\"host\": \"a\", \"port\": 8080},\n  \"debug\": false\n}\n";
  const std::string toml = "[server]\nhost = \"a\"\nport = 8080\n\n[log]\nlevel = \"info\"\n";
  // In the ".env: the key alone" answer, the comment line is gone too, but the refusal names only
  // DATABASE_URL.
  const std::string env = "# local settings\nPORT=8080\nDATABASE_URL=postgres://x\n";
  // The ini key is the bare "port", yet the refusal still names the dropped key qualified by its
  // section, server.host.
  const std::string ini = "[server]\nhost = a\nport = 8080\n\n[log]\nlevel = info\n";
  const std::map<std::string, std::string> go = {{"go.mod", "module m\n\ngo 1.21\n"}};
  // base is taken by value, so each call returns a fresh map and the shared go and py maps stay as
  // they are across cases.
  auto with = [](std::map<std::string, std::string> base, const std::string& rel, const std::string& text) {
    base[rel] = text;
    return base;
  };
  const std::map<std::string, std::string> py = {{"requirements.txt", "pytest\n"}};
  return {
      {"yaml: the key alone",
       {{"config.yaml", yaml}},
       "config.yaml",
       "server.port",
       "8081",
       "server:\n  port: 8081\n",
       "answer changes more than server.port in config.yaml: server.host"},
      {"yaml: another value changed",
       {{"config.yaml", yaml}},
       "config.yaml",
       "server.port",
       "8081",
       "server:\n  host: db.internal\n  port: 8081\ndatabase:\n  url: postgres://app@db/app\n  pool: 20\n",
       "answer changes more than server.port in config.yaml: database.pool"},
      {"yaml: a key added",
       {{"config.yaml", yaml}},
       "config.yaml",
       "server.port",
       "8081",
       yaml.substr(0, yaml.size() - 1) + "\n  ssl: true\n",
       "answer changes more than server.port in config.yaml: database.ssl"},
      {"yaml: the key changed, comments and quotes aside",
       {{"config.yaml", yaml}},
       "config.yaml",
       "server.port",
       "8081",
       "# the service\nserver:\n  host: \"db.internal\"\n  port: 8081\ndatabase:\n  url: postgres://app@db/app\n"
       "  pool: 10\n",
       ""},
      {"json: the key alone", with(go, "config.json", json), "config.json", "server.port", "8081",
       "{\"server\": {\"port\": 8081}}", "answer changes more than server.port in config.json: debug"},
      {"json: the key changed", with(go, "config.json", json), "config.json", "server.port", "8081",
       "{\n  \"server\": {\"host\": \"a\", \"port\": 8081},\n  \"debug\": false\n}", ""},
      {"json: comments where the format has none", with(go, "config.json", json), "config.json", "server.port", "8081",
       "{\n  // the port\n  \"server\": {\"host\": \"a\", \"port\": 8081},\n  \"debug\": false\n}",
       "answer is not valid JSON: config.json takes no comments"},
      {"toml: the key alone", with(go, "config.toml", toml), "config.toml", "server.port", "8081",
       "[server]\nport = 8081\n", "answer changes more than server.port in config.toml: log.level"},
      {"toml: the key changed", with(go, "config.toml", toml), "config.toml", "server.port", "8081",
       "[server]\nhost = \"a\"\nport = 8081\n\n[log]\nlevel = \"info\"\n", ""},
      {".env: the key alone",
       {{".env", env}},
       ".env",
       "PORT",
       "8081",
       "PORT=8081\n",
       "answer changes more than PORT in .env: DATABASE_URL"},
      {".env: the key changed",
       {{".env", env}},
       ".env",
       "PORT",
       "8081",
       "# local settings\nPORT=8081\nDATABASE_URL=postgres://x\n",
       ""},
      {"ini: the key alone", with(py, "app.ini", ini), "app.ini", "port", "8081", "[server]\nport = 8081\n",
       "answer changes more than port in app.ini: server.host"},
      {"ini: the key changed", with(py, "app.ini", ini), "app.ini", "port", "8081",
       "[server]\nhost = a\nport = 8081\n\n[log]\nlevel = info\n", ""},
  };
}

// Each case starts from an empty project holding only its own files. The run either writes the
// answer exactly or fails and leaves the tree as it was.
TEST_F(WholeAnswers, AConfigurationAnswerChangesOnlyTheAskedKey) {
  for (const ConfigCase& c : configCases()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(box.project());
    fs::create_directories(box.project());
    for (const auto& [rel, text] : c.files) put(rel, text);
    // Taken after the files are written, so a refused run must match this tree to the byte.
    const auto before = snapshot();
    // An empty tag gives a bare fence, so the format has to come from the configured file.
    server.Enqueue("/chat/completions", ChatText(fenced("", c.answer)));
    RunResult r = run({"cfg", "update", "--apply", c.key, c.value});
    // Both streams are searched, so the check does not depend on where a message is printed.
    const std::string said = r.out + r.err;
    if (c.refusal.empty()) {
      ASSERT_EQ(r.status, 0) << said;
      EXPECT_TRUE(Contains(r.out, "✅ Applied 1 change(s)")) << said;
      // Answers without a final newline are written with one. For example, the accepted JSON
      // answer ends in "}" and the file must end in "}\n".
      std::string want = c.answer;
      if (!want.ends_with('\n')) want += '\n';
      EXPECT_EQ(get(c.file), want);
      continue;
    }
    // A refusal must fail the run and name the file before its reason. The combined tree check
    // also catches any write to another file.
    EXPECT_NE(r.status, 0) << said;
    EXPECT_TRUE(Contains(said, c.file + ": " + c.refusal)) << said;
    EXPECT_FALSE(Contains(said, "✅ Applied")) << said;
    EXPECT_EQ(snapshot(), before) << said;
  }
}

// --- empty and commented files ----------------------------------------------

TEST_F(WholeAnswers, TheWriteToolKeepsContentAndCommentsWhereTheyBelong) {
  // The model calls write_file and then finishes. A refused write is not a failed run: the refusal
  // reaches only the model, as the result of its tool call.
  struct Case {
    std::string name, path, before, content;
    std::string refusal;  // what the model hears back; empty: written
  };
  // 28 bytes: "# Project\n" is 10, the blank line is 1 and "How to build it.\n" is 17, which gives
  // the count in the first refusal.
  const std::string readme = "# Project\n\nHow to build it.\n";
  const std::string pkg = "{\n  \"name\": \"app\",\n  \"version\": \"1.0.0\"\n}\n";
  for (const Case& c : {
           // The blanks case matches only the start of the message. An empty new file is accepted
           // because nothing is lost, and comments are accepted in tsconfig.json,
           // .vscode/settings.json and a file that already had them, but not in package.json.
           Case{"an empty README", "README.md", readme, "", "refusing to write an empty README.md over its 28 bytes"},
           Case{"a README of blanks", "README.md", readme, "\n\n", "refusing to write an empty README.md over its"},
           Case{"an empty new file", "empty.txt", "", "", ""},
           Case{"package.json with comments", "package.json", pkg,
                "{\n  // the app\n  \"name\": \"app\",\n  \"version\": \"1.0.1\"\n}\n",
                "answer is not valid JSON: package.json takes no comments"},
           Case{"package.json without", "package.json", pkg, "{\n  \"name\": \"app\",\n  \"version\": \"1.0.1\"\n}\n",
                ""},
           Case{"tsconfig.json with comments", "tsconfig.json", "{}\n",
                "{\n  /* strict checks */\n  \"compilerOptions\": {\"strict\": true} // on\n}\n", ""},
           Case{".vscode settings with comments", ".vscode/settings.json", "",
                "{\n  // format on save\n  \"editor.formatOnSave\": true\n}\n", ""},
           Case{"a file whose comments are there already", "config/app.json", "{\n  // keep\n  \"a\": 1\n}\n",
                "{\n  // keep\n  \"a\": 2\n}\n", ""},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(box.project());
    fs::create_directories(box.project());
    // An empty before means the file does not exist before the run, so the empty-file and .vscode
    // cases create new files.
    if (!c.before.empty()) put(c.path, c.before);
    const auto before = snapshot();
    // The first reply asks for one write_file call with id w1, and the second ends the exchange
    // with plain text.
    server.Enqueue("/chat/completions",
                   ChatToolCalls({{"w1", "write_file", {{"path", c.path}, {"content", c.content}}}}));
    server.Enqueue("/chat/completions", ChatText("done"));
    // The server lives across loop iterations, so the count already recorded is kept to find this
    // case's requests.
    const size_t seen = server.RequestsTo("/chat/completions").size();
    RunResult r = run({"run", "update", "the", "file"});
    // The run succeeds whether or not the write is refused.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto sent = server.RequestsTo("/chat/completions");
    // Exactly two new requests: the one answered with the tool call and the one carrying its
    // result.
    ASSERT_EQ(sent.size(), seen + 2);
    // The last message of the final request is the tool's result, which is what the model heard.
    const std::string heard = sent.back().BodyJSON()["messages"].back()["content"];
    if (c.refusal.empty()) {
      EXPECT_TRUE(Contains(heard, "File written successfully: " + c.path)) << heard;
      EXPECT_EQ(get(c.path), c.content);
      continue;
    }
    EXPECT_TRUE(Contains(heard, c.refusal)) << heard;
    EXPECT_EQ(snapshot(), before);
  }
}

// --- README answers ----------------------------------------------------------

class Readme : public WholeAnswers {
 protected:
  // The base SetUp runs first so the model configuration exists before the repository is made.
  void SetUp() override {
    WholeAnswers::SetUp();
    repo.Write("README.md", std::string(kReadme));
    repo.Write("cmd/tarnvik/root.go", "package main\n");
    repo.CommitAll("chore: start");
    // n.txt gets new content each time, so each of the five commits has a change. The last one is
    // "feat: add export", and the rest are "feat(cli): step 0" to "step 3".
    for (int i = 0; i < 5; ++i) {
      repo.Write("n.txt", std::to_string(i));
      repo.CommitAll(i == 4 ? "feat: add export" : "feat(cli): step " + std::to_string(i));
    }
    // An edit the user has not committed yet.
    put("README.md", std::string(kReadme) + "\nLocal note.\n");
  }
  // The headings are Cobra, Overview (underlined with =), Installation and Usage. The "#" line
  // inside the sh fence is not one, which is why the title-alone refusal lists exactly Overview,
  // Installation and Usage.
  static constexpr std::string_view kReadme =
      "# Cobra\n\n![badge](https://x/b.svg)\n\nA library for CLIs.\n\nOverview\n========\n\nText.\n\n"
      "## Installation\n\n```sh\n# not a heading: a shell comment\ngo get x\n```\n\n## Usage\n\nRun it.\n";
  // Built from box.project(), which relies on the base class members being constructed before this
  // one.
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
};

TEST_F(Readme, AnAnswerKeepsEveryHeading) {
  struct Case {
    std::string name, answer, refusal;
  };
  // Overview changes from the underline style to "## Overview", the fence loses its comment line,
  // and "### Export" is added. This is accepted, so a heading counts as kept whatever its style.
  const std::string kept =
      "# Cobra\n\n![badge](https://x/b.svg)\n\nA library for CLIs, now with export.\n\n## Overview\n\nText.\n\n"
      "## Installation\n\n```sh\ngo get x\n```\n\n## Usage\n\nRun it.\n\n### Export\n\n`cobra export`\n";
  // The refused cases come first and the accepted one last. Each refusal is compared with a tree
  // that still holds the uncommitted local note.
  for (const Case& c : {
           Case{"ok", "ok", "answer is not Markdown: README.md would have no heading"},
           Case{"junk", "{\"status\": \"done\"}", "answer is not Markdown: README.md would have no heading"},
           Case{"a heading dropped", "# Cobra\n\n## Overview\n\n## Usage\n\nRun it.\n",
                "answer drops headings of README.md: Installation"},
           Case{"the title alone", "```markdown\n# Cobra\n\nAll new.\n```",
                "answer drops headings of README.md: Overview, Installation, Usage"},
           Case{"headings kept, one added", "```markdown\n" + kept + "```", ""},
       }) {
    SCOPED_TRACE(c.name);
    // Taken in each iteration, so a case is compared only with the state the previous case left.
    const auto before = snapshot();
    server.Enqueue("/chat/completions", ChatText(c.answer));
    // The repository's environment is merged with the keys run always sets.
    RunResult r = run({"docs", "update", "--apply"}, repo.Env());
    const std::string said = r.out + r.err;
    if (c.refusal.empty()) {
      ASSERT_EQ(r.status, 0) << said;
      EXPECT_TRUE(Contains(r.out, "✅ README updated successfully")) << said;
      // The markdown fence is removed, and the file equals kept exactly, replacing the local note.
      EXPECT_EQ(get("README.md"), kept);
      continue;
    }
    // A refusal must exit with 1 and carry the full error chain, ending with the reason from the
    // case.
    EXPECT_EQ(r.status, 1) << said;
    EXPECT_TRUE(Contains(r.err, "Error: failed to update README: failed to generate update: " + c.refusal)) << said;
    EXPECT_FALSE(Contains(said, "README updated successfully")) << said;
    EXPECT_EQ(snapshot(), before) << said;
  }
}

// --- SQL answers -------------------------------------------------------------

class SQL : public WholeAnswers {
 protected:
  // member.go is committed without Role and then edited in the working tree to add it, so the
  // change is left uncommitted.
  void SetUp() override {
    WholeAnswers::SetUp();
    repo.Write("server/models/member.go", "package models\n\ntype Member struct {\n\tID int\n}\n");
    repo.CommitAll("add models");
    put("server/models/member.go", "package models\n\ntype Member struct {\n\tID   int\n\tRole string\n}\n");
  }
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
};

TEST_F(SQL, AMigrationIsSQL) {
  struct Case {
    std::string name, answer, refusal, written;
  };
  // An up and a down migration, each headed by a SQL comment, with no final newline.
  const std::string sql =
      "-- Up migration (apply changes)\nALTER TABLE members ADD COLUMN role TEXT;\n\n"
      "-- Down migration (rollback changes)\nALTER TABLE members DROP COLUMN role;";
  for (const Case& c : {
           Case{"ok", "ok", "answer is not SQL: line 1 begins with \"ok\"", ""},
           Case{"junk", "!!!", "answer is not SQL: line 1 begins with \"!\"", ""},
           Case{"comments only", "-- Up migration (apply changes)\n-- nothing to do", "answer holds no SQL statement",
                ""},
           Case{"prose before the SQL", "Here is the migration:\n\nALTER TABLE members ADD COLUMN role TEXT;",
                "answer is not SQL: line 1 begins with \"Here\"", ""},
           Case{"a function body with its own semicolons",
                "CREATE FUNCTION f() RETURNS trigger AS $$\nBEGIN\n  RETURN NEW;\nEND;\n$$ LANGUAGE plpgsql;", "",
                "CREATE FUNCTION f() RETURNS trigger AS $$\nBEGIN\n  RETURN NEW;\nEND;\n$$ LANGUAGE plpgsql;\n"},
           Case{"fenced, with prose around",
                "Here is the migration:\n\n```sql\n" + sql + "\n```\n\nApply it with care.", "", sql + "\n"},
       }) {
    SCOPED_TRACE(c.name);
    // Cleared before each case, so the directory lists only this run's file.
    fs::remove_all(at("migrations"));
    const auto before = snapshot();
    server.Enqueue("/chat/completions", ChatText(c.answer));
    RunResult r = run({"gen", "migration", "add_member_role"}, repo.Env());
    const std::string said = r.out + r.err;
    if (c.refusal.empty()) {
      ASSERT_EQ(r.status, 0) << said;
      EXPECT_TRUE(Contains(r.out, "✅ Generated migration: ")) << said;
      // Exactly one file. Only the end of its name is fixed, so the part before _add_member_role
      // is not checked.
      const std::vector<std::string> made = Sandbox::Tree(at("migrations"));
      ASSERT_EQ(made.size(), 1u);
      EXPECT_TRUE(made[0].ends_with("_add_member_role.sql")) << made[0];
      EXPECT_EQ(get("migrations/" + made[0]), c.written);
      continue;
    }
    // A refusal exits with 1, and the tree check shows that migrations/ was not created for it.
    EXPECT_EQ(r.status, 1) << said;
    EXPECT_TRUE(Contains(r.err, "Error: failed to generate migration: failed to write migration: " + c.refusal))
        << said;
    EXPECT_FALSE(Contains(said, "✅ Generated migration")) << said;
    EXPECT_EQ(snapshot(), before) << said;
  }
}

// --- files of one answer ------------------------------------------------------

nlohmann::json step(int phase, const std::string& what) {
  // Builds one plan step from a phase and a clause. For example, step(1, "ADD COLUMN email TEXT")
  // gives sql "ALTER TABLE users ADD COLUMN email TEXT;" and rollback "-- undo ADD COLUMN email
  // TEXT".
  return {{"phase", phase},
          {"description", what},
          {"sql", "ALTER TABLE users " + what + ";"},
          {"rollback", "-- undo " + what},
          {"safety_check", "SELECT 1;"}};
}

// Two steps sharing a phase number are refused before anything is written. Distinct phases produce
// a fixed set of entries under migrations.
TEST_F(WholeAnswers, EvolutionPhasesWriteFilesOfTheirOwn) {
  struct Case {
    std::string name;
    std::vector<nlohmann::json> steps;
    std::string refusal;
  };
  for (const Case& c : {
           Case{"phase 1 twice",
                {step(1, "ADD COLUMN email TEXT"), step(1, "ADD CONSTRAINT email_unique UNIQUE (email)")},
                "phase 1 appears twice: its files would overwrite each other"},
           Case{"phases 1 and 2", {step(1, "ADD COLUMN email TEXT"), step(2, "ADD CONSTRAINT u UNIQUE (email)")}, ""},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at("migrations"));
    const nlohmann::json plan = {{"name", "add_email"}, {"steps", c.steps}};
    // The plan is sent as indented JSON inside a json fence.
    server.Enqueue("/chat/completions", ChatText("```json\n" + plan.dump(2) + "\n```"));
    RunResult r = run({"evolve", "generate", "add email column to users table"});
    const std::string said = r.out + r.err;
    if (c.refusal.empty()) {
      ASSERT_EQ(r.status, 0) << said;
      EXPECT_TRUE(Contains(r.out, "✅ Generated 2-phase migration: add_email")) << said;
      // Counts every entry Tree lists for migrations/ after two phases.
      EXPECT_EQ(Sandbox::Tree(at("migrations")).size(), 5u);
      continue;
    }
    EXPECT_EQ(r.status, 1) << said;
    EXPECT_TRUE(Contains(r.err, "Error: failed to generate evolution: failed to parse evolution: " + c.refusal))
        << said;
    EXPECT_FALSE(Contains(r.out, "✅ Generated")) << said;
    // A refused plan leaves not even the directory behind.
    EXPECT_FALSE(fs::exists(at("migrations")));
  }
}

// --- the feature flow ---------------------------------------------------------

TEST_F(WholeAnswers, AFeatureAddsTheFilesItAskedFor) {
  const std::string mix =
      "defmodule Plug.MixProject do\n  def project do\n    [app: :plug, deps: deps()]\n  end\nend\n";
  // A large existing module, so the comparison after the run shows that it was not replaced.
  const std::string conn = "defmodule Plug.Conn do\n" + std::string(2000, '#') + "\nend\n";
  // The answer holds two fences, tagged tests and impl. Each begins with a "# path:" line naming
  // its target, and that line is not part of the written content.
  auto answer = [](const std::string& tests, const std::string& impl) {
    return "```tests\n# path: " + tests + "\ndefmodule Plug.XTest do\nend\n```\n```impl\n# path: " + impl +
           "\ndefmodule Plug.X do\nend\n```\n";
  };
  struct Case {
    std::string name, tests, impl, refused;
  };
  // An existing file, a file under deps/ and mix.exs are each refused. Only new files beneath lib/
  // and test/ are accepted.
  for (const Case& c : {
           Case{"an existing module", "test/plug/x_test.exs", "lib/plug/conn.ex",
                "not writing lib/plug/conn.ex: the file exists, and a feature only adds files"},
           Case{"a dependency", "test/plug/x_test.exs", "deps/plug_crypto/lib/plug_crypto.ex",
                "not writing deps/plug_crypto/lib/plug_crypto.ex: a feature adds files beneath lib/ and test/ only"},
           Case{"the project file", "mix.exs", "lib/plug/x.ex",
                "not writing mix.exs: a feature adds files beneath lib/ and test/ only"},
           Case{"two new files", "test/plug/x_test.exs", "lib/plug/x.ex", ""},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(box.project());
    fs::create_directories(box.project());
    // The three project files are rewritten in each case, after the project is cleared.
    put("mix.exs", mix);
    put("lib/plug/conn.ex", conn);
    put("deps/plug_crypto/lib/plug_crypto.ex", "defmodule Plug.Crypto do\nend\n");
    server.Enqueue("/chat/completions", ChatText(answer(c.tests, c.impl)));
    RunResult r = run({"feature", "x"}, {}, "add an x\n");
    const std::string said = r.out + r.err;
    // These hold for every case, the accepted one included.
    EXPECT_EQ(get("mix.exs"), mix);
    EXPECT_EQ(get("lib/plug/conn.ex"), conn);
    EXPECT_EQ(get("deps/plug_crypto/lib/plug_crypto.ex"), "defmodule Plug.Crypto do\nend\n");
    if (c.refused.empty()) {
      ASSERT_EQ(r.status, 0) << said;
      EXPECT_EQ(get("test/plug/x_test.exs"), "defmodule Plug.XTest do\nend\n");
      EXPECT_EQ(get("lib/plug/x.ex"), "defmodule Plug.X do\nend\n");
      continue;
    }
    // One refused file makes the run exit with 1. The reason is printed after "Tarnvik: ", and the
    // count of unwritten files is reported.
    EXPECT_EQ(r.status, 1) << said;
    EXPECT_TRUE(Contains(r.err, "Tarnvik: " + c.refused)) << said;
    EXPECT_TRUE(Contains(r.err, "Error: 1 file(s) of the answer not written")) << said;
  }
}

// --- plan mode ------------------------------------------------------------------

TEST_F(WholeAnswers, APlanChangesNothing) {
  put("go.mod", "module chi\n\ngo 1.21\n");
  put("mux.go", "package chi\n");
  const auto before = snapshot();
  // Three replies are queued in order: a plain answer, a turn of three tool calls, and the plan
  // text.
  server.Enqueue("/chat/completions", ChatText("A Go router."));
  // A command, a write and a patch, none of which is in the tool list the plan's second request
  // offers.
  server.Enqueue("/chat/completions",
                 ChatToolCalls({{"c1", "run_command", {{"command", "touch RAN_DURING_PLAN"}}},
                                {"c2", "write_file", {{"path", "timeout.go"}, {"content", "package chi\n"}}},
                                {"c3", "apply_patch", {{"path", "mux.go"}, {"search", "chi"}, {"replace", "x"}}}}));
  server.Enqueue("/chat/completions", ChatText("# Plan: route timeout\n\n## Overview\n\nAdd an option.\n"));
  RunResult r = run({"plan", "add a route timeout option"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The saved-plan notice is printed to stderr.
  EXPECT_TRUE(Contains(r.err, "✓ Plan saved to: ")) << r.err;
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(at("RAN_DURING_PLAN")));

  const auto sent = server.RequestsTo("/chat/completions");
  // Exactly three requests. The tool calls were answered once, and the exchange ended with the
  // plan.
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> offered;
  // sent[1] is the request the tool calls answered, so its tool list is the one offered. sent[2]
  // carries the results of those calls.
  const nlohmann::json editor = sent[1].BodyJSON(), after = sent[2].BodyJSON();
  for (const auto& tool : editor["tools"]) offered.push_back(tool["function"]["name"]);
  // Only the four reading tools are offered, in this order.
  EXPECT_EQ(offered, (std::vector<std::string>{"read_file", "list_files", "search_code", "project_map"}));
  // The model hears that the writes and the command were not run.
  std::string heard;
  // The results of all the tool calls are joined, so each refusal can be found regardless of its
  // order.
  for (const auto& m : after["messages"])
    if (m["role"] == "tool") heard += m["content"].get<std::string>() + "\n";
  EXPECT_TRUE(Contains(heard, "Error: run_command is not available: this mode only reads the project")) << heard;
  EXPECT_TRUE(Contains(heard, "Error: write_file is not available")) << heard;
  EXPECT_TRUE(Contains(heard, "Error: apply_patch is not available")) << heard;
}

}  // namespace
}  // namespace tarnvik::e2e::whole

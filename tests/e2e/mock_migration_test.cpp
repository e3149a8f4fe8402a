// `gen mock`, `gen migration` and `evolve generate` end to end: the built
// binary in real git repositories, its model played by the fake server.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/format.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using fakemodel::ChatText;

// The fixture gives each test a sandbox, a fake model server and a git repository in the project
// directory. repo is declared after box because its directory comes from box.project().
class Generators : public ::testing::Test {
 protected:
  // default_model, the query model and the editor model all differ, so a request's model field
  // shows which one the command chose.
  void SetUp() override {
    fs::create_directories(box.home() + "/.tarnvik");
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() +
                           "\n        default_model: default-model\n        agent_models:\n"
                           "            query: query-model\n            editor: editor-model\n");
  }

  // With no dir, the binary runs directly. Otherwise sh is passed dir as $0 and the binary plus
  // args as "$@", so it changes directory and then execs the command there.
  RunResult run(const std::vector<std::string>& args, const std::string& dir = "") {
    auto env = repo.Env();
    env["FAKE_API_KEY"] = "k";
    if (dir.empty()) return box.Run(args, env);
    std::vector<std::string> shell = {"-c", "cd \"$0\" && exec \"$@\"", dir, Binary()};
    shell.insert(shell.end(), args.begin(), args.end());
    return box.RunProgram("/bin/sh", shell, env);
  }

  // The second message of the i-th chat request is the prompt the tests inspect; at() throws if
  // fewer requests were made.
  std::string prompt(size_t i = 0) const {
    return server.RequestsTo("/chat/completions").at(i).BodyJSON()["messages"][1]["content"];
  }
  std::string modelOf(size_t i = 0) const { return server.RequestsTo("/chat/completions").at(i).BodyJSON()["model"]; }

  std::string p() const { return box.project(); }

  Sandbox box;
  fakemodel::FakeModelServer server;
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
};

// --- gen mock ----------------------------------------------------------------

constexpr std::string_view kStore =
    "package store\n\nimport \"context\"\n\ntype User struct{ Name string }\n\n"
    "// Store keeps users.\ntype Store interface {\n"
    "\tGet(ctx context.Context, id string) (User, error)\n\tClose() error\n\tReset()\n}\n";

// The answer wraps a fenced go block in prose. Only the block's body is written, with a trailing
// newline. The prompt lists the interface's methods indented by two spaces, and mocks use the
// query model.
TEST_F(Generators, MockOfAStore) {
  Sandbox::WriteFile(p() + "/storage.go", std::string(kStore));
  server.Enqueue("/chat/completions",
                 ChatText("Here is the mock:\n```go\npackage store\n\ntype MockStore struct{}\n```\n"));
  RunResult r = run({"gen", "mock", "storage.go"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "🎭 Generating mocks for: storage.go\n✅ Generated " + p() + "/storage_mock.go (valid)\n");
  EXPECT_EQ(Sandbox::ReadFile(p() + "/storage_mock.go"), "package store\n\ntype MockStore struct{}\n");
  EXPECT_NE(
      prompt().find("Generate a Go mock implementation for these interfaces.\n\nInterface: Store\n"
                    "  Get(ctx context.Context, id string) (User, error)\n  Close() error\n  Reset()\n\nRules:\n"),
      std::string::npos)
      << prompt();
  EXPECT_NE(prompt().find("- Package name: store\n"), std::string::npos);
  EXPECT_EQ(modelOf(), "query-model");

  // The group's --model before or after the subcommand; the mock is replaced.
  server.Enqueue("/chat/completions", ChatText("package store // two"));
  server.Enqueue("/chat/completions", ChatText("package store // three"));
  // An absolute path to the source file works as well as a relative one.
  ASSERT_EQ(run({"gen", "--model", "m-before", "mock", p() + "/storage.go"}).status, 0);
  ASSERT_EQ(run({"gen", "mock", "storage.go", "--model", "m-after"}).status, 0);
  EXPECT_EQ(modelOf(1), "m-before");
  EXPECT_EQ(modelOf(2), "m-after");
  EXPECT_EQ(Sandbox::ReadFile(p() + "/storage_mock.go"), "package store // three\n");
}

// A file with no interface, and a file that does not exist, both fail before any request is made.
TEST_F(Generators, MockRefusals) {
  Sandbox::WriteFile(p() + "/types.go", "package store\n\ntype S struct{ A int }\n\nfunc F() {}\n");
  RunResult r = run({"gen", "mock", "types.go"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: failed to generate mock: no interfaces found in types.go\n")) << r.err;
  r = run({"gen", "mock", "missing.go"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: failed to generate mock: failed to parse interfaces: ")) << r.err;
  EXPECT_TRUE(server.Requests().empty());

  // A source file without the .go extension gets a mock named storage_mock, also without an
  // extension.
  Sandbox::WriteFile(p() + "/storage", std::string(kStore));
  server.Enqueue("/chat/completions", fakemodel::APIError("down", "", 500));
  r = run({"gen", "mock", "storage"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: failed to generate mock: failed to generate mock code: ")) << r.err;
  // A failed request leaves no mock file behind.
  EXPECT_FALSE(fs::exists(p() + "/storage_mock"));
  server.Enqueue("/chat/completions", ChatText("package store"));
  r = run({"gen", "mock", "storage"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sandbox::ReadFile(p() + "/storage_mock"), "package store\n");
}

// --- gen migration -------------------------------------------------------------

constexpr std::string_view kUser =
    "package models\n\ntype User struct {\n\tID    int    `gorm:\"primaryKey\"`\n\tName  string\n"
    "\tBoss  *User\n\tTags  map[string]int\n\tNote  string `yaml:\"note\"`\n\tsecret string `db:\"secret\"`\n"
    "\tlocal string\n}\n\ntype hidden struct{ x int }\n";

// The model file is committed in SetUp, so each edit is compared with the committed version.
class Migration : public Generators {
 protected:
  void SetUp() override {
    Generators::SetUp();
    repo.Write("internal/models/user.go", std::string(kUser));
    repo.CommitAll("add models");
  }
  // Only the first occurrence of from is replaced, and the test stops if from is missing.
  void edit(std::string_view from, std::string_view to) {
    std::string text = repo.Read("internal/models/user.go");
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    repo.Write("internal/models/user.go", text);
  }
};

// Adding Email gives one "+" change line. The file name is a 14-character prefix followed by the
// name with spaces turned to underscores; "add user email" becomes "_add_user_email.sql". The sql
// fence is stripped before writing.
TEST_F(Migration, AddedFieldToSQLFile) {
  edit("\tlocal string\n", "\tlocal string\n\tEmail string\n");
  server.Enqueue("/chat/completions", ChatText("```sql\n-- Up migration (apply changes)\nALTER TABLE users;\n```"));
  RunResult r = run({"gen", "migration", "add user email"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> made;
  // Only one file may appear in migrations/.
  for (const auto& e : fs::directory_iterator(p() + "/migrations")) made.push_back(e.path().filename());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].size(), 14 + std::string("_add_user_email.sql").size()) << made[0];
  EXPECT_TRUE(made[0].ends_with("_add_user_email.sql"));
  const std::string file = p() + "/migrations/" + made[0];
  EXPECT_EQ(r.out,
            "💾 Analyzing model changes for: add user email\n\n🔍 Detected 1 change(s):\n"
            "  + User.Email (string)\n\n✅ Generated migration: " +
                file + "\n");
  EXPECT_EQ(Sandbox::ReadFile(file), "-- Up migration (apply changes)\nALTER TABLE users;\n");
  EXPECT_NE(prompt().find("Migration name: add user email\n"), std::string::npos);
  EXPECT_NE(prompt().find("Changes:\n- Added field User.Email (string)\n"), std::string::npos) << prompt();
  EXPECT_EQ(modelOf(), "query-model");
}

// The name is one file name in migrations/: a separator or a control
// character in it is refused before the model is asked, and the path
// printed is the file written.
TEST_F(Migration, ANameIsOneFileNameAndThePrintedPathIsTheFileWritten) {
  edit("\tlocal string\n", "\tlocal string\n\tEmail string\n");
  // A control character is dropped from the file name (the terminal tests
  // show it), a separator refuses the name.
  for (const std::string name : {"../../ext/evil", "a/b", "a\\b", "/abs"}) {
    SCOPED_TRACE(name);
    RunResult r = run({"gen", "migration", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::HasSubstr(
                           "Error: failed to generate migration: invalid migration name: it holds a path separator"))
        << r.err;
    EXPECT_TRUE(server.RequestsTo("/chat/completions").empty());
    EXPECT_FALSE(fs::exists(p() + "/migrations"));
    EXPECT_FALSE(fs::exists(p() + "/ext"));
    EXPECT_FALSE(fs::exists(fs::path(p()).parent_path() / "ext"));
  }

  server.Enqueue("/chat/completions", ChatText("SELECT 1;"));
  // A plain name passes, and the path printed matches the file on disk.
  RunResult r = run({"gen", "migration", "add email"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(p() + "/migrations")) made.push_back(e.path().filename());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(r.out.ends_with("✅ Generated migration: " + p() + "/migrations/" + made[0] + "\n")) << r.out;
  EXPECT_EQ(Sandbox::ReadFile(p() + "/migrations/" + made[0]), "SELECT 1;\n");
}

// Each case applies an edit to the committed model file and gives the exact change lines expected,
// or none. A pointer-to-value change is reported, a map type change is not, a field with a yaml
// tag is not, an unexported field counts only with a db tag, and a new model file counts once
// staged but not while untracked.
TEST_F(Migration, WhichEditsAreChanges) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> lines;  // printed change lines; none: no change
    // When set, the run happens in this subdirectory of the project.
    std::string dir = "";
  };
  const std::vector<Case> cases = {
      {"pointer to value", [&] { edit("*User", "User"); }, {"  ~ User.Boss: *User -> User"}},
      {"map to map", [&] { edit("map[string]int", "map[int]string"); }, {}},
      {"yaml tag only",
       [&] {
         edit("`yaml:\"note\"`", "`yaml:\"n\"` ");
         edit("Note  string", "Note  int");
       },
       {}},
      {"unexported db tag", [&] { edit("secret string", "secret int"); }, {"  ~ User.secret: string -> int"}},
      {"unexported plain", [&] { edit("local string", "local int"); }, {}},
      {"removed field and model",
       [&] {
         edit("\tName  string\n", "");
         repo.Write("internal/models/user.go", repo.Read("internal/models/user.go") + "\ntype Extra struct{ A int }\n");
       },
       {"  + Model: Extra", "  - User.Name"}},
      {"staged new file",
       [&] {
         repo.Write("internal/models/order.go",
                    "package models\n\ntype Order struct{ ID int }\ntype Line struct{ N int }\n");
         repo.Git({"add", "internal/models/order.go"});
       },
       {"  + Model: Line", "  + Model: Order"}},
      {"untracked file",
       [&] { repo.Write("internal/models/order.go", "package models\n\ntype Order struct{ ID int }\n"); },
       {}},
      {"syntax error in the working copy", [&] { edit("type hidden", "type hidden {"); }, {}},
      {"from a subdirectory", [&] { edit("*User", "[]User"); }, {"  ~ User.Boss: *User -> []User"}, "internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A hard reset plus `git clean -qfdx` returns the work tree to the committed models before
    // each case, removing files and migrations directories left by the case before.
    repo.Git({"reset", "-q", "--hard"});
    repo.Git({"clean", "-qfdx"});
    c.change();
    server.Enqueue("/chat/completions", ChatText("SELECT 1;"));
    // Every case queues a reply, since it is consumed only when a change is found.
    RunResult r = run({"gen", "migration", "m"}, c.dir.empty() ? "" : p() + "/" + c.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.lines.empty()) {
      EXPECT_EQ(r.out, "💾 Analyzing model changes for: m\nℹ️  No model changes detected\n");
      continue;
    }
    // Change lines are printed in the case's order; the removed-field case lists "+ Model: Extra"
    // before "- User.Name".
    std::string want = Sprintf("\n🔍 Detected %d change(s):\n", c.lines.size());
    for (const std::string& line : c.lines) want += line + "\n";
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    // Run from internal, migrations/ is created under internal, not at the top of the repository.
    const std::string dir = p() + "/" + (c.dir.empty() ? "" : c.dir + "/") + "migrations";
    EXPECT_TRUE(fs::exists(dir)) << dir;
  }
}

TEST_F(Migration, FailuresWriteNothing) {
  // With no edits there are no changes, so the run succeeds without asking the model.
  RunResult r = run({"gen", "migration", "m"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "💾 Analyzing model changes for: m\nℹ️  No model changes detected\n");

  edit("*User", "User");
  // A change is found, but the request fails, so nothing is written.
  server.Enqueue("/chat/completions", fakemodel::APIError("down", "", 500));
  r = run({"gen", "migration", "m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: failed to generate migration: failed to generate migration: ")) << r.err;
  EXPECT_FALSE(fs::exists(p() + "/migrations"));

  // A second sandbox with the same setup but no repository. The ceiling stops git's upward search,
  // so change detection fails.
  Sandbox outside;
  fs::create_directories(outside.home() + "/.tarnvik");
  fs::copy_file(box.home() + "/.tarnvik/setup.yaml", outside.home() + "/.tarnvik/setup.yaml");
  r = outside.Run({"gen", "migration", "m"},
                  {{"GIT_CEILING_DIRECTORIES", fs::path(outside.project()).parent_path().string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: failed to generate migration: failed to detect changes: exit status")) << r.err;
}

// --- evolve generate -----------------------------------------------------------

std::string plan(const std::vector<nlohmann::json>& steps, const std::string& name = "add_email_to_users") {
  // The key "extra" is unknown to the plan; runs that use it still succeed. dump(2) pretty-prints
  // the JSON over many lines.
  nlohmann::json j = {{"name", name}, {"extra", true}};
  j["steps"] = steps;
  return j.dump(2);
}

// Each field is the given word plus a suffix, so every piece can be traced into the files written.
// step(1, "one") gives "one sql" and "one back".
nlohmann::json step(int phase, const std::string& what) {
  return {{"phase", phase},
          {"description", what + " desc"},
          {"sql", what + " sql"},
          {"rollback", what + " back"},
          {"safety_check", what + " check"}};
}

// An absent directory yields an empty list; the names are sorted, so their order is fixed.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A one-step plan yields a README and one up and one down file per phase, all sharing one prefix.
// In sorted order the README comes first, then phase1_down, then phase1_up. Evolve uses the editor
// model.
TEST_F(Generators, EvolvePlanSavedAsPhaseFilesAndGuide) {
  server.Enqueue("/chat/completions", ChatText("```json\n" + plan({step(1, "one")}) + "\n```"));
  RunResult r = run({"evolve", "generate", "add email column to users table", "--dir", "db/migrations"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "🔄 Generating zero-downtime migration strategy...\n"
            "📝 Description: add email column to users table\n\n"
            "✅ Generated 1-phase migration: add_email_to_users\n\nPhase 1: one desc\n\n"
            "💾 Saving migration files...\n\n✅ Migration saved to db/migrations/\n"
            "📖 Review the README.md for deployment instructions\n");
  const auto files = listDir(p() + "/db/migrations");
  ASSERT_EQ(files.size(), 3u);
  // The prefix is taken from files[1] up to "_phase": 14 characters followed by the plan name.
  const std::string prefix = files[1].substr(0, files[1].find("_phase"));
  EXPECT_EQ(prefix.size(), 14 + std::string("_add_email_to_users").size());
  EXPECT_EQ(files,
            (std::vector<std::string>{prefix + "_README.md", prefix + "_phase1_down.sql", prefix + "_phase1_up.sql"}));
  const std::string dir = p() + "/db/migrations/";
  EXPECT_EQ(Sandbox::ReadFile(dir + prefix + "_phase1_up.sql"),
            "-- Phase 1: one desc\n-- Safety check: one check\n\none sql\n");
  EXPECT_EQ(Sandbox::ReadFile(dir + prefix + "_phase1_down.sql"), "-- Rollback Phase 1: one desc\n\none back\n");
  EXPECT_EQ(Sandbox::ReadFile(dir + prefix + "_README.md"),
            "# add_email_to_users\n\n## Zero-Downtime Migration Strategy\n\n"
            "This migration is split into multiple phases for safe deployment:\n\n"
            "### Phase 1: one desc\n\n"
            "**Safety Check:**\n```sql\none check\n```\n\n"
            "**Migration:**\n```sql\none sql\n```\n\n"
            "**Rollback:**\n```sql\none back\n```\n\n"
            "## Deployment Steps\n\n"
            "1. Deploy Phase 1 migration\n   - Run safety check\n   - Apply migration\n   - Verify no errors\n"
            "   - Deploy application code (if needed)\n\n");
  EXPECT_EQ(modelOf(), "editor-model");
  EXPECT_NE(
      prompt().find("Generate a zero-downtime database migration strategy for: add email column to users table\n"),
      std::string::npos);
}

TEST_F(Generators, EvolvePhaseNumbersAsGiven) {
  // This reply has no fence at all and is still parsed.
  server.Enqueue("/chat/completions", ChatText(plan({step(5, "five")})));
  ASSERT_EQ(run({"evolve", "generate", "x"}).status, 0);
  auto files = listDir(p() + "/migrations");
  ASSERT_EQ(files.size(), 3u);
  // The phase number from the plan names the files and the README's step, so step 5 gives phase5
  // files rather than phase1.
  EXPECT_TRUE(files[1].ends_with("_phase5_down.sql") && files[2].ends_with("_phase5_up.sql"));
  EXPECT_NE(Sandbox::ReadFile(p() + "/migrations/" + files[0]).find("5. Deploy Phase 5 migration\n"),
            std::string::npos);

  // Two steps of one number would write the same two files, the second
  // over the first: the plan is refused and nothing is written.
  fs::remove_all(p() + "/migrations");
  // A bare ``` fence is accepted; the refusal below comes from the repeated phase.
  server.Enqueue("/chat/completions", ChatText("```\n" + plan({step(2, "first"), step(2, "second")}) + "\n```"));
  RunResult r = run({"evolve", "generate", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: failed to generate evolution: failed to parse evolution: phase 2 appears "
                        "twice: its files would overwrite each other\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(p() + "/migrations"));
}

TEST_F(Generators, EvolveRefusalsWriteNothing) {
  struct Case {
    std::string name;
    fakemodel::Reply reply;
    std::string error;
  };
  // The opener "```json " with a trailing blank is refused as a parse error. A plan name with a
  // separator passes parsing but is refused when saving. Every case leaves no files behind.
  const std::vector<Case> cases = {
      {"opener with a blank", ChatText("```json \n" + plan({step(1, "a")}) + "\n```"),
       "Error: failed to generate evolution: failed to parse evolution: "},
      {"no steps", ChatText("{\"name\":\"x\",\"steps\":[]}"),
       "Error: failed to generate evolution: failed to parse evolution: no steps generated\n"},
      {"phase as text", ChatText("{\"name\":\"x\",\"steps\":[{\"phase\":\"1\"}]}"),
       "Error: failed to generate evolution: failed to parse evolution: field steps[0].phase: expected integer, got "
       "string\n"},
      {"name with a separator", ChatText(plan({step(1, "a")}, "../x")),
       "Error: failed to save evolution: plan name \"../x\" contains a path separator\n"},
      {"model error", fakemodel::APIError("down", "", 500),
       "Error: failed to generate evolution: LLM request failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue("/chat/completions", c.reply);
    // The queue is shared across cases; each case queues its own reply, and each run takes that
    // one reply.
    RunResult r = run({"evolve", "generate", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_FALSE(fs::exists(p() + "/migrations"));
    // "../x" would place its files beside the project, so that location is checked too.
    EXPECT_FALSE(fs::exists(fs::path(p()).parent_path() / "x_phase1_up.sql"));
  }
}

}  // namespace
}  // namespace tarnvik::e2e

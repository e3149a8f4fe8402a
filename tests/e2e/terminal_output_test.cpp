// Outside text on its way to the terminal, as an attacker would send it: a
// clipboard write, a screen clear, a carriage return, DEL and an eight-bit
// CSI, fed through each path from a model, a service, a repository or a file
// to standard output and error. None of it may arrive as control bytes; the
// renderer's own colours and the program's own line ends still do.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// OSC 52 (set the clipboard), BEL, clear screen, CR, DEL and C1 CSI.
const std::string kEvil = "\x1b]52;c;SGVsbG8=\x07\x1b[2J\rBB\x7f\xc2\x9b";
// The same as the streams show it.
const std::string kShown = "^[]52;c;SGVsbG8=^G^[[2J^MBB^?<U+009B>";

// The first byte of the text a terminal would obey rather than show, as
// "offset N: 0xNN"; empty when there is none. Line feed and tab are text.
std::string firstControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c0 = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f;
    const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    const bool stray = c >= 0x80 && c <= 0x9f && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80);
    if (c0 || c1 || stray) return fmt::format("offset {}: 0x{:02x}", i, c);
  }
  return {};
}

std::string without(std::string text, const std::vector<std::string>& parts) {
  for (const std::string& part : parts)
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
  return text;
}

// One sandbox with a git repository, the fake model server as its backend
// and a directory for stand-in tools first on the search path.
struct World {
  World() {
    fs::create_directories(box.home() + "/.tarnvik");
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() +
                           "\n        default_model: default-model\n        agent_models:\n"
                           "            query: query-model\n            editor: editor-model\n");
    fs::create_directories(bin);
  }

  void answer(const std::string& text) { server.Enqueue("/chat/completions", fakemodel::ChatText(text)); }
  void write(const std::string& rel, std::string_view text) const {
    const fs::path p = fs::path(box.project()) / rel;
    fs::create_directories(p.parent_path());
    Sandbox::WriteFile(p.string(), text);
  }
  // A program first on the search path: prints the file when its first
  // argument is `when`, else does nothing; exits 0.
  void tool(const std::string& name, const std::string& when, std::string_view output) const {
    Sandbox::WriteFile(bin + "/" + name + ".out", output);
    Sandbox::WriteFile(bin + "/" + name, "#!/bin/sh\nif [ \"$1\" = \"" + when + "\" ]; then cat '" + bin + "/" + name +
                                             ".out'; fi\nexit 0\n");
    fs::permissions(bin + "/" + name, fs::perms::owner_all);
  }
  // f changed one way on "other" and another on main; on main.
  std::string diverge(const std::string& f) const {
    repo.Write(f, "base\n");
    repo.CommitAll("base");
    EXPECT_TRUE(repo.Git({"checkout", "-q", "-b", "other"}).ok());
    repo.Write(f, "theirs\n");
    repo.CommitAll("theirs change");
    const std::string theirs = repo.Rev();
    EXPECT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
    repo.Write(f, "ours\n");
    repo.CommitAll("ours change");
    return theirs;
  }
  std::map<std::string, std::string> env() const {
    auto e = repo.Env();
    e["FAKE_API_KEY"] = "k";
    e["TARNVIK_GRAPH"] = "false";
    e["PATH"] = bin + ":" + std::getenv("PATH");
    e["GOCACHE"] = GoCache();
    e["GOPATH"] = box.home() + "/gopath";
    e["GOPROXY"] = "off";
    e["GOFLAGS"] = "-mod=mod";
    e["GOTOOLCHAIN"] = "local";
    return e;
  }

  Sandbox box;
  fakemodel::FakeModelServer server;
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
  std::string bin = box.home() + "/fakebin";
};

// Names under dir (recursively) that hold a control character.
std::vector<std::string> controlNames(const std::string& dir) {
  std::vector<std::string> bad;
  if (!fs::exists(dir)) return bad;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!firstControl(e.path().filename().string()).empty() ||
        e.path().filename().string().find('\n') != std::string::npos)
      bad.push_back(e.path().filename().string());
  return bad;
}

struct Path {
  std::string name;
  std::function<std::vector<std::string>(World&)> prepare;  // returns the arguments
  std::string stdin_text{};
  // Escape sequences of the program's own on this path (its colours).
  std::vector<std::string> own{};
  // A directory of the project whose file names are made from the text.
  std::string madeDir{};
};

const std::string kModels =
    "package models\n\ntype User struct {\n\tID   int `gorm:\"primaryKey\"`\n\tName string\n}\n";

std::vector<Path> paths() {
  return {
      {"gen changelog: the commits and the model's entry",
       [](World& w) {
         w.repo.Write("a.txt", "a");
         w.repo.CommitAll("feat: add " + kEvil);
         w.answer("Polished " + kEvil);
         return std::vector<std::string>{"gen", "changelog"};
       }},
      {"chat: the service's error text",
       [](World& w) {
         w.server.Handle("/chat/completions", [](const fakemodel::RecordedRequest&) {
           return fakemodel::APIError("overloaded " + kEvil, "", 500);
         });
         return std::vector<std::string>{"chat", "hello"};
       }},
      {"stats: model names from usage.json",
       [](World& w) {
         const nlohmann::json usage = {{Today(), {{"groq/m" + kEvil, {{"requests", 2}, {"last_error", kEvil}}}}}};
         Sandbox::WriteFile(w.box.home() + "/.tarnvik/usage.json", usage.dump());
         return std::vector<std::string>{"stats"};
       }},
      {"git squash: the commit subjects",
       [](World& w) {
         const std::string base = w.repo.Rev();
         w.repo.Write("a.txt", "a\n");
         w.repo.CommitAll("add a " + kEvil);
         w.repo.Write("b.txt", "b\n");
         w.repo.CommitAll("add b");
         w.answer("Add a and b " + kEvil);
         return std::vector<std::string>{"git", "squash", base};
       }},
      {"merge resolve: Resolving <path>",
       [](World& w) {
         w.diverge("f" + kEvil + ".txt");
         EXPECT_FALSE(w.repo.Git({"merge", "other"}).ok());
         w.answer("```\nmerged\n```");
         return std::vector<std::string>{"merge", "resolve"};
       }},
      {"git cherry-pick: Resolving <path>",
       [](World& w) {
         const std::string theirs = w.diverge("f" + kEvil + ".txt");
         w.answer("```\nmerged\n```");
         return std::vector<std::string>{"git", "cherry-pick", theirs};
       }},
      {"git rebase: Resolving <path>",
       [](World& w) {
         w.diverge("f" + kEvil + ".txt");
         EXPECT_TRUE(w.repo.Git({"checkout", "-q", "other"}).ok());
         w.answer("merged\n");
         return std::vector<std::string>{"git", "rebase", "main"};
       }},
      {"graph query: file names",
       [](World& w) {
         w.write("go.mod", "module example/app\n\ngo 1.21\n");
         w.write("auth/h" + kEvil + ".go", "package auth\n");
         return std::vector<std::string>{"graph", "query", "auth"};
       }},
      {"implement: step titles and bodies",
       [](World& w) {
         w.write("plan.md", "## Step " + kEvil + "\nbody " + kEvil + "\n");
         return std::vector<std::string>{"implement", "plan.md"};
       },
       "q\n",
       {"\x1b[34m", "\x1b[0m"}},
      {"evolve generate: the plan and the file names",
       [](World& w) {
         const nlohmann::json plan = {{"name", "add" + kEvil},
                                      {"steps",
                                       {{{"phase", 1},
                                         {"description", "one " + kEvil},
                                         {"sql", "ALTER TABLE t;"},
                                         {"rollback", "ALTER TABLE t;"},
                                         {"safety_check", "SELECT 1;"}}}}};
         w.answer(plan.dump());
         return std::vector<std::string>{"evolve", "generate", "x"};
       },
       "",
       {},
       "migrations"},
      {"gen migration: the file name",
       [](World& w) {
         w.repo.Write("internal/models/user.go", kModels);
         w.repo.CommitAll("models");
         w.repo.Write("internal/models/user.go", kModels.substr(0, kModels.size() - 2) + "\n\tEmail string\n}\n");
         w.answer("```sql\nALTER TABLE users;\n```");
         return std::vector<std::string>{"gen", "migration", "add" + kEvil};
       },
       "",
       {},
       "migrations"},
      {"refactor type: the impact report",
       [](World& w) {
         w.write("types.go", "package m\n\ntype User struct{ ID int }\n");
         w.write("use.go", "package m\n\nfunc name(u User) int { return u.ID }\n");
         w.answer("REPORT " + kEvil);
         return std::vector<std::string>{"refactor", "type", "User"};
       }},
      {"coverage: the report",
       [](World& w) {
         w.write("go.mod", "module m\n\ngo 1.19\n");
         w.write("a.go", "package m\n\nfunc Easy() int { return 1 }\n");
         w.tool("go", "tool", "m/a.go:3:\tEasy\t10.0%\ntotal:\t(statements)\t10.0%\n");
         w.answer("Test it " + kEvil);
         return std::vector<std::string>{"coverage"};
       }},
      {"security scan: the scanner's advisory texts",
       [](World& w) {
         w.write("go.mod", "module example.com/app\n\ngo 1.19\n");
         w.write("main.go", "package main\n\nfunc main() {}\n");
         w.tool("govulncheck", "-json",
                "GO-2023-1234: vulnerability " + kEvil + " in golang.org/x/net net/http critical\n");
         return std::vector<std::string>{"security", "scan"};
       }},
  };
}

TEST(TerminalOutput, OutsideTextReachesNoStreamAsControlBytes) {
  for (const Path& p : paths()) {
    SCOPED_TRACE(p.name);
    World w;
    const std::vector<std::string> args = p.prepare(w);
    const RunResult r = w.box.Run(args, w.env(), p.stdin_text);
    const std::string out = without(r.out, p.own), err = without(r.err, p.own);
    // The text went this way: its harmless part is there.
    EXPECT_THAT(r.out + r.err, HasSubstr("SGVsbG8=")) << "status " << r.status << "\n" << r.out << r.err;
    EXPECT_EQ(firstControl(out), "") << out;
    EXPECT_EQ(firstControl(err), "") << err;
    if (!p.madeDir.empty()) {
      EXPECT_THAT(controlNames(w.box.project() + "/" + p.madeDir), ::testing::IsEmpty());
      EXPECT_FALSE(fs::is_empty(w.box.project() + "/" + p.madeDir));
    }
  }
}

// The shown form is exact where the text is printed whole.
TEST(TerminalOutput, ControlCharactersAreShownAsVisibleEscapes) {
  World w;
  w.answer("REPORT " + kEvil + " \xe2\x80\xae" + "gnp.exe");
  w.write("types.go", "package m\n\ntype User struct{ ID int }\n");
  const RunResult r = w.box.Run({"refactor", "type", "User"}, w.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("REPORT " + kShown + " <U+202E>gnp.exe\n"));
}

// A file name that carries the model's text holds none of its controls.
TEST(TerminalOutput, MigrationFileNamesHoldNoControlCharacters) {
  World w;
  w.repo.Write("internal/models/user.go", kModels);
  w.repo.CommitAll("models");
  w.repo.Write("internal/models/user.go", kModels.substr(0, kModels.size() - 2) + "\n\tEmail string\n}\n");
  w.answer("```sql\nALTER TABLE users;\n```");
  const RunResult r = w.box.Run({"gen", "migration", "add\tuser\nemail" + kEvil}, w.env());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(w.box.project() + "/migrations")) made.push_back(e.path().filename());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].ends_with("_add_user_email_]52;c;SGVsbG8=__[2J_BB__.sql")) << made[0];
}

// At a terminal the renderer's styling arrives as escape sequences, the
// answer's own as text: the screen is not cleared, and the colours are there.
TEST(TerminalOutput, RendererColoursReachTheTerminalAndTheAnswersDoNot) {
  World w;
  w.server.Handle("/chat/completions", [](const fakemodel::RecordedRequest&) {
    return fakemodel::ChatText("# The Plan\n\nStep " + kEvil + " with **bold** and `code`\n");
  });
  Tmux t(w.box, {"plan", "add", "a", "cache"}, w.env());
  ASSERT_EQ(t.ExitStatus(std::chrono::seconds(60)), 0) << t.Screen();
  const std::string plain = t.Screen();
  // A carriage return ends a Markdown line, so the renderer joins the two
  // parts with a blank.
  EXPECT_THAT(plain, HasSubstr("Step ^[]52;c;SGVsbG8=^G^[[2J BB^?<U+009B> with bold and code"));
  // Output from before the answer is still on the screen.
  EXPECT_THAT(plain, HasSubstr("The Plan"));
  const std::string styled = t.Screen(true);
  EXPECT_THAT(styled, HasSubstr("\x1b[1m"));                                // the bold span and the heading
  EXPECT_THAT(styled, ::testing::ContainsRegex("\x1b\\[[0-9;]*38;[25];"));  // a foreground colour
}

// A plan whose table has a delimiter row of thousands of columns over as
// many rows of one pipe renders at once at a terminal, its text still shown.
TEST(TerminalOutput, AWideTableRendersInTime) {
  World w;
  std::string header = "|", rule = "|", rows;
  for (int c = 0; c < 10920; ++c) header += "a|", rule += "-|", rows += "|\n";
  const std::string plan = "# Wide\n\n" + header + "\n" + rule + "\n" + rows + "\nend of plan\n";
  w.server.Handle("/chat/completions", [plan](const fakemodel::RecordedRequest&) { return fakemodel::ChatText(plan); });
  Tmux t(w.box, {"plan", "add", "a", "table"}, w.env());
  ASSERT_EQ(t.ExitStatus(std::chrono::seconds(60)), 0) << t.Screen().substr(0, 2000);
  EXPECT_THAT(t.Screen(), HasSubstr("end of plan"));
}

// Every table shape the parser takes, however its delimiter row stands
// (under a line without a pipe, indented under its header, after a rule
// that ended an earlier table in the same stretch), renders at once at a
// terminal when its columns would be padded onto thousands of rows: the
// delimiter row shows as the text it is, and the rest of the plan follows.
TEST(TerminalOutput, EveryWideTableShapeRendersInTime) {
  const int k = 10920;
  std::string rule, pipes;
  for (int c = 0; c < k; ++c) rule += "|---", pipes += "|\n";
  struct Case {
    std::string name, plan;
  };
  for (const Case& c : {
           Case{"a header without a pipe", "u\n" + rule + "|\n---" + pipes},
           Case{"an indented delimiter row", "u\n    " + rule + "|\n" + pipes},
           Case{"after a rule in the same stretch", "x\n|---|\ny\n---\nu\n" + rule + "|\n" + pipes},
       }) {
    SCOPED_TRACE(c.name);
    World w;
    const std::string plan = c.plan + "\nend of plan\n";
    w.server.Handle("/chat/completions",
                    [plan](const fakemodel::RecordedRequest&) { return fakemodel::ChatText(plan); });
    Tmux t(w.box, {"plan", "add", "a", "table"}, w.env());
    ASSERT_EQ(t.ExitStatus(std::chrono::seconds(60)), 0) << t.Screen().substr(0, 2000);
    const std::string screen = t.Screen();
    EXPECT_THAT(screen, HasSubstr("end of plan"));
    // The one-pipe lines are the text of the paragraph now, not rows.
    EXPECT_THAT(screen, HasSubstr("| | | | |"));
  }
}

// The chat REPL reads its lines at a terminal: /files lists the names and
// contents of the project's small files as text.
TEST(TerminalOutput, ChatFilesShowsNamesAndContentsAsText) {
  World w;
  w.write("notes" + kEvil + ".md", "note " + kEvil + "\n");
  Tmux t(w.box, {"chat"}, w.env());
  ASSERT_TRUE(t.WaitFor("\n> ")) << t.Screen();
  t.Type("/files");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("### notes" + kShown + ".md\nnote " + kShown + "\n")) << t.Screen();
  // Nothing cleared the screen before it.
  EXPECT_THAT(t.Screen(), HasSubstr("Tarnvik Chat REPL"));
  t.Keys({"C-d"});
  EXPECT_EQ(t.ExitStatus(), 0) << t.Screen();
}

// --- messages ---------------------------------------------------------------

TEST(TerminalOutput, TrainingStatsOfAFileThatIsNoFile) {
  for (const std::string kind : {"fifo", "zero"}) {
    SCOPED_TRACE(kind);
    Sandbox box;
    const std::string path = box.project() + "/training_results_v2.json";
    if (kind == "fifo") ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    else ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
    const RunResult r = box.Run({"training", "stats"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(FirstLine(r.err), "Error: read ./training_results_v2.json: not a regular file");
  }
  Sandbox box;
  const RunResult r = box.Run({"training", "stats"});
  EXPECT_EQ(FirstLine(r.err), "Error: no training results found");
}

TEST(TerminalOutput, SkillsShowOfAnOversizedGuideSaysSo) {
  Sandbox box;
  const std::string dir = box.home() + "/.tarnvik/skills";
  fs::create_directories(dir);
  // Sparse: past the read limit without taking the disk.
  Sandbox::WriteFile(dir + "/g.md", "");
  fs::resize_file(fs::path(dir) / "g.md", (uintmax_t{256} << 20) + 1);
  const RunResult r = box.Run({"skills", "show", "g"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err), "Error: failed to read skill: read " + dir + "/g.md: file is larger than 256 MiB");
  // A built-in name is still shown from the built-in guide when nothing is installed.
  EXPECT_EQ(FirstLine(box.Run({"skills", "show", "go"}).out), "(Built-in, not installed)");
}

}  // namespace
}  // namespace tarnvik::e2e

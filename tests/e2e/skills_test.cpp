// The skills library through the built binary: listing, installing from the
// built-in guides and from a loopback server, showing and removing.

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;

// Built-in guide names in the order the list prints them, each paired with the language its front
// matter must declare; InstallAllWritesEveryGuide checks both and expects exactly these 11.
const std::vector<std::pair<std::string, std::string>> kGuides = {{"code-review", "general"},
                                                                  {"elixir", "elixir"},
                                                                  {"git-commit", "general"},
                                                                  {"go", "go"},
                                                                  {"javascript", "javascript"},
                                                                  {"python", "python"},
                                                                  {"rails", "ruby"},
                                                                  {"ruby", "ruby"},
                                                                  {"rust", "rust"},
                                                                  {"tdd-bug-fix", "general"},
                                                                  {"typescript", "typescript"}};

// Every install path the tests expect goes through here, so all of them follow the sandbox's own
// home.
std::string skillsDir(const Sandbox& box) { return box.home() + "/.tarnvik/skills"; }

// Builds the "Built-in:" block that the list command prints: the entry equal to installed gets "
// ✓ ", and every other entry gets four spaces, so all names start in the same column; the empty
// default marks none.
std::string builtInList(const std::string& installed = "") {
  std::string out = "📚 Available Skills\n\nBuilt-in:\n";
  // For example, builtInList("go") gives the line "  ✓ go" but the line "    rust".
  for (const auto& [name, lang] : kGuides) out += (name == installed ? "  ✓ " : "    ") + name + "\n";
  return out;
}

// Starts with a blank line, so it follows straight after the last name or after the
// "User-installed:" header.
const std::string kFooter =
    "\nUse 'tarnvik skills install <name>' to install a skill\nUse 'tarnvik skills show <name>' to view a skill\n";

// One sandbox goes through every step in turn, and later steps read what earlier ones wrote, so
// the order of the steps matters.
TEST(Skills, ListInstallShowRemove) {
  Sandbox box;
  RunResult list = box.Run({"skills", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, builtInList() + kFooter);

  RunResult shown = box.Run({"skills", "show", "go"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // Before any install, show prints a marker and a blank line before the built-in text; cutting
  // them off leaves builtIn as the guide itself, which begins with its front matter.
  ASSERT_TRUE(shown.out.starts_with("(Built-in, not installed)\n\n---\n")) << shown.out;
  const std::string builtIn = shown.out.substr(std::string("(Built-in, not installed)\n\n").size());

  // Installing twice must succeed both times with the same message and still leave a single file.
  for (int i = 0; i < 2; ++i) {
    RunResult install = box.Run({"skills", "install", "go"});
    EXPECT_EQ(install.status, 0) << install.err;
    EXPECT_EQ(install.out, "✅ Installed skill 'go' to " + skillsDir(box) + "/go.md\n");
  }
  EXPECT_EQ(Sandbox::Tree(skillsDir(box)), std::vector<std::string>{"go.md"});
  // The file has no final newline; show adds one, hence the appended "\n".
  EXPECT_EQ(Sandbox::ReadFile(skillsDir(box) + "/go.md") + "\n", builtIn);
  // Masking with perms::all compares only the mode bits, expected 0644.
  EXPECT_EQ(fs::status(skillsDir(box) + "/go.md").permissions() & fs::perms::all, fs::perms(0644));
  // An installed built-in only gains the check mark; the "User-installed:" header is printed with
  // nothing under it.
  EXPECT_EQ(box.Run({"skills", "list"}).out, builtInList("go") + "\nUser-installed:\n" + kFooter);

  Sandbox::WriteFile(skillsDir(box) + "/go.md", "my own go notes");
  // Show prefers the installed file over the built-in text.
  EXPECT_EQ(box.Run({"skills", "show", "go"}).out, "my own go notes\n");
  // A downloaded guide cannot drive the terminal.
  Sandbox::WriteFile(skillsDir(box) + "/go.md", "go\x1b[2J notes\x9b\x07");
  // Control bytes come out in caret or <0xNN> form, followed by the newline that show adds.
  EXPECT_EQ(box.Run({"skills", "show", "go"}).out, "go^[[2J notes<0x9B>^G\n");
  // Puts plain content back so the uninstall below works on an ordinary file.
  Sandbox::WriteFile(skillsDir(box) + "/go.md", "my own go notes");

  RunResult removed = box.Run({"skills", "uninstall", "go"});
  EXPECT_EQ(removed.out, "✅ Removed skill 'go'\n");
  // go-patterns.md shares the prefix "go"; removing "go" again must fail without touching it, and
  // the list must show it as user-installed.
  Sandbox::WriteFile(skillsDir(box) + "/go-patterns.md", "x");
  RunResult rm = box.Run({"skills", "rm", "go"});
  EXPECT_EQ(rm.status, 1);
  EXPECT_TRUE(Contains(rm.err, "skill 'go' is not installed")) << rm.err;
  EXPECT_TRUE(fs::exists(skillsDir(box) + "/go-patterns.md"));
  EXPECT_TRUE(Contains(box.Run({"skills", "list"}).out, "User-installed:\n  ✓ go-patterns\n"));

  struct Fail {
    std::vector<std::string> args;
    std::string message;
  };
  // The two messages differ: install names the built-in library, show does not.
  for (const Fail& f : {Fail{{"skills", "install", "nosuch"}, "skill 'nosuch' not found in built-in library"},
                        Fail{{"skills", "show", "nosuch"}, "skill 'nosuch' not found"}}) {
    RunResult r = box.Run(f.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, f.message)) << r.err;
  }
}

// The skill name is the last path segment without ".md"; the fake server answers each path from
// its queue.
TEST(Skills, InstallFromAddress) {
  Sandbox box;
  fakemodel::FakeModelServer server;
  server.Enqueue("/x/guide.md", fakemodel::Reply{.status = 200, .body = "# Guide\n", .content_type = "text/markdown"});
  // This reply is queued only so the test can show that it is never requested.
  server.Enqueue("/x/", fakemodel::Reply{.status = 200, .body = "bare", .content_type = "text/plain"});
  server.Enqueue("/gone.md", fakemodel::Reply{.status = 404, .body = "no", .content_type = "text/plain"});

  RunResult guide = box.Run({"skills", "install", server.BaseURL() + "/x/guide.md"});
  EXPECT_EQ(guide.status, 0) << guide.err;
  EXPECT_EQ(guide.out, "✅ Installed skill 'guide' to " + skillsDir(box) + "/guide.md\n");
  // A fetched guide is stored byte for byte, with no newline added.
  EXPECT_EQ(Sandbox::ReadFile(skillsDir(box) + "/guide.md"), "# Guide\n");

  // An address that names no skill (a directory listing) installs nothing
  // and fetches nothing: it would be the skill "" in ".md".
  for (const std::string& address : {server.BaseURL() + "/x/", server.BaseURL() + "/x/.md"}) {
    // Both addresses are rejected before any request, and nothing named ".md" is written.
    RunResult bare = box.Run({"skills", "install", address});
    EXPECT_EQ(bare.status, 1) << bare.out;
    EXPECT_EQ(FirstLine(bare.err),
              "Error: failed to fetch skill: no skill name in " + address + " (the address must end in <name>.md)");
    EXPECT_FALSE(fs::exists(skillsDir(box) + "/.md"));
  }
  EXPECT_TRUE(server.RequestsTo("/x/").empty());

  // An HTTP error status fails the install and leaves no file.
  RunResult gone = box.Run({"skills", "install", server.BaseURL() + "/gone.md"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(Contains(gone.err, "failed to fetch skill: HTTP 404")) << gone.err;
  EXPECT_FALSE(fs::exists(skillsDir(box) + "/gone.md"));
}

// install-all writes the guides in kGuides order, then a count and the directory.
TEST(Skills, InstallAllWritesEveryGuide) {
  Sandbox box;
  RunResult all = box.Run({"skills", "install-all"});
  EXPECT_EQ(all.status, 0) << all.err;
  std::string want;
  for (const auto& [name, lang] : kGuides) want += "✅ Installed " + name + "\n";
  EXPECT_EQ(all.out, want + "\nInstalled 11 skills to " + skillsDir(box) + "\n");
  for (const auto& [name, lang] : kGuides) {
    SCOPED_TRACE(name);
    const std::string text = Sandbox::ReadFile(skillsDir(box) + "/" + name + ".md");
    EXPECT_TRUE(text.starts_with("---\nlayout: skill\ntitle: ")) << text.substr(0, 80);
    EXPECT_TRUE(Contains(text, "\nname: " + name + "\nlanguage: " + lang + "\ndescription: "));
    EXPECT_TRUE(Contains(text, "\n---\n\n# "));
    // git-commit alone uses "When to Use" as its section heading.
    EXPECT_TRUE(Contains(text, name == "git-commit" ? "\n## When to Use\n" : "\n## When to Activate\n"));
    EXPECT_TRUE(Contains(text, "\n### "));
    EXPECT_TRUE(Contains(text, "Good"));
    EXPECT_TRUE(Contains(text, "Bad"));
  }
}

}  // namespace
}  // namespace tarnvik::e2e

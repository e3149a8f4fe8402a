/*
 * Tests the system prompt builder against a temporary home directory per test. Each test builds
 * the exact prompt it expects and compares the whole string, so any change to a heading, separator
 * or order fails here. promptOf fixes the layout: the system text, the profile, the memory, the
 * skills block and the session context, joined by "---" separators. guide() reads the embedded
 * guide files so the expected skills text never copies a guide. The last test sends a built prompt
 * through a chat completion request to a local model server from the test support code, and checks
 * that the request body is still valid JSON.
 */
#include "internal/prompt/builder.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/base/embedded.hpp"
#include "internal/config/home_testing.hpp"
#include "internal/llm/chat_completion.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::prompt {

// Declared here so the tests can reach the table of embedded guide files: guide() looks files up
// in it, and the Guides test checks its size.
std::span<const base::EmbeddedFile> embeddedSkills();

namespace {

using config::testutil::TempHome;

// Returns the same text for any language and records each language it is asked for, so a test can
// check how often the builder consults memory and with what argument.
class FixedMemory : public MemoryStore {
 public:
  explicit FixedMemory(std::string text) : text_(std::move(text)) {}
  std::string LastRelevant(std::string_view language) const override {
    asked.push_back(std::string(language));
    return text_;
  }
  // Mutable because LastRelevant is const but still has to record each call.
  mutable std::vector<std::string> asked;

 private:
  std::string text_;
};

std::string guide(std::string_view file) {
  const base::EmbeddedFile* f = base::FindEmbedded(embeddedSkills(), "skills/" + std::string(file));
  return f ? std::string(f->data) : std::string();
}

// The parameters take task before hint, but the prompt prints Task before Hint, and
// BuildSystemPrompt takes hint before task. When skills is empty, the memory's "\n" runs straight
// into "\n---", giving the same "\n\n---\n\n" separator as the other sections. For example,
// promptOf("", "", "", "", "", "run", "", "") is exactly the EmptyBuild string.
std::string promptOf(std::string_view system, std::string_view profile, std::string_view memory,
                     std::string_view skills, std::string_view language, std::string_view mode, std::string_view task,
                     std::string_view hint) {
  return std::string(system) + "\n\n---\n\n# Tarnvik Profile (YAML)\n\n" + std::string(profile) +
         "\n\n---\n\n# Relevant Memory\n\n" + std::string(memory) + "\n" + std::string(skills) +
         "\n---\n\n# Current Session Context\n\nLanguage: " + std::string(language) + "\nMode: " + std::string(mode) +
         "\nTask: " + std::string(task) + "\nHint: " + std::string(hint) + "\n";
}

// There are no files and no store, the language is empty and the mode is "run" with no task, so no
// guide matches. Every heading still appears with an empty body.
TEST(BuildSystemPrompt, EmptyBuild) {
  TempHome home;
  EXPECT_EQ(NewDefaultBuilder().BuildSystemPrompt("", "run", "", ""),
            "\n\n---\n\n# Tarnvik Profile (YAML)\n\n\n\n---\n\n# Relevant Memory\n\n\n\n---\n\n"
            "# Current Session Context\n\nLanguage: \nMode: run\nTask: \nHint: \n");
}

// The profile text is not valid YAML and still appears word for word. The task "add a test"
// selects only qa-automation.md. The language heading shows "Go" as given, while the guide comes
// from go.md.
TEST(BuildSystemPrompt, WholePromptFromEverySource) {
  TempHome home;
  home.write("system_prompt.md", "Be exact.\n");
  home.write("profile.yaml", "name: [not: parsed\n");
  auto memory = std::make_shared<FixedMemory>("• [t] (go) a.go\nsnippet\n\n");
  const Builder b = NewDefaultBuilder(memory);
  // The language entry comes first, then the task guides, joined by "\n\n---\n\n". The block ends
  // with a single "\n".
  const std::string skills = "\n---\n\n# Product Engineering Skills\n\n## Language: Go\n\n" + guide("go.md") +
                             "\n\n---\n\n" + guide("qa-automation.md") + "\n";
  EXPECT_EQ(b.BuildSystemPrompt("Go", "run", "the hint", "add a test"),
            promptOf("Be exact.\n", "name: [not: parsed\n", "• [t] (go) a.go\nsnippet\n\n", skills, "Go", "run",
                     "add a test", "the hint"));
  // Memory is asked exactly once, with the language exactly as passed and not lower-cased.
  EXPECT_EQ(memory->asked, std::vector<std::string>{"Go"});
}

// The cases pin down the matching rules. "golang" and "rs" are aliases, and "kotlin" has no guide.
// Task words match regardless of case, but the mode does not: "do" adds production-ready.md even
// with no task, while "Do" adds it only through the task "deploy to production". The Ruby case
// fixes the full order: the language guide, then the product guides, then the workflow guides.
TEST(BuildSystemPrompt, SkillsEntries) {
  struct Case {
    std::string language, mode, task;
    std::vector<std::string> entries;  // guide files; "lang:<file>" for the language entry
  };
  const std::vector<Case> cases = {
      {"Go", "run", "", {"lang:go.md"}},
      {"golang", "run", "", {"lang:go.md"}},
      {"kotlin", "run", "", {}},
      {"", "run", "Fix the login bug and add a test", {"qa-automation.md", "tdd-bug-fix.md"}},
      {"", "run", "export as HTML", {"mlops.md"}},
      {"", "run", "build it", {"design-system.md"}},
      {"", "do", "deploy to production", {"production-ready.md"}},
      {"", "Do", "deploy to production", {"production-ready.md"}},
      {"", "do", "", {"production-ready.md"}},
      {"", "Do", "", {}},
      {"rs", "autonomous", "", {"lang:rust.md", "production-ready.md"}},
      {"Ruby",
       "tdd",
       "review the commit, fix the CSS and the JWT audit",
       {"lang:ruby.md", "design-system.md", "security.md", "secops.md", "tdd-bug-fix.md", "code-review.md",
        "git-commit.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language + "|" + c.mode + "|" + c.task);
    TempHome home;
    std::string skills;
    for (const std::string& e : c.entries) {
      // The first entry opens the block with its heading, and each later entry is preceded by a
      // separator. For {"lang:go.md"} the block is "\n---\n\n# Product Engineering Skills\n\n##
      // Language: Go\n\n" followed by the go.md text and "\n".
      skills += skills.empty() ? "\n---\n\n# Product Engineering Skills\n\n" : "\n\n---\n\n";
      // The language heading repeats the language as the case gives it (for example "golang"), not
      // the guide's file name.
      skills += e.starts_with("lang:") ? "## Language: " + c.language + "\n\n" + guide(e.substr(5)) : guide(e);
    }
    // The closing newline is added only when there is a block, matching promptOf's layout for an
    // empty skills section.
    if (!skills.empty()) skills += "\n";
    const std::string got = NewDefaultBuilder().BuildSystemPrompt(c.language, c.mode, "h", c.task);
    EXPECT_EQ(got, promptOf("", "", "", skills, c.language, c.mode, c.task, "h"));
  }
}

// With the loader reset, even mode "do" with language "go" and task "deploy" produce no skills
// section; the skills heading itself is absent.
TEST(BuildSystemPrompt, WithoutSkillsLoaderOrStore) {
  TempHome home;
  Builder b = NewDefaultBuilder();
  b.SkillsLoader.reset();
  EXPECT_EQ(b.BuildSystemPrompt("go", "do", "", "deploy"), promptOf("", "", "", "", "go", "do", "deploy", ""));
}

// profile.yaml is a directory, system_prompt.md has mode 0, and memories.jsonl holds only lines
// that are not usable entries. Each part comes out empty, and the language guide is still
// included.
TEST(BuildSystemPrompt, BadInputLeavesItsPartEmptyAndWritesNothing) {
  TempHome home;
  std::filesystem::create_directories(home.path("profile.yaml"));
  home.write("system_prompt.md", "text");
  ::chmod(home.path("system_prompt.md").c_str(), 0);
  // Root ignores the permission bits, so for root the system text "text" is still read.
  const bool root = ::geteuid() == 0;
  home.write("memories.jsonl", "junk\n\x01\n{\"language\": 3}\n");
  const std::string before = home.read("memories.jsonl");
  const Builder b = NewDefaultBuilder(memory::NewJSONLMemStore());
  EXPECT_EQ(b.BuildSystemPrompt("go", "run", "", ""),
            promptOf(root ? "text" : "", "", "",
                     "\n---\n\n# Product Engineering Skills\n\n## Language: go\n\n" + guide("go.md") + "\n", "go",
                     "run", "", ""));
  // The directory must hold only the three files the test made, so building a prompt must create
  // no file next to them.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home.user()))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"memories.jsonl", "profile.yaml", "system_prompt.md"}));
  // The memory file must be byte for byte unchanged after being read.
  EXPECT_EQ(home.read("memories.jsonl"), before);
}

// With a home directory, both paths sit under it, and a store passed in is kept.
TEST(NewDefaultBuilder, PathsUnderHomeOrTheWorkingDirectory) {
  TempHome home;
  Builder b = NewDefaultBuilder(memory::NewJSONLMemStore());
  EXPECT_EQ(b.ProfilePath, home.path("profile.yaml"));
  EXPECT_EQ(b.SystemPath, home.path("system_prompt.md"));
  EXPECT_NE(b.Store, nullptr);
  EXPECT_TRUE(b.SkillsLoader.has_value());
  ::setenv("HOME", "", 1);
  // HOME was set to the empty string just above, which counts as no home directory, so the paths
  // become relative to the working directory. With no argument, no store is attached.
  b = NewDefaultBuilder();
  EXPECT_EQ(b.ProfilePath, ".tarnvik/profile.yaml");
  EXPECT_EQ(b.SystemPath, ".tarnvik/system_prompt.md");
  EXPECT_EQ(b.Store, nullptr);
}

// LoadByName finds a guide with or without ".md". Language lookups ignore case and accept aliases
// such as "GoLang" and "EX". An empty name, an empty language or an empty task finds nothing.
TEST(SkillsLoader, Lookups) {
  const SkillsLoader s;
  EXPECT_EQ(s.LoadByName("go.md"), guide("go.md"));
  EXPECT_EQ(s.LoadByName("production-ready"), guide("production-ready.md"));
  EXPECT_EQ(s.LoadByName("nope"), "");
  EXPECT_EQ(s.LoadByName(""), "");
  EXPECT_EQ(s.LoadForLanguage("GoLang"), guide("go.md"));
  EXPECT_EQ(s.LoadForLanguage("EX"), guide("elixir.md"));
  EXPECT_EQ(s.LoadForLanguage("kotlin"), "");
  EXPECT_EQ(s.LoadForLanguage(""), "");
  EXPECT_TRUE(s.LoadProductSkillsForTask("").empty());
  EXPECT_TRUE(s.LoadProductSkillsForTask("login").empty());
  // Each guide appears once, in table order, although the task holds several words.
  EXPECT_EQ(s.LoadProductSkillsForTask("test, e2e, playwright and a fix for the bug"),
            (std::vector<std::string>{guide("qa-automation.md"), guide("tdd-bug-fix.md")}));
}

// Every guide of the three tables, with its title and size.
struct Guide {
  // file is the name under skills/; title is the text of its first heading; bytes is a reference
  // size that the size checks allow to vary by a quarter either way.
  std::string_view file, title;
  size_t bytes;
};
constexpr Guide kGuides[] = {
    {"code-review.md", "Code Review", 2311},
    {"design-system.md", "Design System", 5496},
    {"devops.md", "DevOps", 3555},
    {"elixir.md", "Elixir Patterns", 5708},
    {"git-commit.md", "Git Commit Workflow", 2539},
    {"go.md", "Go Idioms", 4886},
    {"javascript.md", "JavaScript Patterns", 6043},
    {"mlops.md", "MLOps", 8880},
    {"product-metrics.md", "Product Metrics", 5844},
    {"production-ready.md", "Production Ready", 7917},
    {"python.md", "Python Idioms", 5242},
    {"qa-automation.md", "QA Automation", 10011},
    {"rails.md", "Rails Patterns", 4968},
    {"ruby.md", "Ruby Idioms", 3596},
    {"rust.md", "Rust Patterns", 5760},
    {"secops.md", "SecOps", 6632},
    {"security.md", "Security", 6578},
    {"sysops.md", "SysOps", 6120},
    {"tdd-bug-fix.md", "Test-Driven Bug Fixing", 4157},
    {"typescript.md", "TypeScript Patterns", 5776},
};

// Each guide must follow one shape: no front matter; "\n# <title>\n\n"; a one-sentence summary; a
// "When to Activate" section ("When to Use" for git-commit.md) that opens with a bullet; further
// sections; GOOD and BAD examples; fenced code; and a final newline.
TEST(Guides, EveryGuideOpensAsExpectedAndHasItsSize) {
  // The embedded table must hold exactly the guides listed in kGuides, no more and no fewer.
  EXPECT_EQ(embeddedSkills().size(), std::size(kGuides));
  for (const Guide& g : kGuides) {
    SCOPED_TRACE(std::string(g.file));
    const std::string text = guide(g.file);
    ASSERT_FALSE(text.empty());
    EXPECT_FALSE(text.starts_with("---")) << "no front matter";
    const std::string heading = "\n# " + std::string(g.title) + "\n\n";
    ASSERT_TRUE(text.starts_with(heading)) << text.substr(0, 80);
    // The summary is the single line that follows the title heading.
    const size_t summary_end = text.find('\n', heading.size());
    const std::string summary = text.substr(heading.size(), summary_end - heading.size());
    EXPECT_TRUE(summary.ends_with(".")) << summary;
    // A ". " inside the summary would mean a second sentence.
    EXPECT_EQ(summary.find(". "), std::string::npos) << "one sentence: " << summary;
    const std::string activate = g.file == "git-commit.md" ? "When to Use" : "When to Activate";
    EXPECT_TRUE(text.substr(summary_end).starts_with("\n\n## " + activate + "\n\n- ")) << text.substr(summary_end, 60);
    // The search starts inside the activate heading, so only a later "## " section satisfies it.
    EXPECT_NE(text.find("\n## ", summary_end + 4 + activate.size()), std::string::npos) << "topic sections";
    EXPECT_NE(text.find("GOOD"), std::string::npos);
    EXPECT_NE(text.find("BAD"), std::string::npos);
    EXPECT_NE(text.find("\n```"), std::string::npos) << "fenced examples";
    // For example, code-review.md at 2311 bytes must measure between 1733 and 2888 bytes, using
    // integer division.
    EXPECT_GE(text.size(), g.bytes * 3 / 4);
    EXPECT_LE(text.size(), g.bytes * 5 / 4);
    EXPECT_TRUE(text.ends_with("\n"));
  }
}

// A snippet cut at its byte limit can split a character; the request a
// provider sends with that prompt must still be valid UTF-8. It waits for
// the JSON writer to write such stray bytes as U+FFFD.
TEST(BuildSystemPrompt, ACutCharacterStillMakesAValidRequest) {
  TempHome home;
  // The snippet is 799 ASCII bytes, then the two bytes of é, then "tail".
  const std::string snippet = std::string(799, 'a') + "é" + "tail";  // é is bytes 800 and 801
  home.write("memories.jsonl", nlohmann::json({{"language", "go"}, {"file", "a.go"}, {"snippet", snippet}}).dump());
  const std::string prompt = NewDefaultBuilder(memory::NewJSONLMemStore()).BuildSystemPrompt("", "run", "", "");
  // The built prompt shows the snippet cut after 800 bytes: it keeps é's first byte 0xC3 alone and
  // appends "...".
  ASSERT_NE(prompt.find(std::string(799, 'a') + "\xC3..."), std::string::npos) << "cut at byte 800";

  fakemodel::FakeModelServer server;
  server.Enqueue("/chat/completions", fakemodel::ChatText("ok"));
  llm::ChatCompletionProvider p = llm::NewChatCompletion(server.BaseURL(), "promptutf");
  p.APIKey = "k";
  // The request has to succeed, so the provider could send a prompt that ends one character short.
  ASSERT_TRUE(llm::Ask(Context::Background(), p, "m", prompt, "hi").has_value());
  const auto requests = server.RequestsTo("/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  const nlohmann::json body = nlohmann::json::parse(requests[0].body);  // throws on invalid UTF-8
  const std::string sent = body["messages"][0]["content"].get<std::string>();
  const std::string replacement = "\xEF\xBF\xBD";
  // The lone 0xC3 must appear as exactly one U+FFFD, directly between the 799 'a' bytes and the
  // "...".
  const size_t at = sent.find(replacement);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(sent.find(replacement, at + 1), std::string::npos) << "one replacement character";
  EXPECT_NE(sent.find(std::string(799, 'a') + replacement + "..."), std::string::npos);
}

}  // namespace
}  // namespace tarnvik::prompt

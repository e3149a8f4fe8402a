#include "internal/extract/extract.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarnvik::extract {
namespace {

// The whole-file rules that take the closed fenced block first carry the
// name of the rule they fall back on: ClosedA is ClosedBlockOrListedOpener.
enum class Rule { A, B, C, D, E, F, FShort, CEmpty, ClosedA, ClosedB, ClosedD };

const char* ruleName(Rule r) {
  switch (r) {
    case Rule::A: return "A";
    case Rule::B: return "B";
    case Rule::C: return "C";
    case Rule::D: return "D";
    case Rule::E: return "E";
    case Rule::F: return "F";
    case Rule::FShort: return "F-short";
    case Rule::CEmpty: return "C-or-empty";
    case Rule::ClosedA: return "closed-or-A";
    case Rule::ClosedB: return "closed-or-B";
    case Rule::ClosedD: return "closed-or-D";
  }
  return "?";
}

std::span<const std::string_view> openerList(std::string_view name) {
  static const std::map<std::string_view, std::span<const std::string_view>> lists{
      {"config", kConfigOpeners},   {"snapshot", kSnapshotOpeners}, {"openapi", kOpenAPIOpeners},
      {"postman", kPostmanOpeners}, {"markdown", kMarkdownOpeners},
  };
  return lists.at(name);
}

// Rule E's two results print as "path | content".
std::string apply(Rule rule, std::string_view param, std::string_view answer) {
  switch (rule) {
    case Rule::A: return StripListedOpener(answer, openerList(param));
    case Rule::B: return StripTaggedFence(answer, param);
    case Rule::C: return FirstFencedBlock(answer);
    case Rule::D: return DropFenceLines(answer);
    case Rule::E: {
      PathBlock b = PathHeadedBlock(answer, param);
      return b.path + " | " + b.content;
    }
    case Rule::F: return StripOpeners(answer);
    case Rule::FShort: return StripOpenersShort(answer);
    case Rule::CEmpty: return FirstFencedBlockOrEmpty(answer);
    case Rule::ClosedA: return ClosedBlockOrListedOpener(answer, openerList(param));
    case Rule::ClosedB: return ClosedBlockOrTaggedFence(answer, param);
    case Rule::ClosedD: return ClosedBlockOrDroppedFences(answer);
  }
  return "";
}

struct Case {
  Rule rule;
  std::string_view param;
  std::string answer, want;
};

TEST(Extract, RulesOnModelAnswers) {
  const std::string prose_before = "Here is the code:\n```go\nfunc A() {}\n```\n";
  const std::string prose_after = "```go\nx := 1\n```\nThis sets x.";
  const std::string blank_after = "```go\nx := 1\n```  \n\t\n";
  const std::string unclosed = "```go\nx := 1\n";
  const std::string never_closed = "Intro\n```go\nfunc A() {}\n";
  const std::string wrapped = "\u00a0```go\nx\n```\u3000";
  const std::string go_example_code =
      "package echo\n\n/*\nExample:\n```go\ne := echo.New()\n```\n*/\nfunc New() *Echo { return nil }";
  const std::string go_example = "```go\n" + go_example_code + "\n```";
  const std::string go_example_cut = "```go\npackage echo\n\n/*\n```go\ne := echo.New()";
  const std::string readme = "```markdown\n# T\n\n```sh\nmake\n```\n\nEnd.\n```\n";
  const std::string two_blocks = "```testsuite\nfoo\n```\n```tests\n# path: test/a_test.exs\nbar\n```";
  using R = Rule;
  for (const Case& c : {
           // Prose before the fence.
           Case{R::A, "snapshot", prose_before, "Here is the code:\n```go\nfunc A() {}\n```"},
           Case{R::B, "go", prose_before, "Here is the code:\n```go\nfunc A() {}\n```"},
           Case{R::C, "", prose_before, "func A() {}"},
           Case{R::D, "", prose_before, "Here is the code:\nfunc A() {}\n"},
           Case{R::E, "go", prose_before, " | func A() {}"},
           Case{R::F, "", prose_before, "Here is the code:\n```go\nfunc A() {}\n```"},
           Case{R::FShort, "", prose_before, "Here is the code:\n```go\nfunc A() {}\n```"},
           // Prose after the closing fence is no part of the code.
           Case{R::A, "snapshot", prose_after, "x := 1"},
           Case{R::B, "go", prose_after, "x := 1"},
           Case{R::C, "", prose_after, "x := 1"},
           Case{R::F, "", prose_after, "x := 1"},
           Case{R::FShort, "", prose_after, "x := 1\n"},
           // White space after the closing fence.
           Case{R::A, "snapshot", blank_after, "x := 1"},
           Case{R::B, "go", blank_after, "x := 1"},
           Case{R::C, "", blank_after, "x := 1"},
           Case{R::F, "", blank_after, "x := 1"},
           Case{R::FShort, "", blank_after, "x := 1\n"},
           // No closing fence: an answer cut off inside its code keeps its
           // opener, so it never passes for the whole of the code.
           Case{R::A, "snapshot", unclosed, "```go\nx := 1"},
           Case{R::B, "go", unclosed, "```go\nx := 1"},
           Case{R::C, "", unclosed, unclosed},
           Case{R::D, "", unclosed, unclosed},
           Case{R::E, "go", unclosed, " | "},
           Case{R::F, "", unclosed, "```go\nx := 1"},
           Case{R::FShort, "", unclosed, "```go\nx := 1"},
           Case{R::D, "", "```go\na\n```\n```go\nb\n", "a\n```go\nb\n"},
           // Whatever the opener's tag, its whole line goes.
           Case{R::A, "config", "```yml\nkey: v\n```", "key: v"},
           Case{R::A, "snapshot", "```javascript\nlet a;\n```", "let a;"},
           Case{R::A, "snapshot", "```golang\nx\n```", "x"},
           Case{R::A, "snapshot", "```tsx\n<A/>\n```", "<A/>"},
           Case{R::A, "openapi", "```yml\nopenapi: 3\n```", "openapi: 3"},
           Case{R::A, "markdown", "```md\n# T\n```", "# T"},
           Case{R::A, "postman", "```yaml\na: 1\n```", "a: 1"},
           Case{R::B, "go", "```golang\nx\n```", "x"},
           Case{R::B, "go", "```go \nx\n```", "x"},
           Case{R::B, "go", "```go\r\nx\r\n```", "x"},
           Case{R::B, "go", "```python\nx\n```", "x"},
           Case{R::B, "sql", "```sql\nCREATE TABLE t();\n```", "CREATE TABLE t();"},
           Case{R::B, "markdown", "```\n# Title\n```", "# Title"},
           Case{R::F, "", "```ruby\nx\n```", "x"},
           Case{R::F, "", "```elixir\ndefmodule A do\nend\n```", "defmodule A do\nend"},
           Case{R::F, "", "```ts\nlet a\n```", "let a"},
           Case{R::F, "", "```typescript\nlet a\n```", "let a"},
           Case{R::FShort, "", "```typescript\nlet a\n```", "let a\n"},
           // The code runs to the last closing fence: a file's own fenced
           // example (a comment's) stays whole, its tagged opener closes
           // nothing.
           Case{R::B, "go", go_example, go_example_code},
           Case{R::F, "", go_example, go_example_code},
           Case{R::FShort, "", go_example, go_example_code + "\n"},
           Case{R::A, "markdown", readme, "# T\n\n```sh\nmake\n```\n\nEnd."},
           // A tagged line is no closing fence: the block never closes.
           Case{R::F, "", "```ruby\nx\n```python\ny", "```ruby\nx\n```python\ny"},
           Case{R::B, "go", go_example_cut, go_example_cut},
           // A carriage return and line feed after the opener.
           Case{R::A, "config", "```yaml\r\nkey: v\r\n```", "key: v"},
           Case{R::C, "", "```yaml\r\nkey: v\r\n```", "key: v\r"},
           // The bare fence, and an opener closed at once.
           Case{R::A, "config", "```", ""},
           Case{R::B, "go", "```", ""},
           Case{R::B, "go", "```go\n```", ""},
           Case{R::C, "", "```", "```"},
           Case{R::D, "", "```", ""},
           Case{R::E, "tests", "```", " | "},
           Case{R::F, "", "```", ""},
           Case{R::FShort, "", "```", ""},
           // The empty answer.
           Case{R::A, "config", "", ""},
           Case{R::B, "go", "", ""},
           Case{R::C, "", "", ""},
           Case{R::D, "", "", ""},
           Case{R::E, "tests", "", " | "},
           Case{R::F, "", "", ""},
           Case{R::FShort, "", "", ""},
           // Rule C: a block never closed, an empty block, indented fences.
           Case{R::C, "", never_closed, never_closed},
           Case{R::D, "", never_closed, never_closed},
           Case{R::C, "", "```\n```\nafter", "```\n```\nafter"},
           Case{R::C, "", "  ```go\n  a\n\n  ```\nlater", "  a\n"},
           // Rule E.
           Case{R::E, "tests", two_blocks, " | uite\nfoo"},
           Case{R::E, "tests", "```tests\n# path:\n# path: test/x_test.exs\ncode\n```", "test/x_test.exs | code"},
           Case{R::E, "impl", "```impl\n# path: lib/a.ex\n# path: lib/b.ex\ncode\n```",
                "lib/a.ex | # path: lib/b.ex\ncode"},
           Case{R::E, "impl", "```impl elixir\n# path: lib/a.ex\n\ndefmodule A do\nend\n```",
                "lib/a.ex | elixir\n\ndefmodule A do\nend"},
           Case{R::E, "impl",
                "Text\n```impl\n\n  # path:  lib/a.ex \n\n  x\n  \ny\n```\n```impl\n# path: lib/b.ex\nz\n```",
                "lib/a.ex | x\n  \ny"},
           Case{R::E, "impl", "```impl\nx\n```", " | x"},
           // Rule F, full form against short form.
           Case{R::F, "", "```go\nfunc A() {}\n```", "func A() {}"},
           Case{R::FShort, "", "```go\nfunc A() {}\n```", "func A() {}\n"},
           Case{R::F, "", "```go\n```", ""},
           Case{R::FShort, "", "```go\n```", ""},
           Case{R::F, "", "```python\n```\nx\n```", "```\nx"},
           Case{R::FShort, "", "```ruby\nx\n```", "x\n"},
           Case{R::F, "", "  plain  ", "plain"},
           Case{R::FShort, "", "  plain  ", "plain"},
           // Unicode white space around the answer.
           Case{R::A, "snapshot", wrapped, "x"},
           Case{R::B, "go", wrapped, "x"},
           Case{R::C, "", wrapped, "x"},
           Case{R::D, "", wrapped, "x"},
           Case{R::F, "", wrapped, "x"},
           Case{R::FShort, "", wrapped, "x\n"},
           // The closed block first: prose around it goes, whatever the
           // rule behind.
           Case{R::CEmpty, "", prose_before, "func A() {}"},
           Case{R::ClosedA, "config", prose_before, "func A() {}"},
           Case{R::ClosedB, "go", prose_before, "func A() {}"},
           Case{R::ClosedD, "", prose_before, "func A() {}"},
           Case{R::ClosedA, "config", "Here you go:\n```env\nPORT=1\n```\nDone.", "PORT=1"},
           Case{R::ClosedD, "", prose_after, "x := 1"},
           // Rule C stops at the next fence line, the closed block at the
           // last closing one.
           Case{R::CEmpty, "", go_example, "package echo\n\n/*\nExample:"},
           Case{R::ClosedA, "config", go_example, go_example_code},
           Case{R::ClosedB, "go", go_example, go_example_code},
           Case{R::ClosedD, "", go_example, go_example_code},
           // An empty closed block is an empty answer (rule C alone gives
           // the answer back).
           Case{R::CEmpty, "", "```go\n```", ""},
           Case{R::C, "", "```go\n```", "```go\n```"},
           Case{R::CEmpty, "", "```\n```\nafter", ""},
           Case{R::ClosedA, "config", "```\n```\nafter", ""},
           Case{R::ClosedB, "go", "```\n```\nafter", ""},
           Case{R::ClosedD, "", "```\n```\nafter", ""},
           // No closed block: the rule behind decides.
           Case{R::CEmpty, "", unclosed, unclosed},
           Case{R::ClosedA, "config", unclosed, "```go\nx := 1"},
           Case{R::ClosedB, "go", unclosed, "```go\nx := 1"},
           Case{R::ClosedD, "", unclosed, "```go\nx := 1"},
           Case{R::ClosedD, "", never_closed, "Intro\n```go\nfunc A() {}"},
           Case{R::CEmpty, "", "  plain  ", "  plain  "},
           Case{R::ClosedA, "config", "  plain  ", "plain"},
           Case{R::ClosedB, "go", "  plain  ", "plain"},
           Case{R::ClosedD, "", "  plain  \n", "plain"},
           Case{R::CEmpty, "", "", ""},
           Case{R::ClosedD, "", "", ""},
           Case{R::CEmpty, "", wrapped, "x"},
           Case{R::ClosedD, "", wrapped, "x"},
       }) {
    SCOPED_TRACE(std::string(ruleName(c.rule)) + "(" + std::string(c.param) + ") on " + c.answer);
    EXPECT_EQ(apply(c.rule, c.param, c.answer), c.want);
  }
}

// The block of the first fence line, to the last closing fence: prose
// around it dropped, a file's own fenced example kept, nothing for a block
// that never closes.
TEST(Extract, ClosedFencedBlockRunsToTheLastClosingFence) {
  struct Block {
    std::string answer;
    std::optional<std::string> want;
  };
  const std::string code = "package echo\n\n/*\n```go\ne := echo.New()\n```\n*/\nfunc New() {}";
  for (const Block& c : {
           Block{"Here it is:\n```go\n" + code + "\n```\nDone.", code},
           Block{"```go\n" + code + "\n```", code},
           Block{"  ```go\n  a\n  ```\n", "a"},
           Block{"```\n```\nafter", ""},
           Block{"Here it is:\n```go\npackage store\n", std::nullopt},
           Block{"Here:\n```go\npackage x\n/*\n```go\ne := 1\n", std::nullopt},
           Block{"no fence at all", std::nullopt},
       }) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(ClosedFencedBlock(c.answer), c.want);
  }
}

TEST(Extract, OpensWithoutClosingIsACutAnswer) {
  struct Cut {
    std::string answer;
    bool cut;
  };
  for (const Cut& c : {
           Cut{"```ruby\nmodule A\nend\n```", false},
           Cut{"```ruby\nmodule A\n", true},
           Cut{"```go\npackage x\n/*\n```go\ne := 1\n", true},
           Cut{"```go\npackage x\n/*\n```go\ne := 1\n```\n*/\n```", false},
           Cut{"```go\nx```", false},
           Cut{"```go", false},
           Cut{"package x", false},
       }) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(OpensWithoutClosing(c.answer), c.cut);
  }
}

}  // namespace
}  // namespace tarnvik::extract

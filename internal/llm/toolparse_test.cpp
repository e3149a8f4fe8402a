/*
 * Table-driven checks of ParseToolCallsFromText over each written style, the order the styles are
 * read in, the ids each style gives, and texts that yield no call. A second test checks that ids
 * keep counting past the letter z.
 */
#include "internal/llm/toolparse.hpp"

#include <gtest/gtest.h>

namespace tarnvik::llm {
namespace {

using Calls = std::vector<ChatToolCall>;

TEST(ParseToolCallsFromText, ReadsEveryWrittenStyle) {
  struct Case {
    std::string name;
    std::string text;
    Calls want;
  };
  // Wanted arguments are compared as exact text, so key order and spacing matter. Bracketed and
  // one-line calls come out with sorted keys and no spaces, while an XML call's JSON body keeps
  // the model's own spacing.
  const std::vector<Case> cases = {
      {"bracketed", R"(Let me look. [read_file(path="main.go")])", {{"call_a", "read_file", R"({"path":"main.go"})"}}},
      {"two bracketed",
       "[read_file(path='a.go')] then [list_files(path=.)]",
       {{"call_a", "read_file", R"({"path":"a.go"})"}, {"call_b", "list_files", R"({"path":"."})"}}},
      {"simple keeps quoted commas",
       R"(  write_file(path="a.txt", content="x, y")  )",
       {{"call_a", "write_file", R"({"content":"x, y","path":"a.txt"})"}}},
      {"bracketed splits quoted commas",
       R"([write_file(path="a.txt", content="x, y")])",
       {{"call_a", "write_file", R"({"content":"x","path":"a.txt"})"}}},
      {"xml with json", R"(<function=read_file={"path": "a.go"}>)", {{"call_a", "read_file", R"({"path": "a.go"})"}}},
      {"xml name alone", "<function=project_map>", {{"call_a", "project_map", "{}"}}},
      {"xml pairs", "<function=read_file=path=a.go>", {{"call_a", "read_file", R"({"path":"a.go"})"}}},
      {"groq", "search_code(pattern=TODO)</function>", {{"call_a", "search_code", R"({"pattern":"TODO"})"}}},
      {"numbers stay text", "project_map(max_depth=2)", {{"call_a", "project_map", R"({"max_depth":"2"})"}}},
      {"positional dropped", "read_file(\"a.go\")", {{"call_a", "read_file", "{}"}}},
      {"later key wins", "[f(a=1, a=2)]", {{"call_a", "f", R"({"a":"2"})"}}},
      {"prose example line is a call", "Example:\nhelp()\n", {{"call_a", "help", "{}"}}},
      {"call followed by text is not simple", "read_file(path=a) please", {}},
      {"calls span no lines", "[read_file(path=\na)]", {}},
      {"style order, own ids",
       "search_code(pattern=x)</function>\n[read_file(path=b)]",
       {{"call_a", "read_file", R"({"path":"b"})"}, {"call_a", "search_code", R"({"pattern":"x"})"}}},
      {"simple lines each", "a(x=1)\nb(y=2)", {{"call_a", "a", R"({"x":"1"})"}, {"call_b", "b", R"({"y":"2"})"}}},
      {"no calls", "Just an answer.", {}},
  };
  for (const Case& c : cases) {
    // Puts the case name on any failure, so a failing row can be told apart within the one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseToolCallsFromText(c.text), c.want);
  }
}

TEST(ParseToolCallsFromText, IdsRunPastZ) {
  std::string text;
  // Twenty-seven bracketed calls, one more than the letters a to z.
  for (int i = 0; i < 27; ++i) text += "[t(n=" + std::to_string(i) + ")] ";
  auto calls = ParseToolCallsFromText(text);
  ASSERT_EQ(calls.size(), 27u);
  // The id letter counts on from 'a' by character code, so the 27th call gets '{', the character
  // after 'z'.
  EXPECT_EQ(calls[25].ID, "call_z");
  EXPECT_EQ(calls[26].ID, "call_{");
}

}  // namespace
}  // namespace tarnvik::llm

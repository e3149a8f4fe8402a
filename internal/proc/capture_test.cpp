/*
 * Checks BoundedText alone, through a table of pieces and expected text, and inside Run, where a
 * shell loop's large output must reach the callback whole while each kept text stays near
 * keep_bytes.
 */
#include "internal/proc/capture.hpp"

#include <string>

#include <gtest/gtest.h>

#include "internal/proc/proc.hpp"

namespace tarnvik::proc {
namespace {

TEST(BoundedText, KeepsHeadAndTailWithANote) {
  struct Case {
    std::string name;
    size_t limit;
    std::vector<std::string> pieces;
    std::string want;
  };
  // With limit 6 and "abcdefg", the head keeps "abc" and the tail "efg", so 1 byte is left out; a
  // newline goes before the note only when the head does not already end with one.
  const std::vector<Case> cases = {
      {"fits", 10, {"abc", "def"}, "abcdef"},
      {"exactly the limit", 6, {"abc", "def"}, "abcdef"},
      {"one byte over", 6, {"abc", "defg"}, "abc\n... [1 bytes left out] ...\nefg"},
      {"in one piece", 4, {"0123456789"}, "01\n... [6 bytes left out] ...\n89"},
      {"many small pieces", 4, {"a\n", "b\n", "c\n", "d\n", "e\n", "f\n"}, "a\n... [8 bytes left out] ...\nf\n"},
      {"nothing", 4, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedText text(c.limit);
    uint64_t seen = 0;
    for (const std::string& p : c.pieces) {
      text.Append(p);
      seen += p.size();
    }
    EXPECT_EQ(text.seen(), seen);
    EXPECT_EQ(text.Take(), c.want);
  }
}

// A child that prints far more than is kept: the callbacks see it all, the
// collected texts only their start and end.
TEST(BoundedText, RunKeepsABoundedPartOfEveryText) {
  Command cmd;
  cmd.args = ShellCommand("i=0; while [ $i -lt 20000 ]; do echo line$i; echo err$i >&2; i=$((i+1)); done");
  cmd.keep_bytes = 1000;
  size_t seenOut = 0;
  cmd.on_data = [&](std::string_view data, Stream from) {
    if (from == Stream::kStdout) seenOut += data.size();
  };
  Outcome out = proc::Run(cmd);
  ASSERT_TRUE(out.ok()) << out.error.message();
  // More than 100000 bytes seen shows the loop ran long past what is kept.
  EXPECT_GT(seenOut, 100000u);
  for (const std::string* text : {&out.stdout_text, &out.stderr_text, &out.combined}) {
    // keep_bytes is 1000; the 100 extra bytes of room allow for the left-out note.
    EXPECT_LT(text->size(), 1100u);
    EXPECT_NE(text->find(" bytes left out] ...\n"), std::string::npos);
  }
  EXPECT_TRUE(out.stdout_text.starts_with("line0\nline1\n"));
  EXPECT_TRUE(out.stdout_text.ends_with("line19999\n"));
  EXPECT_TRUE(out.stderr_text.ends_with("err19999\n"));
}

}  // namespace
}  // namespace tarnvik::proc

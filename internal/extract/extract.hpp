// Turning a model answer into the code or file text a caller writes: the six
// fence rules that the generators, fixers and coordinators share. Each is a
// pure text operation that never fails; an answer in which nothing matches
// comes back trimmed or unchanged, as each rule says.
//
// Terms shared by the rules: trimming removes Unicode white space
// (base::TrimUnicodeSpace); lines are split at "\n" only, so a "\r" stays on
// its line, and an empty text is one empty line; a fence line is a line whose
// trimmed form begins with "```", whatever follows.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnvik::extract {

// A fenced answer's code runs from its opening fence line to its LAST
// closing fence: a line of backticks alone, or a final "```" at the end of
// the last line. A fence line with a tag ("```go") inside the code opens an
// example of the file's own (a comment's, a heredoc's) and closes nothing,
// and whatever tag the opener carries, its whole line goes. The whole-file
// rules (A, B, F and ClosedFencedBlock) share this.
//
// Whether the trimmed answer opens a fence and never closes it: after its
// first line some text, then no closing fence. That is the shape of an
// answer cut off inside its code, so the rules that feed whole files (A, B,
// D, F) leave such an opener in place instead of passing the beginning of
// the code on as if it were all of it.
bool OpensWithoutClosing(std::string_view answer);

// The opener lists of StripListedOpener, each ending with the bare fence.
inline constexpr std::string_view kConfigOpeners[] = {"```yaml", "```json", "```toml", "```env", "```"};
inline constexpr std::string_view kSnapshotOpeners[] = {"```go",   "```typescript", "```python",
                                                        "```ruby", "```ts",         "```"};
inline constexpr std::string_view kOpenAPIOpeners[] = {"```yaml", "```yml", "```"};
inline constexpr std::string_view kPostmanOpeners[] = {"```json", "```"};
inline constexpr std::string_view kMarkdownOpeners[] = {"```markdown", "```md", "```"};

// Rule A. Trims the answer; when it begins with a fence that closes, its
// code, trimmed; otherwise the trimmed answer. The openers name the tags the
// caller asks for; an answer fenced with another ("```yml", "```tsx") is the
// same fenced code, no rest of its tag left as a first line.
std::string StripListedOpener(std::string_view answer, std::span<const std::string_view> openers);

// Rule B, for the tags "go", "markdown" and "sql": as rule A, the tag being
// the one asked for ("```golang", "```go\r" or a bare fence are the same).
std::string StripTaggedFence(std::string_view answer, std::string_view tag);

// Rule C. The lines between the first fence line and the next one, exactly as
// they stand, joined with line feeds. The answer unchanged, untrimmed, when
// there is no fence line, the block never closes, or it is empty.
std::string FirstFencedBlock(std::string_view answer);

// The code of the first fence line's block, to the last closing fence,
// trimmed, prose before and after it dropped; none when that block never
// closes or the answer has no fence. Callers that
// write a whole file take it in preference to their rule, so an answer that
// explains itself around the code still yields only the code, and an empty
// block yields an empty text.
std::optional<std::string> ClosedFencedBlock(std::string_view answer);

// The code of an answer that replaces a whole source file: its closed fenced
// block when it has one, else the answer cut by rule B with the tag.
std::string ClosedBlockOrTaggedFence(std::string_view answer, std::string_view tag);

// Rule C, except that an answer whose closed fenced block (ClosedFencedBlock)
// is empty gives the empty text: an empty fence is an empty answer, not a
// file holding the fence.
std::string FirstFencedBlockOrEmpty(std::string_view answer);

// The code of an answer that replaces a whole configuration file: its
// closed fenced block when it has one, else the answer cut by rule A with
// the openers.
std::string ClosedBlockOrListedOpener(std::string_view answer, std::span<const std::string_view> openers);

// The code of an answer whose prose must not stay beside its code: its
// closed fenced block when it has one, else the answer cut by rule D,
// trimmed.
std::string ClosedBlockOrDroppedFences(std::string_view answer);

// Rule D. The answer without its fence lines; every other line, prose
// included, is kept as it is. No trim.
std::string DropFenceLines(std::string_view answer);

struct PathBlock {
  std::string path;
  std::string content;
};

// Rule E. Finds the first "```" + name anywhere (so the name "tests" also
// matches "```testsuite") and takes its body up to the next "```"; none, or
// no closing fence: an empty path and content. Until a path is found, a line
// whose trimmed form begins with "# path:" gives it (the trimmed rest; an
// empty rest gives none, and a later marker may still give one) and is
// dropped. Empty lines before the first kept line are skipped; the rest of
// the opener line counts as a line. The content is the kept lines, joined
// and trimmed.
PathBlock PathHeadedBlock(std::string_view answer, std::string_view name);

// Rule F, full form. Trims the answer; when it begins with a fence that
// closes, its code, trimmed (so "```ruby", "```elixir" and "```ts" answers
// are code like "```go" ones); otherwise the trimmed answer.
std::string StripOpeners(std::string_view answer);

// Rule F, short form. As the full form without the final trim, so a fenced
// answer keeps the line feed before its closing fence.
std::string StripOpenersShort(std::string_view answer);

}  // namespace tarnvik::extract

/*
 * Tests the changelog generator from parsing commit records to producing a whole entry. Records
 * are written as readable "|||" text. They go through parseCommits case by case, and also as every
 * short subject checked against a regular expression. The parsed commits are grouped by type for
 * formatChangelog under an injected clock. Finally Generate reads a real temporary repository
 * through a provider that always fails, so the unpolished entry is what comes back.
 */
#include "internal/changelog/generator.hpp"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tests/support/git_repo.hpp"

namespace tarnvik::changelog {
namespace {

// Keeps the last request and fails every chat, so Generate must fall back to its own draft while
// the test can still read the prompt and model it sent.
class FailingProvider : public llm::Provider {
 public:
  Result<llm::ChatResponse> Chat(Context&, const llm::ChatRequest& req) override {
    last = req;
    return Fail("service down");
  }
  llm::ChatRequest last;
};

// A record as getCommits makes it, written with "|||" for the separator.
std::string record(std::string_view written) {
  std::string out;
  // Copies text up to each "|||" and puts kFieldSeparator in its place. When find returns npos,
  // substr takes the rest and the loop returns. For "a|||b" that is "a", the separator, then "b"
  // from offset 4.
  for (size_t at = 0;;) {
    const size_t sep = written.find("|||", at);
    out += written.substr(at, sep - at);
    if (sep == std::string_view::npos) return out;
    out += kFieldSeparator;
    at = sep + 3;
  }
}

TEST(ParseCommits, ConventionalSubjectsOnly) {
  struct Case {
    std::string line;
    bool kept;
    Commit want;
  };
  // Expected behaviour: the hash is cut to seven characters and spaces after the colon are
  // dropped. A "!" or a body starting "BREAKING CHANGE" sets Breaking, and fields after the third
  // are ignored. A merge, a missing separator, an empty scope or a bad byte in the type drops the
  // record. A lone space after "feat:" survives as the message.
  const std::vector<Case> cases = {
      {"0123456789abcdef|||feat(api)!: drop v1|||", true, {"0123456", "feat", "api", "drop v1", "", true}},
      {"abc|||fix:   spaced|||body", true, {"abc", "fix", "", "spaced", "body", false}},
      {"h|||refactor: x|||BREAKING CHANGE: gone", true, {"h", "refactor", "", "x", "BREAKING CHANGE: gone", true}},
      {"h|||feat_2(a b): y|||z|||ignored", true, {"h", "feat_2", "a b", "y", "z", false}},
      {"h|||Feat: upper", true, {"h", "Feat", "", "upper", "", false}},
      {"h|||Merge branch 'x'|||", false, {}},
      {"BREAKING CHANGE: on a later body line", false, {}},
      {"h|||feat():empty scope|||", false, {}},
      {"h|||feat: |||", true, {"h", "feat", "", " ", "", false}},
      {"h|||f\xff: broken utf-8 \xfe|||", false, {}},
      {"h|||fix: broken utf-8 \xfe|||", true, {"h", "fix", "", "broken utf-8 \xfe", "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = ChangelogGenerator::parseCommits({record(c.line)});
    ASSERT_EQ(got.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(got[0].Hash, c.want.Hash);
    EXPECT_EQ(got[0].Type, c.want.Type);
    EXPECT_EQ(got[0].Scope, c.want.Scope);
    EXPECT_EQ(got[0].Message, c.want.Message);
    EXPECT_EQ(got[0].Body, c.want.Body);
    EXPECT_EQ(got[0].Breaking, c.want.Breaking);
  }
}

// Every short subject over the bytes that steer the match, against the
// pattern the subject rules are written as, read byte by byte.
TEST(ParseCommits, SubjectsMatchAsThePatternReadsThem) {
  // Latin-1 makes the pattern read each byte as one character, so \w stays ASCII and the 0xff byte
  // is just a non-word character; RE2's \s does not include vertical tab.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 pattern(R"(^(\w+)(?:\(([^)]+)\))?(!)?:\s*(.+)$)", options);
  ASSERT_TRUE(pattern.ok());
  // Nine bytes, length given explicitly, each able to change how the pattern splits or rejects a
  // subject.
  const std::string alphabet("a(!): \n\v\xff", 9);
  // Subjects the generated ones miss: the other white-space bytes, digits, underscore and capitals
  // in the type, a newline in the scope, two scopes, and "!" after the colon.
  std::vector<std::string> subjects = {"_9Z:\t\r\fx", "a:\f", "a:\r", "a:\t\n", "a(\n):x", "a(b)(c):d", "a(b):!x"};
  std::vector<std::string> level = {""};
  // Every string of one to six alphabet bytes: 9 + 81 + … + 531441 = 597870 subjects besides the
  // seven above.
  for (int length = 1; length <= 6; ++length) {
    std::vector<std::string> next;
    for (const std::string& s : level)
      for (char c : alphabet) next.push_back(s + c);
    level = std::move(next);
    subjects.insert(subjects.end(), level.begin(), level.end());
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < subjects.size(); ++i)
    lines.push_back(std::to_string(i) + kFieldSeparator + subjects[i] + kFieldSeparator);
  const std::vector<Commit> got = ChangelogGenerator::parseCommits(lines);
  // Walks the commits in step with the subjects, which works only because parseCommits keeps input
  // order and only drops records.
  size_t next = 0;
  for (size_t i = 0; i < subjects.size(); ++i) {
    re2::StringPiece type, scope, bang, message;
    const bool want = RE2::FullMatch(subjects[i], pattern, &type, &scope, &bang, &message);
    // The index is cut to seven characters, the hash length parseCommits keeps; indices here have
    // at most six digits, so the cut never changes them.
    const bool kept = next < got.size() && got[next].Hash == std::to_string(i).substr(0, 7);
    ASSERT_EQ(kept, want) << testing::PrintToString(subjects[i]);
    if (!kept) continue;
    const Commit& c = got[next++];
    ASSERT_EQ(c.Type, std::string(type)) << testing::PrintToString(subjects[i]);
    ASSERT_EQ(c.Scope, std::string(scope)) << testing::PrintToString(subjects[i]);
    ASSERT_EQ(c.Message, std::string(message)) << testing::PrintToString(subjects[i]);
    ASSERT_EQ(c.Breaking, bang == "!") << testing::PrintToString(subjects[i]);
  }
  EXPECT_EQ(next, got.size());
}

TEST(FormatChangelog, BreakingFirstThenSectionsSortedByScope) {
  ChangelogGenerator g;
  // A fixed local noon on 7 March 2026 (tm_mon counts from zero) is injected through now, so the
  // date line is predictable.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 12;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  g.now = [at] { return at; };
  CommitGroups groups;
  for (Commit& c : ChangelogGenerator::parseCommits({
           record("a1|||feat(cli): c one|||"),
           record("a2|||feat: plain|||"),
           record("a3|||feat(api)!: a two|||"),
           record("a4|||feat(cli): c three|||"),
           record("a5|||style(x)!: unknown type|||"),
           record("a6|||docs: guide|||"),
       }))
    groups[c.Type].push_back(std::move(c));
  // Breaking changes come first, drawn from every group including style, which has no section of
  // its own. Inside a section the empty scope sorts first, then scopes by name, and equal scopes
  // keep input order.
  EXPECT_EQ(g.formatChangelog(groups, "v1", "v2"),
            "## [v2] - 2026-03-07\n\n"
            "### ⚠ BREAKING CHANGES\n\n- **api**: a two (a3)\n- **x**: unknown type (a5)\n\n"
            "### Features\n\n- plain (a2)\n- **api**: a two (a3)\n- **cli**: c one (a1)\n- **cli**: c three (a4)\n\n"
            "### Documentation\n\n- guide (a6)\n\n");
  // "HEAD" as the upper end, or no upper end at all, heads the entry as Unreleased.
  EXPECT_TRUE(g.formatChangelog({}, "", "HEAD").starts_with("## [Unreleased] - 2026-03-07\n\n"));
  EXPECT_TRUE(g.formatChangelog({}, "", "").starts_with("## [Unreleased] - "));
}

TEST(Generate, RangeErrorsAndTheUnpolishedEntry) {
  repotest::GitRepo repo;
  repo.Write("a.txt", "1\n");
  repo.CommitAll("fix: handle empty input");
  auto provider = std::make_shared<FailingProvider>();
  ChangelogGenerator g = NewChangelogGenerator(provider, "m", repo.dir());
  Context ctx;
  // The single commit lands under Bug Fixes although the provider failed. The failed request still
  // carried the draft under "Original CHANGELOG" and the configured model.
  auto entry = g.Generate(ctx, "", "HEAD");
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_NE(entry->find("### Bug Fixes\n\n- handle empty input ("), std::string::npos) << *entry;
  EXPECT_NE(provider->last.UserPrompt.find("Original CHANGELOG:\n## [Unreleased]"), std::string::npos);
  EXPECT_EQ(provider->last.Model, "m");

  // An empty range is an error, and an unknown revision at either end gives the same wrapped
  // message.
  auto empty = g.Generate(ctx, "HEAD", "HEAD");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no commits found between HEAD and HEAD");
  auto unknown = g.Generate(ctx, "v9", "HEAD");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "failed to get commits: unknown revision v9: no tag, branch or commit of that name");
  unknown = g.Generate(ctx, "HEAD~1", "v9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "failed to get commits: unknown revision v9: no tag, branch or commit of that name");
}

}  // namespace
}  // namespace tarnvik::changelog

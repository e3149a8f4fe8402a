/*
 * Table tests for the ASCII text helpers, Excerpt and SqueezeSpace, most naming each failing input
 * through SCOPED_TRACE. The cases pin the ASCII-only rule. Bytes of non-ASCII UTF-8 characters are
 * never trimmed, case-changed or taken for whitespace.
 */
#include "internal/base/strings.hpp"

#include <gtest/gtest.h>

namespace tarnvik::base {
namespace {

// The last case begins with a two-byte non-ASCII character, which neither trim removes.
TEST(TrimSpace, Table) {
  struct Case {
    std::string_view in, both, right;
  };
  for (const Case& c :
       {Case{"", "", ""}, Case{" \t\r\n\v\f", "", ""}, Case{"a", "a", "a"}, Case{"  a b \n", "a b", "  a b"},
        Case{"\ta\t", "a", "\ta"}, Case{"\xc2\xa0x", "\xc2\xa0x", "\xc2\xa0x"}}) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.both);
    EXPECT_EQ(TrimRightSpace(c.in), c.right);
  }
}

// Letters outside ASCII keep their case, so ToUpper changes only the n of "Ünï", and LowerFirst
// leaves an accented capital as it is.
TEST(Case, AsciiOnly) {
  struct Case {
    std::string_view in, lower, upper;
  };
  for (const Case& c :
       {Case{"", "", ""}, Case{"GoLang-1.22", "golang-1.22", "GOLANG-1.22"}, Case{"Ünï", "Ünï", "ÜNï"}}) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ToLower(c.in), c.lower);
    EXPECT_EQ(ToUpper(c.in), c.upper);
  }
  EXPECT_EQ(LowerFirst("Connection refused"), "connection refused");
  EXPECT_EQ(LowerFirst(""), "");
  EXPECT_EQ(LowerFirst("\u00c9chec"), "\u00c9chec");
}

// Empty pieces and the carriage return of a CRLF are kept: "\n\n" gives three empty lines.
TEST(SplitLines, Table) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string_view in;
    Lines want;
  };
  for (const Case& c :
       {Case{"", Lines{""}}, Case{"a", Lines{"a"}}, Case{"a\n", Lines{"a", ""}}, Case{"a\nb", Lines{"a", "b"}},
        Case{"\n\n", Lines{"", "", ""}}, Case{"a\r\nb", Lines{"a\r", "b"}}}) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(SplitLines(c.in), c.want);
  }
}

TEST(Fields, Table) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string_view in;
    Words want;
  };
  for (const Case& c : {Case{"", Words{}}, Case{" \t\n", Words{}}, Case{"a", Words{"a"}},
                        Case{"  auth \t handler\n", Words{"auth", "handler"}}, Case{"a b a", Words{"a", "b", "a"}}}) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(Fields(c.in), c.want);
  }
}

TEST(Join, Table) {
  using Parts = std::vector<std::string>;
  struct Case {
    Parts parts;
    std::string_view sep;
    std::string want;
  };
  for (const Case& c : {Case{Parts{}, " ", ""}, Case{Parts{"a"}, ", ", "a"}, Case{Parts{"a", "", "b"}, " ", "a  b"},
                        Case{Parts{"go", "test"}, ", ", "go, test"}}) {
    // An empty part still gets a separator on each side, so "a" and "b" end up two blanks apart.
    EXPECT_EQ(Join(c.parts, c.sep), c.want);
  }
}

TEST(ContainsAny, AnyPartMatches) {
  EXPECT_TRUE(ContainsAny("rate limit hit", {"quota", "rate limit"}));
  EXPECT_FALSE(ContainsAny("fine", {"quota", "limit"}));
  // No parts never match, while an empty part is found even in empty text.
  EXPECT_FALSE(ContainsAny("anything", {}));
  EXPECT_TRUE(ContainsAny("", {""}));
  // A plain array reaches the span overload without an initializer list.
  constexpr std::string_view kParts[] = {"quota", "rate limit"};
  EXPECT_TRUE(ContainsAny("rate limit hit", kParts));
  EXPECT_FALSE(ContainsAny("fine", kParts));
}

}  // namespace
}  // namespace tarnvik::base

namespace tarnvik::base {
namespace {

TEST(Excerpt, CutsBetweenCharactersAndSaysHowMuchIsLeft) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  // The large case counts 5,000,000 − 2000 = 4,998,000 bytes left out.
  for (const Case& c : {Case{"short", 10, "short"}, Case{"exactly10!", 10, "exactly10!"},
                        Case{"0123456789abc", 10, "0123456789… (3 bytes more)"},
                        // "é" is two bytes: the cut falls before it, not inside it.
                        Case{"012345678é", 10, "012345678… (2 bytes more)"},
                        Case{std::string(5'000'000, 'X'), 2000, std::string(2000, 'X') + "… (4998000 bytes more)"}}) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(Excerpt(c.text, c.limit), c.want);
  }
}

}  // namespace
}  // namespace tarnvik::base

// Only blank, tab, carriage return and newline count as space here, so a vertical tab stays inside
// the word.
TEST(SqueezeSpace, Table) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c :
       {Case{"", ""}, Case{"  a \t b\r\n c  ", "a b c"}, Case{"one", "one"}, Case{"\n\n", ""}, Case{"a\vb", "a\vb"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tarnvik::base::SqueezeSpace(c.in), c.want);
  }
}

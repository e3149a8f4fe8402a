/*
 * Tests the JSON writer's layout and its repair of malformed UTF-8, and the parsers' error
 * results. It also tests that nesting is bounded when parsing but not when writing, and covers RFC
 * 3339 time parsing from timefmt.hpp. Expected texts are literal strings compared whole, so any
 * change of spacing, escaping or message wording shows up here.
 */
#include "internal/base/json.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "internal/base/timefmt.hpp"

namespace tarnvik::base {
namespace {

TEST(MarshalJSON, GoLayout) {
  // ordered_json keeps insertion order, so zeta is written before alpha. 1.0 prints as 1, 1e21 as
  // 1e+21, and 1e-7 gets a one-digit exponent.
  ordered_json v;
  v["zeta"] = "<a&b>";
  v["alpha"] = 1.0;
  v["list"] = ordered_json::array({1, 0.5, 1e21, 1e-7});
  v["empty"] = ordered_json::array();
  v["obj"] = ordered_json::object();
  v["nil"] = nullptr;
  EXPECT_EQ(MarshalJSON(v),
            R"({"zeta":"\u003ca\u0026b\u003e","alpha":1,"list":[1,0.5,1e+21,1e-7],"empty":[],"obj":{},"nil":null})");
  // Indent defaults to 2, and the newline inside the string stays escaped.
  EXPECT_EQ(MarshalIndentJSON(ordered_json{{"a", ordered_json::array({1, 2})}, {"b", "x\ny"}}),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"x\\ny\"\n}");
}

TEST(MarshalJSON, InvalidUTF8BecomesReplacementCharacter) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c :
       {Case{"caf\xe9", "\"caf\\ufffd\""}, Case{"caf\xc3\xa9", "\"caf\xc3\xa9\""}, Case{"\xc3", "\"\\ufffd\""},
        Case{"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""}, Case{"\xc0\xaf", "\"\\ufffd\\ufffd\""},
        Case{"\xf0\x9f\x98\x80!", "\"\xf0\x9f\x98\x80!\""}, Case{"\xe2\x80\xa8", "\"\\u2028\""}}) {
    SCOPED_TRACE(c.in);
    const std::string out = MarshalJSON(json(c.in));
    EXPECT_EQ(out, c.want);
    // Each output must also parse back as JSON.
    EXPECT_TRUE(ParseJSON(out).has_value());
  }
  // Object keys go through the same escaping as string values.
  EXPECT_EQ(MarshalJSON(json{{"k\xff", 1}}), "{\"k\\ufffd\":1}");
}

TEST(ParseJSON, ErrorsAreValues) {
  EXPECT_FALSE(ParseJSON("{").has_value());
  auto ok = ParseJSON(R"({"a": [1]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"][0], 1);
}

TEST(ParseJSONSequence, ValuesOneAfterAnother) {
  // Values may be separated by newlines or by nothing, and trailing blank lines are allowed.
  auto values = ParseJSONSequence("{\"a\": 1}\n{\"b\": [2]}{\"c\": 3}\n\n");
  ASSERT_TRUE(values.has_value()) << values.error().message();
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[1]["b"][0], 2);
  EXPECT_EQ((*values)[2]["c"], 3);
  auto empty = ParseJSONSequence(" \n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // A value cut short, trailing text that is not JSON, and plain text each fail the whole call.
  for (std::string_view bad : {"{\"a\": 1}\n{", "{\"a\": 1} x", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseJSONSequence(bad).has_value());
  }
  // Fails at the depth check and never reaches the library's recursive parser.
  EXPECT_FALSE(ParseJSONSequence(std::string(50000, '[')).has_value());
}

TEST(DecodeJSON, SyntaxErrorsInPlainWords) {
  struct Case {
    std::string text;
    std::string want;
  };
  for (const Case& c : {Case{"", "unexpected end of JSON input"}, Case{"  \n", "unexpected end of JSON input"},
                        Case{"{\"2024-01-01\": {\"m\": {\"requests\": 3", "unexpected end of JSON input"},
                        Case{"{not json", "invalid character \"o\" at line 1, column 3"},
                        Case{"{\"a\": 1}\n\n  x", "invalid character \"x\" at line 3, column 3"}}) {
    SCOPED_TRACE(c.text);
    auto got = DecodeJSON(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(got.error().Is(ErrorCode::kInvalid));
  }
  auto ok = DecodeJSON(R"({"a": [1]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"][0], 1);
}

TEST(ParseJSON, NestingIsBounded) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly kMaxJSONDepth levels parse; one more level is refused.
  EXPECT_TRUE(ParseJSON(nested(kMaxJSONDepth)).has_value());
  EXPECT_TRUE(ParseOrderedJSON(nested(kMaxJSONDepth)).has_value());
  for (const std::string& text :
       {nested(kMaxJSONDepth + 1), std::string(50000, '{'), "{\"a\":" + nested(50000) + "}"}) {
    auto deep = ParseJSON(text);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message(), "json: nesting deeper than 1000 levels");
    EXPECT_FALSE(ParseOrderedJSON(text).has_value());
  }
  // Brackets inside strings, escaped quotes included, are text.
  const std::string inString = "[\"\\\"" + std::string(5000, '[') + "\"]";
  // The escaped quote keeps the scanner inside the string, so its 5000 [ characters are not
  // counted.
  EXPECT_TRUE(ParseJSON(inString).has_value());
}

TEST(MarshalJSON, WritesAnyDepth) {
  // Builds 100000 arrays alternating with 99999 objects, far past the parse bound, so that writing
  // must not recurse per level.
  constexpr int kDepth = 100000;
  json root = json::array();
  json* inner = &root;
  for (int i = 1; i < kDepth; ++i)
    inner = &inner->emplace_back(json::object()).emplace("k", json::array()).first.value();
  const std::string out = MarshalJSON(root);
  // Each array contributes [] and each object contributes {"k":}, six characters, so the length is
  // 2 per array plus 6 per object.
  EXPECT_EQ(out.size(), static_cast<size_t>(kDepth) * 2 + (kDepth - 1) * 6);
  EXPECT_TRUE(out.starts_with("[{\"k\":[{\"k\":["));
  EXPECT_TRUE(out.ends_with("]}]}]"));
  EXPECT_EQ(MarshalIndentJSON(json{{"a", json::array({json::object({{"b", 1}}), json::array()})}}, 2),
            "{\n  \"a\": [\n    {\n      \"b\": 1\n    },\n    []\n  ]\n}");
  EXPECT_TRUE(CheckEncodable(root).has_value());
  // A NaN at the innermost level is still found by the iterative check.
  inner->push_back(std::nan(""));
  EXPECT_EQ(CheckEncodable(root).error().message(), "json: unsupported value: NaN");
}

TEST(RFC3339, RoundTrip) {
  // Fractional seconds survive a format-and-parse round trip, and the +01:00 and Z forms of the
  // same instant compare equal.
  auto t = ParseRFC3339("2026-12-15T09:30:00.120000000+01:00");
  ASSERT_TRUE(t.has_value());
  auto back = ParseRFC3339(FormatRFC3339Nano(*t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*t, *back);
  auto z = ParseRFC3339("2026-12-15T08:30:00.12Z");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(*t, *z);
  EXPECT_FALSE(ParseRFC3339("yesterday").has_value());
  // A time with no zone offset is refused.
  EXPECT_FALSE(ParseRFC3339("2026-12-15T08:30:00").has_value());
}

TEST(RFC3339, FieldsAreDigitsAndTheTimeFitsTheClock) {
  struct Case {
    const char* text;
    const char* error;  // empty: parses
  };
  // The last accepted time and the first refused one differ by one nanosecond at the top of the
  // range. Fields must be fixed-width digits, with no sign, no space and no short field.
  const Case cases[] = {
      {"1678-01-01T00:00:00Z", ""},
      {"2262-04-11T23:47:16.854775807Z", ""},
      {"2262-04-11T23:47:16.854775808Z", "time \"2262-04-11T23:47:16.854775808Z\" is out of range"},
      {"1500-06-01T00:00:00Z", "time \"1500-06-01T00:00:00Z\" is out of range"},
      {"0001-01-01T00:00:00Z", "time \"0001-01-01T00:00:00Z\" is out of range"},
      {"9999-12-31T23:59:59Z", "time \"9999-12-31T23:59:59Z\" is out of range"},
      {"-202-01-01T00:00:00Z", "cannot parse \"-202-01-01T00:00:00Z\" as RFC 3339 time"},
      {" 202-01-01T00:00:00Z", "cannot parse \" 202-01-01T00:00:00Z\" as RFC 3339 time"},
      {"+999-01-01T00:00:00Z", "cannot parse \"+999-01-01T00:00:00Z\" as RFC 3339 time"},
      {"2026-1-015T00:00:00Z", "cannot parse \"2026-1-015T00:00:00Z\" as RFC 3339 time"},
      {"2026-12-15T08:30:00+-1:00", "cannot parse \"2026-12-15T08:30:00+-1:00\" as RFC 3339 time"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    // An empty error text marks a case that must parse.
    if (*c.error == '\0') {
      EXPECT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    } else {
      ASSERT_FALSE(t.has_value()) << c.text;
      EXPECT_EQ(t.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarnvik::base

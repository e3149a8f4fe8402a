#include "internal/base/unicode.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarnvik::base {
namespace {

TEST(TrimUnicodeSpace, RemovesEveryWhiteSpaceCharacterAndNothingElse) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{" \t\n\r\v\f", ""},
           Case{" a b ", "a b"},
           Case{"\u00a0x\u3000", "x"},
           Case{"\u0085\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f x", "x"},
           Case{"x\u2028\u205f\u00a0", "x"},
           // Neighbours of the white-space characters are kept.
           Case{"\u200bx\u200b", "\u200bx\u200b"},
           Case{"\u2030x\u2060", "\u2030x\u2060"},
           Case{"\u00a1x", "\u00a1x"},
           // Invalid bytes, or a sequence cut short, are not white space.
           Case{"\xa0x\xa0", "\xa0x\xa0"},
           Case{"x\xc2", "x\xc2"},
           Case{"\xe2\x80x", "\xe2\x80x"},
           Case{" \xe3\x80 ", "\xe3\x80"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want);
  }
}

TEST(UTF8Prefix, CutsBetweenCharactersOnly) {
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view want;
  };
  for (const Case& c :
       {Case{"abc", 5, "abc"}, Case{"abc", 2, "ab"}, Case{"a\u00e9b", 2, "a"}, Case{"a\u00e9b", 3, "a\u00e9"},
        Case{"\U0001F600x", 3, ""}, Case{"\U0001F600x", 4, "\U0001F600"},
        // A byte of no character is cut like a character of its own.
        Case{"a\x80\x80z", 2, "a\x80"}, Case{"", 0, ""}}) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(UTF8Prefix(c.in, c.max), c.want);
  }
}

TEST(AppendUTF8, EncodesCharactersAndReplacesWhatIsNone) {
  struct Case {
    uint32_t cp;
    std::string_view want;
  };
  for (const Case& c :
       {Case{0x41, "A"}, Case{0x7F, "\x7f"}, Case{0xE9, "\u00e9"}, Case{0x7FF, "\u07ff"}, Case{0x20AC, "\u20ac"},
        Case{0xFFFD, "\ufffd"}, Case{0x1F600, "\U0001F600"}, Case{0x10FFFF, "\U0010FFFF"},
        // No character: a surrogate or past the last code point.
        Case{0xD800, "\ufffd"}, Case{0xDFFF, "\ufffd"}, Case{0x110000, "\ufffd"}}) {
    SCOPED_TRACE(c.cp);
    std::string out = "x";
    AppendUTF8(out, c.cp);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

TEST(DecodeUTF8At, ReadsWellFormedCharactersOnly) {
  struct Case {
    std::string in;
    bool ok;
    uint32_t cp;
    size_t len;
    bool cut = false;
  };
  for (const Case& c : {
           // Well-formed, one to four bytes, at the edges of each length.
           Case{"A", true, 0x41, 1},
           Case{"\x7f", true, 0x7F, 1},
           Case{"\xc2\x80", true, 0x80, 2},
           Case{"\xdf\xbf", true, 0x7FF, 2},
           Case{"\xe0\xa0\x80", true, 0x800, 3},
           Case{"\xed\x9f\xbf", true, 0xD7FF, 3},
           Case{"\xee\x80\x80", true, 0xE000, 3},
           Case{"\xf0\x90\x80\x80", true, 0x10000, 4},
           Case{"\xf4\x8f\xbf\xbf", true, 0x10FFFF, 4},
           // Overlong forms: of NUL, of ESC, of CSI (U+009B).
           Case{"\xc0\x80", false, 0xC0, 1},
           Case{"\xc1\x9b", false, 0xC1, 1},
           Case{"\xe0\x80\x9b", false, 0xE0, 1},
           Case{"\xf0\x80\x80\x9b", false, 0xF0, 1},
           Case{"\xf0\x80\x82\x9b", false, 0xF0, 1},
           // Surrogates, and values past U+10FFFF.
           Case{"\xed\xa0\x80", false, 0xED, 1},
           Case{"\xed\xbf\xbf", false, 0xED, 1},
           Case{"\xf4\x90\x80\x80", false, 0xF4, 1},
           Case{"\xf5\x80\x80\x80", false, 0xF5, 1},
           Case{"\xff", false, 0xFF, 1},
           // A stray continuation byte; a lead whose continuation is missing.
           Case{"\x9b", false, 0x9B, 1},
           Case{"\xe2x\x80", false, 0xE2, 1},
           // Cut by the end of the text: a well-formed start.
           Case{"\xe2\x80", false, 0xE2, 1, true},
           Case{"\xf0\x9f\x91", false, 0xF0, 1, true},
           Case{"\xc2", false, 0xC2, 1, true},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const UTF8Char ch = DecodeUTF8At(c.in, 0);
    EXPECT_EQ(ch.ok, c.ok);
    EXPECT_EQ(ch.cp, c.cp);
    EXPECT_EQ(ch.len, c.len);
    EXPECT_EQ(ch.cut, c.cut);
    EXPECT_EQ(ValidUTF8(c.in), c.ok);
  }
}

}  // namespace
}  // namespace tarnvik::base

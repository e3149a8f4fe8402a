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

}  // namespace
}  // namespace tarnvik::base

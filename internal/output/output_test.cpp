/*
 * Tests for the terminal renderer: Separator and GetTerminalWidth, Render across styles, wrapping,
 * tables, GitHub extensions and hostile input, RenderMarkdown at a pseudo-terminal, and the
 * detection of theme and colour depth. StdoutTo swaps the descriptor behind standard output for a
 * pseudo-terminal or a file, so the renderer's own isatty and window-size checks see it. Env sets
 * or unsets one variable and puts the old state back when it goes out of scope. Each redirect ends
 * in its own block before any expectation runs, so test failures print to the real output. The
 * columns and controlsIn helpers read the rendered bytes back to check width and escape safety.
 */
#include "internal/output/output.hpp"

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/strings.hpp"

namespace tarnvik::output {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds n copies of the three-byte bar, the same text Separator draws, so expected lines compare
// byte for byte.
std::string repeatBar(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "━";
  return s;
}

// Points standard output somewhere else for the life of the value.
class StdoutTo {
 public:
  // The original standard output is duplicated before dup2 replaces it. The flush sends anything
  // already buffered to the old destination. The given fd is not owned here; the caller closes it.
  explicit StdoutTo(int fd) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
  }
  // Flushing first sends output buffered during the redirect to the redirect target rather than to
  // the restored output.
  ~StdoutTo() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  // Owned duplicate of the original standard output, closed once it has been restored.
  int saved_;
};

// A null value unsets the variable for the scope; destruction restores the earlier value, or
// unsets the variable again if it had none.
class Env {
 public:
  // The old value is copied into a std::string before setenv or unsetenv runs, since those may
  // change what getenv's pointer refers to.
  Env(const char* name, const char* value) : name_(name) {
    if (const char* v = ::getenv(name)) saved_ = v;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the Env; the tests pass string literals.
  const char* name_;
  // Empty when the variable was unset at construction.
  std::optional<std::string> saved_;
};

// Display columns of rendered ASCII text with its escape sequences removed.
int columns(std::string_view line) {
  int n = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    // Skips from ESC to the next 'm', which covers only the SGR sequences the renderer writes.
    if (line[i] == '\x1b') {
      while (i < line.size() && line[i] != 'm') ++i;
      continue;
    }
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each code point is
    // one column; "é" (C3 A9) counts 1. That is exact only for text without wide characters.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// openpty gives a terminal that reports 120 columns, and COLORTERM truecolor selects 24-bit
// parameters for the colour #3b4261.
TEST(Separator, FillsAPseudoTerminalInColour) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = 40;
  ws.ws_col = 120;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  Env term("TERM", "xterm-256color"), colorterm("COLORTERM", "truecolor");
  std::string sep;
  int width = 0;
  {
    StdoutTo redirect(slave);
    width = GetTerminalWidth();
    sep = Separator();
  }
  ::close(slave);
  ::close(master);
  EXPECT_EQ(width, 120);
  EXPECT_EQ(sep, "\x1b[38;2;59;66;97m" + repeatBar(120) + "\x1b[0m");
}

// A temporary file is not a terminal, so the width falls back to 80 and the line stays unstyled
// even though TERM is set.
TEST(Separator, PlainWhenRedirectedToAFile) {
  char path[] = "/tmp/tarnvik-output-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  Env term("TERM", "xterm-256color");
  std::string sep;
  int width = 0;
  {
    StdoutTo redirect(fd);
    width = GetTerminalWidth();
    sep = Separator();
  }
  ::close(fd);
  ::unlink(path);
  EXPECT_EQ(width, 80);
  EXPECT_EQ(sep, repeatBar(80));
}

// Each 32-byte unit shows as 26 columns once markup is dropped. Five units are needed to reach 150
// bytes, about 130 columns, so the text must wrap. columns ignores escapes, so the dark run is
// held to the same width.
TEST(Render, LongParagraphWrapsAtOneHundredColumns) {
  std::string para;
  while (para.size() < 150) para += "word **bold** `code` longerword ";
  for (Theme theme : {Theme::kPlain, Theme::kDark}) {
    auto r = Render(para, {.theme = theme, .depth = ColorDepth::kTrueColor, .width = kWrapWidth});
    ASSERT_TRUE(r) << r.error().message();
    const auto lines = base::SplitLines(*r);
    EXPECT_GE(lines.size(), 3u);  // two lines of text and the final break
    for (std::string_view line : lines) EXPECT_LE(columns(line), kWrapWidth) << line;
    EXPECT_EQ(r->find('\x1b') != std::string::npos, theme == Theme::kDark);
  }
}

// The 120-column word is wider than 100, so it gets a line of its own; it is neither split nor
// joined to a or b.
TEST(Render, WordsAreNeverSplit) {
  const std::string longWord(120, 'x');
  auto r = Render("a " + longWord + " b", {.theme = Theme::kPlain, .width = 100});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "a\n" + longWord + "\nb\n");
}

// The expected text shows the right-aligned Size column from "-----:", the code block indented
// four spaces, the quote bar and the rule.
TEST(Render, PlainStyleHasNoEscapes) {
  constexpr std::string_view kDoc =
      "# Plan\n\nSome *text* and ~~old~~ [a link](https://x.example).\n\n"
      "- one\n- [x] done\n\n1. first\n2. second\n\n"
      "| Name | Size |\n|------|-----:|\n| a | 10 |\n| bb | 2 |\n\n"
      "```go\nfunc main() {}\n```\n\n> quoted\n\n---\n";
  auto r = Render(kDoc, {.theme = Theme::kPlain});
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, Not(HasSubstr("\x1b")));
  EXPECT_EQ(*r,
            "# Plan\n\nSome text and old a link https://x.example.\n\n"
            "• one\n• [x] done\n\n1. first\n2. second\n\n"
            "Name │ Size\n─────┼─────\na    │   10\nbb   │    2\n\n"
            "    func main() {}\n\n│ quoted\n\n--------\n");
}

// The same code span at three depths: 38;2 RGB parameters, a 38;5 palette index, and no escapes at
// all for kNone, even under the dark theme.
TEST(Render, ColourDepths) {
  auto full = Render("`x`", {.theme = Theme::kDark, .depth = ColorDepth::kTrueColor});
  auto palette = Render("`x`", {.theme = Theme::kDark, .depth = ColorDepth::k256});
  auto none = Render("`x`", {.theme = Theme::kDark, .depth = ColorDepth::kNone});
  EXPECT_THAT(*full, HasSubstr("\x1b[38;2;224;175;104m"));
  EXPECT_THAT(*palette, HasSubstr("\x1b[38;5;179m"));
  EXPECT_EQ(*none, "x\n");
}

TEST(Render, EmojiAndWideCharactersTakeTwoColumns) {
  // ✅ ❌ have emoji presentation, 漢 is wide; ⚠ (text presentation) and é
  // are one column.
  auto table =
      Render("| Mark | Name |\n|---|---|\n| ✅ | a |\n| ❌❌ | b |\n| 漢 | c |\n| ⚠é | d |\n", {.theme = Theme::kPlain});
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, "Mark │ Name\n─────┼─────\n✅   │ a\n❌❌ │ b\n漢   │ c\n⚠é   │ d\n");
  // Four emoji take 8 columns, so two groups plus a space need 17 and wrap at width 10.
  auto wrapped = Render("✅✅✅✅ ✅✅✅✅", {.theme = Theme::kPlain, .width = 10});
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, "✅✅✅✅\n✅✅✅✅\n");
}

// Input nested far beyond what a person writes: rendered in bounded time
// and memory, the deepest text still shown, prefixes and escape sequences
// of bounded length.
TEST(Render, DeepNestingIsBounded) {
  // Deep enough that any per-level recursion, prefix growth or style growth would show in time or
  // size.
  constexpr int kDeep = 10000;
  auto repeat = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string name, markdown;
  };
  for (const Case& c : {
           Case{"quotes", repeat(">", kDeep) + " deepest text\n"},
           Case{"quotes on lines", repeat("> ", kDeep) + "deepest\n" + repeat("> ", kDeep) + "text\n"},
           Case{"lists", repeat("- ", kDeep) + "deepest text\n"},
           Case{"ordered lists", repeat("1. ", kDeep) + "deepest text\n"},
           Case{"emphasis", repeat("*", kDeep) + "deepest text" + repeat("*", kDeep) + "\n"},
           Case{"links", repeat("[", kDeep) + "deepest text" + repeat("](u)", kDeep) + "\n"},
           Case{"strong in quotes", repeat("> **", 2000) + "deepest text\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Render(c.markdown, {.theme = Theme::kDark, .depth = ColorDepth::kTrueColor});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(*r, HasSubstr("deepest"));
    // Linear: a prefix or style that grew with each level would make the
    // output quadratic in the depth (the rest of a deep line is wrapped
    // under a prefix of at most 32 levels, hence the factor).
    EXPECT_LT(r->size(), 40 * c.markdown.size() + 4096);
    // Every escape sequence, measured from ESC to its 'm', stays under 40 bytes, so styles do not
    // pile up with depth.
    for (size_t at = r->find('\x1b'); at != std::string::npos; at = r->find('\x1b', at + 1))
      EXPECT_LT(r->find('m', at) - at, 40u) << r->substr(at, 80);
  }
}

// The bytes a terminal acts on, other than the renderer's own colours (SGR
// sequences "ESC [ digits and semicolons m"): ESC, BEL, CR, DEL, a C1 control
// (U+0080 to U+009F) or a byte 0x80 to 0x9F outside well-formed UTF-8.
std::string controlsIn(std::string_view out) {
  // Walks the output once. Each well-formed SGR sequence is skipped whole; any other ESC, C0
  // control (except newline and tab) or DEL is reported.
  std::string found;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b) {
      size_t j = i + 1;
      if (j < out.size() && out[j] == '[') {
        ++j;
        while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) ++j;
        if (j < out.size() && out[j] == 'm') {
          i = j;
          continue;
        }
      }
      found += "ESC ";
    } else if (c == 0x07 || c == 0x0d || c == 0x7f || (c < 0x20 && c != '\n' && c != '\t')) {
      found += fmt::format("{:02x} ", c);
    } else if (c >= 0xC0) {
      size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) <= 0x9F) found += "C1 ";
      // Continuation bytes are stepped over, not checked.
      i += n - 1;
    } else if (c >= 0x80) {
      found += fmt::format("stray {:02x} ", c);
    }
  }
  return found;
}

// Character references are decoded by the parser after any look at the
// input, so the text the parser hands over is what is made safe: neither a
// reference nor a raw byte reaches the terminal as a control, in text, in
// link targets, in code or across the spans a backtick ends.
TEST(Render, ControlCharactersFromReferencesAreShownNotSent) {
  // shown is the visible form: ^[ for ESC, ^G for BEL, ^M for CR, ^? for DEL, and <U+009B> for a
  // C1 control.
  struct Case {
    std::string name, markdown, shown;
  };
  for (const Case& c : {
           Case{"title, clear, C1 CSI", "Step one &#27;]0;owned-title&#7; then &#x1b;[2J&#x1b;[H cleared, &#155;31m",
                "Step one ^[]0;owned-title^G then ^[[2J^[[H cleared, <U+009B>31m"},
           Case{"DEL and CR", "a&#127;b&#13;c &#X7F;", "a^?b^Mc ^?"},
           Case{"link target", "[see](http://x.example/&#27;]0;t&#7;&#13;)", "http://x.example/^[]0;t^G^M"},
           Case{"image source", "![i](&#x1B;[2J)", "^[[2J"},
           // A carriage return ends a line for the parser.
           Case{"raw bytes", "raw \x1b[2J\x07\r\x7f \xc2\x9b end", "raw ^[[2J^G ^? <U+009B> end"},
           Case{"code span joins nothing", "x\xc2`\x9b` and `\xc2`\x9b", "x\xef\xbf\xbd"},
           Case{"code block", "```\n\x1b]0;t\x07 &#27;\n```\n", "^[]0;t^G &#27;"},
           Case{"heading and table", "# h &#27;\n\n| a&#27; | b |\n|---|---|\n| &#155; | c |\n", "<U+009B>"},
       }) {
    SCOPED_TRACE(c.name);
    for (Theme theme : {Theme::kPlain, Theme::kDark}) {
      auto r = Render(c.markdown, {.theme = theme, .depth = ColorDepth::kTrueColor});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(controlsIn(*r), "") << *r;
      std::string plain = *r;
      // Strips each ESC to 'm' sequence so the same shown text matches under both themes.
      for (size_t at; (at = plain.find('\x1b')) != std::string::npos;) plain.erase(at, plain.find('m', at) - at + 1);
      EXPECT_THAT(plain, HasSubstr(c.shown));
    }
  }
}

// Unknown names such as &bogus; stay as written; &#0; and code points above U+10FFFF become
// U+FFFD; a named reference may decode to two code points.
TEST(Render, DecodesCharacterReferences) {
  auto r = Render("&copy; &amp; &lt;b&gt; &#65;&#x42; &nbsp;| &bogus; &#0; &#x110000; &NotNestedGreaterGreater;",
                  {.theme = Theme::kPlain});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "© & <b> AB \u00a0| &bogus; \ufffd \ufffd \u2aa2\u0338\n");
}

// At a terminal the answer is still styled, and what the answer itself
// carried is shown in visible form.
TEST(RenderMarkdown, StylesAtATerminalAndShowsTheAnswersControls) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = 40;
  ws.ws_col = 120;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  // COLORFGBG "15;0" has background index 0, so RenderMarkdown picks the dark theme through its
  // own terminal check.
  Env term("TERM", "xterm-256color"), colorterm("COLORTERM", "truecolor"), bg("COLORFGBG", "15;0");
  Rendered r;
  {
    StdoutTo redirect(slave);
    r = RenderMarkdown("Run `make` &#27;]0;owned&#7; and see [docs](https://x.example/&#155;).");
  }
  ::close(slave);
  ::close(master);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_THAT(r.text, HasSubstr("\x1b[38;2;224;175;104mmake\x1b[0m"));
  EXPECT_THAT(r.text, HasSubstr("^[]0;owned^G"));
  EXPECT_THAT(r.text, HasSubstr("https://x.example/<U+009B>"));
  EXPECT_EQ(controlsIn(r.text), "");
}

// Cases run in the plain style, so expected strings hold only layout.
TEST(Render, GithubExtensions) {
  struct Case {
    std::string name, markdown, want;
  };
  for (const Case& c : {
           Case{"one-dash delimiters", "a|b\n-|-\nc|d\n", "a │ b\n──┼──\nc │ d\n"},
           Case{"aligned short delimiters", "| x | y |\n|:-|-:|\n| 1 | 22 |\n", "x │  y\n──┼───\n1 │ 22\n"},
           Case{"delimiters in code stay", "```\na|b\n-|-\n```\n", "    a|b\n    -|-\n"},
           Case{"web addresses", "see https://a.example/x. and www.b.example!",
                "see https://a.example/x. and "
                "www.b.example http://www.b.example!\n"},
           Case{"e-mail", "mail a@b.example now", "mail mailto:a@b.example now\n"},
           Case{"task list", "- [ ] todo\n- [x] done\n", "• [ ] todo\n• [x] done\n"},
           Case{"strikethrough", "~~old~~ new", "old new\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Render(c.markdown, {.theme = Theme::kPlain});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
  auto dark = Render("see https://a.example/x.", {.theme = Theme::kDark});
  ASSERT_TRUE(dark);
  // In the dark style the link is underlined and coloured, and the trailing period falls outside
  // the style.
  EXPECT_EQ(*dark, "see \x1b[4;38;2;125;207;255mhttps://a.example/x\x1b[0m.\n");
}

// Inputs on which the parser's cost or the output would grow faster than the
// text: their text is still shown, and the output stays a small multiple of
// the input.
TEST(Render, CostlyShapesKeepTheirText) {
  // Each case sits at a shape the guards reshape or show as text instead of letting the parser's
  // cost or the output grow faster than the input.
  auto repeat = [](std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string name, markdown, shown;
  };
  const std::string longTarget = "http://x.example/" + std::string(2000, 'y');
  for (const Case& c : {
           Case{"open brackets", repeat("[", 5000) + "end", repeat("[", 5000) + "end"},
           Case{"link openers", repeat("[a", 3000), repeat("[a", 3000)},
           Case{"links after open brackets", repeat("[", 100) + " [t](u)", "t u"},
           Case{"long definition used often", "[a]: " + longTarget + "\n\n" + repeat("[a] ", 3000), "[a] [a]"},
           Case{"padded table", "|" + repeat("a|", 100) + "\n|" + repeat("-|", 100) + "\n" + repeat("x\n", 3000),
                "a|a|a"},
           Case{"image brackets", repeat("![[]()", 3000), "[image: [][image: []"},
           Case{"autolinks", repeat("a@b.c ", 3000), "mailto:a@b.c"},
           Case{"pipes", "a|b\n-|-\n" + repeat("|", 5000), "a │ b"},
           Case{"wide delimiter over rows of one pipe",
                "|" + repeat("a|", 4000) + "\n|" + repeat("-|", 4000) + "\n" + repeat("|\n", 4000), "a"},
           Case{"wide delimiter under a header without a pipe",
                "u\n" + repeat("|---", 4000) + "|\n---" + repeat("|\n", 4000), "u |---|---|"},
           Case{"wide delimiter indented under its header",
                "u\n    " + repeat("|---", 4000) + "|\n" + repeat("|\n", 4000), "u |---|---|"},
           Case{"wide delimiter after a rule that ended a table",
                "x\n|---|\ny\n---\nu\n" + repeat("|---", 4000) + "|\n" + repeat("|\n", 4000), "u |---|---|"},
           Case{"more columns than a table takes",
                "|" + repeat("a|", 129) + "\n|" + repeat("---|", 129) + "\n|" + repeat("b|", 129) + "\n", "|a|a|a|"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Render(c.markdown, {.theme = Theme::kDark, .depth = ColorDepth::kTrueColor});
    ASSERT_TRUE(r) << r.error().message();
    std::string plain = *r;
    // Escapes are stripped and newlines become spaces, so shown text can match across wrapped
    // lines.
    for (size_t at; (at = plain.find('\x1b')) != std::string::npos;) plain.erase(at, plain.find('m', at) - at + 1);
    std::string joined = plain;
    std::replace(joined.begin(), joined.end(), '\n', ' ');
    EXPECT_NE(joined.find(c.shown), std::string::npos) << joined.substr(0, 200);
    // The same linear bound as in the nesting test.
    EXPECT_LT(r->size(), 40 * c.markdown.size() + 4096);
  }
}

TEST(Detect, ThemeAndDepthFromTheEnvironment) {
  struct Case {
    const char* colorfgbg;
    Theme want;
  };
  // "7;default;8" is read by its last field, 8, which is dark; "junk" has no semicolon, so it is
  // light.
  for (const Case& c : {Case{"15;0", Theme::kDark}, Case{"0;15", Theme::kLight}, Case{"7;default;8", Theme::kDark},
                        Case{nullptr, Theme::kLight}, Case{"junk", Theme::kLight}}) {
    Env e("COLORFGBG", c.colorfgbg);
    EXPECT_EQ(DetectTheme(), c.want) << (c.colorfgbg ? c.colorfgbg : "unset");
  }
  struct Depth {
    const char* term;
    const char* colorterm;
    ColorDepth want;
  };
  // TERM unset means no colour even when COLORTERM asks for truecolor.
  for (const Depth& d : {Depth{nullptr, "truecolor", ColorDepth::kNone}, Depth{"dumb", nullptr, ColorDepth::kNone},
                         Depth{"xterm", "24bit", ColorDepth::kTrueColor}, Depth{"xterm", nullptr, ColorDepth::k256}}) {
    // Both variables are changed for the iteration and restored in reverse order at its end.
    Env t("TERM", d.term), ct("COLORTERM", d.colorterm);
    EXPECT_EQ(DetectColorDepth(), d.want);
  }
}

}  // namespace
}  // namespace tarnvik::output

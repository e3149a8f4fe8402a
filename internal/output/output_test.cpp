#include "internal/output/output.hpp"

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/strings.hpp"

namespace tarnvik::output {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string repeatBar(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "━";
  return s;
}

// Points standard output somewhere else for the life of the value.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutTo() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

class Env {
 public:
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
  const char* name_;
  std::optional<std::string> saved_;
};

// Display columns of rendered ASCII text with its escape sequences removed.
int columns(std::string_view line) {
  int n = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      while (i < line.size() && line[i] != 'm') ++i;
      continue;
    }
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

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

TEST(Render, WordsAreNeverSplit) {
  const std::string longWord(120, 'x');
  auto r = Render("a " + longWord + " b", {.theme = Theme::kPlain, .width = 100});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "a\n" + longWord + "\nb\n");
}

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
  auto table = Render("| Mark | Name |\n|---|---|\n| ✅ | a |\n| ❌❌ | b |\n| 漢 | c |\n| ⚠é | d |\n",
                      {.theme = Theme::kPlain});
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, "Mark │ Name\n─────┼─────\n✅   │ a\n❌❌ │ b\n漢   │ c\n⚠é   │ d\n");
  auto wrapped = Render("✅✅✅✅ ✅✅✅✅", {.theme = Theme::kPlain, .width = 10});
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, "✅✅✅✅\n✅✅✅✅\n");
}

// Input nested far beyond what a person writes: rendered in bounded time
// and memory, the deepest text still shown, prefixes and escape sequences
// of bounded length.
TEST(Render, DeepNestingIsBounded) {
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
    for (size_t at = r->find('\x1b'); at != std::string::npos; at = r->find('\x1b', at + 1))
      EXPECT_LT(r->find('m', at) - at, 40u) << r->substr(at, 80);
  }
}

TEST(Detect, ThemeAndDepthFromTheEnvironment) {
  struct Case {
    const char* colorfgbg;
    Theme want;
  };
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
  for (const Depth& d : {Depth{nullptr, "truecolor", ColorDepth::kNone}, Depth{"dumb", nullptr, ColorDepth::kNone},
                         Depth{"xterm", "24bit", ColorDepth::kTrueColor}, Depth{"xterm", nullptr, ColorDepth::k256}}) {
    Env t("TERM", d.term), ct("COLORTERM", d.colorterm);
    EXPECT_EQ(DetectColorDepth(), d.want);
  }
}

}  // namespace
}  // namespace tarnvik::output

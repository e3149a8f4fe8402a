#include "internal/base/terminal.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace tarnvik::base {
namespace {

TEST(Printable, ShowsControlCharactersAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c :
       {Case{"plain\ttext\n", "plain\ttext\n"}, Case{"\x1b]0;owned\x07", "^[]0;owned^G"},
        Case{"\x1b[2J\x1b[31mred", "^[[2J^[[31mred"}, Case{"over\rwrite", "over^Mwrite"}, Case{"del\x7f", "del^?"},
        Case{"csi\xc2\x9b"
             "31m",
             "csi<U+009B>31m"},
        Case{"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"}, Case{std::string("nul\0x", 5), "nul^@x"},
        // Bidirectional overrides and isolates reorder the rest of the line.
        Case{"a\xe2\x80\xae"
             "b\xe2\x81\xa6"
             "c\xe2\x81\xa9",
             "a<U+202E>b<U+2066>c<U+2069>"},
        Case{"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa7\xe2\x81\xa8",
             "<U+202A><U+202B><U+202C><U+202D><U+2067><U+2068>"},
        // Neighbours of those ranges are ordinary text.
        Case{"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        // A byte outside a well-formed sequence is shown as a byte: one of
        // 0x80-0x9F as an eight-bit terminal would read it, a sequence cut
        // off, and the overlong, surrogate and too-large spellings a lenient
        // terminal would decode into a control (CSI, ESC).
        Case{"x\x9b"
             "2J",
             "x<0x9B>2J"},
        Case{"\xe2\x9b"
             "A",
             "<0xE2><0x9B>A"},
        Case{"\xc2", "<0xC2>"}, Case{"\xf0\x9f\x91\x8d", "\xf0\x9f\x91\x8d"},
        Case{"\xf0\x80\x80\x9b"
             "2J",
             "<0xF0><0x80><0x80><0x9B>2J"},
        Case{"\xc0\x9b\xe0\x80\x9b\xc1\xbf", "<0xC0><0x9B><0xE0><0x80><0x9B><0xC1><0xBF>"},
        Case{"\xed\xa0\x80\xf4\x90\x80\x80\xff", "<0xED><0xA0><0x80><0xF4><0x90><0x80><0x80><0xFF>"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Printable(c.in), c.want);
  }
}

// Every way of cutting a text into two pieces gives what Printable gives
// for the whole: no cut can let a control through.
TEST(PrintableFilter, AnyCutGivesTheWholeAnswer) {
  const std::string text =
      "\x1b]52;c;SGVsbG8=\x07\x1b[2J\rBB\x7f\xc2\x9b \xe2\x80\xae!\xe2\x81\xa9 caf\xc3\xa9 \xf0\x9f\x91\x8d\xc2";
  const std::string want = Printable(text);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
      PrintableFilter f;
      std::string out;
      f.Feed(std::string_view(text).substr(0, cut), out);
      f.Feed(std::string_view(text).substr(cut, cut2 - cut), out);
      f.Feed(std::string_view(text).substr(cut2), out);
      f.Finish(out);
      ASSERT_EQ(out, want) << "cut at " << cut << " and " << cut2;
    }
  }
}

// All of a descriptor until its end.
std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Every way to print reaches the descriptors shown, in the order printed;
// only the raw channel gets through unchanged. Run in a child, whose
// standard streams are pipes.
TEST(SanitizeStandardStreams, EveryPrintCallIsShownAndRawGoesThrough) {
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    SanitizeStandardStreams();
    std::printf("printf\x1b[2J|");
    std::cout << "cout\r|" << Raw{"\x1b[1m"} << "\xc2";
    fmt::print("\x9b|fmt\x07|");
    std::fputs("puts\x7f\n", stdout);
    WriteRaw(stdout, "\x1b[0m");
    std::cerr << "cerr\x1b]0;t\x07|" << Raw{"\r"};
    fmt::print(stderr, "fmt\xe2\x80\xae|");
    std::fprintf(stderr, "%s", "\xe2");  // cut inside a sequence the next write ends
    std::fprintf(stderr, "%s",
                 "\x80\xae"
                 "end\n");
    std::clog << "clog\x1b";
    std::exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::string errText;
  std::thread errReader([&] { errText = readAll(err[0]); });
  const std::string outText = readAll(out[0]);
  errReader.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(outText, "printf^[[2J|cout^M|\x1b[1m<U+009B>|fmt^G|puts^?\n\x1b[0m");
  EXPECT_EQ(errText, "cerr^[]0;t^G|\rfmt<U+202E>|<U+202E>end\nclog^[");
}

TEST(SanitizingBuf, ShowsWhatIsWrittenAndLetsRawThrough) {
  std::ostringstream target;
  {
    SanitizingBuf buf(target);
    std::ostream out(&buf);
    EXPECT_TRUE(Sanitizes(out));
    out << "name \x1b[2J" << '\r' << "\xc2";
    out << "\x9b|" << Raw{"\x1b[1mbold\x1b[0m"} << "\x07\n";
  }
  EXPECT_EQ(target.str(), "name ^[[2J^M<U+009B>|\x1b[1mbold\x1b[0m^G\n");
  EXPECT_FALSE(Sanitizes(target));
  std::ostringstream plain;
  plain << Raw{"\x1b[0m"};
  EXPECT_EQ(plain.str(), "\x1b[0m");
}

TEST(WithoutControls, ReplacesWhatATerminalWouldObey) {
  EXPECT_EQ(WithoutControls("add\x1b]52;c;SGVsbG8=\x07\x1b[2J\rBB\x7f\xc2\x9b"), "add_]52;c;SGVsbG8=__[2J_BB__");
  EXPECT_EQ(WithoutControls("a\tb\nc\xe2\x80\xae"
                            "d\x9b"),
            "a_b_c_d_");
  EXPECT_EQ(WithoutControls("caf\xc3\xa9_\xf0\x9f\x91\x8d users"), "caf\xc3\xa9_\xf0\x9f\x91\x8d users");
}

TEST(DisplayWidth, CountsTheColumnsATerminalDraws) {
  struct Case {
    std::string text;
    int want;
  };
  for (const Case& c : {
           Case{"", 0},
           Case{"plain", 5},
           Case{"\x1b[1;38;2;1;2;3mbold\x1b[0m", 4},
           Case{"caf\xc3\xa9", 4},
           Case{"e\xcc\x81", 1},                         // e + combining acute
           Case{"\xe6\xbc\xa2\xe5\xad\x97", 4},          // 漢字
           Case{"\xe2\x9c\x85", 2},                      // ✅ emoji presentation
           Case{"\xe2\x9d\xa4", 1},                      // ❤ text presentation
           Case{"\xe2\x9d\xa4\xef\xb8\x8f", 2},          // ❤️
           Case{"\xe2\x9c\x94\xef\xb8\x8f", 2},          // ✔️
           Case{"\xe2\x9a\xa0\xef\xb8\x8f  x", 5},       // ⚠️ and two blanks
           Case{"1\xef\xb8\x8f\xe2\x83\xa3", 2},         // 1️⃣
           Case{"#\xef\xb8\x8f\xe2\x83\xa3", 2},         // #️⃣
           Case{"1\xe2\x83\xa3", 2},                     // keycap without the selector
           Case{"a\xef\xb8\x8f", 1},                     // a letter stays a letter
           Case{"\xf0\x9f\x91\x8d", 2},                  // 👍
           Case{"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2},  // 👍🏽
           Case{"\xf0\x9f\x8f\xbd", 2},                  // a skin tone alone
           // 👨‍👩‍👧‍👦, a ZWJ family of four
           Case{"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6",
                2},
           // 🏳️‍🌈, whose first part is text-wide alone
           Case{"\xf0\x9f\x8f\xb3\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x8c\x88", 2},
           // 🏃🏽‍♀️: a skin tone, a joiner and a text-wide sign with its selector
           Case{"\xf0\x9f\x8f\x83\xf0\x9f\x8f\xbd\xe2\x80\x8d\xe2\x99\x80\xef\xb8\x8f", 2},
           Case{"\xf0\x9f\x91\x8d\xf0\x9f\x91\x8d", 4},  // two pictures
           Case{"\xf0\x9f\x91\x8d x", 4},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.want);
  }
}

}  // namespace
}  // namespace tarnvik::base

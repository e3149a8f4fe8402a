/*
 * Tests LineSplitter, which cuts fed text into lines under a byte cap, and ReadLines, which feeds
 * it from a descriptor. The split helper drives a splitter as a caller would. Each piece goes to
 * Feed until a refusal or an overlong line stops it, then Finish is called. The run is written as
 * one string in bracket notation, so a whole run compares at once.
 */
#include "internal/base/lines.hpp"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnvik::base {
namespace {

using LongLine = LineSplitter::LongLine;

// What a splitter hands on, line by line: "[text]" for a whole line, an
// open side where a piece goes on ("[start>", ">middle>", ">end]"), and
// " overlong" when a line too long ended it.
std::string split(const std::vector<std::string>& pieces, size_t cap, LongLine longLine = LongLine::kStop) {
  LineSplitter s(cap, longLine);
  std::string out;
  const auto take = [&](const LineSplitter::Line& line) {
    if (!out.empty()) out += ',';
    out += (line.begins ? "[" : ">") + std::string(line.text) + (line.ends ? "]" : ">");
    return true;
  };
  // Once Feed returns false no more pieces go in, but Finish is still called; the overlong cases
  // show it hands on nothing after such a stop.
  for (const std::string& piece : pieces)
    if (!s.Feed(piece, take)) break;
  s.Finish(take);
  return s.Overlong() ? out + " overlong" : out;
}

TEST(LineSplitter, StopsAtTheFirstLineOverTheCapWhereverThePiecesEnd) {
  struct Case {
    std::string text, want;
  };
  // With a cap of 4, a line of exactly 4 bytes passes and one of 5 makes the run overlong. A
  // carriage return stays in the text, and a last line without a newline still arrives closed.
  for (const Case& c : {
           Case{"", ""},
           Case{"\n", "[]"},
           Case{"ab\ncd\n", "[ab],[cd]"},
           Case{"ab\ncd", "[ab],[cd]"},
           Case{"ab\n\ncd\n", "[ab],[],[cd]"},
           Case{"a\r\nb\r", "[a\r],[b\r]"},
           Case{"abcd\nx\n", "[abcd],[x]"},
           Case{"abcd", "[abcd]"},
           Case{"a\nabcde\nx\n", "[a] overlong"},
           Case{"a\nabcdefgh", "[a] overlong"},
           Case{"abcde", " overlong"},
       }) {
    SCOPED_TRACE(c.text);
    // Each case runs whole, one byte per piece, and cut in two at every offset, so the result
    // cannot depend on where pieces end.
    EXPECT_EQ(split({c.text}, 4), c.want);
    std::vector<std::string> bytes;
    for (char ch : c.text) bytes.emplace_back(1, ch);
    EXPECT_EQ(split(bytes, 4), c.want);
    for (size_t at = 0; at <= c.text.size(); ++at)
      EXPECT_EQ(split({c.text.substr(0, at), c.text.substr(at)}, 4), c.want);
  }
}

TEST(LineSplitter, PiecesOfALongLineGoOnAsTheHeldPartPassesTheCap) {
  struct Case {
    std::vector<std::string> pieces;
    std::string want;
  };
  for (const Case& c : {
           // A line complete within one piece passes whole, even past the cap. A line held across
           // Feeds goes out open once the held part passes 4 bytes: "abc" waits, "abcdefgh" goes
           // out, "ij" closes it. An open line left at Finish is closed by an empty end piece.
           Case{{"abcdefghij\nxy\n"}, "[abcdefghij],[xy]"},
           Case{{"abc", "defgh", "ij\nxy\n"}, "[abcdefgh>,>ij],[xy]"},
           Case{{"abcdef", "ghijkl", "\n"}, "[abcdef>,>ghijkl>,>]"},
           Case{{"abcdef"}, "[abcdef>,>]"},
           Case{{"abcd", "\n"}, "[abcd]"},
           Case{{"ab", "cd\nef"}, "[abcd],[ef]"},
       }) {
    SCOPED_TRACE(c.pieces[0]);
    EXPECT_EQ(split(c.pieces, 4, LongLine::kPieces), c.want);
  }
}

TEST(LineSplitter, TheCallbackEndsTheSplitting) {
  LineSplitter s(8);
  std::vector<std::string> got;
  const auto first = [&](const LineSplitter::Line& line) {
    got.emplace_back(line.text);
    return false;
  };
  // Refusing "a" stops everything: later Feed and Finish calls also return false and deliver
  // nothing, and a refusal is not overlong.
  EXPECT_FALSE(s.Feed("a\nb\nc", first));
  EXPECT_FALSE(s.Feed("d\n", first));
  EXPECT_FALSE(s.Finish(first));
  EXPECT_FALSE(s.Overlong());
  EXPECT_EQ(got, std::vector<std::string>{"a"});
}

TEST(ReadLines, ReadsAPipeToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than one read's worth, so the first line ends in a later read.
  const std::string text = std::string(100000, 'x') + "\nlast";
  // Writing from its own thread keeps the full pipe from blocking the test; closing the write end
  // gives ReadLines its end of file.
  std::thread writer([&] {
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  LineSplitter s(200000);
  std::vector<size_t> sizes;
  const auto take = [&](const LineSplitter::Line& line) {
    sizes.push_back(line.text.size());
    return true;
  };
  EXPECT_TRUE(ReadLines(fds[0], s, take));
  writer.join();
  EXPECT_TRUE(s.Finish(take));
  ::close(fds[0]);
  EXPECT_EQ(sizes, (std::vector<size_t>{100000, 4}));
}

}  // namespace
}  // namespace tarnvik::base

/*
 * Tests for the command history and the REPL: bounded history with ids that keep counting,
 * one-pass reference expansion, a whole scripted session through Run, how executed commands end,
 * and the ways the loop stops. Session feeds a fixed text to the REPL as its input stream and
 * collects both output streams in strings, so a test can compare the exact transcript. The session
 * test changes the process working directory and must restore it before comparing.
 */
#include "internal/repl/run.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnvik::repl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A REPL reading the given text and writing to strings.
struct Session {
  // The input is copied into the text member first because fmemopen reads straight from that
  // buffer, which must stay alive until the stream is closed.
  explicit Session(const std::string& input) : text(input) {
    repl = NewRunREPL();
    repl.in = ::fmemopen(text.data(), text.size(), "r");
    repl.out = &out;
    repl.err = &err;
  }
  // Closes the stream fmemopen opened; it can be null if fmemopen failed.
  ~Session() {
    if (repl.in) std::fclose(repl.in);
  }
  std::string text;
  RunREPL repl;
  std::ostringstream out, err;
};

// With room for 20 entries, 25 adds drop the first five, leaving ids 6 to 25, and the next add
// still gets 26.
TEST(CommandHistory, IdsAreNeverReused) {
  CommandHistory h = NewCommandHistory(20);
  EXPECT_EQ(h.String(), "No commands executed yet.");
  EXPECT_EQ(h.GetLastCommand(), nullptr);
  // Only the 25th command exits non-zero, so only its line in String shows "(exit: 2)".
  for (int i = 1; i <= 25; ++i) h.AddCommand("cmd" + std::to_string(i), "", "", i == 25 ? 2 : 0);
  const std::vector<std::string> ids = h.GetCommandsList();
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), "6");
  EXPECT_EQ(ids.back(), "25");
  auto missing = h.GetCommand("3");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "command not found: 3");
  // "06" is not found even though 6 is in the history: lookups compare the id text exactly.
  EXPECT_EQ(h.GetCommand("06").has_value(), false);
  EXPECT_EQ(h.GetCommand("7")->Command, "cmd7");
  EXPECT_EQ(h.GetLastN(2).front().ID, "24");
  EXPECT_THAT(h.String(), StartsWith("Command history (20/20):\n  [6] cmd6\n"));
  EXPECT_THAT(h.String(), HasSubstr("  [25] cmd25 (exit: 2)\n"));
  // The environment is copied into each entry when it is added, so setting it now shows up on the
  // next entry only.
  h.SetEnvironment("A", "1");
  h.AddCommand("x", "", "", 0);
  EXPECT_EQ(h.GetLastCommand()->Env.at("A"), "1");
  EXPECT_EQ(h.GetLastCommand()->ID, "26");
  EXPECT_EQ(h.GetEnvironment("B"), "");
}

// With no history, no reference expands. "$12" stays as typed while only two commands exist,
// "$lastly" expands "$last" and keeps "ly", and "$01" is left alone.
TEST(RunREPL, ExpandsReferencesInOnePass) {
  RunREPL r = NewRunREPL();
  EXPECT_EQ(r.expandReferences("echo $last $1"), "echo $last $1");
  r.history.AddCommand("echo hi", "", "", 0);  // 1
  r.history.AddCommand("echo $1", "", "", 0);  // 2: held as typed, to see that inserts are not rescanned
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : {Case{"echo $last", "echo echo $1"}, Case{"$2;$1", "echo $1;echo hi"},
                        Case{"awk '{print $1}'", "awk '{print echo hi}'"}, Case{"echo $12", "echo $12"},
                        Case{"echo $ $x $", "echo $ $x $"}, Case{"$lastly", "echo $1ly"}, Case{"$01", "$01"}}) {
    EXPECT_EQ(r.expandReferences(std::string(c.in)), c.want) << c.in;
  }
  for (int i = 3; i <= 12; ++i) r.history.AddCommand("c" + std::to_string(i), "", "", 0);
  // Once id 12 exists, "$12" takes the whole run of digits rather than "$1" followed by "2".
  EXPECT_EQ(r.expandReferences("echo $12 $1"), "echo c12 echo hi");
}

// Replays a whole session. "/output" with no id prints usage and then the recent commands. An
// empty line only prints another prompt. "echo $last" is stored as "echo false". "/cd sub" moves
// the process itself, so the prompt changes to p1.
TEST(RunREPL, SlashCommandsAndCommands) {
  const fs::path dir = fs::temp_directory_path() / ("repl-run-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  // The last line has no line feed, so "tail" is followed directly by the prompt, and end of input
  // then adds "\nGoodbye!".
  Session s(
      "/history\n  echo hi  \n/history\nfalse\n/output 1\n/output 2\n/output\n/output 9\necho $last\n"
      "/env FOO=bar=baz\n/env FOO\necho $FOO\n/env FOO=\n/env FOO\n/env a b\n/env\ncat\n/cd\n/cd missing\n/cd sub\n"
      "pwd\n/nosuch x\n/\n\n/help\nprintf tail");
  ASSERT_TRUE(s.repl.Run().has_value());
  const std::string cwd = fs::current_path().string();
  fs::current_path(old);
  // A prompt is the session directory, a colon, the invocation name and "$ ".
  const std::string p0 = dir.string() + ":" + invocationName() + "$ ";
  const std::string p1 = (dir / "sub").string() + ":" + invocationName() + "$ ";
  const std::string want = "Tarnvik Run REPL - Type /help for commands\n\n" + p0 + "No commands executed yet.\n" + p0 +
                           "hi\n" + p0 + "Command history (1/20):\n  [1] echo hi\n" + p0 + "(exit code: 1)\n" + p0 +
                           "Command [1] succeeded:\nCommand: echo hi\nOutput:\nhi\n\n" + p0 +
                           "Command [2] failed (exit 1):\nCommand: false\nError: exit status 1\n" + p0 +
                           "Usage: /output <command-id>\nRecent commands:\n  [1] echo hi\n  [2] false (failed)\n" + p0 +
                           "Command not found: 9\n" + p0 + "false\n" + p0 + "Set FOO=bar=baz\n" + p0 + "FOO=bar=baz\n" +
                           p0 + "bar=baz\n" + p0 + "Set FOO=\n" + p0 + "FOO is not set\n" + p0 +
                           "Usage: /env [key] or /env <key>=<value>\n" + p0 + "Environment variables:\n  FOO=\n" + p0 +
                           p0 + "Usage: /cd <directory>\nCurrent directory: " + dir.string() + "\n" + p0 +
                           "Failed to change directory: chdir missing: no such file or directory\n" + p0 +
                           "Changed to: " + (dir / "sub").string() + "\n" + p1 + (dir / "sub").string() + "\n" + p1 +
                           "Unknown command: /nosuch (type /help for available commands)\n" + p1 +
                           "Unknown command: / (type /help for available commands)\n" + p1 + p1 + "REPL Commands:\n";
  EXPECT_THAT(s.out.str(), StartsWith(want));
  EXPECT_THAT(s.out.str(),
              HasSubstr("All other input will be executed as a shell command.\n" + p1 + "tail" + p1 + "\nGoodbye!\n"));
  EXPECT_EQ(s.err.str(), "");
  EXPECT_EQ(cwd, (dir / "sub").string());
  EXPECT_EQ(s.repl.history.GetCommand("3")->Command, "echo false");
  EXPECT_EQ(s.repl.history.GetCommand("5")->Output, "");  // cat read end of input at once
  fs::remove_all(dir);
}

// "/quit" stops before the next line runs and prints "Goodbye!" without the line feed that end of
// input puts before it.
TEST(RunREPL, ExitEndsWithoutTheFarewellOfTheEnd) {
  Session s("/quit\necho never\n");
  ASSERT_TRUE(s.repl.Run().has_value());
  EXPECT_TRUE(s.out.str().ends_with("Goodbye!\n"));
  EXPECT_THAT(s.out.str(), Not(HasSubstr("\nGoodbye!")));
  EXPECT_TRUE(s.repl.history.Commands.empty());
}

// Standard output and error arrive interleaved in the order written, and the session's HOME
// overrides the inherited one.
TEST(RunREPL, ExecuteCommandOutcomes) {
  RunREPL r = NewRunREPL();
  std::ostringstream out;
  r.out = &out;
  r.history.SetEnvironment("HOME", "/session-home");
  r.executeCommand("echo a; echo b >&2; echo c; echo $HOME");
  EXPECT_EQ(out.str(), "a\nb\nc\n/session-home\n");
  out.str("");
  // A command killed by a signal is stored with exit code -1 and the error "signal: killed".
  r.executeCommand("kill -9 $$");
  EXPECT_EQ(out.str(), "(exit code: -1)\n");
  EXPECT_EQ(r.history.GetLastCommand()->ExitCode, -1);
  EXPECT_EQ(r.history.GetLastCommand()->Error, "signal: killed");
  out.str("");
  // A directory that cannot be entered prints the error and adds no entry, so the count stays at
  // 2.
  r.history.SetDirectory("/nonexistent-session-dir");
  r.executeCommand("true");
  EXPECT_EQ(out.str(), "Error executing command: chdir /nonexistent-session-dir: no such file or directory\n");
  EXPECT_EQ(r.history.Commands.size(), 2u);
}

// Reading from a directory fails on every attempt; after three failures in a row Run still returns
// success and says goodbye.
TEST(RunREPL, InputThatKeepsFailingEnds) {
  RunREPL r = NewRunREPL();
  std::ostringstream out, err;
  r.out = &out;
  r.err = &err;
  r.in = std::fopen("/", "r");
  ASSERT_NE(r.in, nullptr);
  ASSERT_TRUE(r.Run().has_value());
  std::fclose(r.in);
  const std::string line = "Error reading input: read /dev/stdin: is a directory\n";
  EXPECT_EQ(err.str(), line + line + line);
  EXPECT_TRUE(out.str().ends_with("\nGoodbye!\n"));
}

TEST(RunREPL, SingleShotAndPromptName) {
  EXPECT_TRUE(RunSingleShotCommand("true").has_value());
  RunREPL r = NewRunREPL();
  // Until a directory is set, the prompt is the plain one.
  EXPECT_EQ(r.prompt(), "> ");
  r.history.SetDirectory("/x");
  EXPECT_EQ(r.prompt(), "/x:" + invocationName() + "$ ");
  EXPECT_FALSE(invocationName().ends_with("/tarnvik"));
}

}  // namespace
}  // namespace tarnvik::repl

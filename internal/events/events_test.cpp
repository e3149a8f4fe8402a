/*
 * Tests for the emitter under a temporary HOME: each test sets HOME and TARNVIK_NVIM_MODE, builds
 * an emitter over an in-memory stream, and reads the log back from HOME/.tarnvik/events.jsonl. The
 * fixture unsets the mode before and after each test, so one test's mode does not carry into the
 * next.
 */
#include "internal/events/events.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/files/files.hpp"

namespace tarnvik::events {
namespace {

class EmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "tarnvik-events-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place, so t must be a writable string; home_
    // then holds the created directory.
    home_ = ::mkdtemp(t.data());
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("TARNVIK_NVIM_MODE");
  }
  void TearDown() override {
    ::unsetenv("TARNVIK_NVIM_MODE");
    std::filesystem::remove_all(home_);
  }
  std::string log() {
    auto r = files::ReadFile(home_ + "/.tarnvik/events.jsonl");
    // A log that was never created reads as empty, which lets a test assert that nothing was
    // logged.
    return r ? *r : "";
  }
  std::string home_;
};

TEST_F(EmitterTest, MarkerLinesOnlyWhenModeIsExactlyOne) {
  // Null stands for the unset variable; "1 " with its trailing space shows that the comparison is
  // exact, with no trimming.
  for (const char* mode : {static_cast<const char*>(nullptr), "true", "1 ", "0"}) {
    SCOPED_TRACE(mode ? mode : "(unset)");
    if (mode) ::setenv("TARNVIK_NVIM_MODE", mode, 1);
    else ::unsetenv("TARNVIK_NVIM_MODE");
    std::ostringstream out;
    Emitter e = NewEmitter(NewStreamWriter(out));
    ASSERT_TRUE(e.Status("working"));
    EXPECT_EQ(out.str(), "");
  }
  // Every event still reached the log.
  std::istringstream lines(log());
  int n = 0;
  for (std::string line; std::getline(lines, line);) ++n;
  // Four modes, four Status calls, and each one still reaches the log as one line even though the
  // writer was dropped.
  EXPECT_EQ(n, 4);
}

TEST_F(EmitterTest, StatusWritesOneMarkerLineAndTheSameLogLine) {
  ::setenv("TARNVIK_NVIM_MODE", "1", 1);
  std::ostringstream out;
  Emitter e = NewEmitter(NewStreamWriter(out));
  // The mode is read once, when the emitter is built.
  ::unsetenv("TARNVIK_NVIM_MODE");
  ASSERT_TRUE(e.Status("Creating plan..."));
  const std::string head = R"(__EVENT__{"type":"status","data":{"status":"Creating plan..."},"timestamp":)";
  const std::string tail = "}__EVENT__\n";
  std::string marker = out.str();
  ASSERT_TRUE(marker.starts_with(head) && marker.ends_with(tail)) << marker;
  std::string stamp = marker.substr(head.size(), marker.size() - head.size() - tail.size());
  EXPECT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  // 9 is the length of "__EVENT__" and 10 the length of "__EVENT__\n", so the log line is the
  // marker line with both markers cut off, plus a line feed.
  EXPECT_EQ(log(), marker.substr(9, marker.size() - 9 - 10) + "\n");
}

TEST_F(EmitterTest, DataLayout) {
  ::setenv("TARNVIK_NVIM_MODE", "1", 1);
  std::ostringstream out;
  Emitter e = NewEmitter(NewStreamWriter(out));
  ASSERT_TRUE(e.Complete());
  ASSERT_TRUE(e.Notify("disk <full> & more", "warn"));
  ASSERT_TRUE(e.Status("\x1b[36mStarting\x1b[0m"));
  ASSERT_TRUE(e.OpenPlan("/p/plan.md"));
  ASSERT_TRUE(e.Message("done"));
  std::string s = out.str();
  EXPECT_NE(s.find(R"({"type":"complete","data":{},"timestamp":)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("data":{"level":"warn","message":"disk \u003cfull\u003e \u0026 more"})"), std::string::npos);
  EXPECT_NE(s.find(R"("data":{"status":"\u001b[36mStarting\u001b[0m"})"), std::string::npos);
  EXPECT_NE(s.find(R"({"type":"open_plan","data":{"path":"/p/plan.md"})"), std::string::npos);
  EXPECT_NE(s.find(R"({"type":"message","data":{"content":"done"})"), std::string::npos);
}

TEST_F(EmitterTest, UncreatableLogDirectoryIsNotAFailure) {
  // A plain file where HOME should be a directory makes creating .tarnvik fail, yet the emit
  // succeeds and the marker line still arrives.
  std::string fileHome = home_ + "/not-a-dir";
  ASSERT_TRUE(files::WriteFileAtomic(fileHome, "x"));
  ::setenv("HOME", fileHome.c_str(), 1);
  ::setenv("TARNVIK_NVIM_MODE", "1", 1);
  std::ostringstream out;
  Emitter e = NewEmitter(NewStreamWriter(out));
  EXPECT_TRUE(e.Status("still here"));
  EXPECT_NE(out.str().find("still here"), std::string::npos);
}

TEST_F(EmitterTest, UnencodableDataAndFailedWriterAreErrorsAndWriteNothing) {
  ::setenv("TARNVIK_NVIM_MODE", "1", 1);
  std::ostringstream out;
  Emitter e = NewEmitter(NewStreamWriter(out));
  // A NaN fails the encodability check before the writer or the log is touched.
  auto r = e.Emit("status", {{"value", std::nan("")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(out.str(), "");

  std::ostringstream broken;
  // With badbit set the write fails, and Emit returns before it appends to the log, so the log
  // stays empty.
  broken.setstate(std::ios::badbit);
  Emitter b = NewEmitter(NewStreamWriter(broken));
  EXPECT_FALSE(b.Status("lost"));
  EXPECT_EQ(log(), "");
}

TEST_F(EmitterTest, NoHomeMeansRelativeLog) {
  std::string cwd = files::CurrentDir();
  // Without HOME the log path is relative, so the test moves into home_ to keep the created
  // directory inside the temporary tree, then moves back.
  ASSERT_EQ(::chdir(home_.c_str()), 0);
  ::unsetenv("HOME");
  EXPECT_EQ(NewEmitter(nullptr).EventLog(), ".tarnvik/events.jsonl");
  EXPECT_TRUE(files::IsDir(home_ + "/.tarnvik"));
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ::setenv("HOME", home_.c_str(), 1);
  EXPECT_EQ(NewEmitter(nullptr).EventLog(), home_ + "/.tarnvik/events.jsonl");
}

}  // namespace
}  // namespace tarnvik::events

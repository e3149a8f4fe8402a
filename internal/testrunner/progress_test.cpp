/*
 * Tests ProgressTracker through a Recorder that keeps each write as a separate piece and a clock
 * the test moves by hand. Output is fed through a real pipe, read by ParseOutput on the calling
 * thread. The tests cover duration rounding, echoing and counting, the progress line's fields and
 * truncation, clearing before echoed lines, the summary, and that no redraw follows Finish.
 */
#include "internal/testrunner/progress.hpp"

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tarnvik::testrunner {
namespace {

using namespace std::chrono_literals;

// What a tracker wrote, piece by piece, and a clock the test moves.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> pieces;
  Clock::time_point now = Clock::time_point() + 1000h;

  // Writes lock mu because the ticker and a reader may write at once.
  TrackerIO io(std::chrono::milliseconds tick = 1s) {
    return TrackerIO{.write =
                         [this](std::string_view s) {
                           std::lock_guard lock(mu);
                           pieces.emplace_back(s);
                         },
                     .now = [this] { return now; },
                     .tick = tick};
  }
  std::string text() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
  void clear() {
    std::lock_guard lock(mu);
    pieces.clear();
  }
};

// Feeds data through a pipe into the tracker's reader.
void parse(ProgressTracker& tracker, const std::string& data) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer has its own thread: 3 MiB of input would fill the pipe before anything read it.
  std::thread writer([&] {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fds[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  tracker.ParseOutput(fds[0]);
  writer.join();
}

const std::string kBar = [] {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "━";
  return s;
}();
const std::string kClear = "\r" + std::string(120, ' ') + "\r";

TEST(FormatDuration, RoundsToWholeSeconds) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // 59.6 s rounds to 60 and carries into the minutes: "1m00s".
  for (const Case& c : {Case{0s, "0s"}, Case{65s, "1m05s"}, Case{3725s, "1h02m05s"}, Case{1500ms, "2s"},
                        Case{1499ms, "1s"}, Case{59s + 600ms, "1m00s"}, Case{3600s, "1h00m00s"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.d), c.want);
  }
}

TEST(ParseOutput, EchoesEveryLineAndCountsTopLevelResults) {
  Recorder rec;
  ProgressTracker tracker("run", 600, false, rec.io());
  const std::string output =
      "=== RUN   TestA\n"
      "=== RUN   TestA/sub_one\n"
      "    --- PASS: TestA/sub_one (0.00s)\n"
      "--- PASS: TestA (0.01s)\n"
      "=== RUN   TestB\n"
      "--- FAIL: TestB (1.25s)\n"
      "=== RUN   TestC\n"
      "--- SKIP: TestC (0.00s)\n"
      "--- PASS: TestNoTime\n"
      "FAIL\n"
      "exit status 1";
  parse(tracker, output);
  // The unterminated last line "exit status 1" comes out with a line end.
  EXPECT_EQ(rec.text(), output + "\n");
  const Counts c = tracker.counts();
  // Four RUN lines including TestA/sub_one. The indented sub-result and "--- PASS: TestNoTime",
  // which has no duration, are not counted.
  EXPECT_EQ(c.totalTests, 4);
  EXPECT_EQ(c.passedTests, 1);
  EXPECT_EQ(c.failedTests, 1);
  EXPECT_EQ(c.skippedTests, 1);
  EXPECT_EQ(c.currentTest, "TestC");
}

TEST(ParseOutput, OverlongLinesAreEchoedWholeAndNotCounted) {
  Recorder rec;
  ProgressTracker tracker("run", 600, false, rec.io());
  // Over kMaxLine, so echoed but not counted. The 3 MiB line is over kMaxHeld and goes out in
  // pieces.
  const std::string longRun = "=== RUN   Test" + std::string(100 * 1024, 'x');
  // Longer than anything held back: goes out in pieces, still whole.
  const std::string huge(3 * 1024 * 1024, 'y');
  parse(tracker, longRun + "\n" + huge + "\n=== RUN   TestAfter\n");
  EXPECT_EQ(rec.text(), longRun + "\n" + huge + "\n=== RUN   TestAfter\n");
  EXPECT_EQ(tracker.counts().totalTests, 1);
  EXPECT_EQ(tracker.counts().currentTest, "TestAfter");
  // An ordinary line is one piece of output, its line end included.
  EXPECT_EQ(rec.pieces.back(), "=== RUN   TestAfter\n");
}

TEST(PrintProgress, ShowsElapsedCountsRemainingAndTheCurrentTest) {
  Recorder rec;
  ProgressTracker tracker("run", 90, false, rec.io());
  // The time-out is 90 s and 65 s have passed: "1m05s" elapsed and "25s remaining".
  rec.now += 65s;
  tracker.printProgress();
  EXPECT_EQ(rec.text(), "\r 1m05s | [OK] 0 passed | [ERROR] 0 failed |  25s remaining | [RETRY] waiting...");

  // Exactly 50 characters show whole. 51 are cut to 47 plus "...", back to 50.
  const std::string name50(50, 'n'), name51 = "Test" + std::string(47, 'm');
  parse(tracker, "=== RUN   " + name50 + "\n--- PASS: " + name50 + " (0.00s)\n");
  rec.clear();
  tracker.printProgress();
  EXPECT_EQ(rec.text(), "\r 1m05s | [OK] 1 passed | [ERROR] 0 failed |  25s remaining | [RETRY] " + name50);

  parse(tracker, "=== RUN   " + name51 + "\n--- FAIL: " + name51 + " (0.00s)\n");
  rec.clear();
  // The remaining time clamps to zero.
  rec.now += 1h;  // long past the time-out
  tracker.printProgress();
  EXPECT_EQ(rec.text(),
            "\r 1h01m05s | [OK] 1 passed | [ERROR] 1 failed |  0s remaining | [RETRY] " + name51.substr(0, 47) + "...");
}

TEST(PrintProgress, AnyTimeOutFits) {
  Recorder rec;
  // INT64_MAX is capped to kMaxTimeout, so it shows 876000h.
  ProgressTracker tracker("run", INT64_MAX, false, rec.io());
  tracker.printProgress();
  EXPECT_EQ(rec.text(), "\r 0s | [OK] 0 passed | [ERROR] 0 failed |  876000h00m00s remaining | [RETRY] waiting...");
}

TEST(PrintProgress, ALineEchoedAfterItClearsItFirst) {
  Recorder rec;
  ProgressTracker tracker("run", 600, false, rec.io());
  tracker.printProgress();
  parse(tracker, "=== RUN   TestA\nok\n");
  // The pieces are the progress line, the clear joined to the first line, then "ok\n" with no
  // clear because lineDrawn_ was reset.
  ASSERT_EQ(rec.pieces.size(), 3u);
  EXPECT_EQ(rec.pieces[1], kClear + "=== RUN   TestA\n");
  EXPECT_EQ(rec.pieces[2], "ok\n");
}

TEST(Finish, PrintsTheSummaryOfTheRun) {
  struct Case {
    std::string name, output;
    bool success;
    std::string want;
  };
  const std::string passLines = "=== RUN   TestA\n=== RUN   TestA/x\n--- PASS: TestA (0.00s)\n";
  for (const Case& c : {
           Case{"passed", passLines, true, "[OK] All tests passed! (1/1)\n"},
           Case{"failed", passLines + "=== RUN   TestB\n--- FAIL: TestB (0.00s)\n", false,
                "[ERROR] Tests failed! (1 passed, 1 failed)\n"},
           Case{"skipped", passLines + "=== RUN   TestS\n--- SKIP: TestS (0.00s)\n", true,
                "[OK] All tests passed! (1/2)\n   [SKIP]  1 skipped\n"},
           Case{"no run lines, passed", "ok\n", true, "[OK] All tests passed!\n"},
           Case{"no run lines, failed", "build failed\n", false, "[ERROR] Tests failed!\n"},
       }) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    ProgressTracker tracker("run", 600, false, rec.io());
    parse(tracker, c.output);
    // Drops the echoed lines so only the summary is compared.
    rec.clear();
    // 3725 s formats as "1h02m05s".
    rec.now += 3725s;
    tracker.Finish(c.success);
    EXPECT_EQ(rec.text(), kClear + "\n" + kBar + "\n" + c.want + " Total time: 1h02m05s\n");
  }
}

TEST(Finish, NoProgressLineLandsAfterTheSummary) {
  Recorder rec;
  // A 5 ms tick; the loop waits up to 400 × 5 ms = 2 s for the first redraw.
  auto tracker = NewProgressTracker("run", 600, false, rec.io(5ms));
  tracker->Start();
  for (int i = 0; i < 400 && rec.text().find("waiting...") == std::string::npos; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_NE(rec.text().find("[RETRY] waiting..."), std::string::npos);
  tracker->Finish(true);
  // Finish has joined the ticker, so the count must hold through the 50 ms sleep.
  const size_t pieces = rec.pieces.size();
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.pieces.size(), pieces);
  // "0s" because the Recorder's clock never moved.
  EXPECT_TRUE(rec.pieces.back().ends_with(" Total time: 0s\n"));
}

}  // namespace
}  // namespace tarnvik::testrunner

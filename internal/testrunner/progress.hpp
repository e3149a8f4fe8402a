// The end-to-end suite runner: `go test` over tests/e2e/<category> with the
// output echoed, a progress line redrawn every second, a summary at the end
// and, on request, a desktop notification.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.hpp"

namespace re2 {
class RE2;
}

namespace tarnvik::testrunner {

using Clock = std::chrono::steady_clock;

// Where the tracker writes and what time it is; standard output and the
// steady clock unless a test says otherwise. Each call of write is one piece
// of output that nothing else cuts into.
struct TrackerIO {
  std::function<void(std::string_view)> write{};
  std::function<Clock::time_point()> now{};
  std::chrono::milliseconds tick{std::chrono::seconds(1)};
};

// What the readers have counted so far.
struct Counts {
  int totalTests = 0;
  int passedTests = 0;
  int failedTests = 0;
  int skippedTests = 0;
  std::string currentTest;
};

// One run's counters, shared by the main thread, the ticker and the two
// output readers.
class ProgressTracker {
 public:
  ProgressTracker(std::string category, int64_t timeout, bool notify, TrackerIO io = {});
  ~ProgressTracker();  // stops and joins the ticker when Finish did not
  ProgressTracker(const ProgressTracker&) = delete;
  ProgressTracker& operator=(const ProgressTracker&) = delete;

  // Starts the ticker, which redraws the progress line on every tick.
  void Start();
  // Closes the stop signal (once; later calls do nothing).
  void Stop();
  // Reads the stream (a file descriptor, closed at its end) line by line:
  // echoes each line, then counts the run and top-level result lines.
  void ParseOutput(int fd);
  // Stops and joins the ticker, clears the progress line, prints the summary
  // and posts the notification when it is on.
  void Finish(bool success);

  // One redraw of the progress line, as the ticker does it.
  void printProgress();
  Counts counts() const;

 private:
  void updateProgress();
  void echo(std::string_view text, bool lineStart);
  void count(std::string_view line);
  void write(std::string_view text);
  std::chrono::nanoseconds elapsed() const;
  void sendNotification(bool success);

  TrackerIO io_;
  Clock::time_point startTime;
  int64_t timeout;
  std::string category;
  bool notify;

  mutable std::mutex mu;  // guards the counters and currentTest
  Counts counts_;

  // The stop signal and the ticker it ends.
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done = false;
  std::thread ticker_;

  // Serialises the pieces of output; a progress line left standing is
  // cleared before the next echoed line, so no line lands behind it.
  std::mutex outMu_;
  bool lineDrawn_ = false;

  std::unique_ptr<re2::RE2> testPattern, statusPattern, summaryPattern;
};

std::unique_ptr<ProgressTracker> NewProgressTracker(std::string category, int64_t timeout, bool notify,
                                                    TrackerIO io = {});

// Runs the suite of the category ("all" is the whole of tests/e2e) in the
// working directory with a time-out in seconds. The backend, profile and
// time-out reach the tests as E2E_BACKEND, E2E_PROFILE and E2E_TIMEOUT. A
// failing suite is "tests failed", after the summary.
Result<void> RunTestsWithProgress(const std::string& category, const std::string& backend, const std::string& profile,
                                  int64_t timeout, bool notify);

// "0s", "45s", "1m05s", "1h02m05s": whole seconds, halves rounded up.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace tarnvik::testrunner

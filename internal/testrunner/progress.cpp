/*
 * Runs `go test` over an end-to-end category as a piped child and turns its output into a live
 * progress display. Two reader threads run ParseOutput, one per pipe: each echoes lines through
 * echo and counts run and result lines under mu. A ticker thread started by Start calls
 * printProgress on every tick until Stop sets done. outMu_ serialises every write, and lineDrawn_
 * records whether the last piece was a progress line, so the next echoed line first blanks it with
 * clearLine. RunTestsWithProgress calls Finish only after both readers are joined and the child
 * has been waited on.
 */
#include "internal/testrunner/progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>

#include <re2/re2.h>

#include "internal/base/format.hpp"
#include "internal/base/lines.hpp"
#include "internal/base/terminal.hpp"
#include "internal/base/unicode.hpp"
#include "internal/files/files.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::testrunner {
namespace {

// Lines up to this size are counted; a longer one is only echoed.
constexpr size_t kMaxLine = 64 * 1024;
// A line without its end yet is held at most this long before the part read
// so far is echoed, so a child that never ends its line cannot fill memory.
constexpr size_t kMaxHeld = 1024 * 1024;
// A longer name is cut by base::UTF8Prefix to 47 and given "...", so the field stays at 50.
constexpr size_t kCurrentTestWidth = 50;
// 100 years of 365 days is 3,153,600,000 s, about 3.15e18 ns, below int64's 9.22e18; it shows as
// 876000h00m00s.
constexpr int64_t kMaxTimeout = int64_t{100} * 365 * 24 * 3600;

std::string bar() {
  std::string line;
  for (int i = 0; i < 40; ++i) line += "━";
  return line;
}

const std::string& clearLine() {
  // A carriage return, 120 spaces and a carriage return blank a progress line of up to 120 columns
  // and leave the cursor at its start.
  static const std::string text = "\r" + std::string(120, ' ') + "\r";
  return text;
}

// Raw: what is written is the test suite's own output, echoed as it ran,
// and our redraws of the progress line over it.
void writeStdout(std::string_view text) { std::cout << base::Raw{text} << std::flush; }

// "all" becomes "All"; any other category has its first byte upper-cased, e.g. "chat" to "Chat";
// an empty one stays empty.
std::string title(const std::string& category) {
  if (category == "all") return "All";
  std::string t = category;
  if (!t.empty()) t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return t;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t ns = d.count();
  // Rounds half away from zero: 1500ms gives (1.5e9 + 0.5e9) / 1e9 = 2, and 1499ms gives 1.999e9 /
  // 1e9 = 1.
  const int64_t s = ns >= 0 ? (ns + kSecond / 2) / kSecond : -((-ns + kSecond / 2) / kSecond);
  // 3725 s splits into h = 1, m = 2, sec = 5, giving "1h02m05s".
  const int64_t h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  if (h > 0) return Sprintf("%dh%02dm%02ds", h, m, sec);
  if (m > 0) return Sprintf("%dm%02ds", m, sec);
  return Sprintf("%ds", sec);
}

ProgressTracker::ProgressTracker(std::string category, int64_t timeout, bool notify, TrackerIO io)
    : io_(std::move(io)), timeout(timeout), category(std::move(category)), notify(notify) {
  // Empty hooks fall back to standard output and the steady clock. startTime comes from io_.now,
  // so a test clock decides elapsed().
  if (!io_.write) io_.write = writeStdout;
  if (!io_.now) io_.now = [] { return Clock::now(); };
  startTime = io_.now();
  testPattern = std::make_unique<re2::RE2>(R"(^=== RUN\s+(.+)$)");
  // Only unindented result lines with a "(N.NNs)" duration match, so subtest results and lines
  // without a time are not counted.
  statusPattern = std::make_unique<re2::RE2>(R"(^---\s+(PASS|FAIL|SKIP):\s+(.+)\s+\([\d.]+s\)$)");
  summaryPattern = std::make_unique<re2::RE2>(R"(^(PASS|FAIL)$)");
}

ProgressTracker::~ProgressTracker() {
  // Without this join, a tracker dropped after Start but before Finish (as on a failed child
  // start) would destroy a joinable thread.
  Stop();
  if (ticker_.joinable()) ticker_.join();
}

std::unique_ptr<ProgressTracker> NewProgressTracker(std::string category, int64_t timeout, bool notify, TrackerIO io) {
  return std::make_unique<ProgressTracker>(std::move(category), timeout, notify, std::move(io));
}

void ProgressTracker::Start() {
  // While a ticker exists, a second Start does nothing.
  if (!ticker_.joinable()) ticker_ = std::thread([this] { updateProgress(); });
}

void ProgressTracker::Stop() {
  std::lock_guard lock(doneMu_);
  // Setting done under doneMu_ means the ticker's predicate sees it either before it waits or when
  // it wakes, so no stop is lost.
  done = true;
  doneCv_.notify_all();
}

void ProgressTracker::updateProgress() {
  std::unique_lock lock(doneMu_);
  // The first redraw comes one tick after Start. Ticks use the real clock, not io_.now.
  auto next = Clock::now() + io_.tick;
  for (;;) {
    if (doneCv_.wait_until(lock, next, [this] { return done; })) return;
    // Unlocked while drawing, so Stop is not held up by a slow write.
    lock.unlock();
    printProgress();
    lock.lock();
    // Ticks missed while the terminal was slow are dropped, not made up.
    next = std::max(next + io_.tick, Clock::now());
  }
}

std::chrono::nanoseconds ProgressTracker::elapsed() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(io_.now() - startTime);
}

void ProgressTracker::write(std::string_view text) {
  std::lock_guard lock(outMu_);
  io_.write(text);
  lineDrawn_ = false;
}

void ProgressTracker::printProgress() {
  // Lock order is mu, then outMu_. count takes only mu, and echo and write take only outMu_, so no
  // cycle forms.
  std::lock_guard lock(mu);
  const auto spent = elapsed();
  // Capped so that a time-out of any size fits in nanoseconds.
  const auto limit = std::chrono::seconds(std::min<int64_t>(timeout, kMaxTimeout));
  // Clamped so a run past its time-out shows "0s remaining".
  const auto left = std::max(std::chrono::nanoseconds(limit) - spent, std::chrono::nanoseconds(0));
  std::string current = counts_.currentTest.empty() ? "waiting..." : counts_.currentTest;
  if (current.size() > kCurrentTestWidth)
    current = std::string(base::UTF8Prefix(current, kCurrentTestWidth - 3)) + "...";
  // Begins with "\r" and has no line end, so each redraw overwrites the last one in place.
  const std::string text =
      Sprintf("\r %s | [OK] %d passed | [ERROR] %d failed |  %s remaining | [RETRY] %s", formatDuration(spent),
              counts_.passedTests, counts_.failedTests, formatDuration(left), current);
  std::lock_guard out(outMu_);
  io_.write(text);
  lineDrawn_ = true;
}

void ProgressTracker::echo(std::string_view text, bool lineStart) {
  std::string piece;
  std::lock_guard lock(outMu_);
  // The clear goes out in the same write as the line, so nothing can land between them. Only a
  // piece that begins a line gets it.
  if (lineStart && lineDrawn_) piece = clearLine();
  piece.append(text);
  io_.write(piece);
  lineDrawn_ = false;
}

void ProgressTracker::count(std::string_view line) {
  std::string name, status;
  std::lock_guard lock(mu);
  // Each RUN line counts, subtests included, and becomes the current test.
  if (re2::RE2::FullMatch(line, *testPattern, &name)) {
    counts_.currentTest = std::move(name);
    ++counts_.totalTests;
  } else if (re2::RE2::FullMatch(line, *statusPattern, &status)) {
    if (status == "FAIL") ++counts_.failedTests;
    else if (status == "PASS") ++counts_.passedTests;
    else ++counts_.skippedTests;
  }
}

void ProgressTracker::ParseOutput(int fd) {
  base::LineSplitter lines(kMaxHeld, base::LineSplitter::LongLine::kPieces);
  const auto take = [&](const base::LineSplitter::Line& line) {
    // A piece that ends its line carries its "\n" in the same write.
    echo(line.ends ? std::string(line.text) + "\n" : std::string(line.text), line.begins);
    // Only whole lines of at most 64 KiB are matched. A longer "=== RUN" line is echoed but not
    // counted.
    if (line.whole() && line.text.size() <= kMaxLine) count(line.text);
    return true;
  };
  // A read error ends the output as its end does: what came is echoed.
  (void)base::ReadLines(fd, lines, take);
  // Hands over whatever is still held after the last line end.
  lines.Finish(take);
  ::close(fd);
}

Counts ProgressTracker::counts() const {
  std::lock_guard lock(mu);
  return counts_;
}

void ProgressTracker::Finish(bool success) {
  Stop();
  // The ticker is joined before the summary is built, so no redraw can follow it.
  if (ticker_.joinable()) ticker_.join();
  const Counts c = counts();
  std::string out = clearLine() + "\n" + bar() + "\n";
  if (c.totalTests > 0) {
    if (success)
      out += Sprintf("[OK] All tests passed! (%d/%d)\n", c.passedTests, c.passedTests + c.failedTests + c.skippedTests);
    else out += Sprintf("[ERROR] Tests failed! (%d passed, %d failed)\n", c.passedTests, c.failedTests);
    if (c.skippedTests > 0) out += Sprintf("   [SKIP]  %d skipped\n", c.skippedTests);
  } else {
    // With no RUN lines, as when the build fails, there are no counts to show.
    out += success ? "[OK] All tests passed!\n" : "[ERROR] Tests failed!\n";
  }
  out += Sprintf(" Total time: %s\n", formatDuration(elapsed()));
  write(out);
  if (notify) sendNotification(success);
}

void ProgressTracker::sendNotification(bool success) {
  // Only a non-empty value turns notifications off.
  const char* off = std::getenv("TARNVIK_NO_NOTIFY");
  if (off && *off) return;
  const Counts c = counts();
  const std::string message =
      success ? Sprintf("[OK] All tests passed (%d/%d)", c.passedTests, c.totalTests)
              : Sprintf("[ERROR] Tests failed (%d passed, %d failed)", c.passedTests, c.failedTests);
  const std::string script = Sprintf(R"(display notification "%s" with title "%s" sound name "%s")", message,
                                     "Tarnvik E2E Tests", success ? "Glass" : "Basso");
  // Only macOS has osascript; elsewhere the start fails and nothing is posted.
  (void)proc::Run(proc::Command{.args = {"osascript", "-e", script}});
}

Result<void> RunTestsWithProgress(const std::string& category, const std::string& backend, const std::string& profile,
                                  int64_t timeout, bool notify) {
  const std::string dir = category == "all" ? "tests/e2e" : "tests/e2e/" + category;
  if (files::Missing(dir))
    return Failf("test directory not found: %s\n\nAvailable categories: run, chat, tdd, integration", dir);

  ::setenv("E2E_BACKEND", backend.c_str(), 1);
  ::setenv("E2E_PROFILE", profile.c_str(), 1);
  ::setenv("E2E_TIMEOUT", std::to_string(timeout).c_str(), 1);

  // Our own line, naming what the user typed: through the sanitising
  // stream, unlike the suite's output.
  std::cout << Sprintf("Running %s tests from %s...\n\n", title(category), dir) << std::flush;
  auto tracker = NewProgressTracker(category, timeout, notify);
  tracker->Start();
  auto child = proc::StartPiped(proc::Command{
      .args = {"go", "test", "-tags=e2e", "-v", "-timeout", Sprintf("%ds", timeout), Sprintf("./%s/...", dir)}});
  // Only Stop here; the destructor joins the ticker.
  if (!child) {
    tracker->Stop();
    return Fail(child.error());
  }
  const int outFd = child->TakeStdout(), errFd = child->TakeStderr();
  // Both pipes are drained at once, so a full stderr cannot block the child while stdout is read.
  // The lambdas capture by reference and are joined before return.
  std::thread outReader([&] { tracker->ParseOutput(outFd); });
  std::thread errReader([&] { tracker->ParseOutput(errFd); });
  outReader.join();
  errReader.join();
  // Only now: the readers are at the end of both pipes.
  const proc::Outcome end = child->Wait();
  // The summary shows even on failure; the error comes only after it.
  tracker->Finish(end.ok());
  if (!end.ok()) return Fail("tests failed");
  return Ok();
}

}  // namespace tarnvik::testrunner

// The readers of test and lint output. They walk each line in place, field
// by field, without copying it.

#include <limits>

#include "internal/base/strings.hpp"
#include "internal/validation/lines.hpp"

namespace tarnvik::validation {
namespace {

// Calls fn(previous field, field) for every field after the first, fields
// being runs of non-blank characters.
template <typename Fn>
void forEachFieldPair(std::string_view line, Fn&& fn) {
  std::string_view prev;
  bool first = true;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && base::IsSpace(line[i])) ++i;
    if (i == n) break;
    const size_t b = i;
    while (i < n && !base::IsSpace(line[i])) ++i;
    const std::string_view field = line.substr(b, i - b);
    if (!first) fn(prev, field);
    first = false;
    prev = field;
  }
}

// An optional sign and the digits that follow, stopping at the first other
// character. A field without digits, or one out of range, gives nothing.
bool scanInt(std::string_view field, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  const size_t digits = i;
  uint64_t v = 0;
  constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(field[i] - '0');
    if (v > limit) return false;
  }
  if (i == digits) return false;
  if (!negative && v == limit) return false;
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

void setFrom(std::string_view numberField, Tally& count) {
  int64_t v;
  if (scanInt(numberField, v)) count.Set(v);
}

char foldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether the line, lower-cased, holds the lower-case ASCII word.
bool containsFolded(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  const char first = word[0];
  const size_t last = line.size() - word.size();
  for (size_t i = 0; i <= last; ++i) {
    if (foldASCII(line[i]) != first) continue;
    size_t k = 1;
    while (k < word.size() && foldASCII(line[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

bool isWordChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// phrase standing as words: "10 issues" holds "0 issues", which does not count.
bool containsWords(std::string_view text, std::string_view phrase) {
  for (size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
    const size_t end = at + phrase.size();
    if ((at == 0 || !isWordChar(text[at - 1])) && (end == text.size() || !isWordChar(text[end]))) return true;
  }
  return false;
}

std::string_view dropTrailingComma(std::string_view field) {
  if (!field.empty() && field.back() == ',') field.remove_suffix(1);
  return field;
}

// Whether the line holds " passed". pytest's verbose lines are padded with
// long runs of blanks, so the rarer letter is searched first.
bool holdsPassed(std::string_view line) {
  for (size_t at = line.find("passed"); at != std::string_view::npos; at = line.find("passed", at + 1))
    if (at > 0 && line[at - 1] == ' ') return true;
  return false;
}

void readTest(TestResult& r, TestFormat format, std::string_view output) {
  TestLines lines(format);
  forEachLine(output, [&](std::string_view line) { lines.Line(line); });
  lines.ApplyTo(r);
}

}  // namespace

void TestLines::Line(std::string_view line) {
  switch (format_) {
    case TestFormat::kGo:
      if (!line.contains("--- ")) return;
      if (line.contains("--- PASS:")) passed_.Add();
      else if (line.contains("--- FAIL:")) failed_.Add();
      else if (line.contains("--- SKIP:")) skipped_.Add();
      return;
    case TestFormat::kJest:
      if (!line.contains("Tests:")) return;
      forEachFieldPair(line, [&](std::string_view number, std::string_view field) {
        if (field == "passed,") setFrom(number, passed_);
        else if (field == "failed,") setFrom(number, failed_);
        else if (field.starts_with("skipped")) setFrom(number, skipped_);
      });
      return;
    case TestFormat::kPytest:
      if (!holdsPassed(line)) return;
      forEachFieldPair(line, [&](std::string_view number, std::string_view field) {
        // "1 failed, 2 passed, 1 skipped in 0.12s": all but the last word
        // carry the list's comma.
        field = dropTrailingComma(field);
        if (field == "passed") setFrom(number, passed_);
        else if (field == "failed") setFrom(number, failed_);
        else if (field == "skipped") setFrom(number, skipped_);
      });
      return;
    case TestFormat::kElixir:
      if (!line.contains("tests,")) return;
      forEachFieldPair(line, [&](std::string_view number, std::string_view field) {
        if (field.contains("tests")) setFrom(number, total_);
        else if (field.contains("failure")) setFrom(number, failed_);
      });
      return;
    case TestFormat::kRSpec:
      if (!line.contains("examples,")) return;
      forEachFieldPair(line, [&](std::string_view number, std::string_view field) {
        if (field.contains("examples")) setFrom(number, total_);
        else if (field.contains("failure")) setFrom(number, failed_);
      });
      return;
  }
}

void TestLines::Append(const TestLines& later) {
  passed_.Append(later.passed_);
  failed_.Append(later.failed_);
  skipped_.Append(later.skipped_);
  total_.Append(later.total_);
}

void TestLines::ApplyTo(TestResult& r) const {
  r.Failed = failed_.From(r.Failed);
  if (format_ == TestFormat::kElixir || format_ == TestFormat::kRSpec) {
    // ExUnit's and RSpec's summaries count every test, failures included
    // (RSpec's pending ones among the passed).
    r.Passed = total_.From(0) - r.Failed;
    return;
  }
  r.Passed = passed_.From(r.Passed);
  r.Skipped = skipped_.From(r.Skipped);
}

void LintLines::Line(std::string_view line) {
  if (containsFolded(line, "error") || line.contains("\u2717")) ++errors_;
  else if (containsFolded(line, "warning") || line.contains("\u26a0")) ++warnings_;
  // The phrases hold no line feed, so a line is as good a text as the whole.
  if (!none_) none_ = containsWords(line, "0 issues") || containsWords(line, "no issues");
}

void LintLines::Append(const LintLines& later) {
  errors_ += later.errors_;
  warnings_ += later.warnings_;
  none_ = none_ || later.none_;
}

void LintLines::ApplyTo(LintResult& r) const {
  r.Errors = none_ ? 0 : errors_;
  r.Warnings = none_ ? 0 : warnings_;
  r.Issues = r.Errors + r.Warnings;
}

void TestResult::parseGoOutput(std::string_view output) { readTest(*this, TestFormat::kGo, output); }
void TestResult::parseJestOutput(std::string_view output) { readTest(*this, TestFormat::kJest, output); }
void TestResult::parsePytestOutput(std::string_view output) { readTest(*this, TestFormat::kPytest, output); }
void TestResult::parseElixirOutput(std::string_view output) { readTest(*this, TestFormat::kElixir, output); }
void TestResult::parseRSpecOutput(std::string_view output) { readTest(*this, TestFormat::kRSpec, output); }

LintResult parseIssues(std::string_view output) {
  LintLines lines;
  forEachLine(output, [&](std::string_view line) { lines.Line(line); });
  LintResult r;
  lines.ApplyTo(r);
  return r;
}

}  // namespace tarnvik::validation

// The readers of test and lint output, fed one line at a time as a tool
// prints it, so that the whole output is counted however little of it is
// kept. One reader reads one stream; the readers of standard output and of
// standard error are joined afterwards as if the one's lines had come after
// the other's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/validation/validation.hpp"

namespace tarnvik::validation {

// One count as a stream of lines changes it: replaced by each figure read,
// the last one winning, and added to line by line after that.
class Tally {
 public:
  void Set(int64_t v) {
    replaced_ = v;
    added_ = 0;
  }
  void Add() { ++added_; }
  // The count after these lines, from what it was before them.
  int64_t From(int64_t before) const { return (replaced_ ? *replaced_ : before) + added_; }
  // These lines, then later's.
  void Append(const Tally& later) {
    if (later.replaced_) {
      replaced_ = later.replaced_;
      added_ = 0;
    }
    added_ += later.added_;
  }

 private:
  std::optional<int64_t> replaced_;
  int64_t added_ = 0;
};

enum class TestFormat { kGo, kJest, kPytest, kElixir, kRSpec };

// The counts of a test run's lines, in one of the formats of TestResult's
// parsers (which read a whole text through it).
class TestLines {
 public:
  explicit TestLines(TestFormat format) : format_(format) {}
  void Line(std::string_view line);
  void Append(const TestLines& later);
  // Sets r's counts as the lines read them.
  void ApplyTo(TestResult& r) const;

 private:
  TestFormat format_;
  Tally passed_, failed_, skipped_, total_;
};

// The counts of a linter's lines, as parseIssues reads them.
class LintLines {
 public:
  void Line(std::string_view line);
  void Append(const LintLines& later);
  // Errors, Warnings and Issues.
  void ApplyTo(LintResult& r) const;

 private:
  int64_t errors_ = 0, warnings_ = 0;
  bool none_ = false;  // "0 issues" or "no issues" was said
};

// Calls fn for every line of text, split at line feeds only; a text ending
// in one has an empty last line.
template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace tarnvik::validation

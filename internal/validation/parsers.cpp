// The readers of test and lint output. They walk the captured text in place,
// line by line and field by field, without copying it.

#include <limits>

#include "internal/base/strings.hpp"
#include "internal/validation/validation.hpp"

namespace tarnvik::validation {
namespace {

// Like base::SplitLines, but one line at a time: a million-line output needs
// no vector of its lines.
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

void setFrom(std::string_view numberField, int64_t& count) {
  int64_t v;
  if (scanInt(numberField, v)) count = v;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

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

}  // namespace

void TestResult::parseGoOutput(std::string_view output) {
  forEachLine(output, [&](std::string_view line) {
    if (!contains(line, "--- ")) return;
    if (contains(line, "--- PASS:")) ++Passed;
    else if (contains(line, "--- FAIL:")) ++Failed;
    else if (contains(line, "--- SKIP:")) ++Skipped;
  });
}

void TestResult::parseJestOutput(std::string_view output) {
  forEachLine(output, [&](std::string_view line) {
    if (!contains(line, "Tests:")) return;
    forEachFieldPair(line, [&](std::string_view number, std::string_view field) {
      if (field == "passed,") setFrom(number, Passed);
      else if (field == "failed,") setFrom(number, Failed);
      else if (field.starts_with("skipped")) setFrom(number, Skipped);
    });
  });
}

void TestResult::parsePytestOutput(std::string_view output) {
  forEachLine(output, [&](std::string_view line) {
    if (!holdsPassed(line)) return;
    forEachFieldPair(line, [&](std::string_view number, std::string_view field) {
      // "1 failed, 2 passed, 1 skipped in 0.12s": all but the last word
      // carry the list's comma.
      field = dropTrailingComma(field);
      if (field == "passed") setFrom(number, Passed);
      else if (field == "failed") setFrom(number, Failed);
      else if (field == "skipped") setFrom(number, Skipped);
    });
  });
}

void TestResult::parseElixirOutput(std::string_view output) {
  int64_t total = 0;
  forEachLine(output, [&](std::string_view line) {
    if (!contains(line, "tests,")) return;
    forEachFieldPair(line, [&](std::string_view number, std::string_view field) {
      if (contains(field, "tests")) setFrom(number, total);
      else if (contains(field, "failure")) setFrom(number, Failed);
    });
  });
  // ExUnit's summary counts every test, failures included.
  Passed = total - Failed;
}

void TestResult::parseRSpecOutput(std::string_view output) {
  int64_t examples = 0;
  forEachLine(output, [&](std::string_view line) {
    if (!contains(line, "examples,")) return;
    forEachFieldPair(line, [&](std::string_view number, std::string_view field) {
      if (contains(field, "examples")) setFrom(number, examples);
      else if (contains(field, "failure")) setFrom(number, Failed);
    });
  });
  Passed = examples - Failed;
}

LintResult parseIssues(std::string_view output) {
  LintResult r;
  forEachLine(output, [&](std::string_view line) {
    if (containsFolded(line, "error") || contains(line, "\u2717")) {
      ++r.Errors;
      ++r.Issues;
    } else if (containsFolded(line, "warning") || contains(line, "\u26a0")) {
      ++r.Warnings;
      ++r.Issues;
    }
  });
  if (containsWords(output, "0 issues") || containsWords(output, "no issues")) r.Issues = r.Warnings = r.Errors = 0;
  return r;
}

}  // namespace tarnvik::validation

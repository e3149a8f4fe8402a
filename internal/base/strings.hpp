// Small text helpers shared by the packages. Whitespace and letter case are
// ASCII only: the texts compared are keywords, file names and model output,
// and every caller wants the same answer whatever the locale.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik::base {

// Blank, tab, newline, carriage return, vertical tab, form feed.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// An ASCII digit.
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text without leading and trailing whitespace; a view into s.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The text without trailing whitespace; a view into s.
inline std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII lower case: the keyword and extension matches compare ASCII words.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text with its first letter in ASCII lower case, as a system's own
// message ("Connection refused") reads inside a sentence of ours.
inline std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// ASCII upper case.
inline std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The pieces between newlines, views into s. Every newline ends a piece, so
// "a\n" gives {"a", ""} and "" gives {""}: joining the pieces with "\n"
// gives s back.
std::vector<std::string_view> SplitLines(std::string_view s);

// The parts with sep between each two.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// The words of s: the pieces between runs of whitespace; none for a blank text.
inline std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// s with each run of blanks, tabs and line ends as one blank and none at
// the ends: a heading's text as a reader sees it.
std::string SqueezeSpace(std::string_view s);

// How much of a text from a service (an error message, a reply body) goes
// into an error or a status line.
inline constexpr size_t kExcerptBytes = 2000;

// The text when it has at most limit bytes; else its longest start of at
// most limit bytes that splits no character, followed by "… (N bytes
// more)". A service's message may be megabytes long; the user reads a line.
std::string Excerpt(std::string_view text, size_t limit = kExcerptBytes);

// Whether text holds any of the parts.
inline bool ContainsAny(std::string_view text, std::span<const std::string_view> parts) {
  for (std::string_view p : parts)
    if (text.contains(p)) return true;
  return false;
}
inline bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  return ContainsAny(text, std::span(parts.begin(), parts.size()));
}

}  // namespace tarnvik::base

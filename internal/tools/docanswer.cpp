#include "internal/tools/docanswer.hpp"

#include <optional>
#include <set>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace tarnvik::tools {
namespace {

// Runs of white space as one blank, none at the ends.
std::string squeeze(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The columns of a line's leading white space, a tab counting to the next
// multiple of four as Markdown counts it, and where its text begins.
std::pair<size_t, size_t> indentOf(std::string_view line) {
  size_t cols = 0, i = 0;
  for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i)
    cols = line[i] == '\t' ? (cols / 4 + 1) * 4 : cols + 1;
  return {cols, i};
}

size_t runOf(std::string_view s, char c) {
  size_t n = 0;
  while (n < s.size() && s[n] == c) ++n;
  return n;
}

bool onlyChar(std::string_view s, char c) { return !s.empty() && runOf(s, c) == s.size(); }

// A line that opens a list item or a quote: text under it is no paragraph
// a setext underline could make a heading of.
bool opensBlock(std::string_view t) {
  if (t.starts_with('>') || t.starts_with('<') || t.starts_with('|')) return true;
  if (t.size() >= 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && (t[1] == ' ' || t[1] == '\t')) return true;
  size_t d = 0;
  while (d < t.size() && d < 9 && t[d] >= '0' && t[d] <= '9') ++d;
  return d > 0 && d + 1 < t.size() && (t[d] == '.' || t[d] == ')') && (t[d + 1] == ' ' || t[d + 1] == '\t');
}

// The text of an ATX heading line (after its indent), when it is one.
std::optional<std::string> atx(std::string_view t) {
  const size_t n = runOf(t, '#');
  if (n == 0 || n > 6 || (n < t.size() && t[n] != ' ' && t[n] != '\t')) return std::nullopt;
  std::string_view text = base::TrimSpace(t.substr(n));
  // A closing run of #s, set off by a blank, is no part of the heading.
  const size_t hashes = text.size() - text.find_last_not_of('#') - 1;
  if (text.find_last_not_of('#') == std::string_view::npos) {
    text = {};
  } else if (hashes > 0) {
    const std::string_view before = text.substr(0, text.size() - hashes);
    if (before.ends_with(' ') || before.ends_with('\t')) text = base::TrimSpace(before);
  }
  return squeeze(text);
}

// The inner text of a one-line <h1>..<h6> element, tags inside dropped.
std::optional<std::string> htmlHeading(std::string_view t) {
  const std::string lower = base::ToLower(t);
  for (size_t at = lower.find("<h"); at != std::string::npos; at = lower.find("<h", at + 2)) {
    if (at + 3 >= lower.size() || lower[at + 2] < '1' || lower[at + 2] > '6') continue;
    if (lower[at + 3] != '>' && lower[at + 3] != ' ') continue;
    const size_t open = lower.find('>', at);
    const size_t close = lower.find(std::string("</h") + lower[at + 2], open);
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    std::string inner;
    bool tag = false;
    for (char c : t.substr(open + 1, close - open - 1)) {
      if (c == '<') tag = true;
      else if (c == '>') tag = false;
      else if (!tag) inner += c;
    }
    return squeeze(inner);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> markdownHeadings(std::string_view text, bool html) {
  std::vector<std::string> out;
  char fence = 0;
  size_t fenceLen = 0;
  std::string paragraph;  // the paragraph a setext underline would make a heading
  for (std::string_view line : base::SplitLines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto [cols, at] = indentOf(line);
    const std::string_view t = base::TrimSpace(line.substr(at));
    if (fence != 0) {
      if (cols < 4 && runOf(t, fence) >= fenceLen && base::TrimSpace(t.substr(runOf(t, fence))).empty()) fence = 0;
      continue;
    }
    if (cols < 4 && (t.starts_with("```") || t.starts_with("~~~"))) {
      const size_t n = runOf(t, t[0]);
      // A backtick in the info string makes the line inline code, no fence.
      if (t[0] != '`' || t.substr(n).find('`') == std::string_view::npos) {
        fence = t[0];
        fenceLen = n;
        paragraph.clear();
        continue;
      }
    }
    if (t.empty()) {
      paragraph.clear();
      continue;
    }
    if (cols >= 4 && paragraph.empty()) continue;  // an indented code block
    if (cols < 4) {
      if (auto heading = atx(t)) {
        out.push_back(std::move(*heading));
        paragraph.clear();
        continue;
      }
      if (!paragraph.empty() && (onlyChar(t, '=') || onlyChar(t, '-'))) {
        out.push_back(squeeze(paragraph));
        paragraph.clear();
        continue;
      }
    }
    if (html) {
      if (auto heading = htmlHeading(t)) {
        out.push_back(std::move(*heading));
        paragraph.clear();
        continue;
      }
    }
    // A rule, a list item or a quote ends the paragraph and starts none a
    // later underline could take.
    if (onlyChar(t, '-') || onlyChar(t, '*') || onlyChar(t, '_') || opensBlock(t)) {
      paragraph.clear();
      continue;
    }
    paragraph += (paragraph.empty() ? "" : " ") + std::string(t);
  }
  return out;
}

Result<void> checkKeepsHeadings(std::string_view shown, std::string_view before, std::string_view after) {
  const std::vector<std::string> now = markdownHeadings(after, /*html=*/true);
  if (now.empty()) return Failf("answer is not Markdown: %s would have no heading", shown);
  std::set<std::string, std::less<>> kept;
  for (const std::string& h : now) kept.insert(base::ToLower(h));
  std::set<std::string, std::less<>> named;
  std::string dropped;
  for (const std::string& h : markdownHeadings(before, /*html=*/true)) {
    const std::string key = base::ToLower(h);
    if (kept.contains(key) || !named.insert(key).second) continue;
    dropped += (dropped.empty() ? "" : ", ") + (h.empty() ? std::string("(empty heading)") : h);
  }
  if (!dropped.empty()) return Failf("answer drops headings of %s: %s", shown, dropped);
  return Ok();
}

}  // namespace tarnvik::tools

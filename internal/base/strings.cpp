/*
 * Excerpt cuts long text where UTF8Prefix allows and reports what it dropped, SplitLines and
 * SqueezeSpace each scan their input once, and Join adds the separator only between parts.
 */
#include "internal/base/strings.hpp"

#include "internal/base/unicode.hpp"

namespace tarnvik::base {

std::string Excerpt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::string_view kept = UTF8Prefix(text, limit);
  // The count comes from what UTF8Prefix kept, so bytes of a character moved out of the cut are
  // counted too.
  return std::string(kept) + "… (" + std::to_string(text.size() - kept.size()) + " bytes more)";
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string SqueezeSpace(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // Blank stays false while out is empty, so leading whitespace is dropped, and a trailing run
      // is never written since no character follows it.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace tarnvik::base

// Small text helpers shared by the packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnvik::base {

// ASCII lower case: the keyword and extension matches compare ASCII words.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text without leading and trailing ASCII white space (blank, tab, line
// feed, carriage return, vertical tab, form feed).
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The words of a text split at runs of ASCII white space; none for a blank text.
inline std::vector<std::string> Fields(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::vector<std::string> out;
  size_t pos = s.find_first_not_of(kSpace);
  while (pos != std::string_view::npos) {
    const size_t end = s.find_first_of(kSpace, pos);
    out.emplace_back(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    pos = end == std::string_view::npos ? end : s.find_first_not_of(kSpace, end);
  }
  return out;
}

}  // namespace tarnvik::base

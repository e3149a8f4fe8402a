// Small text helpers shared by the packages.
#pragma once

#include <string>
#include <string_view>

namespace tarnvik::base {

// ASCII lower case: the keyword and extension matches compare ASCII words.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tarnvik::base

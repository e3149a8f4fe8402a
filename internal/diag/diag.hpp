// Diagnostics: trace lines on standard error when TARNVIK_DEBUG is exactly
// "1". The variable is read at each use, so a test or a child can flip it.
#pragma once

#include <string_view>

#include "internal/base/format.hpp"

namespace tarnvik::diag {

bool Enabled();

// Writes "[TAG] message" and a newline to standard error when enabled.
void Line(std::string_view tag, std::string_view message);

template <typename... Args>
void Debugf(std::string_view tag, std::string_view format, Args&&... args) {
  if (!Enabled()) return;
  Line(tag, Sprintf(format, std::forward<Args>(args)...));
}

}  // namespace tarnvik::diag

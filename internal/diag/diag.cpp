/*
 * Decides from TARNVIK_DEBUG, read anew at every call, whether tracing is on, and writes each
 * tagged trace line to standard error.
 */
#include "internal/diag/diag.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tarnvik::diag {

bool Enabled() {
  const char* v = std::getenv("TARNVIK_DEBUG");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void Line(std::string_view tag, std::string_view message) {
  std::string line = "[" + std::string(tag) + "] " + std::string(message);
  // A newline is added only when the message lacks one, so a line never ends with two.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tarnvik::diag

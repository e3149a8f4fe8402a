// Where the one-shot modes read their single line of input and write their
// answers and progress: the process's own standard streams unless a caller
// (a test, the chat turn) hands in others.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tarnvik::modes {

struct ModeIO {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// One line of io.in without its line break (and a carriage return before
// it). End of input, a read error or a line over 64 KiB give an empty text.
std::string readOneLine(std::FILE* in);

// Writes the text as it is and flushes, so answers appear as they arrive.
void writeText(std::FILE* f, std::string_view text);

}  // namespace tarnvik::modes

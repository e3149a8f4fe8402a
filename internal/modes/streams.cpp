#include "internal/modes/streams.hpp"

namespace tarnvik::modes {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

std::string readOneLine(std::FILE* in) {
  std::string line;
  for (;;) {
    const int c = std::fgetc(in);
    if (c == EOF) {
      // A line that ends without a line break still counts; nothing at all
      // read means end of input.
      if (std::ferror(in)) return {};
      break;
    }
    if (c == '\n') break;
    if (line.size() >= kMaxLine) return {};
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void writeText(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace tarnvik::modes

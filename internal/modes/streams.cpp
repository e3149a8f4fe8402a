#include "internal/modes/streams.hpp"

#include "internal/base/lines.hpp"

namespace tarnvik::modes {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

std::string readOneLine(std::FILE* in) {
  std::string line;
  bool read = false;
  const auto take = [&](const base::LineSplitter::Line& got) {
    line = got.text;
    read = true;
    return false;
  };
  // Fed a character at a time, so nothing after the line is taken from in.
  base::LineSplitter lines(kMaxLine);
  while (!read) {
    const int c = std::fgetc(in);
    if (c == EOF) {
      // A line that ends without a line break still counts; nothing at all
      // read means end of input.
      if (std::ferror(in)) return {};
      lines.Finish(take);
      break;
    }
    const char ch = static_cast<char>(c);
    if (!lines.Feed(std::string_view(&ch, 1), take) && lines.Overlong()) return {};
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void writeText(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace tarnvik::modes

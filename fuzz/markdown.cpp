// The terminal Markdown renderer, in its styles and widths: whatever the
// reply, its output holds no byte a terminal acts on but the renderer's own
// colours (ESC "[" digits and semicolons "m").

#include "internal/output/output.hpp"

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace tarnvik;

// Walks the output once. An escape passes only in styled output and only as ESC "[", digits or
// semicolons, then "m" (ESC[1;31m passes, ESC[2J fails); i then jumps to the "m". Line feed and
// tab are the only C0 bytes allowed. A C1 control is caught in its UTF-8 form C2 80..9F, and a
// byte 80..BF must follow another byte at or above 0x80.
void checkShown(std::string_view out, bool styled) {
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b) {
      fuzz::Check(styled, "escape in unstyled output");
      size_t j = i + 1;
      fuzz::Check(j < out.size() && out[j] == '[', "escape other than a colour");
      for (++j; j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';');) ++j;
      fuzz::Check(j < out.size() && out[j] == 'm', "escape other than a colour");
      i = j;
    } else if (c < 0x20 || c == 0x7f) {
      fuzz::Check(c == '\n' || c == '\t', "control character in output");
    } else if (c == 0xC2 && i + 1 < out.size()) {
      const auto next = static_cast<unsigned char>(out[i + 1]);
      fuzz::Check(next < 0x80 || next > 0x9F, "C1 control in output");
    } else if (c >= 0x80 && c <= 0xBF) {
      fuzz::Check(i > 0 && static_cast<unsigned char>(out[i - 1]) >= 0x80, "stray continuation byte in output");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::Bytes(data + 1, size - 1);
  // The automatic render is checked as styled, so colours it chooses to emit still pass.
  const output::Rendered automatic = output::RenderMarkdown(text);
  checkShown(automatic.text, true);
  output::RenderOptions options;
  // One byte sets all three options: theme from byte%3, depth from (byte/3)%3, width from byte/9.
  // Byte 47 gives theme 2, depth 0 and width 5; widths run 0..28.
  options.theme = static_cast<output::Theme>(data[0] % 3);
  options.depth = static_cast<output::ColorDepth>((data[0] / 3) % 3);
  options.width = data[0] / 9;
  const auto r = output::Render(text, options);
  // Escapes are allowed only when the theme is not plain and the depth is not none; a failed
  // render is not checked.
  if (r) checkShown(*r, options.theme != output::Theme::kPlain && options.depth != output::ColorDepth::kNone);
  return 0;
}

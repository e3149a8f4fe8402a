// The terminal Markdown renderer, in its styles and widths.

#include "fuzz/fuzz_support.hpp"
#include "internal/output/output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  if (size == 0) return 0;
  const std::string_view text = fuzz::Bytes(data + 1, size - 1);
  (void)output::RenderMarkdown(text);
  output::RenderOptions options;
  options.theme = static_cast<output::Theme>(data[0] % 3);
  options.depth = static_cast<output::ColorDepth>((data[0] / 3) % 3);
  options.width = data[0] / 9;
  (void)output::Render(text, options);
  return 0;
}

// Outside text made printable: whatever the bytes and however they are cut
// into pieces, nothing a terminal would obey comes out, and the pieces give
// what the whole gives.

#include "internal/base/terminal.hpp"

#include "fuzz/fuzz_support.hpp"

namespace {

bool obeyed(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return true;
    if (c >= 0x80 && c <= 0x9f && (i == 0 || static_cast<unsigned char>(s[i - 1]) < 0x80)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  if (size == 0) return 0;
  const std::string_view text = fuzz::Bytes(data + 1, size - 1);
  const std::string whole = base::Printable(text);
  fuzz::Check(!obeyed(whole), "a control character came through");
  const size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
  base::PrintableFilter filter;
  std::string pieces;
  filter.Feed(text.substr(0, cut), pieces);
  filter.Feed(text.substr(cut), pieces);
  filter.Finish(pieces);
  fuzz::Check(pieces == whole, "pieces differ from the whole");
  fuzz::Check(!obeyed(base::WithoutControls(text)), "a control character stayed in a file name");
  fuzz::Check(base::DisplayWidth(text) >= 0, "negative width");
  return 0;
}

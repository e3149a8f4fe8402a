// apply_patch on a scratch file: file, NUL, search, NUL, replace. An exact
// match replaces the first occurrence, as a plain find names it.

#include <fstream>
#include <iterator>

#include "internal/tools/tools.hpp"

#include "fuzz/fuzz_support.hpp"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only a '\r' directly before '\n' is removed, so "a\r\nb\r" becomes "a\nb\r".
std::string withoutCR(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  // Parts always returns three strings, so any missing part is empty.
  const auto parts = fuzz::Parts(fuzz::Bytes(data, size), 3);
  const std::string dir = fuzz::ScratchDir();
  // The file is truncated and rewritten for every input, so nothing from an earlier input
  // survives.
  std::ofstream(dir + "/f.txt", std::ios::binary | std::ios::trunc) << parts[0];
  const nlohmann::json args = {{"path", "f.txt"}, {"search", parts[1]}, {"replace", parts[2]}};
  const tools::ToolResult r = tools::ApplyPatch("apply_patch", args, dir);
  // The expected text applies the search to the CR-stripped file and search, but inserts the
  // replacement exactly as given.
  if (r.result == "Patch applied successfully") {
    std::string want = withoutCR(parts[0]);
    const std::string block = withoutCR(parts[1]);
    want.replace(want.find(block), block.size(), parts[2]);
    fuzz::Check(readAll(dir + "/f.txt") == want, "exact patch replaces the first occurrence");
  } else if (!r.error.empty()) {
    fuzz::Check(readAll(dir + "/f.txt") == parts[0], "a failed patch leaves the file");
  }
  return 0;
}

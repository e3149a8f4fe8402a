// The execution history line decoder (~/.tarnvik/history.jsonl), against
// the JSON library's reading of the same line, and read in pieces.

#include "internal/intelligence/history.hpp"

#include <algorithm>

#include "internal/base/json.hpp"
#include "internal/intelligence/history_testing.hpp"

#include "fuzz/fuzz_support.hpp"

using namespace tarnvik;
using intelligence::testutil::decodeWithDocument;
using intelligence::testutil::same;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view line = fuzz::Bytes(data + 1, size - 1);
  const auto got = intelligence::DecodeExecution(line);
  size_t at = 0;
  const auto inPieces = intelligence::DecodeExecution(
      [&]() -> std::string_view {
        const std::string_view p = line.substr(std::min(at, line.size()), piece);
        at += piece;
        return p;
      },
      intelligence::DecodeFields::All);
  fuzz::Check(same(got, inPieces), "pieces read as the whole line");
  // Past the nesting bound the library's own copy of the features would
  // recurse without end; the decoder refuses such a line by itself.
  if (!base::CheckJSONDepth(line)) return 0;
  fuzz::Check(same(got, decodeWithDocument(line)), "decoder agrees with the JSON library");
  return 0;
}

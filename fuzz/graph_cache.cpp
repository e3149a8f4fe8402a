// The dependency graph's cache entry: what decodes encodes to a text that
// decodes to the same.
#include "fuzz/fuzz_support.hpp"
#include "internal/graph/cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  auto entry = graph::DecodeEntry(fuzz::Bytes(data, size));
  if (!entry) return 0;
  const std::string text = graph::EncodeEntry(*entry);
  auto again = graph::DecodeEntry(text);
  fuzz::Check(again.has_value(), "written entry reads back");
  fuzz::Check(graph::EncodeEntry(*again) == text, "cache entry round trip");
  return 0;
}

// The dependency graph's cache entry: once written, a value reads back
// and writes to the same text.

#include "internal/graph/cache.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  auto entry = graph::DecodeEntry(fuzz::Bytes(data, size));
  if (!entry) return 0;
  // The first writing may change the value (a byte outside a well-formed
  // UTF-8 sequence becomes U+FFFD); from then on it holds.
  auto first = graph::DecodeEntry(graph::EncodeEntry(*entry));
  fuzz::Check(first.has_value(), "written cache entry reads back");
  const std::string text = graph::EncodeEntry(*first);
  auto again = graph::DecodeEntry(text);
  fuzz::Check(again.has_value(), "written cache entry reads back");
  fuzz::Check(graph::EncodeEntry(*again) == text, "cache entry round trip");
  return 0;
}

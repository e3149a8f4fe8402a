// The usage records (~/.tarnvik/usage.json): once written, a value reads
// back and writes to the same text.

#include "internal/config/selector.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  auto usage = config::DecodeUsage(fuzz::Bytes(data, size));
  if (!usage) return 0;
  // The first writing may change the value (a byte outside a well-formed
  // UTF-8 sequence becomes U+FFFD); from then on it holds.
  auto first = config::DecodeUsage(config::EncodeUsage(*usage));
  fuzz::Check(first.has_value(), "written usage reads back");
  const std::string text = config::EncodeUsage(*first);
  auto again = config::DecodeUsage(text);
  fuzz::Check(again.has_value(), "written usage reads back");
  fuzz::Check(config::EncodeUsage(*again) == text, "usage round trip");
  return 0;
}
